// view.js - the page of `tavlex view`: a three.js scene of the live frames that the tool sends
// as Server-Sent Events (scene, status and frame events at /events), and a side panel.
//
// window.tavlexView is kept current for people and tests: frameNumber and rigidBodies (id, name,
// position) as last drawn, and connected: the feed is open and frames arrived within the last
// second (false exactly while the "no data" notice shows); also skeletons (bone segments drawn),
// markers (points drawn), forcePlates (force shown), cameraTarget, followId and screenPoint(id).
(function () {
  'use strict';

  var STALE_MS = 1000;        // no frame for this long: "no data"
  var PLOT_SECONDS = 10;
  var LABEL_OFFSET = 0.12;    // metres above a body, along the up axis

  var state = {
    frameNumber: -1,
    connected: false,
    feedOpen: false,
    noData: true,
    rigidBodies: [],
    framesDrawn: 0,
    upAxis: 'y',
    followId: null,
    plotId: null,
    server: null,
    status: null
  };
  window.tavlexView = state;

  // ---- Renderer, camera, controls -------------------------------------------------------------
  var canvas = document.getElementById('scene');
  var renderer = new THREE.WebGLRenderer({ canvas: canvas, antialias: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(window.devicePixelRatio || 1);
  renderer.setClearColor(0x15181d, 1);
  var scene = new THREE.Scene();
  var camera = new THREE.PerspectiveCamera(50, 1, 0.01, 500);
  var controls = new THREE.OrbitControls(camera, canvas);
  controls.enableDamping = false;

  var world = new THREE.Group();   // what depends on the up axis: grid and axes
  scene.add(world);
  var grid = new THREE.GridHelper(10, 20, 0x4a5260, 0x2c323b);
  world.add(grid);
  var axes = new THREE.AxesHelper(0.5);
  world.add(axes);

  var bodyGroup = new THREE.Group();
  bodyGroup.name = 'rigidBodies';
  scene.add(bodyGroup);
  var skeletonGroup = new THREE.Group();
  scene.add(skeletonGroup);
  var plateGroup = new THREE.Group();
  scene.add(plateGroup);

  function makePoints(color, size) {
    var geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(3 * 64), 3));
    geometry.setDrawRange(0, 0);
    var points = new THREE.Points(geometry, new THREE.PointsMaterial({ color: color, size: size, sizeAttenuation: true }));
    points.frustumCulled = false;
    scene.add(points);
    return points;
  }
  var labeledPoints = makePoints(0xf5f5f5, 0.04);
  var otherPoints = makePoints(0xffa726, 0.04);

  function upVector() {
    return state.upAxis === 'z' ? new THREE.Vector3(0, 0, 1) : new THREE.Vector3(0, 1, 0);
  }

  function placeCamera() {
    camera.up.copy(upVector());
    if (state.upAxis === 'z') {
      grid.rotation.set(Math.PI / 2, 0, 0);
      camera.position.set(4, -5, 3);
      controls.target.set(0, 0, 0.8);
    } else {
      grid.rotation.set(0, 0, 0);
      camera.position.set(3, 2.2, 3.6);
      controls.target.set(0, 0.8, 0);
    }
    // OrbitControls fixes its idea of "up" when made: a new up axis needs new controls.
    controls.dispose();
    var target = controls.target.clone();
    controls = new THREE.OrbitControls(camera, canvas);
    controls.target.copy(target);
    controls.update();
  }

  var size = { width: 0, height: 0 };
  function resize() {
    var width = canvas.clientWidth || 1, height = canvas.clientHeight || 1;
    if (width === size.width && height === size.height) { return; }
    size = { width: width, height: height };
    renderer.setSize(width, height, false);
    camera.aspect = width / height;
    camera.updateProjectionMatrix();
  }
  window.addEventListener('resize', resize);

  // ---- Scene objects from the descriptions -----------------------------------------------------
  var bodies = {};        // id -> { object, name, item }
  var skeletons = {};     // id -> { lines, parentIndex: {boneId: parentId}, name }
  var plates = {};        // id -> { outline, arrow, center, channels: {fx, fy, fz} }
  var sceneInfo = { rigidBodies: [], skeletons: [], forcePlates: [] };

  function labelSprite(text) {
    var c = document.createElement('canvas');
    var ctx = c.getContext('2d');
    ctx.font = '28px sans-serif';
    var width = Math.ceil(ctx.measureText(text).width) + 16;
    c.width = width;
    c.height = 40;
    ctx.font = '28px sans-serif';
    ctx.fillStyle = 'rgba(20,24,30,0.7)';
    ctx.fillRect(0, 0, width, 40);
    ctx.fillStyle = '#ffffff';
    ctx.textBaseline = 'middle';
    ctx.fillText(text, 8, 21);
    var texture = new THREE.CanvasTexture(c);
    texture.minFilter = THREE.LinearFilter;
    var sprite = new THREE.Sprite(new THREE.SpriteMaterial({ map: texture, depthTest: false, transparent: true }));
    sprite.scale.set(0.1 * width / 40, 0.1, 1);
    sprite.renderOrder = 10;
    return sprite;
  }

  function disposeTree(object) {
    object.traverse(function (o) {
      if (o.geometry) { o.geometry.dispose(); }
      if (o.material) {
        if (o.material.map) { o.material.map.dispose(); }
        o.material.dispose();
      }
    });
  }

  function clearGroup(group) {
    while (group.children.length) {
      var child = group.children[group.children.length - 1];
      group.remove(child);
      disposeTree(child);
    }
  }

  function addBody(id, name) {
    var object = new THREE.Group();
    object.name = name;
    object.userData = { kind: 'rigidBody', id: id, name: name };
    object.add(new THREE.AxesHelper(0.15));
    var label = labelSprite(name);
    label.position.copy(upVector().multiplyScalar(LABEL_OFFSET));
    object.add(label);
    // An invisible ball to click on.
    var pick = new THREE.Mesh(new THREE.SphereBufferGeometry(0.08, 8, 6),
      new THREE.MeshBasicMaterial({ transparent: true, opacity: 0, depthWrite: false }));
    pick.userData = { pickId: id };
    object.add(pick);
    object.visible = false; // until a frame places it
    bodyGroup.add(object);

    var item = document.createElement('li');
    item.dataset.id = String(id);
    item.innerHTML = '<span class="name"></span><span class="pos"></span>';
    item.querySelector('.name').textContent = name;
    item.addEventListener('click', function () { select(id, true); });
    document.getElementById('bodies').appendChild(item);
    bodies[id] = { object: object, name: name, item: item };
    return bodies[id];
  }

  function buildScene(info) {
    sceneInfo = info;
    var upChanged = (info.upAxis || 'y') !== state.upAxis || state.framesDrawn === 0;
    state.upAxis = info.upAxis || 'y';
    state.server = info.server || null;
    clearGroup(bodyGroup);
    clearGroup(skeletonGroup);
    clearGroup(plateGroup);
    bodies = {};
    skeletons = {};
    plates = {};
    document.getElementById('bodies').innerHTML = '';

    (info.rigidBodies || []).forEach(function (b) { addBody(b.id, b.name || ('body ' + b.id)); });

    (info.skeletons || []).forEach(function (s) {
      var parents = {};
      s.bones.forEach(function (bone) { parents[bone.id] = bone.parentId; });
      var geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(6 * Math.max(1, s.bones.length)), 3));
      geometry.setDrawRange(0, 0);
      var lines = new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color: 0x80cbc4 }));
      lines.frustumCulled = false;
      lines.name = s.name;
      skeletonGroup.add(lines);
      skeletons[s.id] = { lines: lines, parents: parents, name: s.name };
    });

    (info.forcePlates || []).forEach(function (p) {
      var corners = p.corners.map(function (c) { return new THREE.Vector3(c[0] || 0, c[1] || 0, c[2] || 0); });
      var outlineGeometry = new THREE.BufferGeometry().setFromPoints(corners);
      var outline = new THREE.LineLoop(outlineGeometry, new THREE.LineBasicMaterial({ color: 0xffd54f }));
      plateGroup.add(outline);
      var center = new THREE.Vector3();
      corners.forEach(function (c) { center.add(c); });
      center.multiplyScalar(1 / Math.max(1, corners.length));
      var arrow = new THREE.ArrowHelper(upVector(), center, 0.01, 0xff7043, 0.06, 0.04);
      arrow.visible = false;
      plateGroup.add(arrow);
      var names = p.channelNames || [];
      function channel(name, fallback) {
        var i = names.indexOf(name);
        return i >= 0 ? i : fallback;
      }
      plates[p.id] = { outline: outline, arrow: arrow, center: center,
        channels: { fx: channel('Fx', 0), fy: channel('Fy', 1), fz: channel('Fz', 2) } };
    });

    if (upChanged) { placeCamera(); }
    if (state.plotId !== null && !bodies[state.plotId]) { state.plotId = null; }
    if (state.plotId === null && info.rigidBodies && info.rigidBodies.length) { select(info.rigidBodies[0].id, false); }
    if (state.followId !== null && !bodies[state.followId]) { state.followId = null; }
    markSelected();
    showServer();
  }

  function showServer() {
    var s = state.server;
    var known = s && s.protocol && s.protocol !== '0.0';
    document.getElementById('server').textContent =
      known ? (s.application + ' ' + s.version + ' at ' + s.address) : 'not connected';
    document.getElementById('protocol').textContent = known ? s.protocol : '-';
  }

  // ---- Selection: the body that is plotted, and the one the camera follows ---------------------
  function select(id, follow) {
    if (state.plotId !== id) { plotSamples = []; }
    state.plotId = id;
    if (follow) { state.followId = id; }
    var body = bodies[id];
    document.getElementById('plot-title').textContent =
      'Position of ' + (body ? body.name : 'body ' + id) + ' (last ' + PLOT_SECONDS + ' s)';
    markSelected();
  }

  function markSelected() {
    Object.keys(bodies).forEach(function (key) {
      var b = bodies[key];
      b.item.classList.toggle('selected', Number(key) === state.followId || Number(key) === state.plotId);
    });
  }

  var pointerStart = null;
  canvas.addEventListener('pointerdown', function (e) { pointerStart = { x: e.clientX, y: e.clientY }; });
  canvas.addEventListener('pointerup', function (e) {
    if (!pointerStart || Math.abs(e.clientX - pointerStart.x) + Math.abs(e.clientY - pointerStart.y) > 5) { return; }
    var rect = canvas.getBoundingClientRect();
    var ndc = new THREE.Vector2(((e.clientX - rect.left) / rect.width) * 2 - 1, -((e.clientY - rect.top) / rect.height) * 2 + 1);
    var raycaster = new THREE.Raycaster();
    raycaster.setFromCamera(ndc, camera);
    var picks = [];
    bodyGroup.children.forEach(function (o) {
      if (o.visible) { o.children.forEach(function (c) { if (c.userData.pickId !== undefined) { picks.push(c); } }); }
    });
    var hits = raycaster.intersectObjects(picks, false);
    if (hits.length) {
      select(hits[0].object.userData.pickId, true);
    } else {
      state.followId = null;
      markSelected();
    }
  });

  // ---- Frames -------------------------------------------------------------------------------------
  var pendingFrame = null;   // the newest frame not drawn yet: newest wins here too
  var lastFrameAt = 0;
  var drawnTimes = [];

  function finite3(p) {
    return p && p.length === 3 && p.every(function (v) { return typeof v === 'number' && isFinite(v); });
  }

  function setPoints(points, flat) {
    var n = Math.floor((flat || []).length / 3);
    var attribute = points.geometry.getAttribute('position');
    if (attribute.count < n) {
      attribute = new THREE.BufferAttribute(new Float32Array(3 * Math.max(n, 2 * attribute.count)), 3);
      points.geometry.setAttribute('position', attribute);
    }
    var k = 0;
    for (var i = 0; i < n; ++i) {
      var x = flat[3 * i], y = flat[3 * i + 1], z = flat[3 * i + 2];
      if (x === null || y === null || z === null) { continue; }
      attribute.array[3 * k] = x;
      attribute.array[3 * k + 1] = y;
      attribute.array[3 * k + 2] = z;
      ++k;
    }
    attribute.needsUpdate = true;
    points.geometry.setDrawRange(0, k);
  }

  var previousFollow = null;

  function drawFrame(frame) {
    var seen = {};
    (frame.rigidBodies || []).forEach(function (b) {
      var body = bodies[b.id] || addBody(b.id, 'body ' + b.id);
      seen[b.id] = true;
      if (!finite3(b.position)) { body.object.visible = false; return; }
      body.object.visible = true;
      body.object.position.set(b.position[0], b.position[1], b.position[2]);
      var q = b.orientation;
      if (q && q.every(function (v) { return typeof v === 'number'; })) {
        body.object.quaternion.set(q[0], q[1], q[2], q[3]).normalize();
      }
    });
    Object.keys(bodies).forEach(function (key) { if (!seen[key]) { bodies[key].object.visible = false; } });

    (frame.skeletons || []).forEach(function (s) {
      var skeleton = skeletons[s.id];
      if (!skeleton) { return; }
      var byId = {};
      s.bones.forEach(function (bone) { if (finite3(bone.position)) { byId[bone.id] = bone.position; } });
      var attribute = skeleton.lines.geometry.getAttribute('position');
      var k = 0;
      s.bones.forEach(function (bone) {
        var from = byId[bone.id], to = byId[skeleton.parents[bone.id]];
        if (!from || !to || 2 * (k + 1) > attribute.count) { return; }
        attribute.array.set(from, 6 * k);
        attribute.array.set(to, 6 * k + 3);
        ++k;
      });
      attribute.needsUpdate = true;
      skeleton.lines.geometry.setDrawRange(0, 2 * k);
    });

    setPoints(labeledPoints, frame.labeledMarkers);
    setPoints(otherPoints, frame.otherMarkers);

    (frame.forcePlates || []).forEach(function (p) {
      var plate = plates[p.id];
      if (!plate) { return; }
      var c = p.channels || [];
      var fx = c[plate.channels.fx], fy = c[plate.channels.fy], fz = c[plate.channels.fz];
      if (![fx, fy, fz].every(function (v) { return typeof v === 'number' && isFinite(v); })) {
        plate.arrow.visible = false;
        return;
      }
      // A plate measures in its own frame, z normal to its surface: that is drawn along up.
      var force = state.upAxis === 'z' ? new THREE.Vector3(fx, fy, fz) : new THREE.Vector3(fx, fz, fy);
      var length = force.length() / 1000; // one metre per kilonewton
      if (length < 0.01) { plate.arrow.visible = false; return; }
      plate.arrow.visible = true;
      plate.arrow.setDirection(force.normalize());
      plate.arrow.setLength(length, Math.min(0.08, 0.3 * length), Math.min(0.05, 0.2 * length));
    });

    // Follow: the camera keeps its offset from the followed body.
    var followed = state.followId !== null ? bodies[state.followId] : null;
    if (followed && followed.object.visible) {
      var now = followed.object.position.clone();
      if (previousFollow && previousFollow.id === state.followId) {
        var delta = now.clone().sub(previousFollow.position);
        camera.position.add(delta);
        controls.target.add(delta);
      } else {
        var offset = camera.position.clone().sub(controls.target);
        controls.target.copy(now);
        camera.position.copy(now).add(offset);
      }
      previousFollow = { id: state.followId, position: now };
    } else {
      previousFollow = null;
    }

    state.frameNumber = frame.frameNumber;
    state.timecode = frame.timecode;
    state.framesDrawn += 1;
    document.getElementById('frame').textContent = String(frame.frameNumber);
    document.getElementById('timecode').textContent = frame.timecode || '-';
  }

  // What the scene holds now, for window.tavlexView: every body object and where it was drawn,
  // the bone segments of each skeleton, the marker points, the plates' force arrows and where the
  // camera looks.
  function recordDrawn() {
    state.skeletons = Object.keys(skeletons).map(function (key) {
      var s = skeletons[key];
      return { id: Number(key), name: s.name, segments: s.lines.geometry.drawRange.count / 2 };
    });
    state.markers = { labeled: labeledPoints.geometry.drawRange.count, other: otherPoints.geometry.drawRange.count };
    state.forcePlates = Object.keys(plates).map(function (key) {
      var a = plates[key].arrow;
      return { id: Number(key), forceShown: a.visible };
    });
    state.cameraTarget = [controls.target.x, controls.target.y, controls.target.z];
    bodyGroup.updateMatrixWorld(true);
    var list = [];
    bodyGroup.children.forEach(function (o) {
      if (!o.userData || o.userData.kind !== 'rigidBody') { return; }
      var p = new THREE.Vector3();
      o.getWorldPosition(p);
      list.push({ id: o.userData.id, name: o.userData.name, visible: o.visible, position: [p.x, p.y, p.z] });
    });
    state.rigidBodies = list;
  }

  // ---- Side panel ----------------------------------------------------------------------------------
  function fixed(v, digits) { return typeof v === 'number' && isFinite(v) ? v.toFixed(digits) : '-'; }

  function showStatus(s) {
    state.status = s;
    document.getElementById('stream').textContent =
      (s.connected ? '' : 'connecting to ') + s.host + ' by ' + s.transport;
    document.getElementById('rate').textContent = fixed(s.rate, 0) + ' fps';
    document.getElementById('age').textContent =
      s.ageP50Ms === null ? '-' : ('p50 ' + fixed(s.ageP50Ms, 2) + ' ms, p99 ' + fixed(s.ageP99Ms, 2) + ' ms');
    document.getElementById('dropped').textContent = String(s.dropped) + ' of ' + String(s.received + s.dropped) +
      (s.kernelDrops ? ', ' + s.kernelDrops + ' by the kernel' : '') + (s.refused ? ', ' + s.refused + ' refused' : '');
  }

  var plotSamples = [];
  var plotCanvas = document.getElementById('plot');
  var plotContext = plotCanvas.getContext('2d');

  function samplePlot(nowMs) {
    var body = state.plotId !== null ? bodies[state.plotId] : null;
    if (body && body.object.visible) {
      var p = body.object.position;
      plotSamples.push({ t: nowMs, v: [p.x, p.y, p.z] });
      body.item.querySelector('.pos').textContent = p.x.toFixed(2) + ' ' + p.y.toFixed(2) + ' ' + p.z.toFixed(2);
    }
    while (plotSamples.length && plotSamples[0].t < nowMs - PLOT_SECONDS * 1000) { plotSamples.shift(); }
  }

  function drawPlot(nowMs) {
    var w = plotCanvas.width, h = plotCanvas.height;
    plotContext.clearRect(0, 0, w, h);
    if (plotSamples.length < 2) { return; }
    var low = Infinity, high = -Infinity;
    plotSamples.forEach(function (s) { s.v.forEach(function (v) { low = Math.min(low, v); high = Math.max(high, v); }); });
    if (high - low < 0.1) { var mid = (high + low) / 2; low = mid - 0.05; high = mid + 0.05; }
    var pad = 0.05 * (high - low);
    low -= pad; high += pad;
    document.getElementById('plot-range').textContent = low.toFixed(2) + ' .. ' + high.toFixed(2) + ' m';
    var colors = ['#ef5350', '#66bb6a', '#42a5f5'];
    for (var axis = 0; axis < 3; ++axis) {
      plotContext.strokeStyle = colors[axis];
      plotContext.lineWidth = 1.5;
      plotContext.beginPath();
      plotSamples.forEach(function (s, i) {
        var x = w - (nowMs - s.t) / (PLOT_SECONDS * 1000) * w;
        var y = h - (s.v[axis] - low) / (high - low) * h;
        if (i === 0) { plotContext.moveTo(x, y); } else { plotContext.lineTo(x, y); }
      });
      plotContext.stroke();
    }
  }

  function showNotice(reason) {
    var notice = document.getElementById('notice');
    if (reason) {
      document.getElementById('notice-reason').textContent = reason;
      notice.classList.add('shown');
    } else {
      notice.classList.remove('shown');
    }
  }

  function updateLiveness(nowMs) {
    // A page that opens while the server is silent still gets the last frame there was: the
    // tool's status tells that it is old.
    var fresh = lastFrameAt > 0 && nowMs - lastFrameAt < STALE_MS && !(state.status && !state.status.streaming);
    state.noData = !state.feedOpen || !fresh;
    state.connected = !state.noData;
    if (!state.feedOpen) {
      showNotice('the tavlex view tool does not answer; reconnecting');
    } else if (!fresh) {
      var s = state.status;
      showNotice(s && !s.connected ? 'the tool is not connected to the server ' + s.host + '; retrying'
        : 'no frames from the server' + (lastFrameAt > 0 ? ' for ' + ((nowMs - lastFrameAt) / 1000).toFixed(0) + ' s' : ''));
    } else {
      showNotice(null);
    }
  }

  // ---- The feed -------------------------------------------------------------------------------------
  var source = null;

  function openFeed() {
    source = new EventSource('events');
    source.onopen = function () { state.feedOpen = true; };
    source.onerror = function () {
      state.feedOpen = false;
      // EventSource retries by itself, except after a refusal (an HTTP error): then start anew.
      if (source.readyState === EventSource.CLOSED) {
        source = null;
        setTimeout(openFeed, 1000);
      }
    };
    source.addEventListener('scene', function (e) { buildScene(JSON.parse(e.data)); });
    source.addEventListener('status', function (e) { showStatus(JSON.parse(e.data)); });
    source.addEventListener('frame', function (e) {
      pendingFrame = JSON.parse(e.data);
      lastFrameAt = performance.now();
    });
  }

  // ---- Drawing -------------------------------------------------------------------------------------
  function animate() {
    var nowMs = performance.now();
    if (pendingFrame) {
      drawFrame(pendingFrame);
      pendingFrame = null;
      drawnTimes.push(nowMs);
      samplePlot(nowMs);
    }
    while (drawnTimes.length && drawnTimes[0] < nowMs - 1000) { drawnTimes.shift(); }
    document.getElementById('page-rate').textContent = drawnTimes.length + ' frames/s drawn';
    updateLiveness(nowMs);
    resize();
    controls.update();
    renderer.render(scene, camera);
    recordDrawn();
    drawPlot(nowMs);
    requestAnimationFrame(animate);
  }

  // Where body `id` was last drawn on the page, in CSS pixels (null when it is not in view).
  state.screenPoint = function (id) {
    var body = bodies[id];
    if (!body || !body.object.visible) { return null; }
    var p = body.object.position.clone().project(camera);
    if (p.z > 1) { return null; }
    var rect = canvas.getBoundingClientRect();
    return [rect.left + (p.x + 1) / 2 * rect.width, rect.top + (1 - p.y) / 2 * rect.height];
  };

  placeCamera();
  openFeed();
  requestAnimationFrame(animate);
})();
