import { describe, expect, it } from "vitest";
import { classifyError, errorText } from "../../src/errors";

describe("error classification", () => {
  it.each([
    ["http status 401: missing proxy credentials", "auth"],
    ["http status 401", "auth"],
    ["401", "auth"],
    ["Request failed (401)", "auth"],
    ["UNAUTHORIZED", "auth"],
    ["proxy said unauthorized access", "auth"],
    ["MISSING PROXY CREDENTIALS", "auth"],
    ["http status 4010: odd", "other"],
    ["code 1401 seen", "other"],
    ["http status 429: Daily limit exceeded", "daily-limit"],
    ["429", "daily-limit"],
    ["daily LIMIT exceeded", "daily-limit"],
    ["RATE LIMIT reached", "daily-limit"],
    ["status 4290", "other"],
    // Authentication is tested first.
    ["http status 401 after rate limit", "auth"],
    ["http status 500: internal", "other"],
    ["", "other"],
  ])("%j is %s", (text, kind) => {
    expect(classifyError(text)).toBe(kind);
  });

  it("keeps a core text unchanged and prints other values with their prefix", () => {
    expect(errorText("http error: timeout")).toBe("http error: timeout");
    expect(errorText(new Error("boom"))).toBe("Error: boom");
    expect(errorText(new TypeError("bad"))).toBe("TypeError: bad");
    expect(errorText(undefined)).toBe("undefined");
  });
});
