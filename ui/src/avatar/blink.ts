// Natural blinking: a blink every 2–6 s at random, about 150 ms long, now and then two in a row.
// Blinks are placed on the animation clock, not counted in frames, so they come at the same
// moments and last as long at any frame rate; a frame only samples the lid at its own time.

/** Shortest and longest time from one blink's start to the next one's, in seconds. */
export const BLINK_PAUSE_MIN = 2;
export const BLINK_PAUSE_MAX = 6;
/** The lid closes in CLOSE seconds, stays shut for HOLD and opens in OPEN: 150 ms in all. */
export const BLINK_CLOSE = 0.05;
export const BLINK_HOLD = 0.03;
export const BLINK_OPEN = 0.07;
export const BLINK_LENGTH = BLINK_CLOSE + BLINK_HOLD + BLINK_OPEN;
/** Share of blinks followed at once by a second one, and the open time between the two. */
export const DOUBLE_BLINK_CHANCE = 0.2;
export const DOUBLE_BLINK_GAP = 0.1;
/** A blink held back by the mouth comes this long after the mouth lets it. */
export const BLINK_RESUME_DELAY = 0.3;

/** Random numbers in [0, 1), as `Math.random` gives them. */
export type RandomSource = () => number;

function smoothstep(x: number): number {
  const c = x <= 0 ? 0 : x >= 1 ? 1 : x;
  return c * c * (3 - 2 * c);
}

/** How far a blink that began `since` seconds ago has closed the eyes, 0..1. */
export function blinkShape(since: number): number {
  if (since < 0 || since >= BLINK_LENGTH) return 0;
  if (since < BLINK_CLOSE) return smoothstep(since / BLINK_CLOSE);
  if (since < BLINK_CLOSE + BLINK_HOLD) return 1;
  return 1 - smoothstep((since - BLINK_CLOSE - BLINK_HOLD) / BLINK_OPEN);
}

export class Blinker {
  private readonly random: RandomSource;
  /** Start of the blink in progress or of the next one, on the animation clock; NaN before the first frame. */
  private start = Number.NaN;
  /** The blink at `start` is the first of two. */
  private double = false;
  /** A frame has shown the blink at `start`, so it is under way and is not held back any more. */
  private shown = false;
  private last = Number.NEGATIVE_INFINITY;

  constructor(random: RandomSource = Math.random) {
    this.random = random;
  }

  /** When the next blink (or the one under way) starts, on the animation clock. */
  get nextStart(): number {
    return this.start;
  }

  /**
   * The blink weight at clock time `t` (seconds). While `held` (the mouth shows a shape that
   * would hide the blink) no new blink begins; one already under way runs to its end.
   */
  weight(t: number, held: boolean): number {
    if (!(t >= this.last) || Number.isNaN(this.start)) this.restart(t);
    this.last = t;
    while (t >= this.start + BLINK_LENGTH) this.advance();
    if (held && !this.shown) {
      // Nothing begins until RESUME_DELAY after the last held frame.
      if (this.start < t + BLINK_RESUME_DELAY) this.start = t + BLINK_RESUME_DELAY;
      return 0;
    }
    if (t < this.start) return 0;
    this.shown = true;
    return blinkShape(t - this.start);
  }

  private pause(): number {
    const r = this.random();
    const u = r >= 0 && r < 1 ? r : 0.5;
    return BLINK_PAUSE_MIN + (BLINK_PAUSE_MAX - BLINK_PAUSE_MIN) * u;
  }

  /** A clock that starts (or starts over) at `t`: the first blink comes after a full pause. */
  private restart(t: number): void {
    this.start = t + this.pause();
    this.double = this.random() < DOUBLE_BLINK_CHANCE;
    this.shown = false;
  }

  /** The blink at `start` is over: schedule the one after it. */
  private advance(): void {
    if (this.double) {
      this.start += BLINK_LENGTH + DOUBLE_BLINK_GAP;
      this.double = false;
    } else {
      this.start += this.pause();
      this.double = this.random() < DOUBLE_BLINK_CHANCE;
    }
    this.shown = false;
  }
}
