// The icon rasterizer: exact coverage, fill rules, paths, transforms, gradients, and clear
// errors for SVG it does not draw.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { renderSvg, parsePath } from '../src/raster.mjs';
import { ICON_SOURCE } from '../src/generate.mjs';

const svg = (body, size = 10, rootAttrs = '') => `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${size} ${size}"${rootAttrs}>${body}</svg>`;
const pixel = (canvas, x, y) => {
  const rgba = canvas.toRgba();
  const i = 4 * (y * canvas.width + x);
  return [...rgba.subarray(i, i + 4)];
};
const alphaSum = (canvas) => {
  let s = 0;
  for (let i = 3; i < canvas.data.length; i += 4) s += canvas.data[i];
  return s;
};

describe('coverage', () => {
  test('a rectangle edge through the middle of a pixel gives half coverage', () => {
    const c = renderSvg(svg('<rect x="2" y="2" width="3.5" height="5.25" fill="#ff0000"/>'), 10, 10);
    assert.deepEqual(pixel(c, 3, 3), [255, 0, 0, 255]);
    assert.deepEqual(pixel(c, 5, 3), [255, 0, 0, 128]); // x from 5 to 5.5
    assert.deepEqual(pixel(c, 3, 7), [255, 0, 0, 64]); // y from 7 to 7.25
    assert.deepEqual(pixel(c, 8, 8), [0, 0, 0, 0]);
    assert.ok(Math.abs(alphaSum(c) - 3.5 * 5.25) < 1e-9);
  });

  test('a circle covers its area', () => {
    const c = renderSvg(svg('<circle cx="50" cy="50" r="30" fill="#000"/>', 100), 100, 100);
    assert.ok(Math.abs(alphaSum(c) - Math.PI * 900) < 0.003 * Math.PI * 900);
  });

  test('scaling the viewBox scales the picture', () => {
    const c = renderSvg(svg('<rect x="0" y="0" width="5" height="5" fill="#000"/>'), 40, 40);
    assert.ok(Math.abs(alphaSum(c) - 400) < 1e-9);
  });

  test('overlapping sub-paths fill by the non-zero rule', () => {
    // Two squares in the same direction overlap: no hole; a reversed inner square: a hole.
    const same = renderSvg(svg('<path d="M1 1 H9 V9 H1 Z M3 3 H7 V7 H3 Z" fill="#000"/>'), 10, 10);
    assert.equal(pixel(same, 5, 5)[3], 255);
    const hole = renderSvg(svg('<path d="M1 1 H9 V9 H1 Z M3 3 V7 H7 V3 Z" fill="#000"/>'), 10, 10);
    assert.equal(pixel(hole, 5, 5)[3], 0);
    assert.equal(pixel(hole, 2, 2)[3], 255);
  });

  test('opacity and source-over compositing', () => {
    const c = renderSvg(svg('<rect width="10" height="10" fill="#0000ff"/><rect width="10" height="10" fill="#ff0000" opacity="0.5"/>'), 10, 10);
    assert.deepEqual(pixel(c, 4, 4), [128, 0, 128, 255]);
    const t = renderSvg(svg('<rect width="10" height="10" fill="#ffffff" fill-opacity="0.25"/>'), 10, 10);
    assert.deepEqual(pixel(t, 4, 4), [255, 255, 255, 64]);
  });
});

describe('geometry', () => {
  test('relative and absolute path commands describe the same shape', () => {
    const abs = parsePath('M 1 1 L 5 1 H 8 V 4 C 8 6 6 8 4 8 Q 1 8 1 5 Z');
    const rel = parsePath('m 1 1 l 4 0 h 3 v 3 c 0 2 -2 4 -4 4 q -3 0 -3 -3 z');
    assert.equal(abs.length, rel.length);
    abs[0].forEach(([x, y], i) => {
      assert.ok(Math.abs(x - rel[0][i][0]) < 1e-9 && Math.abs(y - rel[0][i][1]) < 1e-9);
    });
    const end = abs[0][abs[0].length - 1];
    assert.deepEqual(end, [1, 5]);
  });

  test('transforms move, scale and rotate shapes', () => {
    const moved = renderSvg(svg('<g transform="translate(6 0)"><rect width="2" height="2" fill="#000"/></g>'), 10, 10);
    assert.equal(pixel(moved, 6, 0)[3], 255);
    assert.equal(pixel(moved, 0, 0)[3], 0);
    const turned = renderSvg(svg('<rect x="4" y="0" width="2" height="5" fill="#000" transform="rotate(90 5 5)"/>'), 10, 10);
    assert.equal(pixel(turned, 7, 5)[3], 255); // the bar now lies across the right half
    assert.equal(pixel(turned, 5, 1)[3], 0);
    const scaled = renderSvg(svg('<rect width="1" height="1" fill="#000" transform="scale(3)"/>'), 10, 10);
    assert.ok(Math.abs(alphaSum(scaled) - 9) < 1e-9);
  });

  test('a stroke adds a band of its width around the outline', () => {
    const c = renderSvg(svg('<path d="M 10 50 L 90 50" stroke="#000" stroke-width="10" fill="none"/>', 100, ' stroke-linejoin="round" stroke-linecap="round"'), 100, 100);
    const expected = 80 * 10 + Math.PI * 25; // the band plus two round caps
    assert.ok(Math.abs(alphaSum(c) - expected) < 0.01 * expected, `${alphaSum(c)} vs ${expected}`);
  });
});

describe('gradients', () => {
  test('linear and radial gradients interpolate between their stops', () => {
    const defs = '<defs><linearGradient id="g" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="10" y2="0"><stop offset="0" stop-color="#000000"/><stop offset="1" stop-color="#ffffff"/></linearGradient>' +
      '<radialGradient id="r" gradientUnits="userSpaceOnUse" cx="5" cy="5" r="5"><stop offset="0" stop-color="#ff0000"/><stop offset="1" stop-color="#ff0000" stop-opacity="0"/></radialGradient></defs>';
    const lin = renderSvg(svg(`${defs}<rect width="10" height="10" fill="url(#g)"/>`), 10, 10);
    assert.deepEqual(pixel(lin, 0, 5), [13, 13, 13, 255]); // sampled at x = 0.5
    assert.deepEqual(pixel(lin, 9, 5), [242, 242, 242, 255]);
    const rad = renderSvg(svg(`${defs}<rect width="10" height="10" fill="url(#r)"/>`), 10, 10);
    assert.equal(pixel(rad, 5, 5)[3], Math.round(255 * (1 - Math.SQRT1_2 / 5))); // centre (5.5, 5.5)
    assert.equal(pixel(rad, 0, 0)[3], 0);
  });
});

describe('unsupported input is refused with a clear error', () => {
  const cases = [
    ['an unknown element', svg('<text>hi</text>'), /unsupported element <text>|unexpected text/],
    ['an unknown attribute', svg('<rect width="1" height="1" filter="url(#f)"/>'), /unsupported attribute filter/],
    ['a stroke with browser-default joins', svg('<rect width="4" height="4" stroke="#000"/>'), /stroke-linejoin="round"/],
    ['an arc in a path', svg('<path d="M0 0 A 5 5 0 0 1 5 5"/>'), /unsupported path data/],
    ['a path with missing numbers', svg('<path d="M0 0 L 5"/>'), /missing numbers/],
    ['a named colour', svg('<rect width="1" height="1" fill="rebeccapurple"/>'), /unsupported colour/],
    ['an unclosed tag', '<svg viewBox="0 0 1 1"><g>', /not closed/],
    ['a gradient in bounding-box units', svg('<linearGradient id="g" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#000"/></linearGradient><rect width="1" height="1" fill="url(#g)"/>'), /userSpaceOnUse/],
    ['a missing gradient', svg('<rect width="1" height="1" fill="url(#nope)"/>'), /no gradient "nope"/],
    ['group opacity', svg('<g opacity="0.5"><rect width="1" height="1"/></g>'), /group opacity/],
  ];
  for (const [name, text, pattern] of cases) {
    test(name, () => assert.throws(() => renderSvg(text, 10, 10), pattern));
  }
});

test('the icon source uses only what the rasterizer draws', () => {
  const c = renderSvg(fs.readFileSync(ICON_SOURCE, 'utf8'), 79, 79);
  const rgba = c.toRgba();
  assert.equal(rgba[3], 0, 'rounded corner stays transparent');
  assert.equal(rgba[4 * (40 * 79 + 40) + 3], 255, 'the middle is opaque');
});
