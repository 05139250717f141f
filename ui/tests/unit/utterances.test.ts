import { describe, expect, it } from "vitest";
import { splitUtterances } from "../../src/utterances";

describe("splitUtterances", () => {
  it.each([
    // The first piece ends at the first clause mark once it holds six characters.
    ["今日はいい天気だね、散歩に行こうよ。", ["今日はいい天気だね、", "散歩に行こうよ。"]],
    // Too short at the first mark: the first piece runs on to the next one.
    ["うん、そうだね。私もそう思うよ。", ["うん、そうだね。", "私もそう思うよ。"]],
    // After the first piece only sentence ends cut, and only once ten characters are held.
    [
      "おはよう！今日も一日、がんばろうね。お昼は何を食べるの？私はおにぎりが好きだよ。",
      ["おはよう！今日も一日、", "がんばろうね。お昼は何を食べるの？", "私はおにぎりが好きだよ。"],
    ],
    // Runs of marks, ellipses and emoji stay with the piece before them.
    ["えっと……どうしようかな？！😊 また明日ね。", ["えっと……どうしようかな？！😊", "また明日ね。"]],
    // A piece of emoji only joins the one before.
    ["ありがとう、うれしいな。 🌸✨", ["ありがとう、", "うれしいな。 🌸✨"]],
    // No cut inside 「」『』（）().
    [
      "彼は「こんにちは。元気？」と言ったよ。『星の王子さま。』を読んだ（とても、良かった。）の。",
      ["彼は「こんにちは。元気？」と言ったよ。", "『星の王子さま。』を読んだ（とても、良かった。）の。"],
    ],
    // No cut inside a number or a word.
    ["円周率は3.14くらいだよ。値段は1,000円です。", ["円周率は3.14くらいだよ。", "値段は1,000円です。"]],
    [
      "Hello there, how are you? I am fine. Visit example.com today, it is nice.",
      ["Hello there,", "how are you?", "I am fine. Visit example.com today, it is nice."],
    ],
    // A short last sentence joins the one before it, but never the short first piece.
    [
      "ねえ、聞いて。昨日は本当に楽しかったんだ。またね。",
      ["ねえ、聞いて。", "昨日は本当に楽しかったんだ。またね。"],
    ],
    ["わかったよ、またね。", ["わかったよ、", "またね。"]],
    // Mixed Japanese and Latin text.
    [
      "VOICEVOXで話すね! Mirunelだよ。よろしくお願いします!",
      ["VOICEVOXで話すね!", "Mirunelだよ。", "よろしくお願いします!"],
    ],
    // No mark at all, a lone bracket left open, nothing to say.
    ["echo: hello there", ["echo: hello there"]],
    ["これは（閉じない括弧。ずっと続く。", ["これは（閉じない括弧。ずっと続く。"]],
    ["   ", []],
    ["", []],
  ])("%s", (text, expected) => {
    expect(splitUtterances(text)).toEqual(expected);
  });

  it("keeps every character but the white space between pieces", () => {
    const text = "えっと、今日はね。「3.14」って知ってる？ 😊 Sure. That's pi! またね。";
    expect(splitUtterances(text).join("").replace(/\s/g, "")).toBe(text.replace(/\s/g, ""));
  });
});
