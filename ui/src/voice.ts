// Voice input: the microphone button records until pressed again, the recording is transcribed
// by the core, and a non-empty transcript goes through the normal send flow.

import { invokeCommand } from "./bridge";
import {
  appendMessage,
  onComposerLocked,
  refreshAccountGate,
  sendMessage,
  setRecordingHold,
  setUiState,
  TEXTS,
} from "./conversation";
import { classifyError, errorText } from "./errors";
import { primeAudioOutput, stopPlayback } from "./playback";

export const VOICE_TEXTS = {
  stopSpeakingError: "音声停止エラー: ",
  transcribeError: "音声認識エラー: ",
  emptyTranscript: "（聞き取れなかったみたい…もう一回お願い）",
  micUnavailable: "マイクを使用できません: ",
  micIdle: "🎙",
  micRecording: "■",
} as const;

/**
 * Recorder types in order of preference. WebKitGTK records only MP4/AAC, Chromium WebM/Opus;
 * the core accepts the base type of each.
 */
export const RECORDER_TYPES = [
  "audio/webm;codecs=opus",
  "audio/webm",
  "audio/mp4",
  "audio/ogg;codecs=opus",
  "audio/ogg",
] as const;

const SLICE_BYTES = 32768;

/** The running recording; `discard` drops its audio instead of transcribing it. */
interface Recording {
  recorder: MediaRecorder;
  stream: MediaStream;
  discard: boolean;
}

let recording: Recording | null = null;
/** True while the start of a recording is being prepared, so a double click starts only one. */
let starting = false;

/** The first type the recorder supports, or null to let the recorder choose. */
export function pickRecorderType(isSupported: (type: string) => boolean): string | null {
  for (const type of RECORDER_TYPES) {
    try {
      if (isSupported(type)) return type;
    } catch {
      // A broken support check counts as unsupported.
    }
  }
  return null;
}

/** A MIME type without its parameters, as the core expects ("audio/webm;codecs=opus" → "audio/webm"). */
export function baseMimeType(type: string): string {
  return type.split(";")[0].trim().toLowerCase();
}

/** Base64 of the bytes, built in 32768-byte slices so no call gets too many arguments. */
export function bytesToBase64(data: ArrayBuffer | Uint8Array): string {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += SLICE_BYTES) {
    const slice = bytes.subarray(i, i + SLICE_BYTES);
    parts.push(String.fromCharCode.apply(null, slice as unknown as number[]));
  }
  return btoa(parts.join(""));
}

function micButton(): HTMLButtonElement | null {
  return document.getElementById("mic-btn") as HTMLButtonElement | null;
}

function setMicLabel(text: string): void {
  const btn = micButton();
  if (btn) btn.textContent = text;
}

/** The composer was locked meanwhile (the account gate): a recording must not start. */
function micLocked(): boolean {
  return micButton()?.disabled === true;
}

function releaseStream(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) {
    try {
      track.stop();
    } catch {
      // Already ended.
    }
  }
}

/** Stops speech, then records the microphone until `stopRecording`. */
export async function startRecording(): Promise<void> {
  if (starting || recording !== null) return;
  starting = true;
  try {
    stopPlayback();
    try {
      await invokeCommand("stop_speaking");
    } catch (e) {
      appendMessage("assistant", VOICE_TEXTS.stopSpeakingError + errorText(e));
      return;
    }
    if (micLocked()) return;
    setRecordingHold(true);

    let stream: MediaStream;
    let rec: MediaRecorder;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      appendMessage("assistant", VOICE_TEXTS.micUnavailable + errorText(e));
      endHold("idle");
      return;
    }
    if (micLocked()) {
      releaseStream(stream);
      endHold("idle");
      return;
    }
    try {
      const type = pickRecorderType((t) => MediaRecorder.isTypeSupported(t));
      rec = type === null ? new MediaRecorder(stream) : new MediaRecorder(stream, { mimeType: type });
    } catch (e) {
      releaseStream(stream);
      appendMessage("assistant", VOICE_TEXTS.micUnavailable + errorText(e));
      endHold("idle");
      return;
    }

    // Each recording keeps its own chunks: a new one never mixes with a previous one's.
    const chunks: Blob[] = [];
    const current: Recording = { recorder: rec, stream, discard: false };
    rec.addEventListener("dataavailable", (ev: BlobEvent) => {
      if (ev.data && ev.data.size > 0) chunks.push(ev.data);
    });
    rec.addEventListener("stop", () => {
      // The recorder may end by itself (the device went away): let go of it as a stop would.
      if (recording === current) finishRecording(false);
      if (!current.discard) void transcribeRecording(chunks, rec.mimeType);
    });
    rec.start();
    recording = current;
    setMicLabel(VOICE_TEXTS.micRecording);
  } finally {
    starting = false;
  }
}

function endHold(next: "idle" | "thinking"): void {
  setRecordingHold(false);
  setUiState(next);
}

/** Ends the recording and frees the microphone; unless discarded, the audio is transcribed. */
function finishRecording(discard: boolean): void {
  const current = recording;
  recording = null;
  if (current === null) return;
  current.discard = discard;
  // A recorder that ended by itself has already delivered its audio.
  const stopping = current.recorder.state !== "inactive";
  if (stopping) {
    try {
      current.recorder.stop();
    } catch {
      // Already stopping.
    }
  }
  releaseStream(current.stream);
  setMicLabel(VOICE_TEXTS.micIdle);
  // The transcription, started by the recorder's "stop" event, goes on from "thinking".
  endHold(stopping && !discard ? "thinking" : "idle");
}

/** Ends the recording; the recorder then delivers its data and the transcription runs. */
export function stopRecording(): void {
  finishRecording(false);
}

/** Ends the recording and drops its audio: nothing is transcribed or sent. */
export function cancelRecording(): void {
  finishRecording(true);
}

async function transcribeRecording(chunks: Blob[], recorderType: string): Promise<void> {
  setUiState("thinking");
  try {
    // The recorder's actual type (MP4 in WebKit, WebM in Chromium) is what the bytes are.
    const type = recorderType || chunks[0]?.type || "audio/webm";
    const blob = new Blob(chunks, { type });
    const audioBase64 = bytesToBase64(await blob.arrayBuffer());
    const mimeType = baseMimeType(blob.type || type);
    const transcript = await invokeCommand<unknown>("transcribe_audio", {
      req: { audio_base64: audioBase64, mime_type: mimeType },
    });
    if (typeof transcript !== "string") throw new Error("the transcript is not text");
    if (transcript.trim() !== "") {
      await sendMessage(transcript);
    } else {
      appendMessage("assistant", VOICE_TEXTS.emptyTranscript);
    }
  } catch (e) {
    // Read like a failed chat: the same authentication and daily-limit messages.
    const message = errorText(e);
    switch (classifyError(message)) {
      case "auth":
        appendMessage("assistant", TEXTS.authError);
        await refreshAccountGate();
        break;
      case "daily-limit":
        appendMessage("assistant", TEXTS.dailyLimit);
        break;
      case "other":
        appendMessage("assistant", VOICE_TEXTS.transcribeError + message);
        break;
    }
  } finally {
    setUiState("idle");
  }
}

/** Whether the push-to-talk key is down, and the recording it started (if it still runs). */
let keyHeld = false;
let keyRecording: Recording | null = null;

/**
 * The push-to-talk key went down: records as the microphone button does, unless a recording
 * already runs or the composer is locked. The release ends it (`pushToTalkReleased`).
 */
export function pushToTalkPressed(): void {
  if (keyHeld) return;
  keyHeld = true;
  if (starting || recording !== null || micLocked()) return;
  primeAudioOutput();
  void startRecording().finally(() => {
    // Released while the start was still waiting (stop_speaking, the microphone): end it now.
    if (recording === null) return;
    if (keyHeld) keyRecording = recording;
    else stopRecording();
  });
}

/** The push-to-talk key went up: the recording it started is stopped and sent. */
export function pushToTalkReleased(): void {
  if (!keyHeld) return;
  keyHeld = false;
  const own = keyRecording;
  keyRecording = null;
  // Only its own recording: one started with the button meanwhile goes on.
  if (own !== null && own === recording) stopRecording();
}

/** The microphone button toggles recording. */
export function initMicButton(): void {
  onComposerLocked(cancelRecording);
  micButton()?.addEventListener("click", () => {
    primeAudioOutput();
    // The button shows ■ for as long as a recording is held, so a click then always ends it.
    if (recording !== null) stopRecording();
    else void startRecording();
  });
}
