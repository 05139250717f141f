// What one frame of the avatar costs the garbage collector. On its own in this file, so the
// step's call sites see only what the page's frame loop gives them.

import { getHeapSpaceStatistics } from "node:v8";
import { describe, expect, it } from "vitest";
import { Vector3 } from "three";
import { step, world } from "./avatarWorld";

describe("cost", () => {
  const newSpaceUsed = () => getHeapSpaceStatistics().find((s) => s.space_name === "new_space")!.space_used_size;

  /** Young-generation bytes one call allocates: the least over windows that saw no collection. */
  function bytesPerCall(fn: (i: number) => void): number {
    for (let i = 0; i < 20_000; i++) fn(i); // warm up the JIT
    let least = Infinity;
    // At least nine windows and at least a second of them: on a loaded machine the optimising
    // compiler, a background thread, may finish the step only after the first windows, and the
    // unoptimised step boxes more numbers than the page's steady state does.
    const start = performance.now();
    for (let trial = 0; trial < 9 || (trial < 400 && performance.now() - start < 1000); trial++) {
      const before = newSpaceUsed();
      for (let i = 0; i < 5_000; i++) fn(i);
      const after = newSpaceUsed();
      if (after >= before) least = Math.min(least, (after - before) / 5_000);
    }
    return least;
  }

  it("creates no objects per frame (young-generation bytes measured)", () => {
    const w = world();
    w.inputs.speaking = true;
    w.camera.position.set(0.3, 1.6, 2); // head follow on
    // The clock only goes forward, as the page's does: a clock going back would send the blink
    // timing down its start-over path at every measuring window.
    let frames = 0;
    // Every third frame follows the level alone, the others a speech timeline's vowel or pause.
    const visemes = [null, "ih", "closed"];
    const frame = () => {
      w.inputs.viseme = visemes[frames % 3];
      step(w, 1 / 60, frames++ / 60);
    };
    let sink: Vector3 | null = null;
    const withVector = (i: number) => {
      frame();
      sink = new Vector3(i, 0, 0);
    };
    const stepBytes = bytesPerCall(frame);
    const vectorBytes = bytesPerCall(withVector) - stepBytes;
    expect(sink).not.toBeNull();
    expect(vectorBytes).toBeGreaterThan(40); // the measurement sees a vector
    // The step creates no object; what the engine still allocates is the boxing of the numbers it
    // hands to update, slerp and setValue (about one vector's worth). A vector or a small array
    // made per frame would push it past one and a half.
    expect(stepBytes).toBeLessThan(1.5 * vectorBytes);
  });
});
