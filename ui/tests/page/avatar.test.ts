// The avatar on its own test page (tests/fixtures/avatar/harness), in headless Chromium with
// software WebGL: loading, framing, failures, overlapping loads, the rest pose and the mouth.

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { launchBrowser } from "./harness";
import { buildAvatarHarness } from "../fixtures/avatar/buildHarness";
import { startAvatarServer } from "../fixtures/avatar/server";
import type { AvatarServer } from "../fixtures/avatar/server";
import { buildAvatarFixture } from "../fixtures/avatar/vrmFixture";
import { FBX_FIXTURE_HEIGHT, FBX_RIGGED_HEAD_Y, FBX_RIGGED_HEIGHT } from "../fixtures/avatar/fbxFixture";

const ARTIFACTS = new URL("../../test-results/avatar/", import.meta.url).pathname;
const VIEW = { width: 380, height: 520 };

const VRM1 = buildAvatarFixture("vrm1");
const VRM0 = buildAvatarFixture("vrm0");
const PLAIN_GLTF = buildAvatarFixture("gltf");
const fixtureFile = (name: string) => readFileSync(new URL(`../fixtures/avatar/${name}`, import.meta.url));
const FBX = fixtureFile("figure.fbx");
const FBX_RIGGED = fixtureFile("figure-rigged.fbx");
/** In the page the chat panel covers the window from 64 % of its height (minus its margin) down. */
const PANEL_TOP = 0.64 * VIEW.height - 6;
const GARBAGE = new TextEncoder().encode("this is not a model at all");

let server: AvatarServer;
let browser: Browser;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  server = await startAvatarServer([await buildAvatarHarness()]);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

beforeEach(async () => {
  while (contexts.length > 0) await contexts.pop()!.close();
  server.routes.clear();
  server.requests.length = 0;
  // What the page serves by default: only /ai.vrm, as the shell does.
  server.routes.set("/ai.vrm", { body: VRM1 });
});

interface OpenOptions {
  storage?: Record<string, string>;
  /** Script run before the page's own, e.g. a fake shell runtime. */
  init?: string;
}

async function open(options: OpenOptions = {}): Promise<Page> {
  const context = await browser.newContext({ viewport: VIEW });
  contexts.push(context);
  if (options.storage) {
    await context.addInitScript((entries: Record<string, string>) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.storage);
  }
  if (options.init) await context.addInitScript({ content: options.init });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as unknown as { errors: string[] }).errors = errors;
  await page.goto(`${server.url}/index.html`);
  await page.waitForFunction(() => "__avatar" in window);
  await page.evaluate(() => window.__avatar.firstLoad);
  return page;
}

declare global {
  interface Window {
    __avatar: {
      framesDrawn(): number;
      started: boolean;
      firstLoad: Promise<void>;
      controller: import("../../src/avatarHook").AvatarController | null;
      kind(): string | null;
      modelId(): string | null;
      inScene(): number;
      scale(): number | null;
      camera(): { position: number[]; near: number; far: number; aspect: number };
      lookTarget(): number[] | null;
      expressions(): Record<string, number>;
      morphs(): Record<string, number[]>;
      bones(names: string[]): Record<string, number[]>;
      springBones(): number;
      inputs(): { speaking: boolean; mouth: number; smooth: number; shape: string };
      coverage(): { width: number; height: number; count: number; minX: number; minY: number; maxX: number; maxY: number };
      frames(
        seconds: number,
        fps: number,
        from: number,
        names: string[],
        drive?: (controller: import("../../src/avatarHook").AvatarController, since: number) => void,
        snapshotWhen?: string,
      ): {
        frames: { t: number; w: Record<string, number> }[];
        snapshot: { t: number; png: string; morphs: Record<string, number[]> } | null;
      };
      screenBox(name: string): { left: number; right: number; top: number; bottom: number } | null;
      worldOf(name: string): number[] | null;
      status(): { text: string; shown: boolean };
    };
  }
}

const status = (page: Page) => page.evaluate(() => window.__avatar.status());
const kind = (page: Page) => page.evaluate(() => window.__avatar.kind());
const modelId = (page: Page) => page.evaluate(() => window.__avatar.modelId());
const coverage = (page: Page) => page.evaluate(() => window.__avatar.coverage());
const load = (page: Page, url: string, kind: "vrm" | "fbx" = "vrm", log?: string[]) =>
  page.evaluate(([u, k, l]) => window.__avatar.controller!.loadModel({ url: u as string, kind: k as "vrm" | "fbx" }, l as string[] | undefined), [url, kind, log] as const);
const modelRequests = () => server.requests.filter((r) => /\.(vrm|fbx|glb)/i.test(r.url)).map((r) => `${r.method} ${r.url.replace(/t=\d+/, "t=<ms>")}`);

async function settle(page: Page, ms = 300): Promise<void> {
  await page.waitForTimeout(ms);
}

/** The model is drawn, horizontally centred, and fills a good part of the window. */
function expectFramed(c: Awaited<ReturnType<typeof coverage>>): void {
  expect(c.count).toBeGreaterThan(c.width * c.height * 0.08);
  const centreX = (c.minX + c.maxX) / 2 / c.width;
  expect(centreX).toBeGreaterThan(0.4);
  expect(centreX).toBeLessThan(0.6);
  expect(c.maxY - c.minY).toBeGreaterThan(c.height * 0.4);
}

describe("first load", () => {
  it("probes /model.vrm then /ai.vrm, loads the default model with cache busting and frames it", async () => {
    const page = await open();
    expect(await kind(page)).toBe("vrm1");
    expect(await status(page)).toEqual({ text: "モデル読み込み中…", shown: false });
    expect(modelRequests()).toEqual(["HEAD /model.vrm", "HEAD /ai.vrm", "GET /ai.vrm?t=<ms>"]);
    await settle(page);
    const c = await coverage(page);
    expectFramed(c);
    // Framed on the head and upper body: the head is near the top, the legs run out of the frame.
    expect(c.minY).toBeLessThan(c.height * 0.3);
    expect(c.maxY).toBe(c.height - 1);
    const cam = await page.evaluate(() => window.__avatar.camera());
    const target = (await page.evaluate(() => window.__avatar.lookTarget()))!;
    expect(cam.position[0]).toBeCloseTo(target[0], 6);
    expect(cam.position[1]).toBeCloseTo(target[1], 6);
    // Aim point: the head (1.42 m) lowered by 8 % of the box height (about 1.7 m).
    expect(target[1]).toBeGreaterThan(1.25);
    expect(target[1]).toBeLessThan(1.32);
    expect(cam.aspect).toBeCloseTo(VIEW.width / VIEW.height, 6);
    await page.screenshot({ path: `${ARTIFACTS}vrm1-idle.png` });
  });

  it("takes /model.vrm when present and shows a VRM 0.x model facing the camera with the same arms", async () => {
    server.routes.set("/model.vrm", { body: VRM0 });
    const page0 = await open();
    expect(await kind(page0)).toBe("vrm0");
    expect(modelRequests()).toEqual(["HEAD /model.vrm", "GET /model.vrm?t=<ms>"]);
    server.routes.delete("/model.vrm");
    const page1 = await open();
    expect(await kind(page1)).toBe("vrm1");

    const names = ["leftUpperArm", "leftLowerArm", "leftHand", "rightUpperArm", "rightLowerArm", "rightHand", "head"];
    await settle(page0, 1200); // let the arm hold settle
    await settle(page1, 1200);
    const b0 = await page0.evaluate((n) => window.__avatar.bones(n), names);
    const b1 = await page1.evaluate((n) => window.__avatar.bones(n), names);
    for (const n of names.filter((x) => x !== "head")) {
      // The pages' clocks differ, so the sway of spine and chest moves the arms by up to a few cm.
      for (let k = 0; k < 3; k++) expect(Math.abs(b0[n][k] - b1[n][k]), `${n}[${k}]`).toBeLessThan(0.04);
    }
    for (const b of [b0, b1]) {
      expect(b.leftHand[1]).toBeLessThan(b.leftUpperArm[1] - 0.35); // lowered
      expect(b.rightHand[1]).toBeLessThan(b.rightUpperArm[1] - 0.35);
      expect(b.leftHand[0]).toBeGreaterThan(0.2); // model's left on the viewer's right: it faces us
      expect(b.rightHand[0]).toBeLessThan(-0.2);
    }
    expectFramed(await coverage(page0));
    await page0.screenshot({ path: `${ARTIFACTS}vrm0-idle.png` });
    await page1.screenshot({ path: `${ARTIFACTS}vrm1-idle-arms.png` });
  });

  it("shows where to put a model when neither default answers", async () => {
    server.routes.set("/ai.vrm", { status: 404 });
    const page = await open();
    expect(await kind(page)).toBeNull();
    expect(await status(page)).toEqual({
      text:
        "モデルが見つかりません。次の場所に配置するか、設定から選択してください:\n" +
        "- hoshipal/public/model.vrm\n" +
        "（または hoshipal/public/ai.vrm）\n" +
        "\n" +
        "チェック結果: /model.vrm -> 404 / /ai.vrm -> 404",
      shown: true,
    });
    // The five lines are shown as lines.
    const box = await page.$eval("#vrm-fallback", (el) => ({
      height: el.getBoundingClientRect().height,
      font: parseFloat(getComputedStyle(el).fontSize),
    }));
    expect(box.height).toBeGreaterThan(5 * box.font);
    expect(modelRequests()).toEqual(["HEAD /model.vrm", "HEAD /ai.vrm"]);
  });

  it("tries to load /model.vrm when it answers 500, and the failure ends with the probe log", async () => {
    server.routes.set("/model.vrm", { status: 500, body: "boom" });
    const page = await open();
    expect(await kind(page)).toBeNull();
    const s = await status(page);
    expect(s.shown).toBe(true);
    expect(s.text.startsWith("VRM読み込みに失敗しました: ")).toBe(true);
    expect(s.text).toContain("\nURL: /model.vrm\n");
    expect(s.text.endsWith("チェック結果: /model.vrm -> 500")).toBe(true);
    expect(modelRequests()).toEqual(["HEAD /model.vrm", "GET /model.vrm?t=<ms>"]);
  });

  it("loads the stored model through the shell's file URL without probing", async () => {
    server.routes.set("/asset//Users/me/Models/Figure.FBX", { body: FBX });
    const page = await open({
      storage: { "mirunel.model.path": "/Users/me/Models/Figure.FBX", "mirunel.model.name": "Figure.FBX" },
      init: `window.hoshipal = { core: { invoke: () => Promise.reject(new Error("no core")) },
        convertFileSrc: (p) => location.origin + "/asset/" + encodeURIComponent(p) };`,
    });
    expect(await kind(page)).toBe("fbx");
    expect(modelRequests()).toEqual(["GET /asset/%2FUsers%2Fme%2FModels%2FFigure.FBX?t=<ms>"]);
  });
});

describe("loading models later", () => {
  it("keeps the current model when a broken file or a plain glTF is chosen", async () => {
    server.routes.set("/broken.vrm", { body: GARBAGE });
    server.routes.set("/plain.glb", { body: PLAIN_GLTF });
    server.routes.set("/gone.vrm", { status: 404 });
    const page = await open();
    const before = await modelId(page);
    expect(before).not.toBeNull();

    await load(page, "/broken.vrm");
    let s = await status(page);
    expect(s.shown).toBe(true);
    expect(s.text).toMatch(/^VRM読み込みに失敗しました: .+\nURL: \/broken\.vrm\n$/s);

    await load(page, "/gone.vrm", "vrm", ["/model.vrm -> 404", "/ai.vrm -> 200"]);
    s = await status(page);
    expect(s.text).toMatch(/^VRM読み込みに失敗しました: .*404.*\nURL: \/gone\.vrm\nチェック結果: \/model\.vrm -> 404 \/ \/ai\.vrm -> 200$/s);

    await load(page, "/plain.glb");
    expect(await status(page)).toEqual({ text: "VRMの読み込みに失敗しました（VRMとして解釈できない）", shown: true });

    expect(await modelId(page)).toBe(before);
    expect(await page.evaluate(() => window.__avatar.inScene())).toBe(1);
    expectFramed(await coverage(page));

    // A later good load hides the text again.
    server.routes.set("/other.vrm", { body: VRM0 });
    await load(page, "/other.vrm");
    expect(await kind(page)).toBe("vrm0");
    expect((await status(page)).shown).toBe(false);
    expect((page as unknown as { errors: string[] }).errors).toEqual([]);
  });

  /** The head fully in the band above the chat panel, the shoulders too; a screenshot for a person. */
  async function expectHeadAbovePanel(page: Page, shot: string): Promise<void> {
    const head = (await page.evaluate(() => window.__avatar.screenBox("Head")))!;
    const torso = (await page.evaluate(() => window.__avatar.screenBox("Torso")))!;
    expect(head.top).toBeGreaterThan(0);
    expect(head.bottom).toBeLessThan(PANEL_TOP);
    expect(torso.top).toBeLessThan(PANEL_TOP - 40);
    // Not shrunk into a thumbnail either: the head is a good part of the window's width.
    expect(head.right - head.left).toBeGreaterThan(VIEW.width * 0.15);
    await page.screenshot({ path: `${ARTIFACTS}${shot}` });
  }

  it("loads an FBX model 170 units tall at 1.6 m, framed on its head from the top of its box, and keeps it on a bad FBX", async () => {
    server.routes.set("/figure.fbx", { body: FBX });
    server.routes.set("/bad.fbx", { body: GARBAGE });
    const page = await open();
    // The FBX loader is a script of its own, fetched for the first FBX model only.
    const loaderFetches = () => server.requests.filter((r) => /FBXLoader[^/]*\.js/.test(r.url)).length;
    expect(loaderFetches()).toBe(0);
    await load(page, "/figure.fbx", "fbx");
    expect(loaderFetches()).toBe(1);
    expect(await kind(page)).toBe("fbx");
    const scale = 1.6 / FBX_FIXTURE_HEIGHT;
    expect(await page.evaluate(() => window.__avatar.scale())).toBeCloseTo(scale, 9);
    expect(await page.evaluate(() => window.__avatar.lookTarget())).toBeNull();
    const cam = await page.evaluate(() => window.__avatar.camera());
    expect(cam.position[0]).toBeCloseTo(0, 6);
    // No head bone: the head is taken 13 % of the height below the top (1.6 m), the aim 8 % lower.
    expect(cam.position[1]).toBeCloseTo(1.6 - 0.21 * 1.6, 6);
    // Extent = max(50, 0.65 × 170, 24) units → 110.5 × 1.6/170 m; distance ≈ 1.959 × extent.
    expect(cam.position[2]).toBeCloseTo(110.5 * scale * (0.5 / Math.tan(Math.PI / 12)) * 1.05, 4);
    await settle(page);
    await expectHeadAbovePanel(page, "fbx.png");

    const id = await modelId(page);
    await load(page, "/bad.fbx", "fbx");
    const s = await status(page);
    expect(s.text).toMatch(/^FBX読み込みに失敗しました: .+\nURL: \/bad\.fbx$/s);
    expect(await modelId(page)).toBe(id);
    expect(loaderFetches()).toBe(1);
  });

  it("frames a rigged FBX model on its head bone, not on the raised hand at the top of its box", async () => {
    server.routes.set("/rigged.fbx", { body: FBX_RIGGED });
    const page = await open();
    await load(page, "/rigged.fbx", "fbx");
    expect(await kind(page)).toBe("fbx");
    const scale = 1.6 / FBX_RIGGED_HEIGHT;
    const head = (await page.evaluate(() => window.__avatar.worldOf("mixamorigHead")))!;
    expect(head[1]).toBeCloseTo(FBX_RIGGED_HEAD_Y * scale, 6);
    const cam = await page.evaluate(() => window.__avatar.camera());
    expect(cam.position[1]).toBeCloseTo(FBX_RIGGED_HEAD_Y * scale - 0.08 * 1.6, 6);
    expect(await page.evaluate(() => window.__avatar.lookTarget())).toBeNull();
    await settle(page);
    await expectHeadAbovePanel(page, "fbx-rigged.png");
  });

  it("lets the last requested load win when loads overlap, whatever finishes last", async () => {
    server.routes.set("/slow.vrm", { body: VRM0, delayMs: 1500 });
    server.routes.set("/fast.fbx", { body: FBX });
    server.routes.set("/slow-broken.vrm", { body: GARBAGE, delayMs: 1000 });
    const page = await open();
    const order = await page.evaluate(async () => {
      const c = window.__avatar.controller!;
      const done: string[] = [];
      const slow = c.loadModel({ url: "/slow.vrm", kind: "vrm" }).then(() => done.push("slow"));
      const fast = c.loadModel({ url: "/fast.fbx", kind: "fbx" }).then(() => done.push("fast"));
      await Promise.all([slow, fast]);
      return done;
    });
    expect(order).toEqual(["fast", "slow"]);
    expect(await kind(page)).toBe("fbx");
    expect(await page.evaluate(() => window.__avatar.inScene())).toBe(1);

    // A superseded failure does not overwrite the newer load's outcome either.
    await page.evaluate(async () => {
      const c = window.__avatar.controller!;
      const a = c.loadModel({ url: "/slow-broken.vrm", kind: "vrm" });
      const b = c.loadModel({ url: "/ai.vrm", kind: "vrm" });
      await Promise.all([a, b]);
    });
    expect(await kind(page)).toBe("vrm1");
    expect((await status(page)).shown).toBe(false);
  });

  it("appends &t= to a URL with a query, and loads object URLs as they are", async () => {
    const page = await open();
    await load(page, "/ai.vrm?v=2");
    expect(modelRequests().at(-1)).toBe("GET /ai.vrm?v=2&t=<ms>");
    const id = await modelId(page);
    const loaded = await page.evaluate(async () => {
      const bytes = await (await fetch("/ai.vrm")).blob();
      const url = URL.createObjectURL(bytes);
      await window.__avatar.controller!.loadModel({ url, kind: "vrm", label: "picked.vrm" });
      return window.__avatar.status();
    });
    expect(loaded.shown).toBe(false);
    expect(await modelId(page)).not.toBe(id);
  });
});

describe("renderer", () => {
  it("follows the window size with a drawing buffer of at least 1 × 1", async () => {
    const page = await open();
    await page.setViewportSize({ width: 300, height: 200 });
    await page.waitForFunction(() => Math.abs(window.__avatar.camera().aspect - 1.5) < 1e-9, undefined, { timeout: 15_000 });
    let c = await coverage(page);
    expect([c.width, c.height]).toEqual([300, 200]);
    await page.evaluate(() => {
      (document.querySelector(".app") as HTMLElement).style.height = "0px";
    });
    await page.waitForFunction(() => window.__avatar.camera().aspect === 300, undefined, { timeout: 15_000 });
    c = await coverage(page);
    expect([c.width, c.height]).toEqual([300, 1]);
  });

  it("says why when WebGL cannot start, and gives no controller", async () => {
    const page = await open({ init: "HTMLCanvasElement.prototype.getContext = function () { return null; };" });
    expect(await page.evaluate(() => window.__avatar.started)).toBe(false);
    const s = await status(page);
    expect(s.shown).toBe(true);
    expect(s.text.startsWith("WebGL初期化に失敗しました: ")).toBe(true);
    expect(s.text.length).toBeGreaterThan("WebGL初期化に失敗しました: ".length);
  });
});

describe("mouth and face", () => {
  // Software WebGL runs at a few frames per second under load: wait for frames, not for time.
  const waitFor = (page: Page, fn: string) => page.waitForFunction(fn, undefined, { timeout: 15_000 });
  /** The "aa" weight on each of the next `n` frames. */
  const aaPerFrame = (page: Page, n: number) =>
    page.evaluate(async (count) => {
      const seen: number[] = [];
      for (let i = 0; i < count; i++) {
        await new Promise((r) => requestAnimationFrame(r));
        seen.push(window.__avatar.expressions().aa);
      }
      return seen;
    }, n);

  it("opens the mouth while speaking, one shape at a time, held neutral, and closes it afterwards", async () => {
    const page = await open();
    const c = () => page.evaluate(() => window.__avatar.expressions());
    await aaPerFrame(page, 3);
    const idle = await c();
    expect(idle.neutral).toBe(1);
    expect(idle.aa).toBe(0);
    expect(idle.happy).toBe(0);

    await page.evaluate(() => {
      const a = window.__avatar.controller!;
      a.setSpeaking(true);
      a.setMouth(5); // clamped to 1; the opening is capped at 0.55
      a.setPhoneme("aa");
    });
    expect(await page.evaluate(() => window.__avatar.inputs().mouth)).toBe(1);
    await waitFor(page, "window.__avatar.expressions().aa > 0.549");
    const open1 = await c();
    expect(open1.aa).toBeLessThanOrEqual(0.55);
    expect(open1.ih).toBe(0);
    const morphs = await page.evaluate(() => window.__avatar.morphs());
    expect(morphs.Body[0]).toBeCloseTo(0.55, 2); // the "aa" morph target moves
    await page.screenshot({ path: `${ARTIFACTS}vrm1-speaking-aa.png` });

    await page.evaluate(() => window.__avatar.controller!.setPhoneme("ih"));
    await waitFor(page, "window.__avatar.expressions().ih > 0.49");
    const ih = await c();
    expect(ih.aa).toBe(0);
    expect(ih.ih).toBeCloseTo(0.55 * 0.9, 6);
    await page.screenshot({ path: `${ARTIFACTS}vrm1-speaking-ih.png` });

    // Silent audio while speaking: the synthetic flap keeps the mouth moving.
    await page.evaluate(() => {
      const a = window.__avatar.controller!;
      a.setMouth(-3);
      a.setPhoneme("aa");
    });
    expect(await page.evaluate(() => window.__avatar.inputs().mouth)).toBe(0);
    await waitFor(page, "window.__avatar.expressions().aa < 0.27");
    await aaPerFrame(page, 10); // let the smoothing settle into the flap
    const seen = await aaPerFrame(page, 20);
    expect(Math.min(...seen)).toBeGreaterThan(0.05);
    expect(Math.max(...seen)).toBeLessThan(0.27);
    expect(Math.max(...seen) - Math.min(...seen)).toBeGreaterThan(0.01);

    await page.evaluate(() => window.__avatar.controller!.setSpeaking(false));
    await waitFor(page, "window.__avatar.expressions().aa < 0.005");
  });

  /** The blinks among the frames: runs of frames with a blink weight above 0. */
  function blinksIn(frames: { t: number; w: Record<string, number> }[]) {
    const runs: { start: number; frames: number; peak: number }[] = [];
    let open: { start: number; frames: number; peak: number } | null = null;
    for (const f of frames) {
      const b = f.w.blink;
      if (b > 0) {
        open ??= { start: f.t, frames: 0, peak: 0 };
        open.frames++;
        open.peak = Math.max(open.peak, b);
      } else if (open !== null) {
        runs.push(open);
        open = null;
      }
    }
    if (open !== null) runs.push(open);
    return runs;
  }

  it("blinks every few seconds for about 150 ms over ten seconds of frames, and the eyes close", async () => {
    const page = await open();
    // Ten seconds at 60 fps on the avatar's own step, with the face the model really has.
    const { frames, snapshot } = await page.evaluate(() =>
      window.__avatar.frames(10, 60, 0, ["blink", "neutral", "aa"], undefined, "blink"),
    );
    const blinks = blinksIn(frames);
    expect(blinks.length).toBeGreaterThanOrEqual(1);
    // The first comes a full pause (2–6 s) after the clock starts; later ones 2–6 s apart, or
    // 250 ms after the first of a double blink.
    expect(blinks[0].start).toBeGreaterThanOrEqual(2);
    expect(blinks[0].start).toBeLessThanOrEqual(6.02);
    for (let i = 1; i < blinks.length; i++) {
      const gap = blinks[i].start - blinks[i - 1].start;
      if (gap < 1) expect(gap).toBeCloseTo(0.25, 1);
      else expect(gap).toBeGreaterThanOrEqual(2 - 0.02);
    }
    for (const b of blinks) {
      expect(b.frames).toBeGreaterThanOrEqual(8); // 150 ms at 60 fps
      expect(b.frames).toBeLessThanOrEqual(9);
      expect(b.peak).toBe(1);
    }
    // Only the eyes move: the face stays neutral with the mouth shut.
    expect(frames.every((f) => f.w.neutral === 1 && f.w.aa === 0)).toBe(true);
    // The blink expression closes the eyes on the mesh. (The snapshot is the first frame at
    // 0.99 or more, which may fall just before the blink's top: the mesh shows that frame's weight.)
    expect(snapshot).not.toBeNull();
    const shut = frames.find((f) => f.t === snapshot!.t)!.w.blink;
    expect(shut).toBeGreaterThanOrEqual(0.99);
    expect(snapshot!.morphs.Body[3]).toBeCloseTo(shut, 6);
    writeFileSync(`${ARTIFACTS}vrm1-blink.png`, Buffer.from(snapshot!.png.split(",")[1], "base64"));
    expect((page as unknown as { errors: string[] }).errors).toEqual([]);
  });

  it.each([
    ["does not hold blinks back while the mouth speaks when its shapes leave the eyes alone", "none", true],
    ["holds blinks back while a mouth shape that blocks them is open, and blinks soon after", "block", false],
  ] as const)("%s", async (_name, override, blinksWhileSpeaking) => {
    server.routes.set("/face.vrm", { body: buildAvatarFixture("vrm1", { aaOverrideBlink: override }) });
    const page = await open();
    await load(page, "/face.vrm");
    const { frames } = await page.evaluate(() =>
      window.__avatar.frames(10, 60, 0, ["blink", "aa"], (c, since) => {
        c.setSpeaking(since < 6);
        c.setMouth(since < 6 ? 1 : 0);
        c.setPhoneme("aa");
      }),
    );
    // Six seconds of loud speech, then quiet: a blink falls due in that time (first after 2–6 s).
    expect(frames.filter((f) => f.t > 0.3 && f.t < 6).every((f) => f.w.aa > 0.5)).toBe(true);
    const blinks = blinksIn(frames);
    expect(blinks.some((b) => b.start < 6)).toBe(blinksWhileSpeaking);
    if (!blinksWhileSpeaking) {
      // The mouth shuts about 0.3 s after the speech; the held blink follows 0.3 s later.
      const next = blinks.find((b) => b.start >= 6)!;
      expect(next.start).toBeGreaterThan(6.3);
      expect(next.start).toBeLessThan(6.9);
    }
  });

  it("leaves a model without blink expressions as it was", async () => {
    server.routes.set("/noblink.vrm", { body: buildAvatarFixture("vrm1", { blink: false }) });
    const page = await open();
    await load(page, "/noblink.vrm");
    const { frames, snapshot } = await page.evaluate(() =>
      window.__avatar.frames(10, 60, 0, ["blink", "blinkLeft", "blinkRight", "neutral"], undefined, "blink"),
    );
    expect(frames.every((f) => f.w.blink === -1 && f.w.blinkLeft === -1 && f.w.blinkRight === -1)).toBe(true);
    expect(frames.every((f) => f.w.neutral === 1)).toBe(true);
    expect(snapshot).toBeNull();
    // The eye morph of the mesh (bound to nothing here) never moves.
    expect((await page.evaluate(() => window.__avatar.morphs())).Body[3]).toBe(0);
    expect((page as unknown as { errors: string[] }).errors).toEqual([]);
  });
});

describe("frame pacing", () => {
  /** Frames the avatar drew over the next `ms`, per second of page time. */
  const drawnPerSecond = (page: Page, ms: number) =>
    page.evaluate(async (span) => {
      const f0 = window.__avatar.framesDrawn();
      const t0 = performance.now();
      await new Promise((r) => setTimeout(r, span));
      return ((window.__avatar.framesDrawn() - f0) * 1000) / (performance.now() - t0);
    }, ms);
  /** How many of the next `n` animation frames the avatar drew in. */
  const drawnOfFrames = (page: Page, n: number) =>
    page.evaluate(async (count) => {
      const f0 = window.__avatar.framesDrawn();
      for (let i = 0; i < count; i++) await new Promise((r) => requestAnimationFrame(r));
      return window.__avatar.framesDrawn() - f0;
    }, n);
  /** The same while the user keeps dragging or typing: one move or key before each frame. */
  const drawnOfFramesWhile = (page: Page, n: number, input: "drag" | "type") =>
    page.evaluate(
      async ([count, kind]) => {
        const f0 = window.__avatar.framesDrawn();
        for (let i = 0; i < count; i++) {
          document.body.dispatchEvent(
            kind === "drag"
              ? new PointerEvent("pointermove", { buttons: 1, bubbles: true })
              : new KeyboardEvent("keydown", { key: "a", bubbles: true }),
          );
          await new Promise((r) => requestAnimationFrame(r));
        }
        return window.__avatar.framesDrawn() - f0;
      },
      [n, input] as const,
    );

  it("draws an idle avatar at a low rate, every frame while it speaks, and nothing while hidden", async () => {
    // A blink is drawn at full rate for its few frames; a model without blink expressions
    // keeps the measured second free of them, so only the idle rate is measured.
    server.routes.set("/ai.vrm", { body: buildAvatarFixture("vrm1", { blink: false }) });
    const page = await open();
    await page.waitForTimeout(500);
    // Idle: the avatar breathes and sways at its idle rate, far from every frame. (12 per
    // second; only an upper bound is checked, as a busy machine may draw fewer.)
    const idle = await drawnPerSecond(page, 2000);
    expect(idle).toBeGreaterThan(0);
    expect(idle).toBeLessThan(16);

    await page.evaluate(() => window.__avatar.controller!.setSpeaking(true));
    expect(await drawnOfFrames(page, 30)).toBeGreaterThanOrEqual(28);

    // Speaking ends: the mouth closes at full rate, then the idle rate returns.
    await page.evaluate(() => window.__avatar.controller!.setSpeaking(false));
    await page.waitForTimeout(1000);
    expect(await drawnPerSecond(page, 1500)).toBeLessThan(16);

    // Hidden (minimised, another workspace): nothing at all; shown again: it goes on.
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.waitForTimeout(200);
    expect(await drawnPerSecond(page, 1000)).toBe(0);
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(await drawnPerSecond(page, 1000)).toBeGreaterThan(0);

    // Faded out entirely: nothing either; faded back in: it goes on.
    await page.evaluate(() => document.querySelector<HTMLElement>(".app")!.style.setProperty("--window-opacity", "0"));
    await page.waitForTimeout(200);
    expect(await drawnPerSecond(page, 1000)).toBe(0);
    await page.evaluate(() => document.querySelector<HTMLElement>(".app")!.style.setProperty("--window-opacity", "1"));
    expect(await drawnPerSecond(page, 1000)).toBeGreaterThan(0);
  });

  it("goes to full rate while the user presses or drags, not while typing, and draws a new model at once", async () => {
    const page = await open();
    await page.waitForTimeout(500);
    // Idle, three animation frames hold at most one drawn frame; a press brings full rate at
    // once, and it lasts while the user goes on dragging. (Only a few frames after a single
    // press: a loaded machine may take longer than its 1.5 s hold for eight.)
    await page.mouse.move(190, 200);
    await page.mouse.down();
    expect(await drawnOfFrames(page, 3)).toBeGreaterThanOrEqual(2);
    expect(await drawnOfFramesWhile(page, 8, "drag")).toBeGreaterThanOrEqual(7);
    await page.mouse.up();
    await page.waitForTimeout(2000);
    // Keys change nothing the avatar shows: typing keeps the idle pace (at most one frame in
    // two, as often as the idle motion is looked at).
    await page.keyboard.press("a");
    expect(await drawnOfFramesWhile(page, 12, "type")).toBeLessThanOrEqual(7);

    server.routes.set("/other.vrm", { body: VRM1 });
    const before = await page.evaluate(() => window.__avatar.modelId());
    const afterLoad = await page.evaluate(async () => {
      const a = window.__avatar;
      await a.controller!.loadModel({ url: "/other.vrm", kind: "vrm" });
      // Read in the same task as the load's end: only a frame drawn by the load itself has
      // animated the new model (its expressions start at 0, the frame holds "neutral" at 1).
      return { id: a.modelId(), neutral: a.expressions().neutral };
    });
    expect(afterLoad.id).not.toBe(before);
    expect(afterLoad.neutral).toBe(1);
  });
});
