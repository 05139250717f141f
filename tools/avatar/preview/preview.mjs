// Renders the model in headless Chromium and saves PNG screenshots to look at.
// Usage: node preview/preview.mjs [--model path/to.vrm] [--out dir] [shot ...]
// A shot is "name:query", e.g. "aa:view=face&expression=aa". With no shots a standard set
// is rendered. Needs Debian's chromium at /usr/bin/chromium; downloads nothing.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const v = args[i + 1];
  args.splice(i, 2);
  return v;
};
const model = path.resolve(opt('--model', path.resolve(root, '../../ui/public/ai.vrm')));
const outDir = path.resolve(opt('--out', path.join(os.tmpdir(), 'avatar-preview')));
const shots = args.length ? args : [
  'page:view=page',
  'full:view=full',
  'tpose:view=full&pose=t',
  'side:view=full&turn=1.2',
  'back:view=full&turn=3.1416',
  'face:view=face',
  'aa:view=face&expression=aa',
  'ih:view=face&expression=ih',
  'ou:view=face&expression=ou',
  'ee:view=face&expression=ee',
  'oh:view=face&expression=oh',
  'happy:view=face&expression=happy',
  'angry:view=face&expression=angry',
  'sad:view=face&expression=sad',
  'relaxed:view=face&expression=relaxed',
  'surprised:view=face&expression=surprised',
  'blink:view=face&expression=blink',
  'blinkLeft:view=face&expression=blinkLeft',
];

const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.vrm': 'application/octet-stream' };
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  let file;
  if (url.pathname === '/model.vrm') file = model;
  else if (url.pathname === '/' || url.pathname === '/index.html') file = path.join(here, 'index.html');
  else if (url.pathname.startsWith('/node_modules/')) file = path.join(root, path.normalize(url.pathname));
  const allowed = file === model || (file && (file.startsWith(here) || file.startsWith(path.join(root, 'node_modules'))));
  if (!allowed || !fs.existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const port = server.address().port;
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'avatar-chromium-'));
fs.mkdirSync(outDir, { recursive: true });
const browser = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
  viewport: { width: 600, height: 600 },
});
try {
  const page = await browser.newPage();
  page.on('console', (m) => { if (m.type() === 'error') console.error('page:', m.text()); });
  page.on('pageerror', (e) => console.error('page error:', e.message));
  for (const shot of shots) {
    const [name, query = ''] = shot.split(/:(.*)/s);
    await page.goto(`http://127.0.0.1:${port}/?${query}`);
    const info = await page.waitForFunction(() => window.__done, null, { timeout: 60000 }).then((h) => h.jsonValue());
    const file = path.join(outDir, `${name}.png`);
    await page.screenshot({ path: file });
    console.log(file, JSON.stringify(info));
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
