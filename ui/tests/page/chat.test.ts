import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  calls,
  clearCalls,
  commandNames,
  happyReplies,
  logTexts,
  release,
  setReply,
  setUpPageTests,
  uiState,
} from "./harness";

const suite = setUpPageTests();

async function waitIdleWithMessages(page: Page, count: number): Promise<void> {
  await page.waitForFunction(
    (n) =>
      document.querySelectorAll("#chat-log .msg:not(.typing)").length >= n &&
      document.querySelector("#chat-log .typing") === null &&
      (document.querySelector(".app") as HTMLElement).dataset.uiState === "idle",
    count,
  );
}

describe("sending a message", () => {
  it("shows the text, a typing bubble, then the spoken reply", async () => {
    const { context, page } = await suite.open({
      scenario: { replies: happyReplies({ send_text_message: { result: { assistant_text: "やあ <b>ね</b>" }, hold: true } }) },
    });
    await clearCalls(page);
    await page.fill("#text-input", "  こんにちは\t");
    await page.click("#send-btn");
    await page.waitForSelector("#chat-log .typing");
    expect(await logTexts(page)).toEqual([
      { cls: "msg user", text: "こんにちは" },
      { cls: "msg assistant typing", text: "入力中..." },
    ]);
    expect(await page.inputValue("#text-input")).toBe("");
    await release(page, "send_text_message");
    await waitIdleWithMessages(page, 2);
    expect(await logTexts(page)).toEqual([
      { cls: "msg user", text: "こんにちは" },
      { cls: "msg assistant", text: "やあ <b>ね</b>" },
    ]);
    // Text from the core is shown as text, never as markup.
    expect(await page.$$eval("#chat-log b", (b) => b.length)).toBe(0);
    const c = await calls(page);
    expect(c.map((x) => x.cmd)).toEqual(["proxy_get_account_status", "send_text_message", "generate_tts_speech"]);
    expect(c[1].args).toEqual({ text: "こんにちは" });
    expect(c[2].args).toEqual({ text: "やあ <b>ね</b>" });
    await context.close();
  });

  it("sends with Enter, but not while an input method is composing", async () => {
    const { context, page } = await suite.open();
    await page.focus("#text-input");
    expect(await uiState(page)).toBe("typing");
    await page.fill("#text-input", "にほんご");
    // Enter that confirms an IME conversion.
    await page.$eval("#text-input", (el) =>
      el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", isComposing: true, bubbles: true })),
    );
    expect(await page.inputValue("#text-input")).toBe("にほんご");
    await page.press("#text-input", "Enter");
    await waitIdleWithMessages(page, 2);
    expect((await logTexts(page)).map((m) => m.text)).toEqual(["にほんご", "やあ、ミルネルだよ。"]);
    await context.close();
  });

  it("ignores blank text", async () => {
    const { context, page } = await suite.open();
    await clearCalls(page);
    await page.fill("#text-input", "   ");
    await page.click("#send-btn");
    await page.press("#text-input", "Enter");
    await page.waitForTimeout(200);
    expect(await calls(page)).toEqual([]);
    expect(await logTexts(page)).toEqual([{ cls: "log-empty", text: "話しかけてね…" }]);
    await context.close();
  });

  it("runs the gate and keeps the text when no account is stored", async () => {
    const { context, page } = await suite.open();
    await setReply(page, "proxy_get_account_status", { result: { has_credentials: false, account_id: null } });
    await page.fill("#text-input", "hello");
    await page.click("#send-btn");
    await page.waitForSelector("#chat-log .msg.assistant");
    expect(await logTexts(page)).toEqual([
      { cls: "msg assistant", text: "アカウント設定が必要です。画面の案内に従って登録してください。" },
    ]);
    expect(await page.inputValue("#text-input")).toBe("hello");
    expect(await page.$eval("#auth-overlay", (e) => e.classList.contains("hidden"))).toBe(false);
    expect(await page.textContent("#auth-status")).toBe("まずはアカウント作成（メール認証）をお願いします。");
    expect(await page.$eval("#send-btn", (e) => (e as HTMLButtonElement).disabled)).toBe(true);
    expect(await commandNames(page)).not.toContain("send_text_message");
    await context.close();
  });

  const failures: [string, string, string, string, boolean][] = [
    ["send_text_message", "http status 401: missing proxy credentials", "エラー: 認証が必要です。アカウント設定を確認してください。", "auth", true],
    ["send_text_message", "http status 4010: odd", "エラー: http status 4010: odd", "other", false],
    ["send_text_message", "http status 500: RATE LIMIT", "エラー: 1日の利用回数上限に達しました。明日また試してください。", "daily", false],
    ["send_text_message", "http status 429: Daily limit exceeded", "エラー: 1日の利用回数上限に達しました。明日また試してください。", "daily", false],
    ["generate_tts_speech", "http status 503: engine busy", "エラー: http status 503: engine busy", "speech", false],
  ];

  it.each(failures)("%s failing with %j shows %j", async (cmd, error, shown, _kind, gateAgain) => {
    const { context, page } = await suite.open();
    await setReply(page, cmd, { error });
    await clearCalls(page);
    await page.fill("#text-input", "ねえ");
    await page.click("#send-btn");
    await waitIdleWithMessages(page, 2);
    // The reply is never shown without its speech.
    expect(await logTexts(page)).toEqual([
      { cls: "msg user", text: "ねえ" },
      { cls: "msg assistant", text: shown },
    ]);
    const statusChecks = (await commandNames(page)).filter((c) => c === "proxy_get_account_status").length;
    expect(statusChecks).toBe(gateAgain ? 2 : 1);
    await context.close();
  });

  it("shows an undecodable reply audio as an error after the reply", async () => {
    const { context, page } = await suite.open();
    await setReply(page, "generate_tts_speech", { result: { audio_base64: "AAAA", mime_type: "audio/wav" } });
    await page.fill("#text-input", "ねえ");
    await page.click("#send-btn");
    await waitIdleWithMessages(page, 3);
    const log = await logTexts(page);
    expect(log.map((m) => m.cls)).toEqual(["msg user", "msg assistant", "msg assistant"]);
    expect(log[1].text).toBe("やあ、ミルネルだよ。");
    expect(log[2].text).toMatch(/^エラー: EncodingError/);
    await context.close();
  });

  it("reports the missing runtime in the log outside the desktop app", async () => {
    const { context, page } = await suite.open({ scenario: { runtime: false } });
    await page.fill("#text-input", "hi");
    await page.click("#send-btn");
    await waitIdleWithMessages(page, 2);
    const log = await logTexts(page);
    expect(log[0]).toEqual({ cls: "msg user", text: "hi" });
    expect(log[1].text).toMatch(/^エラー: Error: desktop runtime is not available \(command "send_text_message"\)/);
    await context.close();
  });
});

describe("sending once", () => {
  // The keychain answers slowly, as a locked or busy one does: the window in which a second
  // press used to send the same text again.
  const slowKeychain = () =>
    happyReplies({ proxy_get_account_status: { result: { has_credentials: true, account_id: "acc-123" }, delayMs: 700 } });

  async function expectSentOnce(page: Page, text: string): Promise<void> {
    await waitIdleWithMessages(page, 2);
    await page.waitForTimeout(800); // a second send would have got past the keychain by now
    expect(await logTexts(page)).toEqual([
      { cls: "msg user", text },
      { cls: "msg assistant", text: "やあ、ミルネルだよ。" },
    ]);
    const names = await commandNames(page);
    expect(names.filter((n) => n === "send_text_message")).toHaveLength(1);
    expect(names.filter((n) => n === "generate_tts_speech")).toHaveLength(1);
  }

  it("a double click on 送信 sends once and empties the input at once", async () => {
    const { context, page } = await suite.open({ scenario: { replies: slowKeychain() } });
    await clearCalls(page);
    await page.fill("#text-input", "ダブルクリック");
    await page.dblclick("#send-btn");
    // Emptied before the keychain has answered.
    expect(await page.inputValue("#text-input")).toBe("");
    await expectSentOnce(page, "ダブルクリック");
    await context.close();
  });

  it("a held Enter sends once", async () => {
    const { context, page } = await suite.open({ scenario: { replies: slowKeychain() } });
    await clearCalls(page);
    await page.focus("#text-input");
    await page.fill("#text-input", "長押し");
    await page.evaluate(() => {
      const seen: boolean[] = [];
      (window as unknown as { __repeats: boolean[] }).__repeats = seen;
      document.getElementById("text-input")!.addEventListener("keydown", (e) => seen.push(e.repeat));
    });
    for (let i = 0; i < 4; i++) await page.keyboard.down("Enter");
    await page.keyboard.up("Enter");
    // The browser marked all but the first press as repeats, as a held key does.
    expect(await page.evaluate(() => (window as unknown as { __repeats: boolean[] }).__repeats)).toEqual([
      false,
      true,
      true,
      true,
    ]);
    await expectSentOnce(page, "長押し");
    await context.close();
  });

  it("keeps a new text in the input while a send waits for its reply, and sends it afterwards", async () => {
    const { context, page } = await suite.open({
      scenario: { replies: happyReplies({ send_text_message: { result: { assistant_text: "ひとつめの返事" }, hold: true } }) },
    });
    await clearCalls(page);
    await page.fill("#text-input", "ひとつめ");
    await page.click("#send-btn");
    await page.waitForSelector("#chat-log .typing");
    expect(await page.getAttribute(".composer", "aria-busy")).toBe("true");
    await page.fill("#text-input", "ふたつめ");
    await page.click("#send-btn");
    await page.press("#text-input", "Enter");
    await page.waitForTimeout(300);
    expect(await page.inputValue("#text-input")).toBe("ふたつめ");
    expect((await commandNames(page)).filter((n) => n === "send_text_message")).toHaveLength(1);

    await release(page, "send_text_message");
    await page.waitForFunction(() => document.querySelector(".composer")!.getAttribute("aria-busy") === "false");
    await setReply(page, "send_text_message", { result: { assistant_text: "ふたつめの返事" } });
    await page.click("#send-btn");
    await waitIdleWithMessages(page, 4);
    expect((await logTexts(page)).map((m) => m.text)).toEqual(["ひとつめ", "ひとつめの返事", "ふたつめ", "ふたつめの返事"]);
    expect(await page.inputValue("#text-input")).toBe("");
    await context.close();
  });
});

describe("without an avatar", () => {
  it("boots and chats when WebGL cannot start", async () => {
    const { context, page } = await suite.open({
      init: [
        () => {
          HTMLCanvasElement.prototype.getContext = () => {
            throw new Error("no WebGL here");
          };
        },
      ],
    });
    await page.fill("#text-input", "いる？");
    await page.click("#send-btn");
    await waitIdleWithMessages(page, 2);
    expect((await logTexts(page)).map((m) => m.text)).toEqual(["いる？", "やあ、ミルネルだよ。"]);
    expect(await page.$eval("#send-btn", (b) => (b as HTMLButtonElement).disabled)).toBe(false);
    await context.close();
  });
});

describe("page state", () => {
  it("is typing while the input has focus, speaking while the reply plays, then idle", async () => {
    const { context, page } = await suite.open();
    expect(await uiState(page)).toBe("idle");
    await page.focus("#text-input");
    expect(await uiState(page)).toBe("typing");
    await page.$eval("#text-input", (el) => (el as HTMLInputElement).blur());
    expect(await uiState(page)).toBe("idle");

    const seen = page.evaluate(
      () =>
        new Promise<string[]>((resolve) => {
          const states: string[] = [];
          const app = document.querySelector(".app") as HTMLElement;
          new MutationObserver(() => {
            states.push(app.dataset.uiState ?? "");
            if (states.includes("speaking") && app.dataset.uiState === "idle") resolve(states);
          }).observe(app, { attributes: true, attributeFilter: ["data-ui-state"] });
        }),
    );
    // Set without focusing, so only the send changes the state.
    await page.$eval("#text-input", (el) => ((el as HTMLInputElement).value = "歌って"));
    await page.click("#send-btn");
    const states = await seen;
    expect(states.filter((s, i) => s !== states[i - 1])).toEqual(["speaking", "idle"]);
    await context.close();
  });
});
