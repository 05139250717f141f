// The page's side of the avatar: the controller interface the avatar module implements, the one
// controller instance, and calls that are skipped when there is no avatar. The rest of the page
// works the same with or without one (no canvas, WebGL failed, or the module threw).
//
// The avatar module (three.js, three-vrm, the loaders) is a chunk of its own, fetched only when
// the page starts the avatar, so the chat panel does not wait for it.

import type { RegionRect } from "./bridge";
import type { Phoneme, Viseme } from "./lipsync";

export type { Phoneme, Viseme } from "./lipsync";

/** The mouth as the avatar's last frame drew it. */
export interface MouthShown {
  /** The vowel expressions' weights, 0..1. */
  weights: Record<Phoneme, number>;
  /**
   * When (page clock, ms) the timeline's shape that frame showed was set by setViseme; NaN when
   * none was. The weights show the sound heard at that moment, not at the frame's own time.
   */
  visemeSetAt: number;
}

/** What the loaders fetch, and which loader to use. */
export interface ModelSource {
  url: string;
  kind: "vrm" | "fbx";
  label?: string;
}

export interface AvatarController {
  /** True exactly while the page state is "speaking". */
  setSpeaking(on: boolean): void;
  /** Target mouth opening, clamped by the avatar to 0..1. */
  setMouth(level: number): void;
  /** Current mouth shape. */
  setPhoneme(name: Phoneme): void;
  /**
   * What the speech timeline says is heard now, or null without a timeline. While set, a model
   * with all five vowel expressions shows it (opened with the level of `setMouth`) instead of
   * the shape of `setPhoneme` and the synthetic flapping.
   */
  setViseme(name: Viseme | null): void;
  /** What the model's mouth shows now (see MouthShown); null without a model. Read-only. */
  mouthShown?(): MouthShown | null;
  /** Shows the model, or the failure text; always resolves. `log` holds probe lines for the failure text. */
  loadModel(source: ModelSource, log?: string[]): Promise<void>;
  /**
   * Source for a chosen path or URL: kind "fbx" when it ends with ".fbx" (any case), else "vrm";
   * a local path becomes the shell's file URL.
   */
  toModelSource(pathOrUrl: string, label?: string): ModelSource;
  /**
   * Calls `listener` with the model's silhouette on the canvas (rectangles in CSS pixels) each
   * time it changes, at most a few times a second and only after frames were drawn; null stops.
   */
  onSilhouette?(listener: ((rects: RegionRect[]) => void) | null): void;
}

/** The avatar module's entry point: the controller, or null when the avatar cannot run. */
export type InitAvatar = () => AvatarController | null | Promise<AvatarController | null>;

/** Fetches the avatar chunk and starts the renderer on the page's canvas. */
export const loadAvatarModule: InitAvatar = async () => (await import("./avatar/index")).initAvatar();

let avatar: AvatarController | null = null;
/** Settles when the avatar that is starting has started (or failed); null when none is starting. */
let starting: Promise<AvatarController | null> | null = null;
/** The speaking flag as the page last set it, handed to an avatar that starts later. */
let speaking = false;
/** The silhouette listener, handed to an avatar that starts later. */
let silhouetteListener: ((rects: RegionRect[]) => void) | null = null;

/** Starts the avatar; any failure leaves the page without one. Never rejects. */
export function startAvatar(init: InitAvatar = loadAvatarModule): Promise<AvatarController | null> {
  const run: Promise<AvatarController | null> = Promise.resolve()
    .then(init)
    .then(
      (c) => (c !== null && typeof c === "object" ? c : null),
      () => null,
    )
    .then((controller) => {
      avatar = controller;
      if (starting === run) starting = null;
      if (speaking) avatarSetSpeaking(true);
      if (silhouetteListener !== null) avatarOnSilhouette(silhouetteListener);
      return avatar;
    });
  starting = run;
  return run;
}

export function getAvatar(): AvatarController | null {
  return avatar;
}

/** The avatar, once one that is starting has started; null when there is none. */
async function readyAvatar(): Promise<AvatarController | null> {
  if (starting !== null) await starting;
  return avatar;
}

// The calls below run from the UI flows and every animation frame: an avatar fault must never
// break playback or a send, so each is skipped when absent and its exceptions are dropped.

export function avatarSetSpeaking(on: boolean): void {
  speaking = on;
  const a = avatar;
  if (a === null || typeof a.setSpeaking !== "function") return;
  try {
    a.setSpeaking(on);
  } catch {
    // Ignored: see above.
  }
}

export function avatarSetMouth(level: number): void {
  const a = avatar;
  if (a === null || typeof a.setMouth !== "function") return;
  try {
    a.setMouth(level);
  } catch {
    // Ignored: see above.
  }
}

export function avatarSetPhoneme(name: Phoneme): void {
  const a = avatar;
  if (a === null || typeof a.setPhoneme !== "function") return;
  try {
    a.setPhoneme(name);
  } catch {
    // Ignored: see above.
  }
}

export function avatarSetViseme(name: Viseme | null): void {
  const a = avatar;
  if (a === null || typeof a.setViseme !== "function") return;
  try {
    a.setViseme(name);
  } catch {
    // Ignored: see above.
  }
}

/** Follows the avatar's silhouette (see AvatarController.onSilhouette), also of one that starts later. */
export function avatarOnSilhouette(listener: ((rects: RegionRect[]) => void) | null): void {
  silhouetteListener = listener;
  const a = avatar;
  if (a === null || typeof a.onSilhouette !== "function") return;
  try {
    a.onSilhouette(listener);
  } catch {
    // Ignored: see above.
  }
}

/** What the avatar's mouth shows now, for the debug access; null without an avatar or model. */
export function avatarMouthShown(): MouthShown | null {
  const a = avatar;
  if (a === null || typeof a.mouthShown !== "function") return null;
  try {
    return a.mouthShown();
  } catch {
    return null;
  }
}

/**
 * Loads a model given as a path or URL; false when there is no avatar to show it. A model chosen
 * while the avatar is still starting is shown once it has started.
 */
export async function avatarLoadModelFrom(pathOrUrl: string, label?: string): Promise<boolean> {
  const a = await readyAvatar();
  if (a === null || typeof a.loadModel !== "function" || typeof a.toModelSource !== "function") {
    return false;
  }
  try {
    await a.loadModel(a.toModelSource(pathOrUrl, label));
  } catch {
    // loadModel shows its own failure text; nothing more to report here.
  }
  return true;
}

/** Loads a model from a ready source (a picked file's object URL); false when there is no avatar. */
export async function avatarLoadModel(source: ModelSource): Promise<boolean> {
  const a = await readyAvatar();
  if (a === null || typeof a.loadModel !== "function") return false;
  try {
    await a.loadModel(source);
  } catch {
    // See avatarLoadModelFrom.
  }
  return true;
}
