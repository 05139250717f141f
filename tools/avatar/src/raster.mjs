// A small, deterministic SVG renderer for the icon. It reads the subset of SVG that the
// icon source uses and rejects anything else with a clear error, so the picture can never
// silently differ from what a browser shows:
//   elements  svg, g, defs, linearGradient, radialGradient, stop, rect, circle, ellipse,
//             path (M L H V C S Q T Z, absolute and relative), polygon
//   painting  fill, stroke, stroke-width, stroke-linejoin and stroke-linecap (both must
//             be "round"), opacity, fill-opacity, stroke-opacity; colours as #rgb, #rrggbb or url(#gradient)
//   geometry  transform (matrix, translate, scale, rotate), gradients in userSpaceOnUse
// Coverage is exact along x and sampled on 16 sub-rows per pixel (non-zero winding);
// compositing is source-over on premultiplied sRGB values, as browsers do.

const SUBROWS = 16;

// ---------------------------------------------------------------------------------------
// XML

export function parseXml(text) {
  const root = { name: '#root', attrs: {}, children: [] };
  const stack = [root];
  const re = /<!--[\s\S]*?-->|<\?[\s\S]*?\?>|<!DOCTYPE[^>]*>|<\/\s*([\w:-]+)\s*>|<\s*([\w:-]+)((?:\s+[\w:-]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*(\/?)>|([^<]+)/g;
  let m;
  let consumed = 0;
  while ((m = re.exec(text))) {
    if (m.index !== consumed) throw new Error(`svg: cannot parse near offset ${consumed}`);
    consumed = re.lastIndex;
    if (m[1]) {
      const top = stack.pop();
      if (top.name !== m[1]) throw new Error(`svg: </${m[1]}> closes <${top.name}>`);
    } else if (m[2]) {
      const attrs = {};
      for (const a of m[3].matchAll(/([\w:-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g)) attrs[a[1]] = a[2] ?? a[3];
      const el = { name: m[2], attrs, children: [] };
      stack[stack.length - 1].children.push(el);
      if (!m[4]) stack.push(el);
    } else if (m[5] && m[5].trim() !== '') {
      throw new Error(`svg: unexpected text "${m[5].trim().slice(0, 20)}"`);
    }
  }
  if (consumed !== text.length) throw new Error(`svg: cannot parse near offset ${consumed}`);
  if (stack.length !== 1) throw new Error(`svg: <${stack[stack.length - 1].name}> is not closed`);
  return root;
}

// ---------------------------------------------------------------------------------------
// Numbers, colours, transforms

const num = (s, what) => {
  const v = Number(s);
  if (s === undefined || s === '' || !Number.isFinite(v)) throw new Error(`svg: ${what} is not a number: ${s}`);
  return v;
};

export function parseColor(s) {
  const t = s.trim();
  let m = /^#([0-9a-f]{6})$/i.exec(t);
  if (m) return [parseInt(m[1].slice(0, 2), 16), parseInt(m[1].slice(2, 4), 16), parseInt(m[1].slice(4, 6), 16)];
  m = /^#([0-9a-f]{3})$/i.exec(t);
  if (m) return [...m[1]].map((c) => parseInt(c + c, 16));
  if (t === 'white') return [255, 255, 255];
  if (t === 'black') return [0, 0, 0];
  throw new Error(`svg: unsupported colour "${s}"`);
}

const IDENTITY = [1, 0, 0, 1, 0, 0]; // a b c d e f: x' = a x + c y + e, y' = b x + d y + f
const mul = (m, n) => [
  m[0] * n[0] + m[2] * n[1],
  m[1] * n[0] + m[3] * n[1],
  m[0] * n[2] + m[2] * n[3],
  m[1] * n[2] + m[3] * n[3],
  m[0] * n[4] + m[2] * n[5] + m[4],
  m[1] * n[4] + m[3] * n[5] + m[5],
];
const apply = (m, x, y) => [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]];
const invert = (m) => {
  const det = m[0] * m[3] - m[1] * m[2];
  if (det === 0) throw new Error('svg: transform is not invertible');
  return [m[3] / det, -m[1] / det, -m[2] / det, m[0] / det, (m[2] * m[5] - m[3] * m[4]) / det, (m[1] * m[4] - m[0] * m[5]) / det];
};

export function parseTransform(s) {
  let m = IDENTITY;
  const re = /\s*(matrix|translate|scale|rotate)\s*\(([^)]*)\)\s*,?/gy;
  let at = 0;
  let t;
  while ((t = re.exec(s))) {
    at = re.lastIndex;
    const v = t[2].trim().split(/[\s,]+/).map((x) => num(x, 'transform value'));
    let n;
    if (t[1] === 'matrix' && v.length === 6) n = v;
    else if (t[1] === 'translate' && v.length <= 2) n = [1, 0, 0, 1, v[0], v[1] ?? 0];
    else if (t[1] === 'scale' && v.length <= 2) n = [v[0], 0, 0, v[1] ?? v[0], 0, 0];
    else if (t[1] === 'rotate' && (v.length === 1 || v.length === 3)) {
      const r = (v[0] * Math.PI) / 180;
      const [cx, cy] = [v[1] ?? 0, v[2] ?? 0];
      n = mul(mul([1, 0, 0, 1, cx, cy], [Math.cos(r), Math.sin(r), -Math.sin(r), Math.cos(r), 0, 0]), [1, 0, 0, 1, -cx, -cy]);
    } else throw new Error(`svg: bad transform "${t[0].trim()}"`);
    m = mul(m, n);
  }
  if (s.slice(at).trim() !== '') throw new Error(`svg: bad transform "${s}"`);
  return m;
}

// ---------------------------------------------------------------------------------------
// Paths: parsed into polylines (flattened curves) in user space.

function flattenCubic(out, x0, y0, x1, y1, x2, y2, x3, y3) {
  const len = Math.hypot(x1 - x0, y1 - y0) + Math.hypot(x2 - x1, y2 - y1) + Math.hypot(x3 - x2, y3 - y2);
  const n = Math.max(4, Math.min(200, Math.ceil(len / 2)));
  for (let i = 1; i <= n; i++) {
    const t = i / n;
    const u = 1 - t;
    out.push([u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3, u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3]);
  }
}

export function parsePath(d) {
  const tokens = d.match(/[MmLlHhVvCcSsQqTtZz]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g) ?? [];
  const rest = d.replace(/[MmLlHhVvCcSsQqTtZz]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?|[\s,]/g, '');
  if (rest !== '') throw new Error(`svg: unsupported path data "${rest.slice(0, 10)}"`);
  const polys = [];
  let cur = null;
  let x = 0;
  let y = 0;
  let sx = 0;
  let sy = 0;
  let lastCtrl = null; // for S and T
  let cmd = null;
  let i = 0;
  const take = () => {
    if (i >= tokens.length || /[a-z]/i.test(tokens[i])) throw new Error(`svg: path command ${cmd} is missing numbers`);
    return Number(tokens[i++]);
  };
  while (i < tokens.length) {
    if (/[a-z]/i.test(tokens[i])) cmd = tokens[i++];
    else if (cmd === null) throw new Error('svg: path data must start with a command');
    const rel = cmd === cmd.toLowerCase();
    const ox = rel ? x : 0;
    const oy = rel ? y : 0;
    switch (cmd.toUpperCase()) {
      case 'M': {
        x = ox + take();
        y = oy + take();
        sx = x;
        sy = y;
        cur = [[x, y]];
        polys.push(cur);
        cmd = rel ? 'l' : 'L'; // further pairs are line-tos
        lastCtrl = null;
        break;
      }
      case 'L':
        x = ox + take();
        y = oy + take();
        cur.push([x, y]);
        lastCtrl = null;
        break;
      case 'H':
        x = ox + take();
        cur.push([x, y]);
        lastCtrl = null;
        break;
      case 'V':
        y = oy + take();
        cur.push([x, y]);
        lastCtrl = null;
        break;
      case 'C':
      case 'S': {
        let x1;
        let y1;
        if (cmd.toUpperCase() === 'C') {
          x1 = ox + take();
          y1 = oy + take();
        } else {
          [x1, y1] = lastCtrl?.kind === 'C' ? [2 * x - lastCtrl.x, 2 * y - lastCtrl.y] : [x, y];
        }
        const x2 = ox + take();
        const y2 = oy + take();
        const x3 = ox + take();
        const y3 = oy + take();
        flattenCubic(cur, x, y, x1, y1, x2, y2, x3, y3);
        lastCtrl = { kind: 'C', x: x2, y: y2 };
        x = x3;
        y = y3;
        break;
      }
      case 'Q':
      case 'T': {
        let qx;
        let qy;
        if (cmd.toUpperCase() === 'Q') {
          qx = ox + take();
          qy = oy + take();
        } else {
          [qx, qy] = lastCtrl?.kind === 'Q' ? [2 * x - lastCtrl.x, 2 * y - lastCtrl.y] : [x, y];
        }
        const x3 = ox + take();
        const y3 = oy + take();
        flattenCubic(cur, x, y, x + (2 / 3) * (qx - x), y + (2 / 3) * (qy - y), x3 + (2 / 3) * (qx - x3), y3 + (2 / 3) * (qy - y3), x3, y3);
        lastCtrl = { kind: 'Q', x: qx, y: qy };
        x = x3;
        y = y3;
        break;
      }
      case 'Z':
        cur.closed = true;
        x = sx;
        y = sy;
        cur = [[x, y]];
        polys.push(cur);
        lastCtrl = null;
        break;
      default:
        throw new Error(`svg: unsupported path command ${cmd}`);
    }
    if (!cur) throw new Error('svg: path data must start with M');
  }
  return polys.filter((p) => p.length > 1);
}

function ellipsePoly(cx, cy, rx, ry) {
  const n = Math.max(16, Math.min(360, Math.ceil((Math.PI * 2 * Math.max(rx, ry)) / 2)));
  const pts = [];
  for (let k = 0; k < n; k++) {
    const a = (2 * Math.PI * k) / n;
    pts.push([cx + rx * Math.cos(a), cy + ry * Math.sin(a)]);
  }
  pts.closed = true;
  return pts;
}

function roundRectPoly(x, y, w, h, rx, ry) {
  rx = Math.min(rx, w / 2);
  ry = Math.min(ry, h / 2);
  if (rx <= 0 || ry <= 0) {
    const p = [[x, y], [x + w, y], [x + w, y + h], [x, y + h]];
    p.closed = true;
    return p;
  }
  const pts = [];
  const corner = (cx, cy, a0) => {
    const n = Math.max(8, Math.ceil(Math.max(rx, ry) / 2));
    for (let k = 0; k <= n; k++) {
      const a = a0 + (Math.PI / 2) * (k / n);
      pts.push([cx + rx * Math.cos(a), cy + ry * Math.sin(a)]);
    }
  };
  corner(x + w - rx, y + ry, -Math.PI / 2);
  corner(x + w - rx, y + h - ry, 0);
  corner(x + rx, y + h - ry, Math.PI / 2);
  corner(x + rx, y + ry, Math.PI);
  pts.closed = true;
  return pts;
}

/** Outline polygons of a stroke with round joins and caps: their non-zero union. */
function strokePolys(polys, width) {
  const r = width / 2;
  const out = [];
  const ccw = (pts) => {
    let area = 0;
    for (let k = 0; k < pts.length; k++) {
      const [x0, y0] = pts[k];
      const [x1, y1] = pts[(k + 1) % pts.length];
      area += x0 * y1 - x1 * y0;
    }
    if (area < 0) pts.reverse();
    pts.closed = true;
    return pts;
  };
  for (const poly of polys) {
    const pts = poly.closed ? [...poly, poly[0]] : poly;
    for (let k = 0; k + 1 < pts.length; k++) {
      const [x0, y0] = pts[k];
      const [x1, y1] = pts[k + 1];
      const len = Math.hypot(x1 - x0, y1 - y0);
      if (len === 0) continue;
      const nx = (-(y1 - y0) / len) * r;
      const ny = ((x1 - x0) / len) * r;
      out.push(ccw([[x0 + nx, y0 + ny], [x1 + nx, y1 + ny], [x1 - nx, y1 - ny], [x0 - nx, y0 - ny]]));
    }
    // Round joins where the line turns noticeably, and round caps at open ends; along a
    // flattened curve the segments' own overlap already closes the gaps.
    for (let k = 0; k < pts.length; k++) {
      const open = !poly.closed && (k === 0 || k === pts.length - 1);
      let turn = false;
      if (!open && k > 0 && k + 1 < pts.length) {
        const [ax, ay] = pts[k - 1];
        const [bx, by] = pts[k];
        const [cx, cy] = pts[k + 1];
        const d1 = Math.hypot(bx - ax, by - ay);
        const d2 = Math.hypot(cx - bx, cy - by);
        const cos = d1 && d2 ? ((bx - ax) * (cx - bx) + (by - ay) * (cy - by)) / (d1 * d2) : 1;
        turn = cos < 0.985; // about 10 degrees
      } else if (poly.closed && k === 0) {
        turn = true;
      }
      if (open || turn) out.push(ccw(ellipsePoly(pts[k][0], pts[k][1], r, r)));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Scan conversion

/**
 * Coverage (0..1) of the non-zero fill of `polys` (device space), as a sparse map of rows:
 * returns { y0, y1, cover, stride }: one row of `stride` values per pixel row from y0 to y1.
 */
function coverage(polys, width, height) {
  const edges = [];
  let minY = Infinity;
  let maxY = -Infinity;
  for (const p of polys) {
    for (let k = 0; k < p.length; k++) {
      const [x0, y0] = p[k];
      const [x1, y1] = p[(k + 1) % p.length];
      if (y0 === y1) continue;
      const dir = y1 > y0 ? 1 : -1;
      const [ya, yb, xa, xb] = y0 < y1 ? [y0, y1, x0, x1] : [y1, y0, x1, x0];
      edges.push({ ya, yb, xa, slope: (xb - xa) / (yb - ya), dir });
      minY = Math.min(minY, ya);
      maxY = Math.max(maxY, yb);
    }
  }
  if (edges.length === 0) return null;
  edges.sort((a, b) => a.ya - b.ya);
  const y0 = Math.max(0, Math.floor(minY));
  const y1 = Math.min(height, Math.ceil(maxY));
  if (y1 <= y0) return null;
  const cover = new Float32Array((y1 - y0) * (width + 1));
  let next = 0;
  let active = [];
  let xs = new Float64Array(64);
  let ds = new Int8Array(64);
  for (let py = y0; py < y1; py++) {
    const row = cover.subarray((py - y0) * (width + 1), (py - y0 + 1) * (width + 1));
    for (let s = 0; s < SUBROWS; s++) {
      const sy = py + (s + 0.5) / SUBROWS;
      while (next < edges.length && edges[next].ya <= sy) active.push(edges[next++]);
      active = active.filter((e) => e.yb > sy);
      if (active.length > xs.length) {
        xs = new Float64Array(active.length * 2);
        ds = new Int8Array(active.length * 2);
      }
      // Crossings of this sub-row, insertion-sorted by x (rows cross few edges).
      let n = 0;
      for (const e of active) {
        const x = e.xa + (sy - e.ya) * e.slope;
        let k = n++;
        while (k > 0 && (xs[k - 1] > x || (xs[k - 1] === x && ds[k - 1] > e.dir))) {
          xs[k] = xs[k - 1];
          ds[k] = ds[k - 1];
          k--;
        }
        xs[k] = x;
        ds[k] = e.dir;
      }
      let wind = 0;
      let start = 0;
      for (let k = 0; k < n; k++) {
        const before = wind;
        wind += ds[k];
        if (before === 0 && wind !== 0) start = xs[k];
        else if (before !== 0 && wind === 0) addSpan(row, Math.max(0, Math.min(width, start)), Math.max(0, Math.min(width, xs[k])), 1 / SUBROWS);
      }
    }
  }
  return { y0, y1, cover, stride: width + 1 };
}

function addSpan(row, xa, xb, w) {
  if (xb <= xa) return;
  const ia = Math.floor(xa);
  const ib = Math.floor(xb);
  if (ia === ib) {
    row[ia] += (xb - xa) * w;
    return;
  }
  row[ia] += (ia + 1 - xa) * w;
  for (let i = ia + 1; i < ib; i++) row[i] += w;
  if (ib < row.length) row[ib] += (xb - ib) * w;
}

// ---------------------------------------------------------------------------------------
// Paint

function gradientPaint(grad, inverseCtm) {
  const stops = grad.stops;
  const out = [0, 0, 0, 0];
  const at = (t) => {
    t = Math.min(1, Math.max(0, t));
    let k = 0;
    while (k + 1 < stops.length && stops[k + 1].offset <= t) k++;
    if (k + 1 >= stops.length || t <= stops[0].offset) {
      const s = t <= stops[0].offset ? stops[0] : stops[stops.length - 1];
      out[0] = s.color[0];
      out[1] = s.color[1];
      out[2] = s.color[2];
      out[3] = s.opacity;
      return out;
    }
    const a = stops[k];
    const b = stops[k + 1];
    const f = b.offset === a.offset ? 1 : (t - a.offset) / (b.offset - a.offset);
    for (let c = 0; c < 3; c++) out[c] = a.color[c] + (b.color[c] - a.color[c]) * f;
    out[3] = a.opacity + (b.opacity - a.opacity) * f;
    return out;
  };
  return (px, py) => {
    const [x, y] = apply(inverseCtm, px + 0.5, py + 0.5);
    if (grad.type === 'linear') {
      const dx = grad.x2 - grad.x1;
      const dy = grad.y2 - grad.y1;
      return at(((x - grad.x1) * dx + (y - grad.y1) * dy) / (dx * dx + dy * dy));
    }
    return at(Math.hypot(x - grad.cx, y - grad.cy) / grad.r);
  };
}

export class Canvas {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.data = new Float64Array(width * height * 4); // premultiplied RGBA, 0..1
  }

  fill(polys, paint, opacity) {
    const cov = coverage(polys, this.width, this.height);
    if (!cov) return;
    for (let py = cov.y0; py < cov.y1; py++) {
      const at = (py - cov.y0) * cov.stride;
      for (let px = 0; px < this.width; px++) {
        const c = Math.min(1, cov.cover[at + px]);
        if (c <= 0) continue;
        const [r, g, b, a] = paint(px, py);
        const sa = a * c * opacity;
        const i = 4 * (py * this.width + px);
        const d = this.data;
        d[i] = (r / 255) * sa + d[i] * (1 - sa);
        d[i + 1] = (g / 255) * sa + d[i + 1] * (1 - sa);
        d[i + 2] = (b / 255) * sa + d[i + 2] * (1 - sa);
        d[i + 3] = sa + d[i + 3] * (1 - sa);
      }
    }
  }

  /** Straight (non-premultiplied) 8-bit RGBA. */
  toRgba() {
    const out = new Uint8Array(this.width * this.height * 4);
    for (let i = 0; i < out.length; i += 4) {
      const a = this.data[i + 3];
      if (a <= 0) continue;
      for (let c = 0; c < 3; c++) out[i + c] = Math.round(Math.min(1, this.data[i + c] / a) * 255);
      out[i + 3] = Math.round(Math.min(1, a) * 255);
    }
    return out;
  }
}

// ---------------------------------------------------------------------------------------
// Document

const SHAPES = new Set(['rect', 'circle', 'ellipse', 'path', 'polygon']);
const KNOWN_ATTRS = new Set(['id', 'fill', 'stroke', 'stroke-width', 'opacity', 'fill-opacity', 'stroke-opacity', 'transform', 'stroke-linejoin', 'stroke-linecap', 'x', 'y', 'width', 'height', 'rx', 'ry', 'cx', 'cy', 'r', 'd', 'points']);

/** Renders SVG text to a Canvas of width x height (the viewBox is scaled to fit). */
export function renderSvg(text, width, height) {
  const root = parseXml(text);
  const svg = root.children.find((c) => c.name === 'svg');
  if (!svg || root.children.length !== 1) throw new Error('svg: the document must have one <svg> element');
  const vb = (svg.attrs.viewBox ?? `0 0 ${svg.attrs.width} ${svg.attrs.height}`).trim().split(/[\s,]+/).map((v) => num(v, 'viewBox'));
  if (vb.length !== 4 || vb[2] <= 0 || vb[3] <= 0) throw new Error('svg: bad viewBox');
  const base = [width / vb[2], 0, 0, height / vb[3], (-vb[0] * width) / vb[2], (-vb[1] * height) / vb[3]];

  const gradients = new Map();
  const collectGradients = (el) => {
    for (const c of el.children) {
      if (c.name === 'linearGradient' || c.name === 'radialGradient') {
        if ((c.attrs.gradientUnits ?? '') !== 'userSpaceOnUse') throw new Error(`svg: gradient ${c.attrs.id} must use gradientUnits="userSpaceOnUse"`);
        const stops = c.children.map((s) => {
          if (s.name !== 'stop') throw new Error(`svg: unexpected <${s.name}> in a gradient`);
          return { offset: num(s.attrs.offset, 'stop offset'), color: parseColor(s.attrs['stop-color'] ?? '#000'), opacity: s.attrs['stop-opacity'] === undefined ? 1 : num(s.attrs['stop-opacity'], 'stop-opacity') };
        });
        if (stops.length === 0) throw new Error(`svg: gradient ${c.attrs.id} has no stops`);
        const g = c.name === 'linearGradient'
          ? { type: 'linear', x1: num(c.attrs.x1, 'x1'), y1: num(c.attrs.y1, 'y1'), x2: num(c.attrs.x2, 'x2'), y2: num(c.attrs.y2, 'y2'), stops }
          : { type: 'radial', cx: num(c.attrs.cx, 'cx'), cy: num(c.attrs.cy, 'cy'), r: num(c.attrs.r, 'r'), stops };
        gradients.set(c.attrs.id, g);
      } else collectGradients(c);
    }
  };
  collectGradients(svg);

  const canvas = new Canvas(width, height);
  const paintOf = (spec, ctm) => {
    const url = /^url\(#([^)]+)\)$/.exec(spec.trim());
    if (url) {
      const g = gradients.get(url[1]);
      if (!g) throw new Error(`svg: no gradient "${url[1]}"`);
      return gradientPaint(g, invert(ctm));
    }
    const c = parseColor(spec);
    const rgba = [...c, 1];
    return () => rgba;
  };

  const draw = (el, ctm, inherited) => {
    if (el.name === 'defs' || el.name === 'linearGradient' || el.name === 'radialGradient') return;
    if (el.name !== 'g' && el.name !== 'svg' && !SHAPES.has(el.name)) throw new Error(`svg: unsupported element <${el.name}>`);
    for (const k of Object.keys(el.attrs)) {
      if (el.name === 'svg') break;
      if (!KNOWN_ATTRS.has(k)) throw new Error(`svg: unsupported attribute ${k} on <${el.name}>`);
    }
    const m = el.name !== 'svg' && el.attrs.transform ? mul(ctm, parseTransform(el.attrs.transform)) : ctm;
    const style = { ...inherited };
    for (const k of ['fill', 'stroke', 'stroke-width', 'fill-opacity', 'stroke-opacity', 'stroke-linejoin', 'stroke-linecap']) if (el.attrs[k] !== undefined) style[k] = el.attrs[k];
    const opacity = el.attrs.opacity === undefined ? 1 : num(el.attrs.opacity, 'opacity');
    if (el.name === 'g' || el.name === 'svg') {
      if (opacity !== 1) throw new Error('svg: group opacity is not supported; set it on the shapes');
      for (const c of el.children) draw(c, m, style);
      return;
    }
    const a = el.attrs;
    let polys;
    if (el.name === 'rect') polys = [roundRectPoly(num(a.x ?? '0', 'x'), num(a.y ?? '0', 'y'), num(a.width, 'width'), num(a.height, 'height'), num(a.rx ?? a.ry ?? '0', 'rx'), num(a.ry ?? a.rx ?? '0', 'ry'))];
    else if (el.name === 'circle') polys = [ellipsePoly(num(a.cx ?? '0', 'cx'), num(a.cy ?? '0', 'cy'), num(a.r, 'r'), num(a.r, 'r'))];
    else if (el.name === 'ellipse') polys = [ellipsePoly(num(a.cx ?? '0', 'cx'), num(a.cy ?? '0', 'cy'), num(a.rx, 'rx'), num(a.ry, 'ry'))];
    else if (el.name === 'polygon') {
      const v = a.points.trim().split(/[\s,]+/).map((x) => num(x, 'points'));
      if (v.length < 6 || v.length % 2) throw new Error('svg: polygon needs pairs of numbers');
      const pts = [];
      for (let k = 0; k < v.length; k += 2) pts.push([v[k], v[k + 1]]);
      pts.closed = true;
      polys = [pts];
    } else polys = parsePath(a.d ?? '');
    const toDevice = (ps) => ps.map((p) => {
      const q = p.map(([x, y]) => apply(m, x, y));
      q.closed = p.closed;
      return q;
    });
    const fill = style.fill ?? '#000';
    if (fill !== 'none') canvas.fill(toDevice(polys), paintOf(fill, m), opacity * (style['fill-opacity'] === undefined ? 1 : num(style['fill-opacity'], 'fill-opacity')));
    const stroke = style.stroke ?? 'none';
    if (stroke !== 'none') {
      // Only round joins and caps are drawn; SVG's defaults (miter, butt) must be overridden
      // explicitly so that a browser shows the same picture.
      if (style['stroke-linejoin'] !== 'round' || style['stroke-linecap'] !== 'round') throw new Error(`svg: a stroke on <${el.name}> needs stroke-linejoin="round" and stroke-linecap="round"`);
      const w = num(style['stroke-width'] ?? '1', 'stroke-width');
      canvas.fill(toDevice(strokePolys(polys, w)), paintOf(stroke, m), opacity * (style['stroke-opacity'] === undefined ? 1 : num(style['stroke-opacity'], 'stroke-opacity')));
    }
  };
  draw(svg, base, {});
  return canvas;
}
