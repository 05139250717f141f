// The conversation: chat log, typing bubble, the send flow, the page state the avatar follows,
// and the account overlay with the gate that keeps the composer locked until an account is valid.

import { avatarSetSpeaking } from "./avatarHook";
import { invokeCommand, isRuntimeAvailable } from "./bridge";
import { classifyError, errorText } from "./errors";
import { startReplyTimes } from "./latency";
import { openSpeechStream, primeAudioOutput, stopPlayback } from "./playback";
import { speakReply } from "./speech";

export type UiState = "idle" | "typing" | "listening" | "thinking" | "speaking";
export type Role = "user" | "assistant";

export interface AccountStatus {
  has_credentials: boolean;
  account_id: string | null;
}

export const TEXTS = {
  placeholderNoAccount: "アカウントからログインしてね。",
  placeholder: "話しかけてね…",
  typing: "入力中...",
  accountNeeded: "アカウント設定が必要です。画面の案内に従って登録してください。",
  authError: "エラー: 認証が必要です。アカウント設定を確認してください。",
  dailyLimit: "エラー: 1日の利用回数上限に達しました。明日また試してください。",
  errorPrefix: "エラー: ",
  gateNoAccount: "まずはアカウント作成（メール認証）をお願いします。",
  gateRefused: "ログイン情報が無効です。ログイン/切り替えしてください。",
  currentAccount: "現在のアカウント: ",
  notLoggedIn: "未ログイン",
  loggedIn: "ログイン済み: ",
  emailMissing: "メールアドレスを入力してください。",
  sending: "送信中…",
  codeSent: "認証コードを送信しました。メールを確認してください。",
  sendFailed: "送信失敗: ",
  registerMissing: "メール/コード/パスワードを入力してください。",
  registering: "登録中…",
  registered: "登録完了: ",
  registerFailed: "登録失敗: ",
  loginMissing: "アカウントIDとパスワードを入力してください。",
  loggingIn: "ログイン中…",
  loggedInDone: "ログイン完了。",
  loginFailed: "ログイン失敗: ",
  clearing: "削除中…",
  cleared: "認証情報を削除しました。再登録してください。",
  clearFailed: "削除失敗: ",
} as const;

let uiState: UiState = "idle";
let hasAccount: boolean | null = null;
let typingBubble: HTMLElement | null = null;
/** True while the microphone records: the page then stays "listening" whatever else finishes. */
let recordingHold = false;
/** The send on its way, until its reply is shown or its failure reported. */
let pendingSend: Promise<void> | null = null;
/** Counts sends: only the latest one leaves the page state and the typing bubble at its end. */
let sendCount = 0;
const composerLockListeners: (() => void)[] = [];

function byId<T extends HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

export function getUiState(): UiState {
  return uiState;
}

export function getHasAccount(): boolean | null {
  return hasAccount;
}

/**
 * Sets the page state; the avatar speaks exactly while it is "speaking". While a recording runs
 * the state stays "listening", so a reply or a transcription that ends meanwhile does not take
 * the recording indicator away.
 */
export function setUiState(state: UiState): void {
  uiState = recordingHold ? "listening" : state;
  avatarSetSpeaking(uiState === "speaking");
  const app = document.querySelector<HTMLElement>(".app");
  if (app) app.dataset.uiState = uiState;
}

/** Marks the recording as running (the state becomes and stays "listening") or as ended. */
export function setRecordingHold(on: boolean): void {
  recordingHold = on;
  if (on) setUiState("listening");
}

function chatLog(): HTMLElement | null {
  return byId("chat-log");
}

function scrollLogToEnd(log: HTMLElement): void {
  log.scrollTop = log.scrollHeight;
}

function removePlaceholder(log: HTMLElement): void {
  for (const el of Array.from(log.querySelectorAll(":scope > .log-empty"))) el.remove();
}

/** Adds a message bubble (text, never markup), removing the placeholder. */
export function appendMessage(role: Role, text: string): void {
  const log = chatLog();
  if (!log) return;
  removePlaceholder(log);
  const bubble = document.createElement("div");
  bubble.className = `msg ${role}`;
  bubble.textContent = text;
  log.appendChild(bubble);
  scrollLogToEnd(log);
}

/**
 * Shows the placeholder when the log is empty, or brings a shown placeholder's text up to date
 * with the account state (a new account must not still be asked to log in).
 */
export function renderEmptyLog(): void {
  const log = chatLog();
  if (!log) return;
  const text = hasAccount === false ? TEXTS.placeholderNoAccount : TEXTS.placeholder;
  const only = log.childElementCount === 1 ? log.firstElementChild : null;
  if (only !== null && only.classList.contains("log-empty")) {
    only.textContent = text;
    return;
  }
  if (log.firstChild !== null) return;
  const hint = document.createElement("div");
  hint.className = "log-empty";
  hint.textContent = text;
  log.appendChild(hint);
}

export function showTypingIndicator(): void {
  const log = chatLog();
  if (!log || typingBubble !== null) return;
  removePlaceholder(log);
  const bubble = document.createElement("div");
  bubble.className = "msg assistant typing";
  bubble.textContent = TEXTS.typing;
  log.appendChild(bubble);
  typingBubble = bubble;
  scrollLogToEnd(log);
}

export function removeTypingIndicator(): void {
  typingBubble?.remove();
  typingBubble = null;
}

/** `listener` runs whenever the composer is locked, before its controls are disabled. */
export function onComposerLocked(listener: () => void): void {
  composerLockListeners.push(listener);
}

export function setComposerEnabled(enabled: boolean): void {
  if (!enabled) {
    // A recording must not outlive the microphone button that stops it.
    for (const listener of composerLockListeners) {
      try {
        listener();
      } catch {
        // One failing listener does not keep the composer open.
      }
    }
  }
  for (const id of ["text-input", "send-btn", "mic-btn"]) {
    const el = byId<HTMLInputElement | HTMLButtonElement>(id);
    if (el) el.disabled = !enabled;
  }
}

function setOverlayShown(id: string, shown: boolean): void {
  const overlay = byId(id);
  if (!overlay) return;
  overlay.classList.toggle("hidden", !shown);
  overlay.setAttribute("aria-hidden", shown ? "false" : "true");
}

export function showAuthOverlay(shown: boolean): void {
  setOverlayShown("auth-overlay", shown);
}

export function setAuthStatus(text: string): void {
  const el = byId("auth-status");
  if (!el) return;
  el.textContent = text;
  // The card may scroll in the small window: keep the latest result in sight.
  if (text !== "" && typeof el.scrollIntoView === "function") el.scrollIntoView({ block: "nearest" });
}

export function setCurrentAccount(text: string): void {
  const el = byId("auth-current");
  if (el) el.textContent = text;
}

function asAccountStatus(value: unknown): AccountStatus | null {
  if (value === null || typeof value !== "object") return null;
  const v = value as { has_credentials?: unknown; account_id?: unknown };
  if (typeof v.has_credentials !== "boolean") return null;
  return {
    has_credentials: v.has_credentials,
    account_id: typeof v.account_id === "string" ? v.account_id : null,
  };
}

/** The stored account, or null outside the desktop app or when the keychain cannot be read. */
export async function fetchAccountStatus(): Promise<AccountStatus | null> {
  if (!isRuntimeAvailable()) return null;
  let status: AccountStatus | null;
  try {
    status = asAccountStatus(await invokeCommand<unknown>("proxy_get_account_status"));
  } catch {
    return null;
  }
  if (status === null) return null;
  hasAccount = status.has_credentials;
  setCurrentAccount(
    status.has_credentials && status.account_id
      ? TEXTS.currentAccount + status.account_id
      : TEXTS.notLoggedIn,
  );
  return status;
}

/**
 * Unlocks the composer only for a stored account that the proxy accepts (or cannot check). While
 * it waits for the keychain and the proxy it locks the composer and nothing else: the rest of
 * the page stays usable however long the proxy takes to answer.
 */
export async function refreshAccountGate(): Promise<void> {
  if (!isRuntimeAvailable()) return;
  setComposerEnabled(false);
  const status = await fetchAccountStatus();
  renderEmptyLog();
  if (status === null || !status.has_credentials) {
    setComposerEnabled(false);
    setAuthStatus(TEXTS.gateNoAccount);
    showAuthOverlay(true);
    return;
  }
  let valid: unknown;
  try {
    valid = await invokeCommand<unknown>("proxy_validate_stored");
  } catch {
    valid = undefined;
  }
  if (valid === true) {
    setComposerEnabled(true);
    showAuthOverlay(false);
    hasAccount = true;
    renderEmptyLog();
  } else if (valid === false) {
    setComposerEnabled(false);
    setAuthStatus(TEXTS.gateRefused);
    showAuthOverlay(true);
    hasAccount = false;
    renderEmptyLog();
  } else {
    // The check itself failed (proxy unreachable): let the user in; the state stays as it was.
    setComposerEnabled(true);
    showAuthOverlay(false);
  }
}

function replyText(reply: unknown): string {
  const text =
    reply !== null && typeof reply === "object"
      ? (reply as { assistant_text?: unknown }).assistant_text
      : undefined;
  if (typeof text !== "string") throw new Error("the reply has no assistant_text");
  return text;
}

export type SendOutcome = "blank" | "no-account" | "done";

/** True from the start of a send until its reply is shown or its failure reported. */
export function isSendPending(): boolean {
  return pendingSend !== null;
}

/**
 * Sends a typed or transcribed text, shows the reply and speaks it. One send at a time: a call
 * made while another send waits for its reply waits its turn. Never rejects; answers
 * "no-account" when nothing was sent for want of an account, so the caller can keep the text.
 */
export async function sendMessage(text: string): Promise<SendOutcome> {
  const trimmed = text.trim();
  if (trimmed === "") return "blank";
  while (pendingSend !== null) await pendingSend;
  let settle = (): void => undefined;
  pendingSend = new Promise<void>((resolve) => {
    settle = () => {
      // Once only: a later call must not release a newer send's turn.
      settle = () => undefined;
      pendingSend = null;
      setComposerBusy(false);
      resolve();
    };
  });
  setComposerBusy(true);

  try {
    if (isRuntimeAvailable()) {
      const status = await fetchAccountStatus();
      if (status === null || !status.has_credentials) {
        await refreshAccountGate();
        appendMessage("assistant", TEXTS.accountNeeded);
        return "no-account";
      }
    }

    stopPlayback();
    removeTypingIndicator();
    appendMessage("user", trimmed);
    showTypingIndicator();
    const mine = ++sendCount;
    const times = startReplyTimes();
    // Opened now, so that a stop from here on (the microphone, a voice change) silences this
    // reply even before it is here.
    const stream = openSpeechStream();

    try {
      const answer = replyText(await invokeCommand<unknown>("send_text_message", { text: trimmed }));
      times.replied = performance.now();
      const spoken = speakReply(answer, stream, times);
      await spoken.ready;
      removeTypingIndicator();
      appendMessage("assistant", answer);
      // The reply is here: the next message may go while this one is spoken (it stops it).
      settle();
      if (!stream.done) setUiState("speaking");
      await spoken.finished;
    } catch (e) {
      removeTypingIndicator();
      const message = errorText(e);
      switch (classifyError(message)) {
        case "auth":
          appendMessage("assistant", TEXTS.authError);
          await refreshAccountGate();
          break;
        case "daily-limit":
          appendMessage("assistant", TEXTS.dailyLimit);
          break;
        case "other":
          appendMessage("assistant", TEXTS.errorPrefix + message);
          break;
      }
    } finally {
      // A newer send has taken over the state and the typing bubble: leave them to it.
      if (mine === sendCount) {
        setUiState("idle");
        removeTypingIndicator();
      }
    }
    return "done";
  } finally {
    settle();
  }
}

/** Shows on the composer that a send is waiting for its reply. */
function setComposerBusy(busy: boolean): void {
  const composer = document.querySelector(".composer");
  if (composer) composer.setAttribute("aria-busy", busy ? "true" : "false");
}

/**
 * Sends what the input holds. The text is taken and the input emptied at once, before anything
 * is awaited, so a double click or a second Enter finds nothing left to send; while a send waits
 * for its reply a new text stays in the input.
 */
function sendFromInput(input: HTMLInputElement | null): void {
  if (input === null || isSendPending()) return;
  const text = input.value;
  if (text.trim() === "") return;
  input.value = "";
  primeAudioOutput();
  void sendMessage(text).then((outcome) => {
    // Nothing was sent: give the text back unless the user has typed something new.
    if (outcome === "no-account" && input.value === "") input.value = text;
  });
}

/** Wires the send button and the text input (Enter, focus, blur). */
export function initComposer(): void {
  const input = byId<HTMLInputElement>("text-input");
  const send = byId<HTMLButtonElement>("send-btn");
  send?.addEventListener("click", () => sendFromInput(input));
  if (!input) return;
  input.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter") return;
    // Enter that confirms an IME conversion (Japanese input) is not a send.
    if (ev.isComposing || ev.keyCode === 229) return;
    ev.preventDefault();
    // A held Enter repeats: only the first press sends.
    if (ev.repeat) return;
    sendFromInput(input);
    if (uiState === "typing") setUiState("idle");
  });
  input.addEventListener("focus", () => {
    if (uiState === "idle") setUiState("typing");
  });
  input.addEventListener("blur", () => {
    if (uiState === "typing") setUiState("idle");
  });
}

function inputValue(id: string): string {
  return byId<HTMLInputElement>(id)?.value ?? "";
}

/** A password is not left in its field once it has been sent, whatever the answer. */
function clearInput(id: string): void {
  const el = byId<HTMLInputElement>(id);
  if (el) el.value = "";
}

async function runAccountAction(
  working: string,
  failedPrefix: string,
  action: () => Promise<void>,
): Promise<void> {
  setAuthStatus(working);
  try {
    await action();
  } catch (e) {
    setAuthStatus(failedPrefix + errorText(e));
  }
}

function onAccountAccepted(): void {
  showAuthOverlay(false);
  setComposerEnabled(true);
  hasAccount = true;
  renderEmptyLog();
}

/** Wires the account button and the account overlay's buttons. */
export function initAccountOverlay(): void {
  byId("account-btn")?.addEventListener("click", () => {
    const overlay = byId("auth-overlay");
    showAuthOverlay(overlay?.classList.contains("hidden") ?? false);
    void fetchAccountStatus().then((status) => {
      if (status?.has_credentials && status.account_id) {
        setAuthStatus(TEXTS.loggedIn + status.account_id);
      }
    });
  });

  byId("auth-close")?.addEventListener("click", () => showAuthOverlay(false));

  byId("auth-send-code")?.addEventListener("click", () => {
    const email = inputValue("auth-email").trim();
    if (email === "") {
      setAuthStatus(TEXTS.emailMissing);
      return;
    }
    void runAccountAction(TEXTS.sending, TEXTS.sendFailed, async () => {
      await invokeCommand("proxy_auth_request", { email });
      setAuthStatus(TEXTS.codeSent);
    });
  });

  byId("auth-verify")?.addEventListener("click", () => {
    const email = inputValue("auth-email").trim();
    const code = inputValue("auth-code").trim();
    // The password is sent as typed; the core judges it.
    const password = inputValue("auth-password");
    if (email === "" || code === "" || password === "") {
      setAuthStatus(TEXTS.registerMissing);
      return;
    }
    void runAccountAction(TEXTS.registering, TEXTS.registerFailed, async () => {
      let accountId: unknown;
      try {
        accountId = await invokeCommand<unknown>("proxy_auth_verify_and_store", {
          email,
          code,
          password,
        });
      } finally {
        clearInput("auth-password");
      }
      setAuthStatus(TEXTS.registered + String(accountId));
      onAccountAccepted();
    });
  });

  byId("auth-login")?.addEventListener("click", () => {
    const accountId = inputValue("auth-account-id").trim();
    const password = inputValue("auth-login-password");
    if (accountId === "" || password === "") {
      setAuthStatus(TEXTS.loginMissing);
      return;
    }
    void runAccountAction(TEXTS.loggingIn, TEXTS.loginFailed, async () => {
      try {
        await invokeCommand("proxy_login_with_validation", { accountId, password });
      } finally {
        clearInput("auth-login-password");
      }
      setAuthStatus(TEXTS.loggedInDone);
      onAccountAccepted();
    });
  });

  byId("auth-clear")?.addEventListener("click", () => {
    void runAccountAction(TEXTS.clearing, TEXTS.clearFailed, async () => {
      await invokeCommand("proxy_clear_credentials");
      setComposerEnabled(false);
      setAuthStatus(TEXTS.cleared);
      setCurrentAccount(TEXTS.notLoggedIn);
      hasAccount = false;
      renderEmptyLog();
    });
  });
}
