// view.test.js - `tavlex view` in a real browser: Playwright drives Debian's chromium (headless,
// WebGL in software) against `tavlex view` and the simulated server `tavlex serve`.
//
// Runs inside a private network namespace (web/run-browser-test starts it through
// tests/netns-run), so the fixed ports below are this test's own. Every wait has a deadline.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const TOOL = process.env.TAVLEX_TOOL;
const CHROMIUM = process.env.TAVLEX_CHROMIUM;
const SCREENSHOT = process.env.TAVLEX_VIEW_SCREENSHOT || path.join(os.tmpdir(), 'tavlex-view.png');
const VIEW_PORT = 8080;
const URL = `http://127.0.0.1:${VIEW_PORT}/`;

const children = new Set();

function start(args, name) {
  const child = spawn(TOOL, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.name = name;
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  children.add(child);
  child.exited.then(() => children.delete(child));
  return child;
}

async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
  }
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  const code = await child.exited;
  clearTimeout(timer);
  return code;
}

// Polls `check` until it returns a truthy value or `ms` pass.
async function until(what, check, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

function startServer() {
  return start(['serve', '--seconds', '120'], 'tavlex serve');
}

async function serverDescriptions() {
  return until('the simulated server to describe its assets', () => {
    try {
      return JSON.parse(execFileSync(TOOL, ['describe', '--json'], { stdio: ['ignore', 'pipe', 'ignore'], timeout: 5000 }));
    } catch (error) {
      return null;
    }
  }, 10000);
}

async function startView() {
  const view = start(['view', '--port', String(VIEW_PORT), '--seconds', '120'], 'tavlex view');
  await until('tavlex view to print its address', () => view.output.includes(`tavlex view: ${URL}`), 10000);
  return view;
}

// Frames as `tavlex stream --json` receives them: frame number -> {rigid body id -> position}.
function startStream() {
  const stream = spawn(TOOL, ['stream', '--json', '--seconds', '60'], { stdio: ['ignore', 'pipe', 'ignore'] });
  stream.frames = new Map();
  let rest = '';
  stream.stdout.on('data', (chunk) => {
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const frame = JSON.parse(line);
      const bodies = {};
      for (const b of frame.rigidBodies) {
        bodies[b.id] = [b.x, b.y, b.z];
      }
      stream.frames.set(frame.frameNumber, bodies);
      stream.last = frame;
      if (stream.frames.size > 20000) {
        stream.frames.delete(stream.frames.keys().next().value);
      }
    }
  });
  stream.exited = new Promise((resolve) => stream.on('exit', resolve));
  children.add(stream);
  return stream;
}

// How much of a PNG is drawn: distinct colours and the share of pixels unlike the corner pixel.
async function pictureStats(page, png) {
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = 'data:image/png;base64,' + data;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    const colours = new Set();
    let differing = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
      if (Math.abs(pixels[i] - pixels[0]) + Math.abs(pixels[i + 1] - pixels[1]) + Math.abs(pixels[i + 2] - pixels[2]) > 30) {
        ++differing;
      }
    }
    return { colours: colours.size, drawnShare: differing / (pixels.length / 4) };
  }, png.toString('base64'));
}

test('tavlex view in a browser', { timeout: 90000 }, async (t) => {
  assert.ok(TOOL && fs.existsSync(TOOL), 'TAVLEX_TOOL names the tavlex binary');
  assert.ok(CHROMIUM && fs.existsSync(CHROMIUM), 'TAVLEX_CHROMIUM names the chromium binary');

  let server = startServer();
  const described = await serverDescriptions();
  const expected = described.descriptions.filter((d) => d.type === 'RigidBody').map((d) => ({ id: d.id, name: d.name }));
  assert.ok(expected.length > 0, 'the simulated scene has rigid bodies');
  let view = await startView();
  const stream = startStream();

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlex-view-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-gl=swiftshader', '--enable-unsafe-swiftshader'];
  if (process.getuid && process.getuid() === 0) {
    args.push('--no-sandbox'); // chromium's sandbox cannot start as root
  }
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args, viewport: { width: 1280, height: 720 }, timeout: 30000,
  });
  const consoleErrors = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (message) => { if (message.type() === 'error') { consoleErrors.push(message.text()); } });
    page.on('pageerror', (error) => consoleErrors.push(String(error)));
    const state = () => page.evaluate(() => JSON.parse(JSON.stringify(window.tavlexView)));

    await t.test('the page loads, and within 2 s holds one labelled object per rigid body', async () => {
      await page.goto(URL, { waitUntil: 'load', timeout: 10000 });
      await page.waitForFunction((want) => {
        const v = window.tavlexView;
        return v && v.connected && v.rigidBodies.length === want.length &&
          want.every((w) => v.rigidBodies.some((b) => b.id === w.id && b.name === w.name && b.visible));
      }, expected, { timeout: 2000 });
      assert.deepStrictEqual(consoleErrors, []);
    });

    await t.test('the frame counter advances; the panel shows the rate and the frame age', async () => {
      const first = (await state()).frameNumber;
      await page.waitForFunction((n) => window.tavlexView.frameNumber > n, first, { timeout: 2000 });
      // The age needs the library's estimate of the server's clock, which takes a few echoes.
      await page.waitForFunction(() => /^p50 \d+\.\d\d ms, p99 \d+\.\d\d ms$/.test(
        document.getElementById('age').textContent) &&
        parseInt(document.getElementById('rate').textContent, 10) > 0, null, { timeout: 5000 });
    });

    await t.test('a body is drawn where the stream puts it, and moves with it', async () => {
      const seen = [];
      for (let i = 0; i < 3; ++i) {
        const s = await state();
        const body = s.rigidBodies.find((b) => b.id === expected[0].id);
        seen.push({ frame: s.frameNumber, position: body.position });
        await page.waitForFunction((n) => window.tavlexView.frameNumber > n + 10, s.frameNumber, { timeout: 2000 });
      }
      for (const { frame, position } of seen) {
        const streamed = await until(`frame ${frame} from tavlex stream`, () => stream.frames.get(frame), 3000);
        const want = streamed[expected[0].id];
        for (let a = 0; a < 3; ++a) {
          assert.ok(Math.abs(position[a] - want[a]) < 1e-4,
            `frame ${frame}: drawn at ${position}, streamed at ${want}`);
        }
      }
      const moved = Math.hypot(...seen[2].position.map((v, a) => v - seen[0].position[a]));
      assert.ok(moved > 1e-3, `the body moved ${moved} m between frames ${seen[0].frame} and ${seen[2].frame}`);
    });

    await t.test('skeletons, markers and force plates are drawn from the frame', async () => {
      const skeletons = described.descriptions.filter((d) => d.type === 'Skeleton');
      const plates = described.descriptions.filter((d) => d.type === 'ForcePlate');
      assert.ok(skeletons.length > 0 && plates.length > 0, 'the simulated scene has skeletons and plates');
      const s = await state();
      for (const skeleton of skeletons) {
        // One segment from each bone to its parent: every bone but the root.
        const withParent = skeleton.rigidBodies.filter((b) => b.parentId >= 0).length;
        const drawn = s.skeletons.find((k) => k.id === skeleton.id);
        assert.ok(drawn, `skeleton ${skeleton.name} is in the scene`);
        assert.strictEqual(drawn.segments, withParent, `bone segments of ${skeleton.name}`);
      }
      const last = await until('a frame from tavlex stream', () => stream.last, 2000);
      assert.strictEqual(s.markers.labeled, last.labeledMarkers.length);
      assert.strictEqual(s.markers.other, last.otherMarkers.length);
      assert.deepStrictEqual(s.forcePlates.map((p) => p.id).sort(), plates.map((p) => p.id).sort());
      assert.ok(s.forcePlates.every((p) => p.forceShown), 'each plate shows its force');
    });

    await t.test('the scene is drawn: the screenshot is not blank', async () => {
      const scene = await page.locator('#scene').screenshot();
      const stats = await pictureStats(page, scene);
      assert.ok(stats.colours > 20 && stats.drawnShare > 0.01, `scene picture: ${JSON.stringify(stats)}`);
      const full = await page.screenshot();
      fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
      fs.writeFileSync(SCREENSHOT, full);
      assert.deepStrictEqual(consoleErrors, []);
    });

    await t.test('clicking a body makes the camera follow it', async () => {
      const id = expected[expected.length - 1].id;
      const point = await page.evaluate((n) => window.tavlexView.screenPoint(n), id);
      assert.ok(point, 'the body is in view');
      await page.mouse.click(point[0], point[1]);
      await page.waitForFunction((n) => window.tavlexView.followId === n, id, { timeout: 2000 });
      const before = (await state()).frameNumber;
      await page.waitForFunction((n) => window.tavlexView.frameNumber > n + 5, before, { timeout: 2000 });
      const s = await state();
      const body = s.rigidBodies.find((b) => b.id === id);
      const offset = Math.hypot(...body.position.map((v, a) => v - s.cameraTarget[a]));
      assert.ok(offset < 1e-6, `the camera looks at the followed body (off by ${offset} m)`);
    });

    const noticeShown = () => page.waitForFunction(() => {
      const notice = document.getElementById('notice');
      return !window.tavlexView.connected && notice.offsetParent !== null && notice.textContent.includes('no data');
    }, null, { timeout: 5000 });
    const resumed = async () => {
      const before = (await state()).frameNumber;
      await page.waitForFunction((n) => {
        const notice = document.getElementById('notice');
        return window.tavlexView.connected && window.tavlexView.frameNumber !== n && notice.offsetParent === null;
      }, before, { timeout: 10000 });
    };

    await t.test('the server stops: "no data"; it comes back: the scene moves again', async () => {
      await stop(server);
      await noticeShown();
      // A page opened now gets the last frame there was, which must not pass for a live one.
      await page.reload({ waitUntil: 'load', timeout: 10000 });
      const deadline = Date.now() + 1500;
      while (Date.now() < deadline) {
        assert.strictEqual((await state()).connected, false, 'a page opened during the silence shows "no data"');
        await new Promise((r) => setTimeout(r, 50));
      }
      await noticeShown();
      server = startServer();
      await resumed();
    });

    await t.test('the tool stops: "no data"; it comes back: the page reconnects by itself', async () => {
      // Ctrl-C or SIGTERM ends the tool cleanly, with every connection of the page open.
      assert.strictEqual(await stop(view), 0, view.output);
      await noticeShown();
      view = await startView();
      await resumed();
      await page.waitForFunction((want) => window.tavlexView.rigidBodies.length === want, expected.length,
        { timeout: 5000 });
    });
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    for (const child of [...children]) {
      await stop(child);
    }
  }
});

// The tool's own refusals and warnings, and what its web server answers besides the page.
test('tavlex view: command line and web server', { timeout: 60000 }, async (t) => {
  assert.ok(TOOL && fs.existsSync(TOOL), 'TAVLEX_TOOL names the tavlex binary');
  const run = async (args) => {
    const child = start(['view', ...args], 'tavlex view');
    const code = await child.exited;
    return { code, output: child.output };
  };
  const cases = [
    { what: 'a name instead of an address', args: ['--bind', 'localhost'], code: 2, says: '--bind takes an IPv4 address' },
    { what: 'a port out of range', args: ['--port', '70000'], code: 2, says: '--port: must be from 0 to 65535' },
    { what: 'an address not on this machine', args: ['--bind', '203.0.113.9', '--port', '8091'], code: 1, says: 'cannot serve on 203.0.113.9:8091' },
    { what: 'port 0: a free port, and the address says which', args: ['--port', '0', '--seconds', '0.5'], code: 0,
      says: /tavlex view: http:\/\/127\.0\.0\.1:[1-9]\d*\/ / },
    { what: 'serving beyond loopback', args: ['--bind', '0.0.0.0', '--port', '8092', '--seconds', '0.5'], code: 0,
      says: 'serving on 0.0.0.0: anyone who can reach this address sees the tracking data' },
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      const { code, output } = await run(c.args);
      assert.strictEqual(code, c.code, output);
      assert.ok(c.says instanceof RegExp ? c.says.test(output) : output.includes(c.says), output);
    });
  }

  await t.test('a port in use is refused with the reason', async () => {
    const first = start(['view', '--port', '8093', '--seconds', '20'], 'tavlex view');
    await until('the first view to serve', () => first.output.includes('tavlex view: http://127.0.0.1:8093/'), 10000);
    // Not shared: a second server on the port would take some of the browsers' connections.
    const { code, output } = await run(['--port', '8093', '--seconds', '5']);
    await stop(first);
    assert.strictEqual(code, 1, output);
    assert.ok(output.includes('cannot serve on 127.0.0.1:8093'), output);
  });

  await t.test('unknown paths are 404; the feed admits eight pages and refuses the ninth', async () => {
    const view = start(['view', '--port', '8094', '--seconds', '20'], 'tavlex view');
    await until('the view to serve', () => view.output.includes('tavlex view: http://127.0.0.1:8094/'), 10000);
    const base = 'http://127.0.0.1:8094';
    assert.strictEqual((await fetch(`${base}/no-such-file.js`)).status, 404);
    assert.strictEqual((await fetch(`${base}/three.min.js`)).status, 200);
    const controller = new AbortController();
    try {
      const feeds = [];
      for (let i = 0; i < 8; ++i) {
        feeds.push(await fetch(`${base}/events`, { signal: controller.signal }));
      }
      assert.ok(feeds.every((f) => f.status === 200 && f.headers.get('content-type').startsWith('text/event-stream')));
      assert.strictEqual((await fetch(`${base}/events`)).status, 503);
    } finally {
      controller.abort();
    }
    // No tracking server here: a stop that falls into a connect attempt ends it as interrupted.
    assert.ok([0, 130].includes(await stop(view)), view.output);
  });

  for (const child of [...children]) {
    await stop(child);
  }
});
