// The committed ui/public/ai.vrm and ui/public/icon.png are exactly what the generator
// makes now: a change to the generator or the icon source must come with regenerated files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { generate, DEFAULT_OUT } from '../src/generate.mjs';

test('committed model and icon match a fresh generation byte for byte', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'avatar-gen-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fresh = generate(dir);
  for (const [what, file] of Object.entries(fresh)) {
    const committed = path.join(DEFAULT_OUT, path.basename(file));
    assert.ok(fs.existsSync(committed), `${committed} is missing: run npm run generate`);
    const a = fs.readFileSync(committed);
    const b = fs.readFileSync(file);
    assert.ok(a.equals(b), `${what}: ${committed} differs from the generator's output (${a.length} vs ${b.length} bytes): run npm run generate`);
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), ['ai.vrm', 'icon.png'], 'no temporary files are left behind');
});

test('the icon is a 790 x 790 RGBA PNG', () => {
  const png = fs.readFileSync(path.join(DEFAULT_OUT, 'icon.png'));
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.toString('ascii', 12, 16), 'IHDR');
  assert.equal(png.readUInt32BE(16), 790);
  assert.equal(png.readUInt32BE(20), 790);
  assert.equal(png[24], 8);
  assert.equal(png[25], 6);
});
