// Produces the two generated files: the default avatar model and the application icon.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildAvatar } from './avatar.mjs';
import { renderSvg } from './raster.mjs';
import { encodePng } from './png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const TOOL_DIR = path.resolve(here, '..');
export const DEFAULT_OUT = path.resolve(TOOL_DIR, '..', '..', 'ui', 'public');
export const ICON_SOURCE = path.join(TOOL_DIR, 'icon.svg');
export const ICON_SIZE = 790;

export function buildIcon(svgText = fs.readFileSync(ICON_SOURCE, 'utf8')) {
  const canvas = renderSvg(svgText, ICON_SIZE, ICON_SIZE);
  return encodePng(ICON_SIZE, ICON_SIZE, canvas.toRgba());
}

/** Writes ai.vrm and icon.png into `outDir` (created if missing); returns their paths. */
export function generate(outDir = DEFAULT_OUT) {
  fs.mkdirSync(outDir, { recursive: true });
  const files = { model: path.join(outDir, 'ai.vrm'), icon: path.join(outDir, 'icon.png') };
  // Write through a temporary name so a failed run never leaves half a file behind.
  const write = (file, bytes) => {
    const tmp = `${file}.tmp-${process.pid}`;
    fs.writeFileSync(tmp, bytes);
    fs.renameSync(tmp, file);
  };
  write(files.model, buildAvatar());
  write(files.icon, buildIcon());
  return files;
}
