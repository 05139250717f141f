// Turning the loudness of the playing reply into a mouth opening and a mouth shape.

export const PHONEMES = ["aa", "ih", "ou", "ee", "oh"] as const;
export type Phoneme = (typeof PHONEMES)[number];

/** What a speech timeline says is heard: a vowel's mouth shape, or a shut mouth. */
export const VISEMES = ["closed", ...PHONEMES] as const;
export type Viseme = (typeof VISEMES)[number];

/** One stretch of an utterance's audio, in seconds from its first sample. */
export interface VisemeSpan {
  start: number;
  duration: number;
  viseme: Viseme;
}

/** Root mean square of 8-bit time-domain samples centred on 128, in 0..1. */
export function timeDomainRms(samples: Uint8Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = (samples[i] - 128) / 128;
    sum += v * v;
  }
  return Math.sqrt(sum / samples.length);
}

/**
 * Mouth opening for a level: nothing up to 0.015 (room noise), then a square-root curve that
 * widens small levels, capped at 0.55 so the mouth never gapes.
 */
export function mouthOpening(rms: number): number {
  const linear = Math.min(1, Math.max(0, (rms - 0.015) * 11));
  return Math.min(0.55, Math.sqrt(linear));
}

/** The shape cycles every 120 ms of page time while the mouth is visibly open. */
export function mouthShape(opening: number, nowMs: number): Phoneme {
  if (!(opening > 0.08)) return "aa";
  const index = Math.floor((nowMs / 120) % 5);
  return PHONEMES[index] ?? "aa";
}
