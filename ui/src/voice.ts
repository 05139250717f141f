// Voice input: the microphone button records until pressed again, the recording is transcribed
// by the core, and a non-empty transcript goes through the normal send flow.

import { invokeCommand } from "./bridge";
import { appendMessage, refreshAccountGate, sendMessage, setUiState, TEXTS } from "./conversation";
import { errorText, isAuthError } from "./errors";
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

let recorder: MediaRecorder | null = null;
let micStream: MediaStream | null = null;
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

export function isRecording(): boolean {
  return recorder !== null && recorder.state !== "inactive";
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
  if (starting || isRecording()) return;
  starting = true;
  try {
    stopPlayback();
    try {
      await invokeCommand("stop_speaking");
    } catch (e) {
      appendMessage("assistant", VOICE_TEXTS.stopSpeakingError + errorText(e));
      return;
    }
    setUiState("listening");

    let stream: MediaStream;
    let rec: MediaRecorder;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      appendMessage("assistant", VOICE_TEXTS.micUnavailable + errorText(e));
      setUiState("idle");
      return;
    }
    try {
      const type = pickRecorderType((t) => MediaRecorder.isTypeSupported(t));
      rec = type === null ? new MediaRecorder(stream) : new MediaRecorder(stream, { mimeType: type });
    } catch (e) {
      releaseStream(stream);
      appendMessage("assistant", VOICE_TEXTS.micUnavailable + errorText(e));
      setUiState("idle");
      return;
    }

    // Each recording keeps its own chunks: a new one never mixes with a previous one's.
    const chunks: Blob[] = [];
    rec.addEventListener("dataavailable", (ev: BlobEvent) => {
      if (ev.data && ev.data.size > 0) chunks.push(ev.data);
    });
    rec.addEventListener("stop", () => {
      void transcribeRecording(chunks, rec.mimeType);
    });
    rec.start();
    recorder = rec;
    micStream = stream;
    setMicLabel(VOICE_TEXTS.micRecording);
  } finally {
    starting = false;
  }
}

/** Ends the recording; the recorder then delivers its data and the transcription runs. */
export function stopRecording(): void {
  const rec = recorder;
  const stream = micStream;
  recorder = null;
  micStream = null;
  if (rec !== null && rec.state !== "inactive") {
    try {
      rec.stop();
    } catch {
      // Already stopping.
    }
  }
  releaseStream(stream);
  setMicLabel(VOICE_TEXTS.micIdle);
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
    const message = errorText(e);
    if (isAuthError(message)) {
      appendMessage("assistant", TEXTS.authError);
      await refreshAccountGate();
    } else {
      appendMessage("assistant", VOICE_TEXTS.transcribeError + message);
    }
  } finally {
    setUiState("idle");
  }
}

/** The microphone button toggles recording. */
export function initMicButton(): void {
  micButton()?.addEventListener("click", () => {
    primeAudioOutput();
    if (isRecording()) stopRecording();
    else void startRecording();
  });
}
