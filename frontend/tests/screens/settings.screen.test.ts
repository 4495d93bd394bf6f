import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { useChromium, until } from "./screen";
import { ScreenBridge, type Handler } from "./bridge";

let bridge: ScreenBridge;
const browser = useChromium(() => bridge);

async function openSettings(handlers: Record<string, Handler> = {}): Promise<Page> {
  bridge = new ScreenBridge(handlers);
  const page = await bridge.open(browser());
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
  return page;
}

describe("settings", () => {
  it("the theme switch applies, stores and reports the choice, by mouse and by arrow keys", async () => {
    const page = await openSettings();
    const group = page.getByRole("radiogroup", { name: "Appearance" });
    await group.getByRole("radio", { name: "Light" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("light"))).toBe(true);
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tolk-theme"))).toBe("light");
    await page.getByText("Always light").waitFor();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => group.getByRole("radio", { name: "Dark" }).getAttribute("aria-checked")).toBe("true");
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("light"))).toBe(false);
    await page.getByText("Always dark").waitFor();
  });

  it("switching the channel calls the core and checks again; a refused switch stops there", async () => {
    let refuse = false;
    const page = await openSettings({
      set_release_channel: () => {
        if (refuse) throw "Failed to save";
        return null;
      },
    });
    await until(() => bridge.argsOf("updater_check").length === 1, "the check at start");
    await page.getByRole("radio", { name: "Preview" }).click();
    await until(() => bridge.argsOf("updater_check").length === 2, "a fresh check");
    await expect.poll(() => bridge.argsOf("set_release_channel")).toEqual([{ channel: "canary" }]);
    await page.getByText("Earlier, less-tested builds. Switch back anytime — Tolk never downgrades you.").waitFor();
    await page.getByText("Early access").waitFor();
    refuse = true;
    await page.getByRole("radio", { name: "Stable" }).click();
    await until(() => bridge.argsOf("set_release_channel").length === 2, "second switch");
    await page.waitForTimeout(100);
    await expect.poll(() => bridge.argsOf("updater_check")).toHaveLength(2);
  });

  it("the automatic-update switch stores both settings, and goes back when the core refuses", async () => {
    let refuse = false;
    const page = await openSettings({
      set_auto_update_enabled: () => {
        if (refuse) throw "Failed to save";
        return null;
      },
    });
    const box = page.getByRole("checkbox", { name: /Keep Tolk up to date automatically/ });
    await expect.poll(() => box.isChecked()).toBe(true);
    await box.click();
    await until(() => bridge.argsOf("set_auto_update_prompted").length === 1, "prompted stored");
    await expect.poll(() => bridge.argsOf("set_auto_update_enabled")).toEqual([{ enabled: false }]);
    await expect.poll(() => box.isChecked()).toBe(false);
    refuse = true;
    await box.click();
    await until(() => bridge.argsOf("set_auto_update_enabled").length === 2, "second change");
    await page.waitForFunction(() => !(document.querySelector(".checkbox-row input") as HTMLInputElement).checked);
    await expect.poll(() => bridge.argsOf("set_auto_update_prompted")).toHaveLength(1);
  });

  it("a found update downloads, shows everywhere it should, and asks for consent once", async () => {
    let found: string | null = null;
    let finishDownload: () => void = () => {};
    const page = await openSettings({
      updater_check: () => found,
      updater_download: () => new Promise<null>((resolve) => (finishDownload = () => resolve(null))),
      get_auto_update_prompted: () => false,
      get_auto_update_enabled: () => false,
    });
    await page.getByText("Up to date", { exact: true }).waitFor();
    found = "1.56.0";
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.getByRole("status").filter({ hasText: "Downloading…" }).waitFor();
    finishDownload();
    await page.getByText("v1.56.0 is available").waitFor();
    await page.getByRole("button", { name: "Settings · Update available" }).waitFor();
    await page.getByRole("button", { name: /Relaunch to update/ }).first().waitFor();
    const dialog = page.getByRole("dialog", { name: "Tolk 1.56.0 is ready" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Later" }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => bridge.argsOf("set_auto_update_enabled")).toEqual([{ enabled: true }]);
    await expect.poll(() => bridge.argsOf("updater_install")).toEqual([]);
  });

  it("help opens only the support address and the help page, through the opener", async () => {
    const page = await openSettings();
    await page.getByText(/Version 1\.55\.0/).waitFor();
    await page.getByRole("button", { name: "Email support" }).click();
    await page.getByRole("button", { name: "Help & FAQ" }).click();
    await until(() => bridge.argsOf("plugin:opener|open_url").length === 2, "two links opened");
    const [mail, help] = bridge.argsOf("plugin:opener|open_url").map((a) => a.url as string);
    expect(mail).toMatch(/^mailto:[^?]+\?subject=Tolk%20feedback&body=/);
    expect(decodeURIComponent(mail.split("body=")[1])).toBe(
      "\n\n\n---\nTolk v1.55.0 — please describe the issue above this line.",
    );
    expect(help).toMatch(/^https:\/\/[^/]+\/help\/$/);
  });

  it("an installation updated by the package manager says so, and offers no update controls", async () => {
    const page = await openSettings({
      updater_check: () => {
        throw "updates are turned off here: /usr/bin is a system folder owned by root; update Tolk through the system's package manager";
      },
    });
    await page.getByText("Updated by your package manager").waitFor();
    await page.getByText("kept up to date by your system's package manager", { exact: false }).waitFor();
    await expect.poll(() => page.getByText("Couldn't update — try again?").count()).toBe(0);
    await expect.poll(() => page.getByRole("button", { name: "Check for updates" }).count()).toBe(0);
    await expect.poll(() => page.getByRole("checkbox", { name: /Keep Tolk up to date automatically/ }).count()).toBe(0);
  });
});
