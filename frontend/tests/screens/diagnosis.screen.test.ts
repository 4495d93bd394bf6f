// The quick diagnosis card in a real page: each of its six shapes drawn from the core's own
// answers (tests/fixtures/diagnosis), the checks that send a card to the honest fallback,
// and the guards for figures no Mac should report.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { useChromium, diagnosisFixture, keepScreenshot } from "./screen";
import { ScreenBridge } from "./bridge";

let bridge: ScreenBridge;
let page: Page;
const browser = useChromium(() => bridge);

const card = () => page.locator(".dx-card");
const handed = () => page.evaluate(() => (window as any).__diagnosisHarness.handed);
const row = (id: string) => page.locator(`[data-row="${id}"]`);
const width = (selector: string) => page.locator(selector).evaluate((el) => (el as HTMLElement).style.width);

async function open(answers: Record<string, string | null> = {}) {
  bridge = new ScreenBridge({
    get_diagnosis: ({ problem }) => (problem in answers ? answers[problem] : diagnosisFixture(problem)),
    get_diagnosis_partial: ({ problem }) => (problem === "slow" ? diagnosisFixture("slow_partial") : null),
  });
  page = await bridge.open(browser(), "/tests/screens/diagnosis-harness.html");
  await page.waitForFunction(() => (window as any).__diagnosisHarness !== undefined);
}

const load = (problem: string, initialText?: string) =>
  page.evaluate(([p, t]) => (window as any).__diagnosisHarness.load(p, t), [problem, initialText] as const);
const show = (value: Record<string, unknown>) => page.evaluate((c) => (window as any).__diagnosisHarness.show(c), value);
const slowCard = () => JSON.parse(diagnosisFixture("slow"));

describe("the six shapes, from the core's answers", () => {
  const shapes: [string, string, string[]][] = [
    ["slow", "vitals", ["The diagnosis", "What's bogging your Mac down.", "8.1 / 16 GB", "Mail is the biggest draw — 2 GB", "1 GB has spilled to swap — memory is under pressure", "8 cores active", "1 apps"]],
    ["storage", "ranked", ["Here's where your storage stands.", "294 GB", "used on your system disk", "63% full, with 172 GB still available"]],
    ["wifi", "chain", ["Your connection is reachable.", "Your Mac", "Internet", "-58 dBm", "sharing the airwaves nearby"]],
    ["security", "scorecard", ["Disk encryption", "Firewall", "Off", "1 of 4 are already in good shape"]],
    ["startup", "scorecard", ["Let's check what launches at startup.", "Startup programs", "Review"]],
    ["backup", "one_fact", ["Your Mac isn't backed up.", "No Time Machine backups found.", "iCloud Drive is off", "Your files are all intact right now"]],
    ["other", "free_form", ["Tell me what's going on.", "In your own words", "Stays on your Mac", "A device won't connect"]],
  ];
  it.each(shapes)("%s draws the %s shape", async (problem, shape, texts) => {
    await open();
    await load(problem);
    await expect.poll(() => card().getAttribute("data-shape")).toBe(shape);
    const shown = (await card().textContent()) ?? "";
    for (const t of texts) expect(shown).toContain(t);
    expect(shown).not.toMatch(/NaN|undefined|null|Infinity/);
    if (shape !== "free_form") {
      await expect.poll(() => card().locator(".dx-cta").textContent()).toBe(JSON.parse(diagnosisFixture(problem)).cta + " ");
      await expect.poll(() => card().locator(".dx-fine").textContent()).toContain("Preliminary scan · nothing changes without your OK");
      await card().locator(".dx-cta").click();
      await expect.poll(() => handed()).toEqual([{ kind: "action" }]);
    } else {
      await expect.poll(() => card().locator(".dx-eyebrow").count()).toBe(0);
    }
    await keepScreenshot(card(), `diagnosis-${problem}`);
  });

  it("vitals: the memory bar splits the top app from the rest; a partial card reads until the final one replaces it", async () => {
    await open();
    await load("slow");
    // 8.1 of 16 GB is 51 %, of which Mail's 2 GB is 13 %.
    expect(await width("[data-row=memory] .dx-bar-top")).toBe("13%");
    expect(await width("[data-row=memory] .dx-bar-rest")).toBe("38%");
    await expect.poll(() => row("cpu").locator(".dx-core").count()).toBe(8);
    await expect.poll(() => row("cpu").locator(".dx-core.pinned").count()).toBe(0);

    const partial = JSON.parse(diagnosisFixture("slow_partial"));
    partial.cpu.measure = "unknown";
    await show(partial);
    await expect.poll(() => row("cpu").locator(".dx-meter-value").textContent()).toBe("Reading…");
    await expect.poll(() => row("cpu").locator(".dx-meter-caption").textContent()).toBe("Still checking what's running");
    await expect.poll(() => row("startup").locator(".dx-meter-value").textContent()).toBe("Reading…");
    await expect.poll(() => row("startup").locator(".dx-meter-caption").textContent()).toBe("Still counting what launches at login");
    await expect.poll(() => row("cpu").locator(".dx-core").count()).toBe(0);
    await keepScreenshot(card(), "diagnosis-slow-partial");
    await show(slowCard());
    await expect.poll(() => row("cpu").locator(".dx-meter-value").textContent()).toBe("8 cores active");
    await expect.poll(() => row("startup").locator(".dx-meter-value").textContent()).toBe("1 apps");
  });

  it("vitals by the figures: shares, pinned cores, swap and startup cells", async () => {
    await open();
    const cases: [string, (c: any) => void, () => Promise<void>][] = [
      [
        "14.5 of 16 GB with a 9.1 GB top app",
        (c) => Object.assign(c.memory, { usedGb: 14.5, totalGb: 16, topApp: { name: "Safari", gb: 9.1 } }),
        async () => {
          expect(await width("[data-row=memory] .dx-bar-top")).toBe("57%");
          expect(await width("[data-row=memory] .dx-bar-rest")).toBe("34%");
          await expect.poll(() => row("memory").locator(".dx-legend").textContent()).toBe(" Safari Everything else");
        },
      ],
      [
        "a pinned core with its share",
        (c) => Object.assign(c.cpu, { pinnedBy: "mds_stores", pinnedPct: 143 }),
        async () => {
          await expect.poll(() => row("cpu").locator(".dx-meter-value").textContent()).toBe("143% CPU");
          await expect.poll(() => row("cpu").locator(".dx-meter-caption").textContent()).toBe("mds_stores is looping in the background");
          await expect.poll(() => row("cpu").locator(".dx-core").nth(2).getAttribute("class")).toContain("pinned");
        },
      ],
      [
        "one core, pinned without a share",
        (c) => Object.assign(c.cpu, { cores: 1, pinnedBy: "backupd" }),
        async () => {
          await expect.poll(() => row("cpu").locator(".dx-meter-value").textContent()).toBe("1 of 1 cores pinned");
          await expect.poll(() => row("cpu").locator(".dx-core.pinned").count()).toBe(1);
        },
      ],
      [
        "no swap used, nothing at login, junk to clear",
        (c) => {
          c.memory.swap = { usedGb: 0, measure: "ok" };
          c.startup.count = 0;
          c.reclaimableGb = 3.2;
        },
        async () => {
          await expect.poll(() => row("memory").locator(".dx-swap").textContent()).toBe("Nothing has spilled to swap — memory is keeping up");
          await expect.poll(() => row("startup").locator(".dx-meter-caption").textContent()).toBe("Nothing extra launches at login");
          await expect.poll(() => card().locator(".dx-good-news").textContent()).toBe("3.2 GB of junk I can also clear — caches, logs, old installers");
        },
      ],
      [
        "forty login items",
        (c) => (c.startup.count = 40),
        async () => {
          await expect.poll(() => row("startup").locator(".dx-startup-cells span").count()).toBe(16);
          await expect.poll(() => row("startup").locator(".dx-startup-cells span.plain").count()).toBe(11);
        },
      ],
    ];
    for (const [name, change, check] of cases) {
      const c = slowCard();
      change(c);
      await show(c);
      try {
        await check();
      } catch (error) {
        throw new Error(`${name}: ${error}`);
      }
    }
  });

  it("figures no Mac reports still draw sanely: a total of 0 GB, and core counts out of range", async () => {
    await open();
    const cases: [string, (c: any) => void, string, string, number][] = [
      ["total 0 GB", (c) => Object.assign(c.memory, { totalGb: 0, topApp: null }), "memory", "Live memory", 0],
      ["total 0 GB with a top app", (c) => Object.assign(c.memory, { totalGb: 0 }), "memory", "2 GB top app", 0],
      ["100000 cores", (c) => (c.cpu.cores = 100_000), "cpu", "100000 cores active", 64],
      ["0 cores", (c) => (c.cpu.cores = 0), "cpu", "8 cores active", 8],
      ["-4 cores", (c) => (c.cpu.cores = -4), "cpu", "8 cores active", 8],
      ["cores as text", (c) => (c.cpu.cores = "lots"), "cpu", "8 cores active", 8],
    ];
    for (const [name, change, id, value, parts] of cases) {
      const c = slowCard();
      change(c);
      await show(c);
      await expect.poll(() => row(id).locator(".dx-meter-value").textContent(), { message: name }).toBe(value);
      const drawn = id === "cpu" ? ".dx-core" : ".dx-bar span";
      await expect.poll(() => row(id).locator(drawn).count(), { message: name }).toBe(parts);
      const text = (await card().textContent()) ?? "";
      expect(text, name).not.toMatch(/NaN|Infinity|undefined/);
      // Nothing spills out of the card.
      await expect.poll(() => card().evaluate((el) => el.scrollWidth <= el.clientWidth + 1), { message: name }).toBe(true);
    }
    const c = slowCard();
    c.cpu.cores = 100_000;
    c.cpu.pinnedBy = "kernel_task";
    await show(c);
    await expect.poll(() => row("cpu").locator(".dx-meter-value").textContent()).toBe("1 of 100000 cores pinned");
    await keepScreenshot(card(), "diagnosis-extreme-cores");
  });
});

describe("cards that fail the checks, and placeholders", () => {
  it("a wrong problem, a broken chain or unreadable text gives the fallback with one warning", async () => {
    const wifi = JSON.parse(diagnosisFixture("wifi"));
    wifi.hops = wifi.hops.slice(0, 4);
    await open({ storage: diagnosisFixture("backup"), wifi: JSON.stringify(wifi), backup: "{not json" });
    const warnings: string[] = [];
    page.on("console", (m) => {
      if (m.type() === "warning") warnings.push(m.text());
    });
    for (const problem of ["storage", "wifi", "backup"]) {
      warnings.length = 0;
      await load(problem);
      await expect.poll(() => card().getAttribute("data-shape"), { message: problem }).toBe("free_form");
      await expect.poll(() => card().locator("textarea").getAttribute("placeholder")).toBe("e.g. my Mac restarts at random, usually when I open Mail…");
      await expect.poll(() => warnings, { message: problem }).toEqual(["[diagnosis] report failed validation; using honest fallback"]);
    }
    await expect.poll(() => card().locator(".dx-chip").allTextContents()).toEqual([
      " It restarts on its own",
      " An app keeps crashing",
      " Something looks off",
      " A device won't connect",
    ]);
  });

  it("placeholders are never shown as facts", async () => {
    await open();
    const security = JSON.parse(diagnosisFixture("security"));
    for (const r of security.rows) r.tone = "unknown";
    await show(security);
    await expect.poll(() => card().locator(".dx-score-label").allTextContents()).toEqual(["Security posture"]);
    await expect.poll(() => card().locator(".dx-pill").textContent()).toBe("Review");

    const security2 = JSON.parse(diagnosisFixture("security"));
    security2.rows[0].status = "—";
    security2.rows[1].status = " ";
    await show(security2);
    await expect.poll(() => card().locator(".dx-score-label").allTextContents()).toEqual(["Login items", "Firewall"]);

    const backup = JSON.parse(diagnosisFixture("backup"));
    backup.lastBackupLabel = "Couldn't read Time Machine status";
    backup.explanation = "Status unknown";
    backup.secondary[1].tone = "unknown";
    await show(backup);
    await expect.poll(() => card().locator(".dx-fact-label").textContent()).toBe("Backup history needs a closer look.");
    await expect.poll(() => card().locator(".dx-fact-explanation").textContent()).toBe("I can check Time Machine destinations and cloud coverage from here.");
    await expect.poll(() => card().locator(".dx-secondary-item").count()).toBe(1);

    const wifi = JSON.parse(diagnosisFixture("wifi"));
    wifi.secondary[0].big = "—";
    wifi.secondary[1].tone = "unknown";
    wifi.hops[2].status = "fail";
    wifi.hops[3].status = "unknown";
    await show(wifi);
    await expect.poll(() => card().locator(".dx-secondary-item").count()).toBe(0);
    await expect.poll(() => card().locator(".dx-hop").evaluateAll((els) => els.map((e) => e.getAttribute("data-status")))).toEqual([
      "ok",
      "ok",
      "fail",
      "dim",
      "ok",
    ]);
    await expect.poll(() => card().locator(".dx-connector.ok").count()).toBe(2);

    const storage = JSON.parse(diagnosisFixture("storage"));
    storage.rows = [];
    storage.totalReclaimableGb = 12;
    await show(storage);
    await expect.poll(() => card().locator(".dx-ranked-value").textContent()).toBe("12 GB");
    await expect.poll(() => card().locator(".dx-ranked-label").textContent()).toBe("System disk status");
    expect(await width(".dx-impact span")).toBe("20%");
  });

  it("card text stays text", async () => {
    await open();
    const hostile = '<img src=x onerror="window.pwned=1"><b>bold</b>';
    const c = JSON.parse(diagnosisFixture("security"));
    c.headline = { lead: hostile };
    c.rows[0].label = hostile;
    await show(c);
    await expect.poll(() => page.locator("#root img, #root b").count()).toBe(0);
    await expect.poll(() => card().locator(".dx-headline").textContent()).toBe(hostile);
    await expect.poll(() => page.evaluate(() => (window as any).pwned)).toBeUndefined();
  });
});

describe("the free-form box", () => {
  it("chips fill the box; Enter sends the trimmed text, but not while an input method is composing", async () => {
    await open();
    await load("other");
    const box = card().locator("textarea");
    await expect.poll(() => box.evaluate((el) => el === document.activeElement)).toBe(true);
    const send = card().getByRole("button", { name: "Send" });
    await expect.poll(() => send.evaluate((el) => getComputedStyle(el).opacity)).toBe("0.55");
    await send.click();
    await box.press("Enter");
    await expect.poll(() => handed()).toEqual([]);

    await card().getByRole("button", { name: "An app keeps crashing" }).click();
    await expect.poll(() => box.inputValue()).toBe("An app keeps crashing");
    await expect.poll(() => box.evaluate((el) => el === document.activeElement)).toBe(true);
    await expect.poll(() => send.evaluate((el) => getComputedStyle(el).opacity)).toBe("1");

    // An input method's Enter confirms its candidate; the box keeps the text.
    await box.evaluate((el) => {
      el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", isComposing: true, bubbles: true, cancelable: true }));
      el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 229, bubbles: true, cancelable: true }));
    });
    await box.press("Shift+Enter");
    await expect.poll(() => handed()).toEqual([]);
    await box.fill("  my fan is loud  ");
    await box.press("Enter");
    await expect.poll(() => handed()).toEqual([{ kind: "text", text: "my fan is loud" }]);
    await send.click();
    await expect.poll(() => handed()).toEqual([
      { kind: "text", text: "my fan is loud" },
      { kind: "text", text: "my fan is loud" },
    ]);
  });

  it("starts from the given text, and each chip's icon follows its words", async () => {
    await open();
    await load("other", "it keeps beeping");
    await expect.poll(() => card().locator("textarea").inputValue()).toBe("it keeps beeping");
    const chips = ["My Mac won't turn on", "Apps freeze", "Bluetooth drops", "Everything is sluggish", "Disk is full", "Weird noise"];
    const c = JSON.parse(diagnosisFixture("other"));
    c.chips = chips;
    await show(c);
    const icons = await card()
      .locator(".dx-chip svg")
      .evaluateAll((els) => els.map((e) => e.innerHTML));
    expect(new Set(icons).size).toBe(6);
  });
});
