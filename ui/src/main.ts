// Page start: every step is awaited before the next, and a failing step never keeps the page
// from wiring the rest of its controls.

import "./style.css";
import { startAvatar } from "./avatarHook";
import { loadConfig } from "./config";
import { initAccountOverlay, initComposer, renderEmptyLog, setUiState } from "./conversation";
import {
  initAlwaysOnTop,
  initAudioSettings,
  initCloseButton,
  initModelPicker,
  initOpacity,
  initSettingsOverlay,
  initVoiceSelect,
  initWindowDragging,
} from "./settings";
import { initMicButton } from "./voice";

async function step(run: () => void | Promise<void>): Promise<void> {
  try {
    await run();
  } catch (e) {
    console.error("hoshipal: start-up step failed", e);
  }
}

export async function boot(): Promise<void> {
  await step(() => setUiState("idle"));
  await step(async () => {
    await startAvatar();
  });
  await step(loadConfig);
  await step(initAccountOverlay);
  for (const init of [
    initAlwaysOnTop,
    initAudioSettings,
    initOpacity,
    initSettingsOverlay,
    initModelPicker,
    initVoiceSelect,
  ]) {
    await step(init);
  }
  await step(renderEmptyLog);
  await step(initWindowDragging);
  await step(initComposer);
  await step(initMicButton);
  await step(initCloseButton);
  document.documentElement.dataset.booted = "true";
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void boot(), { once: true });
} else {
  void boot();
}
