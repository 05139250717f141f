import { describe, expect, it } from "vitest";
import { captureKey, type CapturedKey } from "../../src/pushToTalk";

type Press = Parameters<typeof captureKey>[0];

function press(code: string, key: string, mods: Partial<Press> = {}): Press {
  return { code, key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods };
}

describe("a key pressed in the push-to-talk field", () => {
  it.each<[string, Press, CapturedKey]>([
    ["Ctrl+Alt+Space", press("Space", " ", { ctrlKey: true, altKey: true }), { kind: "shortcut", text: "Ctrl+Alt+Space" }],
    // The key's place, not the character: Shift+K gives "K", Shift+1 gives "1", a Cyrillic layout too.
    ["Ctrl+Shift+K", press("KeyK", "K", { ctrlKey: true, shiftKey: true }), { kind: "shortcut", text: "Ctrl+Shift+K" }],
    ["Alt+Shift+1", press("Digit1", "!", { altKey: true, shiftKey: true }), { kind: "shortcut", text: "Alt+Shift+1" }],
    ["Ctrl+Q on another layout", press("KeyQ", "й", { ctrlKey: true }), { kind: "shortcut", text: "Ctrl+Q" }],
    ["all four modifiers", press("F24", "F24", { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }),
      { kind: "shortcut", text: "Ctrl+Alt+Shift+Super+F24" }],
    ["a function key alone", press("F9", "F9"), { kind: "shortcut", text: "F9" }],
    ["an arrow key", press("ArrowUp", "ArrowUp", { altKey: true }), { kind: "shortcut", text: "Alt+Up" }],
    ["Ctrl alone waits", press("ControlLeft", "Control", { ctrlKey: true }), { kind: "modifier" }],
    ["Super alone waits", press("MetaLeft", "Meta", { metaKey: true }), { kind: "modifier" }],
    ["Escape cancels", press("Escape", "Escape"), { kind: "cancel" }],
    ["Backspace turns it off", press("Backspace", "Backspace"), { kind: "off" }],
    ["Delete alone turns it off", press("Delete", "Delete"), { kind: "off" }],
    ["Ctrl+Delete is a shortcut", press("Delete", "Delete", { ctrlKey: true }), { kind: "shortcut", text: "Ctrl+Delete" }],
    ["Ctrl+Escape is not a key it takes", press("Escape", "Escape", { ctrlKey: true }), { kind: "unsupported", key: "Escape" }],
    ["Enter is not a key it takes", press("Enter", "Enter", { ctrlKey: true }), { kind: "unsupported", key: "Enter" }],
    ["F25 is not a key it takes", press("F25", "F25"), { kind: "unsupported", key: "F25" }],
  ])("%s", (_name, ev, expected) => {
    expect(captureKey(ev)).toEqual(expected);
  });
});
