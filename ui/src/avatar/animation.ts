// The per-frame step that keeps a loaded VRM alive: arm hold, breathing and sway, head follow,
// mouth, blinking and expressions. It works only on existing objects and module-level temporaries, so a
// frame allocates nothing.

import { Vector3 } from "three";
import type { Object3D } from "three";
import type { Blinker } from "./blink";
import type { Rig } from "./rig";

/**
 * Longest single step of the VRM update (spring bones), in seconds: a longer frame is split into
 * steps of at most this, so hair and cloth move the same at the idle frame rate as at 60 fps.
 */
export const MAX_STEP = 0.05;
/**
 * A frame further than this from the one before follows a pause (a hidden page, a busy thread):
 * it advances the arm hold, the mouth and the VRM by MAX_STEP only, so nothing jumps.
 */
export const MAX_FRAME_GAP = 0.25;
/** Share of the remaining way the smoothed mouth moves in one frame at 60 fps. */
export const MOUTH_SMOOTHING = 0.22;
/**
 * The same while a speech timeline leads the mouth: a mora lasts about a tenth of a second, and
 * the mouth must reach each vowel within it.
 */
export const TIMED_MOUTH_SMOOTHING = 0.5;
/** How far a vowel of the timeline opens the mouth in silence, and how much the level adds. */
export const TIMED_VOWEL_OPEN = 0.2;
export const TIMED_VOWEL_LEVEL = 0.65;
/** Between vowels (consonants, pauses) the mouth keeps this share of the level. */
export const TIMED_CLOSED_LEVEL = 0.25;
/** The mouth never opens wider than this. */
export const MOUTH_CAP = 0.55;
/**
 * Below this the mouth counts as shut. The smoothing only ever approaches 0, and a model whose
 * mouth shapes block blinking would otherwise not blink for a minute after every reply.
 */
export const MOUTH_REST = 0.005;
/** No blink begins while the mouth shape would hide at least this share of it. */
export const BLINK_HIDDEN_LIMIT = 0.5;

/** What the controller sets and the frame step reads (and, for `smooth`, writes). */
export interface AnimationInputs {
  speaking: boolean;
  /** Target mouth opening, 0..1. */
  mouth: number;
  /** Smoothed mouth opening, kept across frames and models. */
  smooth: number;
  /** Current mouth shape, "aa" at start. */
  shape: string;
  /** What the speech timeline says is heard ("closed" or a vowel shape), null without one. */
  viseme: string | null;
  /** The last vowel of the timeline: the shape the mouth closes in. */
  timedShape: string;
}

export function createInputs(): AnimationInputs {
  return { speaking: false, mouth: 0, smooth: 0, shape: "aa", viseme: null, timedShape: "aa" };
}

/** The part of an expression manager the step uses (three-vrm's VRMExpressionManager). */
export interface ExpressionTarget {
  getExpression(name: string): unknown;
  setValue(name: string, weight: number): void;
  update(): void;
}

/** The part of a VRM the step uses. */
export interface AnimatedVrm {
  scene: Object3D;
  expressionManager?: ExpressionTarget | null;
  update(delta: number): void;
}

/** Fraction of the way to the hold pose per step of `dt` seconds: 99.9 % per second at any rate. */
export function armHoldFraction(dt: number): number {
  return 1 - Math.pow(0.001, dt);
}

/** Audio target, or the synthetic flap (0.08..0.26, about five times a second) while speaking. */
export function mouthTarget(speaking: boolean, target: number, t: number): number {
  const flap = speaking ? 0.08 + Math.abs(Math.sin(16 * t)) * 0.18 : 0;
  return Math.max(target, flap);
}

/** The time one frame advances the animation by: its real length, or MAX_STEP after a pause. */
export function frameStep(delta: number): number {
  if (!(delta > 0)) return 0; // also NaN
  return delta > MAX_FRAME_GAP ? MAX_STEP : delta;
}

/**
 * Moves the smoothed mouth towards `target` over `dt` seconds: `perFrame` of the gap per 1/60 s,
 * compounded, so the mouth follows the same curve at any frame rate.
 */
export function smoothMouth(smooth: number, target: number, dt = 1 / 60, perFrame = MOUTH_SMOOTHING): number {
  const share = 1 - Math.pow(1 - perFrame, dt * 60);
  return smooth + (target - smooth) * share;
}

/**
 * The mouth target while a timeline leads: open on a vowel, more so the louder it sounds; nearly
 * shut between vowels, yet still following the level so a loud consonant shows. `level` is the
 * measured opening of setMouth (0..MOUTH_CAP).
 */
export function timedMouthTarget(viseme: string, level: number): number {
  if (viseme === "closed") return TIMED_CLOSED_LEVEL * level;
  return Math.min(MOUTH_CAP, TIMED_VOWEL_OPEN + TIMED_VOWEL_LEVEL * level);
}

const VOWEL_SHAPES = ["aa", "ih", "ou", "ee", "oh"] as const;

/** Whether the model has every vowel expression a timeline names; without them it keeps the level mouth. */
export function hasVowelShapes(manager: ExpressionTarget): boolean {
  for (let i = 0; i < VOWEL_SHAPES.length; i++) if (!defines(manager, VOWEL_SHAPES[i])) return false;
  return true;
}

/** Whether the mouth is moving or about to: the avatar speaks, sound is measured, or it is still closing. */
export function mouthBusy(inputs: AnimationInputs): boolean {
  return inputs.speaking || inputs.mouth > 0 || inputs.smooth >= MOUTH_REST;
}

export function mouthOpening(smooth: number): number {
  return smooth < MOUTH_REST ? 0 : Math.min(MOUTH_CAP, smooth);
}

/**
 * Every expression the step writes: the face is held neutral with one mouth shape open, and the
 * eyes blink through "blink" (or, for a model without it, "blinkLeft" and "blinkRight" together).
 */
export const HELD_EXPRESSIONS = [
  "neutral",
  "relaxed",
  "happy",
  "sad",
  "angry",
  "surprised",
  "lookUp",
  "lookDown",
  "lookLeft",
  "lookRight",
  "eyeClose",
  "eyeClosed",
  "eyesClosed",
  "blink",
  "blinkLeft",
  "blinkRight",
  "aa",
  "ih",
  "ou",
  "ee",
  "oh",
] as const;

/** How far each mouth shape opens for a mouth value of 1. */
export function mouthShapeScale(name: string): number {
  switch (name) {
    case "aa":
      return 1;
    case "ih":
      return 0.9;
    case "ou":
    case "oh":
      return 0.95;
    case "ee":
      return 0.85;
    default:
      return 0;
  }
}

/** The weight of one held expression for the current shape and mouth value. */
export function expressionWeight(name: string, shape: string, m: number): number {
  if (name === "neutral") return 1;
  if (name !== shape) return 0;
  return m * mouthShapeScale(name);
}

function defines(manager: ExpressionTarget, name: string): boolean {
  try {
    return manager.getExpression(name) != null;
  } catch {
    return false;
  }
}

/** Whether the model blinks at all: through "blink", or through both one-eye blinks. */
export function canBlink(manager: ExpressionTarget): boolean {
  return defines(manager, "blink") || (defines(manager, "blinkLeft") && defines(manager, "blinkRight"));
}

/**
 * How much of a blink the current mouth shape hides, by the model's own rule for that shape
 * (three-vrm's overrideBlink): "block" hides it all while the shape shows at all, "blend" by
 * the shape's weight, anything else not at all.
 */
export function blinkHiddenBy(manager: ExpressionTarget, shape: string, m: number): number {
  const weight = expressionWeight(shape, shape, m);
  if (weight <= 0) return 0;
  let override: unknown;
  try {
    override = (manager.getExpression(shape) as { overrideBlink?: unknown } | null)?.overrideBlink;
  } catch {
    return 0;
  }
  if (override === "block") return 1;
  if (override === "blend") return Math.min(1, weight);
  return 0;
}

/**
 * Writes every held expression the model defines, then the blink weight `blink` on "blink", or
 * on both one-eye blinks for a model without it; one that fails does not stop the others.
 */
export function applyExpressions(manager: ExpressionTarget, shape: string, m: number, blink = 0): void {
  // An index loop: it runs every frame and must not create an iterator.
  for (let i = 0; i < HELD_EXPRESSIONS.length; i++) {
    const name = HELD_EXPRESSIONS[i];
    try {
      if (manager.getExpression(name) == null) continue;
      manager.setValue(name, expressionWeight(name, shape, m));
    } catch {
      // A broken expression of the model: the others still apply.
    }
  }
  if (blink > 0) {
    try {
      if (manager.getExpression("blink") != null) manager.setValue("blink", blink);
      else {
        manager.setValue("blinkLeft", blink);
        manager.setValue("blinkRight", blink);
      }
    } catch {
      // As above.
    }
  }
  manager.update();
}

/**
 * Moves the smoothed mouth one frame on (`inputs.smooth`) and answers the shape to show: the
 * speech timeline's vowel when there is one and the model can show it, else the level mouth with
 * its flapping and the shape of setPhoneme.
 */
function stepMouth(inputs: AnimationInputs, manager: ExpressionTarget | null | undefined, dt: number, t: number): string {
  const viseme = inputs.viseme;
  if (viseme === null || manager == null || !hasVowelShapes(manager)) {
    inputs.smooth = smoothMouth(inputs.smooth, mouthTarget(inputs.speaking, inputs.mouth, t), dt);
    return inputs.shape;
  }
  if (viseme !== "closed") inputs.timedShape = viseme;
  inputs.smooth = smoothMouth(inputs.smooth, timedMouthTarget(viseme, inputs.mouth), dt, TIMED_MOUTH_SMOOTHING);
  return inputs.timedShape;
}

const _toCamera = new Vector3();

/**
 * One frame: `delta` is the time since the previous frame and `elapsed` the time since the
 * clock started (both seconds; `elapsed` is not clamped). Blinks are placed on `elapsed`.
 */
export function stepAvatar(
  vrm: AnimatedVrm,
  rig: Rig,
  inputs: AnimationInputs,
  delta: number,
  elapsed: number,
  camera: Object3D,
  blinker: Blinker,
): void {
  const dt = frameStep(delta);
  const t = elapsed;

  vrm.scene.position.y = 0;

  const a = armHoldFraction(dt);
  for (let i = 0; i < rig.arms.length; i++) {
    const bone = rig.arms[i];
    if (bone !== null) bone.quaternion.slerp(rig.holds[i], a);
  }

  const s = inputs.speaking ? 1 : 0.35;
  const { spine, chest, neck, head, base } = rig;
  if (spine !== null) {
    spine.rotation.x = base.spine.x + Math.sin(0.8 * t) * 0.025 * s;
    spine.rotation.y = base.spine.y + Math.sin(0.6 * t) * 0.02;
  }
  if (chest !== null) chest.rotation.x = base.chest.x + Math.sin(1.2 * t) * 0.03 * s;
  if (neck !== null) neck.rotation.y = base.neck.y + Math.sin(0.55 * t) * 0.05;
  if (head !== null) {
    head.rotation.x = base.head.x + Math.sin(2.4 * t) * 0.035 * s;
    head.rotation.y = base.head.y + Math.sin(1.3 * t) * 0.06;
    if (rig.hasLookTarget) {
      camera.getWorldPosition(_toCamera).sub(rig.lookTarget).normalize();
      head.rotation.y += _toCamera.x * 0.25;
      head.rotation.x += -_toCamera.y * 0.15;
    }
  }

  const manager = vrm.expressionManager;
  const shape = stepMouth(inputs, manager, dt, t);
  const m = mouthOpening(inputs.smooth);

  if (manager != null) {
    let blink = 0;
    if (canBlink(manager)) {
      const held = blinkHiddenBy(manager, shape, m) >= BLINK_HIDDEN_LIMIT;
      blink = blinker.weight(t, held);
    }
    applyExpressions(manager, shape, m, blink);
  }

  if (dt <= MAX_STEP) {
    vrm.update(dt);
    return;
  }
  const steps = Math.ceil(dt / MAX_STEP - 1e-9);
  const each = dt / steps;
  for (let i = 0; i < steps; i++) vrm.update(each);
}
