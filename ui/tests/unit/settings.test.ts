import { describe, expect, it } from "vitest";
import {
  clampOpacity,
  fileNameOf,
  modelKindOf,
  parseStoredFlag,
  parseStoredNumber,
  VOICE_SPEAKERS,
  voiceSampleText,
} from "../../src/settings";
import { setPlaybackVolume } from "../../src/playback";

describe("stored numbers", () => {
  it.each([
    [null, 0.8],
    ["", 0.8],
    ["  ", 0.8],
    ["abc", 0.8],
    ["0.5abc", 0.8],
    ["0.25", 0.25],
    ["1.7", 1.7],
    ["-3", -3],
    ["0", 0],
  ])("%j reads as %f", (text, value) => {
    expect(parseStoredNumber(text, 0.8)).toBe(value);
  });

  it.each([
    ["1.7", 1],
    ["-0.2", 0],
    ["abc", 0.8],
    ["0.33", 0.33],
  ])("a stored volume %j plays at %f", (text, volume) => {
    expect(setPlaybackVolume(parseStoredNumber(text, 0.8))).toBe(volume);
  });

  it.each([
    [0.1, 0.4],
    [0.4, 0.4],
    [0.75, 0.75],
    [3, 1],
    [Number.NaN, 1],
  ])("opacity %f is applied as %f", (v, applied) => {
    expect(clampOpacity(v)).toBe(applied);
  });

  it("takes a flag as on only for exactly \"1\"", () => {
    expect([null, "0", "1", "true", " 1", "11"].map(parseStoredFlag)).toEqual([false, false, true, false, false, false]);
  });
});

describe("model files", () => {
  it.each([
    ["/Users/me/Models/Mirunel.vrm", "Mirunel.vrm", "vrm"],
    ["C:\\Users\\me\\Models\\Dance.FBX", "Dance.FBX", "fbx"],
    ["C:\\mixed/dir\\a.Fbx", "a.Fbx", "fbx"],
    ["plain.vrm", "plain.vrm", "vrm"],
    ["/odd/name.fbx.vrm", "name.fbx.vrm", "vrm"],
  ])("%s is %s, loaded as %s", (path, name, kind) => {
    expect(fileNameOf(path)).toBe(name);
    expect(modelKindOf(fileNameOf(path))).toBe(kind);
  });
});

describe("voices", () => {
  it("offers 25 speakers with distinct numeric ids, starting with ずんだもん", () => {
    expect(VOICE_SPEAKERS).toHaveLength(25);
    expect(new Set(VOICE_SPEAKERS.map((s) => s.value)).size).toBe(25);
    for (const s of VOICE_SPEAKERS) expect(s.value).toMatch(/^[0-9]+$/);
    expect(VOICE_SPEAKERS[0]).toEqual({ value: "3", label: "ずんだもん", word: "ずんだもんです" });
    expect(VOICE_SPEAKERS.map((s) => s.value).join(",")).toBe(
      "3,2,8,10,9,11,12,13,14,16,20,21,23,27,29,42,43,46,47,51,52,53,54,55,58",
    );
  });

  it.each([
    ["3", "例: ずんだもんです"],
    ["47", "例: なーすろぼ たいぷてぃーです"],
    ["58", "例: ねこつかびぃです"],
    ["99", ""],
    ["", ""],
  ])("the sample for %j is %j", (value, text) => {
    expect(voiceSampleText(value)).toBe(text);
  });
});
