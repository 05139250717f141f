import { afterEach, describe, expect, it, vi } from "vitest";
import { baseMimeType, bytesToBase64, pickRecorderType } from "../../src/voice";

afterEach(() => {
  vi.restoreAllMocks();
});

describe("bytesToBase64", () => {
  it("encodes 100000 bytes in four slices, the same as encoding them whole", () => {
    const bytes = Uint8Array.from({ length: 100_000 }, (_, i) => (i * 7919) % 256);
    const spy = vi.spyOn(String, "fromCharCode");
    const encoded = bytesToBase64(bytes.buffer);
    expect(spy.mock.calls.map((args) => args.length)).toEqual([32768, 32768, 32768, 1696]);
    expect(encoded).toBe(Buffer.from(bytes).toString("base64"));
  });

  it.each([
    [[], ""],
    [[0], "AA=="],
    [[255, 254], "//4="],
    [[104, 111, 115, 104, 105], "aG9zaGk="],
  ])("encodes %j as %j with canonical padding", (input, expected) => {
    expect(bytesToBase64(new Uint8Array(input).buffer)).toBe(expected);
  });

  it("encodes a view of a larger buffer by its own bytes only", () => {
    const whole = new Uint8Array([1, 2, 3, 4, 5]);
    expect(bytesToBase64(whole.subarray(1, 3))).toBe(Buffer.from([2, 3]).toString("base64"));
  });
});

describe("recorder type", () => {
  it.each([
    ["Chromium", ["audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus"], "audio/webm;codecs=opus"],
    ["a WebM recorder without Opus", ["audio/webm"], "audio/webm"],
    ["WebKitGTK (MP4 only)", ["audio/mp4"], "audio/mp4"],
    ["Ogg only", ["audio/ogg"], "audio/ogg"],
    ["none of them", [], null],
  ])("%s records as %s", (_name, supported, expected) => {
    expect(pickRecorderType((t) => (supported as string[]).includes(t))).toBe(expected);
  });

  it("treats a throwing support check as unsupported", () => {
    expect(
      pickRecorderType((t) => {
        if (t.startsWith("audio/webm")) throw new Error("no");
        return t === "audio/mp4";
      }),
    ).toBe("audio/mp4");
  });

  it.each([
    ["audio/webm;codecs=opus", "audio/webm"],
    ["audio/mp4; codecs=mp4a", "audio/mp4"],
    ["Audio/MP4", "audio/mp4"],
    ["audio/ogg", "audio/ogg"],
  ])("sends %s as %s", (type, expected) => {
    expect(baseMimeType(type)).toBe(expected);
  });
});
