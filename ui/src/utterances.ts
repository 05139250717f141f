// Cutting a reply into the pieces it is spoken in. The first piece is short, so its speech is
// ready soon; the others are whole sentences, so each sounds natural on its own.

/** The first piece ends at the first clause or sentence mark once it holds this many characters. */
export const FIRST_MIN_CHARS = 6;
/** Every later piece ends at the first sentence end once it holds this many characters. */
export const REST_MIN_CHARS = 10;

/** Marks that end a clause: a first piece may end there. */
const CLAUSE_MARKS = new Set(["、", "，", ","]);
/** Marks that end a sentence: any piece may end there. */
const SENTENCE_MARKS = new Set(["。", "．", "！", "？", "!", "?", ".", "…", "‥"]);
/** Marks that count only between words, not inside one or inside a number ("3.14", "1,000", "a.b"). */
const LATIN_MARKS = new Set([".", ","]);
const OPENERS = new Map([
  ["「", "」"],
  ["『", "』"],
  ["（", "）"],
  ["(", ")"],
]);
const CLOSERS = new Set(OPENERS.values());

const WORD = /[\p{L}\p{N}]/u;

function isWordChar(ch: string | undefined): boolean {
  return ch !== undefined && WORD.test(ch);
}

/** Characters that stay with the mark before them: more marks, closing brackets, emoji, spaces. */
function trailsMark(ch: string): boolean {
  return !isWordChar(ch) && !OPENERS.has(ch);
}

/** Counted characters: everything but white space (an emoji counts as one). */
function countChars(chars: readonly string[], from: number, to: number): number {
  let n = 0;
  for (let i = from; i < to; i++) if (!/\s/u.test(chars[i])) n++;
  return n;
}

/**
 * The reply cut into utterances, in order, each trimmed and none empty. The first ends at the
 * first clause or sentence mark (、。！？!?,. …) once it holds FIRST_MIN_CHARS characters;
 * the rest end at sentence ends once they hold REST_MIN_CHARS. No cut falls inside a bracket
 * pair 「」『』（）() or a number, and marks, closing brackets and emoji after a cut stay
 * with the piece before it. A piece without any letter or digit joins the one before.
 */
export function splitUtterances(text: string): string[] {
  const chars = Array.from(text);
  // Where each piece ends (an index into `chars`), before the merging below.
  const cuts: number[] = [];
  const closing: string[] = [];
  let start = 0;

  for (let i = 0; i < chars.length; i++) {
    const ch = chars[i];
    const opener = OPENERS.get(ch);
    if (opener !== undefined) {
      closing.push(opener);
      continue;
    }
    if (CLOSERS.has(ch)) {
      // A stray closer is ignored; a matching one closes its pair and any left open inside it.
      const at = closing.lastIndexOf(ch);
      if (at >= 0) closing.length = at;
      continue;
    }
    if (closing.length > 0) continue;
    const first = cuts.length === 0;
    if (!SENTENCE_MARKS.has(ch) && !(first && CLAUSE_MARKS.has(ch))) continue;
    if (LATIN_MARKS.has(ch) && isWordChar(chars[i + 1])) continue;
    let end = i + 1;
    while (end < chars.length && trailsMark(chars[end])) end++;
    i = end - 1;
    if (countChars(chars, start, end) < (first ? FIRST_MIN_CHARS : REST_MIN_CHARS)) continue;
    cuts.push(end);
    start = end;
  }
  if (start < chars.length) cuts.push(chars.length);

  const ranges: [number, number][] = [];
  let from = 0;
  for (const end of cuts) {
    const words = chars.slice(from, end).some((ch) => isWordChar(ch));
    // A piece of only marks or emoji has nothing to say on its own: it joins the one before.
    if (!words && ranges.length > 0) ranges[ranges.length - 1][1] = end;
    else ranges.push([from, end]);
    from = end;
  }
  // A short last sentence joins the one before, unless that is the first piece (kept short).
  const last = ranges.length - 1;
  if (last >= 2 && countChars(chars, ranges[last][0], ranges[last][1]) < REST_MIN_CHARS) {
    ranges[last - 1][1] = ranges[last][1];
    ranges.pop();
  }
  return ranges.map(([a, b]) => chars.slice(a, b).join("").trim()).filter((piece) => piece !== "");
}
