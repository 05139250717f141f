// How long each reply took to be heard, kept in memory for the page's debug access only: nothing
// is stored or sent anywhere.

/** Times of one reply on the page clock (`performance.now()`, ms); null until reached. */
export interface ReplyTimes {
  /** The text was sent. */
  sent: number;
  /** The reply text arrived. */
  replied: number | null;
  /** The first utterance's speech was synthesized. */
  firstSynthesized: number | null;
  /** The first utterance's sound started. */
  firstAudio: number | null;
  /** The last utterance's sound ended. */
  lastEnded: number | null;
  /** How many utterances the reply was spoken in. */
  utterances: number;
  /** The longest silence between two utterances that was not in their audio (ms). */
  largestGapMs: number | null;
}

export const KEPT_REPLIES = 50;

const kept: ReplyTimes[] = [];

/** Starts the record of a reply at its send; the oldest record goes beyond KEPT_REPLIES. */
export function startReplyTimes(): ReplyTimes {
  const times: ReplyTimes = {
    sent: performance.now(),
    replied: null,
    firstSynthesized: null,
    firstAudio: null,
    lastEnded: null,
    utterances: 0,
    largestGapMs: null,
  };
  kept.push(times);
  if (kept.length > KEPT_REPLIES) kept.splice(0, kept.length - KEPT_REPLIES);
  return times;
}

/** Copies of the kept records, oldest first. */
export function replyTimes(): ReplyTimes[] {
  return kept.map((t) => ({ ...t }));
}
