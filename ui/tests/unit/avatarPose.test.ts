import { describe, expect, it } from "vitest";
import { Quaternion, Vector3 } from "three";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import { VRMLoaderPlugin, VRMUtils } from "@pixiv/three-vrm";
import type { VRM, VRMHumanBoneName } from "@pixiv/three-vrm";
import { applyRestPose, RELAXED_ARMS_VRM0, RELAXED_ARMS_VRM1, relaxedArmsFor } from "../../src/avatar/pose";
import { ARM_BONES, createRig } from "../../src/avatar/rig";
import { buildAvatarFixture } from "../fixtures/avatar/vrmFixture";
import type { FixtureKind } from "../fixtures/avatar/vrmFixture";

async function loadFixture(kind: FixtureKind): Promise<VRM> {
  const loader = new GLTFLoader();
  loader.register((parser) => new VRMLoaderPlugin(parser));
  const bytes = buildAvatarFixture(kind);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  const gltf = await loader.parseAsync(buffer, "");
  const vrm = gltf.userData.vrm as VRM;
  VRMUtils.rotateVRM0(vrm);
  return vrm;
}

function worldOf(vrm: VRM, bone: VRMHumanBoneName): Vector3 {
  vrm.scene.updateMatrixWorld(true);
  return vrm.humanoid.getRawBoneNode(bone)!.getWorldPosition(new Vector3());
}

const CHAIN: VRMHumanBoneName[] = ["leftUpperArm", "leftLowerArm", "leftHand", "rightUpperArm", "rightLowerArm", "rightHand"];

describe("relaxed arm pose", () => {
  it("uses the VRM 0.x angles turned half way round for VRM 1.0 (x and z negated, y kept)", () => {
    for (const bone of ARM_BONES) {
      const [x, y, z] = RELAXED_ARMS_VRM0[bone];
      expect(RELAXED_ARMS_VRM1[bone]).toEqual([-x || 0, y, -z || 0]);
    }
    expect(relaxedArmsFor({ meta: { metaVersion: "0" } } as VRM)).toBe(RELAXED_ARMS_VRM0);
    expect(relaxedArmsFor({ meta: { metaVersion: "1" } } as VRM)).toBe(RELAXED_ARMS_VRM1);
  });

  it("puts the arms of a VRM 0.x and a VRM 1.0 body in the same place in the world", async () => {
    const v0 = await loadFixture("vrm0");
    const v1 = await loadFixture("vrm1");
    expect(v0.meta.metaVersion).toBe("0");
    expect(v1.meta.metaVersion).toBe("1");
    applyRestPose(v0, createRig());
    applyRestPose(v1, createRig());
    for (const bone of CHAIN) {
      const a = worldOf(v0, bone);
      const b = worldOf(v1, bone);
      expect(a.distanceTo(b), bone).toBeLessThan(1e-6);
    }
  });

  it.each<FixtureKind>(["vrm0", "vrm1"])("lowers both arms to the sides and slightly forward on %s", async (kind) => {
    const vrm = await loadFixture(kind);
    applyRestPose(vrm, createRig());
    for (const side of ["left", "right"] as const) {
      const shoulder = worldOf(vrm, `${side}UpperArm`);
      const elbow = worldOf(vrm, `${side}LowerArm`);
      const hand = worldOf(vrm, `${side}Hand`);
      const out = side === "left" ? 1 : -1; // facing +z, the model's left is on +x
      expect(hand.y).toBeLessThan(shoulder.y - 0.35);
      expect(elbow.y).toBeLessThan(shoulder.y - 0.1);
      expect(hand.x * out).toBeGreaterThan(shoulder.x * out); // hangs beside the body, not through it
      expect(hand.z).toBeGreaterThan(0.01); // a little in front of the body
      expect(hand.z).toBeLessThan(0.15);
    }
  });

  it("records each arm bone and its posed quaternion as the hold target", async () => {
    const vrm = await loadFixture("vrm1");
    const rig = createRig();
    applyRestPose(vrm, rig);
    ARM_BONES.forEach((bone, i) => {
      const node = vrm.humanoid.getNormalizedBoneNode(bone);
      expect(rig.arms[i]).toBe(node);
      expect(rig.holds[i].equals(node!.quaternion)).toBe(true);
      expect(rig.holds[i].equals(new Quaternion())).toBe(false);
    });
  });

  it("resets an earlier pose and skips missing bones with an identity hold", async () => {
    const vrm = await loadFixture("vrm1");
    vrm.humanoid.getNormalizedBoneNode("spine")!.rotation.set(0.5, 0.5, 0);
    const getNode = vrm.humanoid.getNormalizedBoneNode.bind(vrm.humanoid);
    vrm.humanoid.getNormalizedBoneNode = (name) => (name === "leftShoulder" ? null : getNode(name));
    const rig = createRig();
    rig.holds[0].set(0.1, 0.2, 0.3, 0.9);
    applyRestPose(vrm, rig);
    expect(rig.arms[0]).toBeNull();
    expect(rig.holds[0].equals(new Quaternion())).toBe(true);
    expect(rig.arms[1]).not.toBeNull();
    expect(getNode("spine")!.quaternion.equals(new Quaternion())).toBe(true);
  });
});
