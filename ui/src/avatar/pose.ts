// The relaxed arm pose every VRM gets after loading, and the rest pose around it.

import type { VRM, VRMHumanBoneName } from "@pixiv/three-vrm";
import { ARM_BONES } from "./rig";
import type { ArmBone, Rig } from "./rig";

/** Euler angles (x, y, z) in radians, XYZ order, on the normalized bones. */
export type EulerTriple = readonly [number, number, number];
export type ArmPose = Readonly<Record<ArmBone, EulerTriple>>;

/**
 * VRM 0.x: its normalized bones keep the file's axes, where the model faces −z and its left is −x.
 * A positive z lowers the left arm, a positive x brings the lowered arms slightly forward.
 */
export const RELAXED_ARMS_VRM0: ArmPose = {
  leftShoulder: [0, 0, 0.25],
  rightShoulder: [0, 0, -0.25],
  leftUpperArm: [0.12, 0, 0.75],
  rightUpperArm: [0.12, 0, -0.75],
  leftLowerArm: [0.16, 0, 0.18],
  rightLowerArm: [0.16, 0, -0.18],
  leftHand: [0.04, 0, 0.05],
  rightHand: [0.04, 0, -0.05],
};

/**
 * VRM 1.0 faces +z with its left on +x: the same body turned half way round the vertical axis.
 * That turn maps a rotation about (x, y, z) to one about (−x, y, −z), so the same relaxed arms
 * take the VRM 0.x angles with x and z negated.
 */
export const RELAXED_ARMS_VRM1: ArmPose = {
  leftShoulder: [0, 0, -0.25],
  rightShoulder: [0, 0, 0.25],
  leftUpperArm: [-0.12, 0, -0.75],
  rightUpperArm: [-0.12, 0, 0.75],
  leftLowerArm: [-0.16, 0, -0.18],
  rightLowerArm: [-0.16, 0, 0.18],
  leftHand: [-0.04, 0, -0.05],
  rightHand: [-0.04, 0, 0.05],
};

export function relaxedArmsFor(vrm: Pick<VRM, "meta">): ArmPose {
  return vrm.meta?.metaVersion === "0" ? RELAXED_ARMS_VRM0 : RELAXED_ARMS_VRM1;
}

/**
 * Resets the normalized pose, lowers the arms into the relaxed pose, records each arm bone and
 * its resulting quaternion as the hold target, and applies the pose to the skeleton.
 */
export function applyRestPose(vrm: VRM, rig: Rig): void {
  const humanoid = vrm.humanoid;
  try {
    humanoid.resetNormalizedPose();
  } catch {
    try {
      (humanoid as { resetPose?: () => void }).resetPose?.();
    } catch {
      // A model whose pose cannot be reset keeps the pose it came with.
    }
  }
  const pose = relaxedArmsFor(vrm);
  ARM_BONES.forEach((bone, i) => {
    const node = humanoid.getNormalizedBoneNode(bone as VRMHumanBoneName);
    rig.arms[i] = node;
    if (node === null) {
      rig.holds[i].identity();
      return;
    }
    const [x, y, z] = pose[bone];
    node.rotation.set(x, y, z);
    rig.holds[i].copy(node.quaternion);
  });
  try {
    humanoid.update();
  } catch {
    // The frame loop's VRM update applies the pose on the next frame anyway.
  }
}
