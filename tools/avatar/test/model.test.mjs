// The committed model, read as plain glTF: container, accessors, skeleton, skin, face
// expressions and spring chains.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DEFAULT_OUT } from '../src/generate.mjs';
import { readGlb, checkAccessors, readAccessor, parents, worldTranslations } from './helpers/gltf.mjs';

const bytes = fs.readFileSync(path.join(DEFAULT_OUT, 'ai.vrm'));
const doc = readGlb(bytes);
const { json } = doc;
const vrm = json.extensions.VRMC_vrm;
const nodeOf = (bone) => vrm.humanoid.humanBones[bone]?.node;

const REQUIRED_BONES = ['hips', 'spine', 'head', 'leftUpperArm', 'leftLowerArm', 'leftHand', 'rightUpperArm', 'rightLowerArm', 'rightHand', 'leftUpperLeg', 'leftLowerLeg', 'leftFoot', 'rightUpperLeg', 'rightLowerLeg', 'rightFoot'];
const EXTRA_BONES = ['chest', 'neck', 'leftShoulder', 'rightShoulder'];
const PRESETS = ['neutral', 'happy', 'angry', 'sad', 'relaxed', 'surprised', 'aa', 'ih', 'ou', 'ee', 'oh', 'blink', 'blinkLeft', 'blinkRight'];
// Each bone's nearest humanoid ancestor.
const HUMAN_PARENT = {
  spine: 'hips', chest: 'spine', neck: 'chest', head: 'neck',
  leftShoulder: 'chest', leftUpperArm: 'leftShoulder', leftLowerArm: 'leftUpperArm', leftHand: 'leftLowerArm',
  rightShoulder: 'chest', rightUpperArm: 'rightShoulder', rightLowerArm: 'rightUpperArm', rightHand: 'rightLowerArm',
  leftUpperLeg: 'hips', leftLowerLeg: 'leftUpperLeg', leftFoot: 'leftLowerLeg',
  rightUpperLeg: 'hips', rightLowerLeg: 'rightUpperLeg', rightFoot: 'rightLowerLeg',
};

describe('container', () => {
  test('is a VRM 1.0 binary glTF under 1 MB', () => {
    assert.ok(bytes.length < 1024 * 1024, `${bytes.length} bytes`);
    assert.equal(json.asset.version, '2.0');
    assert.equal(vrm.specVersion, '1.0');
    assert.ok(json.extensionsUsed.includes('VRMC_vrm'));
    assert.ok(json.extensionsUsed.includes('VRMC_springBone'));
    assert.equal(json.extensionsRequired, undefined, 'no extension is required to read the geometry');
  });

  test('accessors and buffer views lie within the buffer', () => {
    assert.deepEqual(checkAccessors(doc), []);
  });

  test('the reader rejects damaged containers', () => {
    const damaged = [
      ['truncated', bytes.subarray(0, bytes.length - 8), /header length/],
      ['bad magic', Buffer.concat([Buffer.from('gltF'), bytes.subarray(4)]), /magic/],
      ['odd chunk length', (() => { const b = Buffer.from(bytes); b.writeUInt32LE(b.readUInt32LE(12) + 1, 12); return b; })(), /multiple of 4/],
    ];
    for (const [name, b, pattern] of damaged) assert.throws(() => readGlb(b), pattern, name);
    const broken = structuredClone(json);
    broken.accessors[0].count += 1000;
    assert.notDeepEqual(checkAccessors({ json: broken, bin: doc.bin }), [], 'an accessor longer than its view is reported');
  });

  test('every primitive has matching attributes, in-range indices and a material', () => {
    for (const mesh of json.meshes) {
      for (const prim of mesh.primitives) {
        const count = json.accessors[prim.attributes.POSITION].count;
        for (const name of ['NORMAL', 'JOINTS_0', 'WEIGHTS_0']) assert.equal(json.accessors[prim.attributes[name]].count, count, `${mesh.name} ${name}`);
        const idx = readAccessor(doc, prim.indices);
        assert.equal(idx.length % 3, 0);
        assert.ok(idx.every((i) => i < count), `${mesh.name}: index out of range`);
        assert.ok(json.materials[prim.material], 'material exists');
        const pos = readAccessor(doc, prim.attributes.POSITION);
        const acc = json.accessors[prim.attributes.POSITION];
        for (let k = 0; k < 3; k++) {
          let lo = Infinity;
          let hi = -Infinity;
          for (let i = k; i < pos.length; i += 3) {
            lo = Math.min(lo, pos[i]);
            hi = Math.max(hi, pos[i]);
          }
          assert.equal(acc.min[k], lo, 'POSITION min is exact');
          assert.equal(acc.max[k], hi, 'POSITION max is exact');
        }
        const nrm = readAccessor(doc, prim.attributes.NORMAL);
        for (let i = 0; i < nrm.length; i += 3) assert.ok(Math.abs(Math.hypot(nrm[i], nrm[i + 1], nrm[i + 2]) - 1) < 1e-3, 'unit normals');
      }
    }
  });
});

describe('skeleton', () => {
  test('has every required humanoid bone plus chest, neck and shoulders, each on its own node', () => {
    const used = new Set();
    for (const bone of [...REQUIRED_BONES, ...EXTRA_BONES]) {
      const n = nodeOf(bone);
      assert.ok(Number.isInteger(n) && json.nodes[n], `${bone} maps to a node`);
      assert.ok(!used.has(n), `${bone} shares a node`);
      used.add(n);
    }
  });

  test('bones form the humanoid hierarchy', () => {
    const par = parents(json);
    const boneAt = new Map(Object.entries(vrm.humanoid.humanBones).map(([b, { node }]) => [node, b]));
    for (const [bone, expected] of Object.entries(HUMAN_PARENT)) {
      let p = par[nodeOf(bone)];
      while (p >= 0 && !boneAt.has(p)) p = par[p];
      assert.equal(boneAt.get(p), expected, `${bone}'s humanoid parent`);
    }
  });

  test('rest pose is a T-pose facing +z: left limbs on +x, arms level, toes forward, 1.4-1.6 m tall', () => {
    const world = worldTranslations(json);
    const at = (b) => world[nodeOf(b)];
    for (const side of ['left', 'right']) {
      const sign = side === 'left' ? 1 : -1;
      for (const b of ['Shoulder', 'UpperArm', 'LowerArm', 'Hand', 'UpperLeg', 'LowerLeg', 'Foot']) assert.ok(sign * at(side + b)[0] > 0, `${side}${b} on its side`);
      assert.ok(sign * (at(`${side}Hand`)[0] - at(`${side}UpperArm`)[0]) > 0.2, 'arm reaches out along x');
      assert.ok(Math.abs(at(`${side}Hand`)[1] - at(`${side}UpperArm`)[1]) < 1e-6, 'arm is level');
      assert.ok(at(`${side}Toes`)[2] > at(`${side}Foot`)[2], 'toes point to +z');
    }
    assert.ok(at('head')[1] > at('neck')[1] && at('neck')[1] > at('chest')[1] && at('chest')[1] > at('spine')[1] && at('spine')[1] > at('hips')[1]);
    let top = -Infinity;
    let bottom = Infinity;
    for (const m of json.meshes) for (const p of m.primitives) {
      top = Math.max(top, json.accessors[p.attributes.POSITION].max[1]);
      bottom = Math.min(bottom, json.accessors[p.attributes.POSITION].min[1]);
    }
    assert.ok(bottom > -0.01 && bottom < 0.01, `feet on the ground (${bottom})`);
    assert.ok(top - bottom >= 1.4 && top - bottom <= 1.6, `height ${top - bottom}`);
    for (const n of json.nodes) assert.equal(n.rotation, undefined, `${n.name} has no rest rotation`);
  });

  test('skin joints, inverse bind matrices and weights agree', () => {
    const world = worldTranslations(json);
    assert.equal(json.skins.length, 1);
    const skin = json.skins[0];
    const ibm = readAccessor(doc, skin.inverseBindMatrices);
    assert.equal(ibm.length, 16 * skin.joints.length);
    skin.joints.forEach((node, j) => {
      const m = ibm.subarray(16 * j, 16 * j + 16);
      // inverse of a pure translation: identity with -translation in the last column
      const expected = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -world[node][0], -world[node][1], -world[node][2], 1];
      expected.forEach((v, k) => assert.ok(Math.abs(m[k] - v) < 1e-5, `${json.nodes[node].name} IBM[${k}]`));
    });
    for (const bone of [...REQUIRED_BONES, ...EXTRA_BONES]) assert.ok(skin.joints.includes(nodeOf(bone)), `${bone} is a joint`);
    const weighted = new Set();
    json.nodes.filter((n) => n.mesh !== undefined).forEach((n) => {
      assert.equal(n.skin, 0);
      for (const prim of json.meshes[n.mesh].primitives) {
        const joints = readAccessor(doc, prim.attributes.JOINTS_0);
        const weights = readAccessor(doc, prim.attributes.WEIGHTS_0);
        assert.ok(json.accessors[prim.attributes.WEIGHTS_0].normalized);
        for (let v = 0; v < weights.length; v += 4) {
          const sum = weights[v] + weights[v + 1] + weights[v + 2] + weights[v + 3];
          assert.equal(sum, 255, 'weights sum to one');
          for (let k = 0; k < 4; k++) {
            assert.ok(joints[v + k] < skin.joints.length, 'joint index in range');
            if (weights[v + k] > 0) weighted.add(skin.joints[joints[v + k]]);
          }
        }
      }
    });
    for (const bone of ['hips', 'spine', 'chest', 'neck', 'head', 'leftUpperArm', 'leftLowerArm', 'leftHand', 'leftUpperLeg', 'leftLowerLeg', 'leftFoot']) assert.ok(weighted.has(nodeOf(bone)), `${bone} moves some vertices`);
  });
});

describe('face', () => {
  const faceNode = json.nodes.findIndex((n) => n.name === 'Face');
  const face = json.meshes[json.nodes[faceNode].mesh];
  const prim = (material) => face.primitives.find((p) => json.materials[p.material].name === material);
  const shape = (material, expression) => {
    const p = prim(material);
    const base = readAccessor(doc, p.attributes.POSITION);
    const index = PRESETS.indexOf(expression);
    const delta = index >= 0 ? readAccessor(doc, p.targets[face.extras.targetNames.indexOf(expression)].POSITION) : new Float32Array(base.length);
    return Array.from({ length: base.length / 3 }, (_, i) => [0, 1, 2].map((k) => base[3 * i + k] + delta[3 * i + k]));
  };
  const extent = (pts, filter = () => true) => {
    const sel = pts.filter(filter);
    const xs = sel.map((p) => p[0]);
    const ys = sel.map((p) => p[1]);
    return { w: Math.max(...xs) - Math.min(...xs), h: Math.max(...ys) - Math.min(...ys) };
  };

  test('every preset expression is bound to an existing morph target of the face', () => {
    for (const name of PRESETS) {
      const e = vrm.expressions.preset[name];
      assert.ok(e, `${name} defined`);
      assert.ok(e.morphTargetBinds.length > 0, `${name} has binds`);
      for (const b of e.morphTargetBinds) {
        const mesh = json.meshes[json.nodes[b.node].mesh];
        assert.ok(mesh, `${name} binds a mesh node`);
        for (const p of mesh.primitives) assert.ok(p.targets && b.index < p.targets.length, `${name} target ${b.index} exists`);
        assert.equal(mesh.extras.targetNames[b.index], name);
      }
    }
    for (const p of face.primitives) assert.equal(p.targets.length, face.extras.targetNames.length);
  });

  test('every expression actually moves the face', () => {
    for (const name of PRESETS) {
      const index = face.extras.targetNames.indexOf(name);
      let moved = 0;
      for (const p of face.primitives) for (const d of readAccessor(doc, p.targets[index].POSITION)) moved = Math.max(moved, Math.abs(d));
      assert.ok(moved > 0.001, `${name} moves at least 1 mm (${moved})`);
    }
  });

  test('mouth shapes are clearly different from each other', () => {
    const visemes = ['aa', 'ih', 'ou', 'ee', 'oh'];
    const size = Object.fromEntries(visemes.map((v) => [v, extent(shape('Mouth', v))]));
    for (let i = 0; i < visemes.length; i++) {
      for (let j = i + 1; j < visemes.length; j++) {
        const a = size[visemes[i]];
        const b = size[visemes[j]];
        assert.ok(Math.abs(a.w - b.w) > 0.004 || Math.abs(a.h - b.h) > 0.004, `${visemes[i]} vs ${visemes[j]}: ${JSON.stringify([a, b])}`);
      }
    }
    assert.ok(size.aa.h > 0.025 && size.oh.h > 0.025, 'aa and oh open wide');
    assert.ok(size.ih.w > 2.5 * size.ih.h, 'ih is a wide slit');
    assert.ok(size.ou.w < size.aa.w * 0.6, 'ou is puckered');
    assert.ok(size.ee.w > size.aa.w, 'ee is wider than aa');
    const closed = extent(shape('Mouth', 'none'));
    assert.ok(closed.h < 0.012, 'the rest mouth is closed');
  });

  test('blink closes both eyes, blinkLeft and blinkRight only the one on that side', () => {
    const left = (p) => p[0] > 0;
    const right = (p) => p[0] < 0;
    const open = shape('Iris', 'none');
    for (const [name, leftClosed, rightClosed] of [['blink', true, true], ['blinkLeft', true, false], ['blinkRight', false, true]]) {
      const pts = shape('Iris', name);
      for (const [side, closed] of [[left, leftClosed], [right, rightClosed]]) {
        const h = extent(pts, side).h;
        const h0 = extent(open, side).h;
        if (closed) assert.ok(h < 0.15 * h0, `${name} closes the eye (${h} of ${h0})`);
        else assert.ok(Math.abs(h - h0) < 1e-6, `${name} leaves the other eye open`);
      }
    }
  });

  test('the face looks forward, along +z', () => {
    for (const p of shape('Iris', 'none')) assert.ok(p[2] > 0.1);
  });
});

describe('spring bones', () => {
  const sb = json.extensions.VRMC_springBone;
  const par = parents(json);

  test('chains are parent-child runs of existing nodes with valid collider groups', () => {
    assert.ok(sb.springs.length >= 4);
    for (const spring of sb.springs) {
      assert.ok(spring.joints.length >= 2, `${spring.name} has a tail`);
      spring.joints.forEach((j, k) => {
        assert.ok(json.nodes[j.node], `${spring.name} joint ${k} exists`);
        if (k > 0) assert.equal(par[j.node], spring.joints[k - 1].node, `${spring.name} joint ${k} is the child of the previous one`);
        assert.ok(j.stiffness > 0 && j.dragForce >= 0 && j.dragForce <= 1 && j.hitRadius >= 0);
      });
      for (const g of spring.colliderGroups ?? []) assert.ok(sb.colliderGroups[g], `${spring.name} collider group ${g}`);
    }
    for (const g of sb.colliderGroups) for (const c of g.colliders) assert.ok(json.nodes[sb.colliders[c].node], 'collider node exists');
  });

  test('hair and ribbons hang on springs and are skinned to them', () => {
    const names = sb.springs.map((s) => s.name).join(' ');
    assert.match(names, /HairTailL/);
    assert.match(names, /HairTailR/);
    assert.match(names, /Ribbon/);
    const skin = json.skins[0];
    const springNodes = new Set(sb.springs.flatMap((s) => s.joints.slice(0, -1).map((j) => j.node)));
    const body = json.meshes[json.nodes.find((n) => n.name === 'Body').mesh];
    const moved = new Set();
    for (const p of body.primitives) {
      const joints = readAccessor(doc, p.attributes.JOINTS_0);
      const weights = readAccessor(doc, p.attributes.WEIGHTS_0);
      for (let i = 0; i < joints.length; i++) if (weights[i] > 0) moved.add(skin.joints[joints[i]]);
    }
    for (const n of springNodes) assert.ok(moved.has(n), `${json.nodes[n].name} carries vertices`);
  });
});
