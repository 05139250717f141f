// Reads the three default base URLs for the page build. CMake passes them as environment
// variables; a build run by hand (npm run build in ui/) reads them from the deployment file
// that CMake itself includes, so both halves of the program always agree.
import { readFileSync } from "node:fs";

export const DEPLOYMENT_KEYS = [
  "HOSHIPAL_PROXY_BASE_URL",
  "HOSHIPAL_XAI_BASE_URL",
  "HOSHIPAL_VOICEVOX_BASE_URL",
] as const;

export type DeploymentKey = (typeof DEPLOYMENT_KEYS)[number];
export type Deployment = Record<DeploymentKey, string>;

/** Values of `set(NAME "value" ...)` lines in CMake text; later lines win, comments are skipped. */
export function parseCmakeSets(text: string): Map<string, string> {
  const values = new Map<string, string>();
  const line = /^\s*set\s*\(\s*([A-Za-z_][A-Za-z0-9_]*)\s+"((?:[^"\\]|\\.)*)"/;
  for (const raw of text.split(/\r?\n/)) {
    if (raw.trimStart().startsWith("#")) continue;
    const m = line.exec(raw);
    if (m) values.set(m[1], m[2].replace(/\\(.)/g, "$1"));
  }
  return values;
}

/** Environment first, then the deployment file; a key found in neither fails the build. */
export function resolveDeployment(
  env: Record<string, string | undefined>,
  cmakeFile: string,
): Deployment {
  let fromFile: Map<string, string> | null = null;
  const out = {} as Deployment;
  for (const key of DEPLOYMENT_KEYS) {
    const fromEnv = env[key];
    if (fromEnv !== undefined && fromEnv.trim() !== "") {
      out[key] = fromEnv.trim();
      continue;
    }
    if (fromFile === null) {
      try {
        fromFile = parseCmakeSets(readFileSync(cmakeFile, "utf8"));
      } catch (e) {
        throw new Error(`${key} is not set and ${cmakeFile} cannot be read: ${String(e)}`);
      }
    }
    const value = fromFile.get(key);
    if (value === undefined || value.trim() === "") {
      throw new Error(`${key} is not set in the environment nor in ${cmakeFile}`);
    }
    out[key] = value.trim();
  }
  return out;
}
