// The avatar inside the built page (dist/), and the generated default model (public/ai.vrm) on
// the avatar's own test page.

import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { DIST, launchBrowser, logTexts, openApp, WINDOW } from "./harness";
import { buildAvatarHarness } from "../fixtures/avatar/buildHarness";
import { startAvatarServer } from "../fixtures/avatar/server";
import type { AvatarServer } from "../fixtures/avatar/server";

const ARTIFACTS = new URL("../../test-results/avatar/", import.meta.url).pathname;
const AI_VRM = new URL("../../public/ai.vrm", import.meta.url).pathname;

let browser: Browser;
let app: AvatarServer;
let harness: AvatarServer;

beforeAll(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  app = await startAvatarServer([DIST]);
  harness = await startAvatarServer([await buildAvatarHarness()]);
  harness.routes.set("/ai.vrm", { body: readFileSync(AI_VRM) });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await app?.close();
  await harness?.close();
});

beforeEach(() => {
  app.routes.clear();
});

const fallback = (page: Page) =>
  page.$eval("#vrm-fallback", (el) => ({ text: el.textContent ?? "", shown: getComputedStyle(el).display !== "none" }));

/**
 * Screenshot with a transparent background (the window is transparent around the avatar), and
 * the box of drawn pixels above the chat panel.
 */
async function avatarPixels(page: Page, path: string) {
  const png = await page.screenshot({ path, omitBackground: true });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext("2d")!;
    ctx.drawImage(img, 0, 0);
    const chatTop = Math.floor(document.querySelector(".chat")!.getBoundingClientRect().top);
    const data = ctx.getImageData(0, 0, img.width, chatTop).data;
    let count = 0, minX = img.width, maxX = -1, minY = chatTop, maxY = -1;
    for (let y = 0; y < chatTop; y++) {
      for (let x = 0; x < img.width; x++) {
        if (data[(y * img.width + x) * 4 + 3] > 200) {
          count++;
          minX = Math.min(minX, x);
          maxX = Math.max(maxX, x);
          minY = Math.min(minY, y);
          maxY = Math.max(maxY, y);
        }
      }
    }
    return { width: img.width, chatTop, count, minX, maxX, minY, maxY };
  }, png.toString("base64"));
}

// Software WebGL draws the generated model slowly: a page start takes several seconds here.
const SLOW = 120_000;

describe("the avatar in the page", () => {
  it("shows the generated default model framed above the chat panel", async () => {
    const { page, context } = await openApp(browser, app.url);
    await page.waitForFunction(() => getComputedStyle(document.getElementById("vrm-fallback")!).display === "none", undefined, { timeout: 60_000 });
    await page.waitForTimeout(500);
    const px = await avatarPixels(page, `${ARTIFACTS}page-idle.png`);
    expect(px.width).toBe(WINDOW.width);
    expect(px.count).toBeGreaterThan(px.width * px.chatTop * 0.08);
    const centre = (px.minX + px.maxX) / 2 / px.width;
    expect(centre).toBeGreaterThan(0.4);
    expect(centre).toBeLessThan(0.6);
    expect(px.minY).toBeLessThan(px.chatTop * 0.2); // the head at the top, the body below it
    expect(px.maxY).toBe(px.chatTop - 1);
    await context.close();
  }, SLOW);

  it("reports the model's silhouette for click-through: it covers the drawn model and little else", async () => {
    const { page, context } = await openApp(browser, app.url, {
      scenario: { capabilities: { backend: "x11", inputRegion: true, alwaysOnTop: true, position: true } },
    });
    await page.waitForFunction(() => getComputedStyle(document.getElementById("vrm-fallback")!).display === "none", undefined, { timeout: 60_000 });
    // The silhouette follows the frames drawn, a few times a second at most.
    await page.waitForTimeout(1500);
    const regions = await page.evaluate(() =>
      (window as unknown as { __fake: { calls: { cmd: string; args: { rects: unknown } }[] } }).__fake.calls
        .filter((c) => c.cmd === "shell:window.setInputRegion")
        .map((c) => c.args.rects as { x: number; y: number; width: number; height: number }[] | null),
    );
    const rects = regions[regions.length - 1];
    expect(rects).not.toBeNull();
    const png = await page.screenshot({ path: `${ARTIFACTS}page-silhouette.png`, omitBackground: true });
    // Of the pixels the model drew above the panel, how many lie inside the region; and of the
    // empty ones, how many let clicks through. (This model is framed close: it fills most of the
    // window, and the bones' padding reaches into the gaps between hair and face.)
    const fit = await page.evaluate(
      async ({ b64, rects }) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = img.width;
        canvas.height = img.height;
        const ctx = canvas.getContext("2d")!;
        ctx.drawImage(img, 0, 0);
        const chatTop = Math.floor(document.querySelector(".chat")!.getBoundingClientRect().top);
        const data = ctx.getImageData(0, 0, img.width, chatTop).data;
        const inside = (x: number, y: number) => rects!.some((r) => x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
        let drawn = 0, covered = 0, free = 0, freeOutside = 0;
        for (let y = 0; y < chatTop; y++) {
          for (let x = 0; x < img.width; x++) {
            const alpha = data[(y * img.width + x) * 4 + 3];
            if (alpha > 200) {
              drawn++;
              if (inside(x, y)) covered++;
            } else if (alpha === 0) {
              free++;
              if (!inside(x, y)) freeOutside++;
            }
          }
        }
        return { drawn, covered, free, freeOutside };
      },
      { b64: png.toString("base64"), rects },
    );
    expect(fit.drawn).toBeGreaterThan(1000);
    expect(fit.covered / fit.drawn).toBeGreaterThan(0.97);
    expect(fit.free).toBeGreaterThan(10_000);
    expect(fit.freeOutside / fit.free).toBeGreaterThan(0.3);
    await context.close();
  }, SLOW);

  it("tells where to put a model when the page serves none", async () => {
    app.routes.set("/ai.vrm", { status: 404 });
    const { page, context } = await openApp(browser, app.url);
    await page.waitForFunction(() => document.getElementById("vrm-fallback")!.textContent!.startsWith("モデルが見つかりません"), undefined, { timeout: 60_000 });
    const f = await fallback(page);
    expect(f.shown).toBe(true);
    expect(f.text.endsWith("チェック結果: /model.vrm -> 404 / /ai.vrm -> 404")).toBe(true);
    await page.screenshot({ path: `${ARTIFACTS}page-not-found.png` });
    await context.close();
  }, SLOW);

  it("keeps the model on screen when the chosen file cannot be read", async () => {
    const { page, context } = await openApp(browser, app.url, {
      scenario: { dialogAnswer: "/Users/me/Models/Broken.vrm" },
    });
    await page.waitForFunction(() => getComputedStyle(document.getElementById("vrm-fallback")!).display === "none", undefined, { timeout: 60_000 });
    await page.waitForTimeout(300);
    const before = await avatarPixels(page, `${ARTIFACTS}page-before-broken.png`);
    await page.click("#settings-btn");
    await page.click("#model-select-btn");
    await page.waitForFunction(() => document.getElementById("vrm-fallback")!.textContent!.startsWith("VRM読み込みに失敗しました: "), undefined, { timeout: 60_000 });
    const f = await fallback(page);
    expect(f.shown).toBe(true);
    expect(f.text).toContain("\nURL: asset://localhost/%2FUsers%2Fme%2FModels%2FBroken.vrm\n");
    await page.click("#settings-close");
    await page.waitForTimeout(300);
    const after = await avatarPixels(page, `${ARTIFACTS}page-after-broken.png`);
    expect(after.count).toBeGreaterThan(before.count * 0.8);
    await context.close();
  }, SLOW);
});

/** Runs in the page before its script: notes when WebGL is first asked for and when start-up ends. */
function recordStartOrder(): void {
  const order: string[] = [];
  (window as unknown as { __order: string[] }).__order = order;
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, type: string, ...rest: unknown[]) {
    if (type.startsWith("webgl") && !order.includes("webgl")) order.push("webgl");
    return (getContext as (...a: unknown[]) => unknown).call(this, type, ...rest);
  } as typeof getContext;
  new MutationObserver(() => {
    if (document.documentElement?.dataset.booted === "true" && !order.includes("booted")) order.push("booted");
  }).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-booted"] });
}

describe("start-up", () => {
  it("has the chat panel working before the avatar asks for WebGL", async () => {
    app.routes.set("/ai.vrm", { status: 404 });
    const { page, context } = await openApp(browser, app.url, { init: [recordStartOrder] });
    await page.waitForFunction(() => (window as unknown as { __order: string[] }).__order.length === 2, undefined, { timeout: 60_000 });
    expect(await page.evaluate(() => (window as unknown as { __order: string[] }).__order)).toEqual(["booted", "webgl"]);
    await context.close();
  }, SLOW);

  it("works in full while the avatar's code is still on its way", async () => {
    const chunk = readdirSync(join(DIST, "assets")).find((f) => /^avatar-.*\.js$/.test(f));
    expect(chunk).toBeDefined();
    app.routes.set(`/assets/${chunk}`, { stall: true });
    const { page, context } = await openApp(browser, app.url);
    expect(app.requests.some((r) => r.url === `/assets/${chunk}`)).toBe(true);
    expect(await fallback(page)).toEqual({ text: "モデル読み込み中…", shown: true });

    await page.fill("#text-input", "おはよう");
    await page.click("#send-btn");
    await page.waitForSelector("#chat-log .msg.assistant:not(.typing)");
    expect(await logTexts(page)).toEqual([
      { cls: "msg user", text: "おはよう" },
      { cls: "msg assistant", text: "やあ、ミルネルだよ。" },
    ]);
    await page.click("#settings-btn");
    expect(await page.$eval("#settings-overlay", (el) => el.classList.contains("hidden"))).toBe(false);
    // The sound output is set up without waiting for the avatar any longer.
    await page.waitForFunction(() => document.documentElement.dataset.audio === "ready", undefined, { timeout: 10_000 });
    await context.close();
  }, SLOW);
});

describe("the generated default model", () => {
  const PRESETS = ["neutral", "happy", "angry", "sad", "relaxed", "surprised", "aa", "ih", "ou", "ee", "oh", "blink", "blinkLeft", "blinkRight"];

  it.skipIf(!existsSync(AI_VRM))("loads through three-vrm with all preset expressions and spring bones, and opens its mouth", async () => {
    const context = await browser.newContext({ viewport: WINDOW });
    const page = await context.newPage();
    await page.goto(`${harness.url}/index.html`);
    await page.waitForFunction(() => "__avatar" in window);
    await page.evaluate(() => (window as unknown as { __avatar: { firstLoad: Promise<void> } }).__avatar.firstLoad);
    type Api = {
      kind(): string | null;
      expressions(): Record<string, number>;
      springBones(): number;
      bones(n: string[]): Record<string, number[]>;
      controller: {
        setSpeaking(on: boolean): void;
        setMouth(v: number): void;
        setPhoneme(p: string): void;
        mouthShown(): { weights: Record<string, number>; visemeSetAt: number } | null;
      };
    };
    const get = <T,>(fn: (a: Api) => T) => page.evaluate(`(${fn.toString()})(window.__avatar)`) as Promise<T>;
    expect(await get((a) => a.kind())).toBe("vrm1");
    const idle = await get((a) => a.expressions());
    for (const name of PRESETS) expect(idle, name).toHaveProperty(name);
    expect(idle.neutral).toBe(1);
    expect(await get((a) => a.springBones())).toBeGreaterThan(0);
    await page.waitForTimeout(1200);
    const b = await get((a) => a.bones(["leftUpperArm", "leftHand", "rightUpperArm", "rightHand"]));
    expect(b.leftHand[1]).toBeLessThan(b.leftUpperArm[1] - 0.2);
    expect(b.rightHand[1]).toBeLessThan(b.rightUpperArm[1] - 0.2);
    await page.screenshot({ path: `${ARTIFACTS}ai-idle.png` });

    await get((a) => {
      a.controller.setSpeaking(true);
      a.controller.setMouth(0.8);
      a.controller.setPhoneme("aa");
    });
    await page.waitForFunction(() => (window as unknown as { __avatar: { expressions(): Record<string, number> } }).__avatar.expressions().aa > 0.5);
    await page.screenshot({ path: `${ARTIFACTS}ai-speaking-aa.png` });
    await get((a) => a.controller.setPhoneme("oh"));
    await page.waitForTimeout(300);
    const oh = await get((a) => a.expressions());
    expect(oh.aa).toBe(0);
    expect(oh.oh).toBeGreaterThan(0.45);
    // What the debug access reads: the vowel weights the model shows (no timeline shape was set).
    const shown = await get((a) => a.controller.mouthShown());
    expect(Object.keys(shown?.weights ?? {}).sort()).toEqual(["aa", "ee", "ih", "oh", "ou"]);
    expect(shown?.weights.aa).toBe(0);
    expect(shown?.weights.oh).toBeGreaterThan(0.45);
    expect(shown?.visemeSetAt).toBeNaN();
    await page.screenshot({ path: `${ARTIFACTS}ai-speaking-oh.png` });
    await context.close();
  }, SLOW);

  it.skipIf(!existsSync(AI_VRM))("blinks, speaking or not: its mouth shapes leave the eyes alone", async () => {
    const context = await browser.newContext({ viewport: WINDOW });
    const page = await context.newPage();
    await page.goto(`${harness.url}/index.html`);
    await page.waitForFunction(() => "__avatar" in window);
    await page.evaluate(() => (window as unknown as { __avatar: { firstLoad: Promise<void> } }).__avatar.firstLoad);
    // Twenty seconds of frames at 60 fps, speaking loudly through the second ten.
    const { frames, snapshot } = await page.evaluate(() =>
      (
        window as unknown as {
          __avatar: {
            frames(
              seconds: number,
              fps: number,
              from: number,
              names: string[],
              drive: (c: { setSpeaking(on: boolean): void; setMouth(v: number): void; setPhoneme(p: string): void }, since: number) => void,
              snapshotWhen: string,
            ): { frames: { t: number; w: Record<string, number> }[]; snapshot: { png: string } | null };
          };
        }
      ).__avatar.frames(
        20,
        60,
        0,
        ["blink", "aa"],
        (c, since) => {
          c.setSpeaking(since >= 10);
          c.setMouth(since >= 10 ? 0.8 : 0);
          c.setPhoneme("aa");
        },
        "blink",
      ),
    );
    const starts = frames.filter((f, i) => f.w.blink > 0 && !(frames[i - 1]?.w.blink > 0)).map((f) => f.t);
    expect(starts.filter((t) => t < 10).length).toBeGreaterThanOrEqual(1);
    expect(starts.filter((t) => t >= 10.5).length).toBeGreaterThanOrEqual(1);
    expect(frames.some((f) => f.w.blink > 0 && f.w.aa > 0.4)).toBe(true);
    expect(snapshot).not.toBeNull();
    writeFileSync(`${ARTIFACTS}ai-blink.png`, Buffer.from(snapshot!.png.split(",")[1], "base64"));
    await context.close();
  }, SLOW);
});
