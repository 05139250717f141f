import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  calls,
  clearCalls,
  commandNames,
  emitShellEvent,
  happyReplies,
  heldCall,
  logTexts,
  release,
  setUpPageTests,
  uiState,
} from "./harness";

const suite = setUpPageTests();

async function field(page: Page) {
  return page.evaluate(() => {
    const btn = document.getElementById("ptt-key-btn") as HTMLButtonElement;
    return {
      label: btn.textContent,
      disabled: btn.disabled,
      note: document.getElementById("ptt-note")!.textContent,
      stored: localStorage.getItem("mirunel.pushToTalk.shortcut"),
    };
  });
}

async function binds(page: Page): Promise<unknown[]> {
  return (await calls(page)).filter((c) => c.cmd === "shell:pushToTalk.set").map((c) => c.args.shortcut);
}

async function openSettings(page: Page): Promise<void> {
  await page.click("#settings-btn");
  await page.waitForSelector("#settings-overlay:not(.hidden)");
}

/** Clicks the field, waits until it listens, and presses `keys` (Playwright's names). */
async function choose(page: Page, keys: string): Promise<void> {
  await page.click("#ptt-key-btn");
  await page.waitForFunction(() => document.getElementById("ptt-key-btn")!.textContent === "キーを押してください…");
  await page.keyboard.press(keys);
}

const HINT = "押している間だけ録音し、離すと送信します";

describe("the push-to-talk field", () => {
  it("binds Ctrl+Alt+Space at start and a stored choice after it", async () => {
    const first = await suite.open();
    await first.page.waitForFunction(() => localStorage.getItem("mirunel.pushToTalk.shortcut") !== null);
    expect(await binds(first.page)).toEqual(["Ctrl+Alt+Space"]);
    expect(await field(first.page)).toEqual({ label: "Ctrl+Alt+Space", disabled: false, note: "", stored: "Ctrl+Alt+Space" });
    expect(await first.page.getAttribute("#ptt-key-btn", "title")).toBe(HINT);
    await first.context.close();

    const second = await suite.open({ storage: { "mirunel.pushToTalk.shortcut": "Super+F9" } });
    await second.page.waitForFunction(() => document.getElementById("ptt-key-btn")!.textContent === "Super+F9");
    expect(await binds(second.page)).toEqual(["Super+F9"]);
    expect((await field(second.page)).label).toBe("Super+F9");
    await second.context.close();
  });

  it("takes the next combination pressed, keeps it and binds it again after a restart", async () => {
    const { context, page } = await suite.open();
    await openSettings(page);
    await clearCalls(page);
    // Modifiers alone wait for the key; the key's place counts, not the character Shift makes.
    await page.click("#ptt-key-btn");
    await page.keyboard.down("Control");
    await page.keyboard.down("Shift");
    await page.keyboard.press("KeyK");
    await page.keyboard.up("Shift");
    await page.keyboard.up("Control");
    await page.waitForFunction(() => document.getElementById("ptt-key-btn")!.textContent === "Ctrl+Shift+K");
    // The old key is let go first, so pressing it again would reach the page.
    expect(await binds(page)).toEqual(["", "Ctrl+Shift+K"]);
    expect(await field(page)).toMatchObject({ note: "", stored: "Ctrl+Shift+K", disabled: false });

    await page.reload();
    await page.waitForFunction(() => document.getElementById("ptt-key-btn")!.textContent === "Ctrl+Shift+K");
    expect((await binds(page)).at(-1)).toBe("Ctrl+Shift+K");
    await context.close();
  });

  it.each([
    ["Escape cancels and the old key comes back", "Escape", ["", "Ctrl+Alt+Space"], "Ctrl+Alt+Space", "Ctrl+Alt+Space"],
    ["Backspace turns the key off", "Backspace", ["", ""], "オフ", ""],
  ])("%s", async (_name, key, expectedBinds, label, stored) => {
    const { context, page } = await suite.open();
    await openSettings(page);
    await clearCalls(page);
    await choose(page, key);
    await page.waitForFunction((l) => document.getElementById("ptt-key-btn")!.textContent === l, label);
    expect(await binds(page)).toEqual(expectedBinds);
    expect((await field(page)).stored).toBe(stored);
    await context.close();
  });

  it("closing the settings while it listens keeps the old key", async () => {
    const { context, page } = await suite.open();
    await openSettings(page);
    await clearCalls(page);
    await page.click("#ptt-key-btn");
    await page.click("#settings-close");
    await page.waitForFunction(() => document.getElementById("ptt-key-btn")!.textContent === "Ctrl+Alt+Space");
    expect(await binds(page)).toEqual(["", "Ctrl+Alt+Space"]);
    await context.close();
  });

  it("shows a key another program holds as an error and keeps the old key", async () => {
    const { context, page } = await suite.open({ scenario: { pushToTalk: { taken: ["Ctrl+Alt+K"] } } });
    await openSettings(page);
    await clearCalls(page);
    await choose(page, "Control+Alt+KeyK");
    await page.waitForFunction(() => document.getElementById("ptt-note")!.textContent!.startsWith("キーを設定できません"));
    expect(await binds(page)).toEqual(["", "Ctrl+Alt+K", "Ctrl+Alt+Space"]);
    expect(await field(page)).toEqual({
      label: "Ctrl+Alt+Space",
      disabled: false,
      note: "キーを設定できません: Ctrl+Alt+K is already taken by another program",
      stored: "Ctrl+Alt+Space",
    });
    await context.close();
  });

  it("shows the trigger the desktop's own settings gave the key, and keeps the page's choice stored", async () => {
    const { context, page } = await suite.open();
    await page.waitForFunction(() => document.getElementById("ptt-key-btn")!.textContent === "Ctrl+Alt+Space");
    await clearCalls(page);
    await emitShellEvent(page, { type: "pushToTalk.changed", shortcut: "Press Ctrl + Shift + K" });
    await page.waitForFunction(() => document.getElementById("ptt-key-btn")!.textContent === "Press Ctrl + Shift + K");
    expect(await field(page)).toEqual({ label: "Press Ctrl + Shift + K", disabled: false, note: "", stored: "Ctrl+Alt+Space" });
    // Nothing is bound again: the desktop holds the key already.
    expect(await binds(page)).toEqual([]);
    // The desktop took the trigger away.
    await emitShellEvent(page, { type: "pushToTalk.changed", shortcut: "" });
    expect((await field(page)).label).toBe("オフ");
    // A malformed event changes nothing.
    await emitShellEvent(page, { type: "pushToTalk.changed", shortcut: 3 });
    expect((await field(page)).label).toBe("オフ");

    // While a new key is being chosen the field keeps asking for it.
    await openSettings(page);
    await page.click("#ptt-key-btn");
    await page.waitForFunction(() => document.getElementById("ptt-key-btn")!.textContent === "キーを押してください…");
    await emitShellEvent(page, { type: "pushToTalk.changed", shortcut: "Super+F9" });
    expect((await field(page)).label).toBe("キーを押してください…");
    await context.close();
  });

  it("says so where the desktop offers no shortcut, and in a plain browser", async () => {
    const reason = "the desktop offers no global shortcuts (org.freedesktop.portal.GlobalShortcuts): no such name";
    const desktop = await suite.open({ scenario: { pushToTalk: { unavailable: reason } } });
    await desktop.page.waitForFunction(() => document.getElementById("ptt-note")!.textContent !== "");
    expect(await field(desktop.page)).toEqual({
      label: "オフ",
      disabled: true,
      note: "このデスクトップではプッシュトゥトークを使えません: " + reason,
      stored: null,
    });
    await desktop.context.close();

    const browser = await suite.open({ scenario: { runtime: false } });
    expect(await field(browser.page)).toEqual({
      label: "オフ",
      disabled: true,
      note: "プッシュトゥトークはデスクトップアプリでのみ使えます",
      stored: null,
    });
    await browser.context.close();
  });
});

describe("the push-to-talk key", () => {
  it("records while held and sends the transcript on release, like the microphone button", async () => {
    const { context, page } = await suite.open();
    await clearCalls(page);
    await emitShellEvent(page, { type: "pushToTalk.pressed" });
    await page.waitForFunction(() => document.getElementById("mic-btn")!.textContent === "■");
    expect(await uiState(page)).toBe("listening");
    // Repeated presses of a held key start nothing more.
    await emitShellEvent(page, { type: "pushToTalk.pressed" });
    await page.waitForTimeout(500);
    await emitShellEvent(page, { type: "pushToTalk.released" });
    await page.waitForFunction(() => document.querySelectorAll("#chat-log .msg.assistant").length === 1);
    expect(await commandNames(page)).toEqual([
      "stop_speaking",
      "transcribe_audio",
      "proxy_get_account_status",
      "send_text_message",
      "generate_tts_speech",
    ]);
    const req = (await calls(page))[1].args.req as { audio_base64: string; mime_type: string };
    expect(req.mime_type).toBe("audio/webm");
    expect(Buffer.from(req.audio_base64, "base64").length).toBeGreaterThan(100);
    expect((await logTexts(page)).map((m) => m.text)).toEqual(["おはよう", "やあ、ミルネルだよ。"]);
    // The settings stay as they were: these events are not the tray's.
    expect(await page.$eval("#settings-overlay", (e) => e.classList.contains("hidden"))).toBe(true);
    await context.close();
  });

  it("a release while the recording is still starting ends it once it runs", async () => {
    const { context, page } = await suite.open({
      scenario: { replies: happyReplies({ stop_speaking: { result: null, hold: true } }) },
    });
    await clearCalls(page);
    await emitShellEvent(page, { type: "pushToTalk.pressed" });
    await heldCall(page, "stop_speaking");
    await emitShellEvent(page, { type: "pushToTalk.released" });
    await release(page, "stop_speaking");
    await page.waitForFunction(() => (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "transcribe_audio"));
    expect(await page.textContent("#mic-btn")).toBe("🎙");
    await context.close();
  });

  it("leaves a recording of the microphone button alone, and does nothing while the composer is locked", async () => {
    const { context, page } = await suite.open();
    await page.click("#mic-btn");
    await page.waitForFunction(() => document.getElementById("mic-btn")!.textContent === "■");
    await emitShellEvent(page, { type: "pushToTalk.pressed" });
    await emitShellEvent(page, { type: "pushToTalk.released" });
    await page.waitForTimeout(300);
    expect(await page.textContent("#mic-btn")).toBe("■");
    expect(await commandNames(page)).not.toContain("transcribe_audio");
    await context.close();

    const locked = await suite.open({
      scenario: { replies: happyReplies({ proxy_get_account_status: { result: { has_credentials: false, account_id: null } } }) },
    });
    await clearCalls(locked.page);
    await emitShellEvent(locked.page, { type: "pushToTalk.pressed" });
    await locked.page.waitForTimeout(300);
    expect(await commandNames(locked.page)).toEqual([]);
    expect(await locked.page.textContent("#mic-btn")).toBe("🎙");
    await locked.context.close();
  });
});
