import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  calls,
  clearCalls,
  commandNames,
  happyReplies,
  heldCall,
  launchBrowser,
  logTexts,
  openApp,
  release,
  setReply,
  setUpPageTests,
  waitForBoot,
  type Reply,
} from "./harness";

const suite = setUpPageTests();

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
        // Added before the refusal was known, the placeholder follows it.
        log: ["log-empty: アカウントからログインしてね。"],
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
    const { context, page } = await suite.open({ scenario: { replies: happyReplies(overrides) } });
    expect(await gateView(page)).toEqual(expected);
    await context.close();
  });

  it("runs after the configuration is loaded and saved, and after the controls are wired", async () => {
    const { context, page } = await suite.open();
    expect(await commandNames(page)).toEqual([
      "get_config",
      "save_config",
      "shell:window.setAlwaysOnTop",
      "shell:tray.setMuted",
      "shell:pushToTalk.set",
      "proxy_get_account_status",
      "proxy_validate_stored",
    ]);
    await context.close();
  });

  it("locks only the composer while the proxy has not answered: every other control works", async () => {
    const { context, page } = await suite.open({
      scenario: { replies: happyReplies({ proxy_validate_stored: { result: true, hold: true } }) },
      noBootWait: true,
    });
    await heldCall(page, "proxy_validate_stored");
    const overlayShown = (id: string) => page.$eval(`#${id}`, (el) => !el.classList.contains("hidden"));
    expect((await gateView(page)).disabled).toEqual(LOCKED);

    await page.click("#settings-btn");
    expect(await overlayShown("settings-overlay")).toBe(true);
    await page.fill("#volume-slider", "30");
    expect(await page.evaluate(() => localStorage.getItem("mirunel.audio.volume"))).toBe("0.3");
    await page.click("#mute-btn");
    expect(await page.textContent("#mute-btn")).toBe("ミュート: ON");
    await page.click("#always-on-top-btn");
    await page.click("#close-btn");
    await page.click("#settings-close");
    expect(await overlayShown("settings-overlay")).toBe(false);
    await page.click("#account-btn");
    expect(await overlayShown("auth-overlay")).toBe(true);
    await page.click("#auth-close");
    await page.dispatchEvent(".window-drag-handle", "pointerdown", { button: 0 });
    const ops = (await commandNames(page)).filter((c) => c.startsWith("shell:"));
    expect(ops).toEqual(
      expect.arrayContaining(["shell:window.setAlwaysOnTop", "shell:window.close", "shell:window.startDragging"]),
    );
    expect((await gateView(page)).disabled).toEqual(LOCKED);

    await release(page, "proxy_validate_stored");
    await waitForBoot(page);
    expect((await gateView(page)).disabled).toEqual(OPEN);
    await context.close();
  });

  it("does nothing outside the desktop app", async () => {
    const { context, page } = await suite.open({ scenario: { runtime: false } });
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
    return suite.open({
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
    // The password does not stay behind; the placeholder no longer asks to log in.
    expect(await page.inputValue("#auth-password")).toBe("");
    expect(await page.inputValue("#auth-email")).toBe("me@example.jp");
    expect(view.log).toEqual(["log-empty: 話しかけてね…"]);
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
      log: ["log-empty: アカウントからログインしてね。"],
    });
    expect(await page.inputValue("#auth-password")).toBe("");
    expect(await page.inputValue("#auth-code")).toBe("000000");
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
    expect(await gateView(page)).toMatchObject({ overlayHidden: true, disabled: OPEN, log: ["log-empty: 話しかけてね…"] });
    expect(await page.inputValue("#auth-login-password")).toBe("");
    expect(await page.inputValue("#auth-account-id")).toBe(" acc-9 ");

    await setReply(page, "proxy_login_with_validation", { error: "http status 401: Unauthorized" });
    await page.click("#account-btn");
    await page.fill("#auth-login-password", "wrong");
    await page.click("#auth-login");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent!.startsWith("ログイン失敗"));
    expect(await page.textContent("#auth-status")).toBe("ログイン失敗: http status 401: Unauthorized");
    expect(await page.inputValue("#auth-login-password")).toBe("");
    await context.close();
  });

  it("clears the stored account, locking the composer with the overlay left open", async () => {
    const { context, page } = await suite.open();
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
      log: ["log-empty: アカウントからログインしてね。"],
    });

    await setReply(page, "proxy_clear_credentials", { error: "keychain error: denied" });
    await page.click("#auth-clear");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent!.startsWith("削除失敗"));
    expect(await page.textContent("#auth-status")).toBe("削除失敗: keychain error: denied");
    await context.close();
  });

  it("toggles with the account button and closes with 閉じる", async () => {
    const { context, page } = await suite.open();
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

describe("account card at 380 × 520", () => {
  // Scroll bars shown, as in the desktop window: whether one shows is part of what is tested.
  let withScrollBars: Browser;
  beforeAll(async () => {
    withScrollBars = await launchBrowser({ scrollBars: true });
  });
  afterAll(async () => {
    await withScrollBars?.close();
  });

  /** The card, its contents and the status box, in window pixels. */
  const cardView = (page: Page) =>
    page.evaluate(() => {
      const card = document.querySelector("#auth-overlay .overlay-card") as HTMLElement;
      const status = document.getElementById("auth-status")!;
      const box = card.getBoundingClientRect();
      const clear = document.getElementById("auth-clear")!.getBoundingClientRect();
      const lineHeight = parseFloat(getComputedStyle(status).lineHeight);
      const statusStyle = getComputedStyle(status);
      const borders = parseFloat(statusStyle.borderLeftWidth) + parseFloat(statusStyle.borderRightWidth);
      const padding = parseFloat(statusStyle.paddingTop) + parseFloat(statusStyle.paddingBottom);
      return {
        inWindow: box.top >= 0 && box.bottom <= innerHeight,
        cardScrolls: card.scrollHeight > card.clientHeight + 1,
        clearInCard: clear.bottom <= box.bottom && clear.top >= box.top,
        statusLines: Math.round((status.scrollHeight - padding) / lineHeight),
        statusScrolls: status.scrollHeight > status.clientHeight + 1,
        statusScrollBar: status.offsetWidth - status.clientWidth - borders > 0,
      };
    });

  const FITS = { inWindow: true, cardScrolls: false, clearInCard: true, statusScrolls: false, statusScrollBar: false };
  const failure = (detail: string) => `http status 503: ${detail}`;
  const cases: [string, string, number][] = [
    ["one line", failure("busy"), 1],
    ["two lines", failure("upstream mail service unavailable, try later"), 2],
    ["three lines", failure("upstream mail service unavailable: connection reset by peer while sending, try again later"), 3],
  ];

  it.each(cases)("shows everything, the clear button included, with a status of %s", async (_name, error, lines) => {
    const { context, page } = await openApp(withScrollBars, suite.url, {
      scenario: { replies: happyReplies({ proxy_get_account_status: { result: { has_credentials: false, account_id: null } } }) },
    });
    // The account line is shown as well: the tallest form of the card.
    expect(await page.textContent("#auth-current")).toBe("未ログイン");
    expect(await cardView(page)).toEqual({ ...FITS, statusLines: 1 });
    await setReply(page, "proxy_auth_request", { error });
    await page.fill("#auth-email", "me@example.jp");
    await page.click("#auth-send-code");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent!.startsWith("送信失敗"));
    expect(await cardView(page)).toEqual({ ...FITS, statusLines: lines });
    await context.close();
  });

  it("scrolls a longer status inside its box, with a visible scroll bar, and the card still fits", async () => {
    const { context, page } = await openApp(withScrollBars, suite.url, {
      scenario: { replies: happyReplies({ proxy_get_account_status: { result: { has_credentials: false, account_id: null } } }) },
    });
    await setReply(page, "proxy_auth_verify_and_store", { error: failure("x".repeat(400)) });
    await page.fill("#auth-email", "me@example.jp");
    await page.fill("#auth-code", "123456");
    await page.fill("#auth-password", "password1");
    await page.click("#auth-verify");
    await page.waitForFunction(() => document.getElementById("auth-status")!.textContent!.startsWith("登録失敗"));
    const view = await cardView(page);
    expect(view).toMatchObject({ inWindow: true, cardScrolls: false, clearInCard: true, statusScrolls: true, statusScrollBar: true });
    expect(view.statusLines).toBeGreaterThan(3);
    await context.close();
  });
});
