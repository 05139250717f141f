import { describe, expect, it } from "vitest";
import { Quaternion, Vector3 } from "three";
import { armHoldFraction, expressionWeight, frameStep, HELD_EXPRESSIONS } from "../../src/avatar/animation";
import { step, world } from "./avatarWorld";
import type { World } from "./avatarWorld";

describe("arm hold", () => {
  it.each([
    ["60 fps", 1 / 60, 0.109, [1 / 60]],
    ["30 fps", 1 / 30, 0.206, [1 / 30]],
    // The VRM update (spring bones) runs in two steps of 1/24 s.
    ["12 fps", 1 / 12, 0.438, [1 / 24, 1 / 24]],
    // The idle frame rate: three steps of 1/24 s.
    ["8 fps", 1 / 8, 0.578, [1 / 24, 1 / 24, 1 / 24]],
    // A frame after a pause (hidden page, busy thread) advances 0.05 s only.
    ["after a 0.5 s pause", 0.5, 0.292, [0.05]],
  ])("closes the same share of the gap per second at %s", (_name, delta, share, updates) => {
    const w = world();
    const angle = 0.8;
    w.rig.holds[2].setFromAxisAngle(new Vector3(0, 0, 1), angle);
    step(w, delta, 1);
    const moved = w.rig.arms[2]!.quaternion.angleTo(new Quaternion());
    expect(moved / angle).toBeCloseTo(share, 3);
    expect(armHoldFraction(frameStep(delta))).toBeCloseTo(share, 3);
    expect(w.vrm.updates).toBe(updates.length);
    expect(w.vrm.lastDelta).toBeCloseTo(updates[updates.length - 1], 12);
  });

  it.each([
    [0, 0],
    [Number.NaN, 0],
    [0.25, 0.25],
    [0.2500001, 0.05],
  ])("advances a frame of %f s by %f s", (delta, advanced) => {
    expect(frameStep(delta)).toBe(advanced);
  });

  it("pulls a disturbed arm 99.9 % of the way back within one second, whatever the frame rate", () => {
    for (const fps of [144, 60, 24, 12, 8]) {
      const w = world();
      w.rig.holds[4].setFromAxisAngle(new Vector3(1, 0, 0), 1);
      for (let i = 0; i < fps; i++) step(w, 1 / fps, i / fps);
      const left = w.rig.arms[4]!.quaternion.angleTo(w.rig.holds[4]);
      expect(left).toBeCloseTo(0.001, 4);
    }
  });

  it("skips missing arm bones", () => {
    const w = world();
    w.rig.arms.fill(null);
    expect(() => step(w, 1 / 60, 1)).not.toThrow();
  });
});

describe("breathing and sway", () => {
  it("sets each rotation from its base (no drift), leaves the other axes, and scales only x with speaking", () => {
    for (const speaking of [false, true]) {
      const w = world();
      w.rig.hasLookTarget = false;
      w.inputs.speaking = speaking;
      w.rig.base.spine.set(0.1, 0.2, 0.3);
      w.rig.base.head.set(-0.1, 0.05, 0);
      w.rig.spine!.rotation.z = 0.7;
      w.rig.chest!.rotation.y = 0.4;
      const s = speaking ? 1 : 0.35;
      let t = 0;
      for (let i = 0; i < 500; i++) step(w, 1 / 60, (t += 1 / 60));
      expect(w.rig.spine!.rotation.x).toBeCloseTo(0.1 + Math.sin(0.8 * t) * 0.025 * s, 12);
      expect(w.rig.spine!.rotation.y).toBeCloseTo(0.2 + Math.sin(0.6 * t) * 0.02, 12);
      expect(w.rig.spine!.rotation.z).toBe(0.7);
      expect(w.rig.chest!.rotation.x).toBeCloseTo(Math.sin(1.2 * t) * 0.03 * s, 12);
      expect(w.rig.chest!.rotation.y).toBe(0.4);
      expect(w.rig.neck!.rotation.y).toBeCloseTo(Math.sin(0.55 * t) * 0.05, 12);
      expect(w.rig.head!.rotation.x).toBeCloseTo(-0.1 + Math.sin(2.4 * t) * 0.035 * s, 12);
      expect(w.rig.head!.rotation.y).toBeCloseTo(0.05 + Math.sin(1.3 * t) * 0.06, 12);
    }
  });

  it("keeps the spine's turning amplitude while the breathing drops from 0.025 to 0.00875", () => {
    const peak = (speaking: boolean, axis: "x" | "y") => {
      const w = world();
      w.inputs.speaking = speaking;
      let max = 0;
      for (let i = 0; i < 1200; i++) {
        step(w, 1 / 60, i / 60);
        max = Math.max(max, Math.abs(w.rig.spine!.rotation[axis]));
      }
      return max;
    };
    expect(peak(true, "y")).toBeCloseTo(0.02, 4);
    expect(peak(false, "y")).toBeCloseTo(0.02, 4);
    expect(peak(true, "x")).toBeCloseTo(0.025, 4);
    expect(peak(false, "x")).toBeCloseTo(0.00875, 4);
  });

  it("holds the model on the floor", () => {
    const w = world();
    w.vrm.scene.position.set(0.3, 0.5, 0);
    step(w, 1 / 60, 1);
    expect(w.vrm.scene.position.toArray()).toEqual([0.3, 0, 0]);
  });
});

describe("head follow", () => {
  it.each([
    ["straight ahead adds nothing", [0, 1.4, 2], 0, 0],
    ["camera to the right turns the head", [2, 1.4, 0], 0.25, 0],
    ["camera above tilts the head", [0, 3.4, 0], 0, -0.15],
  ] as const)("%s", (_name, at, dy, dx) => {
    const w = world();
    w.camera.position.set(at[0], at[1], at[2]);
    const t = 1.234;
    step(w, 1 / 60, t);
    const s = 0.35;
    expect(w.rig.head!.rotation.y).toBeCloseTo(Math.sin(1.3 * t) * 0.06 + dy, 12);
    expect(w.rig.head!.rotation.x).toBeCloseTo(Math.sin(2.4 * t) * 0.035 * s + dx, 12);
  });

  it("does nothing without a look target", () => {
    const w = world();
    w.camera.position.set(5, 5, 0);
    w.rig.hasLookTarget = false;
    step(w, 1 / 60, 0);
    expect(w.rig.head!.rotation.y).toBe(0);
    expect(w.rig.head!.rotation.x).toBe(0);
  });
});

describe("mouth", () => {
  it("flaps while speaking with silent audio: settles between about 0.16 and 0.23 at 60 fps", () => {
    const w = world();
    w.inputs.speaking = true;
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = 0; i < 600; i++) {
      step(w, 1 / 60, i / 60);
      if (i >= 300) {
        const m = w.expressions.weights.get("aa")!;
        lo = Math.min(lo, m);
        hi = Math.max(hi, m);
      }
    }
    expect(lo).toBeGreaterThan(0.15);
    expect(lo).toBeLessThan(0.175);
    expect(hi).toBeGreaterThan(0.215);
    expect(hi).toBeLessThan(0.24);
  });

  it("smooths by 0.22 of the gap per 1/60 s at any frame rate, and caps the opening at 0.55", () => {
    const w = world();
    w.inputs.mouth = 1;
    step(w, 1 / 60, 0);
    expect(w.inputs.smooth).toBeCloseTo(0.22, 12);
    expect(w.expressions.weights.get("aa")).toBeCloseTo(0.22, 12);
    // The same curve at 60, 30, 12 and 8 fps: after 0.5 s the gap is 0.78^30 of what it was.
    for (const fps of [60, 30, 12, 8]) {
      const v = world();
      v.inputs.mouth = 1;
      for (let i = 0; i < fps / 2; i++) step(v, 1 / fps, i / fps);
      expect(v.inputs.smooth, `${fps} fps`).toBeCloseTo(1 - Math.pow(0.78, 30), 9);
    }
    for (let i = 0; i < 60; i++) step(w, 1 / 60, i / 60);
    expect(w.inputs.smooth).toBeGreaterThan(0.99);
    expect(w.expressions.weights.get("aa")).toBe(0.55);
  });

  it("moves no further after a pause than in 0.05 s", () => {
    const w = world();
    w.inputs.mouth = 1;
    step(w, 2, 2);
    expect(w.inputs.smooth).toBeCloseTo(1 - Math.pow(0.78, 3), 12);
  });

  it("falls by 0.78 per frame when the reply ends, and is shut once under 0.005", () => {
    const w = world();
    w.inputs.smooth = 0.5;
    step(w, 1 / 60, 0);
    expect(w.inputs.smooth).toBeCloseTo(0.39, 12);
    for (let i = 0; i < 9; i++) step(w, 1 / 60, 0);
    expect(w.inputs.smooth / 0.5).toBeLessThan(0.09);
    let frames = 10;
    while (w.expressions.weights.get("aa")! > 0 && frames < 1000) {
      step(w, 1 / 60, 0);
      frames++;
    }
    // 0.5 × 0.78^n < 0.005 from n = 19 on; the weight then is exactly 0, not a tiny number.
    expect(frames).toBe(19);
    expect(w.inputs.smooth).toBeGreaterThan(0);
  });
});

describe("mouth led by a speech timeline", () => {
  it("opens the vowel it names by the level, shuts between vowels in the last one's shape, and does not flap", () => {
    const w = world();
    w.inputs.speaking = true;
    const run = (viseme: string, level: number) => {
      w.inputs.viseme = viseme;
      w.inputs.mouth = level;
      for (let i = 0; i < 60; i++) step(w, 1 / 60, i / 60);
    };
    run("ih", 0);
    // A vowel heard in silence still shows.
    expect(w.inputs.smooth).toBeCloseTo(0.2, 9);
    expect(w.expressions.weights.get("ih")).toBeCloseTo(0.2 * 0.9, 9);
    expect(w.expressions.weights.get("aa")).toBe(0);
    run("oh", 0.3);
    expect(w.inputs.smooth).toBeCloseTo(0.2 + 0.65 * 0.3, 9);
    expect(w.expressions.weights.get("oh")).toBeCloseTo((0.2 + 0.65 * 0.3) * 0.95, 9);
    run("aa", 0.55);
    expect(w.expressions.weights.get("aa")).toBe(0.55);
    // Between vowels the mouth nearly shuts though the companion speaks: no synthetic flap.
    run("closed", 0.4);
    expect(w.inputs.smooth).toBeCloseTo(0.1, 9);
    expect(w.expressions.weights.get("aa")).toBeCloseTo(0.1, 9);
    run("closed", 0);
    expect(w.expressions.weights.get("aa")).toBe(0);
    expect(w.expressions.weights.get("oh")).toBe(0);
  });

  it("reaches a vowel on the same curve at any frame rate", () => {
    const after = (fps: number) => {
      const w = world();
      w.inputs.viseme = "ee";
      w.inputs.mouth = 0.2;
      for (let i = 0; i < fps / 6; i++) step(w, 1 / fps, i / fps);
      return w.inputs.smooth;
    };
    // Half of the gap per 1/60 s: after 1/6 s, 0.5^10 of it is left.
    const target = 0.2 + 0.65 * 0.2;
    for (const fps of [60, 30, 12]) expect(after(fps), `${fps} fps`).toBeCloseTo(target * (1 - Math.pow(0.5, 10)), 9);
  });

  it.each([
    ["lacks some of the five vowel shapes", ["neutral", "aa", "ih"]],
    ["has no expressions", []],
  ])("a model that %s keeps the mouth of the level and the flap", (_name, defined) => {
    const timed = world(defined);
    const plain = world(defined);
    for (const w of [timed, plain]) {
      w.inputs.speaking = true;
      w.inputs.mouth = 0.3;
      w.inputs.shape = "aa";
    }
    timed.inputs.viseme = "ih";
    for (let i = 0; i < 30; i++) {
      step(timed, 1 / 60, i / 60);
      step(plain, 1 / 60, i / 60);
    }
    expect(timed.inputs.smooth).toBe(plain.inputs.smooth);
    expect([...timed.expressions.weights]).toEqual([...plain.expressions.weights]);
  });
});

describe("expressions", () => {
  it.each([
    ["aa", { aa: 0.5, ih: 0, ou: 0, ee: 0, oh: 0 }],
    ["ih", { aa: 0, ih: 0.45, ou: 0, ee: 0, oh: 0 }],
    ["ou", { aa: 0, ih: 0, ou: 0.475, ee: 0, oh: 0 }],
    ["ee", { aa: 0, ih: 0, ou: 0, ee: 0.425, oh: 0 }],
    ["oh", { aa: 0, ih: 0, ou: 0, ee: 0, oh: 0.475 }],
    ["xx", { aa: 0, ih: 0, ou: 0, ee: 0, oh: 0 }],
  ])("shape %s at m = 0.5 opens only that shape", (shape, expected) => {
    const w = world();
    w.inputs.shape = shape;
    w.inputs.smooth = 0.5 / 0.78; // one silent frame brings it to exactly 0.5
    step(w, 1 / 60, 0);
    for (const [name, weight] of Object.entries(expected)) {
      expect(w.expressions.weights.get(name), name).toBeCloseTo(weight, 12);
    }
    expect(w.expressions.weights.get("neutral")).toBe(1);
    for (const name of ["happy", "sad", "angry", "relaxed", "surprised", "blink", "blinkLeft", "blinkRight", "lookUp"]) {
      expect(w.expressions.weights.get(name), name).toBe(0);
    }
    expect(expressionWeight(shape, shape, 0.5)).toBeCloseTo(expected[shape as keyof typeof expected] ?? 0, 12);
  });

  it("writes only what the model defines, every frame, and then updates the manager and the VRM", () => {
    const w = world(["aa", "blink", "happy"]);
    for (let i = 1; i <= 3; i++) {
      step(w, 1 / 60, i / 60);
      expect(w.expressions.setCalls).toBe(3 * i);
      expect(w.expressions.updates).toBe(i);
      expect(w.vrm.updates).toBe(i);
    }
    expect([...w.expressions.weights.keys()].sort()).toEqual(["aa", "blink", "happy"]);
    expect(w.expressions.weights.has("neutral")).toBe(false);
  });

  it("keeps writing the other expressions when one of them fails", () => {
    const w = world(HELD_EXPRESSIONS, ["neutral", "happy"]);
    w.inputs.mouth = 1;
    expect(() => step(w, 1 / 60, 0)).not.toThrow();
    expect(w.expressions.weights.get("aa")).toBeCloseTo(0.22, 12);
    expect(w.expressions.weights.get("blinkRight")).toBe(0);
    expect(w.expressions.setCalls).toBe(HELD_EXPRESSIONS.length - 2);
    expect(w.vrm.updates).toBe(1);
  });

  it("runs without an expression manager", () => {
    const w = world();
    w.vrm.expressionManager = null;
    w.inputs.mouth = 1;
    step(w, 1 / 60, 0);
    expect(w.inputs.smooth).toBeCloseTo(0.22, 12);
    expect(w.vrm.updates).toBe(1);
  });
});

describe("blinking", () => {
  /** Ten seconds at 60 fps; the blink weights written and the frames (seconds) that showed one. */
  function tenSeconds(w: World, drive: (t: number) => void = () => undefined) {
    const seen: { t: number; names: string[] }[] = [];
    for (let i = 0; i < 600; i++) {
      const t = i / 60;
      drive(t);
      step(w, 1 / 60, t);
      const names = ["blink", "blinkLeft", "blinkRight"].filter((n) => (w.expressions.weights.get(n) ?? 0) > 0);
      if (names.length > 0) seen.push({ t, names });
    }
    return seen;
  }

  it.each([
    ["through blink alone when the model has it", HELD_EXPRESSIONS, ["blink"]],
    ["through both one-eye blinks without it", ["neutral", "aa", "blinkLeft", "blinkRight"], ["blinkLeft", "blinkRight"]],
  ])("blinks %s", (_name, defined, used) => {
    const w = world(defined);
    const seen = tenSeconds(w);
    expect(seen.length).toBeGreaterThan(4);
    for (const frame of seen) expect(frame.names).toEqual(used);
  });

  it.each([
    ["no blink expression", ["neutral", "aa", "ih"]],
    ["only one eye's blink", ["neutral", "aa", "blinkLeft"]],
  ])("leaves a model with %s as it was", (_name, defined) => {
    const w = world(defined);
    expect(tenSeconds(w)).toEqual([]);
    expect([...w.expressions.weights.keys()].sort()).toEqual([...defined].sort());
    expect(w.expressions.weights.get("blinkLeft") ?? 0).toBe(0);
  });

  // Speaking loudly for six seconds, then quiet: "aa" at up to 0.55, then shut.
  const speakSix = (w: World) => (t: number) => {
    w.inputs.speaking = t < 6;
    w.inputs.mouth = t < 6 ? 1 : 0;
    w.inputs.shape = "aa";
  };

  it.each([
    ["blocks", "block", false],
    ["blends into", "blend", false],
    ["leaves", "none", true],
  ])("while a mouth shape that %s blinking is open, blinks only if it leaves them", (_name, override, blinksWhileSpeaking) => {
    const w = world(HELD_EXPRESSIONS, [], { aa: override });
    const seen = tenSeconds(w, speakSix(w));
    expect(seen.some((f) => f.t < 6)).toBe(blinksWhileSpeaking);
    // Once the mouth has shut (about 0.3 s after the reply), the blinks come back.
    expect(seen.some((f) => f.t >= 6)).toBe(true);
  });

  it("holds a blink only while the blended mouth shape would hide at least half of it", () => {
    // A soft flap ("aa" at 0.08..0.26, blended) hides too little to hold a blink back.
    const w = world(HELD_EXPRESSIONS, [], { aa: "blend" });
    const seen = tenSeconds(w, (t) => {
      w.inputs.speaking = true;
      w.inputs.shape = "aa";
      void t;
    });
    expect(seen.length).toBeGreaterThan(4);
  });
});
