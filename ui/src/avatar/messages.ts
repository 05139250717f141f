// The texts the avatar shows in its status badge (#vrm-fallback).

export const LOADING_TEXT = "モデル読み込み中…";
export const NOT_VRM_TEXT = "VRMの読み込みに失敗しました（VRMとして解釈できない）";

export function webglFailedText(error: string): string {
  return `WebGL初期化に失敗しました: ${error}`;
}

/** Shown when neither default model answers: where to put one, and what the probe saw. */
export function notFoundText(log: readonly string[]): string {
  return [
    "モデルが見つかりません。次の場所に配置するか、設定から選択してください:",
    "- hoshipal/public/model.vrm",
    "（または hoshipal/public/ai.vrm）",
    "",
    `チェック結果: ${log.join(" / ")}`,
  ].join("\n");
}

export function vrmFailedText(error: string, url: string, log?: readonly string[]): string {
  let text = `VRM読み込みに失敗しました: ${error}\nURL: ${url}\n`;
  if (log !== undefined && log.length > 0) text += `チェック結果: ${log.join(" / ")}`;
  return text;
}

export function fbxFailedText(error: string, url: string): string {
  return `FBX読み込みに失敗しました: ${error}\nURL: ${url}`;
}
