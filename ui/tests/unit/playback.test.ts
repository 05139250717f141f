import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A minimal Web Audio stand-in: enough to check how the graph is wired and what the measuring
// loop reads. The analyser reports a full-scale square wave while its source plays.

class FakeNode {
  readonly outputs: FakeNode[] = [];
  constructor(readonly kind: string) {}
  connect(node: FakeNode): FakeNode {
    this.outputs.push(node);
    return node;
  }
  disconnect(): void {
    this.outputs.length = 0;
  }
}

class FakeGain extends FakeNode {
  readonly gain = { value: 1 };
  constructor() {
    super("gain");
  }
}

class FakeSource extends FakeNode {
  buffer: unknown = null;
  started = false;
  /** The audio-clock time it was scheduled to start at. */
  startAt: number | undefined;
  stopped = false;
  private readonly listeners: (() => void)[] = [];
  constructor() {
    super("source");
  }
  addEventListener(_type: "ended", fn: () => void): void {
    this.listeners.push(fn);
  }
  start(when?: number): void {
    this.started = true;
    this.startAt = when;
  }
  stop(): void {
    if (!this.started) throw new Error("InvalidStateError");
    this.stopped = true;
    queueMicrotask(() => this.end());
  }
  /** The natural end of the sound. */
  end(): void {
    for (const fn of this.listeners.splice(0)) fn();
  }
}

class FakeAnalyser extends FakeNode {
  fftSize = 2048;
  smoothingTimeConstant = 0.8;
  constructor(private readonly ctx: FakeContext) {
    super("analyser");
  }
  getByteTimeDomainData(out: Uint8Array): void {
    const playing = this.ctx.sources.some((s) => s.started && !s.stopped && s.outputs.includes(this));
    for (let i = 0; i < out.length; i++) out[i] = playing ? (i % 2 ? 255 : 0) : 128;
  }
}

class FakeContext {
  static instances: FakeContext[] = [];
  static startState: "running" | "suspended" = "running";
  static resumes = true;
  state: string = FakeContext.startState;
  currentTime = 0;
  baseLatency = 0.01;
  readonly destination = new FakeNode("destination");
  readonly gains: FakeGain[] = [];
  readonly sources: FakeSource[] = [];
  readonly analysers: FakeAnalyser[] = [];
  readonly decoded: ArrayBuffer[] = [];
  constructor() {
    FakeContext.instances.push(this);
  }
  resume(): Promise<void> {
    if (!FakeContext.resumes) return new Promise(() => {});
    this.state = "running";
    return Promise.resolve();
  }
  createGain(): FakeGain {
    const g = new FakeGain();
    this.gains.push(g);
    return g;
  }
  createBufferSource(): FakeSource {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  createAnalyser(): FakeAnalyser {
    const a = new FakeAnalyser(this);
    this.analysers.push(a);
    return a;
  }
  async decodeAudioData(data: ArrayBuffer): Promise<object> {
    this.decoded.push(data);
    if (new Uint8Array(data)[0] !== 0x52) throw new Error("EncodingError: Unable to decode audio data");
    return { duration: 0.5 };
  }
}

const WAV = new Uint8Array([0x52, 0x49, 0x46, 0x46, 1, 2, 3]);
const g = globalThis as Record<string, unknown>;
let frames: (() => void)[] = [];

function runFrame(): void {
  const pending = frames;
  frames = [];
  for (const f of pending) f();
}

/** Lets every pending promise chain run (a macrotask comes after all microtasks). */
function drain(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

async function setup() {
  vi.resetModules();
  const hook = await import("../../src/avatarHook");
  const playback = await import("../../src/playback");
  const avatar = {
    setSpeaking: vi.fn(),
    setMouth: vi.fn(),
    setPhoneme: vi.fn(),
    setViseme: vi.fn(),
    loadModel: vi.fn(async () => {}),
    toModelSource: vi.fn((url: string) => ({ url, kind: "vrm" as const })),
  };
  await hook.startAvatar(() => avatar);
  return { playback, avatar };
}

beforeEach(() => {
  FakeContext.instances = [];
  FakeContext.startState = "running";
  FakeContext.resumes = true;
  frames = [];
  g.AudioContext = FakeContext;
  g.requestAnimationFrame = (f: () => void) => frames.push(f);
});

afterEach(() => {
  vi.useRealTimers();
  delete g.AudioContext;
  delete g.requestAnimationFrame;
});

describe("primeAudioOutput", () => {
  it("starts the one output at the gesture, and a later reply plays through it", async () => {
    FakeContext.startState = "suspended";
    const { playback } = await setup();
    playback.primeAudioOutput();
    expect(FakeContext.instances).toHaveLength(1);
    await settle();
    expect(FakeContext.instances[0].state).toBe("running");
    playback.primeAudioOutput();
    expect(FakeContext.instances).toHaveLength(1);

    // The gesture's context no longer needs a resume: even one that would hang is not asked.
    FakeContext.resumes = false;
    const done = playback.playSpeech(WAV);
    await settle();
    const ctx = FakeContext.instances[0];
    expect(FakeContext.instances).toHaveLength(1);
    expect(ctx.sources).toHaveLength(1);
    expect(ctx.sources[0].started).toBe(true);
    ctx.sources[0].end();
    await done;
  });

  it("does nothing and throws nothing without Web Audio", async () => {
    delete g.AudioContext;
    const { playback } = await setup();
    expect(() => playback.primeAudioOutput()).not.toThrow();
  });
});

describe("warmAudioOutput", () => {
  it("sets up the output, the decoder and the gain with silence, and the first reply reuses them", async () => {
    FakeContext.startState = "suspended";
    const { playback, avatar } = await setup();
    const warm = playback.warmAudioOutput();
    await settle();
    const ctx = FakeContext.instances[0];
    expect(ctx.state).toBe("running");
    expect(ctx.decoded).toHaveLength(1);
    const [gain] = ctx.gains;
    expect(gain.outputs).toEqual([ctx.destination]);
    const [silence] = ctx.sources;
    expect(silence.started).toBe(true);
    // Straight into the output: no analyser, so the mouth never moves for it.
    expect(silence.outputs).toEqual([gain]);
    silence.end();
    await warm;
    expect(silence.outputs).toEqual([]);
    expect(avatar.setMouth).not.toHaveBeenCalled();
    expect(playback.isPlaying()).toBe(false);

    const done = playback.playSpeech(WAV);
    await settle();
    expect(FakeContext.instances).toHaveLength(1);
    expect(ctx.gains).toHaveLength(1);
    expect(ctx.analysers[0].outputs).toEqual([gain]);
    ctx.sources[1].end();
    await done;
  });

  it("decodes a silent WAV: a PCM header with the right sizes, then only zero samples", async () => {
    const { playback } = await setup();
    const wav = playback.silentWav(0.01, 8000);
    const view = new DataView(wav.buffer);
    const text = (at: number) => String.fromCharCode(...wav.slice(at, at + 4));
    expect([text(0), text(8), text(12), text(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(view.getUint32(4, true)).toBe(wav.length - 8);
    expect(view.getUint32(24, true)).toBe(8000);
    expect(view.getUint32(40, true)).toBe(160);
    expect(wav.length).toBe(44 + 160);
    expect(wav.slice(44).every((b) => b === 0)).toBe(true);
  });

  it("resolves without Web Audio, and without playing when the output never starts", async () => {
    delete g.AudioContext;
    let { playback } = await setup();
    await expect(playback.warmAudioOutput()).resolves.toBeUndefined();

    vi.useFakeTimers();
    g.AudioContext = FakeContext;
    FakeContext.startState = "suspended";
    FakeContext.resumes = false;
    ({ playback } = await setup());
    const warm = playback.warmAudioOutput();
    await vi.advanceTimersByTimeAsync(2500);
    await expect(warm).resolves.toBeUndefined();
    // The decoder was still set up; nothing was started on an output that does not run.
    expect(FakeContext.instances[0].decoded).toHaveLength(1);
    expect(FakeContext.instances[0].sources).toHaveLength(0);
  });
});

describe("playSpeech", () => {
  it("plays through analyser then output gain, and the mouth follows the level", async () => {
    const { playback, avatar } = await setup();
    const done = playback.playSpeech(WAV);
    await settle();
    const ctx = FakeContext.instances[0];
    const [source] = ctx.sources;
    const [analyser] = ctx.analysers;
    const [gain] = ctx.gains;
    expect(source.outputs).toEqual([analyser]);
    expect(analyser.outputs).toEqual([gain]);
    expect(gain.outputs).toEqual([ctx.destination]);
    expect(analyser.fftSize).toBe(1024);
    expect(analyser.smoothingTimeConstant).toBe(0.7);
    expect(gain.gain.value).toBe(0.8);

    runFrame();
    expect(avatar.setMouth).toHaveBeenLastCalledWith(0.55);
    expect(["aa", "ih", "ou", "ee", "oh"]).toContain(avatar.setPhoneme.mock.lastCall?.[0]);

    source.end();
    await done;
    expect(avatar.setMouth).toHaveBeenLastCalledWith(0);
    expect(playback.isPlaying()).toBe(false);
    // The loop stops with the playback.
    runFrame();
    expect(frames).toHaveLength(0);
  });

  it("gives the decoder a copy of the bytes", async () => {
    const { playback } = await setup();
    const bytes = WAV.slice();
    const done = playback.playSpeech(bytes);
    await settle();
    const ctx = FakeContext.instances[0];
    expect(ctx.decoded[0]).not.toBe(bytes.buffer);
    expect(new Uint8Array(ctx.decoded[0])).toEqual(bytes);
    ctx.sources[0].end();
    await done;
  });

  it("is silent while muted, but the mouth still moves", async () => {
    const { playback, avatar } = await setup();
    playback.setPlaybackMuted(true);
    const done = playback.playSpeech(WAV);
    await settle();
    const ctx = FakeContext.instances[0];
    expect(ctx.gains[0].gain.value).toBe(0);
    runFrame();
    expect(avatar.setMouth).toHaveBeenLastCalledWith(0.55);
    playback.setPlaybackMuted(false);
    expect(ctx.gains[0].gain.value).toBe(0.8);
    playback.setPlaybackVolume(0.3);
    expect(ctx.gains[0].gain.value).toBe(0.3);
    ctx.sources[0].end();
    await done;
  });

  it("keeps one context and one output gain for every playback", async () => {
    const { playback } = await setup();
    for (let i = 0; i < 3; i++) {
      const done = playback.playSpeech(WAV);
      await settle();
      FakeContext.instances[0].sources[i].end();
      await done;
    }
    expect(FakeContext.instances).toHaveLength(1);
    expect(FakeContext.instances[0].gains).toHaveLength(1);
  });

  it("a second reply stops the first at once and closes the mouth before it starts", async () => {
    const { playback, avatar } = await setup();
    const first = playback.playSpeech(WAV);
    await settle();
    const ctx = FakeContext.instances[0];
    runFrame();
    avatar.setMouth.mockClear();
    const second = playback.playSpeech(WAV);
    expect(ctx.sources[0].stopped).toBe(true);
    expect(avatar.setMouth).toHaveBeenCalledWith(0);
    await first;
    await settle();
    // The first one's end must not stop the second.
    expect(ctx.sources[1].started).toBe(true);
    expect(ctx.sources[1].stopped).toBe(false);
    expect(playback.isPlaying()).toBe(true);
    ctx.sources[1].end();
    await second;
  });

  it("stopPlayback ends the playback and closes the mouth, also when nothing plays", async () => {
    const { playback, avatar } = await setup();
    playback.stopPlayback();
    expect(avatar.setMouth).toHaveBeenLastCalledWith(0);
    const done = playback.playSpeech(WAV);
    await settle();
    playback.stopPlayback();
    await done;
    expect(FakeContext.instances[0].sources[0].stopped).toBe(true);
    expect(avatar.setMouth).toHaveBeenLastCalledWith(0);
  });

  it("rejects when the audio cannot be decoded", async () => {
    const { playback } = await setup();
    await expect(playback.playSpeech(new Uint8Array([1, 2, 3]))).rejects.toThrow(/decode/);
    expect(playback.isPlaying()).toBe(false);
  });

  it("resumes a suspended context before playing", async () => {
    FakeContext.startState = "suspended";
    const { playback } = await setup();
    const done = playback.playSpeech(WAV);
    await settle();
    const ctx = FakeContext.instances[0];
    expect(ctx.state).toBe("running");
    expect(ctx.sources[0].started).toBe(true);
    ctx.sources[0].end();
    await done;
  });

  it("gives up instead of hanging when the context never resumes (no audio device)", async () => {
    vi.useFakeTimers();
    FakeContext.startState = "suspended";
    FakeContext.resumes = false;
    const { playback } = await setup();
    const done = playback.playSpeech(WAV);
    await vi.advanceTimersByTimeAsync(2500);
    await expect(done).resolves.toBeUndefined();
    expect(FakeContext.instances[0].sources).toHaveLength(0);
  });

  it("works without an avatar", async () => {
    vi.resetModules();
    const hook = await import("../../src/avatarHook");
    const playback = await import("../../src/playback");
    await hook.startAvatar(() => {
      throw new Error("avatar not built");
    });
    expect(hook.getAvatar()).toBeNull();
    const done = playback.playSpeech(WAV);
    await settle();
    runFrame();
    FakeContext.instances[0].sources[0].end();
    await expect(done).resolves.toBeUndefined();
  });
});

describe("speech stream", () => {
  it("schedules each utterance where the one before ends, through one analyser, and ends after the last", async () => {
    const { playback, avatar } = await setup();
    const stream = playback.openSpeechStream();
    await stream.append(WAV);
    const ctx = FakeContext.instances[0];
    ctx.currentTime = 0.1;
    await stream.append(WAV);
    await stream.append(WAV);
    stream.close();
    expect(ctx.sources.map((s) => s.startAt)).toEqual([0, 0.5, 1.0]);
    expect(ctx.analysers).toHaveLength(1);
    expect(ctx.sources.every((s) => s.outputs[0] === ctx.analysers[0])).toBe(true);
    expect(ctx.analysers[0].outputs).toEqual([ctx.gains[0]]);
    expect(stream.queued).toBe(3);

    let ended = false;
    void stream.ended.then(() => (ended = true));
    ctx.sources[0].end();
    ctx.sources[1].end();
    await settle();
    expect(ended).toBe(false);
    expect(playback.isPlaying()).toBe(true);
    ctx.sources[2].end();
    await settle();
    expect(ended).toBe(true);
    expect(playback.isPlaying()).toBe(false);
    expect(avatar.setMouth).toHaveBeenLastCalledWith(0);
    expect(stream.times.largestGapMs).toBe(0);
  });

  it("starts an utterance that comes after the one before has ended at once, and counts the gap", async () => {
    const { playback } = await setup();
    const stream = playback.openSpeechStream();
    await stream.append(WAV);
    const ctx = FakeContext.instances[0];
    ctx.sources[0].end();
    ctx.currentTime = 0.62;
    await stream.append(WAV);
    expect(ctx.sources[1].startAt).toBe(0.62);
    expect(stream.times.largestGapMs).toBeCloseTo(120, 6);
    stream.close();
    ctx.sources[1].end();
    await stream.ended;
  });

  it("waitForRoom holds the synthesis back until the playing utterance ends", async () => {
    const { playback } = await setup();
    const stream = playback.openSpeechStream();
    await stream.append(WAV);
    await stream.append(WAV);
    let room = false;
    void stream.waitForRoom(1).then(() => (room = true));
    await settle();
    expect(room).toBe(false);
    FakeContext.instances[0].sources[0].end();
    await settle();
    expect(room).toBe(true);
    // A stop frees every waiter.
    let freed = false;
    void stream.waitForRoom(0).then(() => (freed = true));
    playback.stopPlayback();
    await settle();
    expect(freed).toBe(true);
  });

  it("a stop silences every scheduled utterance, and a later append or a late decode plays nothing", async () => {
    const { playback } = await setup();
    const stream = playback.openSpeechStream();
    await stream.append(WAV);
    await stream.append(WAV);
    const ctx = FakeContext.instances[0];
    const late = stream.append(WAV); // still decoding when the stop comes
    playback.stopPlayback();
    await late;
    await stream.append(WAV);
    await stream.ended;
    expect(stream.done).toBe(true);
    expect(ctx.sources).toHaveLength(2);
    expect(ctx.sources.every((s) => s.stopped)).toBe(true);
  });

  it("names the mouth shape of the timeline heard on the audio clock, and none without a timeline", async () => {
    const { playback, avatar } = await setup();
    const spans = [
      { start: 0, duration: 0.1, viseme: "closed" as const },
      { start: 0.1, duration: 0.2, viseme: "aa" as const },
      { start: 0.3, duration: 0.1, viseme: "ih" as const },
    ];
    const stream = playback.openSpeechStream();
    await stream.append(WAV, spans); // heard from 0 to 0.5
    await stream.append(WAV); // from 0.5 to 1.0, without a timeline
    await stream.append(WAV, spans); // from 1.0
    expect([0.05, 0.15, 0.35, 0.45, 0.6, 1.2].map((t) => stream.visemeAt(t))).toEqual([
      "closed", "aa", "ih", "closed", null, "aa",
    ]);

    // The measuring loop reads the clock less what the output has not yet played (10 ms here).
    const again = playback.openSpeechStream();
    await again.append(WAV, spans);
    const ctx = FakeContext.instances[0];
    for (const [now, heard] of [[0.105, "closed"], [0.115, "aa"], [0.305, "aa"], [0.315, "ih"]] as const) {
      ctx.currentTime = now;
      runFrame();
      expect(avatar.setViseme, `at ${now}`).toHaveBeenLastCalledWith(heard);
    }
    playback.stopPlayback();
    expect(avatar.setViseme).toHaveBeenLastCalledWith(null);
    expect(avatar.setMouth).toHaveBeenLastCalledWith(0);
  });

  it("tells which utterance the ear hears and how far into it, now or a moment ago, for the debug access", async () => {
    const { playback } = await setup();
    const spans = [
      { start: 0, duration: 0.2, viseme: "closed" as const },
      { start: 0.2, duration: 0.3, viseme: "oh" as const },
    ];
    expect(playback.heardAt()).toBeNull();
    const stream = playback.openSpeechStream();
    await stream.append(WAV, spans); // 0 to 0.5 on the audio clock
    await stream.append(WAV); // 0.5 to 1.0, without a timeline
    const ctx = FakeContext.instances[0];
    // [audio clock, seconds ago, heard]: the ear is 10 ms (baseLatency) behind the clock.
    const cases: [number, number, [number, number, string | null] | null][] = [
      [0.005, 0, null],
      [0.11, 0, [0, 0.1, "closed"]],
      [0.31, 0, [0, 0.3, "oh"]],
      [0.71, 0, [1, 0.2, null]],
      [0.71, 0.3, [0, 0.4, "oh"]],
      [0.71, 0.8, null],
    ];
    const now = performance.now();
    vi.spyOn(performance, "now").mockReturnValue(now);
    for (const [clock, ago, heard] of cases) {
      ctx.currentTime = clock;
      const got = playback.heardAt(now - ago * 1000);
      if (heard === null) expect(got, `at ${clock} - ${ago}`).toBeNull();
      else {
        expect(got?.viseme, `at ${clock} - ${ago}`).toBe(heard[2]);
        expect(got?.position.utterance, `at ${clock} - ${ago}`).toBe(heard[0]);
        expect(got?.position.offset, `at ${clock} - ${ago}`).toBeCloseTo(heard[1], 9);
      }
    }
    expect(playback.heardAt(Number.NaN)).toBeNull();

    // A moment at which the mouth loop measured is taken as it measured it, even when the audio
    // clock has jumped since: 0.31 was heard as 0.30 then.
    ctx.currentTime = 0.31;
    runFrame();
    ctx.currentTime = 0.9;
    vi.mocked(performance.now).mockReturnValue(now + 50);
    const measured = playback.heardAt(now);
    expect(measured?.viseme).toBe("oh");
    expect(measured?.position.offset).toBeCloseTo(0.3, 9);
    playback.stopPlayback();
    expect(playback.heardAt()).toBeNull();
    vi.restoreAllMocks();
  });

  it("hoshipalDebug.mouth() reads what is heard and what the avatar shows for which sound, and changes nothing", async () => {
    const { playback, avatar } = await setup();
    const debug = await import("../../src/debug");
    const target: Record<string, unknown> = {};
    debug.exposeDebugAccess(target);
    const access = target.hoshipalDebug as { mouth(): unknown; replyTimes(): unknown };
    expect(Object.isFrozen(access)).toBe(true);
    // An avatar without a model, then one that shows weights, drawn for a shape set 100 ms ago.
    expect(access.mouth()).toEqual({ heard: null, expressions: null, shown: null });
    const weights = { aa: 0.4, ih: 0, ou: 0, ee: 0, oh: 0 };
    const now = performance.now();
    vi.spyOn(performance, "now").mockReturnValue(now);
    (avatar as Record<string, unknown>).mouthShown = () => ({ weights, visemeSetAt: now - 100 });
    const stream = playback.openSpeechStream();
    await stream.append(WAV, [
      { start: 0, duration: 0.2, viseme: "aa" },
      { start: 0.2, duration: 0.3, viseme: "ee" },
    ]);
    avatar.setViseme.mockClear();
    FakeContext.instances[0].currentTime = 0.26;
    const reading = access.mouth() as Record<string, { position: { utterance: number; offset: number }; viseme: string }>;
    expect(reading.heard.viseme).toBe("ee");
    expect(reading.heard.position.utterance).toBe(0);
    expect(reading.heard.position.offset).toBeCloseTo(0.25, 9);
    expect(reading.shown.viseme).toBe("aa");
    expect(reading.shown.position.offset).toBeCloseTo(0.15, 9);
    expect(reading.expressions).toEqual(weights);
    expect(avatar.setViseme).not.toHaveBeenCalled();
    expect(stream.done).toBe(false);
    expect(access.replyTimes()).toEqual([]);
    vi.restoreAllMocks();
  });

  it("a latency the platform misreports never holds the mouth shut", async () => {
    const { playback, avatar } = await setup();
    const spans = [
      { start: 0, duration: 0.1, viseme: "closed" as const },
      { start: 0.1, duration: 0.3, viseme: "aa" as const },
    ];
    const stream = playback.openSpeechStream();
    await stream.append(WAV, spans); // 0 to 0.5 on the audio clock
    const ctx = FakeContext.instances[0] as FakeContext & { outputLatency?: number };
    // [baseLatency, outputLatency, audio clock]: the vowel is heard at 0.2 in every case; a
    // delay beyond MAX_HEARD_DELAY counts as that much.
    const cases: [number | undefined, number | undefined, number][] = [
      [undefined, undefined, 0.2],
      [Number.NaN, Number.POSITIVE_INFINITY, 0.2],
      [-3, -0.2, 0.2],
      [0, 0, 0.2],
      [0.003, 0, 0.203],
      [0.01, 0.05, 0.26],
      [0, 60, 0.2 + playback.MAX_HEARD_DELAY],
      [1e9, 1e9, 0.2 + playback.MAX_HEARD_DELAY],
    ];
    for (const [base, output, now] of cases) {
      (ctx as { baseLatency?: number }).baseLatency = base;
      ctx.outputLatency = output;
      ctx.currentTime = now;
      avatar.setViseme.mockClear();
      runFrame();
      expect(avatar.setViseme, `latencies ${base}, ${output}`).toHaveBeenLastCalledWith("aa");
    }
  });

  it("a newer stream stops the one before", async () => {
    const { playback } = await setup();
    const first = playback.openSpeechStream();
    await first.append(WAV);
    const second = playback.openSpeechStream();
    await first.ended;
    expect(first.done).toBe(true);
    expect(second.done).toBe(false);
    expect(FakeContext.instances[0].sources[0].stopped).toBe(true);
  });
});

describe("speakReply", () => {
  /** A fake core whose speech answers wait until the test lets them through. */
  function fakeCore(fail: Record<number, string> = {}) {
    const asked: string[] = [];
    const waiting: (() => void)[] = [];
    const invoke = vi.fn((cmd: string, args: { text: string }) => {
      expect(cmd).toBe("generate_tts_speech");
      const n = asked.push(args.text) - 1;
      return new Promise((resolve, reject) => {
        waiting.push(() =>
          n in fail ? reject(new Error(fail[n])) : resolve({ audio_base64: "UklGRg==", mime_type: "audio/wav", visemes: null }),
        );
      });
    });
    g.hoshipal = { core: { invoke } };
    return {
      asked,
      /** Lets the oldest waiting answer through, once the page has asked for it. */
      answer: async () => {
        await drain();
        const next = waiting.shift();
        if (next === undefined) throw new Error("no speech was asked for");
        next();
        await drain();
      },
    };
  }

  const TEXT = "ねえ、聞いてね。今日はいい天気だね、散歩に行こうか。お昼はおにぎりにしようね。どっちの具がいいかな？";

  afterEach(() => {
    delete g.hoshipal;
  });

  it("synthesizes in order, at most two ahead of playback, and finishes after the last", async () => {
    const { playback } = await setup();
    const { startReplyTimes } = await import("../../src/latency");
    const { speakReply } = await import("../../src/speech");
    const core = fakeCore();
    const stream = playback.openSpeechStream();
    const times = startReplyTimes();
    const spoken = speakReply(TEXT, stream, times);
    let ready = false;
    void spoken.ready.then(() => (ready = true));
    expect(times.utterances).toBe(4);
    await settle();
    expect(core.asked).toEqual(["ねえ、聞いてね。"]);
    await core.answer();
    expect(ready).toBe(true);
    expect(times.firstSynthesized).not.toBeNull();
    await core.answer();
    await core.answer();
    // Utterance 0 plays, 1 and 2 wait: the fourth is not asked for yet.
    expect(core.asked).toHaveLength(3);
    const ctx = FakeContext.instances[0];
    ctx.sources[0].end();
    await drain();
    expect(core.asked).toHaveLength(4);
    expect(core.asked.join("")).toBe(TEXT);
    await core.answer();
    for (let i = 1; i < 4; i++) ctx.sources[i].end();
    await spoken.finished;
    expect(times.firstAudio).not.toBeNull();
    expect(times.lastEnded).not.toBeNull();
  });

  it("a later failure ends the speech there and is reported once the earlier ones have played", async () => {
    const { playback } = await setup();
    const { startReplyTimes } = await import("../../src/latency");
    const { speakReply } = await import("../../src/speech");
    const core = fakeCore({ 1: "http status 503: engine busy" });
    const stream = playback.openSpeechStream();
    const spoken = speakReply(TEXT, stream, startReplyTimes());
    let outcome = "";
    spoken.finished.then(
      () => (outcome = "ended"),
      (e) => (outcome = String(e)),
    );
    await core.answer();
    await spoken.ready;
    await core.answer();
    expect(core.asked).toHaveLength(2);
    expect(outcome).toBe("");
    FakeContext.instances[0].sources[0].end();
    await drain();
    expect(outcome).toBe("http status 503: engine busy");
    expect(FakeContext.instances[0].sources).toHaveLength(1);
  });

  it("a failing first utterance rejects ready and plays nothing", async () => {
    const { playback } = await setup();
    const { startReplyTimes } = await import("../../src/latency");
    const { speakReply } = await import("../../src/speech");
    const core = fakeCore({ 0: "no engine" });
    const spoken = speakReply(TEXT, playback.openSpeechStream(), startReplyTimes());
    const ready = expect(spoken.ready).rejects.toBe("no engine");
    await core.answer();
    await ready;
    await expect(spoken.finished).resolves.toBeUndefined();
    expect(playback.isPlaying()).toBe(false);
  });

  it("a stop drops the queued utterances, asks for no more and reports no failure", async () => {
    const { playback } = await setup();
    const { startReplyTimes } = await import("../../src/latency");
    const { speakReply } = await import("../../src/speech");
    const core = fakeCore({ 2: "would fail" });
    const spoken = speakReply(TEXT, playback.openSpeechStream(), startReplyTimes());
    await core.answer();
    await core.answer();
    playback.stopPlayback();
    await core.answer();
    await expect(spoken.finished).resolves.toBeUndefined();
    expect(core.asked).toHaveLength(3);
    const ctx = FakeContext.instances[0];
    expect(ctx.sources).toHaveLength(2);
    expect(ctx.sources.every((s) => s.stopped)).toBe(true);
  });
});

describe("speech audio", () => {
  it("decodes the Base64 audio of an utterance and keeps a well-formed timeline only", async () => {
    const { fetchUtteranceSpeech } = await import("../../src/speech");
    const spans = [
      { start: 0, duration: 0.1, viseme: "closed" },
      { start: 0.1, duration: 0.12, viseme: "aa" },
    ];
    const invoke = vi.fn(async () => ({ audio_base64: "UklGRg==", mime_type: "audio/wav", visemes: spans }) as unknown);
    g.hoshipal = { core: { invoke } };
    try {
      await expect(fetchUtteranceSpeech("こんにちは")).resolves.toEqual({
        wav: new Uint8Array([0x52, 0x49, 0x46, 0x46]),
        visemes: spans,
      });
      expect(invoke).toHaveBeenCalledWith("generate_tts_speech", { text: "こんにちは" });
      for (const visemes of [null, "aa", [{ start: 0, duration: 0.1, viseme: "xx" }], [{ start: -1, duration: 0.1, viseme: "aa" }]]) {
        invoke.mockResolvedValueOnce({ audio_base64: "UklGRg==", visemes });
        await expect(fetchUtteranceSpeech("x")).resolves.toHaveProperty("visemes", null);
      }
      invoke.mockResolvedValueOnce({ mime_type: "audio/wav" });
      await expect(fetchUtteranceSpeech("x")).rejects.toThrow(/audio missing/);
      invoke.mockRejectedValueOnce(new Error("http status 502: bad gateway"));
      await expect(fetchUtteranceSpeech("x")).rejects.toBe("http status 502: bad gateway");
    } finally {
      delete g.hoshipal;
    }
  });
});
