import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  cloneDefaultConfig,
  coerceConfig,
  DEFAULT_CONFIG,
  getPageConfig,
  loadConfig,
  normaliseSpeechSettings,
  parseStoredConfig,
  saveConfig,
  setPageConfig,
  type MirunelConfig,
} from "../../src/config";
import { installFakeDocument, MemoryStorage } from "./fakes";

const g = globalThis as Record<string, unknown>;
let storage: MemoryStorage;

beforeEach(() => {
  storage = new MemoryStorage();
  g.localStorage = storage;
  installFakeDocument();
  setPageConfig(null);
});

afterEach(() => {
  delete g.localStorage;
  delete g.document;
  delete g.hoshipal;
});

function withTts(tts: Partial<MirunelConfig["tts"]>): MirunelConfig {
  const cfg = cloneDefaultConfig();
  Object.assign(cfg.tts, tts);
  return cfg;
}

describe("default configuration", () => {
  it("matches the core's defaults field by field and in order", () => {
    expect(Object.keys(DEFAULT_CONFIG)).toEqual(["provider", "openai", "grok", "tts", "memory"]);
    expect(Object.keys(DEFAULT_CONFIG.openai)).toEqual(["api_key", "chat_model", "transcription_model", "base_url"]);
    expect(Object.keys(DEFAULT_CONFIG.grok)).toEqual(["api_key", "chat_model", "base_url"]);
    expect(Object.keys(DEFAULT_CONFIG.tts)).toEqual(["engine", "base_url", "voice", "rate"]);
    expect(Object.keys(DEFAULT_CONFIG.memory)).toEqual(["enabled", "max_recent_turns"]);
    expect(DEFAULT_CONFIG).toMatchObject({
      provider: "open_ai",
      openai: { api_key: "", chat_model: "gpt-4.1-mini", transcription_model: "gpt-4o-mini-transcribe" },
      grok: { api_key: "", chat_model: "grok-2-latest" },
      tts: { engine: "voicevox", voice: "3", rate: 180 },
      memory: { enabled: true, max_recent_turns: 12 },
    });
  });

  it("is never changed through a working copy", () => {
    const copy = cloneDefaultConfig();
    copy.tts.voice = "99";
    expect(DEFAULT_CONFIG.tts.voice).toBe("3");
    expect(() => {
      (DEFAULT_CONFIG.tts as { voice: string }).voice = "1";
    }).toThrow(TypeError);
  });
});

describe("speech normalisation", () => {
  it.each([
    [{ engine: "say" }, { engine: "voicevox" }],
    [{ base_url: "" }, { base_url: DEFAULT_CONFIG.tts.base_url }],
    [{ base_url: "   " }, { base_url: DEFAULT_CONFIG.tts.base_url }],
    [{ voice: "3a" }, { voice: "3" }],
    [{ voice: "" }, { voice: "3" }],
    [{ voice: " 8" }, { voice: "3" }],
    [{ voice: "99" }, { voice: "99" }],
    [{ voice: "0047" }, { voice: "0047" }],
    [{ base_url: "http://127.0.0.1:50021" }, { base_url: "http://127.0.0.1:50021" }],
  ])("%j becomes %j", (input, expected) => {
    const cfg = withTts(input);
    normaliseSpeechSettings(cfg);
    expect(cfg.tts).toMatchObject(expected);
  });

  it("reports whether it changed anything", () => {
    expect(normaliseSpeechSettings(cloneDefaultConfig())).toBe(false);
    expect(normaliseSpeechSettings(withTts({ voice: "x" }))).toBe(true);
  });
});

describe("reading a configuration", () => {
  it("passes a complete record through unchanged", () => {
    const cfg = withTts({ voice: "14", rate: 200 });
    cfg.provider = "grok";
    cfg.grok.api_key = "k";
    expect(coerceConfig(JSON.parse(JSON.stringify(cfg)))).toEqual(cfg);
  });

  it("fills missing or mistyped fields from the defaults and drops unknown keys", () => {
    const cfg = coerceConfig({ provider: "other", tts: { voice: 8, engine: "voicevox" }, theme: "dark" });
    expect(cfg).toEqual({ ...cloneDefaultConfig(), tts: { ...DEFAULT_CONFIG.tts } });
    expect(cfg).not.toHaveProperty("theme");
  });

  it.each([null, "text", 5, [], undefined])("refuses %j as a configuration", (value) => {
    expect(coerceConfig(value)).toBeNull();
  });

  it.each([
    [null, null],
    ["{not json", null],
    ['"just a string"', null],
    ['{"provider":"grok"}', "grok"],
  ])("reads the stored copy %j", (text, provider) => {
    const cfg = parseStoredConfig(text);
    expect(cfg?.provider ?? null).toBe(provider);
  });
});

describe("loading and saving outside the desktop app", () => {
  it("starts from the defaults and stores the normalised copy", async () => {
    await loadConfig();
    expect(getPageConfig()).toEqual(cloneDefaultConfig());
    expect(JSON.parse(storage.getItem("mirunel_config") ?? "null")).toEqual(cloneDefaultConfig());
  });

  it("uses the stored copy, switching the provider back and fixing the voice", async () => {
    const stored = withTts({ voice: "3a", engine: "say" });
    stored.provider = "grok";
    storage.setItem("mirunel_config", JSON.stringify(stored));
    const writes = vi.spyOn(storage, "setItem");
    await loadConfig();
    expect(getPageConfig()).toMatchObject({ provider: "open_ai", tts: { voice: "3", engine: "voicevox" } });
    // Once for the provider, once after the speech settings.
    expect(writes.mock.calls.filter(([k]) => k === "mirunel_config")).toHaveLength(2);
    expect(JSON.parse(writes.mock.calls[0][1])).toMatchObject({ provider: "open_ai", tts: { voice: "3a" } });
  });

  it("replaces an unreadable stored copy by the defaults instead of stopping", async () => {
    storage.setItem("mirunel_config", "{broken");
    await expect(loadConfig()).resolves.toBeUndefined();
    expect(getPageConfig()).toEqual(cloneDefaultConfig());
  });

  it("keeps working when storage itself throws", async () => {
    g.localStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    await expect(loadConfig()).resolves.toBeUndefined();
    expect(getPageConfig()).toEqual(cloneDefaultConfig());
  });

  it("saveConfig does nothing before loading", async () => {
    await saveConfig();
    expect(storage.getItem("mirunel_config")).toBeNull();
  });
});

describe("loading and saving with the desktop app", () => {
  function installCore(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
    const calls: [string, Record<string, unknown>][] = [];
    g.hoshipal = {
      core: {
        invoke: async (cmd: string, args: Record<string, unknown>) => {
          calls.push([cmd, structuredClone(args)]);
          const h = handlers[cmd];
          if (!h) throw new Error(`unexpected ${cmd}`);
          return h(args);
        },
      },
    };
    return calls;
  }

  it("saves a grok configuration twice: for the provider, then after normalising", async () => {
    const core = withTts({ voice: "abc" });
    core.provider = "grok";
    const calls = installCore({
      get_config: () => structuredClone(core),
      save_config: () => null,
    });
    await loadConfig();
    const saves = calls.filter(([c]) => c === "save_config").map(([, a]) => a.cfg as MirunelConfig);
    expect(saves).toHaveLength(2);
    expect(saves[0]).toMatchObject({ provider: "open_ai", tts: { voice: "abc" } });
    expect(saves[1]).toMatchObject({ provider: "open_ai", tts: { voice: "3" } });
    // Local work only: the account gate (keychain, proxy) runs from the page start, not from here.
    expect(calls.map(([c]) => c)).toEqual(["get_config", "save_config", "save_config"]);
    expect(storage.getItem("mirunel_config")).toBeNull();
  });

  it("saves once when nothing needs changing, and ignores a failing save", async () => {
    const calls = installCore({
      get_config: () => cloneDefaultConfig(),
      save_config: () => {
        throw new Error("io error: read-only file system");
      },
    });
    await expect(loadConfig()).resolves.toBeUndefined();
    expect(calls.filter(([c]) => c === "save_config")).toHaveLength(1);
    expect(getPageConfig()).toEqual(cloneDefaultConfig());
  });

  it("falls back to the defaults when get_config fails", async () => {
    installCore({
      get_config: () => {
        throw new Error("cfg lock poisoned");
      },
      save_config: () => null,
    });
    await loadConfig();
    expect(getPageConfig()).toEqual(cloneDefaultConfig());
  });
});
