// The page's debug access: `hoshipalDebug` in the developer tools (the shell's `hoshipal` object is
// frozen, so the page has its own). Everything here only reads; nothing is stored or sent.

import { avatarMouthShown } from "./avatarHook";
import type { Phoneme, Viseme } from "./lipsync";
import { replyTimes } from "./latency";
import { heardAt } from "./playback";
import type { HeardPosition } from "./playback";

/** A moment of the spoken reply: the utterance and offset, and the shape its timeline names there. */
export interface HeardMoment {
  /** The utterance (0 for the reply's first) and the seconds into its audio. */
  position: HeardPosition;
  /** The mouth shape the utterance's timeline names there; null without a timeline. */
  viseme: Viseme | null;
}

/** The mouth at one moment: what the ear hears, and what the avatar shows for which sound. */
export interface MouthReading {
  /** What is heard now; null while nothing is. */
  heard: HeardMoment | null;
  /** The avatar's vowel expression weights as its last frame drew them; null without an avatar or model. */
  expressions: Record<Phoneme, number> | null;
  /**
   * The moment of the sound those weights show (the last frame drew the shape measured then,
   * which may be a frame or more before now); null when it was not while a reply was heard.
   */
  shown: HeardMoment | null;
}

export function readMouth(): MouthReading {
  const drawn = avatarMouthShown();
  return {
    heard: heardAt(),
    expressions: drawn?.weights ?? null,
    shown: drawn === null ? null : heardAt(drawn.visemeSetAt),
  };
}

/** Defines `hoshipalDebug` on `target`: `replyTimes()` (the last replies' times) and `mouth()`. */
export function exposeDebugAccess(target: object = globalThis): void {
  Object.defineProperty(target, "hoshipalDebug", {
    value: Object.freeze({ replyTimes, mouth: readMouth }),
    configurable: true,
  });
}
