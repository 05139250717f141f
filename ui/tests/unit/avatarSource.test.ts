import { describe, expect, it } from "vitest";
import { probeDefaultModel, toModelSource, withCacheBust } from "../../src/avatar/source";
import type { HeadFetch } from "../../src/avatar/source";
import { notFoundText, vrmFailedText, fbxFailedText } from "../../src/avatar/messages";

const shell = (path: string) => `asset://localhost/${encodeURIComponent(path)}`;
const noShell = () => null;

describe("toModelSource", () => {
  it.each([
    // [input, converter, expected url, expected kind]
    ["/Users/me/Models/avatar.vrm", shell, shell("/Users/me/Models/avatar.vrm"), "vrm"],
    ["/Users/me/Models/Dance.FBX", shell, shell("/Users/me/Models/Dance.FBX"), "fbx"],
    ["C:\\Models\\Robot.Fbx", shell, shell("C:\\Models\\Robot.Fbx"), "fbx"],
    ["/Users/me/Models/avatar.vrm", noShell, "/Users/me/Models/avatar.vrm", "vrm"],
    ["https://example.com/a.fbx", shell, "https://example.com/a.fbx", "fbx"],
    ["HTTP://example.com/a.vrm", shell, "HTTP://example.com/a.vrm", "vrm"],
    ["asset://localhost/%2Fx.vrm", shell, "asset://localhost/%2Fx.vrm", "vrm"],
    ["blob:http://localhost/1234", shell, "blob:http://localhost/1234", "vrm"],
    ["app://localhost/ai.vrm", shell, "app://localhost/ai.vrm", "vrm"],
    ["/models/file.glb", shell, shell("/models/file.glb"), "vrm"],
  ] as const)("%s", (input, convert, url, kind) => {
    expect(toModelSource(input, "label", convert)).toEqual({ url, kind, label: "label" });
  });

  it("leaves the label out when none is given, and falls back to the path when the conversion throws", () => {
    const throwing = () => {
      throw new Error("no conversion");
    };
    expect(toModelSource("/a/b.vrm", undefined, throwing)).toEqual({ url: "/a/b.vrm", kind: "vrm" });
  });
});

describe("withCacheBust", () => {
  it.each([
    ["/ai.vrm", "/ai.vrm?t=1700000000000"],
    ["/ai.vrm?v=2", "/ai.vrm?v=2&t=1700000000000"],
    ["asset://localhost/%2Fm%2Fa.vrm", "asset://localhost/%2Fm%2Fa.vrm?t=1700000000000"],
    // Object URLs resolve only without a query: they are fixed content anyway.
    ["blob:http://127.0.0.1:5173/4f1c", "blob:http://127.0.0.1:5173/4f1c"],
    ["data:application/octet-stream;base64,AAAA", "data:application/octet-stream;base64,AAAA"],
  ])("%s", (url, expected) => {
    expect(withCacheBust(url, 1700000000000)).toBe(expected);
  });
});

function fakeFetch(answers: Record<string, number | Error>) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fn: HeadFetch = async (url, init) => {
    calls.push({ url, init });
    const a = answers[url];
    if (a instanceof Error) throw a;
    if (a === undefined) throw new Error(`unexpected ${url}`);
    return { status: a };
  };
  return { fn, calls };
}

describe("probeDefaultModel", () => {
  it.each([
    ["the first path present", { "/model.vrm": 200, "/ai.vrm": 200 }, "/model.vrm", 200, ["/model.vrm -> 200"]],
    ["404 then present", { "/model.vrm": 404, "/ai.vrm": 200 }, "/ai.vrm", 200, ["/model.vrm -> 404", "/ai.vrm -> 200"]],
    ["another 2xx", { "/model.vrm": 404, "/ai.vrm": 204 }, "/ai.vrm", 204, ["/model.vrm -> 404", "/ai.vrm -> 204"]],
    ["a server error stops at that path", { "/model.vrm": 500, "/ai.vrm": 200 }, "/model.vrm", 500, ["/model.vrm -> 500"]],
    ["a 403 stops at that path", { "/model.vrm": 404, "/ai.vrm": 403 }, "/ai.vrm", 403, ["/model.vrm -> 404", "/ai.vrm -> 403"]],
    [
      "a network error goes on",
      { "/model.vrm": new TypeError("Failed to fetch"), "/ai.vrm": 200 },
      "/ai.vrm",
      200,
      ["/model.vrm -> error: Failed to fetch", "/ai.vrm -> 200"],
    ],
    ["both missing", { "/model.vrm": 404, "/ai.vrm": 404 }, "/model.vrm", null, ["/model.vrm -> 404", "/ai.vrm -> 404"]],
    [
      "both unreachable",
      { "/model.vrm": new Error("offline"), "/ai.vrm": 404 },
      "/model.vrm",
      null,
      ["/model.vrm -> error: offline", "/ai.vrm -> 404"],
    ],
  ] as const)("%s", async (_name, answers, url, status, details) => {
    const { fn, calls } = fakeFetch(answers as Record<string, number | Error>);
    const result = await probeDefaultModel(fn);
    expect(result).toEqual({ url, status, details });
    expect(calls.length).toBe(details.length);
    for (const c of calls) expect(c.init).toEqual({ method: "HEAD", cache: "no-store" });
  });
});

describe("status texts", () => {
  it("names the places to put a model and the probe results joined by ' / '", () => {
    expect(notFoundText(["/model.vrm -> 404", "/ai.vrm -> 404"])).toBe(
      "モデルが見つかりません。次の場所に配置するか、設定から選択してください:\n" +
        "- hoshipal/public/model.vrm\n" +
        "（または hoshipal/public/ai.vrm）\n" +
        "\n" +
        "チェック結果: /model.vrm -> 404 / /ai.vrm -> 404",
    );
  });

  it("shows the error and the URL of a failed load, with the probe log when there is one", () => {
    expect(vrmFailedText("boom", "/ai.vrm")).toBe("VRM読み込みに失敗しました: boom\nURL: /ai.vrm\n");
    expect(vrmFailedText("boom", "/model.vrm", ["/model.vrm -> 500"])).toBe(
      "VRM読み込みに失敗しました: boom\nURL: /model.vrm\nチェック結果: /model.vrm -> 500",
    );
    expect(fbxFailedText("bad", "/a.fbx")).toBe("FBX読み込みに失敗しました: bad\nURL: /a.fbx");
  });
});
