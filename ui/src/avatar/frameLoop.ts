// How often the avatar is drawn. A companion is on screen all day and mostly idle, and every
// frame costs a full WebGL draw plus the page's compositing (with software GL, tens of
// milliseconds of CPU each), so the loop draws only as often as the picture needs:
//   - full rate (every animation frame) while the avatar speaks or its mouth moves, or the user
//     works with the window (pointer, keys, dragging);
//   - BLINK_FPS while it blinks: a blink is planned ahead, and the loop wakes for its first frame;
//   - while it only breathes and sways, whenever some point has moved IDLE_STEP_PX on the screen
//     since the last frame (looked at IDLE_PROBE_FPS times a second, at least every
//     IDLE_LONGEST_MS): the sway's fast phases get more frames than its slow turns; a source that
//     cannot tell how far it moved gets IDLE_FPS;
//   - once per change for a model that does not animate (FBX) or none at all;
//   - nothing while the page is hidden or fully transparent.
// The animation is timed by its clock, not by frames, so it runs at the same speed at any rate.

/**
 * Frames per second while the avatar only breathes and sways. At 8, no point of the default
 * avatar moves more than 1.7 px from one frame to the next in a window of the default size
 * (1.1 px at 12, 2.3 px at 6; tests/unit/avatarIdleMotion.test.ts).
 */
export const IDLE_FPS = 8;
/**
 * How far (CSS pixels) some point of the idle avatar moves on the screen before it is drawn again.
 * With the look-ups IDLE_PROBE_FPS apart, no point of the default avatar steps further than at
 * IDLE_FPS, in fewer frames (tests/unit/avatarIdleMotion.test.ts).
 */
export const IDLE_STEP_PX = 0.8;
/** How often the idle avatar is looked at (animated without drawing) to see how far it moved. */
export const IDLE_PROBE_FPS = 30;
/** An idle avatar is drawn at least this often, in milliseconds, however little it moved. */
export const IDLE_LONGEST_MS = 500;
/**
 * Frames per second while a blink is under way: the lid closes in 50 ms and opens in 70, so
 * each blink still shows closing, shut and opening frames (as film shows a blink).
 */
export const BLINK_FPS = 30;
/** Full rate lasts this long after the user's last pointer or key event, in milliseconds. */
export const INTERACTION_HOLD_MS = 1500;

export type Pace = "full" | "blink" | "idle" | "once" | "off";

export interface PaceInputs {
  /** The page is visible and not fully transparent. */
  shown: boolean;
  /** Something moves fast or must follow the user at once: speaking, mouth, interaction. */
  busy: boolean;
  /** A blink is under way. */
  blinking: boolean;
  /** The model animates by itself (a VRM breathes and sways). */
  moving: boolean;
  /** Something changed that is not drawn yet (a model loaded, the window resized). */
  dirty: boolean;
}

/** How the next frame is paced; "once" draws a change at the next frame, then paces as before. */
export function framePace(inputs: PaceInputs): Pace | null {
  if (!inputs.shown) return "off";
  if (inputs.busy) return "full";
  if (inputs.dirty) return "once";
  if (inputs.blinking) return "blink";
  return inputs.moving ? "idle" : null;
}

/** The clock and timers the loop runs on (the window, or a simulation in tests). */
export interface FrameHost {
  now(): number;
  requestAnimationFrame(callback: (time: number) => void): unknown;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface FrameSource {
  /** Whether the page can be seen at all. */
  shown(): boolean;
  /** Fast motion of the avatar itself (speaking, the mouth settling). */
  busy(): boolean;
  /** A blink is under way. */
  blinking(): boolean;
  /** When the next fast motion that is already planned begins (a blink), on the host's clock; Infinity when none is. */
  nextBusy(): number;
  /** Whether the current model animates by itself. */
  moving(): boolean;
  /** Animates and draws one frame; `time` is the host's clock when it runs, in milliseconds. */
  draw(time: number): void;
  /**
   * Animates to `time` without drawing and answers how far (CSS pixels) the picture has moved
   * since the last frame drawn; a source without it is drawn IDLE_FPS times a second while idle.
   */
  moved?(time: number): number;
}

/** A timer wakes this much before the idle frame is due, so the animation frame it asks for is on time. */
const WAKE_EARLY_MS = 8;

export class FrameLoop {
  private dirty = true;
  private interactUntil = Number.NEGATIVE_INFINITY;
  private lastDraw = Number.NEGATIVE_INFINITY;
  /** The last idle look-up that found too little motion to draw. */
  private lastProbe = Number.NEGATIVE_INFINITY;
  /** The last frame drawn was a blink's: the blink's next frame follows at the blink rate. */
  private lastDrawBlink = false;
  private frameRequested = false;
  private timer: unknown = null;
  private timerDue = Number.POSITIVE_INFINITY;
  private drawn = 0;

  constructor(
    private readonly host: FrameHost,
    private readonly source: FrameSource,
    private readonly idleFps: number = IDLE_FPS,
    private readonly blinkFps: number = BLINK_FPS,
  ) {}

  /** Frames drawn so far. */
  get frames(): number {
    return this.drawn;
  }

  /** Something changed that must be drawn (a load, a resize): draws it at the next frame. */
  invalidate(): void {
    this.dirty = true;
    this.plan();
  }

  /**
   * Draws a change right now, in the caller's task (a model that finished loading shows without
   * waiting for the next frame); nothing while the page cannot be seen.
   */
  drawNow(): void {
    this.dirty = true;
    if (this.pace(this.host.now()) === "off") return;
    this.cancelTimer();
    this.draw(this.host.now(), false);
  }

  /** The user works with the window: full rate for the next INTERACTION_HOLD_MS. */
  interact(): void {
    this.interactUntil = this.host.now() + INTERACTION_HOLD_MS;
    this.plan();
  }

  /** An input of the pace changed (speaking started, the page became visible): plans again now. */
  wake(): void {
    this.plan();
  }

  private pace(now: number): Pace | null {
    return framePace({
      shown: this.source.shown(),
      busy: now < this.interactUntil || this.source.busy(),
      blinking: this.source.blinking(),
      moving: this.source.moving(),
      dirty: this.dirty,
    });
  }

  private plan(): void {
    const now = this.host.now();
    const pace = this.pace(now);
    if (pace === null || pace === "off" || this.frameRequested) return;
    const due = this.due(pace, now);
    if (due - now <= WAKE_EARLY_MS) {
      this.cancelTimer();
      this.requestFrame();
      return;
    }
    if (this.timer !== null && this.timerDue <= due) return;
    this.cancelTimer();
    this.timerDue = due;
    this.timer = this.host.setTimeout(() => {
      this.timer = null;
      this.timerDue = Number.POSITIVE_INFINITY;
      this.plan();
    }, due - now - WAKE_EARLY_MS);
  }

  /** When the next frame of `pace` is due, on the host's clock. */
  private due(pace: Pace, now: number): number {
    if (pace === "idle") return this.idleDue();
    // A blink's first frame is drawn when it begins, the rest at the blink rate.
    if (pace === "blink") return this.lastDrawBlink ? this.lastDraw + 1000 / this.blinkFps : now;
    return now;
  }

  /**
   * An idle frame is due one idle interval after the last one, or when a planned fast motion (a
   * blink) begins, whichever comes first.
   */
  private idleDue(): number {
    const next = this.source.nextBusy();
    const interval =
      this.source.moved !== undefined
        ? Math.max(this.lastDraw, this.lastProbe) + 1000 / IDLE_PROBE_FPS
        : this.lastDraw + 1000 / this.idleFps;
    return next < interval ? next : interval; // a NaN from the source plans nothing
  }

  private cancelTimer(): void {
    if (this.timer === null) return;
    this.host.clearTimeout(this.timer);
    this.timer = null;
    this.timerDue = Number.POSITIVE_INFINITY;
  }

  private requestFrame(): void {
    this.frameRequested = true;
    this.host.requestAnimationFrame(() => this.onFrame());
  }

  private onFrame(): void {
    this.frameRequested = false;
    // The host's clock, not the frame's time stamp: browsers date a frame at its start, which
    // can lie well before the moment it runs.
    const time = this.host.now();
    const pace = this.pace(time);
    // Woken early, or the reason to draw went away meanwhile: plan again without drawing.
    if (pace === null || pace === "off") return;
    if (time < this.due(pace, time) - WAKE_EARLY_MS) {
      this.plan();
      return;
    }
    if (pace === "idle" && this.stillEnough(time)) {
      this.lastProbe = time;
      this.plan();
      return;
    }
    this.draw(time, pace === "blink");
  }

  /** An idle frame that would show too little motion to be worth drawing. */
  private stillEnough(time: number): boolean {
    if (this.source.moved === undefined || time - this.lastDraw >= IDLE_LONGEST_MS) return false;
    // A planned blink that begins now is drawn whatever the sway did.
    if (this.source.nextBusy() <= time + WAKE_EARLY_MS) return false;
    let moved: number;
    try {
      moved = this.source.moved(time);
    } catch {
      return false;
    }
    return moved < IDLE_STEP_PX;
  }

  private draw(time: number, blink: boolean): void {
    this.lastDraw = time;
    this.lastDrawBlink = blink;
    this.dirty = false;
    this.drawn++;
    try {
      this.source.draw(time);
    } finally {
      // A fault in one frame must not stop the loop.
      this.plan();
    }
  }
}
