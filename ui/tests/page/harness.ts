// Page-test harness: serves the built page on loopback, starts Debian's Chromium through
// playwright-core, and gives each page a fake desktop runtime that answers core commands from a
// scenario and records every call.

import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

export const DIST = fileURLToPath(new URL("../../dist/", import.meta.url));
export const CHROMIUM = process.env.HOSHIPAL_CHROMIUM ?? "/usr/bin/chromium";
export const WINDOW = { width: 380, height: 520 };

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".vrm": "model/gltf-binary",
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

/**
 * Serves dist/ on 127.0.0.1 the way the shell does: known files, 404 for the rest, HEAD works.
 * Avatar models are answered 404 unless `models` is set: loading one in software WebGL costs
 * seconds of CPU, and the page must work the same without one.
 */
export async function startServer(options: { root?: string; models?: boolean } = {}): Promise<StaticServer> {
  const root = options.root ?? DIST;
  if (!existsSync(join(root, "index.html"))) {
    throw new Error(`no built page in ${root}: run npm run build first`);
  }
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const rel = path === "/" ? "/index.html" : path;
    const file = normalize(join(root, rel));
    const hidden = !options.models && /\.(vrm|fbx)$/i.test(file);
    if (hidden || !file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { "content-type": "text/plain" }).end("not found");
      return;
    }
    const body = readFileSync(file);
    res.writeHead(200, {
      "content-type": TYPES[extname(file)] ?? "application/octet-stream",
      "content-length": body.length,
      "cache-control": "no-store",
    });
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/**
 * Debian's Chromium, headless, never reaching the network. Playwright gives every launch a fresh
 * temporary profile (its own --user-data-dir). Headless Chromium hides scroll bars unless
 * `scrollBars` asks for them, as a test of whether one shows must.
 */
export async function launchBrowser(options: { scrollBars?: boolean } = {}): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    ignoreDefaultArgs: options.scrollBars ? ["--hide-scrollbars"] : undefined,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
      "--disable-quic",
      "--autoplay-policy=no-user-gesture-required",
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
    ],
  });
}

/** How the fake core answers one command. */
export type Reply =
  | { result: unknown; delayMs?: number; hold?: boolean }
  | { error: string; delayMs?: number; hold?: boolean };

export interface Scenario {
  /** Without a runtime the page runs as in a plain browser. */
  runtime: boolean;
  /** One answer for every call, or answers for the calls in order (the last one repeats). */
  replies: Record<string, Reply | Reply[]>;
  /** Answer of the file dialog. */
  dialogAnswer?: string | null;
  /** Whether the session's autostart entry is on at start. */
  autostart?: boolean;
  /** When set, turning autostart on or off fails with this text. */
  autostartError?: string;
  /**
   * What the display allows (window.capabilities); without it the runtime offers neither that
   * nor window.setInputRegion, as a shell from before click-through.
   */
  capabilities?: { backend: string; inputRegion: boolean; alwaysOnTop: boolean; position: boolean };
  /** The push-to-talk key: unavailable with this reason, or these shortcuts taken by another program. */
  pushToTalk?: { unavailable?: string; taken?: string[] };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** Runs in the page before its script: the shell's runtime object, answering from the scenario. */
function installFakeRuntime(scenario: Scenario): void {
  const w = window as unknown as Record<string, unknown>;
  const fake = {
    calls: [] as { cmd: string; args: Record<string, unknown> }[],
    replies: scenario.replies,
    dialogAnswer: scenario.dialogAnswer ?? null,
    autostart: scenario.autostart ?? false,
    listeners: [] as ((e: unknown) => void)[],
    /** Answers kept back until the test releases them (`hold: true`). */
    held: [] as { cmd: string; settle: () => void }[],
  };
  w.__fake = fake;
  if (!scenario.runtime) return;
  const answer = (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    const nth = fake.calls.filter((c) => c.cmd === cmd).length;
    fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    type Answer = { result?: unknown; error?: string; delayMs?: number; hold?: boolean };
    const given = fake.replies[cmd] as Answer | Answer[] | undefined;
    const reply = Array.isArray(given) ? given[Math.min(nth, given.length - 1)] : given;
    return new Promise((resolve, reject) => {
      const settle = () => {
        if (!reply) reject(new Error(`unknown command: ${cmd}`));
        else if (typeof reply.error === "string") reject(new Error(reply.error));
        else resolve(JSON.parse(JSON.stringify(reply.result ?? null)));
      };
      if (reply?.hold) fake.held.push({ cmd, settle });
      else setTimeout(settle, reply?.delayMs ?? 0);
    });
  };
  const shell = (op: string, args: Record<string, unknown>) => {
    fake.calls.push({ cmd: `shell:${op}`, args });
    return Promise.resolve();
  };
  w.hoshipal = {
    core: { invoke: (cmd: string, args?: Record<string, unknown>) => answer(cmd, args ?? {}) },
    window: {
      startDragging: () => shell("window.startDragging", {}),
      setAlwaysOnTop: (on: boolean) => shell("window.setAlwaysOnTop", { on }),
      close: () => shell("window.close", {}),
      ...(scenario.capabilities !== undefined
        ? {
            capabilities: () => Promise.resolve(scenario.capabilities),
            setInputRegion: (rects: unknown) => shell("window.setInputRegion", { rects: JSON.parse(JSON.stringify(rects)) }),
          }
        : {}),
    },
    events: { listen: (listener: (e: unknown) => void) => fake.listeners.push(listener) },
    tray: { setMuted: (on: boolean) => shell("tray.setMuted", { on }) },
    pushToTalk: {
      // As the shell answers: the state, or a rejection for a key another program holds.
      set: (shortcut: string) => {
        fake.calls.push({ cmd: "shell:pushToTalk.set", args: { shortcut } });
        const ptt = scenario.pushToTalk ?? {};
        if (ptt.unavailable !== undefined) return Promise.resolve({ state: "unavailable", reason: ptt.unavailable });
        if (shortcut === "") return Promise.resolve({ state: "off", backend: "x11" });
        if (ptt.taken?.includes(shortcut)) {
          return Promise.reject(new Error(`${shortcut} is already taken by another program`));
        }
        return Promise.resolve({ state: "on", shortcut, backend: "x11" });
      },
    },
    autostart: {
      isEnabled: () => Promise.resolve(fake.autostart),
      setEnabled: (on: boolean) => {
        fake.calls.push({ cmd: "shell:autostart.set", args: { on } });
        if (scenario.autostartError !== undefined) return Promise.reject(new Error(scenario.autostartError));
        fake.autostart = on;
        return Promise.resolve(on);
      },
    },
    dialog: {
      open: (options: unknown) => {
        fake.calls.push({ cmd: "shell:dialog.open", args: JSON.parse(JSON.stringify(options)) });
        return Promise.resolve(fake.dialogAnswer);
      },
    },
    convertFileSrc: (path: string) => "asset://localhost/" + encodeURIComponent(path),
  };
}

export const DEFAULT_CONFIG_FOR_TESTS = {
  provider: "open_ai",
  openai: { api_key: "", chat_model: "gpt-4.1-mini", transcription_model: "gpt-4o-mini-transcribe", base_url: "https://proxy.invalid" },
  grok: { api_key: "", chat_model: "grok-2-latest", base_url: "https://xai.invalid" },
  tts: { engine: "voicevox", base_url: "https://voicevox.invalid", voice: "3", rate: 180 },
  memory: { enabled: true, max_recent_turns: 12 },
};

/** A 0.4 s, 440 Hz square wave at half scale: 16-bit mono PCM WAV, Base64. */
export function testWavBase64(seconds = 0.4, rate = 8000): string {
  const samples = Math.round(seconds * rate);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) {
    const high = Math.floor((i * 440 * 2) / rate) % 2 === 0;
    data.writeInt16LE(high ? 16000 : -16000, i * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVE", 8);
  header.write("fmt ", 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]).toString("base64");
}

/** An answer of generate_tts_speech: the test tone, with a mouth-shape timeline when given. */
export function speechResult(seconds = 0.4, visemes: unknown = null): Record<string, unknown> {
  return { audio_base64: testWavBase64(seconds), mime_type: "audio/wav", visemes };
}

/** A core with a valid stored account that answers chat and speech. */
export function happyReplies(overrides: Record<string, Reply | Reply[]> = {}): Record<string, Reply | Reply[]> {
  return {
    get_config: { result: DEFAULT_CONFIG_FOR_TESTS },
    save_config: { result: null },
    proxy_get_account_status: { result: { has_credentials: true, account_id: "acc-123" } },
    proxy_validate_stored: { result: true },
    // One utterance: the reply is synthesized and played in one piece.
    send_text_message: { result: { assistant_text: "やあ、ミルネルだよ。" } },
    generate_tts_audio: { result: { audio_base64: testWavBase64(), mime_type: "audio/wav" } },
    generate_tts_speech: { result: speechResult() },
    stop_speaking: { result: null },
    transcribe_audio: { result: "おはよう" },
    proxy_clear_credentials: { result: null },
    proxy_auth_request: { result: null },
    proxy_auth_verify_and_store: { result: "acc-new" },
    proxy_login_with_validation: { result: null },
    ...overrides,
  };
}

export interface PageOptions {
  scenario?: Partial<Scenario>;
  /** Local-storage entries present before the page starts. */
  storage?: Record<string, string>;
  /** More scripts to run before the page's own (self-contained functions). */
  init?: (() => void)[];
  /** Return once the page is loaded, without waiting for its start-up to finish (default: wait). */
  noBootWait?: boolean;
}

/** Sends `event` to the page as the shell would (the tray's menu, the push-to-talk key). */
export async function emitShellEvent(page: Page, event: unknown): Promise<void> {
  await page.evaluate((e) => {
    for (const l of (window as unknown as { __fake: { listeners: ((e: unknown) => void)[] } }).__fake.listeners) l(e);
  }, event);
}

/** A fresh context (empty storage) with one page of the built app, booted. */
export async function openApp(
  browser: Browser,
  baseUrl: string,
  options: PageOptions = {},
): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ viewport: WINDOW });
  const scenario: Scenario = {
    runtime: options.scenario?.runtime ?? true,
    replies: options.scenario?.replies ?? happyReplies(),
    dialogAnswer: options.scenario?.dialogAnswer ?? null,
    autostart: options.scenario?.autostart ?? false,
    ...(options.scenario?.autostartError !== undefined ? { autostartError: options.scenario.autostartError } : {}),
    ...(options.scenario?.capabilities !== undefined ? { capabilities: options.scenario.capabilities } : {}),
    ...(options.scenario?.pushToTalk !== undefined ? { pushToTalk: options.scenario.pushToTalk } : {}),
  };
  await context.addInitScript(installFakeRuntime, scenario);
  if (options.storage) {
    await context.addInitScript((entries: Record<string, string>) => {
      // Only before the first load of this context, so later reloads see what the page stored.
      if (sessionStorage.getItem("__seeded") === null) {
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        sessionStorage.setItem("__seeded", "1");
      }
    }, options.storage);
  }
  for (const script of options.init ?? []) await context.addInitScript(script);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as unknown as { pageErrors: string[] }).pageErrors = errors;
  await page.goto(baseUrl + "/index.html");
  if (!options.noBootWait) await waitForBoot(page);
  return { context, page };
}

/** What a page-test file shares: the built page on loopback and one browser. */
export interface PageTests {
  /** Valid inside tests (after the file's set-up has run). */
  readonly browser: Browser;
  readonly url: string;
  /** `openApp` in this file's browser, on this file's server. */
  open(options?: PageOptions): Promise<{ context: BrowserContext; page: Page }>;
}

/**
 * Registers the set-up every page-test file needs: `startServer(options)` and `launchBrowser()`
 * before its first test, both closed after its last.
 */
export function setUpPageTests(options: { models?: boolean } = {}): PageTests {
  let server: StaticServer | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    server = await startServer(options);
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  const tests: PageTests = {
    get browser() {
      if (!browser) throw new Error("the page tests' browser is not running (used outside a test?)");
      return browser;
    },
    get url() {
      if (!server) throw new Error("the page tests' server is not running (used outside a test?)");
      return server.url;
    },
    open: (pageOptions = {}) => openApp(tests.browser, tests.url, pageOptions),
  };
  return tests;
}

export async function waitForBoot(page: Page): Promise<void> {
  await page.waitForFunction(() => document.documentElement.dataset.booted === "true");
}

export function pageErrors(page: Page): string[] {
  return (page as unknown as { pageErrors: string[] }).pageErrors ?? [];
}

export async function calls(page: Page): Promise<Call[]> {
  return page.evaluate(() => (window as unknown as { __fake: { calls: Call[] } }).__fake.calls);
}

export async function commandNames(page: Page): Promise<string[]> {
  return (await calls(page)).map((c) => c.cmd);
}

/** Changes how the fake core answers from now on (answers in order count from the first call). */
export async function setReply(page: Page, cmd: string, reply: Reply | Reply[]): Promise<void> {
  await page.evaluate(
    ([c, r]) => {
      (window as unknown as { __fake: { replies: Record<string, unknown> } }).__fake.replies[c as string] = r;
    },
    [cmd, reply] as const,
  );
}

/** Lets held answers of `cmd` through, once at least one is waiting. */
export async function release(page: Page, cmd: string): Promise<void> {
  await heldCall(page, cmd);
  await page.evaluate((c) => {
    const fake = (window as unknown as { __fake: { held: { cmd: string; settle: () => void }[] } }).__fake;
    const now = fake.held.filter((h) => h.cmd === c);
    fake.held = fake.held.filter((h) => h.cmd !== c);
    for (const h of now) h.settle();
  }, cmd);
}

/** Waits until an answer of `cmd` is held back (the page is waiting for it). */
export async function heldCall(page: Page, cmd: string): Promise<void> {
  await page.waitForFunction(
    (c) => (window as unknown as { __fake: { held: { cmd: string }[] } }).__fake.held.some((h) => h.cmd === c),
    cmd,
  );
}

export async function clearCalls(page: Page): Promise<void> {
  await page.evaluate(() => {
    (window as unknown as { __fake: { calls: unknown[] } }).__fake.calls.length = 0;
  });
}

export async function logTexts(page: Page): Promise<{ cls: string; text: string }[]> {
  return page.$$eval("#chat-log > *", (els) => els.map((e) => ({ cls: e.className, text: e.textContent ?? "" })));
}

export async function uiState(page: Page): Promise<string | undefined> {
  return page.$eval(".app", (el) => (el as HTMLElement).dataset.uiState);
}
