// The bones the avatar animates, their base rotations and hold targets, and the look target.
// One instance lives for the page's life; loading a model refills it, failures clear it.

import { Euler, Quaternion, Vector3 } from "three";
import type { Object3D } from "three";

/** The arm bones held in the relaxed pose, in a fixed order shared by every table. */
export const ARM_BONES = [
  "leftShoulder",
  "rightShoulder",
  "leftUpperArm",
  "rightUpperArm",
  "leftLowerArm",
  "rightLowerArm",
  "leftHand",
  "rightHand",
] as const;
export type ArmBone = (typeof ARM_BONES)[number];

export interface Rig {
  spine: Object3D | null;
  chest: Object3D | null;
  neck: Object3D | null;
  head: Object3D | null;
  /** The skeleton's own head node, for the aim point. */
  rawHead: Object3D | null;
  base: { spine: Euler; chest: Euler; neck: Euler; head: Euler };
  /** Indexed like ARM_BONES; null where the model lacks the bone. */
  arms: (Object3D | null)[];
  /** The rest-pose quaternion of each arm bone (identity for a missing bone). */
  holds: Quaternion[];
  hasLookTarget: boolean;
  /** World-space point near the head; meaningful only while hasLookTarget. */
  lookTarget: Vector3;
}

export function createRig(): Rig {
  return {
    spine: null,
    chest: null,
    neck: null,
    head: null,
    rawHead: null,
    base: { spine: new Euler(), chest: new Euler(), neck: new Euler(), head: new Euler() },
    arms: ARM_BONES.map(() => null),
    holds: ARM_BONES.map(() => new Quaternion()),
    hasLookTarget: false,
    lookTarget: new Vector3(),
  };
}

/** Forgets every bone, base rotation, hold target and the look target together. */
export function clearRig(rig: Rig): void {
  rig.spine = rig.chest = rig.neck = rig.head = rig.rawHead = null;
  rig.base.spine.set(0, 0, 0);
  rig.base.chest.set(0, 0, 0);
  rig.base.neck.set(0, 0, 0);
  rig.base.head.set(0, 0, 0);
  for (let i = 0; i < rig.arms.length; i++) {
    rig.arms[i] = null;
    rig.holds[i].identity();
  }
  rig.hasLookTarget = false;
  rig.lookTarget.set(0, 0, 0);
}
