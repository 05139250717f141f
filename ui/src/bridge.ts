// The page's only knowledge of the desktop shell's runtime object. Every core command and every
// shell operation goes through here, so the rest of the page never touches `window.hoshipal`.

type InvokeFn = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

interface ShellRuntime {
  core?: { invoke?: InvokeFn };
  window?: {
    startDragging?: () => Promise<void>;
    setAlwaysOnTop?: (on: boolean) => Promise<void>;
    close?: () => Promise<void>;
    setInputRegion?: (rects: RegionRect[] | null) => Promise<void>;
    capabilities?: () => Promise<unknown>;
  };
  events?: { listen?: (listener: (event: unknown) => void) => void };
  tray?: { setMuted?: (on: boolean) => Promise<void> };
  pushToTalk?: { set?: (shortcut: string) => Promise<unknown> };
  autostart?: {
    isEnabled?: () => Promise<boolean>;
    setEnabled?: (on: boolean) => Promise<boolean>;
  };
  dialog?: {
    open?: (options: {
      multiple?: false;
      filters?: { name: string; extensions: string[] }[];
    }) => Promise<string | null>;
  };
  convertFileSrc?: (path: string) => string;
}

interface ShellGlobals {
  hoshipal?: ShellRuntime;
  __HOSHIPAL_INTERNALS__?: { invoke?: InvokeFn };
}

/** How to get a runtime when the page is opened in a plain browser. */
export const DEV_START_HINT = "start it with `scripts/run.sh`";

function globals(): ShellGlobals {
  return globalThis as unknown as ShellGlobals;
}

function shellInvoke(): InvokeFn | null {
  const g = globals();
  const pub = g.hoshipal?.core?.invoke;
  if (typeof pub === "function") return pub.bind(g.hoshipal?.core);
  const internal = g.__HOSHIPAL_INTERNALS__?.invoke;
  if (typeof internal === "function") return internal.bind(g.__HOSHIPAL_INTERNALS__);
  return null;
}

/** True when the desktop shell's script offers its command entry point. */
export function isRuntimeAvailable(): boolean {
  return shellInvoke() !== null;
}

/**
 * Calls a core command. Resolves with its JSON result; rejects with the core's error text as a
 * plain string (the shell hands it over inside an Error, whose message is that text), or with an
 * Error of our own when the page runs outside the desktop shell.
 */
export async function invokeCommand<T = unknown>(
  cmd: string,
  args?: Record<string, unknown>,
): Promise<T> {
  const invoke = shellInvoke();
  if (invoke === null) {
    throw new Error(
      `desktop runtime is not available (command "${cmd}"): open the page in the desktop app (${DEV_START_HINT})`,
    );
  }
  try {
    return (await invoke(cmd, args ?? {})) as T;
  } catch (e) {
    throw coreErrorText(e);
  }
}

/** The plain text the shell rejected with. */
function coreErrorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

function shellWindow(): NonNullable<ShellRuntime["window"]> | null {
  return globals().hoshipal?.window ?? null;
}

/** Asks the shell to move the window with the pointer. Rejects when the shell cannot. */
export async function startWindowDrag(): Promise<void> {
  const w = shellWindow();
  if (typeof w?.startDragging !== "function") throw new Error("window dragging is not available");
  await w.startDragging();
}

/** Sets the window's always-on-top flag. Rejects when the shell cannot. */
export async function setWindowAlwaysOnTop(on: boolean): Promise<void> {
  const w = shellWindow();
  if (typeof w?.setAlwaysOnTop !== "function") throw new Error("always on top is not available");
  await w.setAlwaysOnTop(on);
}

/** Closes the window, which ends the program. Rejects when the shell cannot. */
export async function closeWindow(): Promise<void> {
  const w = shellWindow();
  if (typeof w?.close !== "function") throw new Error("closing the window is not available");
  await w.close();
}

/** A rectangle in the window's pixels (CSS pixels of the page). */
export interface RegionRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * Where pointer events reach the window; clicks anywhere else pass through to what lies below.
 * null gives the whole window back. Rejects when the shell or the display cannot.
 */
export async function setWindowInputRegion(rects: RegionRect[] | null): Promise<void> {
  const w = shellWindow();
  if (typeof w?.setInputRegion !== "function") throw new Error("click-through is not available");
  try {
    await w.setInputRegion(rects);
  } catch (e) {
    throw new Error(coreErrorText(e));
  }
}

/** What the display lets the window do. */
export interface WindowCapabilities {
  /** "x11", "wayland", or another backend's name. */
  backend: string;
  /** Clicks can pass through the window's transparent parts. */
  inputRegion: boolean;
  /** The window can be kept above others. */
  alwaysOnTop: boolean;
  /** The window can be placed, so its position is remembered. */
  position: boolean;
}

/** The display's capabilities; null without a shell (plain browser) or when it cannot say. */
export async function windowCapabilities(): Promise<WindowCapabilities | null> {
  const w = shellWindow();
  if (typeof w?.capabilities !== "function") return null;
  let answer: unknown;
  try {
    answer = await w.capabilities();
  } catch {
    return null;
  }
  if (answer === null || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  return {
    backend: typeof a.backend === "string" ? a.backend : "",
    inputRegion: a.inputRegion === true,
    alwaysOnTop: a.alwaysOnTop === true,
    position: a.position === true,
  };
}

/** What the tray's menu and the push-to-talk key ask of the page. */
export type ShellEvent =
  | { type: "tray.mute"; on: boolean }
  | { type: "tray.openSettings" }
  | { type: "pushToTalk.pressed" }
  | { type: "pushToTalk.released" }
  /** The desktop gave the key another trigger (its own settings): its description, "" for none. */
  | { type: "pushToTalk.changed"; shortcut: string };

function asShellEvent(e: unknown): ShellEvent | null {
  if (e === null || typeof e !== "object") return null;
  const { type, on, shortcut } = e as { type?: unknown; on?: unknown; shortcut?: unknown };
  if (type === "tray.mute" && typeof on === "boolean") return { type, on };
  if (type === "pushToTalk.changed" && typeof shortcut === "string") return { type, shortcut };
  if (type === "tray.openSettings" || type === "pushToTalk.pressed" || type === "pushToTalk.released") {
    return { type };
  }
  return null;
}

/** Calls `listener` for each event of the shell; false when there is no shell to listen to. */
export function listenShellEvents(listener: (event: ShellEvent) => void): boolean {
  const events = globals().hoshipal?.events;
  if (typeof events?.listen !== "function") return false;
  events.listen((e) => {
    const event = asShellEvent(e);
    if (event !== null) listener(event);
  });
  return true;
}

/** Tells the tray's menu whether the page is muted. Rejects when the shell cannot. */
export async function setTrayMuted(on: boolean): Promise<void> {
  const tray = globals().hoshipal?.tray;
  if (typeof tray?.setMuted !== "function") throw new Error("the tray is not available");
  await tray.setMuted(on);
}

/** The push-to-talk key's state after the shell bound (or released) it. */
export type PushToTalkState =
  | { state: "on"; shortcut: string }
  | { state: "off" }
  | { state: "unavailable"; reason: string };

function asPushToTalkState(answer: unknown): PushToTalkState {
  const { state, shortcut, reason } = (answer ?? {}) as { state?: unknown; shortcut?: unknown; reason?: unknown };
  if (state === "on" && typeof shortcut === "string") return { state, shortcut };
  if (state === "off") return { state };
  if (state === "unavailable") return { state, reason: typeof reason === "string" ? reason : "" };
  throw new Error("the shell answered the push-to-talk key with an unknown state");
}

/**
 * Binds the desktop-wide push-to-talk key ("Ctrl+Alt+Space"; "" releases it). Rejects with the
 * shell's text when the key cannot be had (taken by another program, refused by the desktop) and
 * when there is no shell.
 */
export async function setPushToTalkShortcut(shortcut: string): Promise<PushToTalkState> {
  const ptt = globals().hoshipal?.pushToTalk;
  if (typeof ptt?.set !== "function") throw new Error("the push-to-talk key is not available");
  let answer: unknown;
  try {
    answer = await ptt.set(shortcut);
  } catch (e) {
    throw new Error(coreErrorText(e));
  }
  return asPushToTalkState(answer);
}

function shellAutostart(): NonNullable<ShellRuntime["autostart"]> | null {
  return globals().hoshipal?.autostart ?? null;
}

/** Whether the desktop session starts the app. Rejects when the shell cannot say. */
export async function isAutostartEnabled(): Promise<boolean> {
  const a = shellAutostart();
  if (typeof a?.isEnabled !== "function") throw new Error("starting with the session is not available");
  return (await a.isEnabled()) === true;
}

/**
 * Turns starting with the session on or off; resolves with the state afterwards. Rejects with
 * the shell's text when the entry cannot be written or removed.
 */
export async function setAutostartEnabled(on: boolean): Promise<boolean> {
  const a = shellAutostart();
  if (typeof a?.setEnabled !== "function") throw new Error("starting with the session is not available");
  try {
    return (await a.setEnabled(on)) === true;
  } catch (e) {
    throw new Error(coreErrorText(e));
  }
}

/** The native open dialog for one model file: the chosen path, or null when cancelled. */
export async function openModelFileDialog(): Promise<string | null> {
  const dialog = globals().hoshipal?.dialog;
  if (typeof dialog?.open !== "function") throw new Error("the file dialog is not available");
  const answer: unknown = await dialog.open({
    multiple: false,
    filters: [{ name: "Model", extensions: ["fbx", "vrm"] }],
  });
  return typeof answer === "string" ? answer : null;
}

/**
 * The URL under which the shell serves a local file, or null when there is no shell conversion
 * (plain browser). Local model files can only be loaded through this URL.
 */
export function localFileUrl(path: string): string | null {
  const convert = globals().hoshipal?.convertFileSrc;
  if (typeof convert !== "function") return null;
  return convert(path);
}
