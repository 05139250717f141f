// Checks the icon rasterizer against Chromium: renders icon.svg in headless Chromium and
// with src/raster.mjs, and prints how far the two pictures are apart.
// Usage: node preview/icon-compare.mjs [--out dir]   (needs /usr/bin/chromium)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { renderSvg } from '../src/raster.mjs';
import { encodePng } from '../src/png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const svgText = fs.readFileSync(path.join(here, '..', 'icon.svg'), 'utf8');
const outDir = process.argv[2] === '--out' ? process.argv[3] : path.join(os.tmpdir(), 'avatar-preview');
fs.mkdirSync(outDir, { recursive: true });

/** Minimal PNG reader for Chromium's screenshots (8-bit RGBA or RGB, non-interlaced). */
function readPng(buf) {
  let at = 8;
  let width = 0;
  let height = 0;
  let type = 0;
  const idat = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at);
    const kind = buf.toString('ascii', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + len);
    if (kind === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      type = data[9];
      if (data[8] !== 8 || data[12] !== 0) throw new Error('unsupported PNG');
    } else if (kind === 'IDAT') idat.push(data);
    at += 12 + len;
  }
  const bpp = type === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const px = new Uint8Array(width * height * 4);
  const prev = new Uint8Array(stride);
  const cur = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= bpp ? cur[i - bpp] : 0;
      const b = prev[i];
      const c = i >= bpp ? prev[i - bpp] : 0;
      let p = 0;
      if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else if (f === 4) {
        const q = a + b - c;
        const pa = Math.abs(q - a);
        const pb = Math.abs(q - b);
        const pc = Math.abs(q - c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      cur[i] = (x + p) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < bpp; k++) px[4 * (y * width + x) + k] = cur[x * bpp + k];
      if (bpp === 3) px[4 * (y * width + x) + 3] = 255;
    }
    prev.set(cur);
  }
  return { width, height, px };
}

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
