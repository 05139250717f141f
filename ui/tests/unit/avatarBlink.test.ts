import { describe, expect, it } from "vitest";
import {
  BLINK_LENGTH,
  BLINK_PAUSE_MAX,
  BLINK_PAUSE_MIN,
  BLINK_RESUME_DELAY,
  blinkShape,
  Blinker,
  DOUBLE_BLINK_GAP,
} from "../../src/avatar/blink";
import { seededRandom } from "../fixtures/seededRandom";

interface Blink {
  start: number;
  end: number;
  peak: number;
}

/** Samples a blinker at `fps` from 0 for `seconds`, and the blinks it shows (runs of weight > 0). */
function sample(blinker: Blinker, seconds: number, fps: number, held: (t: number) => boolean = () => false) {
  const weights: number[] = [];
  const blinks: Blink[] = [];
  let open: Blink | null = null;
  for (let i = 0; i <= seconds * fps; i++) {
    const t = i / fps;
    const w = blinker.weight(t, held(t));
    weights.push(w);
    if (w > 0) {
      if (open === null) open = { start: t, end: t, peak: w };
      open.end = t;
      open.peak = Math.max(open.peak, w);
    } else if (open !== null) {
      blinks.push(open);
      open = null;
    }
  }
  return { weights, blinks };
}

describe("blink shape", () => {
  it("closes, stays shut, opens, 150 ms in all", () => {
    expect(BLINK_LENGTH).toBeCloseTo(0.15, 12);
    expect(blinkShape(-0.001)).toBe(0);
    expect(blinkShape(0)).toBe(0);
    expect(blinkShape(0.025)).toBeCloseTo(0.5, 12);
    expect(blinkShape(0.06)).toBe(1);
    expect(blinkShape(0.115)).toBeCloseTo(0.5, 12);
    expect(blinkShape(0.15)).toBe(0);
  });
});

describe("blink timing", () => {
  it("blinks every 2–6 s at random, for about 150 ms, and now and then twice in a row", () => {
    const { blinks } = sample(new Blinker(seededRandom(1)), 600, 60);
    const gaps = blinks.slice(1).map((b, i) => b.start - blinks[i].start);
    const doubles = gaps.filter((g) => g < 1);
    const pauses = gaps.filter((g) => g >= 1);
    // One blink takes 150 ms and starts 250 ms after the first of a pair.
    for (const g of doubles) expect(g).toBeCloseTo(BLINK_LENGTH + DOUBLE_BLINK_GAP, 1);
    for (const g of pauses) {
      expect(g).toBeGreaterThanOrEqual(BLINK_PAUSE_MIN - 1 / 60);
      expect(g).toBeLessThanOrEqual(BLINK_PAUSE_MAX + BLINK_LENGTH + DOUBLE_BLINK_GAP + 1 / 60);
    }
    // Spread over the whole range, not stuck at one pause.
    expect(Math.min(...pauses)).toBeLessThan(2.5);
    expect(Math.max(...pauses)).toBeGreaterThan(5.5);
    // About one blink in five is doubled; ten minutes give about 150 blinks.
    expect(blinks.length).toBeGreaterThan(120);
    expect(blinks.length).toBeLessThan(200);
    expect(doubles.length / pauses.length).toBeGreaterThan(0.1);
    expect(doubles.length / pauses.length).toBeLessThan(0.3);
    for (const b of blinks) {
      expect(b.end - b.start).toBeGreaterThan(0.12);
      expect(b.end - b.start).toBeLessThan(0.15);
      expect(b.peak).toBe(1); // the 30 ms shut lid is always seen at 60 fps
    }
  });

  it.each([30, 24, 10])("puts every blink at the same moment at %i fps as at 120 fps", (fps) => {
    const fast = new Blinker(seededRandom(5));
    const slow = new Blinker(seededRandom(5));
    const seen: number[] = [];
    for (let i = 0; i <= 120 * 120; i++) {
      const t = i / 120;
      const a = fast.weight(t, false);
      // The slow clock ticks on every (120 / fps)-th fast tick: both are asked at the same moments.
      if (i % (120 / fps) === 0) {
        const b = slow.weight(t, false);
        expect(b).toBe(a);
        if (b > 0) seen.push(t);
      }
      expect(slow.nextStart).toBeLessThanOrEqual(fast.nextStart + 1e-9);
    }
    // Even at 10 fps some frames land inside the blinks.
    expect(seen.length).toBeGreaterThan(10);
  });

  it("starts its first blink a full pause after the clock's first frame, and after the clock starts over", () => {
    const blinker = new Blinker(() => 0); // the shortest pause, never a double blink
    expect(blinker.weight(100, false)).toBe(0);
    expect(blinker.nextStart).toBe(100 + BLINK_PAUSE_MIN);
    expect(blinker.weight(100 + BLINK_PAUSE_MIN + 0.06, false)).toBe(1);
    // A clock that went back (a new clock) schedules afresh instead of waiting 100 s.
    expect(blinker.weight(1, false)).toBe(0);
    expect(blinker.nextStart).toBe(1 + BLINK_PAUSE_MIN);
  });

  it.each([
    ["1", 1],
    ["NaN", Number.NaN],
    ["-3", -3],
  ])("takes a random value of %s as the middle of the range", (_name, value) => {
    const blinker = new Blinker(() => value);
    blinker.weight(0, false);
    expect(blinker.nextStart).toBe((BLINK_PAUSE_MIN + BLINK_PAUSE_MAX) / 2);
  });
});

describe("held blinks", () => {
  it("begins no blink while held, blinks soon after, and lets a blink under way finish", () => {
    const blinker = new Blinker(seededRandom(3));
    // Held from 1 s to 15 s: a blink falls due in that time and must wait.
    const { weights, blinks } = sample(blinker, 20, 60, (t) => t >= 1 && t < 15);
    expect(blinks.filter((b) => b.start >= 1 && b.start < 15)).toEqual([]);
    const after = blinks.find((b) => b.start >= 15)!;
    expect(after.start).toBeGreaterThanOrEqual(15 - 1 / 60 + BLINK_RESUME_DELAY - 1e-9);
    expect(after.start).toBeLessThan(15 + BLINK_RESUME_DELAY + 2 / 60);
    expect(weights.length).toBe(1201);

    // A hold that begins in the middle of a blink does not cut it off.
    const b = new Blinker(() => 0);
    b.weight(0, false);
    const start = b.nextStart;
    expect(b.weight(start + 0.02, false)).toBeGreaterThan(0);
    expect(b.weight(start + 0.06, true)).toBe(1);
    expect(b.weight(start + 0.1, true)).toBeGreaterThan(0);
    expect(b.weight(start + 0.16, true)).toBe(0);
  });
});
