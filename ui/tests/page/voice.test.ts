import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  calls,
  clearCalls,
  commandNames,
  happyReplies,
  logTexts,
  release,
  setReply,
  setUpPageTests,
  testWavBase64,
  uiState,
} from "./harness";

const suite = setUpPageTests();

/**
 * Records what the page does with Web Audio: node connections, buffer-source starts and stops,
 * the output gain's value, and the level the analyser reports.
 */
function instrumentAudio(): void {
  const log: string[] = [];
  const levels: number[] = [];
  const gains: GainNode[] = [];
  (window as unknown as Record<string, unknown>).__audio = { log, levels, gains };
  const connect = AudioNode.prototype.connect as (this: AudioNode, ...a: unknown[]) => unknown;
  AudioNode.prototype.connect = function (this: AudioNode, ...args: unknown[]) {
    const target = args[0] as object;
    log.push(`connect ${this.constructor.name} -> ${target.constructor.name}`);
    if (this instanceof GainNode && !gains.includes(this)) gains.push(this);
    return connect.apply(this, args);
  } as typeof AudioNode.prototype.connect;
  let n = 0;
  const ids = new WeakMap<object, number>();
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (this: AudioBufferSourceNode, ...args: number[]) {
    ids.set(this, ++n);
    log.push(`start #${n}`);
    return start.apply(this, args as []);
  };
  const stop = AudioBufferSourceNode.prototype.stop;
  AudioBufferSourceNode.prototype.stop = function (this: AudioBufferSourceNode, ...args: number[]) {
    log.push(`stop #${ids.get(this)}`);
    return stop.apply(this, args as []);
  };
  const read = AnalyserNode.prototype.getByteTimeDomainData;
  AnalyserNode.prototype.getByteTimeDomainData = function (this: AnalyserNode, array: Uint8Array<ArrayBuffer>) {
    read.call(this, array);
    let sum = 0;
    for (let i = 0; i < array.length; i++) sum += ((array[i] - 128) / 128) ** 2;
    levels.push(Math.sqrt(sum / array.length));
  };
}

interface AudioRecord {
  log: string[];
  levels: number[];
  gainValues: number[];
}

async function audioRecord(page: Page): Promise<AudioRecord> {
  return page.evaluate(() => {
    const a = (window as unknown as { __audio: { log: string[]; levels: number[]; gains: GainNode[] } }).__audio;
    return { log: [...a.log], levels: [...a.levels], gainValues: a.gains.map((g) => g.gain.value) };
  });
}

/**
 * Waits until the page has set up its sound output (with one silent buffer straight into the
 * output gain, before any reply), then forgets what that recorded, so the log holds the replies.
 */
async function afterAudioWarmUp(page: Page): Promise<void> {
  await page.waitForFunction(() => document.documentElement.dataset.audio === "ready");
  const rec = await audioRecord(page);
  expect(rec.log).toEqual([
    "connect GainNode -> AudioDestinationNode",
    "connect AudioBufferSourceNode -> GainNode",
    "start #1",
  ]);
  await page.evaluate(() => {
    const a = (window as unknown as { __audio: { log: string[]; levels: number[] } }).__audio;
    a.log.length = 0;
    a.levels.length = 0;
  });
}

async function waitForIdleAfter(page: Page, predicate: string): Promise<void> {
  await page.waitForFunction(
    (sel) =>
      document.querySelector(sel) !== null &&
      (document.querySelector(".app") as HTMLElement).dataset.uiState === "idle",
    predicate,
  );
}

describe("reply playback", () => {
  it("plays through the analyser into the output gain, and a muted reply still moves the mouth", async () => {
    const { context, page } = await suite.open({
      init: [instrumentAudio],
      storage: { "mirunel.audio.mute": "1", "mirunel.audio.volume": "0.6" },
    });
    await afterAudioWarmUp(page);
    await page.fill("#text-input", "歌って");
    await page.click("#send-btn");
    await waitForIdleAfter(page, "#chat-log .msg.assistant");
    const rec = await audioRecord(page);
    expect(rec.log).toContain("connect AudioBufferSourceNode -> AnalyserNode");
    expect(rec.log).toContain("connect AnalyserNode -> GainNode");
    // The output gain the warm-up connected is the one the reply plays into.
    expect(rec.log).not.toContain("connect GainNode -> AudioDestinationNode");
    expect(rec.log).not.toContain("connect AudioBufferSourceNode -> GainNode");
    expect(rec.log.filter((l) => l.startsWith("start"))).toEqual(["start #2"]);
    // Muted: nothing is heard...
    expect(rec.gainValues).toEqual([0]);
    // ...but the analyser, before the gain, measured the sound.
    expect(Math.max(...rec.levels)).toBeGreaterThan(0.2);

    await page.click("#settings-btn");
    await page.click("#mute-btn");
    const [gain] = (await audioRecord(page)).gainValues;
    expect(gain).toBeCloseTo(0.6, 6);
    await context.close();
  });

  it("a second reply stops the first before it starts", async () => {
    const long = testWavBase64(3);
    const { context, page } = await suite.open({
      init: [instrumentAudio],
      scenario: { replies: happyReplies({ generate_tts_speech: { result: { audio_base64: long, mime_type: "audio/wav", visemes: null } } }) },
    });
    await afterAudioWarmUp(page);
    await page.fill("#text-input", "ひとつめ");
    await page.click("#send-btn");
    await page.waitForFunction(() =>
      (window as unknown as { __audio: { log: string[] } }).__audio.log.includes("start #2"),
    );
    expect(await uiState(page)).toBe("speaking");
    await page.fill("#text-input", "ふたつめ");
    await page.click("#send-btn");
    await page.waitForFunction(() =>
      (window as unknown as { __audio: { log: string[] } }).__audio.log.includes("start #3"),
    );
    const starts = (await audioRecord(page)).log.filter((l) => /^(start|stop)/.test(l));
    expect(starts.slice(0, 3)).toEqual(["start #2", "stop #2", "start #3"]);
    // The first reply's end does not cut the second one off.
    await page.waitForTimeout(300);
    expect((await audioRecord(page)).log).not.toContain("stop #3");
    await context.close();
  });
});

describe("voice input", () => {
  it("records the microphone, sends the recorder's type and the transcript goes through the send flow", async () => {
    const { context, page } = await suite.open({
      scenario: { replies: happyReplies({ transcribe_audio: { result: "おはよう", hold: true } }) },
    });
    await clearCalls(page);
    await page.click("#mic-btn");
    await page.waitForFunction(() => document.getElementById("mic-btn")!.textContent === "■");
    expect(await uiState(page)).toBe("listening");
    expect(await commandNames(page)).toEqual(["stop_speaking"]);
    await page.waitForTimeout(700);
    await page.click("#mic-btn");
    expect(await page.textContent("#mic-btn")).toBe("🎙");
    await page.waitForFunction(() =>
      (window as unknown as { __fake: { held: unknown[] } }).__fake.held.length > 0,
    );
    expect(await uiState(page)).toBe("thinking");
    await release(page, "transcribe_audio");
    await waitForIdleAfter(page, "#chat-log .msg.assistant");

    const c = await calls(page);
    expect(c.map((x) => x.cmd)).toEqual([
      "stop_speaking",
      "transcribe_audio",
      "proxy_get_account_status",
      "send_text_message",
      "generate_tts_speech",
    ]);
    const req = (c[1].args as { req: { audio_base64: string; mime_type: string } }).req;
    expect(Object.keys(req)).toEqual(["audio_base64", "mime_type"]);
    expect(req.mime_type).toBe("audio/webm");
    const bytes = Buffer.from(req.audio_base64, "base64");
    expect(bytes.length).toBeGreaterThan(100);
    expect(bytes.subarray(0, 4).toString("hex")).toBe("1a45dfa3");
    expect(Buffer.from(bytes).toString("base64")).toBe(req.audio_base64);
    expect(c[3].args).toEqual({ text: "おはよう" });
    expect((await logTexts(page)).map((m) => m.text)).toEqual(["おはよう", "やあ、ミルネルだよ。"]);
    await context.close();
  });

  async function recordOnce(page: Page): Promise<void> {
    await page.click("#mic-btn");
    await page.waitForFunction(() => document.getElementById("mic-btn")!.textContent === "■");
    await page.waitForTimeout(300);
    await page.click("#mic-btn");
  }

  const outcomes: [string, { result: unknown } | { error: string }, string, boolean][] = [
    ["a blank transcript", { result: "  \n " }, "（聞き取れなかったみたい…もう一回お願い）", false],
    [
      "an authentication failure",
      { error: "http status 401: missing proxy credentials" },
      "エラー: 認証が必要です。アカウント設定を確認してください。",
      true,
    ],
    ["a failure in a longer number", { error: "http status 4401: odd" }, "音声認識エラー: http status 4401: odd", false],
    [
      "the daily limit, read as the chat reads it,",
      { error: "http status 429: Daily limit exceeded" },
      "エラー: 1日の利用回数上限に達しました。明日また試してください。",
      false,
    ],
    [
      "any other failure",
      { error: "unsupported mime type: audio/webm" },
      "音声認識エラー: unsupported mime type: audio/webm",
      false,
    ],
  ];

  it.each(outcomes)("%s is reported in the log", async (_name, reply, shown, gateAgain) => {
    const { context, page } = await suite.open();
    await setReply(page, "transcribe_audio", reply);
    await clearCalls(page);
    await recordOnce(page);
    await waitForIdleAfter(page, "#chat-log .msg.assistant");
    expect(await logTexts(page)).toEqual([{ cls: "msg assistant", text: shown }]);
    const names = await commandNames(page);
    expect(names).not.toContain("send_text_message");
    expect(names.includes("proxy_get_account_status")).toBe(gateAgain);
    await context.close();
  });

  it("does not record when local speech cannot be stopped", async () => {
    const { context, page } = await suite.open();
    await setReply(page, "stop_speaking", { error: "io error: kill failed" });
    await page.click("#mic-btn");
    await page.waitForSelector("#chat-log .msg.assistant");
    expect(await logTexts(page)).toEqual([{ cls: "msg assistant", text: "音声停止エラー: io error: kill failed" }]);
    expect(await page.textContent("#mic-btn")).toBe("🎙");
    expect(await uiState(page)).toBe("idle");
    await context.close();
  });

  it("reports a refused microphone and returns to idle", async () => {
    const { context, page } = await suite.open({
      init: [
        () => {
          navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("Permission denied", "NotAllowedError"));
        },
      ],
    });
    await page.click("#mic-btn");
    await page.waitForSelector("#chat-log .msg.assistant");
    expect(await logTexts(page)).toEqual([
      { cls: "msg assistant", text: "マイクを使用できません: NotAllowedError: Permission denied" },
    ]);
    expect(await uiState(page)).toBe("idle");
    expect(await page.textContent("#mic-btn")).toBe("🎙");
    await context.close();
  });

  /** Keeps every microphone stream the page asks for, so a test can see whether it was let go. */
  function keepStreams(): void {
    const streams: MediaStream[] = [];
    (window as unknown as { __streams: MediaStream[] }).__streams = streams;
    const get = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (c) => {
      const s = await get(c);
      streams.push(s);
      return s;
    };
  }

  const micView = (page: Page) =>
    page.evaluate(() => ({
      state: (document.querySelector(".app") as HTMLElement).dataset.uiState,
      label: document.getElementById("mic-btn")!.textContent,
      pulsing: getComputedStyle(document.getElementById("mic-btn")!).animationName,
      micLive: (window as unknown as { __streams: MediaStream[] }).__streams.some((s) =>
        s.getTracks().some((t) => t.readyState === "live"),
      ),
    }));

  async function startMic(page: Page): Promise<void> {
    await page.click("#mic-btn");
    await page.waitForFunction(() => document.getElementById("mic-btn")!.textContent === "■");
  }

  const RECORDING = { state: "listening", label: "■", pulsing: "listening", micLive: true };

  it("stays listening while a typed reply arrives, is spoken and ends during the recording", async () => {
    const { context, page } = await suite.open({
      init: [keepStreams],
      scenario: { replies: happyReplies({ send_text_message: { result: { assistant_text: "へんじ" }, hold: true } }) },
    });
    await page.fill("#text-input", "しつもん");
    await page.click("#send-btn");
    await page.waitForSelector("#chat-log .typing");
    await startMic(page);
    expect(await micView(page)).toEqual(RECORDING);
    await release(page, "send_text_message");
    await page.waitForSelector("#chat-log .msg.assistant:not(.typing)");
    await page.waitForTimeout(1500); // the 0.4 s reply has been played and its send has ended
    expect(await micView(page)).toEqual(RECORDING);

    await setReply(page, "send_text_message", { result: { assistant_text: "へんじ" } });
    await page.click("#mic-btn");
    await page.waitForFunction(() => document.querySelectorAll("#chat-log .msg.assistant:not(.typing)").length === 2);
    await page.waitForFunction(() => (document.querySelector(".app") as HTMLElement).dataset.uiState === "idle");
    expect((await logTexts(page)).map((m) => m.text)).toEqual(["しつもん", "へんじ", "おはよう", "へんじ"]);
    await context.close();
  });

  it("stays listening when the previous recording's transcription ends during the next one", async () => {
    const { context, page } = await suite.open({
      init: [keepStreams],
      scenario: { replies: happyReplies({ transcribe_audio: { result: "  ", hold: true } }) },
    });
    await startMic(page);
    await page.waitForTimeout(300);
    await page.click("#mic-btn");
    await page.waitForFunction(() => (window as unknown as { __fake: { held: unknown[] } }).__fake.held.length > 0);
    await startMic(page);
    await release(page, "transcribe_audio");
    await page.waitForSelector("#chat-log .msg.assistant");
    await page.waitForTimeout(300);
    expect(await micView(page)).toEqual(RECORDING);
    await context.close();
  });

  it("stops the recording, sending nothing, when the account gate locks the composer meanwhile", async () => {
    const { context, page } = await suite.open({
      init: [keepStreams],
      scenario: {
        replies: happyReplies({ send_text_message: { error: "http status 401: Unauthorized", hold: true } }),
      },
    });
    await page.fill("#text-input", "ねえ");
    await page.click("#send-btn");
    await page.waitForSelector("#chat-log .typing");
    await startMic(page);
    // The stored account is refused now: the gate that follows the 401 locks the composer.
    await setReply(page, "proxy_validate_stored", { result: false });
    await clearCalls(page);
    await release(page, "send_text_message");
    await page.waitForFunction(() => (document.getElementById("mic-btn") as HTMLButtonElement).disabled);
    await page.waitForTimeout(500);
    expect(await micView(page)).toEqual({ state: "idle", label: "🎙", pulsing: "none", micLive: false });
    expect(await commandNames(page)).not.toContain("transcribe_audio");
    expect(await page.$eval("#auth-overlay", (e) => e.classList.contains("hidden"))).toBe(false);
    expect((await logTexts(page)).map((m) => m.text)).toEqual(["ねえ", "エラー: 認証が必要です。アカウント設定を確認してください。"]);
    await context.close();
  });

  it("is locked together with the text input by the account gate", async () => {
    const { context, page } = await suite.open({
      scenario: { replies: happyReplies({ proxy_get_account_status: { result: { has_credentials: false, account_id: null } } }) },
    });
    expect(await page.$eval("#mic-btn", (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await context.close();
  });
});
