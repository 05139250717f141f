// The push-to-talk key: a desktop-wide shortcut (the shell grabs it) that records while held and
// sends on release, and its settings field, where the user presses a new combination.

import {
  isRuntimeAvailable,
  listenShellEvents,
  setPushToTalkShortcut,
  type PushToTalkState,
} from "./bridge";
import { errorText } from "./errors";
import { SETTINGS_CLOSED_EVENT } from "./settings";
import { readStored, STORAGE_KEYS, writeStored } from "./storage";
import { pushToTalkPressed, pushToTalkReleased } from "./voice";

export const DEFAULT_PUSH_TO_TALK = "Ctrl+Alt+Space";

export const PUSH_TO_TALK_TEXTS = {
  off: "オフ",
  capture: "キーを押してください…",
  captureHint: "Escで取消、Backspaceでオフ",
  hint: "押している間だけ録音し、離すと送信します",
  unavailable: "このデスクトップではプッシュトゥトークを使えません: ",
  browserOnly: "プッシュトゥトークはデスクトップアプリでのみ使えます",
  bindError: "キーを設定できません: ",
  unsupportedKey: "このキーは使えません: ",
} as const;

/** What a key press during the capture means. */
export type CapturedKey =
  | { kind: "shortcut"; text: string }
  | { kind: "modifier" }
  | { kind: "cancel" }
  | { kind: "off" }
  | { kind: "unsupported"; key: string };

const NAMED_CODES: Record<string, string> = {
  Space: "Space",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Insert: "Insert",
  Delete: "Delete",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  Pause: "Pause",
  ScrollLock: "ScrollLock",
};

const MODIFIER_KEYS = new Set(["Control", "Alt", "Shift", "Meta", "Super", "OS", "Hyper", "AltGraph", "CapsLock", "NumLock"]);

type KeyFacts = Pick<KeyboardEvent, "code" | "key" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

/**
 * The shortcut text of a key press ("Ctrl+Alt+Space"), by the key's place on the keyboard (its
 * code), so it does not depend on the layout or on Shift. Esc alone cancels, Backspace or Delete
 * alone turns the key off, a modifier alone waits for the key.
 */
export function captureKey(ev: KeyFacts): CapturedKey {
  const mods = (ev.ctrlKey ? 1 : 0) + (ev.altKey ? 1 : 0) + (ev.shiftKey ? 1 : 0) + (ev.metaKey ? 1 : 0);
  if (MODIFIER_KEYS.has(ev.key)) return { kind: "modifier" };
  if (mods === 0 && ev.code === "Escape") return { kind: "cancel" };
  if (mods === 0 && (ev.code === "Backspace" || ev.code === "Delete")) return { kind: "off" };
  let key: string | null = null;
  const letter = /^Key([A-Z])$/.exec(ev.code);
  const digit = /^Digit([0-9])$/.exec(ev.code);
  const fn = /^F([1-9]|1[0-9]|2[0-4])$/.exec(ev.code);
  if (letter) key = letter[1];
  else if (digit) key = digit[1];
  else if (fn) key = ev.code;
  else key = NAMED_CODES[ev.code] ?? null;
  if (key === null) return { kind: "unsupported", key: ev.key || ev.code };
  const parts: string[] = [];
  if (ev.ctrlKey) parts.push("Ctrl");
  if (ev.altKey) parts.push("Alt");
  if (ev.shiftKey) parts.push("Shift");
  if (ev.metaKey) parts.push("Super");
  parts.push(key);
  return { kind: "shortcut", text: parts.join("+") };
}

/** The stored shortcut: absent gives the default, "" is off. */
export function storedPushToTalk(): string {
  return readStored(STORAGE_KEYS.pushToTalk) ?? DEFAULT_PUSH_TO_TALK;
}

function byId<T extends HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

function show(label: string, note: string): void {
  const btn = byId("ptt-key-btn");
  if (btn) btn.textContent = label;
  const el = byId("ptt-note");
  if (el) el.textContent = note;
}

/** The note line stays for what needs saying (errors); how the key works is the button's tooltip. */
function showState(state: PushToTalkState): void {
  if (state.state === "on") show(state.shortcut, "");
  else if (state.state === "off") show(PUSH_TO_TALK_TEXTS.off, "");
  else show(PUSH_TO_TALK_TEXTS.off, PUSH_TO_TALK_TEXTS.unavailable + state.reason);
}

/** The shortcut in force (what is stored once the shell accepted it). */
let current = DEFAULT_PUSH_TO_TALK;
/** Whether the shell holds a key for the page now (a change the desktop reports is shown only then). */
let bound = false;
let capturing = false;
let stopCapture: (() => void) | null = null;

/** Binds `shortcut`; on success it is kept, on failure the previous one is bound again. */
async function apply(shortcut: string, previous: string | null): Promise<void> {
  const btn = byId<HTMLButtonElement>("ptt-key-btn");
  if (btn) btn.disabled = true;
  try {
    const state = await setPushToTalkShortcut(shortcut);
    bound = state.state === "on";
    showState(state);
    if (state.state === "unavailable") {
      if (btn) btn.disabled = true;
      return;
    }
    current = shortcut;
    writeStored(STORAGE_KEYS.pushToTalk, shortcut);
    if (btn) btn.disabled = false;
  } catch (e) {
    bound = false; // a refused bind has let the old key go
    const note = PUSH_TO_TALK_TEXTS.bindError + (e instanceof Error ? e.message : errorText(e));
    if (previous !== null && previous !== shortcut) {
      await apply(previous, null);
    } else {
      show(shortcut === "" ? PUSH_TO_TALK_TEXTS.off : shortcut, "");
    }
    const el = byId("ptt-note");
    if (el) el.textContent = note;
    if (btn) btn.disabled = false;
  }
}

/**
 * Waits for the next combination. The key in force is released meanwhile, so that pressing it
 * again reaches the page instead of the shell's grab.
 */
async function startCapture(): Promise<void> {
  if (capturing) return;
  capturing = true;
  const before = current;
  show(PUSH_TO_TALK_TEXTS.capture, PUSH_TO_TALK_TEXTS.captureHint);
  byId("ptt-key-btn")?.setAttribute("aria-pressed", "true");
  try {
    await setPushToTalkShortcut("");
  } catch {
    // Nothing was bound.
  }
  const chosen = await new Promise<string | null>((resolve) => {
    const onKey = (ev: KeyboardEvent): void => {
      ev.preventDefault();
      ev.stopPropagation();
      const got = captureKey(ev);
      if (got.kind === "modifier") return;
      if (got.kind === "unsupported") {
        const el = byId("ptt-note");
        if (el) el.textContent = PUSH_TO_TALK_TEXTS.unsupportedKey + got.key;
        return;
      }
      finish(got.kind === "cancel" ? null : got.kind === "off" ? "" : got.text);
    };
    const finish = (value: string | null): void => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener(SETTINGS_CLOSED_EVENT, cancel);
      stopCapture = null;
      resolve(value);
    };
    const cancel = (): void => finish(null);
    stopCapture = cancel;
    document.addEventListener("keydown", onKey, true);
    document.addEventListener(SETTINGS_CLOSED_EVENT, cancel);
  });
  byId("ptt-key-btn")?.setAttribute("aria-pressed", "false");
  capturing = false;
  await apply(chosen ?? before, chosen === null ? null : before);
}

/**
 * The desktop's own settings gave the key another trigger: the field shows it as the desktop words
 * it. What is stored stays the page's own choice, which the next start asks the desktop for again
 * (a desktop that keeps the user's trigger answers with that one). Not while a new key is chosen.
 */
function showDesktopTrigger(trigger: string): void {
  if (!bound || capturing) return;
  show(trigger === "" ? PUSH_TO_TALK_TEXTS.off : trigger, "");
}

/** Binds the stored key, wires the settings field and the key's events to the recording. */
export function initPushToTalk(): void {
  const btn = byId<HTMLButtonElement>("ptt-key-btn");
  if (!isRuntimeAvailable()) {
    if (btn) btn.disabled = true;
    show(PUSH_TO_TALK_TEXTS.off, PUSH_TO_TALK_TEXTS.browserOnly);
    return;
  }
  listenShellEvents((event) => {
    if (event.type === "pushToTalk.pressed") pushToTalkPressed();
    else if (event.type === "pushToTalk.released") pushToTalkReleased();
    else if (event.type === "pushToTalk.changed") showDesktopTrigger(event.shortcut);
  });
  btn?.setAttribute("title", PUSH_TO_TALK_TEXTS.hint);
  btn?.addEventListener("click", () => {
    if (capturing) stopCapture?.();
    else void startCapture();
  });
  current = storedPushToTalk();
  // Not awaited: the desktop's portal may ask the user first, and the start goes on meanwhile.
  void apply(current, null);
}
