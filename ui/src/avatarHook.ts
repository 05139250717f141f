// The page's side of the avatar: the controller interface the avatar module implements, the one
// controller instance, and calls that are skipped when there is no avatar. The rest of the page
// works the same with or without one (no canvas, WebGL failed, or the module threw).

import { initAvatar } from "./avatar/index";
import type { Phoneme } from "./lipsync";

export type { Phoneme } from "./lipsync";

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
  /** Shows the model, or the failure text; always resolves. `log` holds probe lines for the failure text. */
  loadModel(source: ModelSource, log?: string[]): Promise<void>;
  /**
   * Source for a chosen path or URL: kind "fbx" when it ends with ".fbx" (any case), else "vrm";
   * a local path becomes the shell's file URL.
   */
  toModelSource(pathOrUrl: string, label?: string): ModelSource;
}

/** The avatar module's entry point: the controller, or null when the avatar cannot run. */
export type InitAvatar = () => AvatarController | null | Promise<AvatarController | null>;

let avatar: AvatarController | null = null;

/** Starts the avatar; any failure leaves the page without one. Never rejects. */
export async function startAvatar(init: InitAvatar = initAvatar): Promise<AvatarController | null> {
  try {
    const controller = await init();
    avatar = controller !== null && typeof controller === "object" ? controller : null;
  } catch {
    avatar = null;
  }
  return avatar;
}

export function getAvatar(): AvatarController | null {
  return avatar;
}

// The calls below run from the UI flows and every animation frame: an avatar fault must never
// break playback or a send, so each is skipped when absent and its exceptions are dropped.

export function avatarSetSpeaking(on: boolean): void {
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

/** Loads a model given as a path or URL; false when there is no avatar to show it. */
export async function avatarLoadModelFrom(pathOrUrl: string, label?: string): Promise<boolean> {
  const a = avatar;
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
  const a = avatar;
  if (a === null || typeof a.loadModel !== "function") return false;
  try {
    await a.loadModel(source);
  } catch {
    // See avatarLoadModelFrom.
  }
  return true;
}
