// The page at the window's size over a light and a dark desktop, in its main states. Each test
// checks that nothing is clipped and writes a screenshot to test-results/ for a person to look at.

import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { happyReplies, setUpPageTests, WINDOW } from "./harness";

const OUT = fileURLToPath(new URL("../../test-results/", import.meta.url));

const DESKTOPS = {
  dark: "linear-gradient(160deg, #1d2b44 0%, #3a2f4f 55%, #0f141d 100%)",
  light: "linear-gradient(160deg, #f4efe6 0%, #cfe3f7 50%, #ffffff 100%)",
};

const suite = setUpPageTests({ models: true });

beforeAll(() => {
  mkdirSync(OUT, { recursive: true });
});

async function onDesktop(page: Page, desktop: keyof typeof DESKTOPS): Promise<void> {
  await page.addStyleTag({ content: `html { background: ${DESKTOPS[desktop]} !important; }` });
}

/** Elements of `root` that stick out of the window or out of a clipping ancestor. */
async function clipped(page: Page, root: string): Promise<string[]> {
  return page.$$eval(root + " *", (els) => {
    const out: string[] = [];
    for (const el of els) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (getComputedStyle(el).visibility === "hidden") continue;
      // Content inside a scrolling box may extend beyond it by design.
      let scroller = el.parentElement;
      let insideScroller = false;
      while (scroller) {
        const o = getComputedStyle(scroller).overflowY;
        if (o === "auto" || o === "scroll") {
          insideScroller = true;
          break;
        }
        scroller = scroller.parentElement;
      }
      if (insideScroller) continue;
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
        out.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className}`);
      }
      // Text that does not fit its own box horizontally.
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === "hidden") {
        out.push(`overflowing ${el.tagName.toLowerCase()}#${el.id}`);
      }
    }
    return out;
  });
}

describe("look at 380 × 520", () => {
  for (const desktop of ["dark", "light"] as const) {
    it(`shows a conversation over a ${desktop} desktop without clipping`, async () => {
      const { context, page } = await suite.open({
        scenario: {
          replies: happyReplies({
            send_text_message: {
              result: { assistant_text: "おはよう！今日はいい天気だね。\n少しお散歩でもする？" },
            },
          }),
        },
      });
      await onDesktop(page, desktop);
      await page.fill("#text-input", "おはよう、ミルネル");
      await page.click("#send-btn");
      await page.waitForFunction(() => document.querySelectorAll("#chat-log .msg.assistant:not(.typing)").length === 1);
      await page.fill("#text-input", "話しかけてね…の次は？");
      await page.screenshot({ path: `${OUT}chat-${desktop}.png` });
      expect(await clipped(page, ".chat")).toEqual([]);
      const size = await page.evaluate(() => [innerWidth, innerHeight]);
      expect(size).toEqual([WINDOW.width, WINDOW.height]);
      await context.close();
    });
  }

  it("shows the empty log, the settings and the account overlay without clipping", async () => {
    const { context, page } = await suite.open({
      scenario: { replies: happyReplies({ proxy_get_account_status: { result: { has_credentials: false, account_id: null } } }) },
    });
    await onDesktop(page, "dark");
    await page.screenshot({ path: `${OUT}account-gate.png` });
    expect(await clipped(page, "#auth-overlay")).toEqual([]);
    await page.click("#auth-close");
    await page.screenshot({ path: `${OUT}empty-locked.png` });
    expect(await clipped(page, ".chat")).toEqual([]);
    await page.click("#settings-btn");
    await page.screenshot({ path: `${OUT}settings.png` });
    expect(await clipped(page, "#settings-overlay")).toEqual([]);
    await context.close();
  });
});
