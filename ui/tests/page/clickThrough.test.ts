import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { calls, setUpPageTests, waitForBoot } from "./harness";

const suite = setUpPageTests();

const X11 = { backend: "x11", inputRegion: true, alwaysOnTop: true, position: true };
const WAYLAND = { backend: "wayland", inputRegion: true, alwaysOnTop: false, position: false };

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The rectangles of every window.setInputRegion call so far (null: the whole window). */
async function regions(page: Page): Promise<(Rect[] | null)[]> {
  return (await calls(page))
    .filter((c) => c.cmd === "shell:window.setInputRegion")
    .map((c) => (c.args as { rects: Rect[] | null }).rects);
}

async function lastRegion(page: Page): Promise<Rect[] | null | undefined> {
  const all = await regions(page);
  return all.length === 0 ? undefined : all[all.length - 1];
}

async function switchView(page: Page) {
  return page.evaluate(() => {
    const btn = document.getElementById("click-through-btn") as HTMLButtonElement;
    return {
      text: btn.textContent,
      pressed: btn.getAttribute("aria-pressed"),
      disabled: btn.disabled,
      note: document.getElementById("click-through-note")!.textContent,
      windowNote: document.getElementById("window-note")!.textContent,
      stored: localStorage.getItem("mirunel.window.clickThrough"),
    };
  });
}

async function panelRect(page: Page): Promise<Rect> {
  return page.evaluate(() => {
    const r = document.querySelector(".chat")!.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  });
}

function covers(rects: Rect[], x: number, y: number): boolean {
  return rects.some((r) => x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
}

describe("click-through", () => {
  it("is on by default: the window takes clicks on the panel and the drag grip only", async () => {
    const { context, page } = await suite.open({ scenario: { capabilities: X11 } });
    await page.waitForFunction(() => document.getElementById("click-through-btn")!.getAttribute("aria-pressed") === "true");
    expect(await switchView(page)).toEqual({
      text: "クリックを透過: ON",
      pressed: "true",
      disabled: false,
      note: "",
      windowNote: "",
      stored: "1",
    });
    const region = await lastRegion(page);
    expect(region).not.toBeNull();
    const rects = region as Rect[];
    expect(rects).toContainEqual(await panelRect(page));
    expect(covers(rects, 190, 10)).toBe(true); // the grip of the drag handle
    // No avatar here (no WebGL model): its area and the corners let clicks through.
    for (const [x, y] of [[10, 10], [370, 10], [190, 200], [10, 300]]) expect(covers(rects, x, y)).toBe(false);
    await context.close();
  });

  it("gives the window all clicks while an overlay is open, and the region back when it closes", async () => {
    const { context, page } = await suite.open({ scenario: { capabilities: X11 } });
    await page.waitForFunction(() => document.getElementById("click-through-btn")!.getAttribute("aria-pressed") === "true");
    const before = (await regions(page)).length;
    await page.click("#settings-btn");
    await page.waitForFunction((n) => {
      const c = (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls;
      return c.filter((x) => x.cmd === "shell:window.setInputRegion").length > n;
    }, before);
    expect(await lastRegion(page)).toBeNull();
    await page.click("#settings-close");
    await page.waitForFunction(() => {
      const c = (window as unknown as { __fake: { calls: { cmd: string; args: { rects: unknown } }[] } }).__fake.calls;
      const r = c.filter((x) => x.cmd === "shell:window.setInputRegion");
      return Array.isArray(r[r.length - 1].args.rects);
    });
    expect(await lastRegion(page)).toContainEqual(await panelRect(page));
    // Sent only when it changed: the same region twice in a row never goes out.
    const all = (await regions(page)).map((r) => JSON.stringify(r));
    for (let i = 1; i < all.length; i++) expect(all[i]).not.toBe(all[i - 1]);
    await context.close();
  });

  it("is switched off in the settings, remembered, and then the window takes every click", async () => {
    const { context, page } = await suite.open({ scenario: { capabilities: X11 } });
    await page.click("#settings-btn");
    await page.waitForSelector("#settings-overlay:not(.hidden)");
    await page.click("#click-through-btn");
    expect(await switchView(page)).toMatchObject({ text: "クリックを透過: OFF", pressed: "false", stored: "0" });
    await page.click("#settings-close");
    await page.waitForTimeout(200);
    expect(await lastRegion(page)).toBeNull();

    await page.reload();
    await waitForBoot(page);
    expect(await switchView(page)).toMatchObject({ text: "クリックを透過: OFF", pressed: "false", stored: "0" });
    await page.waitForTimeout(200);
    expect(await regions(page)).toEqual([null]);
    await context.close();
  });

  it("says when the display cannot pass clicks through, and sends nothing", async () => {
    const { context, page } = await suite.open({ scenario: { capabilities: { ...X11, inputRegion: false } } });
    expect(await switchView(page)).toMatchObject({
      text: "クリックを透過: OFF",
      disabled: true,
      note: "このディスプレイではクリックを透過できません",
      windowNote: "",
    });
    expect(await regions(page)).toEqual([]);
    await context.close();
  });

  it("on Wayland says that always on top and the position are not available", async () => {
    const { context, page } = await suite.open({ scenario: { capabilities: WAYLAND } });
    expect((await switchView(page)).windowNote).toBe(
      "Waylandでは常に前面と位置の記憶は使えません。",
    );
    expect((await switchView(page)).disabled).toBe(false);
    await context.close();
  });

  it("keeps the quit button in sight in the open settings, also when the notes of what the display cannot do make them taller than the window", async () => {
    for (const capabilities of [X11, WAYLAND, { ...WAYLAND, backend: "broadway", inputRegion: false }]) {
      const { context, page } = await suite.open({ scenario: { capabilities } });
      await waitForBoot(page);
      await page.click("#settings-btn");
      await page.waitForSelector("#settings-overlay:not(.hidden)");
      const quit = await page.evaluate(() => {
        const r = document.getElementById("close-btn")!.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, height: window.innerHeight };
      });
      expect(quit.top, JSON.stringify(capabilities)).toBeGreaterThanOrEqual(0);
      expect(quit.bottom, JSON.stringify(capabilities)).toBeLessThanOrEqual(quit.height);
      await context.close();
    }
  });
});
