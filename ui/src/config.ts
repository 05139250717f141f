// The page's copy of the configuration: loading it from the core (or local storage outside the
// desktop app), normalising it, and saving it back.

import { invokeCommand, isRuntimeAvailable } from "./bridge";
import { readStored, STORAGE_KEYS, writeStored } from "./storage";

declare const __HOSHIPAL_PROXY_BASE_URL__: string;
declare const __HOSHIPAL_XAI_BASE_URL__: string;
declare const __HOSHIPAL_VOICEVOX_BASE_URL__: string;

export type Provider = "open_ai" | "grok";

export interface MirunelConfig {
  provider: Provider;
  openai: { api_key: string; chat_model: string; transcription_model: string; base_url: string };
  grok: { api_key: string; chat_model: string; base_url: string };
  tts: { engine: string; base_url: string; voice: string; rate: number };
  memory: { enabled: boolean; max_recent_turns: number };
}

/** Default VOICEVOX engine, the same deployment setting the core is built with. */
export const DEFAULT_VOICEVOX_BASE_URL: string = __HOSHIPAL_VOICEVOX_BASE_URL__;

function deepFreeze<T extends object>(value: T): Readonly<T> {
  for (const v of Object.values(value)) if (v !== null && typeof v === "object") deepFreeze(v);
  return Object.freeze(value);
}

/** The core's defaults, key for key and in the core's key order. Never changed: copy it first. */
export const DEFAULT_CONFIG: Readonly<MirunelConfig> = deepFreeze({
  provider: "open_ai",
  openai: {
    api_key: "",
    chat_model: "gpt-4.1-mini",
    transcription_model: "gpt-4o-mini-transcribe",
    base_url: __HOSHIPAL_PROXY_BASE_URL__,
  },
  grok: { api_key: "", chat_model: "grok-2-latest", base_url: __HOSHIPAL_XAI_BASE_URL__ },
  tts: { engine: "voicevox", base_url: DEFAULT_VOICEVOX_BASE_URL, voice: "3", rate: 180 },
  memory: { enabled: true, max_recent_turns: 12 },
} satisfies MirunelConfig);

export function cloneDefaultConfig(): MirunelConfig {
  return structuredClone(DEFAULT_CONFIG) as MirunelConfig;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

/** Keeps each field of `value` whose type matches the default's; fills the rest from the default. */
function coerceSection<T extends object>(defaults: T, value: unknown): T {
  const out = { ...defaults } as Record<string, unknown>;
  if (!isRecord(value)) return out as T;
  for (const key of Object.keys(defaults)) {
    const d = (defaults as Record<string, unknown>)[key];
    const v = value[key];
    if (typeof v === typeof d && (typeof v !== "number" || Number.isFinite(v))) out[key] = v;
  }
  return out as T;
}

/**
 * A usable configuration from any JSON value: null when it is not an object at all; otherwise a
 * complete record in which missing or mistyped fields take their defaults and unknown keys are
 * dropped. A record from the core passes through unchanged.
 */
export function coerceConfig(value: unknown): MirunelConfig | null {
  if (!isRecord(value)) return null;
  const d = DEFAULT_CONFIG;
  return {
    provider: value.provider === "grok" || value.provider === "open_ai" ? value.provider : d.provider,
    openai: coerceSection(d.openai, value.openai),
    grok: coerceSection(d.grok, value.grok),
    tts: coerceSection(d.tts, value.tts),
    memory: coerceSection(d.memory, value.memory),
  };
}

/** Parses the fallback copy kept in local storage; null when absent or unreadable. */
export function parseStoredConfig(text: string | null): MirunelConfig | null {
  if (text === null) return null;
  try {
    return coerceConfig(JSON.parse(text));
  } catch {
    return null;
  }
}

/** Speech goes through VOICEVOX with a numeric speaker id. Returns whether anything changed. */
export function normaliseSpeechSettings(cfg: MirunelConfig): boolean {
  let changed = false;
  if (cfg.tts.engine !== "voicevox") {
    cfg.tts.engine = "voicevox";
    changed = true;
  }
  if (cfg.tts.base_url.trim() === "") {
    cfg.tts.base_url = DEFAULT_VOICEVOX_BASE_URL;
    changed = true;
  }
  if (!/^[0-9]+$/.test(cfg.tts.voice)) {
    cfg.tts.voice = "3";
    changed = true;
  }
  return changed;
}

let pageConfig: MirunelConfig | null = null;

/** The working copy; null until loaded. */
export function getPageConfig(): MirunelConfig | null {
  return pageConfig;
}

/** Replaces the working copy (used by loading, and by tests). */
export function setPageConfig(cfg: MirunelConfig | null): void {
  pageConfig = cfg;
}

/** Stores the working copy in the core, or in local storage outside the desktop app. Never rejects. */
export async function saveConfig(): Promise<void> {
  const cfg = pageConfig;
  if (cfg === null) return;
  if (isRuntimeAvailable()) {
    try {
      await invokeCommand("save_config", { cfg });
    } catch {
      // The page keeps its copy; the core keeps the file it had.
    }
    return;
  }
  writeStored(STORAGE_KEYS.config, JSON.stringify(cfg));
}

/** Loads, normalises and saves the configuration (local work only: no network call waits here). */
export async function loadConfig(): Promise<void> {
  let cfg: MirunelConfig | null = null;
  try {
    cfg = coerceConfig(await invokeCommand<unknown>("get_config"));
  } catch {
    cfg = null;
  }
  // An unreadable local copy is replaced by the defaults rather than stopping the page.
  pageConfig = cfg ?? parseStoredConfig(readStored(STORAGE_KEYS.config)) ?? cloneDefaultConfig();

  if (pageConfig.provider !== "open_ai") {
    pageConfig.provider = "open_ai";
    await saveConfig();
  }
  normaliseSpeechSettings(pageConfig);
  await saveConfig();
}
