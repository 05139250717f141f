import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  calls,
  clearCalls,
  commandNames,
  happyReplies,
  launchBrowser,
  logTexts,
  openApp,
  release,
  setReply,
  startServer,
  type Reply,
  type StaticServer,
} from "./harness";

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function gateView(page: Page) {
  return page.evaluate(() => ({
    overlayHidden: document.getElementById("auth-overlay")!.classList.contains("hidden"),
    ariaHidden: document.getElementById("auth-overlay")!.getAttribute("aria-hidden"),
    disabled: ["text-input", "send-btn", "mic-btn"].map((id) => (document.getElementById(id) as HTMLButtonElement).disabled),
    status: document.getElementById("auth-status")!.textContent,
    current: document.getElementById("auth-current")!.textContent,
    log: Array.from(document.getElementById("chat-log")!.children).map((e) => `${e.className}: ${e.textContent}`),
  }));
}

const LOCKED = [true, true, true];
const OPEN = [false, false, false];

describe("account gate at start", () => {
  const cases: [string, Record<string, Reply>, Awaited<ReturnType<typeof gateView>>][] = [
    [
      "a valid stored account unlocks the composer",
      {},
      { overlayHidden: true, ariaHidden: "true", disabled: OPEN, status: "", current: "現在のアカウント: acc-123", log: ["log-empty: 話しかけてね…"] },
    ],
    [
      "no stored account locks it and asks for one",
      { proxy_get_account_status: { result: { has_credentials: false, account_id: null } } },
      {
        overlayHidden: false,
        ariaHidden: "false",
        disabled: LOCKED,
        status: "まずはアカウント作成（メール認証）をお願いします。",
        current: "未ログイン",
        log: ["log-empty: アカウントからログインしてね。"],
      },
    ],
    [
      "a refused stored account locks it and asks to log in",
      { proxy_validate_stored: { result: false } },
      {
        overlayHidden: false,
        ariaHidden: "false",
        disabled: LOCKED,
        status: "ログイン情報が無効です。ログイン/切り替えしてください。",
        current: "現在のアカウント: acc-123",
        // The placeholder was added before the refusal was known and keeps its text.
        log: ["log-empty: 話しかけてね…"],
      },
    ],
    [
      "a failing validation call lets the user in",
      { proxy_validate_stored: { error: "http error: could not connect" } },
      { overlayHidden: true, ariaHidden: "true", disabled: OPEN, status: "", current: "現在のアカウント: acc-123", log: ["log-empty: 話しかけてね…"] },
    ],
    [
      "a failing keychain read counts as no account",
      { proxy_get_account_status: { error: "keychain error: locked" } },
      {
        overlayHidden: false,
        ariaHidden: "false",
        disabled: LOCKED,
        status: "まずはアカウント作成（メール認証）をお願いします。",
        current: "",
        log: ["log-empty: 話しかけてね…"],
      },
    ],
    [
      "an account without an id shows as not logged in",
      { proxy_get_account_status: { result: { has_credentials: true, account_id: "" } } },
      { overlayHidden: true, ariaHidden: "true", disabled: OPEN, status: "", current: "未ログイン", log: ["log-empty: 話しかけてね…"] },
    ],
  ];

  it.each(cases)("%s", async (_name, overrides, expected) => {
    const { context, page } = await openApp(browser, server.url, { scenario: { replies: happyReplies(overrides) } });
    expect(await gateView(page)).toEqual(expected);
    await context.close();
  });

  it("runs after the configuration is loaded and saved", async () => {
    const { context, page } = await openApp(browser, server.url);
    expect(await commandNames(page)).toEqual([
      "get_config",
      "save_config",
      "proxy_get_account_status",
      "proxy_validate_stored",
      "shell:window.setAlwaysOnTop",
    ]);
    await context.close();
  });

  it("does nothing outside the desktop app", async () => {
    const { context, page } = await openApp(browser, server.url, { scenario: { runtime: false } });
    expect(await gateView(page)).toEqual({
      overlayHidden: true,
      ariaHidden: "true",
      disabled: OPEN,
      status: "",
      current: "",
      log: ["log-empty: 話しかけてね…"],
    });
    await context.close();
  });
});

describe("account overlay", () => {
  async function lockedApp() {
    return openApp(browser, server.url, {
      scenario: { replies: happyReplies({ proxy_get_account_status: { result: { has_credentials: false, account_id: null } } }) },
    });
  }

  it("asks for the missing fields without calling the core", async () => {
    const { context, page } = await lockedApp();
    await clearCalls(page);
    await page.click("#auth-send-code");
    expect(await page.textContent("#auth-status")).toBe("メールアドレスを入力してください。");
    await page.fill("#auth-email", "  a@b.jp ");
    await page.click("#auth-verify");
    expect(await page.textContent("#auth-status")).toBe("メール/コード/パスワードを入力してください。");
    await page.fill("#auth-account-id", "acc");
    await page.click("#auth-login");
    expect(await page.textContent("#auth-status")).toBe("アカウントIDとパスワードを入力してください。");
    expect(await calls(page)).toEqual([]);
    await context.close();
  });

  it("sends the code to the trimmed address and reports the result", async () => {
    const { context, page } = await lockedApp();
    await setReply(page, "proxy_auth_request", { result: null, hold: true });
    await page.fill("#auth-email", "  me@example.jp  ");
    await page.click("#auth-send-code");
    expect(await page.textContent("#auth-status")).toBe("送信中…");
    await release(page, "proxy_auth_request");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent !== "送信中…");
    expect(await page.textContent("#auth-status")).toBe("認証コードを送信しました。メールを確認してください。");
    expect((await calls(page)).find((c) => c.cmd === "proxy_auth_request")?.args).toEqual({ email: "me@example.jp" });

    await setReply(page, "proxy_auth_request", { error: "http status 429: Daily limit exceeded" });
    await page.click("#auth-send-code");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent!.startsWith("送信失敗"));
    expect(await page.textContent("#auth-status")).toBe("送信失敗: http status 429: Daily limit exceeded");
    await context.close();
  });

  it("registers with the password as typed, then unlocks and closes", async () => {
    const { context, page } = await lockedApp();
    await page.fill("#auth-email", "me@example.jp");
    await page.fill("#auth-code", " 123456 ");
    await page.fill("#auth-password", "        ");
    await page.click("#auth-verify");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent!.startsWith("登録完了"));
    expect(await page.textContent("#auth-status")).toBe("登録完了: acc-new");
    expect((await calls(page)).find((c) => c.cmd === "proxy_auth_verify_and_store")?.args).toEqual({
      email: "me@example.jp",
      code: "123456",
      password: "        ",
    });
    const view = await gateView(page);
    expect(view.overlayHidden).toBe(true);
    expect(view.disabled).toEqual(OPEN);
    // Inputs are kept, and the placeholder keeps the text it had.
    expect(await page.inputValue("#auth-email")).toBe("me@example.jp");
    expect(view.log).toEqual(["log-empty: アカウントからログインしてね。"]);
    await context.close();
  });

  it("reports a failed registration and stays locked", async () => {
    const { context, page } = await lockedApp();
    await setReply(page, "proxy_auth_verify_and_store", { error: "http status 400: invalid code" });
    await page.fill("#auth-email", "me@example.jp");
    await page.fill("#auth-code", "000000");
    await page.fill("#auth-password", "password1");
    await page.click("#auth-verify");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent!.startsWith("登録失敗"));
    expect(await gateView(page)).toMatchObject({
      status: "登録失敗: http status 400: invalid code",
      overlayHidden: false,
      disabled: LOCKED,
    });
    await context.close();
  });

  it("logs in with the trimmed id and the password as typed", async () => {
    const { context, page } = await lockedApp();
    await page.fill("#auth-account-id", " acc-9 ");
    await page.fill("#auth-login-password", " pw ");
    await page.click("#auth-login");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent === "ログイン完了。");
    expect((await calls(page)).find((c) => c.cmd === "proxy_login_with_validation")?.args).toEqual({
      accountId: "acc-9",
      password: " pw ",
    });
    expect(await gateView(page)).toMatchObject({ overlayHidden: true, disabled: OPEN, log: ["log-empty: アカウントからログインしてね。"] });

    await setReply(page, "proxy_login_with_validation", { error: "http status 401: Unauthorized" });
    await page.click("#account-btn");
    await page.click("#auth-login");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent!.startsWith("ログイン失敗"));
    expect(await page.textContent("#auth-status")).toBe("ログイン失敗: http status 401: Unauthorized");
    await context.close();
  });

  it("clears the stored account, locking the composer with the overlay left open", async () => {
    const { context, page } = await openApp(browser, server.url);
    await page.click("#account-btn");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent === "ログイン済み: acc-123");
    await page.click("#auth-clear");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent!.startsWith("認証情報を削除"));
    expect(await gateView(page)).toEqual({
      overlayHidden: false,
      ariaHidden: "false",
      disabled: LOCKED,
      status: "認証情報を削除しました。再登録してください。",
      current: "未ログイン",
      log: ["log-empty: 話しかけてね…"],
    });

    await setReply(page, "proxy_clear_credentials", { error: "keychain error: denied" });
    await page.click("#auth-clear");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent!.startsWith("削除失敗"));
    expect(await page.textContent("#auth-status")).toBe("削除失敗: keychain error: denied");
    await context.close();
  });

  it("toggles with the account button and closes with 閉じる", async () => {
    const { context, page } = await openApp(browser, server.url);
    const hidden = () => page.$eval("#auth-overlay", (e) => e.classList.contains("hidden"));
    await page.click("#account-btn");
    expect(await hidden()).toBe(false);
    await page.click("#auth-close");
    expect(await hidden()).toBe(true);
    await page.click("#account-btn");
    expect(await hidden()).toBe(false);
    // The account button sits under the overlay now; a second press comes from the keyboard.
    await page.focus("#account-btn");
    await page.keyboard.press("Enter");
    expect(await hidden()).toBe(true);
    expect(await logTexts(page)).toEqual([{ cls: "log-empty", text: "話しかけてね…" }]);
    await context.close();
  });
});
