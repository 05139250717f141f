// The settings overlay and the window behaviour: always on top, volume and mute, opacity, model
// and voice choice, closing, and moving the undecorated window by dragging.

import { avatarLoadModel, avatarLoadModelFrom } from "./avatarHook";
import {
  closeWindow,
  isAutostartEnabled,
  isRuntimeAvailable,
  listenShellEvents,
  openModelFileDialog,
  setAutostartEnabled,
  setTrayMuted,
  setWindowAlwaysOnTop,
  startWindowDrag,
} from "./bridge";
import { getPageConfig, saveConfig } from "./config";
import { isMuted, setPlaybackMuted, setPlaybackVolume, stopPlayback } from "./playback";
import { readStored, STORAGE_KEYS, writeStored } from "./storage";

export interface VoiceSpeaker {
  value: string;
  label: string;
  word: string;
}

/** VOICEVOX speakers offered in the voice select, with the reading shown as a sample. */
export const VOICE_SPEAKERS: readonly VoiceSpeaker[] = [
  { value: "3", label: "ずんだもん", word: "ずんだもんです" },
  { value: "2", label: "四国めたん", word: "しこくめたんです" },
  { value: "8", label: "春日部つむぎ", word: "かすかべつむぎです" },
  { value: "10", label: "雨晴はう", word: "あめはれはうです" },
  { value: "9", label: "波音リツ", word: "なみねりつです" },
  { value: "11", label: "玄野武宏", word: "くろのたけひろです" },
  { value: "12", label: "白上虎太郎", word: "しらかみこたろうです" },
  { value: "13", label: "青山龍星", word: "あおやまりゅうせいです" },
  { value: "14", label: "冥鳴ひまり", word: "めいめいひまりです" },
  { value: "16", label: "九州そら", word: "きゅうしゅうそらです" },
  { value: "20", label: "もち子さん", word: "もちのきょうこです" },
  { value: "21", label: "剣崎雌雄", word: "けんざきめすおです" },
  { value: "23", label: "WhiteCUL", word: "ほわいとかるです" },
  { value: "27", label: "後鬼", word: "ごきです" },
  { value: "29", label: "No.7", word: "ナンバーセブンです" },
  { value: "42", label: "ちび式じい", word: "ちびしきじいです" },
  { value: "43", label: "櫻歌ミコ", word: "おうかみこです" },
  { value: "46", label: "小夜/SAYO", word: "さよです" },
  { value: "47", label: "ナースロボ＿タイプＴ", word: "なーすろぼ たいぷてぃーです" },
  { value: "51", label: "聖騎士 紅桜", word: "ほーりーないと べにざくらです" },
  { value: "52", label: "雀松朱司", word: "わかまつあかしです" },
  { value: "53", label: "麒ヶ島宗麟", word: "きがしまそうりんです" },
  { value: "54", label: "春歌ナナ", word: "はるかななです" },
  { value: "55", label: "猫使アル", word: "ねこつかあるです" },
  { value: "58", label: "猫使ビィ", word: "ねこつかびぃです" },
];

export const SETTINGS_TEXTS = {
  alwaysOnTopOn: "常に前面: ON",
  alwaysOnTopOff: "常に前面: OFF",
  autostartOn: "ログイン時に起動: ON",
  autostartOff: "ログイン時に起動: OFF",
  autostartUnavailable: "ログイン時の起動はデスクトップアプリでのみ設定できます",
  muteOn: "ミュート: ON",
  muteOff: "ミュート: OFF",
  noModel: "未選択",
  samplePrefix: "例: ",
} as const;

/** Dispatched on the document when the settings overlay closes (a key capture then ends). */
export const SETTINGS_CLOSED_EVENT = "hoshipal:settings-closed";

/** Presses inside these never move the window. */
const NO_DRAG_SELECTOR =
  "button, input, textarea, select, label, a, dialog, .chat, .modal, .composer, .overlay";

const DEFAULT_VOLUME = 0.8;
const DEFAULT_OPACITY = 1;
const MIN_OPACITY = 0.4;

let alwaysOnTop = false;
let opacity = DEFAULT_OPACITY;

function byId<T extends HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

/** A stored decimal, or `fallback` when absent, blank or not a number. */
export function parseStoredNumber(text: string | null, fallback: number): number {
  if (text === null || text.trim() === "") return fallback;
  const n = Number(text);
  return Number.isNaN(n) ? fallback : n;
}

/** A stored flag is on only when it is exactly "1". */
export function parseStoredFlag(text: string | null): boolean {
  return text === "1";
}

export function clampOpacity(v: number): number {
  if (Number.isNaN(v)) return DEFAULT_OPACITY;
  return Math.min(1, Math.max(MIN_OPACITY, v));
}

/** The file name of a path with "/" or "\\" separators. */
export function fileNameOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

export function modelKindOf(name: string): "fbx" | "vrm" {
  return name.toLowerCase().endsWith(".fbx") ? "fbx" : "vrm";
}

/** The sample reading for a speaker id, or "" when the id is not offered. */
export function voiceSampleText(value: string): string {
  const row = VOICE_SPEAKERS.find((s) => s.value === value);
  return row ? SETTINGS_TEXTS.samplePrefix + row.word : "";
}

function setPressed(btn: HTMLElement | null, on: boolean, onText: string, offText: string): void {
  if (!btn) return;
  btn.textContent = on ? onText : offText;
  btn.setAttribute("aria-pressed", on ? "true" : "false");
}

export function applyAlwaysOnTop(on: boolean): void {
  alwaysOnTop = on;
  setPressed(byId("always-on-top-btn"), on, SETTINGS_TEXTS.alwaysOnTopOn, SETTINGS_TEXTS.alwaysOnTopOff);
  if (isRuntimeAvailable()) {
    setWindowAlwaysOnTop(on).catch(() => undefined);
  }
  writeStored(STORAGE_KEYS.alwaysOnTop, on ? "1" : "0");
}

export function initAlwaysOnTop(): void {
  applyAlwaysOnTop(parseStoredFlag(readStored(STORAGE_KEYS.alwaysOnTop)));
  byId("always-on-top-btn")?.addEventListener("click", () => applyAlwaysOnTop(!alwaysOnTop));
}

function showAutostart(on: boolean, note: string): void {
  setPressed(byId("autostart-btn"), on, SETTINGS_TEXTS.autostartOn, SETTINGS_TEXTS.autostartOff);
  const el = byId("autostart-note");
  if (el) el.textContent = note;
}

/**
 * The autostart switch. Its state is the session's autostart entry itself (which the user may
 * also change outside the app), so it is asked from the shell rather than kept in storage.
 */
export async function initAutostart(): Promise<void> {
  const btn = byId<HTMLButtonElement>("autostart-btn");
  if (!btn) return;
  let on = false;
  try {
    on = await isAutostartEnabled();
  } catch {
    btn.disabled = true;
    showAutostart(false, SETTINGS_TEXTS.autostartUnavailable);
    return;
  }
  showAutostart(on, "");
  btn.addEventListener("click", () => {
    btn.disabled = true;
    setAutostartEnabled(!on)
      .then(
        (now) => {
          on = now;
          showAutostart(on, "");
        },
        (e: unknown) => showAutostart(on, e instanceof Error ? e.message : String(e)),
      )
      .finally(() => {
        btn.disabled = false;
      });
  });
}

export function setVolume(v: number): void {
  const applied = setPlaybackVolume(v);
  const slider = byId<HTMLInputElement>("volume-slider");
  if (slider) slider.value = String(Math.round(applied * 100));
  writeStored(STORAGE_KEYS.volume, String(applied));
}

export function setMuted(m: boolean): void {
  setPlaybackMuted(m);
  setPressed(byId("mute-btn"), m, SETTINGS_TEXTS.muteOn, SETTINGS_TEXTS.muteOff);
  writeStored(STORAGE_KEYS.mute, m ? "1" : "0");
  // The tray's check mark follows, however the change came.
  if (isRuntimeAvailable()) setTrayMuted(m).catch(() => undefined);
}

export function initAudioSettings(): void {
  setVolume(parseStoredNumber(readStored(STORAGE_KEYS.volume), DEFAULT_VOLUME));
  setMuted(parseStoredFlag(readStored(STORAGE_KEYS.mute)));
  const slider = byId<HTMLInputElement>("volume-slider");
  slider?.addEventListener("input", () => setVolume(Number(slider.value) / 100));
  byId("mute-btn")?.addEventListener("click", () => setMuted(!isMuted()));
}

export function setOpacity(v: number): void {
  opacity = clampOpacity(v);
  document.querySelector<HTMLElement>(".app")?.style.setProperty("--window-opacity", String(opacity));
  const slider = byId<HTMLInputElement>("opacity-slider");
  if (slider) slider.value = String(Math.round(opacity * 100));
  writeStored(STORAGE_KEYS.opacity, String(opacity));
}

export function getOpacity(): number {
  return opacity;
}

export function initOpacity(): void {
  setOpacity(parseStoredNumber(readStored(STORAGE_KEYS.opacity), DEFAULT_OPACITY));
  const slider = byId<HTMLInputElement>("opacity-slider");
  slider?.addEventListener("input", () => setOpacity(Number(slider.value) / 100));
}

function showSettingsOverlay(shown: boolean): void {
  const overlay = byId("settings-overlay");
  if (!overlay) return;
  overlay.classList.toggle("hidden", !shown);
  overlay.setAttribute("aria-hidden", shown ? "false" : "true");
}

/** The tray's menu: mute and opening the settings act as the page's own controls do. */
export function initTrayEvents(): void {
  listenShellEvents((event) => {
    if (event.type === "tray.mute") setMuted(event.on);
    else if (event.type === "tray.openSettings") showSettingsOverlay(true);
  });
}

export function initSettingsOverlay(): void {
  byId("settings-btn")?.addEventListener("click", (ev) => {
    ev.preventDefault();
    showSettingsOverlay(true);
  });
  byId("settings-close")?.addEventListener("click", () => {
    showSettingsOverlay(false);
    document.dispatchEvent(new Event(SETTINGS_CLOSED_EVENT));
  });
}

export function showModelName(text: string): void {
  const el = byId("model-selected-name");
  if (el) el.textContent = text.trim() !== "" ? text : SETTINGS_TEXTS.noModel;
}

async function pickModelWithDialog(): Promise<void> {
  let path: string | null;
  try {
    path = await openModelFileDialog();
  } catch {
    return;
  }
  if (typeof path !== "string") return;
  const name = fileNameOf(path);
  writeStored(STORAGE_KEYS.modelPath, path);
  writeStored(STORAGE_KEYS.modelName, name);
  showModelName(name);
  await avatarLoadModelFrom(path, name);
}

function pickModelWithFileInput(): void {
  const input = document.createElement("input");
  input.type = "file";
  input.accept = ".fbx,.vrm";
  input.addEventListener("change", () => {
    const file = input.files?.[0];
    if (!file) return;
    const url = URL.createObjectURL(file);
    showModelName(file.name);
    void avatarLoadModel({ url, kind: modelKindOf(file.name), label: file.name });
  });
  input.click();
}

export function initModelPicker(): void {
  const stored = readStored(STORAGE_KEYS.modelName);
  if (stored !== null) showModelName(stored);
  byId("model-select-btn")?.addEventListener("click", () => {
    if (isRuntimeAvailable()) void pickModelWithDialog();
    else pickModelWithFileInput();
  });
}

export function showVoiceSample(value: string): void {
  const el = byId("voice-sample");
  if (el) el.textContent = voiceSampleText(value);
}

export function initVoiceSelect(): void {
  const select = byId<HTMLSelectElement>("voice-select");
  if (!select) return;
  select.replaceChildren();
  const current = getPageConfig()?.tts.voice || "3";
  for (const speaker of VOICE_SPEAKERS) {
    const option = document.createElement("option");
    option.value = speaker.value;
    option.textContent = `${speaker.label} (${speaker.value})`;
    option.selected = speaker.value === current;
    select.appendChild(option);
  }
  select.value = current;
  showVoiceSample(current);
  select.addEventListener("change", () => {
    const cfg = getPageConfig();
    if (cfg === null) return;
    cfg.tts.voice = select.value;
    // The rest of a reply would change voice mid-way: it stops here instead.
    stopPlayback();
    showVoiceSample(select.value);
    void saveConfig();
  });
}

function requestDrag(ev: Event): void {
  ev.preventDefault();
  startWindowDrag().catch(() => undefined);
}

export function initWindowDragging(): void {
  const app = document.querySelector<HTMLElement>(".app");
  app?.addEventListener("pointerdown", (ev) => {
    if (ev.button !== 0) return;
    const target = ev.target instanceof Element ? ev.target : null;
    if (target?.closest(NO_DRAG_SELECTOR)) return;
    // The handle asks for its own drag; one press should not ask twice.
    if (target?.closest(".window-drag-handle")) return;
    requestDrag(ev);
  });

  const handle = document.querySelector<HTMLElement>(".window-drag-handle");
  if (!handle) return;
  const onPress = (ev: Event): void => {
    const button = (ev as Partial<MouseEvent>).button;
    if (typeof button === "number" && button !== 0) return;
    requestDrag(ev);
  };
  handle.addEventListener("pointerdown", onPress);
  handle.addEventListener("mousedown", onPress);
  handle.addEventListener("touchstart", onPress, { passive: false });
}

export function initCloseButton(): void {
  byId("close-btn")?.addEventListener("click", () => {
    closeWindow().catch(() => undefined);
  });
}
