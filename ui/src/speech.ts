// Speaking a reply: it is cut into utterances, each synthesized in order a little ahead of
// playback, and played back to back, so the first words are heard long before the whole reply
// could have been synthesized.

import { invokeCommand } from "./bridge";
import type { ReplyTimes } from "./latency";
import type { Viseme, VisemeSpan } from "./lipsync";
import { VISEMES } from "./lipsync";
import { base64ToBytes } from "./playback";
import type { SpeechStream } from "./playback";
import { splitUtterances } from "./utterances";

/**
 * How many utterances may wait synthesized beyond the one playing: enough that a slow synthesis
 * does not leave a gap, few enough that a stopped reply wastes little of the engine's time.
 */
export const SYNTHESIS_AHEAD = 2;

/** One utterance's speech: WAV bytes, and when which mouth shape is heard (null without). */
export interface UtteranceSpeech {
  wav: Uint8Array;
  visemes: VisemeSpan[] | null;
}

function asVisemes(value: unknown): VisemeSpan[] | null {
  if (!Array.isArray(value)) return null;
  const spans: VisemeSpan[] = [];
  for (const item of value) {
    if (item === null || typeof item !== "object") return null;
    const { start, duration, viseme } = item as { start?: unknown; duration?: unknown; viseme?: unknown };
    if (typeof start !== "number" || !Number.isFinite(start) || start < 0) return null;
    if (typeof duration !== "number" || !Number.isFinite(duration) || duration < 0) return null;
    if (typeof viseme !== "string" || !(VISEMES as readonly string[]).includes(viseme)) return null;
    spans.push({ start, duration, viseme: viseme as Viseme });
  }
  return spans;
}

/**
 * The speech of one utterance (`generate_tts_speech`). Rejects with the command's error, or when
 * the answer has no audio; a timeline that is missing or malformed is dropped (the mouth then
 * follows the loudness alone).
 */
export async function fetchUtteranceSpeech(text: string): Promise<UtteranceSpeech> {
  const result = await invokeCommand<unknown>("generate_tts_speech", { text });
  const fields = result !== null && typeof result === "object" ? (result as Record<string, unknown>) : {};
  if (typeof fields.audio_base64 !== "string") throw new Error("speech audio missing from the reply");
  return { wav: base64ToBytes(fields.audio_base64), visemes: asVisemes(fields.visemes) };
}

export interface SpokenReply {
  /**
   * Resolves once the first utterance's speech is here, ready to play (at once if there is
   * nothing to say or the stream was stopped first); rejects with its synthesis failure.
   */
  ready: Promise<void>;
  /**
   * Resolves when the last utterance has ended or the stream was stopped. A later utterance's
   * failure ends the speech there: it rejects with that failure once what was scheduled before
   * it has been heard. A stopped reply reports no failure.
   */
  finished: Promise<void>;
}

/** Speaks `text` on `stream` (opened before the reply arrived, so any stop since drops it). */
export function speakReply(text: string, stream: SpeechStream, times: ReplyTimes): SpokenReply {
  const utterances = splitUtterances(text);
  times.utterances = utterances.length;
  let markReady: () => void = () => undefined;
  let failReady: (e: unknown) => void = () => undefined;
  let readySettled = false;
  const ready = new Promise<void>((resolve, reject) => {
    markReady = () => {
      readySettled = true;
      resolve();
    };
    failReady = (e) => {
      readySettled = true;
      reject(e);
    };
  });

  const finished = (async () => {
    let failure: { error: unknown } | null = null;
    try {
      for (let i = 0; i < utterances.length && !stream.done; i++) {
        await stream.waitForRoom(SYNTHESIS_AHEAD);
        if (stream.done) break;
        const speech = await fetchUtteranceSpeech(utterances[i]);
        if (stream.done) break;
        if (i === 0) {
          times.firstSynthesized = performance.now();
          markReady();
        }
        await stream.append(speech.wav, speech.visemes);
      }
    } catch (e) {
      if (!stream.done) failure = { error: e };
    }
    stream.close();
    if (failure !== null && !readySettled) {
      stream.stop();
      failReady(failure.error);
      return;
    }
    markReady();
    await stream.ended;
    times.firstAudio = stream.times.firstAudioMs;
    times.lastEnded = stream.times.lastEndedMs;
    times.largestGapMs = stream.times.largestGapMs;
    if (failure !== null) throw failure.error;
  })();
  return { ready, finished };
}
