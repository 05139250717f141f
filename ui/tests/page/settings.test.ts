import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  calls,
  clearCalls,
  commandNames,
  emitShellEvent,
  DEFAULT_CONFIG_FOR_TESTS,
  happyReplies,
  setUpPageTests,
  waitForBoot,
} from "./harness";

const suite = setUpPageTests();

async function settingsView(page: Page) {
  return page.evaluate(() => {
    const s = (k: string) => localStorage.getItem(k);
    const app = document.querySelector(".app") as HTMLElement;
    return {
      volumeSlider: (document.getElementById("volume-slider") as HTMLInputElement).value,
      opacitySlider: (document.getElementById("opacity-slider") as HTMLInputElement).value,
      opacity: app.style.getPropertyValue("--window-opacity"),
      computedOpacity: getComputedStyle(app).opacity,
      mute: [document.getElementById("mute-btn")!.textContent, document.getElementById("mute-btn")!.getAttribute("aria-pressed")],
      onTop: [
        document.getElementById("always-on-top-btn")!.textContent,
        document.getElementById("always-on-top-btn")!.getAttribute("aria-pressed"),
      ],
      model: document.getElementById("model-selected-name")!.textContent,
      stored: {
        volume: s("mirunel.audio.volume"),
        mute: s("mirunel.audio.mute"),
        opacity: s("mirunel.window.opacity"),
        onTop: s("mirunel.window.alwaysOnTop"),
      },
    };
  });
}

async function slide(page: Page, id: string, value: number): Promise<void> {
  await page.$eval(
    "#" + id,
    (el, v) => {
      (el as HTMLInputElement).value = String(v);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    },
    value,
  );
}

async function openSettings(page: Page): Promise<void> {
  await page.click("#settings-btn");
  await page.waitForSelector("#settings-overlay:not(.hidden)");
}

describe("settings restored from local storage", () => {
  const cases: [string, Record<string, string>, Partial<Awaited<ReturnType<typeof settingsView>>>][] = [
    [
      "nothing stored gives the defaults",
      {},
      {
        volumeSlider: "80",
        opacitySlider: "100",
        opacity: "1",
        mute: ["ミュート: OFF", "false"],
        onTop: ["常に前面: OFF", "false"],
        model: "未選択",
        stored: { volume: "0.8", mute: "0", opacity: "1", onTop: "0" },
      },
    ],
    [
      "unusable values fall back",
      { "mirunel.audio.volume": "abc", "mirunel.window.opacity": "", "mirunel.audio.mute": "true", "mirunel.window.alwaysOnTop": "yes" },
      {
        volumeSlider: "80",
        opacitySlider: "100",
        mute: ["ミュート: OFF", "false"],
        onTop: ["常に前面: OFF", "false"],
        stored: { volume: "0.8", mute: "0", opacity: "1", onTop: "0" },
      },
    ],
    [
      "out-of-range values are clamped and stored back",
      { "mirunel.audio.volume": "1.7", "mirunel.window.opacity": "0.1" },
      {
        volumeSlider: "100",
        opacitySlider: "40",
        opacity: "0.4",
        computedOpacity: "0.4",
        stored: { volume: "1", mute: "0", opacity: "0.4", onTop: "0" },
      },
    ],
    [
      "stored choices come back",
      {
        "mirunel.audio.volume": "0.35",
        "mirunel.audio.mute": "1",
        "mirunel.window.opacity": "0.75",
        "mirunel.window.alwaysOnTop": "1",
        "mirunel.model.name": "Mirunel.vrm",
      },
      {
        volumeSlider: "35",
        opacitySlider: "75",
        opacity: "0.75",
        mute: ["ミュート: ON", "true"],
        onTop: ["常に前面: ON", "true"],
        model: "Mirunel.vrm",
        stored: { volume: "0.35", mute: "1", opacity: "0.75", onTop: "1" },
      },
    ],
    ["a blank model name shows 未選択", { "mirunel.model.name": "   " }, { model: "未選択" }],
  ];

  it.each(cases)("%s", async (_name, storage, expected) => {
    const { context, page } = await suite.open({ storage });
    expect(await settingsView(page)).toMatchObject(expected);
    await context.close();
  });

  it("applies the stored always-on-top choice to the window at every start", async () => {
    const { context, page } = await suite.open({ storage: { "mirunel.window.alwaysOnTop": "1" } });
    expect((await calls(page)).filter((c) => c.cmd === "shell:window.setAlwaysOnTop")).toEqual([
      { cmd: "shell:window.setAlwaysOnTop", args: { on: true } },
    ]);
    await context.close();
  });
});

describe("settings controls", () => {
  it("apply at once, are stored, and come back after a restart", async () => {
    const { context, page } = await suite.open();
    await openSettings(page);
    await clearCalls(page);
    await slide(page, "volume-slider", 25);
    await slide(page, "opacity-slider", 40);
    await page.click("#mute-btn");
    await page.click("#always-on-top-btn");
    const expected = {
      volumeSlider: "25",
      opacitySlider: "40",
      opacity: "0.4",
      mute: ["ミュート: ON", "true"],
      onTop: ["常に前面: ON", "true"],
      stored: { volume: "0.25", mute: "1", opacity: "0.4", onTop: "1" },
    };
    expect(await settingsView(page)).toMatchObject(expected);
    expect(await calls(page)).toEqual([
      { cmd: "shell:tray.setMuted", args: { on: true } },
      { cmd: "shell:window.setAlwaysOnTop", args: { on: true } },
    ]);

    await page.reload();
    await waitForBoot(page);
    expect(await settingsView(page)).toMatchObject(expected);

    await openSettings(page);
    await page.click("#always-on-top-btn");
    await page.click("#mute-btn");
    expect(await settingsView(page)).toMatchObject({
      mute: ["ミュート: OFF", "false"],
      onTop: ["常に前面: OFF", "false"],
      stored: { mute: "0", onTop: "0" },
    });
    await context.close();
  });

  it("the overlay opens with the settings button and closes with 閉じる", async () => {
    const { context, page } = await suite.open();
    const state = () =>
      page.$eval("#settings-overlay", (e) => [e.classList.contains("hidden"), e.getAttribute("aria-hidden")]);
    expect(await state()).toEqual([true, "true"]);
    await page.click("#settings-btn");
    expect(await state()).toEqual([false, "false"]);
    await page.click("#settings-close");
    expect(await state()).toEqual([true, "true"]);
    await context.close();
  });

  it("the quit button closes the window", async () => {
    const { context, page } = await suite.open();
    await openSettings(page);
    await page.click("#close-btn");
    await page.waitForFunction(() =>
      (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "shell:window.close"),
    );
    await context.close();
  });
});

describe("voice select", () => {
  it("saves the chosen speaker in the configuration and shows its sample", async () => {
    const { context, page } = await suite.open();
    await openSettings(page);
    await clearCalls(page);
    await page.selectOption("#voice-select", "14");
    expect(await page.textContent("#voice-sample")).toBe("例: めいめいひまりです");
    const saves = (await calls(page)).filter((c) => c.cmd === "save_config");
    expect(saves).toHaveLength(1);
    expect(saves[0].args).toEqual({ cfg: { ...DEFAULT_CONFIG_FOR_TESTS, tts: { ...DEFAULT_CONFIG_FOR_TESTS.tts, voice: "14" } } });
    await context.close();
  });

  it.each([
    ["99", "99", "", false],
    ["3a", "3", "例: ずんだもんです", true],
    ["47", "47", "例: なーすろぼ たいぷてぃーです", true],
  ])("a configured voice %j shows as %j", async (configured, value, sample, anySelected) => {
    const cfg = { ...DEFAULT_CONFIG_FOR_TESTS, tts: { ...DEFAULT_CONFIG_FOR_TESTS.tts, voice: configured } };
    const { context, page } = await suite.open({
      scenario: { replies: happyReplies({ get_config: { result: cfg } }) },
    });
    const view = await page.evaluate(() => {
      const select = document.getElementById("voice-select") as HTMLSelectElement;
      return {
        value: select.value,
        selected: Array.from(select.options).filter((o) => o.selected).map((o) => o.value),
        sample: document.getElementById("voice-sample")!.textContent,
      };
    });
    expect(view.value).toBe(anySelected ? value : "");
    expect(view.selected).toEqual(anySelected ? [value] : []);
    expect(view.sample).toBe(sample);
    const saved = (await calls(page)).filter((c) => c.cmd === "save_config").at(-1)?.args.cfg as typeof cfg;
    expect(saved.tts.voice).toBe(value);
    await context.close();
  });
});

describe("model picker", () => {
  it("stores the chosen file and shows its name", async () => {
    const { context, page } = await suite.open({
      scenario: { dialogAnswer: "C:\\Users\\me\\Models\\Dance.FBX" },
    });
    await openSettings(page);
    await page.click("#model-select-btn");
    await page.waitForFunction(() => document.getElementById("model-selected-name")!.textContent === "Dance.FBX");
    const dialog = (await calls(page)).find((c) => c.cmd === "shell:dialog.open");
    expect(dialog?.args).toEqual({ multiple: false, filters: [{ name: "Model", extensions: ["fbx", "vrm"] }] });
    expect(
      await page.evaluate(() => [localStorage.getItem("mirunel.model.path"), localStorage.getItem("mirunel.model.name")]),
    ).toEqual(["C:\\Users\\me\\Models\\Dance.FBX", "Dance.FBX"]);
    await context.close();
  });

  it("changes nothing when the dialog is cancelled", async () => {
    const { context, page } = await suite.open({
      scenario: { dialogAnswer: null },
      storage: { "mirunel.model.name": "Old.vrm", "mirunel.model.path": "/m/Old.vrm" },
    });
    await openSettings(page);
    await page.click("#model-select-btn");
    await page.waitForFunction(() =>
      (window as unknown as { __fake: { calls: { cmd: string }[] } }).__fake.calls.some((c) => c.cmd === "shell:dialog.open"),
    );
    await page.waitForTimeout(100);
    expect(await page.textContent("#model-selected-name")).toBe("Old.vrm");
    expect(await page.evaluate(() => localStorage.getItem("mirunel.model.path"))).toBe("/m/Old.vrm");
    await context.close();
  });

  it("uses a file input outside the desktop app and stores nothing", async () => {
    const dir = mkdtempSync(join(tmpdir(), "hoshipal-model-"));
    const file = join(dir, "Tiny.FBX");
    writeFileSync(file, "not really a model");
    const { context, page } = await suite.open({ scenario: { runtime: false } });
    await openSettings(page);
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#model-select-btn")]);
    expect(chooser.isMultiple()).toBe(false);
    expect(await chooser.element().getAttribute("accept")).toBe(".fbx,.vrm");
    await chooser.setFiles(file);
    await page.waitForFunction(() => document.getElementById("model-selected-name")!.textContent === "Tiny.FBX");
    expect(await page.evaluate(() => localStorage.getItem("mirunel.model.path"))).toBeNull();
    await context.close();
  });
});

describe("window dragging", () => {
  async function dragsAfterPress(page: Page, x: number, y: number, button: "left" | "right" = "left"): Promise<number> {
    await clearCalls(page);
    await page.mouse.move(x, y);
    await page.mouse.down({ button });
    await page.mouse.up({ button });
    await page.waitForTimeout(50);
    return (await commandNames(page)).filter((c) => c === "shell:window.startDragging").length;
  }

  async function centre(page: Page, selector: string): Promise<[number, number]> {
    const box = (await page.locator(selector).first().boundingBox())!;
    return [box.x + box.width / 2, box.y + box.height / 2];
  }

  it("moves the window from the avatar area and the handle, never from the panel or controls", async () => {
    const { context, page } = await suite.open();
    await page.fill("#text-input", "ドラッグ");
    await page.click("#send-btn");
    await page.waitForSelector("#chat-log .msg.user");

    expect(await page.evaluate(() => document.elementFromPoint(190, 120)?.id)).toBe("vrm-canvas");
    expect(await dragsAfterPress(page, 190, 120)).toBe(1);
    expect(await dragsAfterPress(page, 190, 120, "right")).toBe(0);
    // One request per press on the handle.
    expect(await dragsAfterPress(page, 190, 12)).toBe(1);
    expect(await dragsAfterPress(page, 190, 12, "right")).toBe(0);
    expect(await dragsAfterPress(page, ...(await centre(page, "#chat-log .msg.user")))).toBe(0);
    expect(await dragsAfterPress(page, ...(await centre(page, "#chat-log")))).toBe(0);
    const status = (await page.locator(".status-line").boundingBox())!;
    expect(await dragsAfterPress(page, status.x + 10, status.y + status.height / 2)).toBe(0);
    expect(await dragsAfterPress(page, ...(await centre(page, "#text-input")))).toBe(0);

    await openSettings(page);
    expect(await dragsAfterPress(page, ...(await centre(page, "#settings-overlay .overlay-title")))).toBe(0);
    expect(await dragsAfterPress(page, 190, 8)).toBe(0);
    await context.close();
  });

  it("starts a drag from a touch on the handle", async () => {
    const { context, page } = await suite.open();
    await clearCalls(page);
    await page.$eval(".window-drag-handle", (el) => {
      const touch = new Touch({ identifier: 1, target: el, clientX: 190, clientY: 12 });
      el.dispatchEvent(new TouchEvent("touchstart", { touches: [touch], cancelable: true, bubbles: true }));
    });
    expect((await commandNames(page)).filter((c) => c === "shell:window.startDragging")).toHaveLength(1);
    await context.close();
  });
});

describe("the autostart switch", () => {
  const view = (page: Page) =>
    page.evaluate(() => {
      const btn = document.getElementById("autostart-btn") as HTMLButtonElement;
      return {
        button: [btn.textContent, btn.getAttribute("aria-pressed"), btn.disabled],
        note: document.getElementById("autostart-note")!.textContent,
        entry: (window as unknown as { __fake: { autostart: boolean } }).__fake.autostart,
      };
    });

  it.each([
    ["off", false, ["ログイン時に起動: OFF", "false", false]],
    ["on", true, ["ログイン時に起動: ON", "true", false]],
  ] as const)("shows the session's entry at start (%s) and is not kept in storage", async (_n, on, button) => {
    const { context, page } = await suite.open({ scenario: { runtime: true, replies: happyReplies(), autostart: on } });
    expect(await view(page)).toEqual({ button, note: "", entry: on });
    expect(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.includes("autostart")))).toEqual([]);
    await context.close();
  });

  it("turns the entry on and off through the shell", async () => {
    const { context, page } = await suite.open();
    await openSettings(page);
    await clearCalls(page);
    await page.click("#autostart-btn");
    await page.waitForFunction(() => document.getElementById("autostart-btn")!.getAttribute("aria-pressed") === "true");
    expect(await view(page)).toEqual({ button: ["ログイン時に起動: ON", "true", false], note: "", entry: true });
    await page.click("#autostart-btn");
    await page.waitForFunction(() => document.getElementById("autostart-btn")!.getAttribute("aria-pressed") === "false");
    expect(await view(page)).toEqual({ button: ["ログイン時に起動: OFF", "false", false], note: "", entry: false });
    expect(await calls(page)).toEqual([
      { cmd: "shell:autostart.set", args: { on: true } },
      { cmd: "shell:autostart.set", args: { on: false } },
    ]);
    await context.close();
  });

  it("keeps its state and shows the shell's text when the entry cannot be written", async () => {
    const text = "the autostart entry could not be written: permission denied";
    const { context, page } = await suite.open({
      scenario: { runtime: true, replies: happyReplies(), autostartError: text },
    });
    await openSettings(page);
    await page.click("#autostart-btn");
    await page.waitForFunction(() => document.getElementById("autostart-note")!.textContent !== "");
    expect(await view(page)).toEqual({ button: ["ログイン時に起動: OFF", "false", false], note: text, entry: false });
    await context.close();
  });

  it("is unavailable in a plain browser", async () => {
    const { context, page } = await suite.open({ scenario: { runtime: false, replies: {} } });
    expect(await view(page)).toEqual({
      button: ["ログイン時に起動: OFF", "false", true],
      note: "ログイン時の起動はデスクトップアプリでのみ設定できます",
      entry: false,
    });
    await context.close();
  });
});

describe("the tray's menu", () => {
  it("mutes and unmutes like the page's button, and the page reports every change back", async () => {
    const { context, page } = await suite.open();
    await clearCalls(page);
    await emitShellEvent(page, { type: "tray.mute", on: true });
    expect((await settingsView(page)).mute).toEqual(["ミュート: ON", "true"]);
    expect((await settingsView(page)).stored.mute).toBe("1");
    await emitShellEvent(page, { type: "tray.mute", on: false });
    expect((await settingsView(page)).mute).toEqual(["ミュート: OFF", "false"]);
    await openSettings(page);
    await page.click("#mute-btn");
    expect((await calls(page)).filter((c) => c.cmd === "shell:tray.setMuted")).toEqual([
      { cmd: "shell:tray.setMuted", args: { on: true } },
      { cmd: "shell:tray.setMuted", args: { on: false } },
      { cmd: "shell:tray.setMuted", args: { on: true } },
    ]);
    await context.close();
  });

  it("opens the settings, and ignores events it does not know", async () => {
    const { context, page } = await suite.open();
    await emitShellEvent(page, { type: "tray.mute", on: "yes" });
    await emitShellEvent(page, { type: "something.else" });
    await emitShellEvent(page, null);
    expect((await settingsView(page)).mute).toEqual(["ミュート: OFF", "false"]);
    expect(await page.$eval("#settings-overlay", (e) => e.classList.contains("hidden"))).toBe(true);
    await emitShellEvent(page, { type: "tray.openSettings" });
    expect(await page.$eval("#settings-overlay", (e) => e.classList.contains("hidden"))).toBe(false);
    expect((page as unknown as { pageErrors: string[] }).pageErrors).toEqual([]);
    await context.close();
  });
});
