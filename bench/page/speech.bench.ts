// Speech benchmark: how soon a reply is heard, and how smoothly its utterances follow each
// other, with a speech engine that takes time the way VOICEVOX does: about 30 ms for the audio
// query, then 0.2 × the audio's length to synthesize it, one request at a time.
//
// The page runs as built, in headless Chromium with the page tests' fake runtime; only its
// generate_tts_speech answers come from the engine model below. The same four-sentence reply is
// spoken twice: in utterances as the page cuts it, and whole (the same characters with their
// marks turned into spaces, so the page finds one utterance of the same length).

import type { Browser } from "playwright-core";
import { happyReplies, launchBrowser, openApp, startServer } from "../../ui/tests/page/harness";
import { splitUtterances } from "../../ui/src/utterances";
import { fixed, loadLine, median, printTable } from "./table";

export const RUNS = 5;
export const REPLY =
  "今日はとてもいい天気だね、お散歩日和だよ。公園の桜がもう咲き始めているんだって。" +
  "お昼はおにぎりを持って出かけようか。帰りにカフェでゆっくりしようね！";
export const WHOLE = REPLY.replace(/[、。！？!?,.…]/g, " ");

/** Seconds of speech per counted character, and the silence the engine adds around it. */
const SECONDS_PER_CHAR = 0.12;
const EDGE_SECONDS = 0.2;

/** Runs in the page after the fake runtime: answers generate_tts_speech as the engine would. */
function installEngineModel(model: { perChar: number; edges: number }): void {
  const w = window as unknown as { hoshipal: { core: { invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown> } } };
  const fake = w.hoshipal.core.invoke;
  const rate = 24000;
  const wavBase64 = (seconds: number): string => {
    const samples = Math.round(seconds * rate);
    const bytes = new Uint8Array(44 + samples * 2);
    const view = new DataView(bytes.buffer);
    const ascii = (at: number, text: string) => {
      for (let i = 0; i < text.length; i++) bytes[at + i] = text.charCodeAt(i);
    };
    ascii(0, "RIFF");
    view.setUint32(4, 36 + samples * 2, true);
    ascii(8, "WAVE");
    ascii(12, "fmt ");
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, 1, true);
    view.setUint32(24, rate, true);
    view.setUint32(28, rate * 2, true);
    view.setUint16(32, 2, true);
    view.setUint16(34, 16, true);
    ascii(36, "data");
    view.setUint32(40, samples * 2, true);
    for (let i = 0; i < samples; i++) view.setInt16(44 + i * 2, Math.round(8000 * Math.sin((2 * Math.PI * 220 * i) / rate)), true);
    let binary = "";
    for (let i = 0; i < bytes.length; i += 32768) binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
    return btoa(binary);
  };
  const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
  let engine: Promise<void> = Promise.resolve();
  w.hoshipal.core.invoke = async (cmd, args) => {
    if (cmd !== "generate_tts_speech") return fake(cmd, args);
    const text = String(args.text ?? "");
    const chars = Array.from(text).filter((c) => /[\p{L}\p{N}]/u.test(c)).length;
    const seconds = model.edges + chars * model.perChar;
    await sleep(30); // audio_query
    // Synthesis: one request at a time.
    const turn = engine.then(() => sleep(200 * seconds));
    engine = turn;
    await turn;
    return { audio_base64: wavBase64(seconds), mime_type: "audio/wav", visemes: null };
  };
}

interface Reply {
  firstAudioMs: number;
  largestGapMs: number;
  utterances: number;
}

async function speakOnce(browser: Browser, url: string, text: string): Promise<Reply> {
  const { context, page } = await openApp(browser, url, {
    scenario: { replies: happyReplies({ send_text_message: { result: { assistant_text: text } } }) },
  });
  try {
    await page.evaluate(installEngineModel, { perChar: SECONDS_PER_CHAR, edges: EDGE_SECONDS });
    await page.waitForFunction(() => document.documentElement.dataset.audio === "ready");
    await page.fill("#text-input", "おはよう");
    await page.click("#send-btn");
    const times = await page.waitForFunction(
      () => {
        const all = (window as unknown as { hoshipalDebug: { replyTimes(): Record<string, number | null>[] } }).hoshipalDebug.replyTimes();
        const t = all[all.length - 1];
        return t !== undefined && t.lastEnded !== null && (document.querySelector(".app") as HTMLElement).dataset.uiState === "idle" ? t : null;
      },
      undefined,
      { timeout: 60_000, polling: 50 },
    );
    const t = (await times.jsonValue()) as Record<string, number>;
    return { firstAudioMs: t.firstAudio - t.sent, largestGapMs: t.largestGapMs ?? 0, utterances: t.utterances };
  } finally {
    await context.close();
  }
}

export async function run(): Promise<void> {
  console.log(`# Speech benchmark (${loadLine()})`);
  console.log(`utterances: ${JSON.stringify(splitUtterances(REPLY))}`);
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    await speakOnce(browser, server.url, REPLY); // warm-up
    const results: Record<string, Reply[]> = { chunked: [], whole: [] };
    for (let i = 0; i < RUNS; i++) {
      results.whole.push(await speakOnce(browser, server.url, WHOLE));
      results.chunked.push(await speakOnce(browser, server.url, REPLY));
    }
    const first = (k: string) => median(results[k].map((r) => r.firstAudioMs));
    const rows = ["whole", "chunked"].map((k) => [
      k,
      results[k][0].utterances,
      fixed(first(k)) + " ms",
      fixed(Math.min(...results[k].map((r) => r.firstAudioMs))) + " ms",
      fixed(Math.max(...results[k].map((r) => r.firstAudioMs))) + " ms",
      fixed(Math.max(...results[k].map((r) => r.largestGapMs))) + " ms",
    ]);
    printTable(
      `Send → first audio and the largest gap between utterances, ${RUNS} replies each (engine: 30 ms query, synthesis 0.2 × audio, one at a time)`,
      ["path", "utterances", "first audio (median)", "min", "max", "largest gap (max)"],
      rows,
    );
    console.log(`chunked / whole, first audio: ${(first("chunked") / first("whole")).toFixed(2)} (goal ≤ 0.4); largest gap goal ≤ 150 ms`);
  } finally {
    await browser.close();
    await server.close();
  }
}
