// Playing the spoken reply: one AudioContext for the page's life, one output gain after the
// analyser (so muting silences the sound while the mouth still follows it), and a measuring loop
// that drives the avatar's mouth every animation frame.

import { avatarSetMouth, avatarSetPhoneme } from "./avatarHook";
import { invokeCommand } from "./bridge";
import { mouthOpening, mouthShape, timeDomainRms } from "./lipsync";

const ANALYSER_FFT_SIZE = 1024;
const ANALYSER_SMOOTHING = 0.7;
/** Without an audio device a context never leaves "suspended"; the reply is then not played. */
const RESUME_TIMEOUT_MS = 2000;

let audioContext: AudioContext | null = null;
let outputGain: GainNode | null = null;
let volume = 0.8;
let muted = false;
let stopper: (() => void) | null = null;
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

/** The spoken form of a reply as WAV bytes. Rejects with the command's error. */
export async function fetchSpeechAudio(text: string): Promise<Uint8Array> {
  const result = await invokeCommand<unknown>("generate_tts_audio", { text });
  const audio =
    result !== null && typeof result === "object"
      ? (result as { audio_base64?: unknown }).audio_base64
      : undefined;
  if (typeof audio !== "string") throw new Error("speech audio missing from the reply");
  return base64ToBytes(audio);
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

/**
 * Plays WAV bytes; resolves when the sound has ended or was stopped. A decode failure rejects.
 * Each new playback stops the one before it.
 */
export async function playSpeech(wav: Uint8Array): Promise<void> {
  stopPlayback();
  const mine = ++generation;
  const ctx = await ensureRunningContext();
  ensureOutputGain();
  // The decoder takes ownership of the buffer it is given, so it gets a copy.
  const decodeContext = ctx ?? audioContext;
  if (decodeContext === null) return;
  const buffer = await decodeContext.decodeAudioData(wav.slice().buffer);
  if (mine !== generation) return;
  if (ctx === null || outputGain === null) {
    // No running output (no audio device): nothing can be heard or measured.
    return;
  }

  const source = ctx.createBufferSource();
  source.buffer = buffer;
  const analyser = ctx.createAnalyser();
  analyser.fftSize = ANALYSER_FFT_SIZE;
  analyser.smoothingTimeConstant = ANALYSER_SMOOTHING;
  source.connect(analyser);
  analyser.connect(outputGain);

  let stopped = false;
  const stop = (): void => {
    stopped = true;
    try {
      source.stop();
    } catch {
      // Not started or already stopped.
    }
  };
  stopper = stop;

  const ended = new Promise<void>((resolve) => {
    source.addEventListener("ended", () => resolve(), { once: true });
  });

  const samples = new Uint8Array(ANALYSER_FFT_SIZE);
  const measure = (): void => {
    if (stopped) return;
    analyser.getByteTimeDomainData(samples);
    const opening = mouthOpening(timeDomainRms(samples));
    avatarSetMouth(opening);
    avatarSetPhoneme(mouthShape(opening, performance.now()));
    requestAnimationFrame(measure);
  };

  source.start();
  requestAnimationFrame(measure);
  await ended;
  stopped = true;
  // Only this playback's own end closes it: a newer playback may already be running.
  if (stopper === stop) stopPlayback();
  try {
    source.disconnect();
    analyser.disconnect();
  } catch {
    // Already disconnected.
  }
}
