// Checks the icon rasterizer against Chromium: renders icon.svg in headless Chromium and
// with src/raster.mjs, and prints how far the two pictures are apart.
// Usage: node preview/icon-compare.mjs [--out dir]   (needs /usr/bin/chromium)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { renderSvg } from '../src/raster.mjs';
import { encodePng } from '../src/png.mjs';
import { readPng } from '../test/helpers/png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const svgText = fs.readFileSync(path.join(here, '..', 'icon.svg'), 'utf8');
const outDir = process.argv[2] === '--out' ? process.argv[3] : path.join(os.tmpdir(), 'avatar-preview');
fs.mkdirSync(outDir, { recursive: true });

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'avatar-chromium-'));
const browser = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
  viewport: { width: 790, height: 790 },
});
let shot;
try {
  const page = await browser.newPage();
  await page.setContent(`<html><body style="margin:0;background:transparent">${svgText}</body></html>`);
  shot = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 790, height: 790 } });
} finally {
  await browser.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
fs.writeFileSync(path.join(outDir, 'icon-chromium.png'), shot);
const theirs = readPng(shot).px;
const ours = renderSvg(svgText, 790, 790).toRgba();
fs.writeFileSync(path.join(outDir, 'icon-ours.png'), encodePng(790, 790, ours));
let sum = 0;
let big = 0;
const diff = new Uint8Array(ours.length);
for (let i = 0; i < ours.length; i += 4) {
  let d = 0;
  for (let k = 0; k < 4; k++) d = Math.max(d, Math.abs(ours[i + k] - theirs[i + k]));
  sum += d;
  if (d > 48) big++;
  diff[i] = diff[i + 1] = diff[i + 2] = 255 - Math.min(255, d * 4);
  diff[i + 3] = 255;
}
fs.writeFileSync(path.join(outDir, 'icon-diff.png'), encodePng(790, 790, diff));
console.log(`mean max-channel difference ${(sum / (790 * 790)).toFixed(3)}, pixels off by more than 48: ${big}`);
console.log(`pictures in ${outDir}`);
