// The knowledge screen in the real page, reached from the sidebar: tabs, search, layouts, the
// entry reader, and delete with its confirmation, against the scripted bridge.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { useChromium, until, keepScreenshot, named } from "./screen";
import { ScreenBridge, type Handler } from "./bridge";

let bridge: ScreenBridge;
let page: Page;
const browser = useChromium(() => bridge);

const ENTRIES = [
  { category: "playbooks", filename: "wifi-drops.md", path: "playbooks/wifi-drops.md", title: "Wi-Fi drops", source: "bundled", description: "Fix flaky Wi-Fi", emoji: "📶" },
  { category: "playbooks", filename: "playbook.md", path: "playbooks/vpn/playbook.md", title: "VPN", source: "server" },
  { category: "playbooks", filename: "step-2.md", path: "playbooks/vpn/step-2.md", title: "VPN step 2", source: "server" },
  { category: "playbooks", filename: "mine.md", path: "playbooks/mine.md", title: "My printer fix", source: "local" },
  { category: "playbooks", filename: "playbook.md", path: "playbooks/scanner/playbook.md", title: "Scanner", source: "local" },
  { category: "playbooks", filename: "step-1.md", path: "playbooks/scanner/step-1.md", title: "Scanner step", source: "local" },
  { category: "issues", filename: "2024-05-01-printer.md", path: "issues/2024-05-01-printer.md", title: "", source: null },
  { category: "devices", filename: "dock.md", path: "devices/dock.md", title: "USB-C dock", source: null, description: "Needs firmware 2.1" },
];

const PLAYBOOK = [
  "---",
  "platform: macos",
  "author: Tolk",
  "last_reviewed: 2025-01-10",
  "---",
  "# Wi-Fi drops",
  "## When to activate",
  "- Wi-Fi drops **every hour**",
  "## Step 1: Check Wi-Fi",
  "Run `networksetup -getairportnetwork en0`.",
  "## Step 2 — Restart",
  "See [the guide](https://support.example.test/wifi).",
  "## Fix path",
  "internal only",
  "## Background",
  "Routers age.",
].join("\n");

async function openKnowledge(handlers: Record<string, Handler> = {}) {
  bridge = new ScreenBridge({
    list_knowledge: () => ENTRIES,
    read_knowledge_file: ({ path }) => (path.startsWith("playbooks/") ? PLAYBOOK : "# Printer\n<img src=x onerror=\"window.pwned=1\"> **not bold**\n  indented"),
    delete_knowledge_file: () => null,
    set_session_mode: () => null,
    ...handlers,
  });
  page = await bridge.open(browser());
  await page.getByRole("button", { name: "Knowledge", exact: true }).click();
  await page.locator("[data-mount=knowledge]").waitFor();
}

const titles = (selector: string) => page.locator(`${selector} .kn-title`).allTextContents();
/** The screen's own loads (the chat asks for one category for its suggestions). */
const listed = () => bridge.argsOf("list_knowledge").filter((a) => a.category === undefined);
const tab = (name: string) => page.getByRole("tab", { name });

describe("knowledge screen", () => {
  it("shows each tab's entries, searches them, and switches layout", async () => {
    await openKnowledge();
    await page.getByRole("heading", { name: "Knowledge", level: 1 }).waitFor();
    await expect.poll(() => page.locator(".kn-count").textContent()).toBe("8 files");
    await expect.poll(() => tab("Builtin").getAttribute("aria-selected")).toBe("true");
    expect(await titles(".kn-grid")).toEqual(["Wi-Fi drops", "VPN"]);
    await expect.poll(() => page.locator(".kn-banner").allTextContents()).toEqual(["📶", "🧭"]);
    await keepScreenshot(page, "knowledge-grid");
    await tab("Your Playbooks").click();
    expect(await titles(".kn-grid")).toEqual(["My printer fix", "Scanner"]);
    await tab("Tolk Learned").click();
    expect(await titles(".kn-grid")).toEqual(["2024 05 01 Printer", "USB-C dock"]);

    // Cmd/Ctrl+F finds the list's own search; Escape clears it and leaves the field.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("ControlOrMeta+f");
    const search = page.getByRole("searchbox", { name: "Search playbooks" });
    await expect.poll(() => search.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("PRINT");
    expect(await titles(".kn-grid")).toEqual(["2024 05 01 Printer"]);
    await page.keyboard.press("Escape");
    await expect.poll(() => search.inputValue()).toBe("");
    await expect.poll(() => search.evaluate((el) => el === document.activeElement)).toBe(false);
    await search.fill("firmware");
    expect(await titles(".kn-grid")).toEqual(["USB-C dock"]);
    await search.fill("zebra");
    await page.getByText("No results for “zebra”").waitFor();
    await page.getByRole("button", { name: "Clear search" }).first().click();
    await expect.poll(() => search.inputValue()).toBe("");

    await page.getByRole("button", { name: "List view" }).click();
    await expect.poll(() => page.getByRole("button", { name: "List view" }).getAttribute("aria-pressed")).toBe("true");
    expect(await titles(".kn-list")).toEqual(["2024 05 01 Printer", "USB-C dock"]);
    await keepScreenshot(page, "knowledge-list");
  });

  it("reads a playbook as its parts and a note as plain text; Cmd+F does nothing while an entry is open", async () => {
    await openKnowledge();
    await named(page.locator(".kn-card"), "Wi-Fi drops").click();
    const reader = page.locator(".kn-playbook");
    await reader.waitFor();
    await expect.poll(() => bridge.argsOf("read_knowledge_file")).toEqual([{ path: "playbooks/wifi-drops.md" }]);
    await expect.poll(() => reader.locator("h1").textContent()).toBe("Wi-Fi drops");
    await expect.poll(() => reader.locator(".kn-pill").allTextContents()).toEqual(["macOS", "2 steps", "Tolk", "reviewed 2025-01-10"]);
    await expect.poll(() => reader.locator(".kn-pb-description").textContent()).toBe("Fix flaky Wi-Fi");
    await expect.poll(() => reader.locator("h2").allTextContents()).toEqual(["Activates when", "Procedure", "Background"]);
    await expect.poll(() => reader.locator(".kn-step h3").allTextContents()).toEqual(["Check Wi-Fi", "Restart"]);
    await expect.poll(() => reader.locator("strong").textContent()).toBe("every hour");
    await expect.poll(() => reader.locator("code").textContent()).toBe("networksetup -getairportnetwork en0");
    await expect.poll(() => reader.getByText("internal only").count()).toBe(0);
    await reader.getByRole("link", { name: "the guide" }).click();
    await until(() => bridge.argsOf("plugin:opener|open_url").length === 1, "opened outside");
    await expect.poll(() => bridge.argsOf("plugin:opener|open_url")[0].url).toBe("https://support.example.test/wifi");
    await keepScreenshot(page, "knowledge-playbook");

    await page.keyboard.press("ControlOrMeta+f");
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).not.toBe("INPUT");
    await page.getByRole("button", { name: "Back to knowledge" }).click();
    await tab("Tolk Learned").click();
    await named(page.locator(".kn-card"), "2024 05 01 Printer").click();
    const note = page.locator(".kn-note");
    await note.waitFor();
    await expect.poll(() => note.locator(".kn-note-path").textContent()).toBe("issues/2024-05-01-printer.md");
    await expect.poll(() => note.locator(".kn-note-text").textContent()).toBe('# Printer\n<img src=x onerror="window.pwned=1"> **not bold**\n  indented');
    await expect.poll(() => note.locator("img, strong").count()).toBe(0);
    await expect.poll(() => page.evaluate(() => (window as any).pwned)).toBeUndefined();
    await keepScreenshot(page, "knowledge-note");
  });

  it("deletes from the list after a confirmation, without reloading; builtin playbooks are not offered", async () => {
    let fail = false;
    await openKnowledge({
      delete_knowledge_file: () => {
        if (fail) throw "Failed to delete: Permission denied";
        return null;
      },
    });
    await page.getByRole("button", { name: "List view" }).click();
    // The builtin tab says why nothing there can be deleted.
    await page.getByText("they come back with every update").waitFor();
    const vpn = named(page.locator(".kn-row"), "VPN");
    await vpn.hover();
    await expect.poll(() => vpn.locator(".kn-kept").textContent()).toBe("Can't be deleted");
    await expect.poll(() => page.locator(".kn-list").getByRole("button", { name: /^Delete/ }).count()).toBe(0);

    await tab("Your Playbooks").click();
    const scanner = named(page.locator(".kn-row"), "Scanner");
    await scanner.hover();
    await scanner.getByRole("button", { name: "Delete Scanner" }).click();
    await scanner.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => scanner.getByRole("button", { name: "Confirm" }).count()).toBe(0);
    await scanner.getByRole("button", { name: "Delete Scanner" }).click();
    await keepScreenshot(page, "knowledge-delete-confirm");
    await scanner.getByRole("button", { name: "Confirm" }).click();
    await until(() => bridge.argsOf("delete_knowledge_file").length === 1, "deleted");
    await expect.poll(() => bridge.argsOf("delete_knowledge_file")).toEqual([{ path: "playbooks/scanner/playbook.md" }]);
    await scanner.waitFor({ state: "detached" });
    expect(await titles(".kn-list")).toEqual(["My printer fix"]);
    // The folder playbook's module went with it.
    await expect.poll(() => page.locator(".kn-count").textContent()).toBe("6 files");
    expect(listed()).toHaveLength(1);

    // A refused delete leaves the entry where it was.
    fail = true;
    const errors: string[] = [];
    page.on("console", (m) => {
      if (m.type() === "error") errors.push(m.text());
    });
    const mine = named(page.locator(".kn-row"), "My printer fix");
    await mine.hover();
    await mine.getByRole("button", { name: "Delete My printer fix" }).click();
    await mine.getByRole("button", { name: "Confirm" }).click();
    await until(() => bridge.argsOf("delete_knowledge_file").length === 2, "second delete tried");
    await expect.poll(() => errors.some((e) => e.startsWith("Failed to delete knowledge file:"))).toBe(true);
    expect(await titles(".kn-list")).toEqual(["My printer fix"]);
  });

  it("with no knowledge at all offers to teach Tolk, which starts a learning chat", async () => {
    await openKnowledge({ list_knowledge: () => [] });
    await page.getByRole("heading", { name: "No knowledge yet" }).waitFor();
    await page.getByText("Tolk hasn't learned anything about your system yet.").waitFor();
    await keepScreenshot(page, "knowledge-empty");
    await page.getByRole("button", { name: "+ New Knowledge" }).click();
    await page.getByRole("heading", { name: "What would you like Tolk to learn?" }).waitFor();
    await until(() => bridge.argsOf("set_session_mode").some((a) => a.mode === "learn"), "learning mode");
  });

  it("a list that fails to load shows the empty tabs and says so only on the console; each visit reloads", async () => {
    let fail = true;
    await openKnowledge({
      list_knowledge: () => {
        if (fail) throw "Failed to list knowledge: disk error";
        return ENTRIES;
      },
    });
    await page.getByText("No entries in this tab yet.").waitFor();
    fail = false;
    await page.getByRole("button", { name: "Knowledge", exact: true }).click();
    await page.getByRole("button", { name: "Knowledge", exact: true }).click();
    await named(page.locator(".kn-card"), "Wi-Fi drops").waitFor();
    expect(listed()).toEqual([{}, {}]);
  });
});
