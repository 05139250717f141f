import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { DIST, pageErrors, setUpPageTests, WINDOW } from "./harness";

const suite = setUpPageTests();

describe("build output", () => {
  it("is index.html with the page's script, the avatar's chunk, the FBX loader's chunk and one style sheet under assets/, plus public files", () => {
    const top = readdirSync(DIST).sort();
    expect(top.filter((f) => !["icon.png", "ai.vrm"].includes(f))).toEqual(["assets", "index.html"]);
    const assets = readdirSync(join(DIST, "assets")).sort();
    expect(assets).toHaveLength(4);
    const [fbx, avatar, entry] = assets.filter((f) => f.endsWith(".js"));
    expect(fbx).toMatch(/^FBXLoader-.*\.js$/);
    expect(avatar).toMatch(/^avatar-.*\.js$/);
    expect(entry).toMatch(/^index-.*\.js$/);
    expect(assets.filter((f) => f.endsWith(".css"))).toHaveLength(1);
    // The document loads the page's script only; three.js and the loaders come with the avatar,
    // the FBX loader only with the first FBX model.
    const html = readFileSync(join(DIST, "index.html"), "utf8");
    expect(html).toContain(`/assets/${entry}`);
    expect(html).not.toContain(avatar);
    expect(html).not.toContain(fbx);
    const entrySource = readFileSync(join(DIST, "assets", entry), "utf8");
    expect(entrySource).not.toContain("isWebGLRenderer");
    const avatarSource = readFileSync(join(DIST, "assets", avatar), "utf8");
    expect(avatarSource).toContain("isWebGLRenderer");
    expect(avatarSource).not.toContain("FBXLoader: ");
    expect(statSync(join(DIST, "assets", entry)).size).toBeLessThan(64 * 1024);
  });
});

describe("document", () => {
  it("has the head texts, and the app's parts in order", async () => {
    const { context, page } = await suite.open();
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      ogTitle: document.querySelector('meta[property="og:title"]')?.getAttribute("content"),
      ogDesc: document.querySelector('meta[property="og:description"]')?.getAttribute("content"),
      ogImage: document.querySelector('meta[property="og:image"]')?.getAttribute("content"),
      icon: document.querySelector('link[rel="icon"]')?.getAttribute("href"),
      mains: document.querySelectorAll("body > main.app").length,
      parts: Array.from(document.querySelector(".app")!.children).map(
        (e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + "." + Array.from(e.classList).join("."),
      ),
    }));
    expect(head).toEqual({
      lang: "ja",
      title: "hoshipal",
      ogTitle: "hoshipal",
      ogDesc: "Mac常駐の音声会話デスクトップ相棒",
      ogImage: "/icon.png",
      icon: "/icon.png",
      mains: 1,
      parts: [
        "div#auth-overlay.overlay.hidden",
        "div#settings-overlay.overlay.hidden",
        "div.vrm-layer",
        "div.window-drag-handle",
        "section.chat",
      ],
    });
    expect(pageErrors(page)).toEqual([]);
    await context.close();
  });

  it("has the account overlay's fields, texts and attributes in order", async () => {
    const { context, page } = await suite.open({
      scenario: { runtime: false },
    });
    const overlay = await page.evaluate(() => {
      const o = document.getElementById("auth-overlay")!;
      const card = o.querySelector(".overlay-card")!;
      const describe = (e: Element) => {
        const h = e as HTMLInputElement;
        return [
          e.tagName.toLowerCase(),
          e.id,
          e.className,
          e.tagName === "INPUT" ? `${h.type}|${h.placeholder}|${h.inputMode}` : (e.textContent ?? "").trim(),
        ].join(" ");
      };
      return {
        ariaHidden: o.getAttribute("aria-hidden"),
        role: card.getAttribute("role"),
        modal: card.getAttribute("aria-modal"),
        label: card.getAttribute("aria-label"),
        items: Array.from(card.querySelectorAll("h2, button, input, label, p, .overlay-divider, #auth-current, #auth-status")).map(describe),
        live: document.getElementById("auth-status")!.getAttribute("aria-live"),
      };
    });
    expect(overlay.ariaHidden).toBe("true");
    expect(overlay.role).toBe("dialog");
    expect(overlay.modal).toBe("true");
    expect(overlay.label).toBe("Account setup");
    expect(overlay.live).toBe("polite");
    expect(overlay.items).toEqual([
      "h2  overlay-title hoshipal アカウント",
      "button auth-close btn subtle overlay-close 閉じる",
      "p  overlay-desc メール認証でアカウントを作成します。作成後はこの端末のKeychainに安全に保存されます。",
      "div auth-current overlay-current ",
      "label  overlay-label メールアドレス",
      "input auth-email overlay-input email|you@example.com|",
      "button auth-send-code btn 認証コードを送信",
      "label  overlay-label 認証コード",
      "input auth-code overlay-input text|123456|numeric",
      "label  overlay-label パスワード",
      "input auth-password overlay-input password|8文字以上|",
      "button auth-verify btn primary 登録して開始",
      "div  overlay-divider ",
      "label  overlay-label アカウントID / メールアドレス",
      "input auth-account-id overlay-input text|アカウントID または メールアドレス|",
      "label  overlay-label パスワード",
      "input auth-login-password overlay-input password|パスワード|",
      "button auth-login btn ログイン / 切り替え",
      "div auth-status overlay-status ",
      "button auth-clear btn subtle この端末の認証情報を削除",
    ]);
    await context.close();
  });

  it("has the settings overlay and chat panel with their texts", async () => {
    const { context, page } = await suite.open({ scenario: { runtime: false } });
    const texts = await page.evaluate(() => {
      const t = (sel: string) => document.querySelector(sel)?.textContent?.trim();
      const a = (sel: string, name: string) => document.querySelector(sel)?.getAttribute(name);
      const card = document.querySelector("#settings-overlay .overlay-card")!;
      return {
        settingsCard: [card.getAttribute("role"), card.getAttribute("aria-modal"), card.getAttribute("aria-label")],
        settingsLabels: Array.from(card.querySelectorAll("label")).map((l) => l.textContent),
        settingsTitle: t("#settings-overlay .overlay-title"),
        settingsClose: t("#settings-close"),
        model: [t("#model-select-btn"), t("#model-selected-name"), a("#model-selected-name", "class")],
        voice: [a("#voice-select", "class"), a("#voice-sample", "class")],
        volume: ["class", "min", "max", "step", "value"].map((n) => a("#volume-slider", n)),
        mute: [t("#mute-btn"), a("#mute-btn", "class")],
        opacity: ["min", "max", "step"].map((n) => a("#opacity-slider", n)),
        onTop: [t("#always-on-top-btn"), a("#always-on-top-btn", "class")],
        quit: [t("#close-btn"), a("#close-btn", "class")],
        fallback: [a("#vrm-fallback", "class"), a(".vrm-layer", "aria-hidden")],
        canvas: document.querySelector(".vrm-layer > canvas#vrm-canvas") !== null,
        handle: [a(".window-drag-handle", "aria-hidden"), a(".window-drag-handle", "data-hoshipal-drag-region")],
        chat: [document.querySelector(".chat")!.tagName, a(".chat", "aria-label")],
        status: [a(".status-line", "aria-label"), t("#account-btn"), a("#account-btn", "class"), t("#settings-btn"), a("#settings-btn", "class"), a("#settings-btn", "aria-label")],
        log: [document.getElementById("chat-log")!.tagName, a("#chat-log", "class"), a("#chat-log", "aria-label")],
        composer: Array.from(document.querySelector(".composer")!.children).map(
          (e) => `${e.id} ${e.textContent || (e as HTMLInputElement).placeholder}`,
        ),
        composerTag: document.querySelector(".composer")!.tagName,
        sendClass: a("#send-btn", "class"),
      };
    });
    // The avatar owns the fallback line once it runs; the document's own text is the static one.
    const staticFallback = await page.evaluate(async () => {
      const html = await (await fetch("/index.html", { cache: "no-store" })).text();
      return new DOMParser().parseFromString(html, "text/html").getElementById("vrm-fallback")?.textContent;
    });
    expect(staticFallback).toBe("モデル未読み込み（設定からVRM/FBXを選択してください）");
    expect(texts).toEqual({
      settingsCard: ["dialog", "true", "Settings"],
      settingsLabels: ["モデル（FBX/VRM）", "音声モデル（VOICEVOX）", "音量", "透明度", "プッシュトゥトークのキー"],
      settingsTitle: "設定",
      settingsClose: "閉じる",
      model: ["ファイルを選択", "未選択", "overlay-hint"],
      voice: ["overlay-select", "overlay-hint"],
      volume: ["volume-slider", "0", "100", "1", "80"],
      mute: ["ミュート: OFF", "btn subtle"],
      opacity: ["40", "100", "1"],
      onTop: ["常に前面: OFF", "btn subtle"],
      quit: ["アプリを終了", "btn danger"],
      fallback: ["vrm-fallback", "true"],
      canvas: true,
      handle: ["true", ""],
      chat: ["SECTION", "chat"],
      status: ["status", "アカウント", "btn subtle", "⚙️ 設定", "btn subtle", "settings"],
      log: ["SECTION", "log", "chat log"],
      composer: ["mic-btn 🎙", "text-input 話しかけてね…", "send-btn 送信"],
      composerTag: "FOOTER",
      sendClass: "btn primary",
    });
    await context.close();
  });

  it("offers all 25 voices and shows the sample of the configured one", async () => {
    const { context, page } = await suite.open();
    const voices = await page.$$eval("#voice-select option", (opts) =>
      opts.map((o) => `${(o as HTMLOptionElement).value}=${o.textContent}`),
    );
    expect(voices).toHaveLength(25);
    expect(voices[0]).toBe("3=ずんだもん (3)");
    expect(voices[18]).toBe("47=ナースロボ＿タイプＴ (47)");
    expect(voices[24]).toBe("58=猫使ビィ (58)");
    expect(await page.inputValue("#voice-select")).toBe("3");
    expect(await page.textContent("#voice-sample")).toBe("例: ずんだもんです");
    await context.close();
  });
});

describe("look", () => {
  it("follows the fixed style rules and fits the chat panel in 36 % of the window", async () => {
    const { context, page } = await suite.open();
    const m = await page.evaluate(() => {
      const cs = (sel: string) => getComputedStyle(document.querySelector(sel)!);
      const box = (sel: string) => document.querySelector(sel)!.getBoundingClientRect();
      const root = getComputedStyle(document.documentElement);
      const handleBar = getComputedStyle(document.querySelector(".window-drag-handle")!, "::after");
      return {
        rootFont: [root.fontSize, root.lineHeight, root.color],
        fontFamily: root.fontFamily,
        bodyMargin: cs("body").margin,
        app: [cs(".app").position, cs(".app").overflow, cs(".app").opacity],
        handle: [cs(".window-drag-handle").height, cs(".window-drag-handle").zIndex, cs(".window-drag-handle").cursor, cs(".window-drag-handle").userSelect],
        handleBar: [handleBar.width, handleBar.height, handleBar.top],
        canvas: box("#vrm-canvas"),
        chat: box(".chat"),
        chatZ: cs(".chat").zIndex,
        log: box("#chat-log"),
        logStyle: [cs("#chat-log").overflowY, cs("#chat-log").borderRadius],
        composer: box(".composer"),
        send: box("#send-btn"),
        statusButtons: [box("#account-btn"), box("#settings-btn")],
        overlayZ: cs("#auth-overlay").zIndex,
        overlayDisplay: cs("#auth-overlay").display,
      };
    });
    expect(m.rootFont).toEqual(["14px", "19.6px", "rgb(233, 238, 245)"]);
    expect(m.fontFamily).toMatch(/Hiragino Sans/);
    expect(m.fontFamily).toMatch(/Noto Sans CJK JP/);
    expect(m.bodyMargin).toBe("0px");
    expect(m.app).toEqual(["relative", "hidden", "1"]);
    expect(m.handle).toEqual(["32px", "3", "grab", "none"]);
    expect(m.handleBar).toEqual(["80px", "4px", "10px"]);
    expect([m.canvas.width, m.canvas.height]).toEqual([WINDOW.width, WINDOW.height]);
    expect(m.chatZ).toBe("2");
    expect(m.chat.left).toBe(6);
    expect(WINDOW.width - m.chat.right).toBe(6);
    expect(WINDOW.height - m.chat.bottom).toBe(6);
    expect(m.chat.height).toBeLessThanOrEqual(WINDOW.height * 0.36 + 0.5);
    expect(m.log.height).toBeGreaterThanOrEqual(56);
    expect(m.logStyle).toEqual(["auto", "16px"]);
    expect(m.composer.height).toBe(40);
    expect(m.send.width).toBe(64);
    // Nothing in the panel is cut off.
    expect(m.composer.bottom).toBeLessThanOrEqual(m.chat.bottom + 0.5);
    for (const b of m.statusButtons) {
      expect(b.top).toBeGreaterThanOrEqual(m.chat.top - 0.5);
      expect(b.right).toBeLessThanOrEqual(m.chat.right + 0.5);
    }
    expect(m.log.top).toBeGreaterThan(m.statusButtons[0].bottom);
    expect(m.composer.top).toBeGreaterThan(m.log.bottom);
    expect(m.overlayZ).toBe("50");
    expect(m.overlayDisplay).toBe("none");
    await context.close();
  });

  it("keeps every overlay control reachable by scrolling the card inside the window", async () => {
    const { context, page } = await suite.open({
      scenario: { runtime: false },
    });
    await page.click("#account-btn");
    const card = await page.$eval("#auth-overlay .overlay-card", (el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, scrollable: el.scrollHeight > el.clientHeight, overflow: getComputedStyle(el).overflowY };
    });
    expect(card.top).toBeGreaterThanOrEqual(0);
    expect(card.bottom).toBeLessThanOrEqual(WINDOW.height);
    expect(card.overflow).toBe("auto");
    await page.click("#auth-clear");
    expect(await page.textContent("#auth-status")).not.toBe("");
    await context.close();
  });
});
