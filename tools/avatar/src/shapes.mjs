// Geometry building blocks for the avatar: a growable triangle list with skin weights,
// closed ellipsoids, swept tubes (limbs, hair strands, ribbons), lathes (the dress) and
// decals that lie on an implicit surface (the face).
import * as THREE from 'three';

const _a = new THREE.Vector3();
const _b = new THREE.Vector3();
const _c = new THREE.Vector3();

export const smoothstep = (e0, e1, x) => {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
};

/**
 * A piece of one material: positions, normals, triangles and, per vertex, a list of
 * [joint name, weight] pairs. Normals may be given per vertex or computed afterwards.
 */
export class Part {
  constructor(material) {
    this.material = material;
    this.positions = [];
    this.normals = [];
    this.indices = [];
    this.skin = [];
  }

  get vertexCount() {
    return this.positions.length / 3;
  }

  vertex(p, n, skin) {
    this.positions.push(p.x, p.y, p.z);
    this.normals.push(n ? n.x : 0, n ? n.y : 0, n ? n.z : 0);
    this.skin.push(skin);
    return this.vertexCount - 1;
  }

  tri(a, b, c) {
    this.indices.push(a, b, c);
  }

  /** Adds a triangle wound so that its normal points away from `inside`. */
  triOut(a, b, c, inside) {
    this.position(a, _a);
    this.position(b, _b);
    this.position(c, _c);
    const centroid = _a.clone().add(_b).add(_c).multiplyScalar(1 / 3).sub(inside);
    _b.sub(_a);
    _c.sub(_a);
    if (_b.cross(_c).dot(centroid) < 0) this.indices.push(a, c, b);
    else this.indices.push(a, b, c);
  }

  position(i, target = new THREE.Vector3()) {
    return target.fromArray(this.positions, 3 * i);
  }

  /**
   * Makes every triangle face away from `inside(point)`: the triangle's normal must point
   * the same way as (centroid - inside(centroid)).
   */
  orientOutward(inside, firstTriangle = 0) {
    const idx = this.indices;
    const centroid = new THREE.Vector3();
    const n = new THREE.Vector3();
    for (let t = firstTriangle * 3; t < idx.length; t += 3) {
      this.position(idx[t], _a);
      this.position(idx[t + 1], _b);
      this.position(idx[t + 2], _c);
      centroid.copy(_a).add(_b).add(_c).multiplyScalar(1 / 3);
      n.subVectors(_b, _a).cross(_c.sub(_a));
      const out = centroid.clone().sub(inside(centroid));
      if (n.dot(out) < 0) {
        const tmp = idx[t + 1];
        idx[t + 1] = idx[t + 2];
        idx[t + 2] = tmp;
      }
    }
  }

  /** Smooth normals from area-weighted face normals, for vertices from `first` on. */
  computeNormals(first = 0, firstTriangle = 0) {
    const acc = new Float64Array(this.positions.length);
    const idx = this.indices;
    const n = new THREE.Vector3();
    for (let t = firstTriangle * 3; t < idx.length; t += 3) {
      this.position(idx[t], _a);
      this.position(idx[t + 1], _b);
      this.position(idx[t + 2], _c);
      n.subVectors(_b, _a).cross(_c.sub(_a));
      for (let k = 0; k < 3; k++) {
        const v = idx[t + k];
        acc[3 * v] += n.x;
        acc[3 * v + 1] += n.y;
        acc[3 * v + 2] += n.z;
      }
    }
    for (let v = first; v < this.vertexCount; v++) {
      n.set(acc[3 * v], acc[3 * v + 1], acc[3 * v + 2]);
      if (n.lengthSq() === 0) n.set(0, 1, 0);
      n.normalize();
      this.normals[3 * v] = n.x;
      this.normals[3 * v + 1] = n.y;
      this.normals[3 * v + 2] = n.z;
    }
  }
}

/** Weights for a vertex bound to one joint. */
export const rigid = (joint) => () => [[joint, 1]];

/**
 * Weights along a chain of joints placed at `points` (the last point ends the chain and
 * has no joint of its own unless `joints` is one longer). A vertex belongs to the segment
 * it projects onto; within `blend` metres of an inner joint the two neighbours are mixed.
 */
export function chainWeights(joints, points, blend) {
  const segs = [];
  let s = 0;
  for (let i = 0; i + 1 < points.length; i++) {
    const p = new THREE.Vector3(...points[i]);
    const q = new THREE.Vector3(...points[i + 1]);
    const len = p.distanceTo(q);
    segs.push({ p, q, len, start: s });
    s += len;
  }
  const seg = new THREE.Line3();
  const closest = new THREE.Vector3();
  return (pos) => {
    let best = null;
    let bestD = Infinity;
    for (let i = 0; i < segs.length; i++) {
      seg.set(segs[i].p, segs[i].q);
      const t = seg.closestPointToPointParameter(pos, true);
      seg.at(t, closest);
      const d = closest.distanceToSquared(pos);
      if (d < bestD - 1e-12) {
        bestD = d;
        best = { i, arc: segs[i].start + t * segs[i].len };
      }
    }
    const i = best.i;
    const j = Math.min(i, joints.length - 1);
    // Blend with the previous joint near this segment's start, or the next near its end.
    if (i > 0 && best.arc < segs[i].start + blend) {
      const w = smoothstep(segs[i].start - blend, segs[i].start + blend, best.arc);
      return [[joints[i], w], [joints[i - 1], 1 - w]];
    }
    if (i + 1 < joints.length && i + 1 < segs.length && best.arc > segs[i + 1].start - blend) {
      const w = smoothstep(segs[i + 1].start - blend, segs[i + 1].start + blend, best.arc);
      return [[joints[i + 1], w], [joints[j], 1 - w]];
    }
    return [[joints[j], 1]];
  };
}

/** Weights along a strand given the strand parameter t in [0, 1] and joint stations. */
export function strandWeights(joints, stations, blend = 0.08) {
  return (t) => {
    let i = 0;
    while (i + 1 < stations.length && t >= stations[i + 1]) i++;
    i = Math.min(i, joints.length - 1);
    if (i + 1 < joints.length) {
      const edge = stations[i + 1];
      if (t > edge - blend) {
        const w = smoothstep(edge - blend, edge + blend, t);
        return [[joints[i + 1], w], [joints[i], 1 - w]];
      }
    }
    if (i > 0) {
      const edge = stations[i];
      if (t < edge + blend) {
        const w = smoothstep(edge - blend, edge + blend, t);
        return [[joints[i], w], [joints[i - 1], 1 - w]];
      }
    }
    return [[joints[i], 1]];
  };
}

/**
 * Ellipsoid centred at `center` with radii `r` (Vector3) and an optional rotation.
 * Normals are exact for the ellipsoid. `skin(pos)` gives the weights.
 */
export function ellipsoid(part, center, r, { quaternion, wSeg = 24, hSeg = 16, skin }) {
  const q = quaternion ?? new THREE.Quaternion();
  const base = part.vertexCount;
  const p = new THREE.Vector3();
  const n = new THREE.Vector3();
  const ring = [];
  for (let j = 0; j <= hSeg; j++) {
    const theta = (Math.PI * j) / hSeg;
    const row = [];
    const count = j === 0 || j === hSeg ? 1 : wSeg;
    for (let i = 0; i < count; i++) {
      const phi = (2 * Math.PI * i) / wSeg;
      const ux = Math.sin(theta) * Math.sin(phi);
      const uy = Math.cos(theta);
      const uz = Math.sin(theta) * Math.cos(phi);
      p.set(ux * r.x, uy * r.y, uz * r.z).applyQuaternion(q).add(center);
      n.set(ux / r.x, uy / r.y, uz / r.z).applyQuaternion(q).normalize();
      row.push(part.vertex(p, n, skin(p)));
    }
    ring.push(row);
  }
  const firstTri = part.indices.length / 3;
  for (let j = 0; j < hSeg; j++) {
    const a = ring[j];
    const b = ring[j + 1];
    for (let i = 0; i < wSeg; i++) {
      const i1 = (i + 1) % wSeg;
      if (a.length === 1) part.tri(a[0], b[i], b[i1]);
      else if (b.length === 1) part.tri(a[i], b[0], a[i1]);
      else {
        part.tri(a[i], b[i], b[i1]);
        part.tri(a[i], b[i1], a[i1]);
      }
    }
  }
  part.orientOutward(() => center, firstTri);
  return base;
}

/**
 * A tube swept along a smooth curve through `points`. The cross-section is an ellipse with
 * half-width `width(t)` and half-thickness `thick(t)`; its thickness axis follows
 * `guide(p, t)`. A width of zero at an end closes the tube to a point; otherwise the end is
 * capped flat. `skin(t, p)` gives the weights.
 */
export function sweep(part, points, { samples = 16, sections = 10, width, thick, guide, skin, curve }) {
  const path = curve ?? new THREE.CatmullRomCurve3(points.map((p) => new THREE.Vector3(...p)), false, 'centripetal');
  const firstVertex = part.vertexCount;
  const firstTri = part.indices.length / 3;
  const rings = [];
  const centers = [];
  const T = new THREE.Vector3();
  const N = new THREE.Vector3();
  const B = new THREE.Vector3();
  const p = new THREE.Vector3();
  for (let i = 0; i <= samples; i++) {
    const t = i / samples;
    const P = path.getPointAt(t);
    path.getTangentAt(t, T);
    const G = guide(P, t);
    N.copy(G).addScaledVector(T, -G.dot(T)).normalize();
    B.crossVectors(T, N).normalize();
    const w = width(t);
    const h = thick(t);
    centers.push(P.clone());
    if (w <= 1e-6 && h <= 1e-6) {
      rings.push([part.vertex(P, null, skin(t, P))]);
      continue;
    }
    const row = [];
    for (let k = 0; k < sections; k++) {
      const a = (2 * Math.PI * k) / sections;
      p.copy(P).addScaledVector(B, w * Math.cos(a)).addScaledVector(N, h * Math.sin(a));
      row.push(part.vertex(p, null, skin(t, p)));
    }
    rings.push(row);
  }
  // Flat caps where an end is open. Each triangle is oriented against a point on the
  // centre line behind it, which stays reliable where the tube narrows to a tip.
  const mid = (i) => centers[i].clone().add(centers[i + 1]).multiplyScalar(0.5);
  for (let i = 0; i < samples; i++) {
    const a = rings[i];
    const b = rings[i + 1];
    const inside = a.length === 1 ? centers[i + 1] : b.length === 1 ? centers[i] : mid(i);
    for (let k = 0; k < sections; k++) {
      const k1 = (k + 1) % sections;
      if (a.length === 1 && b.length === 1) continue;
      if (a.length === 1) part.triOut(a[0], b[k], b[k1], inside);
      else if (b.length === 1) part.triOut(a[k], b[0], a[k1], inside);
      else {
        part.triOut(a[k], b[k], b[k1], inside);
        part.triOut(a[k], b[k1], a[k1], inside);
      }
    }
  }
  if (rings[0].length > 1) {
    const c = part.vertex(centers[0], null, skin(0, centers[0]));
    const inside = path.getTangentAt(0).multiplyScalar(0.01).add(centers[0]);
    for (let k = 0; k < sections; k++) part.triOut(c, rings[0][(k + 1) % sections], rings[0][k], inside);
  }
  if (rings[samples].length > 1) {
    const c = part.vertex(centers[samples], null, skin(1, centers[samples]));
    const inside = path.getTangentAt(1).multiplyScalar(-0.01).add(centers[samples]);
    for (let k = 0; k < sections; k++) part.triOut(c, rings[samples][k], rings[samples][(k + 1) % sections], inside);
  }
  part.computeNormals(firstVertex, firstTri);
  return path;
}

/**
 * A surface of revolution around the vertical axis through (cx, cz), from a profile of
 * [radius, y] pairs, squeezed to `depth` in z. Used for the dress.
 */
export function lathe(part, profile, { segments = 40, rowsPerPoint = 4, depth = 1, cx = 0, cz = 0, skin, radiusAt }) {
  const firstVertex = part.vertexCount;
  const firstTri = part.indices.length / 3;
  const curve = new THREE.SplineCurve(profile.map(([r, y]) => new THREE.Vector2(r, y)));
  const pts = curve.getSpacedPoints(profile.length * rowsPerPoint);
  const rows = [];
  const p = new THREE.Vector3();
  for (const q of pts) {
    const row = [];
    for (let i = 0; i < segments; i++) {
      const phi = (2 * Math.PI * i) / segments;
      const r = radiusAt ? radiusAt(q.x, q.y, phi) : q.x;
      p.set(cx + r * Math.sin(phi), q.y, cz + r * depth * Math.cos(phi));
      row.push(part.vertex(p, null, skin(p)));
    }
    rows.push({ row, y: q.y });
  }
  for (let j = 0; j + 1 < rows.length; j++) {
    const a = rows[j].row;
    const b = rows[j + 1].row;
    for (let i = 0; i < segments; i++) {
      const i1 = (i + 1) % segments;
      part.tri(a[i], b[i], b[i1]);
      part.tri(a[i], b[i1], a[i1]);
    }
  }
  part.orientOutward((c) => new THREE.Vector3(cx, c.y, cz), firstTri);
  part.computeNormals(firstVertex, firstTri);
}

/** A torus around `axis` (unit Vector3) through `center`, elliptical with `scale` on the ring. */
export function torus(part, center, axis, ringRadius, tubeRadius, { ringSeg = 32, tubeSeg = 8, skin, squash = 1, depth = 1 }) {
  const firstVertex = part.vertexCount;
  const firstTri = part.indices.length / 3;
  const q = new THREE.Quaternion().setFromUnitVectors(new THREE.Vector3(0, 1, 0), axis);
  const rows = [];
  const p = new THREE.Vector3();
  const ringCenters = [];
  for (let i = 0; i < ringSeg; i++) {
    const phi = (2 * Math.PI * i) / ringSeg;
    const dir = new THREE.Vector3(Math.sin(phi), 0, Math.cos(phi) * depth);
    const c = dir.clone().multiplyScalar(ringRadius);
    ringCenters.push(c.clone().applyQuaternion(q).add(center));
    const outward = new THREE.Vector3(Math.sin(phi), 0, Math.cos(phi));
    const row = [];
    for (let k = 0; k < tubeSeg; k++) {
      const a = (2 * Math.PI * k) / tubeSeg;
      p.copy(c)
        .addScaledVector(outward, tubeRadius * Math.cos(a))
        .add(new THREE.Vector3(0, tubeRadius * squash * Math.sin(a), 0))
        .applyQuaternion(q)
        .add(center);
      row.push(part.vertex(p, null, skin(p)));
    }
    rows.push(row);
  }
  for (let i = 0; i < ringSeg; i++) {
    const a = rows[i];
    const b = rows[(i + 1) % ringSeg];
    for (let k = 0; k < tubeSeg; k++) {
      const k1 = (k + 1) % tubeSeg;
      part.tri(a[k], b[k], b[k1]);
      part.tri(a[k], b[k1], a[k1]);
    }
  }
  const nearest = (c) => {
    let best = ringCenters[0];
    let d = Infinity;
    for (const r of ringCenters) {
      const e = r.distanceToSquared(c);
      if (e < d) {
        d = e;
        best = r;
      }
    }
    return best;
  };
  part.orientOutward(nearest, firstTri);
  part.computeNormals(firstVertex, firstTri);
}

/**
 * Adds a three.js BufferGeometry (indexed or not) transformed by `matrix`, with exact
 * normals carried over. `inside` orients the triangles.
 */
export function fromGeometry(part, geometry, matrix, { skin, inside }) {
  const g = geometry;
  const pos = g.getAttribute('position');
  g.computeVertexNormals();
  const nrm = g.getAttribute('normal');
  const normalMatrix = new THREE.Matrix3().getNormalMatrix(matrix);
  const base = part.vertexCount;
  const firstTri = part.indices.length / 3;
  const p = new THREE.Vector3();
  const n = new THREE.Vector3();
  for (let i = 0; i < pos.count; i++) {
    p.fromBufferAttribute(pos, i).applyMatrix4(matrix);
    n.fromBufferAttribute(nrm, i).applyMatrix3(normalMatrix).normalize();
    part.vertex(p, n, skin(p));
  }
  if (g.index) {
    for (let i = 0; i < g.index.count; i += 3) part.tri(base + g.index.getX(i), base + g.index.getX(i + 1), base + g.index.getX(i + 2));
  } else {
    for (let i = 0; i < pos.count; i += 3) part.tri(base + i, base + i + 1, base + i + 2);
  }
  if (inside) part.orientOutward(inside, firstTri);
}
