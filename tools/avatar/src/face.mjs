// The face: eyes, brows, mouth and blush drawn as thin layers lying on the head's surface.
// Each feature is described in face-plane coordinates (metres from the head centre, x to
// the model's left, y up) and projected along +z onto the head. An expression is a
// different set of feature parameters; its morph target is the difference of the projected
// vertices, so every expression is exact on its own and blends smoothly with the others.
import * as THREE from 'three';
import { Part } from './shapes.mjs';

/** The head: an ellipsoid whose lower half narrows a little towards a soft chin. */
export const HEAD = { center: new THREE.Vector3(0, 1.165, 0), a: 0.215, b: 0.2, c: 0.195, chin: 0.14 };

export function headHalfWidth(y) {
  const t = Math.max(0, -y / HEAD.b);
  return HEAD.a * (1 - HEAD.chin * t * t);
}

/** Point on the front of the head at face-plane (x, y), pushed out by `lift` along the normal. */
export function headSurface(x, y, lift = 0) {
  const a = headHalfWidth(y);
  const q = Math.max(1 - (x / a) ** 2 - (y / HEAD.b) ** 2, 0);
  const z = HEAD.c * Math.sqrt(q);
  const t = Math.max(0, -y / HEAD.b);
  const da = y < 0 ? (HEAD.a * HEAD.chin * 2 * t) / HEAD.b : 0; // d(half width)/dy
  const n = new THREE.Vector3(
    (2 * x) / (a * a),
    (2 * y) / (HEAD.b * HEAD.b) - ((2 * x * x) / (a * a * a)) * da,
    (2 * z) / (HEAD.c * HEAD.c),
  ).normalize();
  const p = new THREE.Vector3(x, y, z).add(HEAD.center).addScaledVector(n, lift);
  return { p, n };
}

// Layer heights above the skin, in metres: far enough apart for the depth buffer at the
// distances the page uses, close enough that nothing looks stuck on.
const LIFT = { blush: 0.0007, blushInner: 0.0011, white: 0.0009, iris: 0.0013, irisInner: 0.0017, glow: 0.0021, pupil: 0.0025, highlight: 0.0031, lash: 0.0036, brow: 0.0012, mouth: 0.0012, tongue: 0.0019 };

export const EYE = { x: 0.079, y: -0.028, w: 0.035, h: 0.045 };
export const MOUTH = { x: 0, y: -0.108 };
const BROW = { x: 0.083, y: 0.047, inner: 0.055, outer: 0.112 };

// The expressions that change the face. "neutral" only relaxes the brows a little, so the
// page can hold it at full weight while the mouth shapes play on top of it.
export const FACE_STATES = ['neutral', 'happy', 'angry', 'sad', 'relaxed', 'surprised', 'aa', 'ih', 'ou', 'ee', 'oh', 'blink', 'blinkLeft', 'blinkRight'];

// ---------------------------------------------------------------------------------------
// Eyes: the eye is the region between an upper lid curve U(x) and a lower lid curve D(x).
// Open, both follow the iris ellipse. An expression moves the lids; every eye layer is then
// clipped between them (a closed eye has U = D, so the layers flatten onto one line under
// the lash). x is measured towards the outer corner.

const ellipseHalfHeight = (x, w, h) => h * Math.sqrt(Math.max(0, 1 - (x / w) ** 2));

function eyeState(state, side) {
  const { w, h } = EYE;
  const open = { scale: 1, upper: (x) => ellipseHalfHeight(x, w, h), lower: (x) => -ellipseHalfHeight(x, w, h), closed: null, lift: 0 };
  const closesThis = state === 'blink' || (state === 'blinkLeft' && side > 0) || (state === 'blinkRight' && side < 0);
  if (closesThis) return { ...open, closed: (x) => -0.28 * h + 0.22 * h * (x / w) ** 2 };
  switch (state) {
    case 'happy': // ^ ^
      return { ...open, closed: (x) => -0.12 * h + 0.42 * h * (1 - (x / w) ** 2) };
    case 'relaxed': // heavy, content lids
      return { ...open, upper: (x) => Math.min(ellipseHalfHeight(x, w, h), -0.02 * h - 0.1 * h * (x / w)) };
    case 'angry': // lid slants down towards the nose
      return { ...open, upper: (x) => Math.min(ellipseHalfHeight(x, w, h), 0.42 * h + 0.42 * h * (x / w)) };
    case 'sad': // lid slants down towards the outer corner
      return { ...open, upper: (x) => Math.min(ellipseHalfHeight(x, w, h), 0.55 * h - 0.45 * h * (x / w)) };
    case 'surprised':
      return { ...open, scale: 1.13, upper: (x) => ellipseHalfHeight(x, w * 1.13, h * 1.13), lower: (x) => -ellipseHalfHeight(x, w * 1.13, h * 1.13) };
    default:
      return open;
  }
}

/** Maps an eye-local point of the open eye to where it goes in `state`. */
function mapEyePoint(st, x, y) {
  const xs = x * st.scale;
  let ys = y * st.scale;
  if (st.closed) return [xs, st.closed(xs)];
  ys = Math.min(Math.max(ys, st.lower(xs)), st.upper(xs));
  return [xs, ys];
}

/** The lash follows the upper lid: returns the lid height at x for `state`. */
function lidTop(st, x) {
  const xs = x * st.scale;
  if (st.closed) return [xs, st.closed(xs)];
  return [xs, st.upper(xs)];
}

// ---------------------------------------------------------------------------------------
// Mouth: the region between a top curve T(u) and a bottom curve B(u), u in [-1, 1] across
// the width W, with s = sqrt(1 - u^2): T = y0 + top*s + curveTop*(1 - u^2),
// B = y0 - bottom*s + curveBottom*(1 - u^2). A negative curve lowers the middle (a smile).
const MOUTHS = {
  base: { W: 0.02, y0: 0.0, top: 0.0014, bottom: 0.0014, curveTop: -0.0055, curveBottom: -0.0055 },
  aa: { W: 0.026, y0: 0.004, top: 0.001, bottom: 0.034, curveTop: -0.003, curveBottom: 0 },
  ih: { W: 0.027, y0: 0.001, top: 0.002, bottom: 0.006, curveTop: -0.002, curveBottom: -0.002 },
  ou: { W: 0.012, y0: -0.003, top: 0.011, bottom: 0.013, curveTop: 0, curveBottom: 0 },
  ee: { W: 0.032, y0: 0.004, top: 0.0005, bottom: 0.019, curveTop: -0.006, curveBottom: -0.006 },
  oh: { W: 0.019, y0: -0.001, top: 0.015, bottom: 0.024, curveTop: 0, curveBottom: 0 },
  happy: { W: 0.027, y0: 0.005, top: 0.0, bottom: 0.021, curveTop: -0.007, curveBottom: -0.003 },
  angry: { W: 0.016, y0: -0.006, top: 0.0016, bottom: 0.0016, curveTop: 0.0045, curveBottom: 0.0045 },
  sad: { W: 0.015, y0: -0.005, top: 0.0025, bottom: 0.0025, curveTop: 0.0035, curveBottom: 0.002 },
  relaxed: { W: 0.023, y0: 0.001, top: 0.0013, bottom: 0.0013, curveTop: -0.0075, curveBottom: -0.0075 },
  surprised: { W: 0.01, y0: -0.004, top: 0.008, bottom: 0.011, curveTop: 0, curveBottom: 0 },
};

function mouthShape(state) {
  return MOUTHS[state] ?? MOUTHS.base;
}

function mouthCurves(m, u) {
  const s = Math.sqrt(Math.max(0, 1 - u * u));
  const k = 1 - u * u;
  return { x: u * m.W, top: m.y0 + m.top * s + m.curveTop * k, bottom: m.y0 - m.bottom * s + m.curveBottom * k };
}

// ---------------------------------------------------------------------------------------
// Brows: a soft arc above each eye; expressions raise, tilt and bend it.
const BROWS = {
  base: { lift: 0, tilt: 0, arc: 0.006 },
  neutral: { lift: 0.0025, tilt: 0, arc: 0.0075 },
  happy: { lift: 0.006, tilt: 0, arc: 0.009 },
  angry: { lift: -0.005, tilt: 0.014, arc: 0.002 },
  sad: { lift: 0.004, tilt: -0.013, arc: 0.004 },
  relaxed: { lift: 0.001, tilt: -0.003, arc: 0.006 },
  surprised: { lift: 0.016, tilt: 0, arc: 0.011 },
};

function browPoint(state, t, n) {
  const b = BROWS[state] ?? BROWS.base;
  const x = BROW.inner + (BROW.outer - BROW.inner) * t; // distance from the middle of the face
  const thick = 0.0028 + 0.0032 * Math.sin(Math.PI * Math.min(1, t * 1.15));
  const y = BROW.y + b.lift + b.arc * Math.sin(Math.PI * t) + b.tilt * (t - 0.5) + thick * (n - 0.5);
  return [x, y];
}

// ---------------------------------------------------------------------------------------

/**
 * A layered decal whose vertices have an eye/mouth-local description; `place(state, v)`
 * gives face-plane (x, y) for vertex v in each state.
 */
class Decal {
  constructor(material, lift) {
    this.material = material;
    this.lift = lift;
    this.verts = []; // opaque per-vertex descriptions
    this.tris = [];
  }
  add(v) {
    this.verts.push(v);
    return this.verts.length - 1;
  }
}

function ellipseDecal(material, lift, cx, cy, rx, ry, rings = 4, segs = 28) {
  const d = new Decal(material, lift);
  const center = d.add([cx, cy]);
  const ringsIdx = [];
  for (let r = 1; r <= rings; r++) {
    const row = [];
    for (let s = 0; s < segs; s++) {
      const a = (2 * Math.PI * s) / segs;
      row.push(d.add([cx + (rx * r * Math.cos(a)) / rings, cy + (ry * r * Math.sin(a)) / rings]));
    }
    ringsIdx.push(row);
  }
  for (let s = 0; s < segs; s++) d.tris.push([center, ringsIdx[0][s], ringsIdx[0][(s + 1) % segs]]);
  for (let r = 0; r + 1 < rings; r++) {
    for (let s = 0; s < segs; s++) {
      const s1 = (s + 1) % segs;
      d.tris.push([ringsIdx[r][s], ringsIdx[r + 1][s], ringsIdx[r + 1][s1]]);
      d.tris.push([ringsIdx[r][s], ringsIdx[r + 1][s1], ringsIdx[r][s1]]);
    }
  }
  return d;
}

/** Strip between two curves sampled at `cols` columns and `rows` rows. */
function stripDecal(material, lift, cols, rows, describe) {
  const d = new Decal(material, lift);
  const grid = [];
  for (let i = 0; i <= cols; i++) {
    const col = [];
    for (let j = 0; j <= rows; j++) col.push(d.add(describe(i / cols, j / rows)));
    grid.push(col);
  }
  for (let i = 0; i < cols; i++) {
    for (let j = 0; j < rows; j++) {
      d.tris.push([grid[i][j], grid[i + 1][j], grid[i + 1][j + 1]]);
      d.tris.push([grid[i][j], grid[i + 1][j + 1], grid[i][j + 1]]);
    }
  }
  return d;
}

/**
 * Builds the face. Returns { parts, targets } where parts are Part objects (one per
 * material, skinned to the head) and targets[state] is, per part, a Float32Array of
 * position deltas for that expression.
 */
export function buildFace(materials) {
  const layers = []; // { decal, place(state, v) -> [x, y] }

  for (const side of [1, -1]) {
    const ex = side * EYE.x;
    // Eye-local coordinates: x towards the outer corner; the picture is mirrored per side
    // except for the highlights, which come from the same light on both eyes.
    const eyePlace = (state, [x, y]) => {
      const [mx, my] = mapEyePoint(eyeState(state, side), x, y);
      return [ex + side * mx, EYE.y + my];
    };
    const { w, h } = EYE;
    const mirrorX = (x) => side * x; // screen-left highlight sits at outer or inner by side
    layers.push({ decal: ellipseDecal(materials.eyeWhite, LIFT.white, 0, 0.0, w * 1.07, h * 1.02, 4, 32), place: (s, v) => eyePlace(s, v) });
    layers.push({ decal: ellipseDecal(materials.iris, LIFT.iris, 0, -0.001, w * 0.86, h * 0.96, 5, 32), place: eyePlace });
    layers.push({ decal: ellipseDecal(materials.irisInner, LIFT.irisInner, 0, -0.006, w * 0.66, h * 0.74, 4, 28), place: eyePlace });
    layers.push({ decal: ellipseDecal(materials.irisGlow, LIFT.glow, 0, -0.023, w * 0.5, h * 0.28, 3, 24), place: eyePlace });
    layers.push({ decal: ellipseDecal(materials.pupil, LIFT.pupil, 0, -0.002, w * 0.34, h * 0.44, 3, 24), place: eyePlace });
    layers.push({ decal: ellipseDecal(materials.highlight, LIFT.highlight, mirrorX(-0.3 * w), 0.36 * h, w * 0.27, h * 0.22, 2, 20), place: eyePlace });
    layers.push({ decal: ellipseDecal(materials.highlight, LIFT.highlight, mirrorX(0.34 * w), -0.34 * h, w * 0.12, h * 0.1, 2, 16), place: eyePlace });
    // Upper lash: a band over the lid from just inside the inner corner to a small flick
    // past the outer corner.
    const lash = stripDecal(materials.lash, LIFT.lash, 28, 2, (t, n) => ({ t, n }));
    layers.push({
      decal: lash,
      place: (state, { t, n }) => {
        const st = eyeState(state, side);
        const x = -w * 1.02 + t * w * 2.18;
        const xc = Math.min(x, w * 0.999);
        let [lx, ly] = lidTop(st, xc);
        if (x > xc) {
          // the flick: continue outward and slightly up
          lx += (x - xc) * st.scale;
          ly += (x - xc) * 0.35;
        }
        const thick = (0.0042 + 0.005 * Math.sin(Math.PI * Math.min(1, t * 1.1))) * (st.closed ? 0.8 : 1);
        return [ex + side * lx, EYE.y + ly - thick * 0.25 + thick * n];
      },
    });
    // Brow.
    layers.push({
      decal: stripDecal(materials.brow, LIFT.brow, 16, 1, (t, n) => ({ t, n })),
      place: (state, { t, n }) => {
        const [x, y] = browPoint(state, t, n);
        return [side * x, y];
      },
    });
    // Blush: a soft outer oval and a deeper inner one.
    layers.push({ decal: ellipseDecal(materials.blush, LIFT.blush, side * 0.128, -0.078, 0.032, 0.017, 3, 24), place: (_s, v) => v });
    layers.push({ decal: ellipseDecal(materials.blushInner, LIFT.blushInner, side * 0.128, -0.078, 0.019, 0.0095, 2, 20), place: (_s, v) => v });
  }

  // Mouth opening and tongue.
  const M = 24;
  layers.push({
    decal: stripDecal(materials.mouth, LIFT.mouth, M, 3, (t, n) => ({ u: -Math.cos(Math.PI * t), n })),
    place: (state, { u, n }) => {
      const c = mouthCurves(mouthShape(state), u);
      return [MOUTH.x + c.x, MOUTH.y + c.bottom + (c.top - c.bottom) * n];
    },
  });
  layers.push({
    decal: stripDecal(materials.tongue, LIFT.tongue, 16, 2, (t, n) => ({ u: -0.72 * Math.cos(Math.PI * t), n })),
    place: (state, { u, n }) => {
      const c = mouthCurves(mouthShape(state), u);
      const hump = Math.sqrt(Math.max(0, 1 - (u / 0.72) ** 2));
      const bottom = c.bottom + 0.12 * (c.top - c.bottom);
      return [MOUTH.x + c.x, MOUTH.y + bottom + (c.top - c.bottom) * 0.38 * hump * n];
    },
  });

  // Project every layer for the base state and each expression.
  const parts = new Map();
  const partOf = (material) => {
    if (!parts.has(material)) parts.set(material, { part: new Part(material), deltas: Object.fromEntries(FACE_STATES.map((s) => [s, []])) });
    return parts.get(material);
  };
  for (const { decal, place } of layers) {
    const entry = partOf(decal.material);
    const base = entry.part.vertexCount;
    const basePos = decal.verts.map((v) => {
      const [x, y] = place('base', v);
      const { p, n } = headSurface(x, y, decal.lift);
      entry.part.vertex(p, n, [['head', 1]]);
      return p;
    });
    for (const [a, b, c] of decal.tris) entry.part.triOut(base + a, base + b, base + c, HEAD.center);
    for (const state of FACE_STATES) {
      decal.verts.forEach((v, i) => {
        const [x, y] = place(state, v);
        const { p } = headSurface(x, y, decal.lift);
        p.sub(basePos[i]);
        entry.deltas[state].push(p.x, p.y, p.z);
      });
    }
  }
  const out = [];
  for (const { part, deltas } of parts.values()) {
    const targets = {};
    for (const s of FACE_STATES) {
      // Store as float32 and snap sub-micrometre noise (from re-projecting unchanged
      // points) to zero so unchanged vertices stay out of the sparse data.
      const arr = Float32Array.from(deltas[s], (d) => (Math.abs(d) < 1e-7 ? 0 : d));
      targets[s] = arr;
    }
    out.push({ part, targets });
  }
  return out;
}
