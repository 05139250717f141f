// A loaded VRM for the frame step, without three-vrm: an expression manager double that records
// weights, a VRM double, a rig of plain nodes and a seeded blinker.

import { Object3D } from "three";
import { createInputs, HELD_EXPRESSIONS, stepAvatar } from "../../src/avatar/animation";
import type { AnimatedVrm, AnimationInputs, ExpressionTarget } from "../../src/avatar/animation";
import { Blinker } from "../../src/avatar/blink";
import { ARM_BONES, createRig } from "../../src/avatar/rig";
import type { Rig } from "../../src/avatar/rig";
import { seededRandom } from "../fixtures/seededRandom";

/** Expression manager double: keeps the last weight per name without allocating per call. */
export class FakeExpressions implements ExpressionTarget {
  private readonly values: Float64Array;
  private readonly written: Uint8Array;
  setCalls = 0;
  updates = 0;
  constructor(
    readonly defined: readonly string[],
    readonly broken: readonly string[] = [],
    /** overrideBlink by expression name, as three-vrm's expressions carry it. */
    readonly overrideBlink: Readonly<Record<string, string>> = {},
  ) {
    this.values = new Float64Array(defined.length);
    this.written = new Uint8Array(defined.length);
  }
  private readonly entries = new Map<string, { overrideBlink: string }>();
  getExpression(name: string): unknown {
    if (!this.defined.includes(name)) return null;
    let entry = this.entries.get(name);
    if (entry === undefined) {
      entry = { overrideBlink: this.overrideBlink[name] ?? "none" };
      this.entries.set(name, entry);
    }
    return entry;
  }
  setValue(name: string, weight: number): void {
    if (this.broken.includes(name)) throw new Error(`broken ${name}`);
    const i = this.defined.indexOf(name);
    this.setCalls++;
    this.values[i] = weight;
    this.written[i] = 1;
  }
  update(): void {
    this.updates++;
  }
  /** The weights written so far, by name. */
  get weights(): Map<string, number> {
    const out = new Map<string, number>();
    this.defined.forEach((name, i) => {
      if (this.written[i] === 1) out.set(name, this.values[i]);
    });
    return out;
  }
}

export class FakeVrm implements AnimatedVrm {
  scene = new Object3D();
  lastDelta = -1;
  updates = 0;
  constructor(public expressionManager: FakeExpressions | null) {}
  update(delta: number): void {
    this.lastDelta = delta;
    this.updates++;
  }
}

export interface World {
  vrm: FakeVrm;
  rig: Rig;
  inputs: AnimationInputs;
  camera: Object3D;
  expressions: FakeExpressions;
  blinker: Blinker;
}

export function world(
  defined: readonly string[] = HELD_EXPRESSIONS,
  broken: readonly string[] = [],
  overrideBlink: Record<string, string> = {},
): World {
  const expressions = new FakeExpressions(defined, broken, overrideBlink);
  const vrm = new FakeVrm(expressions);
  const rig = createRig();
  for (const name of ["spine", "chest", "neck", "head"] as const) {
    const bone = new Object3D();
    vrm.scene.add(bone);
    rig[name] = bone;
  }
  ARM_BONES.forEach((_, i) => {
    const bone = new Object3D();
    vrm.scene.add(bone);
    rig.arms[i] = bone;
  });
  const camera = new Object3D();
  camera.position.set(0, 1.4, 2);
  rig.lookTarget.set(0, 1.4, 0);
  rig.hasLookTarget = true;
  return { vrm, rig, inputs: createInputs(), camera, expressions, blinker: new Blinker(seededRandom(7)) };
}

export function step(w: World, delta: number, elapsed: number): void {
  stepAvatar(w.vrm, w.rig, w.inputs, delta, elapsed, w.camera, w.blinker);
}

