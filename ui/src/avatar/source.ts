// Where a model comes from: the source record for a chosen path, the probe for the models served
// with the page, and the URL the loaders actually fetch.

import type { ModelSource } from "../avatarHook";
import { localFileUrl } from "../bridge";

/** The models served with the page, probed in this order. */
export const DEFAULT_MODEL_PATHS = ["/model.vrm", "/ai.vrm"] as const;

export interface ProbeResult {
  url: string;
  /** HTTP status of the chosen path, or null when no model was found. */
  status: number | null;
  /** One line per probed path: "<path> -> <status>" or "<path> -> error: <text>". */
  details: string[];
}

/** Schemes that already name something the loaders can fetch, so the path is taken as it is. */
const LOADABLE_URL = /^(?:https?|asset|blob|app):/i;

/**
 * The source for a chosen path or URL. `toFileUrl` is the shell's file-to-URL conversion; it
 * answers null outside the desktop shell, where the path is used as it is.
 */
export function toModelSource(
  pathOrUrl: string,
  label?: string,
  toFileUrl: (path: string) => string | null = localFileUrl,
): ModelSource {
  const kind = pathOrUrl.toLowerCase().endsWith(".fbx") ? "fbx" : "vrm";
  let url = pathOrUrl;
  if (!LOADABLE_URL.test(pathOrUrl)) {
    try {
      url = toFileUrl(pathOrUrl) ?? pathOrUrl;
    } catch {
      url = pathOrUrl;
    }
  }
  const source: ModelSource = { url, kind };
  if (label !== undefined) source.label = label;
  return source;
}

/**
 * The URL to fetch: the time appended as "t=", so an edited file on the same path is read anew.
 * Object and data URLs name fixed content and resolve only without a query, so they stay as they are.
 */
export function withCacheBust(url: string, nowMs: number = Date.now()): string {
  if (/^(?:blob|data):/i.test(url)) return url;
  return `${url}${url.includes("?") ? "&" : "?"}t=${nowMs}`;
}

export type HeadFetch = (url: string, init: RequestInit) => Promise<{ status: number }>;

/** Asks for each default path with a HEAD request; the first present one (or odd status) wins. */
export async function probeDefaultModel(
  fetchFn: HeadFetch = (url, init) => fetch(url, init),
): Promise<ProbeResult> {
  const details: string[] = [];
  for (const path of DEFAULT_MODEL_PATHS) {
    let status: number;
    try {
      ({ status } = await fetchFn(path, { method: "HEAD", cache: "no-store" }));
    } catch (e) {
      details.push(`${path} -> error: ${errorText(e)}`);
      continue;
    }
    details.push(`${path} -> ${status}`);
    if (status === 404) continue;
    // 2xx is the model; any other status is taken too, so the load shows what went wrong there.
    return { url: path, status, details };
  }
  return { url: DEFAULT_MODEL_PATHS[0], status: null, details };
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  if (e !== null && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}
