// What start-up found that an earlier run left in the middle of a change: shown once, in the
// words the core sends, until the user closes it.
import { describe, expect, it } from "vitest";
import { useChromium } from "./screen";
import { ScreenBridge } from "./bridge";

let bridge: ScreenBridge;
const browser = useChromium(() => bridge);

const notices = [
  {
    kind: "stray_trash_note",
    text: "A move to the Trash was interrupted.",
    where: ["'/Users/ann/a.txt' is still at its place.", "'/Users/ann/b.txt' is in the Trash."],
    cleaned: true,
  },
  { kind: "unfinished_change", text: "A change to the login items did not finish.", where: ["Helper"], cleaned: false },
];

describe("start-up notices", () => {
  it("show what get_start_notices answers, and go with their button", async () => {
    bridge = new ScreenBridge({ get_start_notices: () => notices });
    const page = await bridge.open(browser());
    const dialog = page.getByRole("dialog", { name: "Some changes did not finish" });
    await dialog.waitFor();
    await expect.poll(() => dialog.getByRole("heading").textContent()).toBe("Some changes did not finish");
    await expect.poll(() => dialog.locator("p").allTextContents()).toEqual(notices.map((n) => n.text));
    await expect.poll(() => dialog.locator("li").allTextContents()).toEqual(notices.flatMap((n) => n.where));

    await dialog.getByRole("button", { name: "OK" }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => bridge.argsOf("get_start_notices")).toEqual([{}]);
  });
});
