import { afterEach, describe, expect, it, vi } from "vitest";
import {
  closeWindow,
  invokeCommand,
  isRuntimeAvailable,
  localFileUrl,
  openModelFileDialog,
  setWindowAlwaysOnTop,
  startWindowDrag,
} from "../../src/bridge";

const g = globalThis as Record<string, unknown>;

afterEach(() => {
  delete g.hoshipal;
  delete g.__HOSHIPAL_INTERNALS__;
});

describe("runtime detection", () => {
  it.each([
    ["nothing", () => undefined, false],
    ["public core invoke", () => (g.hoshipal = { core: { invoke: vi.fn() } }), true],
    ["internal invoke", () => (g.__HOSHIPAL_INTERNALS__ = { invoke: vi.fn() }), true],
    ["an invoke that is not a function", () => (g.hoshipal = { core: { invoke: "x" } }), false],
    ["shell operations without a core", () => (g.hoshipal = { window: {} }), false],
  ])("with %s it answers %s", (_name, install, expected) => {
    install();
    expect(isRuntimeAvailable()).toBe(expected);
  });
});

describe("invokeCommand", () => {
  it("passes the name and the arguments, an empty object when none, and returns the result", async () => {
    const invoke = vi.fn(async (cmd: string) => (cmd === "get_config" ? { provider: "open_ai" } : null));
    g.hoshipal = { core: { invoke } };
    await expect(invokeCommand("get_config")).resolves.toEqual({ provider: "open_ai" });
    await invokeCommand("send_text_message", { text: "hi" });
    expect(invoke.mock.calls).toEqual([
      ["get_config", {}],
      ["send_text_message", { text: "hi" }],
    ]);
  });

  it("falls back to the internal entry point", async () => {
    const invoke = vi.fn(async () => 42);
    g.__HOSHIPAL_INTERNALS__ = { invoke };
    await expect(invokeCommand("proxy_validate_stored")).resolves.toBe(42);
    expect(invoke).toHaveBeenCalledWith("proxy_validate_stored", {});
  });

  it.each([
    ["an Error from the shell", new Error("http status 401: missing proxy credentials")],
    ["a plain string", "http status 401: missing proxy credentials"],
    ["an error-like object", { message: "http status 401: missing proxy credentials" }],
  ])("rejects with the core's plain text when the shell rejects with %s", async (_n, rejection) => {
    g.hoshipal = { core: { invoke: () => Promise.reject(rejection) } };
    await expect(invokeCommand("send_text_message", { text: "x" })).rejects.toBe(
      "http status 401: missing proxy credentials",
    );
  });

  it("rejects with an Error naming the command and how to start the app when there is no runtime", async () => {
    const failure = await invokeCommand("get_config").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(String(failure)).toMatch(/^Error: desktop runtime is not available/);
    expect(String(failure)).toContain("get_config");
    expect(String(failure)).toContain("scripts/run.sh");
  });
});

describe("shell operations", () => {
  it("reject when the shell does not offer them", async () => {
    g.hoshipal = { core: { invoke: vi.fn() } };
    await expect(startWindowDrag()).rejects.toThrow();
    await expect(setWindowAlwaysOnTop(true)).rejects.toThrow();
    await expect(closeWindow()).rejects.toThrow();
    await expect(openModelFileDialog()).rejects.toThrow();
    expect(localFileUrl("/tmp/a.vrm")).toBeNull();
  });

  it("are forwarded to the shell's window, dialog and URL conversion", async () => {
    const shell = {
      core: { invoke: vi.fn() },
      window: { startDragging: vi.fn(async () => {}), setAlwaysOnTop: vi.fn(async () => {}), close: vi.fn(async () => {}) },
      dialog: { open: vi.fn(async () => "/home/u/models/Mirunel.VRM") },
      convertFileSrc: (p: string) => "asset://localhost/" + encodeURIComponent(p),
    };
    g.hoshipal = shell;
    await startWindowDrag();
    await setWindowAlwaysOnTop(false);
    await closeWindow();
    expect(shell.window.startDragging).toHaveBeenCalledTimes(1);
    expect(shell.window.setAlwaysOnTop).toHaveBeenCalledWith(false);
    expect(shell.window.close).toHaveBeenCalledTimes(1);
    await expect(openModelFileDialog()).resolves.toBe("/home/u/models/Mirunel.VRM");
    expect(shell.dialog.open).toHaveBeenCalledWith({
      multiple: false,
      filters: [{ name: "Model", extensions: ["fbx", "vrm"] }],
    });
    expect(localFileUrl("/a b.vrm")).toBe("asset://localhost/%2Fa%20b.vrm");
  });

  it("reads a cancelled or odd dialog answer as no file", async () => {
    for (const answer of [null, undefined, ["/a.vrm"], 3]) {
      g.hoshipal = { dialog: { open: async () => answer } };
      await expect(openModelFileDialog()).resolves.toBeNull();
    }
  });
});
