// Reading failures as text: the core reports every failure as one string, and the page decides
// what to show by matching that string.

const AUTH_ERROR = /\b401\b|Unauthorized|missing proxy credentials/i;
const DAILY_LIMIT_ERROR = /\b429\b|Daily limit exceeded|rate limit/i;

export type ErrorKind = "auth" | "daily-limit" | "other";

/**
 * The text form of a rejection: a core error text as it is, any other value as it prints
 * (an Error object therefore keeps its "Error: " prefix).
 */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  try {
    return String(e);
  } catch {
    return "unknown error";
  }
}

export function isAuthError(text: string): boolean {
  return AUTH_ERROR.test(text);
}

/** Authentication is tested first: a text matching both counts as an authentication error. */
export function classifyError(text: string): ErrorKind {
  if (isAuthError(text)) return "auth";
  if (DAILY_LIMIT_ERROR.test(text)) return "daily-limit";
  return "other";
}
