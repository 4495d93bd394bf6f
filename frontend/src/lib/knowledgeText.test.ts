import { describe, expect, it } from "vitest";
import {
  blocksOf,
  canDelete,
  knowledgeItems,
  matchesSearch,
  onTab,
  parsePlaybook,
  shownIcon,
  shownTitle,
  spansOf,
  type KnowledgeItem,
  type KnowledgeTab,
} from "./knowledgeText";

const item = (path: string, extra: Partial<KnowledgeItem> = {}): KnowledgeItem => ({
  category: path.split("/")[0],
  filename: path.split("/").pop()!,
  path,
  title: "",
  ...extra,
});

describe("entries on the tabs", () => {
  const cases: [string, KnowledgeItem, KnowledgeTab | null][] = [
    ["shipped flat playbook", item("playbooks/wifi.md", { source: "bundled" }), "builtin"],
    ["playbook without a source", item("playbooks/wifi.md"), "builtin"],
    ["server folder playbook", item("playbooks/vpn/playbook.md", { source: "server" }), "builtin"],
    ["fleet playbook", item("playbooks/mdm.md", { source: "fleet" }), "builtin"],
    ["local playbook", item("playbooks/mine.md", { source: "local" }), "yours"],
    ["module of a folder playbook", item("playbooks/vpn/step-2.md", { source: "local" }), null],
    ["note", item("issues/2024-05-01-printer.md"), "learned"],
    ["nested note", item("devices/office/printer.md"), "learned"],
  ];
  it.each(cases)("%s", (_, entry, tab) => {
    const tabs = (["builtin", "yours", "learned"] as const).filter((t) => onTab(entry, t));
    expect(tabs).toEqual(tab ? [tab] : []);
  });

  it("only what would not come back can be deleted", () => {
    expect([
      canDelete(item("playbooks/a.md", { source: "local" })),
      canDelete(item("playbooks/a.md")),
      canDelete(item("playbooks/a.md", { source: "server" })),
      canDelete(item("playbooks/a/playbook.md", { source: "fleet" })),
      canDelete(item("issues/a.md")),
    ]).toEqual([true, false, false, false, true]);
  });

  it("reads titles, icons and the search", () => {
    expect(shownTitle(item("issues/2024-05-01-printer.md"))).toBe("2024 05 01 Printer");
    expect(shownTitle(item("issues/wifi-drops.md", { title: "Wi-Fi drops" }))).toBe("Wi-Fi drops");
    expect([item("playbooks/a.md"), item("playbooks/a.md", { source: "local" }), item("issues/a.md"), item("issues/a.md", { emoji: "🖨" })].map(shownIcon)).toEqual([
      "🧭",
      "📘",
      "🧠",
      "🖨",
    ]);
    expect(matchesSearch(item("issues/office-printer.md"), " PRINT ")).toBe(true);
    expect(matchesSearch(item("issues/a.md", { description: "Toner low" }), "toner")).toBe(true);
    expect(matchesSearch(item("issues/a.md"), "vpn")).toBe(false);
    expect(matchesSearch(item("issues/a.md"), "   ")).toBe(true);
  });

  it("keeps only answer entries with a path", () => {
    expect(knowledgeItems([null, 3, { title: "x" }, { path: "issues/a.md", source: null, title: 7 }])).toEqual([
      { category: "issues", filename: "a.md", path: "issues/a.md", title: "", source: undefined, description: undefined, emoji: undefined },
    ]);
    expect(knowledgeItems({ path: "x" })).toEqual([]);
  });
});

describe("a playbook's text", () => {
  const text = [
    "  ---",
    "emoji: 📶",
    'description: "Fix flaky Wi-Fi"',
    "platform: macos",
    "author: Tolk",
    "last_reviewed: 2025-01-10",
    "---",
    "intro that is dropped",
    "# Wi-Fi keeps dropping",
    "dropped too",
    "## When to activate",
    "- The user says Wi-Fi drops",
    "## Step 1: Check Wi-Fi",
    "Open **Wi-Fi** settings.",
    "## Step 2 — Restart",
    "Run `sudo ifconfig en0 down`.",
    "## Caveats",
    "> Careful with VPNs",
    "## Fix path",
    "hidden",
    "## Background",
    "Routers age.",
    "## Tools referenced",
    "- mac_ping",
  ].join("\n");

  it("splits front matter, title, steps and sections", () => {
    const book = parsePlaybook(text, { description: "Own description" });
    expect(book).toMatchObject({
      emoji: "📶",
      description: "Own description",
      platform: "macos",
      author: "Tolk",
      lastReviewed: "2025-01-10",
      title: "Wi-Fi keeps dropping",
    });
    expect(book.steps.map((s) => [s.number, s.title, s.lines])).toEqual([
      [1, "Check Wi-Fi", ["Open **Wi-Fi** settings."]],
      [2, "Restart", ["Run `sudo ifconfig en0 down`."]],
    ]);
    expect(book.sections.map((s) => [s.kind, s.heading])).toEqual([
      ["trigger", "When to activate"],
      ["caveats", "Caveats"],
      ["plain", "Fix path"],
      ["plain", "Background"],
      ["tools", "Tools referenced"],
    ]);
    expect(parsePlaybook("### 3. Reset NVRAM\nHold keys\n# Late title").steps).toEqual([]);
    expect(parsePlaybook("# T\n### 3. Reset NVRAM\nHold keys").steps).toEqual([{ number: 3, title: "Reset NVRAM", lines: ["Hold keys"] }]);
  });

  it("draws lines as simple blocks and inline spans", () => {
    const lines = ["First line", "goes on", "", "- one", "  more of one", "* two", "> a", "> b", "```", "**not bold**", "```", "~~~", "x", "~~~", "tail"];
    expect(blocksOf(lines)).toEqual([
      { kind: "paragraph", text: "First line goes on" },
      { kind: "bullets", items: ["one more of one", "two"] },
      { kind: "quote", text: "a b" },
      { kind: "code", text: "**not bold**" },
      { kind: "code", text: "x" },
      { kind: "paragraph", text: "tail" },
    ]);
    expect(spansOf("Use **bold**, `code` and [docs](https://example.test/a) <b>x</b>")).toEqual([
      { kind: "text", text: "Use " },
      { kind: "bold", text: "bold" },
      { kind: "text", text: ", " },
      { kind: "code", text: "code" },
      { kind: "text", text: " and " },
      { kind: "link", text: "docs", url: "https://example.test/a" },
      { kind: "text", text: " <b>x</b>" },
    ]);
  });
});
