// The committed model loaded the way the page loads it: three.js' GLTFLoader with
// three-vrm's VRMLoaderPlugin, then posed, framed and animated.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as THREE from 'three';
import { VRMUtils } from '@pixiv/three-vrm';
import { DEFAULT_OUT } from '../src/generate.mjs';
import { loadVrm } from './helpers/gltf.mjs';

const bytes = fs.readFileSync(path.join(DEFAULT_OUT, 'ai.vrm'));
const PRESETS = ['neutral', 'happy', 'angry', 'sad', 'relaxed', 'surprised', 'aa', 'ih', 'ou', 'ee', 'oh', 'blink', 'blinkLeft', 'blinkRight'];
const BONES = ['hips', 'spine', 'chest', 'neck', 'head', 'leftShoulder', 'leftUpperArm', 'leftLowerArm', 'leftHand', 'rightShoulder', 'rightUpperArm', 'rightLowerArm', 'rightHand', 'leftUpperLeg', 'leftLowerLeg', 'leftFoot', 'rightUpperLeg', 'rightLowerLeg', 'rightFoot'];
// Lowered arms for a VRM 1.0 model (normalized bones; z towards the body).
const RELAXED = {
  leftShoulder: [0, 0, -0.25], rightShoulder: [0, 0, 0.25],
  leftUpperArm: [-0.12, 0, -0.75], rightUpperArm: [-0.12, 0, 0.75],
  leftLowerArm: [-0.16, 0, -0.18], rightLowerArm: [-0.16, 0, 0.18],
  leftHand: [-0.04, 0, -0.05], rightHand: [-0.04, 0, 0.05],
};

async function load() {
  const gltf = await loadVrm(bytes);
  const vrm = gltf.userData.vrm;
  // The same clean-up the page does after loading.
  VRMUtils.removeUnnecessaryVertices(gltf.scene);
  // The page calls this (deprecated) clean-up; keep its deprecation notice out of the output.
  const warn = console.warn;
  console.warn = () => {};
  try {
    VRMUtils.removeUnnecessaryJoints(gltf.scene);
  } finally {
    console.warn = warn;
  }
  VRMUtils.rotateVRM0(vrm);
  vrm.scene.updateMatrixWorld(true);
  return { gltf, vrm };
}

/** The face's meshes: one per material, all sharing the expression morph targets. */
const faceMeshes = (vrm) => {
  const found = [];
  vrm.scene.traverse((o) => {
    if (o.isMesh && o.morphTargetInfluences && o.morphTargetDictionary?.aa !== undefined) found.push(o);
  });
  return found;
};

describe('loading with three-vrm', () => {
  let vrm;
  before(async () => {
    ({ vrm } = await load());
  });

  test('yields a VRM 1.0 model with its humanoid bones and preset expressions', () => {
    assert.equal(vrm.meta.metaVersion, '1');
    assert.equal(vrm.meta.name, 'Mirunel');
    for (const b of BONES) {
      assert.ok(vrm.humanoid.getRawBoneNode(b), `raw ${b}`);
      assert.ok(vrm.humanoid.getNormalizedBoneNode(b), `normalized ${b}`);
    }
    const names = vrm.expressionManager.expressions.map((e) => e.expressionName);
    for (const p of PRESETS) assert.ok(names.includes(p), `expression ${p}`);
    assert.ok(vrm.springBoneManager.joints.size >= 10, 'spring joints');
  });

  test('an expression drives its morph target on the face', () => {
    const meshes = faceMeshes(vrm);
    assert.ok(meshes.length >= 5, 'face meshes with morph targets');
    for (const name of ['aa', 'oh', 'happy', 'blink']) {
      vrm.expressionManager.resetValues();
      vrm.expressionManager.setValue(name, 0.5);
      vrm.expressionManager.update();
      const influences = meshes.map((m) => m.morphTargetInfluences[m.morphTargetDictionary[name]]);
      assert.ok(influences.every((v) => Math.abs(v - 0.5) < 1e-6), `${name} at 0.5: ${influences}`);
    }
    vrm.expressionManager.resetValues();
    vrm.expressionManager.update();
  });
});

describe('posed and framed as on the page', () => {
  let vrm;
  let gltf;
  before(async () => {
    ({ vrm, gltf } = await load());
    vrm.humanoid.resetNormalizedPose();
    for (const [name, [x, y, z]] of Object.entries(RELAXED)) vrm.humanoid.getNormalizedBoneNode(name).rotation.set(x, y, z);
    vrm.humanoid.update();
    vrm.scene.updateMatrixWorld(true);
  });

  test('lowering the arms brings the hands down beside the body, not into it', () => {
    for (const side of ['left', 'right']) {
      const shoulder = vrm.humanoid.getRawBoneNode(`${side}UpperArm`).getWorldPosition(new THREE.Vector3());
      const hand = vrm.humanoid.getRawBoneNode(`${side}Hand`).getWorldPosition(new THREE.Vector3());
      assert.ok(hand.y < shoulder.y - 0.2, `${side} hand is lowered`);
      assert.ok(Math.abs(hand.x) > 0.18, `${side} hand clears the dress`);
    }
  });

  test('framing on the head (aim 8 % of the height below it) keeps the whole head in view', () => {
    const box = new THREE.Box3().setFromObject(vrm.scene);
    const size = box.getSize(new THREE.Vector3());
    const aim = vrm.humanoid.getRawBoneNode('head').getWorldPosition(new THREE.Vector3());
    aim.y -= 0.08 * size.y;
    const extent = Math.max(size.x, 0.65 * size.y, size.z);
    const halfView = (extent / 2) * 1.05; // vertical half-height seen at the aim distance with a 30° field
    assert.ok(box.max.y < aim.y + halfView, `top of the hair ${box.max.y.toFixed(3)} within ${(aim.y + halfView).toFixed(3)}`);
    assert.ok(box.max.y > aim.y + halfView - 0.15, 'and the head fills the upper part of the view');
    assert.ok(gltf.scene.children.length > 0);
  });

  test('spring bones let the twin tails swing when the head turns', () => {
    const tail = vrm.springBoneManager.joints;
    const tip = [...tail].find((j) => j.bone.name === 'HairTailL_4');
    assert.ok(tip, 'tail joint');
    for (let i = 0; i < 60; i++) vrm.update(1 / 60);
    const rest = tip.bone.getWorldPosition(new THREE.Vector3());
    const head = vrm.humanoid.getNormalizedBoneNode('head');
    head.rotation.y = 0.5;
    vrm.update(1 / 60);
    vrm.update(1 / 60);
    const carried = tip.bone.getWorldPosition(new THREE.Vector3());
    for (let i = 0; i < 240; i++) vrm.update(1 / 60);
    const settled = tip.bone.getWorldPosition(new THREE.Vector3());
    assert.ok(carried.distanceTo(settled) > 0.005, 'the tail lags behind and then settles');
    assert.ok(settled.distanceTo(rest) > 0.02, 'the tail follows the head');
    head.rotation.y = 0;
  });
});
