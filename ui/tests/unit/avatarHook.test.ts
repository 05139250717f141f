import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AvatarController } from "../../src/avatarHook";

// The avatar starts after the chat panel, from a chunk of its own: the page may use it before
// it exists, and must neither lose what it asked for nor wait on it.

function fakeAvatar() {
  return {
    setSpeaking: vi.fn(),
    setMouth: vi.fn(),
    setPhoneme: vi.fn(),
    setViseme: vi.fn(),
    loadModel: vi.fn(async () => {}),
    toModelSource: vi.fn((url: string, label?: string) => ({ url, kind: "vrm" as const, label })),
  } satisfies AvatarController;
}

/** An avatar start that finishes when the test says so. */
function deferredStart(result: AvatarController | null | Error) {
  let finish!: () => void;
  const gate = new Promise<void>((resolve) => (finish = resolve));
  const init = async () => {
    await gate;
    if (result instanceof Error) throw result;
    return result;
  };
  return { init, finish };
}

let hook: typeof import("../../src/avatarHook");

beforeEach(async () => {
  vi.resetModules();
  hook = await import("../../src/avatarHook");
});

describe("an avatar that is still starting", () => {
  it("shows a model picked meanwhile once it has started", async () => {
    const avatar = fakeAvatar();
    const start = deferredStart(avatar);
    void hook.startAvatar(start.init);
    const picked = hook.avatarLoadModelFrom("/home/me/m.vrm", "m.vrm");
    await Promise.resolve();
    expect(avatar.loadModel).not.toHaveBeenCalled();
    start.finish();
    await expect(picked).resolves.toBe(true);
    expect(avatar.loadModel).toHaveBeenCalledWith({ url: "/home/me/m.vrm", kind: "vrm", label: "m.vrm" });
  });

  it("gets the speaking flag the page set before it existed, and later calls directly", async () => {
    const avatar = fakeAvatar();
    const start = deferredStart(avatar);
    const started = hook.startAvatar(start.init);
    hook.avatarSetSpeaking(true);
    hook.avatarSetMouth(0.4);
    start.finish();
    await started;
    expect(avatar.setSpeaking).toHaveBeenLastCalledWith(true);
    // The mouth is measured every frame, so an early value is not worth keeping.
    expect(avatar.setMouth).not.toHaveBeenCalled();
    hook.avatarSetSpeaking(false);
    expect(avatar.setSpeaking).toHaveBeenLastCalledWith(false);
  });

  it.each([
    ["no canvas", null],
    ["a thrown start", new Error("WebGL unavailable")],
  ])("leaves the page without an avatar after %s: a picked model answers false", async (_name, result) => {
    const start = deferredStart(result);
    const started = hook.startAvatar(start.init);
    const picked = hook.avatarLoadModel({ url: "blob:x", kind: "fbx" });
    start.finish();
    await expect(started).resolves.toBeNull();
    await expect(picked).resolves.toBe(false);
    expect(hook.getAvatar()).toBeNull();
    expect(() => hook.avatarSetSpeaking(true)).not.toThrow();
  });

  it("answers at once when no avatar was ever started", async () => {
    await expect(hook.avatarLoadModelFrom("/m.vrm")).resolves.toBe(false);
  });
});

describe("avatarMouthShown", () => {
  it("reads what the avatar's mouth shows, and answers null without an avatar, a reader or on a fault", async () => {
    expect(hook.avatarMouthShown()).toBeNull();
    const avatar: AvatarController = fakeAvatar();
    await hook.startAvatar(() => avatar);
    expect(hook.avatarMouthShown()).toBeNull();
    const shown = { weights: { aa: 0, ih: 0.3, ou: 0, ee: 0, oh: 0 }, visemeSetAt: 12.5 };
    avatar.mouthShown = () => shown;
    expect(hook.avatarMouthShown()).toEqual(shown);
    avatar.mouthShown = () => {
      throw new Error("model gone");
    };
    expect(hook.avatarMouthShown()).toBeNull();
  });
});
