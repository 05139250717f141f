// Playing the spoken reply: one AudioContext for the page's life, one output gain after the
// analyser (so muting silences the sound while the mouth still follows it), and a measuring loop
// that drives the avatar's mouth every animation frame.

import { avatarSetMouth, avatarSetPhoneme, avatarSetViseme } from "./avatarHook";
import { mouthOpening, mouthShape, timeDomainRms } from "./lipsync";
import type { Viseme, VisemeSpan } from "./lipsync";

const ANALYSER_FFT_SIZE = 1024;
const ANALYSER_SMOOTHING = 0.7;
/** Without an audio device a context never leaves "suspended"; the reply is then not played. */
const RESUME_TIMEOUT_MS = 2000;

let audioContext: AudioContext | null = null;
let outputGain: GainNode | null = null;
let volume = 0.8;
let muted = false;
let stopper: (() => void) | null = null;
/** The stream of the reply being spoken (or spoken last), read by the debug access. */
let currentStream: SpeechStream | null = null;
/**
 * The mouth loop's last measurements: when (page clock, ms) it measured and which audio-clock time
 * it took as heard then. The debug access finds a drawn frame's moment here: converting a page
 * time to the audio clock afterwards is off by as much as the audio clock's jumps under load.
 */
const MEASURES_KEPT = 32;
const measuredAtMs = new Float64Array(MEASURES_KEPT);
const measuredHeard = new Float64Array(MEASURES_KEPT);
let measures = 0;
/** Bumped by every stop, so a reply that finishes decoding after a stop or a newer reply is dropped. */
let generation = 0;

export function getVolume(): number {
  return volume;
}

export function isMuted(): boolean {
  return muted;
}

/** Sets the playback volume (clamped to 0..1) and returns the value used. */
export function setPlaybackVolume(v: number): number {
  volume = Number.isNaN(v) ? 0.8 : Math.min(1, Math.max(0, v));
  applyOutputLevel();
  return volume;
}

export function setPlaybackMuted(m: boolean): void {
  muted = m;
  applyOutputLevel();
}

function applyOutputLevel(): void {
  if (outputGain !== null) outputGain.gain.value = muted ? 0 : volume;
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Stops the reply that is playing, if any, and closes the mouth. */
export function stopPlayback(): void {
  // A reply still being decoded is dropped too.
  generation++;
  const stop = stopper;
  stopper = null;
  try {
    stop?.();
  } catch {
    // The source may already be gone; the mouth is closed below in every case.
  }
  avatarSetMouth(0);
  avatarSetViseme(null);
}

export function isPlaying(): boolean {
  return stopper !== null;
}

/**
 * Creates the audio output and asks it to start. Call it inside the user's gesture (the send
 * click, Enter, the microphone button): WebKit lets an AudioContext start only close to a
 * gesture, and a reply that arrives seconds later would otherwise stay silent. Never throws.
 */
export function primeAudioOutput(): void {
  try {
    if (audioContext === null) audioContext = new AudioContext();
    if (audioContext.state === "suspended") audioContext.resume().catch(() => undefined);
  } catch {
    // No Web Audio here: playSpeech finds no running output and plays nothing, as before.
  }
}

/**
 * A short stretch of silence as a WAV file (16-bit mono PCM): what the warm-up decodes and plays.
 */
export function silentWav(seconds = 0.05, rate = 24000): Uint8Array<ArrayBuffer> {
  const samples = Math.max(1, Math.round(seconds * rate));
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
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, samples * 2, true);
  return bytes;
}

/**
 * Sets up everything the first reply would otherwise wait for, without a sound: the audio
 * context and its output stream, the output gain, the WAV decoder, and a first (silent) buffer
 * through the output. Run once the page is up; the composer never waits for it. Never throws.
 */
export async function warmAudioOutput(): Promise<void> {
  try {
    const ctx = await ensureRunningContext();
    const decodeContext = ctx ?? audioContext;
    if (decodeContext === null) return;
    const buffer = await decodeContext.decodeAudioData(silentWav().buffer);
    const gain = ensureOutputGain();
    if (ctx === null || gain === null) return;
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(gain);
    const ended = new Promise<void>((resolve) => source.addEventListener("ended", () => resolve(), { once: true }));
    source.start();
    await ended;
    source.disconnect();
  } catch {
    // No Web Audio, or no output: the first reply sets up what it can, as before.
  }
}

/** The one output gain (0 while muted, else the volume), created on first use. */
function ensureOutputGain(): GainNode | null {
  if (outputGain === null && audioContext !== null) {
    outputGain = audioContext.createGain();
    outputGain.gain.value = muted ? 0 : volume;
    outputGain.connect(audioContext.destination);
  }
  return outputGain;
}

async function ensureRunningContext(): Promise<AudioContext | null> {
  if (audioContext === null) audioContext = new AudioContext();
  const ctx = audioContext;
  if (ctx.state === "suspended") {
    let timer: ReturnType<typeof setTimeout> | undefined;
    await Promise.race([
      ctx.resume().catch(() => undefined),
      new Promise<void>((resolve) => {
        timer = setTimeout(resolve, RESUME_TIMEOUT_MS);
      }),
    ]);
    clearTimeout(timer);
  }
  return ctx.state === "running" ? ctx : null;
}

/** A point of a spoken reply: the utterance (0 for its first) and the seconds into its audio. */
export interface HeardPosition {
  utterance: number;
  offset: number;
}

/** Where a stream's first sound started and its last one ended, on the page clock (ms). */
export interface StreamTimes {
  /** When the first utterance's sound starts (its scheduled start, converted to the page clock). */
  firstAudioMs: number | null;
  /** When the last utterance's sound ended. */
  lastEndedMs: number | null;
  /** The longest silence between two utterances that was not in their audio (ms). */
  largestGapMs: number | null;
}

/** One utterance scheduled on the audio clock. */
interface Scheduled {
  /** Its place in the stream: 0 for the first utterance appended. */
  index: number;
  source: AudioBufferSourceNode;
  startAt: number;
  endAt: number;
  /** When which mouth shape is heard, from `startAt`; null without a timeline. */
  visemes: readonly VisemeSpan[] | null;
  /** The span the mouth reached last: the clock only goes forward. */
  cursor: number;
}

/**
 * The longest delay between the audio clock and the ear that is believed. WebKitGTK may report
 * the latencies as missing, zero, or a jump far beyond any output device; taken at face value, a
 * huge one would date every sample before its utterance and hold the mouth shut all through it.
 */
export const MAX_HEARD_DELAY = 0.5;

/**
 * How long after the audio clock passes a sample it is heard: the context's processing and the
 * output device's latency, where the browser reports them, within 0..MAX_HEARD_DELAY seconds.
 */
function heardDelay(ctx: AudioContext): number {
  const part = (v: number | undefined): number => (typeof v === "number" && v > 0 && Number.isFinite(v) ? v : 0);
  return Math.min(MAX_HEARD_DELAY, part(ctx.baseLatency) + part(ctx.outputLatency));
}

/**
 * The spoken reply as a stream of utterances, played back to back on the audio clock: each new
 * utterance is scheduled to start the moment the one before it ends (or at once, if that has
 * passed). All of them go through one analyser into the output gain, so the mouth follows the
 * whole reply and volume and mute act on whatever is playing.
 */
export class SpeechStream {
  readonly times: StreamTimes = { firstAudioMs: null, lastEndedMs: null, largestGapMs: null };
  readonly ended: Promise<void>;
  private resolveEnded: () => void = () => undefined;
  private readonly playing: Scheduled[] = [];
  private analyser: AnalyserNode | null = null;
  /** The audio-clock time at which the last scheduled utterance ends. */
  private nextStart = 0;
  private appending = 0;
  private scheduled = 0;
  private closed = false;
  private finished = false;
  private roomWaiters: (() => void)[] = [];
  readonly stop = (): void => {
    if (this.finished) return;
    for (const item of this.playing) {
      try {
        item.source.stop();
      } catch {
        // Not started or already stopped.
      }
    }
    this.finish();
  };

  constructor(private readonly generation: number) {
    this.ended = new Promise<void>((resolve) => {
      this.resolveEnded = resolve;
    });
  }

  /** True once the stream was stopped (by stopPlayback or a newer stream) or has ended. */
  get done(): boolean {
    return this.finished || this.generation !== generation;
  }

  /** Utterances scheduled whose sound has not ended yet, the one playing included. */
  get queued(): number {
    return this.playing.length;
  }

  /** Resolves once at most `count` utterances are queued, or the stream is done. */
  waitForRoom(count: number): Promise<void> {
    if (this.done || this.playing.length <= count) return Promise.resolve();
    return new Promise<void>((resolve) => {
      const check = (): void => {
        if (this.done || this.playing.length <= count) resolve();
        else this.roomWaiters.push(check);
      };
      this.roomWaiters.push(check);
    });
  }

  /**
   * Decodes WAV bytes and schedules them after the utterances before. Rejects when they cannot
   * be decoded; does nothing once the stream is done. Without a running output (no audio
   * device) nothing is played and the utterance counts as ended at once.
   */
  async append(wav: Uint8Array, visemes: readonly VisemeSpan[] | null = null): Promise<void> {
    if (this.done) return;
    this.appending++;
    try {
      await this.schedule(wav, visemes);
    } finally {
      this.appending--;
      this.endIfDrained();
    }
  }

  /** No more utterances: the stream ends when the last one scheduled has. */
  close(): void {
    this.closed = true;
    this.endIfDrained();
  }

  private async schedule(wav: Uint8Array, visemes: readonly VisemeSpan[] | null): Promise<void> {
    const ctx = await ensureRunningContext();
    ensureOutputGain();
    // The decoder takes ownership of the buffer it is given, so it gets a copy.
    const decodeContext = ctx ?? audioContext;
    if (decodeContext === null) return;
    const buffer = await decodeContext.decodeAudioData(wav.slice().buffer);
    if (this.done || ctx === null || outputGain === null) return;

    const analyser = this.analyser ?? this.startAnalyser(ctx, outputGain);
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(analyser);
    const now = ctx.currentTime;
    const first = this.times.firstAudioMs === null;
    const startAt = first ? now : Math.max(this.nextStart, now);
    if (!first) {
      const gapMs = Math.max(0, (startAt - this.nextStart) * 1000);
      this.times.largestGapMs = Math.max(this.times.largestGapMs ?? 0, gapMs);
    }
    const item: Scheduled = {
      index: this.scheduled++,
      source,
      startAt,
      endAt: startAt + buffer.duration,
      visemes,
      cursor: 0,
    };
    this.nextStart = item.endAt;
    this.playing.push(item);
    source.addEventListener("ended", () => this.onEnded(item), { once: true });
    source.start(startAt);
    if (first) this.times.firstAudioMs = performance.now() + (startAt - now) * 1000;
  }

  private startAnalyser(ctx: AudioContext, gain: GainNode): AnalyserNode {
    const analyser = ctx.createAnalyser();
    analyser.fftSize = ANALYSER_FFT_SIZE;
    analyser.smoothingTimeConstant = ANALYSER_SMOOTHING;
    analyser.connect(gain);
    this.analyser = analyser;
    const samples = new Uint8Array(ANALYSER_FFT_SIZE);
    const measure = (): void => {
      if (this.done) return;
      analyser.getByteTimeDomainData(samples);
      const opening = mouthOpening(timeDomainRms(samples));
      avatarSetMouth(opening);
      avatarSetPhoneme(mouthShape(opening, performance.now()));
      const heard = ctx.currentTime - heardDelay(ctx);
      const slot = measures++ % MEASURES_KEPT;
      measuredAtMs[slot] = performance.now();
      measuredHeard[slot] = heard;
      avatarSetViseme(this.visemeAt(heard));
      requestAnimationFrame(measure);
    };
    requestAnimationFrame(measure);
    return analyser;
  }

  /**
   * The mouth shape the timeline of the utterance heard at audio-clock time `t` names: "closed"
   * between its spans or before it starts; null when that utterance has no timeline or nothing
   * is scheduled. Allocates nothing: it runs every frame.
   */
  visemeAt(t: number): Viseme | null {
    for (let i = 0; i < this.playing.length; i++) {
      const item = this.playing[i];
      if (t >= item.endAt) continue;
      const spans = item.visemes;
      if (spans === null) return null;
      const offset = t - item.startAt;
      while (item.cursor < spans.length && offset >= spans[item.cursor].start + spans[item.cursor].duration) {
        item.cursor++;
      }
      const span = item.cursor < spans.length ? spans[item.cursor] : null;
      return span !== null && offset >= span.start ? span.viseme : "closed";
    }
    return null;
  }

  /**
   * Which utterance is heard at audio-clock time `t` and how far into it (seconds); null between
   * utterances, before the first one still scheduled, or when none is.
   */
  positionAt(t: number): HeardPosition | null {
    for (const item of this.playing) {
      if (t >= item.endAt) continue;
      return t >= item.startAt ? { utterance: item.index, offset: t - item.startAt } : null;
    }
    return null;
  }

  /** The mouth shape the timeline of a scheduled utterance names at a position; null without one. */
  visemeOf(position: HeardPosition): Viseme | null {
    const item = this.playing.find((p) => p.index === position.utterance);
    if (item === undefined || item.visemes === null) return null;
    const span = item.visemes.find((s) => position.offset >= s.start && position.offset < s.start + s.duration);
    return span?.viseme ?? "closed";
  }

  private onEnded(item: Scheduled): void {
    const at = this.playing.indexOf(item);
    if (at >= 0) this.playing.splice(at, 1);
    try {
      item.source.disconnect();
    } catch {
      // Already disconnected.
    }
    if (this.finished) return;
    this.times.lastEndedMs = performance.now();
    this.wakeRoomWaiters();
    this.endIfDrained();
  }

  private endIfDrained(): void {
    if (this.closed && this.appending === 0 && this.playing.length === 0) this.finish();
  }

  private wakeRoomWaiters(): void {
    const waiters = this.roomWaiters;
    this.roomWaiters = [];
    for (const wake of waiters) wake();
  }

  private finish(): void {
    if (this.finished) return;
    this.finished = true;
    this.playing.length = 0;
    try {
      this.analyser?.disconnect();
    } catch {
      // Already disconnected.
    }
    // Only this stream's own end closes the playback: a newer one may already be running.
    if (stopper === this.stop) stopPlayback();
    this.wakeRoomWaiters();
    this.resolveEnded();
  }
}

/**
 * Starts a new spoken reply, stopping the one before. Utterances are appended as they are
 * synthesized; any later stopPlayback (a new send, the microphone, a voice change) ends it and
 * drops what was not yet played.
 */
export function openSpeechStream(): SpeechStream {
  stopPlayback();
  const stream = new SpeechStream(++generation);
  stopper = stream.stop;
  currentStream = stream;
  return stream;
}

/** What the mouth loop took as heard when it measured at `atMs` (within 2 ms); null when it did not. */
function measuredHeardAt(atMs: number): number | null {
  for (let k = 0; k < Math.min(measures, MEASURES_KEPT); k++) {
    if (Math.abs(measuredAtMs[k] - atMs) <= 2) return measuredHeard[k];
  }
  return null;
}

/**
 * What the ear heard of the reply at `atMs` on the page clock (default: now, else a moment not
 * long past, best one at which the mouth loop measured): the utterance and its offset, and the mouth shape its timeline names there (null
 * without one); null when nothing was heard then or nothing is playing now. For the debug access:
 * the avatar is driven by the measuring loop, not by this.
 */
export function heardAt(atMs?: number): { position: HeardPosition; viseme: Viseme | null } | null {
  const stream = currentStream;
  const ctx = audioContext;
  if (stream === null || stream.done || ctx === null || (atMs !== undefined && !Number.isFinite(atMs))) return null;
  const now = performance.now();
  const t =
    (atMs === undefined ? null : measuredHeardAt(atMs)) ??
    ctx.currentTime - (now - (atMs ?? now)) / 1000 - heardDelay(ctx);
  const position = stream.positionAt(t);
  return position === null ? null : { position, viseme: stream.visemeOf(position) };
}

/**
 * Plays WAV bytes; resolves when the sound has ended or was stopped. A decode failure rejects.
 * Each new playback stops the one before it.
 */
export async function playSpeech(wav: Uint8Array): Promise<void> {
  const stream = openSpeechStream();
  try {
    await stream.append(wav);
  } catch (e) {
    stream.stop();
    throw e;
  }
  stream.close();
  await stream.ended;
}
