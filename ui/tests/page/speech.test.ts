// A reply spoken in utterances: synthesized one by one in order, played back to back on the
// audio clock, stopped at once by whatever interrupts it.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  calls,
  clearCalls,
  happyReplies,
  heldCall,
  logTexts,
  release,
  setUpPageTests,
  speechResult,
  type Reply,
} from "./harness";

const suite = setUpPageTests();

const REPLY = "ねえ、聞いてね。今日はいい天気だから、散歩に行こうよ。お昼はおにぎりにしようね！";
const UTTERANCES = ["ねえ、聞いてね。", "今日はいい天気だから、散歩に行こうよ。", "お昼はおにぎりにしようね！"];
// Long enough that the next utterance is synthesized before the one playing ends, even on a
// busy machine.
const LENGTHS = [1.0, 1.5, 1.2];

/**
 * Records every buffer source the page starts or stops (when on the audio clock, for how long),
 * and every page state the document shows, in order.
 */
function instrument(): void {
  const sources: { n: number; when: number; now: number; duration: number; stopped: boolean }[] = [];
  const states: string[] = [];
  (window as unknown as Record<string, unknown>).__speech = { sources, states };
  const ids = new WeakMap<object, number>();
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (this: AudioBufferSourceNode, ...args: number[]) {
    const n = sources.length;
    ids.set(this, n);
    sources.push({ n, when: args[0] ?? 0, now: this.context.currentTime, duration: this.buffer?.duration ?? 0, stopped: false });
    return start.apply(this, args as []);
  };
  const stop = AudioBufferSourceNode.prototype.stop;
  AudioBufferSourceNode.prototype.stop = function (this: AudioBufferSourceNode, ...args: number[]) {
    const n = ids.get(this);
    if (n !== undefined) sources[n].stopped = true;
    return stop.apply(this, args as []);
  };
  new MutationObserver(() => {
    const state = document.querySelector<HTMLElement>(".app")?.dataset.uiState;
    if (state !== undefined && state !== states[states.length - 1]) states.push(state);
  }).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-ui-state"] });
}

interface Recorded {
  sources: { n: number; when: number; now: number; duration: number; stopped: boolean }[];
  states: string[];
}

async function recorded(page: Page): Promise<Recorded> {
  return page.evaluate(() => {
    const r = (window as unknown as { __speech: Recorded }).__speech;
    return { sources: r.sources.map((s) => ({ ...s })), states: [...r.states] };
  });
}

/** Forgets the warm-up's silent buffer and the start-up states. */
async function afterWarmUp(page: Page): Promise<void> {
  await page.waitForFunction(() => document.documentElement.dataset.audio === "ready");
  await page.evaluate(() => {
    const r = (window as unknown as { __speech: Recorded }).__speech;
    r.sources.length = 0;
    r.states.length = 0;
  });
  await clearCalls(page);
}

const speechCalls = async (page: Page) =>
  (await calls(page)).filter((c) => c.cmd === "generate_tts_speech").map((c) => c.args.text);

async function send(page: Page, text: string): Promise<void> {
  await page.fill("#text-input", text);
  await page.click("#send-btn");
}

async function waitForSources(page: Page, n: number): Promise<void> {
  await page.waitForFunction((k) => (window as unknown as { __speech: Recorded }).__speech.sources.length >= k, n);
}

const perUtterance = (replies: Reply[]) =>
  happyReplies({ send_text_message: { result: { assistant_text: REPLY } }, generate_tts_speech: replies });

describe("a reply spoken in utterances", () => {
  it("is synthesized per utterance in order and played back to back, then the page is idle once", async () => {
    const { context, page } = await suite.open({
      init: [instrument],
      scenario: { replies: perUtterance(LENGTHS.map((s) => ({ result: speechResult(s), delayMs: 50 }))) },
    });
    await afterWarmUp(page);
    await send(page, "おはよう");
    await page.waitForFunction(() => {
      const states = (window as unknown as { __speech: Recorded }).__speech.states;
      return states.includes("speaking") && states.at(-1) === "idle";
    });
    await page.waitForTimeout(300); // nothing more happens after the end

    expect(await speechCalls(page)).toEqual(UTTERANCES);
    const { sources, states } = await recorded(page);
    expect(sources.map((s) => s.duration)).toEqual(LENGTHS);
    expect(sources.some((s) => s.stopped)).toBe(false);
    // Each starts on the audio clock exactly where the one before ends.
    for (let i = 1; i < sources.length; i++) {
      expect(sources[i].when).toBeCloseTo(sources[i - 1].when + sources[i - 1].duration, 6);
      expect(sources[i].now).toBeLessThan(sources[i].when);
    }
    expect(states.filter((s) => s === "speaking")).toHaveLength(1);
    expect(states.slice(states.indexOf("speaking"))).toEqual(["speaking", "idle"]);
    expect((await logTexts(page)).map((m) => m.text)).toEqual(["おはよう", REPLY]);

    // The reply's times, in order, readable from the page's debug access.
    const times = await page.evaluate(() =>
      (window as unknown as { hoshipalDebug: { replyTimes(): Record<string, number>[] } }).hoshipalDebug.replyTimes(),
    );
    expect(times).toHaveLength(1);
    const t = times[0];
    expect(t.utterances).toBe(3);
    expect(t.sent).toBeLessThanOrEqual(t.replied);
    expect(t.replied).toBeLessThanOrEqual(t.firstSynthesized);
    expect(t.firstSynthesized).toBeLessThanOrEqual(t.firstAudio);
    // The whole reply lasted at least as long as its three utterances.
    expect(t.lastEnded - t.firstAudio).toBeGreaterThan(1000 * (1.0 + 1.5 + 1.2) - 50);
    expect(t.largestGapMs).toBe(0);
    await context.close();
  });

  // What each interruption leaves: the page state, and what the new reply (if any) synthesizes
  // and schedules after the first reply's first utterance.
  const interrupters: [string, (page: Page) => Promise<void>, string, string[], number][] = [
    ["a new message", (page) => send(page, "つぎ"), "speaking", UTTERANCES, 3],
    ["the microphone button", (page) => page.click("#mic-btn"), "listening", [], 0],
    [
      "a change of voice",
      async (page) => {
        await page.click("#settings-btn");
        await page.selectOption("#voice-select", "8");
      },
      "idle",
      [],
      0,
    ],
  ];

  it.each(interrupters)("%s stops it at once and no late audio follows", async (_name, interrupt, endState, next, nextSources) => {
    const { context, page } = await suite.open({
      init: [instrument],
      scenario: {
        replies: perUtterance([{ result: speechResult(3) }, { result: speechResult(3), hold: true }, { result: speechResult(3) }]),
      },
    });
    await afterWarmUp(page);
    await send(page, "おはよう");
    await waitForSources(page, 1);
    await heldCall(page, "generate_tts_speech"); // the second utterance is being synthesized
    await interrupt(page);
    await page.waitForFunction(() => (window as unknown as { __speech: Recorded }).__speech.sources[0].stopped);
    await release(page, "generate_tts_speech");
    await page.waitForTimeout(800);

    // The first reply's second utterance arrived after the stop and was dropped; its third was
    // never asked for.
    expect(await speechCalls(page)).toEqual([...UTTERANCES.slice(0, 2), ...next]);
    const { sources } = await recorded(page);
    expect(sources).toHaveLength(1 + nextSources);
    expect(sources.slice(1).every((s) => !s.stopped)).toBe(true);
    expect(await page.$eval(".app", (el) => (el as HTMLElement).dataset.uiState)).toBe(endState);
    await context.close();
  });

  it("a failing second utterance ends the speech after the first and shows the error below the reply", async () => {
    const { context, page } = await suite.open({
      init: [instrument],
      scenario: {
        replies: perUtterance([{ result: speechResult(0.4) }, { error: "http status 503: engine busy" }]),
      },
    });
    await afterWarmUp(page);
    await send(page, "おはよう");
    await page.waitForFunction(() => document.querySelectorAll("#chat-log .msg.assistant").length === 2);
    await page.waitForTimeout(300);

    expect((await logTexts(page)).map((m) => m.text)).toEqual(["おはよう", REPLY, "エラー: http status 503: engine busy"]);
    expect(await speechCalls(page)).toEqual(UTTERANCES.slice(0, 2));
    const { sources, states } = await recorded(page);
    // The first utterance was heard to its end.
    expect(sources).toEqual([expect.objectContaining({ duration: 0.4, stopped: false })]);
    expect(states.slice(states.indexOf("speaking"))).toEqual(["speaking", "idle"]);
    await context.close();
  });
});
