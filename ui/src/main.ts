// Page start. The chat panel comes first: every control is wired before any network answer,
// and the account gate then locks only the composer while it waits for the proxy. The avatar
// (three.js, three-vrm and the model) is a chunk of its own, started once the panel works.
// A failing step never keeps the page from wiring the rest of its controls.

import "./style.css";
import { startAvatar } from "./avatarHook";
import { LOADING_TEXT } from "./avatar/messages";
import { loadConfig } from "./config";
import { exposeDebugAccess } from "./debug";
import { initDesktop } from "./desktop";
import { initAccountOverlay, initComposer, refreshAccountGate, renderEmptyLog, setUiState } from "./conversation";
import { warmAudioOutput } from "./playback";
import {
  initAlwaysOnTop,
  initAudioSettings,
  initAutostart,
  initCloseButton,
  initModelPicker,
  initOpacity,
  initSettingsOverlay,
  initTrayEvents,
  initVoiceSelect,
  initWindowDragging,
} from "./settings";
import { initPushToTalk } from "./pushToTalk";
import { initMicButton } from "./voice";

/**
 * How long the avatar waits for the account gate's answer before it starts anyway: its chunk
 * and the first model load keep the page's one script thread busy, and a gate answer arriving
 * meanwhile would unlock the composer only after them.
 */
export const AVATAR_GATE_GRACE_MS = 300;
/** How long the sound output's warm-up waits for the avatar to start before it runs anyway. */
export const AUDIO_WARM_UP_WAIT_MS = 3000;

async function step(run: () => void | Promise<void>): Promise<void> {
  try {
    await run();
  } catch (e) {
    console.error("hoshipal: start-up step failed", e);
  }
}

function showAvatarLoading(): void {
  const status = document.getElementById("vrm-fallback");
  if (status !== null) status.textContent = LOADING_TEXT;
}

function settledOrAfter(promise: Promise<unknown>, ms: number): Promise<void> {
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, ms);
    void promise.finally(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

/**
 * Settles once the page has painted what it changed and handled the input waiting meanwhile: the
 * unlocked composer shows and answers before the avatar's start takes the script thread. Without
 * animation frames (a hidden page), after a task.
 */
export function afterNextPaint(): Promise<void> {
  return new Promise<void>((resolve) => {
    const then = () => setTimeout(resolve, 0);
    if (typeof requestAnimationFrame !== "function" || document.visibilityState === "hidden") then();
    else requestAnimationFrame(then);
  });
}

export async function boot(): Promise<void> {
  await step(() => setUiState("idle"));
  await step(() => exposeDebugAccess());
  await step(showAvatarLoading);
  await step(loadConfig);
  await step(initAccountOverlay);
  for (const init of [
    initAlwaysOnTop,
    initDesktop,
    initAutostart,
    initAudioSettings,
    initOpacity,
    initSettingsOverlay,
    initTrayEvents,
    initModelPicker,
    initVoiceSelect,
    initWindowDragging,
    initComposer,
    initMicButton,
    initPushToTalk,
    initCloseButton,
  ]) {
    await step(init);
  }
  document.documentElement.dataset.wired = "true";

  const gate = refreshAccountGate().catch((e: unknown) => console.error("hoshipal: account gate failed", e));
  const avatar = settledOrAfter(gate, AVATAR_GATE_GRACE_MS)
    .then(afterNextPaint)
    .then(() => startAvatar());
  await step(() => gate);
  await step(renderEmptyLog);
  document.documentElement.dataset.booted = "true";
  // The first reply should not pay for setting up the sound output: do it now, silently, once
  // the avatar has started (it keeps the one script thread busy meanwhile), or without it when
  // it takes too long.
  await settledOrAfter(avatar, AUDIO_WARM_UP_WAIT_MS);
  await step(warmAudioOutput);
  document.documentElement.dataset.audio = "ready";
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void boot(), { once: true });
} else {
  void boot();
}
