// Page benchmark: the size of the built script and style sheet, and how long the page takes from
// navigation until the composer can be used, in headless Chromium with the fake desktop runtime
// of the page tests.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import type { Browser } from "playwright-core";
import { DIST, launchBrowser, openApp, startServer } from "../../ui/tests/page/harness";
import { fixed, loadLine, median, printTable } from "./table";

/** Measured loads per variant, after one unmeasured load that warms the browser and the server. */
export const RUNS = 10;

export interface AssetSize {
  file: string;
  kind: "script" | "style" | "other";
  raw: number;
  gzip: number;
}

/** Every file under dist/assets with its size as served and gzip-compressed (level 9). */
export function assetSizes(dist: string = DIST): AssetSize[] {
  const dir = join(dist, "assets");
  let names: string[];
  try {
    names = readdirSync(dir);
  } catch {
    throw new Error(`no ${dir}: build the page first (npm run build in ui/)`);
  }
  return names
    .filter((name) => statSync(join(dir, name)).isFile())
    .sort()
    .map((name) => {
      const body = readFileSync(join(dir, name));
      const kind = name.endsWith(".js") ? "script" : name.endsWith(".css") ? "style" : "other";
      return { file: `assets/${name}`, kind, raw: body.length, gzip: gzipSync(body, { level: 9 }).length };
    });
}

const kib = (bytes: number) => `${(bytes / 1024).toFixed(1)} KiB`;

/**
 * Runs in the page before its own script: records the page clock (milliseconds since navigation
 * start) at the first moment the boot marker is set and the text input is enabled.
 */
function recordUsable(): void {
  const w = window as unknown as { __usableAt?: number };
  const usable = () => {
    const input = document.getElementById("text-input") as HTMLInputElement | null;
    return document.documentElement.dataset.booted === "true" && input !== null && !input.disabled;
  };
  const observer = new MutationObserver(() => {
    if (w.__usableAt === undefined && usable()) {
      w.__usableAt = performance.now();
      observer.disconnect();
    }
  });
  observer.observe(document, { subtree: true, attributes: true, attributeFilter: ["data-booted", "disabled"] });
}

interface Load {
  usableMs: number;
  domContentLoadedMs: number;
}

async function loadOnce(browser: Browser, url: string): Promise<Load> {
  const { context, page } = await openApp(browser, url, { init: [recordUsable] });
  try {
    await page.waitForFunction(() => (window as unknown as { __usableAt?: number }).__usableAt !== undefined);
    return await page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming | undefined;
      return {
        usableMs: (window as unknown as { __usableAt: number }).__usableAt,
        domContentLoadedMs: nav?.domContentLoadedEventEnd ?? NaN,
      };
    });
  } finally {
    await context.close();
  }
}

async function bootTimes(models: boolean): Promise<Load[]> {
  const server = await startServer({ models });
  const browser = await launchBrowser();
  try {
    await loadOnce(browser, server.url);
    const loads: Load[] = [];
    for (let i = 0; i < RUNS; i++) loads.push(await loadOnce(browser, server.url));
    return loads;
  } finally {
    await browser.close();
    await server.close();
  }
}

export async function run(): Promise<void> {
  console.log(`# Page benchmark (${loadLine()})`);

  const sizes = assetSizes();
  const rows = sizes.map((s) => [s.file, s.kind, kib(s.raw), kib(s.gzip), s.raw, s.gzip]);
  for (const kind of ["script", "style"] as const) {
    const of = sizes.filter((s) => s.kind === kind);
    if (of.length === 0) throw new Error(`dist/assets holds no ${kind}`);
    if (of.length > 1) {
      const raw = of.reduce((n, s) => n + s.raw, 0);
      const gz = of.reduce((n, s) => n + s.gzip, 0);
      rows.push([`all ${kind}s`, kind, kib(raw), kib(gz), raw, gz]);
    }
  }
  printTable("Built assets (ui/dist/assets, gzip level 9)", ["file", "kind", "raw", "gzip", "raw bytes", "gzip bytes"], rows);

  const variants: [string, boolean][] = [
    ["no model served (as the page tests)", false],
    ["default model served (ai.vrm)", true],
  ];
  const results: (string | number)[][] = [];
  for (const [label, models] of variants) {
    const loads = await bootTimes(models);
    const usable = loads.map((l) => l.usableMs);
    results.push([
      label,
      fixed(median(usable)) + " ms",
      fixed(Math.min(...usable)) + " ms",
      fixed(Math.max(...usable)) + " ms",
      fixed(median(loads.map((l) => l.domContentLoadedMs))) + " ms",
    ]);
  }
  printTable(
    `Navigation → composer usable (booted, #text-input enabled), headless Chromium, fake runtime, ${RUNS} loads each`,
    ["variant", "median", "min", "max", "DOMContentLoaded (median)"],
    results,
  );
}
