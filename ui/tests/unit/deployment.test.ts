import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { parseCmakeSets, resolveDeployment } from "../../build/deployment";
import { DEFAULT_CONFIG, DEFAULT_VOICEVOX_BASE_URL } from "../../src/config";

const FIXTURE = `# Deployment settings
# set(HOSHIPAL_PROXY_BASE_URL "https://commented.example" CACHE STRING "")
set(HOSHIPAL_PROXY_BASE_URL "https://proxy.example" CACHE STRING "Proxy")
  set( HOSHIPAL_XAI_BASE_URL   "https://xai.example"   CACHE STRING "xAI")
set(HOSHIPAL_VOICEVOX_BASE_URL "https://vv.example/q\\"x" CACHE STRING "VOICEVOX")
set(OTHER ON)
`;

function fixtureFile(text: string): string {
  const dir = mkdtempSync(join(tmpdir(), "hoshipal-deploy-"));
  const file = join(dir, "deployment.cmake");
  writeFileSync(file, text);
  return file;
}

describe("deployment settings", () => {
  it("reads quoted set() values, skipping comments", () => {
    const sets = parseCmakeSets(FIXTURE);
    expect(sets.get("HOSHIPAL_PROXY_BASE_URL")).toBe("https://proxy.example");
    expect(sets.get("HOSHIPAL_XAI_BASE_URL")).toBe("https://xai.example");
    expect(sets.get("HOSHIPAL_VOICEVOX_BASE_URL")).toBe('https://vv.example/q"x');
    expect(sets.has("OTHER")).toBe(false);
  });

  it("prefers the environment and takes the rest from the file", () => {
    const file = fixtureFile(FIXTURE);
    const d = resolveDeployment({ HOSHIPAL_XAI_BASE_URL: "https://env-xai.example", HOSHIPAL_PROXY_BASE_URL: "" }, file);
    expect(d).toEqual({
      HOSHIPAL_PROXY_BASE_URL: "https://proxy.example",
      HOSHIPAL_XAI_BASE_URL: "https://env-xai.example",
      HOSHIPAL_VOICEVOX_BASE_URL: 'https://vv.example/q"x',
    });
  });

  it("fails the build when a value is nowhere", () => {
    const file = fixtureFile('set(HOSHIPAL_PROXY_BASE_URL "https://p.example" CACHE STRING "")\n');
    expect(() => resolveDeployment({}, file)).toThrow(/HOSHIPAL_XAI_BASE_URL/);
    expect(() => resolveDeployment({}, join(tmpdir(), "no-such-dir-hoshipal", "x.cmake"))).toThrow(
      /cannot be read/,
    );
  });

  it("puts the project's deployment values into the page's defaults", () => {
    const file = fileURLToPath(new URL("../../../cmake/deployment.cmake", import.meta.url));
    const expected = resolveDeployment(process.env, file);
    expect(DEFAULT_CONFIG.openai.base_url).toBe(expected.HOSHIPAL_PROXY_BASE_URL);
    expect(DEFAULT_CONFIG.grok.base_url).toBe(expected.HOSHIPAL_XAI_BASE_URL);
    expect(DEFAULT_CONFIG.tts.base_url).toBe(expected.HOSHIPAL_VOICEVOX_BASE_URL);
    expect(DEFAULT_VOICEVOX_BASE_URL).toBe(expected.HOSHIPAL_VOICEVOX_BASE_URL);
    for (const url of [DEFAULT_CONFIG.openai.base_url, DEFAULT_CONFIG.grok.base_url, DEFAULT_CONFIG.tts.base_url]) {
      expect(url).toMatch(/^https:\/\/[^/]+$/);
    }
  });
});
