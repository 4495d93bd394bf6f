// Every screen, in both themes, through axe-core's rules (injected into the page): nothing
// of "serious" or "critical" impact, contrast included.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./browser";
import { ScreenBridge } from "./bridge";
import { screenTime } from "./clock";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "tests", "fixtures", "cards");
const fixture = (name: string): Record<string, any> => JSON.parse(readFileSync(join(FIXTURES, `${name}.json`), "utf8"));
/** The core's diagnosis answer text for a problem (tests/fixtures/diagnosis). */
const diagnosis = (name: string): string => JSON.parse(readFileSync(join(FIXTURES, "..", "diagnosis", `${name}.json`), "utf8"));

let browser: Browser;
let bridge: ScreenBridge;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(() => browser?.close());
afterEach(async () => {
  await expect.poll(() => bridge.pageErrors).toEqual([]);
  await bridge.close();
});

/** The serious and critical violations on the page as it stands, one line each. */
async function violations(page: Page): Promise<string[]> {
  // Evaluated through the driver, so the page's own script policy does not apply.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE);
  return page.evaluate(async () => {
    const axe = (window as any).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v: any) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v: any) =>
        v.nodes.map((n: any) => `${v.id}: ${n.target.join(" ")} — ${String(n.failureSummary).split("\n").slice(1, 2).join(" ").trim()}`),
      );
  });
}

const day = 86_400_000;
const sessions = () => [
  { id: "w", created_at: screenTime(60_000), title: "Wi-Fi keeps dropping!", resolved: null, awaiting_since: screenTime() },
  { id: "p", created_at: screenTime(3 * day), title: "Printer", resolved: true, awaiting_since: null },
];

// The knowledge screen, the health report view and the quick diagnosis card's six shapes.
const DIAGNOSES = ["slow", "storage", "wifi", "security", "backup", "other"];
const diagnosisText = (name: string): string => JSON.parse(readFileSync(join(FIXTURES, "..", "diagnosis", `${name}.json`), "utf8"));
const KNOWLEDGE = [
  { category: "playbooks", filename: "wifi.md", path: "playbooks/wifi.md", title: "Wi-Fi drops", source: "bundled", description: "Fix flaky Wi-Fi" },
  { category: "playbooks", filename: "mine.md", path: "playbooks/mine.md", title: "My printer fix", source: "local" },
  { category: "issues", filename: "printer.md", path: "issues/printer.md", title: "", source: null },
];
const REPORT = {
  headline: "Your Mac is mostly healthy",
  sections: [
    { title: "Storage", status: "warn", items: [{ label: "Free space", value: "18 GB", impact: "Updates need room", fix: "Empty the Trash", status: "warn" }] },
    { title: "Backups", status: "bad", items: [{ label: "Time Machine", value: "Never", fix: "Set up a backup disk", status: "bad" }] },
    { title: "Security", status: "good", items: [{ label: "Firewall", value: "On" }] },
  ],
  footer: "Generated on your Mac.",
};

describe.each(["dark", "light"])("accessibility of knowledge, reports and diagnosis cards in the %s theme", (theme) => {
  /** Collects each screen's violations under its name. */
  function checker(page: Page) {
    const found: Record<string, string[]> = {};
    const check = async (screen: string, on: Page = page) => {
      const v = await violations(on);
      if (v.length) found[screen] = v;
    };
    return { found, check };
  }

  it("the knowledge screen: grid, list with a confirmation, and a playbook", async () => {
    bridge = new ScreenBridge({
      list_knowledge: () => KNOWLEDGE,
      read_knowledge_file: () => "# Wi-Fi drops\n## When to activate\n- Drops hourly\n## Step 1: Check\nRun `ping`.\n## Caveats\n> VPNs",
    });
    const page = await bridge.open(browser, "/index.html", { "tolk-theme": theme });
    const { found, check } = checker(page);
    await page.getByRole("button", { name: "Knowledge", exact: true }).click();
    await page.locator(".kn-card").first().waitFor();
    await check("knowledge grid");
    await page.getByRole("button", { name: "List view" }).click();
    await page.getByRole("tab", { name: "Your Playbooks" }).click();
    await page.locator(".kn-row").first().hover();
    await page.getByRole("button", { name: "Delete My printer fix" }).click();
    await check("knowledge list with a confirmation");
    await page.getByRole("tab", { name: "Builtin" }).click();
    await page.locator(".kn-row-open").first().click();
    await page.locator(".kn-playbook").waitFor();
    await check("playbook");
    expect(found).toEqual({});
  });

  it("the report view, failed and drawn", async () => {
    let reportFails = true;
    bridge = new ScreenBridge({
      consumer_complete_sign_in: () => null,
      consumer_restore_knowledge_now: () => null,
      consumer_get_report: () => {
        if (reportFails) throw "expired";
        return REPORT;
      },
    });
    const page = await bridge.open(browser, "/index.html", { "tolk-theme": theme });
    const { found, check } = checker(page);
    await page.getByRole("textbox").first().waitFor();
    await expect.poll(() => bridge.listening("deep-link://new-url")).toBe(true);
    await bridge.emit("deep-link://new-url", ["tolk://auth?token=t&report=r-1"]);
    await page.getByRole("button", { name: "Try again" }).waitFor();
    await check("report error");
    reportFails = false;
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByRole("heading", { name: "Your Mac is mostly healthy" }).waitFor();
    await check("report");
    expect(found).toEqual({});
  });

  it("every diagnosis card shape", async () => {
    bridge = new ScreenBridge({ get_diagnosis: ({ problem }) => diagnosisText(problem) });
    const page = await bridge.open(browser, "/tests/screens/diagnosis-harness.html");
    const { found, check } = checker(page);
    await page.waitForFunction(() => (window as any).__diagnosisHarness !== undefined);
    await page.evaluate((light) => document.documentElement.classList.toggle("light", light), theme === "light");
    for (const problem of DIAGNOSES) {
      await page.evaluate((p) => (window as any).__diagnosisHarness.load(p), problem);
      await page.locator(".dx-card").waitFor();
      await check(`diagnosis ${problem}`);
    }
    expect(found).toEqual({});
  });
});

describe.each(["dark", "light"])("accessibility in the %s theme", (theme) => {
  it("the chat: empty, with cards, an approval, the history menu; the settings; the collapsed sidebar", async () => {
    const replies = [
      { text: "Disk is full", assistant_ui: fixture("spa_full"), message_id: "m1" },
      {
        text: "Freed",
        assistant_ui: { ...fixture("done"), summary: "Freed 7.6 GB of caches, see <https://support.example.test/trash>. Read [how to free up storage](https://support.example.test/storage)." },
        message_id: "m2",
      },
      { text: "Which printer?", assistant_ui: fixture("question_options"), message_id: "m3" },
    ];
    let n = 0;
    let release: (v: unknown) => void = () => {};
    bridge = new ScreenBridge({
      list_sessions: sessions,
      send_message_v2: () => (n < replies.length ? replies[n++] : new Promise((r) => (release = r))),
      approve_action: () => true,
    });
    const page = await bridge.open(browser, "/index.html", { "tolk-theme": theme });
    const found: Record<string, string[]> = {};
    const check = async (screen: string) => {
      const v = await violations(page);
      if (v.length) found[screen] = v;
    };
    const composer = page.getByRole("textbox").first();
    await composer.waitFor();
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("light"))).toBe(theme === "light");
    await page.getByRole("button", { name: /Actions for/ }).first().waitFor();
    await check("empty chat");

    for (const [i, text] of ["My disk is full", "ok", "print"].entries()) {
      await composer.fill(text);
      await composer.press("Enter");
      await page.waitForFunction((k) => document.querySelectorAll(".chat-card").length >= k, i + 1);
    }
    await page.locator("[data-kind=user_question]").waitFor();
    await page.locator("[data-kind=done] a").first().waitFor();
    await check("chat with cards");

    await composer.fill("clear it");
    await composer.press("Enter");
    await page.locator(".working-card").waitFor();
    await bridge.emit("approval-request", {
      approval_id: "a1",
      tool_name: "shell_run",
      description: "Runs a shell command",
      parameters: { command: "rm -rf ~/Library/Caches/com.example", reason: "Clear the cache" },
      reason: "Clear the cache",
      elevates: false,
    });
    await page.getByRole("dialog").waitFor();
    await check("approval dialog");
    await page.getByRole("button", { name: "Go ahead" }).click();
    release({ text: "Done", assistant_ui: fixture("done"), message_id: "m4" });

    await page.getByRole("button", { name: "Actions for “Wi-Fi keeps dropping!”" }).click();
    await page.getByRole("menu").waitFor();
    await check("history menu");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await page.getByText(/Version 1\.55\.0/).waitFor();
    await check("settings");

    await page.getByRole("button", { name: "Hide sidebar" }).click();
    await page.getByRole("navigation").getByRole("button", { name: "New chat" }).waitFor();
    await check("collapsed sidebar");

    expect(found).toEqual({});
  });

  it("the first-run flow: the upgrade offer, welcome, pick, scan and the reveal", async () => {
    let finish: (v: unknown) => void = () => {};
    let upgrade = true;
    bridge = new ScreenBridge({
      updater_check: () => (upgrade ? "1.56.0" : null),
      updater_download: () => Promise.reject("offline"),
      get_diagnosis_partial: () => null,
      get_diagnosis: () => new Promise((r) => (finish = r)),
    });
    const page = await bridge.open(browser, "/index.html", { "tolk-theme": theme }, { probe: true });
    const found: Record<string, string[]> = {};
    const check = async (screen: string) => {
      const v = await violations(page);
      if (v.length) found[screen] = v;
    };
    await page.getByRole("button", { name: "Upgrade & continue" }).waitFor();
    await check("upgrade offer");
    upgrade = false;
    await page.getByRole("button", { name: "Upgrade & continue" }).click();
    await page.getByRole("button", { name: "Get started" }).waitFor();
    await check("welcome");
    await page.getByRole("button", { name: "Get started" }).click();
    await page.getByRole("radiogroup").waitFor();
    await check("pick");
    await page.getByRole("button", { name: "Look into it" }).click();
    await page.getByRole("heading", { name: "Finding out what's going on…" }).waitFor();
    await check("scan");
    finish(diagnosis("slow"));
    await page.getByRole("button", { name: "Fix the slowness" }).waitFor();
    await check("reveal");
    expect(found).toEqual({});
  });

  it("the first-run flow's free-form card", async () => {
    bridge = new ScreenBridge({ get_diagnosis: () => null });
    const page = await bridge.open(browser, "/index.html", { "tolk-theme": theme }, { probe: true });
    await page.getByRole("button", { name: "Get started" }).click();
    await page.getByRole("radio", { name: /^Something else/ }).click();
    await page.getByRole("button", { name: "Tell Tolk" }).click();
    await page.getByRole("button", { name: "Send" }).waitFor();
    expect(await violations(page)).toEqual([]);
  });
});

/**
 * The contrast of what matches `selector` against the colour behind it, lowest first: the
 * border of a control or its focus ring against what it sits on, or an empty field's hint
 * against the field. No ring counts as failing.
 */
async function lowestContrast(page: Page, selector: string, part: "border" | "outline" | "placeholder"): Promise<number> {
  return page.evaluate(
    ([sel, what]) => {
      const rgba = (text: string) => {
        const n = (text.match(/[\d.]+/g) ?? []).map(Number);
        return { r: n[0] ?? 0, g: n[1] ?? 0, b: n[2] ?? 0, a: n[3] ?? 1 };
      };
      const over = (top: ReturnType<typeof rgba>, under: ReturnType<typeof rgba>) => ({
        r: top.r * top.a + under.r * (1 - top.a),
        g: top.g * top.a + under.g * (1 - top.a),
        b: top.b * top.a + under.b * (1 - top.a),
        a: 1,
      });
      // The colour behind an element: its own background and every one under it, composed.
      const behind = (el: Element | null): ReturnType<typeof rgba> => {
        const layers: ReturnType<typeof rgba>[] = [];
        for (let at = el; at; at = at.parentElement) {
          const c = rgba(getComputedStyle(at).backgroundColor);
          if (c.a > 0) layers.push(c);
          if (c.a >= 1) break;
        }
        return layers.reduceRight((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
      };
      const lum = (c: ReturnType<typeof rgba>) => {
        const f = (v: number) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
      };
      const ratio = (a: ReturnType<typeof rgba>, b: ReturnType<typeof rgba>) => {
        const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      };
      const els = [...document.querySelectorAll(sel)];
      if (els.length === 0) return 0;
      return Math.min(
        ...els.map((el) => {
          if (what === "placeholder") {
            const back = behind(el);
            return ratio(over(rgba(getComputedStyle(el, "::placeholder").color), back), back);
          }
          if (what === "outline") {
            const style = getComputedStyle(el);
            if (style.outlineStyle === "none" || parseFloat(style.outlineWidth) < 2) return 0;
            const back = behind(el.parentElement);
            return ratio(over(rgba(style.outlineColor), back), back);
          }
          // A control the engine draws paints its own border, whatever the style says: in the
          // window's engine that border is far fainter than in this one, so it counts as failing.
          if (getComputedStyle(el).appearance !== "none") return 0;
          const back = behind(el.parentElement);
          return ratio(over(rgba(getComputedStyle(el).borderTopColor), back), back);
        }),
      );
    },
    [selector, part] as const,
  );
}

describe.each(["dark", "light"])("control contrast in the %s theme", (theme) => {
  it("unticked boxes, radio buttons and the focused composer's ring reach 3:1, the composer's and the search's hints 4.5:1", async () => {
    const replies = [
      { text: "Which printer?", assistant_ui: fixture("question_options"), message_id: "m1" },
      { text: "What should go?", assistant_ui: fixture("question_checklist"), message_id: "m2" },
    ];
    let n = 0;
    bridge = new ScreenBridge({ send_message_v2: () => replies[Math.min(n++, replies.length - 1)], list_knowledge: () => KNOWLEDGE });
    const page = await bridge.open(browser, "/index.html", { "tolk-theme": theme });
    const composer = page.getByRole("textbox").first();
    await composer.waitFor();
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("light"))).toBe(theme === "light");
    expect(await lowestContrast(page, ".composer-input", "placeholder")).toBeGreaterThanOrEqual(4.5);
    await composer.focus();
    expect(await lowestContrast(page, ".composer:has(.composer-input:focus)", "outline")).toBeGreaterThanOrEqual(3);

    for (const text of ["print", "clean"]) {
      await composer.fill(text);
      await composer.press("Enter");
      await page.waitForFunction((k) => document.querySelectorAll("[data-kind=user_question]").length >= k, n);
    }
    await page.locator("input[type=checkbox]").first().waitFor();
    await expect.poll(() => page.locator("input[type=radio]").count()).toBeGreaterThan(0);
    expect(await lowestContrast(page, "input[type=radio]:not(:checked)", "border")).toBeGreaterThanOrEqual(3);
    expect(await lowestContrast(page, "input[type=checkbox]:not(:checked)", "border")).toBeGreaterThanOrEqual(3);

    await page.getByRole("button", { name: "Knowledge", exact: true }).click();
    await page.locator(".kn-search input").waitFor();
    expect(await lowestContrast(page, ".kn-search input", "placeholder")).toBeGreaterThanOrEqual(4.5);
  });
});
