// Avatar benchmark: the cost of the page's per-frame animation step on the generated default
// model in Node, and the frame rate and CPU share of the page showing that model in headless
// Chromium.

import { readFileSync, readdirSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import type { VRM } from "@pixiv/three-vrm";
import type { Browser, Page } from "playwright-core";
import { createInputs, stepAvatar } from "../../ui/src/avatar/animation";
import { Blinker } from "../../ui/src/avatar/blink";
import type { AnimationInputs } from "../../ui/src/avatar/animation";
import { silhouetteRects } from "../../ui/src/avatar/silhouette";
import type { ModelHost } from "../../ui/src/avatar/loader";
import { LOADING_TEXT } from "../../ui/src/avatar/messages";
import type { Rig } from "../../ui/src/avatar/rig";
import { launchBrowser, openApp, startServer } from "../../ui/tests/page/harness";
import { loadDefaultModel as loadModelHost } from "../../ui/tests/unit/defaultModel";
import { fixed, loadLine, mean, median, printTable, quantile } from "./table";

export const MODEL = fileURLToPath(new URL("../../ui/public/ai.vrm", import.meta.url));
export const STEPS = 10_000;
export const WARMUP_STEPS = 1_000;
export const SILHOUETTE_STEPS = 1_000;
/** The frame step's budget on one core. */
export const STEP_TARGET_US = 100;
export const WINDOW_SECONDS = 10;
/** Time given to the page after the model appears, before measuring (shader compiles, springs). */
export const SETTLE_MS = 2_000;
const FRAME = 1 / 60;

// ---------------------------------------------------------------------------------------------
// The frame step in Node

export interface LoadedModel {
  host: ModelHost;
  vrm: VRM;
  rig: Rig;
}

/** ai.vrm (or the VRM at `path`) loaded through the page's own load path, with the bones the frame step animates. */
export async function loadDefaultModel(path: string = MODEL): Promise<LoadedModel> {
  const host = await loadModelHost(path);
  const vrm = host.vrm;
  if (vrm === null || host.rig.head === null || !host.rig.hasLookTarget || host.rig.arms.some((b) => b === null)) {
    throw new Error("the loaded model lacks the bones the frame step animates");
  }
  return { host, vrm, rig: host.rig };
}

/** Microseconds taken by each of `steps` calls of `body(i)`, after `warmup` untimed calls. */
export function timeEach(steps: number, warmup: number, body: (i: number) => void): Float64Array {
  for (let i = 0; i < warmup; i++) body(i);
  const out = new Float64Array(steps);
  for (let i = 0; i < steps; i++) {
    const t0 = performance.now();
    body(warmup + i);
    out[i] = (performance.now() - t0) * 1000;
  }
  return out;
}

const SHAPES = ["aa", "ih", "ou", "ee", "oh"] as const;

/** Sets the inputs the controller would set at frame `i` while idle or while speaking. */
function driveInputs(inputs: AnimationInputs, speaking: boolean, i: number): void {
  inputs.speaking = speaking;
  inputs.mouth = speaking ? 0.5 + 0.5 * Math.sin(i * 0.7) : 0;
  inputs.shape = speaking ? SHAPES[Math.floor(i / 6) % SHAPES.length] : "aa";
}

async function stepCost(): Promise<void> {
  const { host, vrm, rig } = await loadDefaultModel();
  const inputs = createInputs();
  const blinker = new Blinker();
  const rows: (string | number)[][] = [];
  const row = (label: string, us: Float64Array, judged: boolean) => {
    const med = median(us);
    rows.push([
      label,
      fixed(med) + " µs",
      fixed(quantile(us, 0.95)) + " µs",
      fixed(quantile(us, 0.99)) + " µs",
      fixed(mean(us)) + " µs",
      judged ? (med < STEP_TARGET_US ? "met" : "MISSED") : "",
    ]);
  };

  for (const speaking of [false, true]) {
    const us = timeEach(STEPS, WARMUP_STEPS, (i) => {
      driveInputs(inputs, speaking, i);
      stepAvatar(vrm, rig, inputs, FRAME, i * FRAME, host.camera, blinker);
    });
    row(`stepAvatar, ${speaking ? "speaking (mouth and shapes moving)" : "idle"}`, us, true);
  }
  // For reading the rows above: three-vrm's own update (spring bones, expressions to morph
  // targets, normalized to raw bones), which the step calls last, timed on its own.
  row("vrm.update(1/60) alone, for comparison", timeEach(STEPS, WARMUP_STEPS, () => vrm.update(FRAME)), false);
  // The click-through silhouette, measured at most 4 times a second after a drawn frame.
  host.scene.updateMatrixWorld();
  host.camera.updateMatrixWorld();
  let rects = 0;
  const silhouette = timeEach(SILHOUETTE_STEPS, SILHOUETTE_STEPS / 10, () => {
    rects = silhouetteRects({ model: vrm.scene, head: rig.rawHead ?? rig.head, camera: host.camera, width: 380, height: 520 }).length;
  });
  row(`silhouetteRects at 380 × 520 (${rects} rectangles), for comparison`, silhouette, false);

  let joints = 0;
  vrm.springBoneManager?.joints.forEach(() => joints++);
  printTable(
    `Frame step in Node ${process.version} on ui/public/ai.vrm (${joints} spring joints), ` +
      `${STEPS} steps after ${WARMUP_STEPS} untimed, target median < ${STEP_TARGET_US} µs`,
    ["measured", "median", "p95", "p99", "mean", "target"],
    rows,
  );
}

// ---------------------------------------------------------------------------------------------
// The page in Chromium

/** CPU time (user + system, in clock ticks) of every live descendant of `root`, by process id. */
export function descendantTicks(root: number = process.pid): Map<number, number> {
  const parent = new Map<number, number>();
  const ticks = new Map<number, number>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat: string;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue; // ended meanwhile
    }
    // Fields after the command name, which is in parentheses and may hold spaces.
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    parent.set(Number(name), Number(f[1]));
    ticks.set(Number(name), Number(f[11]) + Number(f[12]));
  }
  const out = new Map<number, number>();
  for (const [pid, t] of ticks) {
    for (let p = parent.get(pid); p !== undefined && p > 1; p = parent.get(p)) {
      if (p === root) {
        out.set(pid, t);
        break;
      }
    }
  }
  return out;
}

/** Ticks spent between two samples; a process born in between counts from zero. */
export function ticksBetween(before: Map<number, number>, after: Map<number, number>): number {
  let sum = 0;
  for (const [pid, t] of after) sum += t - (before.get(pid) ?? 0);
  return sum;
}

/** Runs in the page before its own script: a frame counter that records while asked to. */
function countFrames(): void {
  const b = { recording: false, times: [] as number[] };
  (window as unknown as { __frames: typeof b }).__frames = b;
  const tick = (t: number) => {
    if (b.recording) b.times.push(t);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

interface Window10s {
  fps: number;
  frameP50: number;
  frameP95: number;
  frameMax: number;
  cpuPercent: number;
  processes: number;
}

/** Waits until the avatar's status badge is hidden (model shown) or shows a failure. */
async function waitForModel(page: Page): Promise<void> {
  const handle = await page.waitForFunction(
    (loading) => {
      const s = document.getElementById("vrm-fallback");
      if (s === null) return "no #vrm-fallback";
      if (s.style.display === "none") return "shown";
      const text = s.textContent ?? "";
      return text !== loading && text.trim() !== "" ? text : false;
    },
    LOADING_TEXT,
    { timeout: 300_000, polling: 250 },
  );
  const outcome = await handle.jsonValue();
  if (outcome !== "shown") throw new Error(`the default model did not appear: ${String(outcome)}`);
}

async function measureWindow(browser: Browser, models: boolean): Promise<Window10s> {
  const server = await startServer({ models });
  try {
    const { context, page } = await openApp(browser, server.url, { init: [countFrames] });
    try {
      if (models) await waitForModel(page);
      await page.waitForTimeout(SETTLE_MS);
      const clk = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
      await page.evaluate(() => {
        (window as unknown as { __frames: { recording: boolean } }).__frames.recording = true;
      });
      const before = descendantTicks();
      const t0 = performance.now();
      await new Promise((resolve) => setTimeout(resolve, WINDOW_SECONDS * 1000));
      const after = descendantTicks();
      const wall = (performance.now() - t0) / 1000;
      const times = await page.evaluate(() => {
        const f = (window as unknown as { __frames: { recording: boolean; times: number[] } }).__frames;
        f.recording = false;
        return f.times;
      });
      if (times.length < 2) throw new Error(`only ${times.length} frames in ${WINDOW_SECONDS} s`);
      if (after.size === 0) throw new Error("no Chromium process found under this process in /proc");
      const intervals = times.slice(1).map((t, i) => t - times[i]);
      return {
        fps: ((times.length - 1) * 1000) / (times[times.length - 1] - times[0]),
        frameP50: median(intervals),
        frameP95: quantile(intervals, 0.95),
        frameMax: Math.max(...intervals),
        cpuPercent: (100 * ticksBetween(before, after)) / clk / wall,
        processes: after.size,
      };
    } finally {
      await context.close();
    }
  } finally {
    await server.close();
  }
}

async function pageInChromium(): Promise<void> {
  const browser = await launchBrowser();
  const rows: (string | number)[][] = [];
  try {
    for (const [label, models] of [
      ["default avatar (ai.vrm)", true],
      ["no model served (baseline)", false],
    ] as const) {
      const w = await measureWindow(browser, models);
      rows.push([
        label,
        fixed(w.fps),
        fixed(w.frameP50) + " ms",
        fixed(w.frameP95) + " ms",
        fixed(w.frameMax) + " ms",
        fixed(w.cpuPercent) + " %",
        w.processes,
      ]);
    }
  } finally {
    await browser.close();
  }
  printTable(
    `The page in headless Chromium (software WebGL), ${WINDOW_SECONDS} s after ${SETTLE_MS / 1000} s settling; ` +
      "CPU = user+system time of the Chromium process tree per wall second (100 % = one core)",
    ["page", "frames/s", "frame p50", "frame p95", "frame max", "CPU", "processes"],
    rows,
  );
}

export async function run(): Promise<void> {
  console.log(`# Avatar benchmark (${loadLine()})`);
  await stepCost();
  await pageInChromium();
}
