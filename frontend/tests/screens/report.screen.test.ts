// The health report view in the real page, reached the only way a user reaches it: a sign-in
// link that names a report. Loading, the error state with its retry, the drawn report, and
// carrying it into a new chat.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { useChromium, until, keepScreenshot, held } from "./screen";
import { ScreenBridge, type Handler } from "./bridge";

let bridge: ScreenBridge;
let page: Page;
const browser = useChromium(() => bridge);

const REPORT = {
  headline: "Your Mac is mostly healthy",
  sections: [
    {
      title: "Storage",
      status: "warn",
      items: [
        { label: "Free space", value: "18 GB", impact: "Updates need room to install", fix: "Empty the Trash", status: "warn" },
        { label: "Disk health", value: "Verified" },
      ],
    },
    { title: "Security", status: "good", items: [{ label: "Firewall", value: "On", status: "good" }] },
    { title: "Backups", status: "bad", items: [{ label: "Time Machine", value: "Never", fix: "Set up a backup disk", status: "bad" }] },
    { title: "Other", status: "meh", items: [{ label: "Odd status", status: "sideways" }] },
  ],
  footer: "Generated on your Mac.",
};

/** Opens the app and follows a sign-in link for report `id`. */
async function openReportLink(handlers: Record<string, Handler>, id = "r-42") {
  bridge = new ScreenBridge({
    consumer_complete_sign_in: () => null,
    consumer_restore_knowledge_now: () => null,
    set_seed_context: () => null,
    send_message_v2: () => ({ text: "Sure, let's look.", assistant_ui: null, message_id: "m1" }),
    ...handlers,
  });
  page = await bridge.open(browser());
  await page.getByRole("textbox").first().waitFor();
  await until(() => bridge.listening("deep-link://new-url"), "listening for links");
  await bridge.emit("deep-link://new-url", [`tolk://auth?token=t-1&report=${id}`]);
}

const view = () => page.locator("[data-mount=report]");
const phase = () => view().getAttribute("data-phase");

describe("health report view", () => {
  it("a report link signs in and opens the real report, drawn as the backend wrote it", async () => {
    await openReportLink({ consumer_get_report: () => REPORT });
    await page.getByRole("heading", { name: "Your Mac is mostly healthy", level: 1 }).waitFor();
    await expect.poll(() => bridge.argsOf("consumer_complete_sign_in")).toEqual([{ token: "t-1" }]);
    await expect.poll(() => bridge.argsOf("consumer_get_report")).toEqual([{ id: "r-42" }]);
    await expect.poll(() => view().locator(".eyebrow").textContent()).toBe("Your Mac Health Report");
    await expect.poll(() => view().locator("h2").allTextContents()).toEqual(["Storage", "Security", "Backups", "Other"]);
    // An unknown section status shows no pill; an unknown item status reads as good.
    await expect.poll(() => view().locator(".report-pill").allTextContents()).toEqual(["⚠ Worth a look", "✓ All clear", "⚠ Needs attention"]);
    await expect.poll(() => view().locator(".report-item").evaluateAll((els) => els.map((e) => e.getAttribute("data-status")))).toEqual([
      "warn",
      "good",
      "good",
      "bad",
      "good",
    ]);
    const first = view().locator(".report-item").first();
    await expect.poll(() => first.locator(".report-value").textContent()).toBe("18 GB");
    await expect.poll(() => first.locator(".report-muted").textContent()).toBe("Updates need room to install");
    await expect.poll(() => first.locator(".report-fix").textContent()).toBe("Empty the Trash");
    await expect.poll(() => view().locator(".report-footer").textContent()).toBe("Generated on your Mac.");
    await keepScreenshot(page, "report-ready");
  });

  it("loads, fails with a way to try again, and shows the report once it comes", async () => {
    const answers: ReturnType<typeof held<unknown>>[] = [];
    await openReportLink({
      consumer_get_report: () => {
        const h = held<unknown>();
        answers.push(h);
        return h.promise;
      },
    });
    await view().getByText("Loading your report…").waitFor();
    await expect.poll(() => phase()).toBe("loading");
    await keepScreenshot(page, "report-loading");
    answers[0].fail("Report not found or expired");
    await view().getByText("We couldn't open this report.").waitFor();
    await view().getByText("The link may have expired, or the report isn't available on this device.").waitFor();
    await keepScreenshot(page, "report-error");
    await view().getByRole("button", { name: "Try again" }).click();
    await until(() => answers.length === 2, "fetched again");
    answers[1].fail("still expired");
    await view().getByRole("button", { name: "Try again" }).waitFor();
    await view().getByRole("button", { name: "Try again" }).click();
    await until(() => answers.length === 3, "fetched a third time");
    answers[2].release({ headline: "Back again", sections: [] });
    await page.getByRole("heading", { name: "Back again" }).waitFor();
    // Without a footer the button follows the last section.
    await expect.poll(() => view().locator(".report-footer").count()).toBe(0);
  });

  it("a report of the wrong shape shows the error state, never a broken page", async () => {
    const shapes: unknown[] = [
      null,
      "a report",
      [REPORT],
      { sections: [] },
      { headline: 7, sections: [] },
      { headline: "x", sections: {} },
      { headline: "x", sections: [null] },
      { headline: "x", sections: [{ title: "t" }] },
      { headline: "x", sections: [{ title: "t", items: [{ value: "no label" }] }] },
      { headline: "x", sections: [{ title: ["t"], items: [] }] },
    ];
    let next = 0;
    await openReportLink({ consumer_get_report: () => shapes[next] });
    for (next = 0; next < shapes.length; next++) {
      if (next > 0) await view().getByRole("button", { name: "Try again" }).click();
      await until(() => bridge.argsOf("consumer_get_report").length === next + 1, `fetch ${next}`);
      await view().getByText("We couldn't open this report.").waitFor();
      await expect.poll(() => bridge.pageErrors, { message: JSON.stringify(shapes[next]) }).toEqual([]);
    }
  });

  it("continue in chat leaves the report for a new conversation, which opens with it", async () => {
    await openReportLink({ consumer_get_report: () => REPORT });
    await view().getByRole("button", { name: "Continue talking to Tolk about this report" }).click();
    await until(() => bridge.argsOf("send_message_v2").length === 1, "the chat sent the opening message");
    await expect.poll(() => bridge.argsOf("send_message_v2")[0]).toMatchObject({ message: "Let's talk about my Mac Health Report." });
    const context = bridge.argsOf("set_seed_context")[0];
    expect(context.sessionId).toBe(bridge.argsOf("send_message_v2")[0].sessionId);
    expect(context.context).toBe(
      [
        "The user is asking about their Mac Health Report (already generated).",
        "Report id: r-42.",
        "Here is the report they're looking at:",
        JSON.stringify(REPORT),
      ].join("\n"),
    );
    await expect.poll(() => view().count()).toBe(0);
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tolk.pendingSeed"))).toBeNull();
  });

  it("with a fix running, continue asks first; keeping the fix leaves no message behind", async () => {
    const turn = held<unknown>();
    bridge = new ScreenBridge({
      consumer_complete_sign_in: () => null,
      consumer_restore_knowledge_now: () => null,
      consumer_get_report: () => REPORT,
      send_message_v2: () => turn.promise,
    });
    page = await bridge.open(browser());
    const box = page.getByRole("textbox").first();
    await box.fill("my disk is full");
    await box.press("Enter");
    await page.locator(".working-card").waitFor();
    await until(() => bridge.listening("deep-link://new-url"), "listening for links");
    await bridge.emit("deep-link://new-url", ["tolk://auth?token=t-2&report=r-8"]);
    await page.getByRole("heading", { name: "Your Mac is mostly healthy" }).waitFor();
    await view().getByRole("button", { name: "Continue talking to Tolk about this report" }).click();
    const dialog = page.getByRole("dialog", { name: "Tolk is still working on this fix" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Keep working" }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tolk.pendingSeed"))).toBeNull();
    await expect.poll(() => phase()).toBe("ready");
    await expect.poll(() => bridge.argsOf("create_session")).toHaveLength(1);
    turn.release({ text: "done", assistant_ui: null, message_id: "m9" });
  });
});
