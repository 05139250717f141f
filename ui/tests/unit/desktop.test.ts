import { describe, expect, it } from "vitest";
import { GRIP, interactiveRegion, parseClickThrough, windowNote } from "../../src/desktop";

describe("interactiveRegion", () => {
  const chat = { x: 6, y: 333, width: 368, height: 181 };
  const silhouette = [{ x: 128, y: 48, width: 112, height: 240 }];

  it("is the panel, the drag handle's grip and the silhouette while no overlay is open", () => {
    expect(interactiveRegion({ width: 380, height: 520, chat, overlayOpen: false, silhouette })).toEqual([
      chat,
      { x: (380 - GRIP.width) / 2, y: 0, width: GRIP.width, height: GRIP.height },
      silhouette[0],
    ]);
  });

  it("is the whole window while an overlay is open", () => {
    expect(interactiveRegion({ width: 380, height: 520, chat, overlayOpen: true, silhouette })).toBeNull();
  });

  it("leaves out a panel without area, and keeps the grip inside a narrow window", () => {
    expect(
      interactiveRegion({ width: 100, height: 50, chat: { x: 0, y: 0, width: 0, height: 0 }, overlayOpen: false, silhouette: [] }),
    ).toEqual([{ x: 0, y: 0, width: 100, height: GRIP.height }]);
  });
});

describe("stored click-through switch", () => {
  it.each([
    [null, true],
    ["1", true],
    ["0", false],
    ["", true],
    ["off", true],
  ])("%s → %s", (stored, on) => {
    expect(parseClickThrough(stored)).toBe(on);
  });
});

describe("windowNote", () => {
  it("says what Wayland does not allow, and nothing on X11", () => {
    expect(windowNote({ backend: "x11", inputRegion: true, alwaysOnTop: true, position: true })).toBe("");
    expect(windowNote({ backend: "wayland", inputRegion: true, alwaysOnTop: false, position: false })).toBe(
      "Waylandでは常に前面と位置の記憶は使えません。",
    );
    expect(windowNote({ backend: "broadway", inputRegion: false, alwaysOnTop: false, position: true })).toBe(
      "このデスクトップでは常に前面にできません。",
    );
  });
});
