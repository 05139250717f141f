// How often the avatar is drawn. A companion is on screen all day and mostly idle, and every
// frame costs a full WebGL draw plus the page's compositing, so the loop draws only as often as
// the picture needs:
//   - full rate (every animation frame) while the avatar speaks, its mouth or eyelids move, or
//     the user works with the window (pointer, keys, dragging);
//   - IDLE_FPS while it only breathes and sways: slow, small motions that look the same;
//   - once per change for a model that does not animate (FBX) or none at all;
//   - nothing while the page is hidden or fully transparent.
// The animation is timed by its clock, not by frames, so it runs at the same speed at any rate.

/** Frames per second while the avatar only breathes and sways. */
export const IDLE_FPS = 12;
/** Full rate lasts this long after the user's last pointer or key event, in milliseconds. */
export const INTERACTION_HOLD_MS = 1500;

export type Pace = "full" | "idle" | "once" | "off";

export interface PaceInputs {
  /** The page is visible and not fully transparent. */
  shown: boolean;
  /** Something moves fast or must follow the user at once: speaking, mouth, blink, interaction. */
  busy: boolean;
  /** The model animates by itself (a VRM breathes and sways). */
  moving: boolean;
  /** Something changed that is not drawn yet (a model loaded, the window resized). */
  dirty: boolean;
}

/** How the next frame is paced; "once" draws one frame and then waits for a change. */
export function framePace(inputs: PaceInputs): Pace | null {
  if (!inputs.shown) return "off";
  if (inputs.busy) return "full";
  if (inputs.moving) return "idle";
  return inputs.dirty ? "once" : null;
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
  /** Fast motion of the avatar itself (speaking, mouth settling, a blink under way or near). */
  busy(): boolean;
  /** Whether the current model animates by itself. */
  moving(): boolean;
  /** Animates and draws one frame; `time` in milliseconds on the host's clock. */
  draw(time: number): void;
}

/** A timer wakes this much before the idle frame is due, so the animation frame it asks for is on time. */
const WAKE_EARLY_MS = 8;

export class FrameLoop {
  private dirty = true;
  private interactUntil = Number.NEGATIVE_INFINITY;
  private lastDraw = Number.NEGATIVE_INFINITY;
  private frameRequested = false;
  private timer: unknown = null;
  private timerDue = Number.POSITIVE_INFINITY;
  private drawn = 0;

  constructor(
    private readonly host: FrameHost,
    private readonly source: FrameSource,
    private readonly idleFps: number = IDLE_FPS,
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
      moving: this.source.moving(),
      dirty: this.dirty,
    });
  }

  private plan(): void {
    const now = this.host.now();
    const pace = this.pace(now);
    if (pace === null || pace === "off" || this.frameRequested) return;
    const due = pace === "idle" ? this.lastDraw + 1000 / this.idleFps : now;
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

  private cancelTimer(): void {
    if (this.timer === null) return;
    this.host.clearTimeout(this.timer);
    this.timer = null;
    this.timerDue = Number.POSITIVE_INFINITY;
  }

  private requestFrame(): void {
    this.frameRequested = true;
    this.host.requestAnimationFrame((time) => this.onFrame(time));
  }

  private onFrame(time: number): void {
    this.frameRequested = false;
    const pace = this.pace(this.host.now());
    // Woken early, or the reason to draw went away meanwhile: plan again without drawing.
    if (pace === null || pace === "off") return;
    if (pace === "idle" && time < this.lastDraw + 1000 / this.idleFps - WAKE_EARLY_MS) {
      this.plan();
      return;
    }
    this.lastDraw = time;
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
