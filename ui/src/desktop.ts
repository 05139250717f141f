// What the desktop lets the window do. Click-through: pointer events reach the window only on the
// chat panel, the drag handle's grip, the avatar's silhouette and an open overlay; everywhere
// else they pass to what lies below. The region is sent to the shell only when it changed. And
// the settings say what the display does not allow (Wayland: always on top, the position).

import { avatarOnSilhouette } from "./avatarHook";
import { setWindowInputRegion, windowCapabilities } from "./bridge";
import type { RegionRect, WindowCapabilities } from "./bridge";
import { readStored, STORAGE_KEYS, writeStored } from "./storage";

export const DESKTOP_TEXTS = {
  clickThroughOn: "クリックを透過: ON",
  clickThroughOff: "クリックを透過: OFF",
  clickThroughUnavailable: "このディスプレイではクリックを透過できません",
  clickThroughNoShell: "クリックの透過はデスクトップアプリでのみ使えます",
  noAlwaysOnTop: "では常に前面にできません。",
  noPosition: "ではウィンドウの位置を記憶できません（置き場所はデスクトップが決めます）。",
  neitherOnTopNorPosition: "では常に前面と位置の記憶は使えません。",
} as const;

/** The drag handle's grip: the centre of its strip along the top, where its bar shows. */
export const GRIP = { width: 128, height: 32 } as const;

/** The window's size and the page's parts, in CSS pixels of the viewport. */
export interface RegionParts {
  width: number;
  height: number;
  chat: RegionRect | null;
  overlayOpen: boolean;
  /** The avatar's silhouette, already moved to viewport coordinates. */
  silhouette: readonly RegionRect[];
}

/** Where clicks reach the window: null (all of it) while an overlay is open. */
export function interactiveRegion(parts: RegionParts): RegionRect[] | null {
  if (parts.overlayOpen) return null;
  const rects: RegionRect[] = [];
  if (parts.chat !== null && parts.chat.width > 0 && parts.chat.height > 0) rects.push(parts.chat);
  rects.push({ x: Math.max(0, (parts.width - GRIP.width) / 2), y: 0, width: Math.min(GRIP.width, parts.width), height: GRIP.height });
  for (const r of parts.silhouette) rects.push(r);
  return rects;
}

/** Click-through is on unless switched off ("0"). */
export function parseClickThrough(text: string | null): boolean {
  return text !== "0";
}

/** The note under the always-on-top switch for what the display does not allow; "" when it allows all. */
export function windowNote(caps: WindowCapabilities): string {
  const where = caps.backend === "wayland" ? "Wayland" : "このデスクトップ";
  // Both in one short line: two sentences took three lines and pushed the quit button out of the card.
  if (!caps.alwaysOnTop && !caps.position) return where + DESKTOP_TEXTS.neitherOnTopNorPosition;
  if (!caps.alwaysOnTop) return where + DESKTOP_TEXTS.noAlwaysOnTop;
  if (!caps.position) return where + DESKTOP_TEXTS.noPosition;
  return "";
}

let enabled = true;
let available = false;
let silhouette: RegionRect[] = [];
/** The region last sent (as JSON), or null when nothing is known to be applied. */
let sentKey: string | null = null;

function byId<T extends HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

function rectOf(el: Element | null): RegionRect | null {
  if (el === null) return null;
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
}

function currentParts(): RegionParts {
  const canvas = rectOf(byId("vrm-canvas"));
  const dx = canvas?.x ?? 0;
  const dy = canvas?.y ?? 0;
  return {
    width: window.innerWidth,
    height: window.innerHeight,
    chat: rectOf(document.querySelector(".chat")),
    overlayOpen: document.querySelector(".overlay:not(.hidden)") !== null,
    silhouette: silhouette.map((r) => ({ x: r.x + dx, y: r.y + dy, width: r.width, height: r.height })),
  };
}

function showNote(id: string, text: string): void {
  const el = byId(id);
  if (el) el.textContent = text;
}

/** Sends the region when it changed (the whole window while click-through is off). */
export function refreshInputRegion(): void {
  if (!available) return;
  const region = enabled ? interactiveRegion(currentParts()) : null;
  const key = JSON.stringify(region);
  if (key === sentKey) return;
  sentKey = key;
  setWindowInputRegion(region).then(
    () => showNote("click-through-note", ""),
    (e: unknown) => {
      sentKey = null; // unknown now: the next change sends again
      showNote("click-through-note", e instanceof Error ? e.message : String(e));
    },
  );
}

export function setClickThrough(on: boolean): void {
  enabled = on;
  const btn = byId("click-through-btn");
  if (btn) {
    btn.textContent = on ? DESKTOP_TEXTS.clickThroughOn : DESKTOP_TEXTS.clickThroughOff;
    btn.setAttribute("aria-pressed", on ? "true" : "false");
  }
  writeStored(STORAGE_KEYS.clickThrough, on ? "1" : "0");
  refreshInputRegion();
}

/**
 * Asks the shell what the display allows, shows the notes, and starts click-through when the
 * display can do it (the switch is disabled with a note otherwise; the window then takes every click).
 */
export async function initDesktop(): Promise<void> {
  const btn = byId<HTMLButtonElement>("click-through-btn");
  const caps = await windowCapabilities();
  showNote("window-note", caps === null ? "" : windowNote(caps));
  enabled = parseClickThrough(readStored(STORAGE_KEYS.clickThrough));
  available = caps?.inputRegion === true;
  if (!available) {
    if (btn) {
      btn.disabled = true;
      btn.textContent = DESKTOP_TEXTS.clickThroughOff;
      btn.setAttribute("aria-pressed", "false");
    }
    showNote("click-through-note", caps === null ? DESKTOP_TEXTS.clickThroughNoShell : DESKTOP_TEXTS.clickThroughUnavailable);
    return;
  }
  btn?.addEventListener("click", () => setClickThrough(!enabled));
  setClickThrough(enabled);

  // What moves the region: the panel's size, the window's size, an overlay opening or closing,
  // and the avatar (its own rate limit applies).
  const chat = document.querySelector(".chat");
  if (chat !== null && typeof ResizeObserver === "function") new ResizeObserver(refreshInputRegion).observe(chat);
  window.addEventListener("resize", refreshInputRegion);
  if (typeof MutationObserver === "function") {
    const overlays = new MutationObserver(refreshInputRegion);
    for (const el of document.querySelectorAll(".overlay")) overlays.observe(el, { attributes: true, attributeFilter: ["class"] });
  }
  avatarOnSilhouette((rects) => {
    silhouette = rects;
    refreshInputRegion();
  });
}
