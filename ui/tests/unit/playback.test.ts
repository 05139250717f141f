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
  stopped = false;
  private readonly listeners: (() => void)[] = [];
  constructor() {
    super("source");
  }
  addEventListener(_type: "ended", fn: () => void): void {
    this.listeners.push(fn);
  }
  start(): void {
    this.started = true;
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

describe("speech audio", () => {
  it("decodes the Base64 audio of the reply", async () => {
    const { playback } = await setup();
    const invoke = vi.fn(async () => ({ audio_base64: "UklGRg==", mime_type: "audio/wav" }));
    g.hoshipal = { core: { invoke } };
    try {
      await expect(playback.fetchSpeechAudio("こんにちは")).resolves.toEqual(new Uint8Array([0x52, 0x49, 0x46, 0x46]));
      expect(invoke).toHaveBeenCalledWith("generate_tts_audio", { text: "こんにちは" });
      invoke.mockResolvedValueOnce({ mime_type: "audio/wav" } as never);
      await expect(playback.fetchSpeechAudio("x")).rejects.toThrow();
      invoke.mockRejectedValueOnce(new Error("http status 502: bad gateway"));
      await expect(playback.fetchSpeechAudio("x")).rejects.toBe("http status 502: bad gateway");
    } finally {
      delete g.hoshipal;
    }
  });
});
