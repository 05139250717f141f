// Local storage, wrapped: a storage that throws (disabled, full, sandboxed) reads as absent and
// ignores writes, so every setting simply falls back to its default.

export const STORAGE_KEYS = {
  alwaysOnTop: "mirunel.window.alwaysOnTop",
  clickThrough: "mirunel.window.clickThrough",
  volume: "mirunel.audio.volume",
  mute: "mirunel.audio.mute",
  opacity: "mirunel.window.opacity",
  modelPath: "mirunel.model.path",
  modelName: "mirunel.model.name",
  pushToTalk: "mirunel.pushToTalk.shortcut",
  config: "mirunel_config",
} as const;

export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Ignored: the setting still applies for this run.
  }
}
