import { describe, expect, it } from "vitest";
import {
  BLINK_FPS,
  FrameLoop,
  framePace,
  IDLE_FPS,
  IDLE_LONGEST_MS,
  IDLE_PROBE_FPS,
  IDLE_STEP_PX,
  INTERACTION_HOLD_MS,
} from "../../src/avatar/frameLoop";
import type { FrameHost, PaceInputs } from "../../src/avatar/frameLoop";

/** A display refreshing at 60 Hz with timers, on a simulated clock in milliseconds. */
class SimulatedDisplay implements FrameHost {
  time = 0;
  private frameCallbacks: ((t: number) => void)[] = [];
  private timers: { due: number; fn: () => void; id: number }[] = [];
  private nextId = 1;
  animationFrames = 0;

  now(): number {
    return this.time;
  }
  requestAnimationFrame(callback: (t: number) => void): unknown {
    this.frameCallbacks.push(callback);
    return callback;
  }
  setTimeout(callback: () => void, ms: number): unknown {
    const id = this.nextId++;
    this.timers.push({ due: this.time + Math.max(0, ms), fn: callback, id });
    return id;
  }
  clearTimeout(handle: unknown): void {
    this.timers = this.timers.filter((t) => t.id !== handle);
  }
  /** Runs the clock for `ms`: timers when due, animation frames at every refresh. */
  run(ms: number): void {
    const end = this.time + ms;
    let nextVsync = (Math.floor(this.time / (1000 / 60)) + 1) * (1000 / 60);
    while (this.time < end) {
      const timer = this.timers.reduce<(typeof this.timers)[number] | null>(
        (a, t) => (a === null || t.due < a.due ? t : a),
        null,
      );
      if (timer !== null && timer.due <= nextVsync && timer.due <= end) {
        this.time = Math.max(this.time, timer.due);
        this.timers = this.timers.filter((t) => t !== timer);
        timer.fn();
        continue;
      }
      if (nextVsync > end) {
        this.time = end;
        break;
      }
      this.time = nextVsync;
      nextVsync += 1000 / 60;
      const callbacks = this.frameCallbacks;
      this.frameCallbacks = [];
      if (callbacks.length > 0) this.animationFrames++;
      for (const cb of callbacks) cb(this.time);
    }
  }
  get pendingTimers(): number {
    return this.timers.length;
  }
  get pendingFrames(): number {
    return this.frameCallbacks.length;
  }
}

function setup(state: Partial<{ shown: boolean; busy: boolean; moving: boolean }> = {}) {
  const display = new SimulatedDisplay();
  const s = { shown: true, busy: false, blinking: false, moving: true, busyFrom: Number.POSITIVE_INFINITY, ...state };
  const drawTimes: number[] = [];
  const loop = new FrameLoop(display, {
    shown: () => s.shown,
    busy: () => s.busy,
    blinking: () => s.blinking,
    nextBusy: () => s.busyFrom,
    moving: () => s.moving,
    draw: (t) => drawTimes.push(t),
  });
  return { display, s, drawTimes, loop };
}

const drawsIn = (times: number[], from: number, to: number) => times.filter((t) => t >= from && t < to).length;

describe("framePace", () => {
  const base: PaceInputs = { shown: true, busy: false, blinking: false, moving: false, dirty: false };
  it.each<[string, Partial<PaceInputs>, ReturnType<typeof framePace>]>([
    ["hidden wins over everything", { shown: false, busy: true, blinking: true, moving: true, dirty: true }, "off"],
    ["busy is full rate", { busy: true, moving: true }, "full"],
    ["speaking through a blink is full rate", { busy: true, blinking: true, moving: true }, "full"],
    ["a blink is the blink rate", { blinking: true, moving: true }, "blink"],
    ["a change is drawn at the next frame, even for a model that moves", { moving: true, dirty: true }, "once"],
    ["a model that moves by itself is idle rate", { moving: true }, "idle"],
    ["a still model draws a change once", { dirty: true }, "once"],
    ["a still, drawn model draws nothing", {}, null],
  ])("%s", (_name, inputs, pace) => {
    expect(framePace({ ...base, ...inputs })).toBe(pace);
  });
});

describe("the frame loop", () => {
  it("draws an idle avatar IDLE_FPS times a second, evenly, waking only for those frames", () => {
    const { display, drawTimes, loop } = setup();
    loop.wake();
    display.run(5000);
    const perSecond = drawsIn(drawTimes, 1000, 5000) / 4;
    expect(perSecond).toBeGreaterThanOrEqual(IDLE_FPS - 1);
    expect(perSecond).toBeLessThanOrEqual(IDLE_FPS);
    const gaps = drawTimes.slice(1).map((t, i) => t - drawTimes[i]);
    expect(Math.max(...gaps)).toBeLessThan(1000 / IDLE_FPS + 1000 / 60 + 1);
    // The loop sleeps on a timer between idle frames instead of asking for every refresh.
    expect(display.animationFrames).toBeLessThan(drawTimes.length * 2);
  });

  it("draws every refresh while busy, and falls back to the idle rate when that ends", () => {
    const { display, s, drawTimes, loop } = setup();
    loop.wake();
    display.run(1000);
    s.busy = true;
    loop.wake();
    display.run(2000);
    expect(drawsIn(drawTimes, 1100, 3000)).toBeGreaterThanOrEqual(112);
    s.busy = false;
    display.run(2000);
    expect(drawsIn(drawTimes, 3100, 5000)).toBeLessThanOrEqual(Math.ceil(1.9 * IDLE_FPS));
  });

  it("turns to full rate at once when woken, without waiting for the idle frame", () => {
    const { display, s, drawTimes, loop } = setup();
    loop.wake();
    display.run(1000);
    const before = drawTimes.length;
    const woken = display.time + 5;
    display.run(5);
    s.busy = true;
    loop.wake();
    display.run(40);
    expect(drawTimes.length).toBeGreaterThan(before);
    expect(drawTimes[before] - woken).toBeLessThanOrEqual(1000 / 60 + 1);
  });

  it("wakes for a planned blink when it begins, draws it at the blink rate, then idles again", () => {
    const { display, s, drawTimes, loop } = setup();
    loop.wake();
    display.run(1000);
    const count = drawTimes.length;
    while (drawTimes.length === count) display.run(1);
    const last = drawTimes[drawTimes.length - 1];
    // A blink planned 40 ms after the last idle frame (the next one is due 1000 / IDLE_FPS ms
    // after it), lasting 150 ms.
    const blink = last + 40;
    s.busyFrom = blink;
    loop.wake();
    display.run(blink - display.time);
    s.blinking = true;
    display.run(150);
    s.blinking = false;
    s.busyFrom = Number.POSITIVE_INFINITY;
    display.run(1000);
    const during = drawTimes.filter((t) => t >= blink && t < blink + 150);
    expect(during[0] - blink).toBeLessThanOrEqual(1000 / 60 + 1);
    // 150 ms at BLINK_FPS, give or take a frame; far fewer than every refresh (9).
    expect(during.length).toBeGreaterThanOrEqual(Math.floor((150 * BLINK_FPS) / 1000));
    expect(during.length).toBeLessThanOrEqual(Math.ceil((150 * BLINK_FPS) / 1000) + 1);
    const gaps = during.slice(1).map((t, i) => t - during[i]);
    expect(Math.max(...gaps)).toBeLessThan(1000 / BLINK_FPS + 1000 / 60 + 1);
    expect(drawsIn(drawTimes, blink + 250, blink + 1150)).toBeLessThanOrEqual(IDLE_FPS);
  });

  it("turns a blink to full rate when speaking begins during it", () => {
    const { display, s, drawTimes, loop } = setup();
    s.blinking = true;
    loop.wake();
    display.run(500);
    expect(drawsIn(drawTimes, 0, 500)).toBeLessThanOrEqual(Math.ceil(0.5 * BLINK_FPS) + 1);
    s.busy = true;
    loop.wake();
    display.run(500);
    expect(drawsIn(drawTimes, 510, 1000)).toBeGreaterThanOrEqual(27);
  });

  it("keeps full rate for a while after the user's last interaction", () => {
    const { display, drawTimes, loop } = setup();
    loop.wake();
    display.run(1000);
    loop.interact();
    display.run(INTERACTION_HOLD_MS);
    expect(drawsIn(drawTimes, 1000, 1000 + INTERACTION_HOLD_MS)).toBeGreaterThanOrEqual(
      Math.floor((INTERACTION_HOLD_MS / 1000) * 60) - 2,
    );
    display.run(2000);
    expect(drawsIn(drawTimes, 1000 + INTERACTION_HOLD_MS + 100, 3000 + INTERACTION_HOLD_MS)).toBeLessThanOrEqual(
      2 * IDLE_FPS,
    );
  });

  it("draws nothing while hidden, and resumes when shown again", () => {
    const { display, s, drawTimes, loop } = setup({ shown: false, busy: true });
    loop.wake();
    loop.invalidate();
    display.run(3000);
    expect(drawTimes).toEqual([]);
    expect(display.pendingTimers + display.pendingFrames).toBe(0);
    s.shown = true;
    loop.wake();
    display.run(100);
    expect(drawTimes.length).toBeGreaterThan(3);
  });

  it("stops at the frame after the page is hidden, even with a frame already asked for", () => {
    const { display, s, drawTimes, loop } = setup({ busy: true });
    loop.wake();
    display.run(500);
    s.shown = false;
    const count = drawTimes.length;
    display.run(2000);
    expect(drawTimes.length).toBe(count);
  });

  it("draws a model that does not move only when something changed", () => {
    const { display, drawTimes, loop } = setup({ moving: false });
    loop.wake();
    display.run(1000);
    expect(drawTimes).toHaveLength(1); // the first picture
    loop.invalidate();
    loop.invalidate();
    display.run(1000);
    expect(drawTimes).toHaveLength(2);
    expect(display.pendingTimers + display.pendingFrames).toBe(0);
  });

  it("draws a change at once: in the caller's task with drawNow, at the next frame with invalidate", () => {
    const { display, drawTimes, loop } = setup();
    loop.wake();
    display.run(1000);
    const count = drawTimes.length;
    while (drawTimes.length === count) display.run(1);
    const last = display.time;
    display.run(5);
    loop.drawNow();
    expect(drawTimes).toHaveLength(count + 2);
    expect(drawTimes[count + 1]).toBe(last + 5);
    display.run(20);
    loop.invalidate();
    display.run(1000 / 60 + 1);
    expect(drawTimes).toHaveLength(count + 3);
    // Then back to the idle rate.
    display.run(1000);
    expect(drawsIn(drawTimes, last + 200, last + 1200)).toBeLessThanOrEqual(IDLE_FPS);
  });

  it("still draws at the idle rate when the source cannot say when it is busy next (NaN)", () => {
    const { display, s, drawTimes, loop } = setup();
    s.busyFrom = Number.NaN;
    loop.wake();
    display.run(2000);
    expect(drawsIn(drawTimes, 1000, 2000)).toBeGreaterThanOrEqual(IDLE_FPS - 1);
  });

  it("keeps going after a frame that throws", () => {
    const display = new SimulatedDisplay();
    let calls = 0;
    const loop = new FrameLoop(display, {
      shown: () => true,
      busy: () => true,
      blinking: () => false,
      nextBusy: () => Number.POSITIVE_INFINITY,
      moving: () => true,
      draw: () => {
        calls++;
        if (calls === 2) throw new Error("a broken frame");
      },
    });
    loop.wake();
    expect(() => display.run(100)).toThrow("a broken frame");
    display.run(100);
    expect(calls).toBeGreaterThan(5);
  });
});

describe("idle frames paced by motion", () => {
  /** A source that moves `speed(t)` pixels a second and says how far it got since its last frame. */
  function paced(speed: (t: number) => number, blinkAt = Number.POSITIVE_INFINITY) {
    const display = new SimulatedDisplay();
    const drawTimes: number[] = [];
    const looks: number[] = [];
    let travelled = 0;
    let at = 0;
    const advance = (t: number) => {
      travelled += (speed(at) * (t - at)) / 1000;
      at = t;
    };
    const loop = new FrameLoop(display, {
      shown: () => true,
      busy: () => false,
      blinking: () => display.now() >= blinkAt && display.now() < blinkAt + 120,
      nextBusy: () => (display.now() < blinkAt ? blinkAt : Number.POSITIVE_INFINITY),
      moving: () => true,
      draw: (t) => {
        advance(t);
        travelled = 0;
        drawTimes.push(t);
      },
      moved: (t) => {
        looks.push(t);
        advance(t);
        return travelled;
      },
    });
    loop.wake();
    return { display, drawTimes, looks };
  }

  it.each<[string, number, number]>([
    // pixels a second, and the frames a second that gives (looked at IDLE_PROBE_FPS times a second)
    ["fast motion is drawn at every look", 60, IDLE_PROBE_FPS],
    ["slow motion once it has moved a step", 4, 4 / IDLE_STEP_PX],
    ["a standstill at the longest wait", 0, 1000 / IDLE_LONGEST_MS],
  ])("%s", (_name, pxPerSecond, expected) => {
    const { display, drawTimes } = paced(() => pxPerSecond);
    display.run(6000);
    const perSecond = drawsIn(drawTimes, 1000, 6000) / 5;
    expect(perSecond).toBeGreaterThanOrEqual(expected * 0.8 - 0.5);
    expect(perSecond).toBeLessThanOrEqual(expected * 1.1 + 0.5);
  });

  it("looks IDLE_PROBE_FPS times a second at most, on timers between the looks", () => {
    const { display, drawTimes, looks } = paced(() => 1);
    display.run(3000);
    expect(looks.length).toBeLessThanOrEqual(3 * IDLE_PROBE_FPS + 1);
    expect(looks.length).toBeGreaterThanOrEqual(3 * IDLE_PROBE_FPS * 0.8);
    expect(display.animationFrames).toBeLessThanOrEqual(looks.length + drawTimes.length + 2);
  });

  it("draws more often while the motion is fast than while it turns", () => {
    // The sway's speed, swinging between 0 and 12 px/s every 4 s.
    const { display, drawTimes } = paced((t) => 6 - 6 * Math.cos((2 * Math.PI * t) / 4000));
    display.run(8000);
    const turning = drawsIn(drawTimes, 3500, 4500) + drawsIn(drawTimes, 7500, 8000);
    const fast = drawsIn(drawTimes, 1500, 2500) + drawsIn(drawTimes, 5500, 6000);
    expect(fast).toBeGreaterThan(3 * turning);
  });

  it("draws a planned blink when it begins, however little the sway moved", () => {
    const { display, drawTimes } = paced(() => 0, 1230);
    display.run(2000);
    expect(drawTimes.some((t) => t >= 1230 && t < 1230 + 1000 / 60 + 1)).toBe(true);
    expect(drawsIn(drawTimes, 1230, 1350)).toBeGreaterThanOrEqual(3);
  });

  it("draws when the motion cannot be measured (a throw, NaN), instead of stopping", () => {
    for (const moved of [() => Number.NaN, () => { throw new Error("no matrices"); }]) {
      const display = new SimulatedDisplay();
      const drawTimes: number[] = [];
      const loop = new FrameLoop(display, {
        shown: () => true,
        busy: () => false,
        blinking: () => false,
        nextBusy: () => Number.POSITIVE_INFINITY,
        moving: () => true,
        draw: (t) => drawTimes.push(t),
        moved,
      });
      loop.wake();
      display.run(2000);
      expect(drawsIn(drawTimes, 1000, 2000)).toBeGreaterThanOrEqual(IDLE_PROBE_FPS - 2);
    }
  });
});
