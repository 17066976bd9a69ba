// Reads a BVH file with three.js's BVHLoader (Debian's libjs-three) and prints what it found
// as JSON: the bones (name, parent) and, for one frame, every bone's quaternion and the root's
// position.   node bvh-readback.mjs FILE FRAME
import { readFileSync } from 'node:fs';

const three = process.env.TAVLEX_THREE_DIR || '/usr/share/javascript/three';
const { BVHLoader } = await import(three + '/examples/jsm/loaders/BVHLoader.js');

const [file, frameText] = process.argv.slice(2);
const frame = Number(frameText);
const result = new BVHLoader().parse(readFileSync(file, 'utf8'));
const bones = result.skeleton.bones
  .filter((b) => b.name !== 'ENDSITE')
  .map((b) => ({ name: b.name, parent: b.parent && b.parent.isBone ? b.parent.name : null }));
const rotations = {};
let rootPosition = null;
let frames = 0;
for (const track of result.clip.tracks) {
  const m = /^\.bones\[(.*)\]\.(position|quaternion)$/.exec(track.name);
  if (!m) continue;
  frames = track.times.length;
  if (m[2] === 'quaternion') {
    rotations[m[1]] = Array.from(track.values.slice(frame * 4, frame * 4 + 4));
  } else if (bones.length && m[1] === bones[0].name) {
    rootPosition = Array.from(track.values.slice(frame * 3, frame * 3 + 3));
  }
}
console.log(JSON.stringify({ bones, rotations, rootPosition, frames, duration: result.clip.duration }));
