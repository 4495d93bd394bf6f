import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { useChromium, until } from "./screen";
import { ScreenBridge, type Handler } from "./bridge";

let bridge: ScreenBridge;
const browser = useChromium(() => bridge);

async function openAccount(handlers: Record<string, Handler> = {}): Promise<Page> {
  bridge = new ScreenBridge(handlers);
  const page = await bridge.open(browser());
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Account" }).waitFor();
  return page;
}

describe("sign-in form", () => {
  it("goes closed → open → sent, keeps bad addresses local and trims good ones", async () => {
    const page = await openAccount({ consumer_request_magic_link: () => null });
    await page.getByRole("button", { name: "Sign in with email" }).click();
    const input = page.getByRole("textbox", { name: "Email address" });
    await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
    const send = page.getByRole("button", { name: "Send my link" });
    await expect.poll(() => send.isDisabled()).toBe(true);
    for (const bad of ["me@example", "me@@example.com", "m e@example.com"]) {
      await input.fill(bad);
      await input.press("Enter");
      await page.getByText("Hmm, that doesn't look like an email — give it another try.").waitFor();
    }
    await input.fill("x");
    await expect.poll(() => page.getByText("Hmm, that doesn't look like an email").count()).toBe(0);
    await expect.poll(() => bridge.argsOf("consumer_request_magic_link")).toEqual([]);
    await input.fill("  a@b.c  ");
    await send.click();
    await page.getByText("Sign-in link sent to a@b.c.").waitFor();
    await expect.poll(() => bridge.argsOf("consumer_request_magic_link")).toEqual([{ email: "a@b.c" }]);
    await page.getByRole("button", { name: "Use a different email" }).click();
    await expect.poll(() => input.inputValue()).toBe("");
  });

  it("shows the core's error and stays open for another try; never mind closes it", async () => {
    let release: () => void = () => {};
    const page = await openAccount({
      consumer_request_magic_link: () =>
        new Promise((_, reject) => (release = () => reject("Couldn't reach Tolk's servers"))),
    });
    await page.getByRole("button", { name: "Sign in with email" }).click();
    await page.getByRole("textbox", { name: "Email address" }).fill("me@example.com");
    await page.keyboard.press("Enter");
    const sending = page.getByRole("button", { name: "Sending…" });
    await sending.waitFor();
    await expect.poll(() => sending.isDisabled()).toBe(true);
    await expect.poll(() => page.locator("form").getAttribute("aria-busy")).toBe("true");
    release();
    await page.getByRole("alert").filter({ hasText: "Couldn't reach Tolk's servers" }).waitFor();
    await page.getByRole("button", { name: "Send my link" }).waitFor();
    await page.getByRole("button", { name: "Never mind" }).click();
    await page.getByRole("button", { name: "Sign in with email" }).waitFor();
  });

  it("signing out resets and reloads; a failed sign-out shows why and can be retried", async () => {
    let fail = true;
    const page = await openAccount({
      consumer_has_session: () => true,
      consumer_sign_out: () => {
        if (fail) throw "Failed to sign out: disk full";
        return null;
      },
    });
    const button = page.getByRole("button", { name: "Sign out" });
    await button.click();
    await page.getByRole("alert").filter({ hasText: "Failed to sign out: disk full" }).waitFor();
    await expect.poll(() => button.isEnabled()).toBe(true);
    fail = false;
    const loads = bridge.argsOf("frontend_healthy").length;
    await button.click();
    await until(() => bridge.argsOf("frontend_healthy").length === loads + 1, "the page started again");
  });
});

describe("knowledge-restore prompt", () => {
  it("offers sign-in while the core says so, and stays away once dismissed", async () => {
    let pending = true;
    bridge = new ScreenBridge({
      consumer_knowledge_restore_sign_in_pending: () => pending,
      consumer_dismiss_knowledge_restore_sign_in: () => null,
      consumer_request_magic_link: () => ({ signed_in: true }),
      consumer_restore_knowledge_now: () => null,
    });
    const page = await bridge.open(browser());
    const strip = page.getByRole("region", { name: "Bring back Tolk's notes" });
    await strip.getByText("You've used Tolk on this computer before. Sign in to bring back Tolk's notes.").waitFor();

    // Signed in at once: the prompt goes and the notes come back.
    await strip.getByRole("button", { name: "Sign in" }).click();
    await strip.getByText("Type the email you use with Tolk and we'll send a sign-in link.").waitFor();
    await strip.getByRole("textbox").fill("me@example.com");
    await strip.getByRole("button", { name: "Send my link" }).click();
    await strip.waitFor({ state: "detached" });
    await expect.poll(() => bridge.argsOf("consumer_restore_knowledge_now")).toHaveLength(1);

    // Asked again on the core's event; dismissing hides it and tells the core.
    await bridge.emit("knowledge-restore-sign-in", null);
    await strip.waitFor();
    await strip.getByRole("button", { name: "Dismiss" }).click();
    await strip.waitFor({ state: "detached" });
    await expect.poll(() => bridge.argsOf("consumer_dismiss_knowledge_restore_sign_in")).toHaveLength(1);

    pending = false;
    await page.reload();
    await page.getByRole("navigation").waitFor();
    await page.waitForTimeout(100);
    await expect.poll(() => strip.count()).toBe(0);
  });
});
