// The default companion: a small chibi girl with lavender twin tails, a mint dress with a
// pink bow and a star clip, built from primitives and written as a VRM 1.0 .glb.
// Conventions: metres, y up, the model faces +z, rest pose is a T-pose with the arms
// along +x (her left) and -x (her right), and every node has an identity rotation.
import * as THREE from 'three';
import { GlbBuilder, ARRAY_BUFFER, ELEMENT_ARRAY_BUFFER } from './glb.mjs';
import { Part, chainWeights, strandWeights, ellipsoid, sweep, lathe, torus, fromGeometry, rigid } from './shapes.mjs';
import { HEAD, FACE_STATES, buildFace } from './face.mjs';

const V = (x, y, z) => new THREE.Vector3(x, y, z);

// ---------------------------------------------------------------------------------------
// Skeleton

/** Humanoid bones: [name, parent, world position]. */
export const HUMAN_BONES = [
  ['hips', null, [0, 0.62, 0]],
  ['spine', 'hips', [0, 0.7, 0]],
  ['chest', 'spine', [0, 0.8, 0]],
  ['neck', 'chest', [0, 0.94, 0]],
  // The head pivots low inside the (large) head, where a skull meets the neck.
  ['head', 'neck', [0, 1.075, 0]],
  ['leftShoulder', 'chest', [0.035, 0.895, 0]],
  ['leftUpperArm', 'leftShoulder', [0.105, 0.895, 0]],
  ['leftLowerArm', 'leftUpperArm', [0.255, 0.895, 0]],
  ['leftHand', 'leftLowerArm', [0.385, 0.895, 0]],
  ['rightShoulder', 'chest', [-0.035, 0.895, 0]],
  ['rightUpperArm', 'rightShoulder', [-0.105, 0.895, 0]],
  ['rightLowerArm', 'rightUpperArm', [-0.255, 0.895, 0]],
  ['rightHand', 'rightLowerArm', [-0.385, 0.895, 0]],
  ['leftUpperLeg', 'hips', [0.07, 0.585, 0]],
  ['leftLowerLeg', 'leftUpperLeg', [0.07, 0.33, 0]],
  ['leftFoot', 'leftLowerLeg', [0.07, 0.075, 0]],
  ['leftToes', 'leftFoot', [0.07, 0.03, 0.075]],
  ['rightUpperLeg', 'hips', [-0.07, 0.585, 0]],
  ['rightLowerLeg', 'rightUpperLeg', [-0.07, 0.33, 0]],
  ['rightFoot', 'rightLowerLeg', [-0.07, 0.075, 0]],
  ['rightToes', 'rightFoot', [-0.07, 0.03, 0.075]],
];

const bonePos = Object.fromEntries(HUMAN_BONES.map(([n, , p]) => [n, p]));

// Head-relative helpers for the hair.
const HC = HEAD.center;
const SHELL = { center: V(0, HC.y + 0.012, -0.006), a: 0.236, b: 0.223, c: 0.218 };

/** Point on the hair shell at polar angle theta (from the top) and azimuth phi (0 = front, + = her left). */
function shellPoint(theta, phi, lift = 0) {
  const u = V(Math.sin(theta) * Math.sin(phi), Math.cos(theta), Math.sin(theta) * Math.cos(phi));
  const p = V(u.x * SHELL.a, u.y * SHELL.b, u.z * SHELL.c);
  const n = V(u.x / SHELL.a, u.y / SHELL.b, u.z / SHELL.c).normalize();
  return p.add(SHELL.center).addScaledVector(n, lift);
}

/**
 * Spring chains: each is a list of extra nodes (children of `parent`, each the parent of the
 * next) at the given world positions; the last one is the tip and carries no weights.
 */
function springChain(name, parent, points) {
  return { name, parent, points, joints: points.map((_, i) => (i === points.length - 1 ? `${name}_end` : `${name}_${i + 1}`)) };
}

const D = Math.PI / 180;

/** Cumulative chord length of `points`, normalised to [0, 1]. */
function chordStations(points) {
  const out = [0];
  let total = 0;
  for (let i = 1; i < points.length; i++) {
    total += V(...points[i]).distanceTo(V(...points[i - 1]));
    out.push(total);
  }
  return out.map((v) => v / total);
}

/**
 * Weights for a strand swept through `path` and driven by a spring chain: the part up to
 * `hold` stays on the parent bone, then each vertex follows the chain joint behind it.
 */
function springStrandWeights(chain, path, hold = 0.08, blend = 0.07) {
  const st = chordStations(path);
  const jointT = chain.points.slice(0, -1).map((p) => {
    const i = path.findIndex((q) => q[0] === p[0] && q[1] === p[1] && q[2] === p[2]);
    if (i < 0) throw new Error(`${chain.name}: joint is not on its strand`);
    return st[i];
  });
  return strandWeights([chain.parent, ...chain.joints.slice(0, -1)], [0, Math.max(hold, jointT[0]), ...jointT.slice(1)], blend);
}

// Twin tails: roots on the upper back of the head, sweeping out and down past the shoulders.
function twinTailPoints(side) {
  return [
    [side * 0.165, HC.y + 0.125, -0.105],
    [side * 0.25, HC.y + 0.07, -0.13],
    [side * 0.295, HC.y - 0.08, -0.125],
    [side * 0.3, HC.y - 0.26, -0.1],
    [side * 0.275, HC.y - 0.46, -0.07],
    [side * 0.25, HC.y - 0.58, -0.05],
  ];
}
function sideLockPoints(side) {
  const root = shellPoint(84 * D, side * 66 * D, -0.004);
  return [
    [root.x, root.y, root.z],
    [side * 0.2, HC.y - 0.07, 0.085],
    [side * 0.19, HC.y - 0.16, 0.085],
    [side * 0.175, HC.y - 0.235, 0.075],
  ];
}
function ribbonTailPoints(side) {
  return [
    [side * 0.018, 0.872, 0.107],
    [side * 0.04, 0.82, 0.112],
    [side * 0.052, 0.76, 0.118],
  ];
}
function ahogePoints() {
  const root = shellPoint(6 * D, 0, -0.01);
  return [
    [root.x, root.y, root.z],
    [0.0, root.y + 0.04, root.z + 0.012],
    [0.0, root.y + 0.052, root.z + 0.045],
  ];
}

export const SPRINGS = [
  // Tail joints are spaced along each strand; the last point is its tip.
  springChain('HairTailL', 'head', [0, 2, 3, 4, 5].map((i) => twinTailPoints(1)[i])),
  springChain('HairTailR', 'head', [0, 2, 3, 4, 5].map((i) => twinTailPoints(-1)[i])),
  springChain('SideLockL', 'head', [1, 2, 3].map((i) => sideLockPoints(1)[i])),
  springChain('SideLockR', 'head', [1, 2, 3].map((i) => sideLockPoints(-1)[i])),
  springChain('RibbonL', 'chest', ribbonTailPoints(1)),
  springChain('RibbonR', 'chest', ribbonTailPoints(-1)),
  springChain('Ahoge', 'head', ahogePoints()),
];

// ---------------------------------------------------------------------------------------
// Materials (colours given in sRGB, stored linear as glTF wants)

function lin(hex) {
  const c = new THREE.Color().setHex(hex, THREE.SRGBColorSpace); // converts to linear
  return [c.r, c.g, c.b].map((v) => Math.round(v * 10000) / 10000);
}

function mtoon(name, base, shade, { outline = null, outlineWidth = 0.0022, doubleSided = false, rim = 0x000000, toony = 0.85, shift = -0.05 } = {}) {
  return {
    name,
    pbrMetallicRoughness: { baseColorFactor: [...lin(base), 1], metallicFactor: 0, roughnessFactor: 1 },
    doubleSided,
    extensions: {
      VRMC_materials_mtoon: {
        specVersion: '1.0',
        transparentWithZWrite: false,
        renderQueueOffsetNumber: 0,
        shadeColorFactor: lin(shade),
        shadingShiftFactor: shift,
        shadingToonyFactor: toony,
        giEqualizationFactor: 0.9,
        matcapFactor: [0, 0, 0],
        parametricRimColorFactor: lin(rim),
        parametricRimFresnelPowerFactor: 4,
        parametricRimLiftFactor: 0,
        rimLightingMixFactor: 1,
        outlineWidthMode: outline === null ? 'none' : 'worldCoordinates',
        outlineWidthFactor: outline === null ? 0 : outlineWidth,
        outlineColorFactor: lin(outline ?? 0),
        outlineLightingMixFactor: 1,
        uvAnimationScrollXSpeedFactor: 0,
        uvAnimationScrollYSpeedFactor: 0,
        uvAnimationRotationSpeedFactor: 0,
      },
    },
  };
}

const MATERIALS = {
  skin: mtoon('Skin', 0xffe6d8, 0xf4bfb0, { outline: 0xd8998e, outlineWidth: 0.0016, rim: 0x3a2020 }),
  hair: mtoon('Hair', 0xcdb8f5, 0x9d86dc, { outline: 0x6f5bb0, doubleSided: true, rim: 0x302050 }),
  dress: mtoon('Dress', 0xbfeedf, 0x8ccbbd, { outline: 0x5f9d92, doubleSided: true, rim: 0x203a30 }),
  white: mtoon('Trim', 0xfffdf8, 0xd9dbee, { outline: 0x9fa3c4 }),
  pink: mtoon('Ribbon', 0xffb3cb, 0xe8869f, { outline: 0xc0607e, doubleSided: true, rim: 0x401020 }),
  star: mtoon('Star', 0xffe27d, 0xf4b24c, { outline: 0xc98b2e, rim: 0x403010 }),
  shoe: mtoon('Shoes', 0xf7a3c0, 0xd97a9c, { outline: 0xa9506f, rim: 0x401020 }),
  eyeWhite: mtoon('EyeWhite', 0xffffff, 0xf3f0fb, { toony: 0.5 }),
  iris: mtoon('Iris', 0x4c3b93, 0x4c3b93),
  irisInner: mtoon('IrisInner', 0x7f65d8, 0x7f65d8),
  irisGlow: mtoon('IrisGlow', 0xc9b8ff, 0xc9b8ff),
  pupil: mtoon('Pupil', 0x2b2158, 0x2b2158),
  highlight: mtoon('EyeHighlight', 0xffffff, 0xffffff),
  lash: mtoon('Lash', 0x3c2e63, 0x3c2e63),
  brow: mtoon('Brow', 0x8a72c9, 0x8a72c9),
  mouth: mtoon('Mouth', 0xb0466a, 0xa03d5e),
  tongue: mtoon('Tongue', 0xff8fab, 0xf07a98),
  blush: mtoon('Blush', 0xffd2d4, 0xf4b4b2),
  blushInner: mtoon('BlushInner', 0xffbcc4, 0xf2a2a8),
};

// ---------------------------------------------------------------------------------------
// Body

function buildBody() {
  const parts = new Map();
  const part = (m) => {
    if (!parts.has(m)) parts.set(m, new Part(m));
    return parts.get(m);
  };

  const torsoChain = chainWeights(['hips', 'spine', 'chest', 'neck'], [[0, 0.45, 0], bonePos.spine, bonePos.chest, bonePos.neck, [0, 1.0, 0]], 0.035);

  // Head and neck.
  {
    const p = part('skin');
    const base = p.vertexCount;
    ellipsoid(p, HC, V(1, 1, 1), { wSeg: 48, hSeg: 32, skin: rigid('head') });
    // Reshape the unit sphere into the head with its softer chin; normals from the surface.
    for (let v = base; v < p.vertexCount; v++) {
      const u = p.position(v).sub(HC);
      const y = u.y * HEAD.b;
      const t = Math.max(0, -y / HEAD.b);
      const a = HEAD.a * (1 - HEAD.chin * t * t);
      const q = V(u.x * a, y, u.z * HEAD.c);
      const da = y < 0 ? (HEAD.a * HEAD.chin * 2 * t) / HEAD.b : 0;
      const n = V((2 * q.x) / (a * a), (2 * y) / (HEAD.b * HEAD.b) - ((2 * q.x * q.x) / (a * a * a)) * da, (2 * q.z) / (HEAD.c * HEAD.c)).normalize();
      q.add(HC);
      p.positions.splice(3 * v, 3, q.x, q.y, q.z);
      p.normals.splice(3 * v, 3, n.x, n.y, n.z);
    }
    const neck = chainWeights(['chest', 'neck', 'head'], [[0, 0.86, 0], bonePos.neck, bonePos.head, [0, 1.12, 0]], 0.03);
    sweep(p, [[0, 0.87, -0.004], [0, 0.95, -0.004], [0, 1.04, 0.0]], { samples: 8, sections: 14, width: () => 0.034, thick: () => 0.031, guide: () => V(0, 0, 1), skin: (t, q) => neck(q) });
  }

  // Dress: bodice and an A-line skirt with a white hem, a collar and a bow.
  {
    const dress = part('dress');
    const profile = [
      [0.03, 0.935],
      [0.062, 0.922],
      [0.097, 0.9],
      [0.112, 0.868],
      [0.116, 0.83],
      [0.108, 0.78],
      [0.1, 0.73],
      [0.112, 0.68],
      [0.15, 0.6],
      [0.185, 0.52],
      [0.212, 0.45],
      [0.222, 0.425],
    ];
    lathe(dress, profile, { segments: 40, rowsPerPoint: 3, depth: 0.8, skin: (q) => torsoChain(q) });
    const white = part('white');
    torus(white, V(0, 0.43, 0), V(0, 1, 0), 0.222, 0.014, { ringSeg: 40, tubeSeg: 6, depth: 0.8, squash: 1.3, skin: rigid('hips') });
    // Sailor-ish collar: a soft white ring around the neck opening.
    torus(white, V(0, 0.915, -0.006), V(0, 1, 0.12).normalize(), 0.062, 0.017, { ringSeg: 32, tubeSeg: 6, depth: 0.92, squash: 0.55, skin: rigid('chest') });
    // Waist sash.
    torus(part('pink'), V(0, 0.735, 0), V(0, 1, 0), 0.101, 0.012, { ringSeg: 32, tubeSeg: 6, depth: 0.8, squash: 1.6, skin: (q) => torsoChain(q) });
  }

  // Bow at the collar: two loops, a knot, two tails on springs.
  {
    const pink = part('pink');
    const knot = V(0, 0.878, 0.1);
    for (const side of [1, -1]) {
      const q = new THREE.Quaternion().setFromEuler(new THREE.Euler(0, side * 0.35, side * 0.28));
      ellipsoid(pink, V(side * 0.036, 0.882, 0.094), V(0.036, 0.022, 0.011), { quaternion: q, wSeg: 14, hSeg: 8, skin: rigid('chest') });
      const pts = ribbonTailPoints(side);
      const chain = SPRINGS.find((s) => s.name === (side > 0 ? 'RibbonL' : 'RibbonR'));
      const path = [[side * 0.004, 0.876, 0.104], ...pts];
      sweep(pink, path, {
        samples: 10,
        sections: 6,
        width: (t) => 0.014 + 0.004 * t,
        thick: () => 0.0035,
        guide: () => V(0, 0, 1),
        skin: springStrandWeights(chain, path, 0.12),
      });
    }
    ellipsoid(pink, knot, V(0.014, 0.013, 0.01), { wSeg: 12, hSeg: 8, skin: rigid('chest') });
  }

  // Arms: puffed sleeves to the wrist, white cuffs, mitten hands.
  for (const side of [1, -1]) {
    const L = side > 0 ? 'left' : 'right';
    const chain = chainWeights([`${L}Shoulder`, `${L}UpperArm`, `${L}LowerArm`, `${L}Hand`], [[0, 0.895, 0], bonePos[`${L}UpperArm`], bonePos[`${L}LowerArm`], bonePos[`${L}Hand`], [side * 0.47, 0.895, 0]], 0.03);
    const y = 0.895;
    sweep(part('dress'), [[side * 0.075, y, 0], [side * 0.2, y, 0], [side * 0.372, y, 0]], {
      samples: 12,
      sections: 12,
      width: (t) => 0.041 - 0.008 * t + 0.012 * Math.exp(-((t - 0.12) ** 2) / 0.01),
      thick: (t) => 0.039 - 0.008 * t + 0.012 * Math.exp(-((t - 0.12) ** 2) / 0.01),
      guide: () => V(0, 0, 1),
      skin: (t, q) => chain(q),
    });
    torus(part('white'), V(side * 0.372, y, 0), V(side, 0, 0), 0.033, 0.008, { ringSeg: 18, tubeSeg: 6, skin: (q) => chain(q) });
    ellipsoid(part('skin'), V(side * 0.41, y - 0.002, 0.002), V(0.036, 0.03, 0.027), { wSeg: 14, hSeg: 10, skin: (q) => chain(q) });
    ellipsoid(part('skin'), V(side * 0.398, y + 0.001, 0.024), V(0.016, 0.012, 0.013), { wSeg: 10, hSeg: 6, skin: (q) => chain(q) });
  }

  // Legs: skin above the knee, white socks, pink shoes.
  for (const side of [1, -1]) {
    const L = side > 0 ? 'left' : 'right';
    const x = side * 0.07;
    const chain = chainWeights([`${L}UpperLeg`, `${L}LowerLeg`, `${L}Foot`], [bonePos[`${L}UpperLeg`], bonePos[`${L}LowerLeg`], bonePos[`${L}Foot`], [x, 0.0, 0.08]], 0.035);
    sweep(part('skin'), [[x, 0.6, 0], [x, 0.45, 0], [x, 0.3, 0]], { samples: 8, sections: 12, width: (t) => 0.046 - 0.01 * t, thick: (t) => 0.046 - 0.01 * t, guide: () => V(0, 0, 1), skin: (t, q) => chain(q) });
    sweep(part('white'), [[x, 0.31, 0], [x, 0.2, 0], [x, 0.075, 0]], { samples: 8, sections: 12, width: (t) => 0.039 - 0.006 * t, thick: (t) => 0.039 - 0.006 * t, guide: () => V(0, 0, 1), skin: (t, q) => chain(q) });
    torus(part('white'), V(x, 0.3, 0), V(0, 1, 0), 0.039, 0.007, { ringSeg: 20, tubeSeg: 6, skin: (q) => chain(q) });
    ellipsoid(part('shoe'), V(x, 0.045, 0.022), V(0.05, 0.046, 0.085), { wSeg: 16, hSeg: 10, skin: (q) => chain(q) });
  }

  buildHair(part);
  return parts;
}

// ---------------------------------------------------------------------------------------
// Hair

function buildHair(part) {
  const hair = part('hair');
  const head = rigid('head');

  // Shell over the skull, open at the face: polar extent grows from the fringe line at the
  // front to the nape at the back.
  {
    const first = hair.vertexCount;
    const firstTri = hair.indices.length / 3;
    const seg = 48;
    const rows = 20;
    const top = hair.vertex(shellPoint(0, 0), null, [['head', 1]]);
    const grid = [];
    for (let i = 0; i < seg; i++) {
      const phi = (2 * Math.PI * i) / seg;
      const back = (1 - Math.cos(phi)) / 2; // 0 front, 1 back
      const thetaMax = (68 + 50 * back ** 0.65) * D;
      const col = [];
      for (let j = 1; j <= rows; j++) col.push(hair.vertex(shellPoint((thetaMax * j) / rows, phi), null, [['head', 1]]));
      grid.push(col);
    }
    for (let i = 0; i < seg; i++) {
      const a = grid[i];
      const b = grid[(i + 1) % seg];
      hair.tri(top, a[0], b[0]);
      for (let j = 0; j + 1 < rows; j++) {
        hair.tri(a[j], a[j + 1], b[j + 1]);
        hair.tri(a[j], b[j + 1], b[j]);
      }
    }
    hair.orientOutward(() => SHELL.center, firstTri);
    hair.computeNormals(first, firstTri);
  }

  const radial = (p) => p.clone().sub(SHELL.center).normalize();

  // Fringe: strands from the crown over the forehead, longest at the sides.
  const fringe = [
    { phi: -66, len: 98, w: 0.05, curl: -8 },
    { phi: -50, len: 86, w: 0.056, curl: -6 },
    { phi: -33, len: 78, w: 0.06, curl: -4 },
    { phi: -17, len: 74, w: 0.06, curl: -2 },
    { phi: -1, len: 77, w: 0.058, curl: 1 },
    { phi: 15, len: 73, w: 0.06, curl: 3 },
    { phi: 31, len: 76, w: 0.06, curl: 5 },
    { phi: 48, len: 85, w: 0.056, curl: 7 },
    { phi: 65, len: 97, w: 0.05, curl: 9 },
  ];
  for (const s of fringe) {
    const pts = [];
    for (let k = 0; k <= 5; k++) {
      const t = k / 5;
      const theta = (16 + (s.len - 16) * t) * D;
      const phi = (s.phi + s.curl * t * t) * D;
      const p = shellPoint(theta, phi, 0.004 + 0.007 * t * t);
      pts.push([p.x, p.y, p.z]);
    }
    sweep(hair, pts, { samples: 12, sections: 8, width: (t) => s.w * (1 - t) ** 0.85 * (0.8 + 0.2 * Math.sin(Math.PI * Math.min(1, t + 0.5))), thick: (t) => 0.014 * (1 - t) ** 0.6 + 0.001, guide: (p) => radial(p), skin: () => [['head', 1]] });
  }

  // Sides and back: a short bob of strands down to the jaw and the nape.
  for (let k = 0; k < 13; k++) {
    const phi = (84 + (192 * k) / 12) * D;
    const pts = [];
    for (let j = 0; j <= 4; j++) {
      const t = j / 4;
      const theta = (80 + 52 * t) * D;
      const p = shellPoint(theta, phi, 0.004 + 0.02 * t);
      pts.push([p.x, p.y - 0.02 * t, p.z]);
    }
    sweep(hair, pts, { samples: 8, sections: 8, width: (t) => 0.058 * (1 - t) ** 0.7, thick: (t) => 0.016 * (1 - t) ** 0.5 + 0.001, guide: (p) => radial(p), skin: () => [['head', 1]] });
  }

  // Side locks in front of the ears, on springs.
  for (const side of [1, -1]) {
    const chain = SPRINGS.find((s) => s.name === (side > 0 ? 'SideLockL' : 'SideLockR'));
    sweep(hair, sideLockPoints(side), {
      samples: 14,
      sections: 10,
      width: (t) => 0.03 * (1 - t) ** 0.7 + 0.008 * Math.sin(Math.PI * t),
      thick: (t) => 0.012 * (1 - t) ** 0.5 + 0.001,
      guide: (p) => V(side, 0, 0.25).normalize(),
      skin: springStrandWeights(chain, sideLockPoints(side), 0.1),
    });
  }

  // Twin tails with a pink scrunchie bow at each root.
  for (const side of [1, -1]) {
    const chain = SPRINGS.find((s) => s.name === (side > 0 ? 'HairTailL' : 'HairTailR'));
    const pts = twinTailPoints(side);
    sweep(hair, pts, {
      samples: 28,
      sections: 14,
      width: (t) => (0.03 + 0.045 * Math.sin(Math.PI * Math.min(1, t * 1.5 + 0.05))) * (1 - t) ** 0.35,
      thick: (t) => (0.026 + 0.035 * Math.sin(Math.PI * Math.min(1, t * 1.5 + 0.05))) * (1 - t) ** 0.35,
      guide: () => V(0, 0, 1),
      skin: springStrandWeights(chain, pts, 0.1),
    });
    const pink = part('pink');
    const root = V(...pts[0]).lerp(V(...pts[1]), 0.45);
    const axis = V(...pts[1]).sub(V(...pts[0])).normalize();
    torus(pink, root, axis, 0.03, 0.015, { ringSeg: 16, tubeSeg: 8, skin: head, squash: 1.2 });
  }

  // Ahoge, and a star clip over her right temple.
  {
    const chain = SPRINGS.find((s) => s.name === 'Ahoge');
    sweep(hair, ahogePoints(), { samples: 10, sections: 8, width: (t) => 0.014 * (1 - t) ** 0.6 + 0.0005, thick: (t) => 0.007 * (1 - t) ** 0.6 + 0.0005, guide: () => V(1, 0, 0), skin: springStrandWeights(chain, ahogePoints(), 0.1, 0.1) });

    const shape = new THREE.Shape();
    for (let k = 0; k < 10; k++) {
      const r = k % 2 === 0 ? 0.036 : 0.016;
      const a = Math.PI / 2 + (k * Math.PI) / 5;
      if (k === 0) shape.moveTo(r * Math.cos(a), r * Math.sin(a));
      else shape.lineTo(r * Math.cos(a), r * Math.sin(a));
    }
    shape.closePath();
    const geom = new THREE.ExtrudeGeometry(shape, { depth: 0.006, bevelEnabled: true, bevelThickness: 0.004, bevelSize: 0.004, bevelSegments: 2, curveSegments: 1 });
    const at = shellPoint(52 * D, -40 * D, 0.014);
    const n = radial(at);
    const m = new THREE.Matrix4().compose(at, new THREE.Quaternion().setFromUnitVectors(V(0, 0, 1), n).multiply(new THREE.Quaternion().setFromAxisAngle(V(0, 0, 1), 0.25)), V(1, 1, 1));
    const centre = at.clone().addScaledVector(n, 0.002);
    const star = part('star');
    const first = star.vertexCount;
    const firstTri = star.indices.length / 3;
    fromGeometry(star, geom, m, { skin: head, inside: () => centre });
    star.computeNormals(first, firstTri);
  }
}

// ---------------------------------------------------------------------------------------
// Assembly

/** Quantizes weights to bytes that sum to exactly 255 (largest remainder). */
function quantizeWeights(pairs, jointIndex) {
  const merged = new Map();
  for (const [j, w] of pairs) if (w > 0) merged.set(j, (merged.get(j) ?? 0) + w);
  const list = [...merged.entries()].sort((a, b) => b[1] - a[1] || jointIndex[a[0]] - jointIndex[b[0]]).slice(0, 4);
  const sum = list.reduce((s, [, w]) => s + w, 0);
  const raw = list.map(([j, w]) => ({ j: jointIndex[j], v: (w / sum) * 255 }));
  const q = raw.map((r) => Math.floor(r.v));
  let left = 255 - q.reduce((a, b) => a + b, 0);
  const order = raw.map((r, i) => [r.v - Math.floor(r.v), i]).sort((a, b) => b[0] - a[0] || a[1] - b[1]);
  for (let k = 0; left > 0; k = (k + 1) % order.length, left--) q[order[k][1]]++;
  const joints = [0, 0, 0, 0];
  const weights = [0, 0, 0, 0];
  raw.forEach((r, i) => {
    joints[i] = r.j;
    weights[i] = q[i];
  });
  return { joints, weights };
}

const MATERIAL_ORDER = Object.keys(MATERIALS);

/** Builds the whole model and returns the .glb bytes. */
export function buildAvatar() {
  const gltf = new GlbBuilder();

  // Nodes: 0 root, then humanoid bones, spring nodes, then the two meshes.
  const nodes = [{ name: 'Root', children: [] }];
  const nodeIndex = {};
  const worldPos = {};
  const addNode = (name, parent, pos) => {
    const parentPos = parent ? worldPos[parent] : [0, 0, 0];
    const node = { name, translation: pos.map((v, i) => Math.round((v - parentPos[i]) * 1e6) / 1e6) };
    nodes.push(node);
    nodeIndex[name] = nodes.length - 1;
    worldPos[name] = pos.map((v, i) => parentPos[i] + node.translation[i]);
    const parentNode = parent ? nodes[nodeIndex[parent]] : nodes[0];
    (parentNode.children ??= []).push(nodes.length - 1);
  };
  for (const [name, parent, pos] of HUMAN_BONES) addNode(name, parent, pos);
  for (const chain of SPRINGS) {
    chain.points.forEach((p, i) => addNode(chain.joints[i], i === 0 ? chain.parent : chain.joints[i - 1], p));
  }
  for (const n of nodes) if (n.translation && n.translation.every((v) => v === 0)) delete n.translation;

  // Skin joints: every bone node, in node order. The end nodes of the chains are joints too
  // (weightless), which keeps the joint list a plain copy of the skeleton.
  const jointNames = Object.keys(nodeIndex);
  const jointIndex = Object.fromEntries(jointNames.map((n, i) => [n, i]));
  const ibm = new Float32Array(16 * jointNames.length);
  jointNames.forEach((n, i) => {
    const [x, y, z] = worldPos[n];
    new THREE.Matrix4().makeTranslation(-x, -y, -z).toArray(ibm, 16 * i);
  });
  const skin = { name: 'Skeleton', inverseBindMatrices: gltf.addAccessor(ibm, 'MAT4'), joints: jointNames.map((n) => nodeIndex[n]), skeleton: nodeIndex.hips };

  const materials = MATERIAL_ORDER.map((k) => MATERIALS[k]);
  const materialIndex = Object.fromEntries(MATERIAL_ORDER.map((k, i) => [k, i]));

  const attributes = (part) => {
    const n = part.vertexCount;
    const joints = new Uint8Array(4 * n);
    const weights = new Uint8Array(4 * n);
    for (let v = 0; v < n; v++) {
      const q = quantizeWeights(part.skin[v], jointIndex);
      joints.set(q.joints, 4 * v);
      weights.set(q.weights, 4 * v);
    }
    if (n > 65535) throw new Error(`part ${part.material} has too many vertices`);
    return {
      POSITION: gltf.addAccessor(Float32Array.from(part.positions), 'VEC3', { target: ARRAY_BUFFER, bounds: true }),
      NORMAL: gltf.addAccessor(Float32Array.from(part.normals), 'VEC3', { target: ARRAY_BUFFER }),
      JOINTS_0: gltf.addAccessor(joints, 'VEC4', { target: ARRAY_BUFFER }),
      WEIGHTS_0: gltf.addAccessor(weights, 'VEC4', { target: ARRAY_BUFFER, normalized: true }),
    };
  };
  const indices = (part) => gltf.addAccessor(Uint16Array.from(part.indices), 'SCALAR', { target: ELEMENT_ARRAY_BUFFER });

  const body = buildBody();
  const bodyPrims = MATERIAL_ORDER.filter((m) => body.has(m)).map((m) => {
    const part = body.get(m);
    return { attributes: attributes(part), indices: indices(part), material: materialIndex[m] };
  });

  const face = buildFace(Object.fromEntries(MATERIAL_ORDER.map((k) => [k, k])));
  face.sort((a, b) => materialIndex[a.part.material] - materialIndex[b.part.material]);
  const facePrims = face.map(({ part, targets }) => ({
    attributes: attributes(part),
    indices: indices(part),
    material: materialIndex[part.material],
    targets: FACE_STATES.map((s) => ({ POSITION: gltf.addMorphAccessor(targets[s]) })),
  }));

  const meshes = [
    { name: 'Body', primitives: bodyPrims },
    { name: 'Face', primitives: facePrims, weights: FACE_STATES.map(() => 0), extras: { targetNames: FACE_STATES } },
  ];
  nodes.push({ name: 'Body', mesh: 0, skin: 0 });
  nodes[0].children.push(nodes.length - 1);
  nodes.push({ name: 'Face', mesh: 1, skin: 0 });
  nodes[0].children.push(nodes.length - 1);
  const faceNode = nodes.length - 1;
  const bodyNode = faceNode - 1;

  const binds = (state) => [{ node: faceNode, index: FACE_STATES.indexOf(state), weight: 1 }];
  const preset = {};
  for (const state of FACE_STATES) {
    const closesEyes = state === 'happy' || state === 'relaxed' || state === 'surprised';
    preset[state] = {
      morphTargetBinds: binds(state),
      isBinary: false,
      overrideBlink: closesEyes ? 'block' : 'none',
      overrideLookAt: 'none',
      overrideMouth: 'none',
    };
  }

  const colliderShapes = [
    { node: 'head', shape: { sphere: { offset: [0, HC.y - bonePos.head[1] + 0.01, -0.01], radius: 0.225 } } },
    { node: 'neck', shape: { capsule: { offset: [0, -0.02, 0], radius: 0.05, tail: [0, 0.05, 0] } } },
    { node: 'chest', shape: { capsule: { offset: [0, -0.06, 0], radius: 0.11, tail: [0, 0.07, 0] } } },
    { node: 'hips', shape: { capsule: { offset: [0, -0.12, 0], radius: 0.17, tail: [0, 0.05, 0] } } },
    { node: 'leftUpperArm', shape: { capsule: { offset: [0, 0, 0], radius: 0.045, tail: [0.15, 0, 0] } } },
    { node: 'rightUpperArm', shape: { capsule: { offset: [0, 0, 0], radius: 0.045, tail: [-0.15, 0, 0] } } },
  ];
  const colliders = colliderShapes.map((c) => ({ node: nodeIndex[c.node], shape: c.shape }));
  const colliderGroups = [
    { name: 'Head', colliders: [0, 1] },
    { name: 'Body', colliders: [2, 3, 4, 5] },
  ];
  const springSettings = {
    HairTail: { stiffness: 0.75, gravityPower: 0.35, dragForce: 0.35, hitRadius: 0.04, groups: [0, 1] },
    SideLock: { stiffness: 1.1, gravityPower: 0.2, dragForce: 0.45, hitRadius: 0.015, groups: [0, 1] },
    Ribbon: { stiffness: 0.9, gravityPower: 0.3, dragForce: 0.4, hitRadius: 0.01, groups: [1] },
    Ahoge: { stiffness: 1.4, gravityPower: 0.05, dragForce: 0.3, hitRadius: 0.005, groups: [] },
  };
  const springs = SPRINGS.map((chain) => {
    const kind = Object.keys(springSettings).find((k) => chain.name.startsWith(k));
    const s = springSettings[kind];
    return {
      name: chain.name,
      joints: chain.joints.map((j) => ({ node: nodeIndex[j], hitRadius: s.hitRadius, stiffness: s.stiffness, gravityPower: s.gravityPower, gravityDir: [0, -1, 0], dragForce: s.dragForce })),
      colliderGroups: s.groups,
    };
  });

  const humanBones = Object.fromEntries(HUMAN_BONES.map(([name]) => [name, { node: nodeIndex[name] }]));

  const json = {
    asset: { version: '2.0', generator: 'HoshiPal avatar generator' },
    extensionsUsed: ['VRMC_vrm', 'VRMC_springBone', 'VRMC_materials_mtoon'],
    scene: 0,
    scenes: [{ name: 'Scene', nodes: [0] }],
    nodes,
    meshes,
    skins: [skin],
    materials,
    extensions: {
      VRMC_vrm: {
        specVersion: '1.0',
        meta: {
          name: 'Mirunel',
          version: '1.0',
          authors: ['HoshiPal'],
          copyrightInformation: 'HoshiPal default avatar, generated from source by tools/avatar',
          licenseUrl: 'https://vrm.dev/licenses/1.0/',
          avatarPermission: 'everyone',
          allowExcessivelyViolentUsage: false,
          allowExcessivelySexualUsage: false,
          commercialUsage: 'corporation',
          allowPoliticalOrReligiousUsage: false,
          allowAntisocialOrHateUsage: false,
          creditNotation: 'unnecessary',
          allowRedistribution: true,
          modification: 'allowModificationRedistribution',
        },
        humanoid: { humanBones },
        firstPerson: { meshAnnotations: [{ node: bodyNode, type: 'auto' }, { node: faceNode, type: 'thirdPersonOnly' }] },
        expressions: { preset },
      },
      VRMC_springBone: { specVersion: '1.0', colliders, colliderGroups, springs },
    },
  };
  return gltf.toGlb(json);
}
