// The first-run flow in the built page: a fresh install (no session, no history) lands in it,
// and the page's clock moves only when a test says so. The core's diagnosis answers are the
// dispatcher's own (tests/fixtures/diagnosis). Each screen is kept as a picture under
// .screen-artifacts.
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { held, useChromium, until } from "./screen";
import { DIST_DIR, ScreenBridge, type Handler } from "./bridge";

let bridge: ScreenBridge;
const browser = useChromium(() => bridge);

const ARTIFACTS = join(DIST_DIR, "..", ".screen-artifacts");
beforeAll(() => mkdirSync(ARTIFACTS, { recursive: true }));
const keep = (page: Page, name: string) => page.screenshot({ path: join(ARTIFACTS, `onboarding-${name}.png`) });

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "tests", "fixtures", "diagnosis");
/** The core's answer text for a problem. */
const answer = (name: string): string => JSON.parse(readFileSync(join(FIXTURES, `${name}.json`), "utf8"));
/** The core's card for a problem with some fields replaced, as answer text. */
const answerWith = (name: string, over: Record<string, unknown>) => JSON.stringify({ ...JSON.parse(answer(name)), ...over });

const reply = (text: string) => ({ text, assistant_ui: null, message_id: "m1" });

async function open(handlers: Record<string, Handler> = {}, storage: Record<string, string> = {}) {
  bridge = new ScreenBridge({
    get_diagnosis_partial: () => null,
    get_diagnosis: ({ problem }) => answer(problem),
    send_message_v2: () => reply("Let's dig in."),
    set_seed_context: () => null,
    ...handlers,
  });
  const page = await bridge.open(browser(), "/index.html", storage, { probe: true });
  await page.locator(".onboarding[data-step]").waitFor();
  // The chat takes the seed at once; what was written is kept aside to be read here.
  await page.evaluate(() => {
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key: string, value: string) {
      if (key === "tolk.pendingSeed") (window as any).__seedWritten = value;
      return set.call(this, key, value);
    };
  });
  await page.clock.runFor(400); // the splash fades out
  return page;
}

const step = (page: Page) => page.locator(".onboarding").getAttribute("data-step");
const card = (page: Page) => page.locator(".onboarding .dx-card");
/** The card's texts, one a line, for matching what it says and what it must not say. */
const cardText = async (page: Page) => (await card(page).innerText()).split("\n").map((line) => line.trim()).filter(Boolean);
const writtenSeed = async (page: Page) => {
  await page.waitForFunction(() => (window as any).__seedWritten !== undefined);
  return JSON.parse(await page.evaluate(() => (window as any).__seedWritten));
};

async function pickProblem(page: Page, title: string, button = "Look into it") {
  await page.getByRole("button", { name: "Get started" }).click();
  await page.getByRole("radio", { name: new RegExp(`^${title}`) }).click();
  await page.getByRole("button", { name: button }).click();
}

/**
 * Starts the scan with the page's clock held: the installed clock otherwise flows with the
 * wall clock, and a loaded machine would carry it past the moment under test. The scan's
 * timers start within the first 100 ms after the click (the page's effects run on its frames).
 */
async function startScan(page: Page, button = "Look into it") {
  // Held a little ahead of the page's time, which a loaded machine carries on meanwhile;
  // nothing on the choice screen waits on the clock.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 3_000);
  await page.getByRole("button", { name: button }).click();
  await page.clock.runFor(100);
  await until(() => bridge.argsOf("get_diagnosis").length === 1, "the probe asked");
}

describe("onboarding", () => {
  it("welcome, pick, scan, and at 2.6 s the reveal of the core's answer, whose button starts the first chat", async () => {
    const page = await open();
    await until(() => bridge.tracked("app_ready").length > 0, "app_ready tracked");
    await expect.poll(() => bridge.tracked("app_ready")).toEqual(["onboarding"]);

    await expect.poll(() => page.locator(".onboarding-step").innerText()).toBe(
      "Mac slow, hot, or acting weird?\nTolk finds the cause in 60\u00a0seconds.\n\n" +
        "Tell Tolk what's happening — it reads your real Mac, names what's actually wrong, and fixes it with you.\n\nGet started",
    );
    await keep(page, "welcome");
    await page.getByRole("button", { name: "Get started" }).click();

    const tiles = page.getByRole("radio");
    await expect.poll(() => page.locator(".tile-title").allTextContents()).toEqual([
      "It's slow",
      "It's full",
      "Network issues",
      "Feels unsafe",
      "Not backed up",
      "Something else",
    ]);
    await expect.poll(() => tiles.first().getAttribute("aria-checked")).toBe("true");
    await page.getByRole("radio", { name: /^Something else/ }).click();
    await page.getByRole("button", { name: "Tell Tolk" }).waitFor();
    await page.getByRole("radio", { name: /^It's slow/ }).click();
    await page.getByText("Tolk reads your Mac first — nothing is deleted or sent anywhere without your OK.").waitFor();
    await keep(page, "pick");
    await startScan(page);

    await page.getByRole("heading", { name: "Finding out what's going on…" }).waitFor();
    await expect.poll(() => bridge.argsOf("get_diagnosis")).toEqual([{ problem: "slow" }]);
    await expect.poll(() => bridge.argsOf("get_diagnosis_partial")).toEqual([{ problem: "slow" }]);
    await keep(page, "scan");
    await page.clock.runFor(2_400);
    await expect.poll(() => step(page)).toBe("scan");
    await page.clock.runFor(200);
    await page.getByRole("heading", { name: "What's bogging your Mac down." }).waitFor();
    await page.clock.resume();
    await expect.poll(() => card(page).getAttribute("data-shape")).toBe("vitals");
    await expect.poll(() => cardText(page)).toEqual(
      expect.arrayContaining([
        "8.1 / 16 GB",
        "Mail is the biggest draw — 2 GB",
        "1 GB has spilled to swap — memory is under pressure",
        "1 apps",
        "Preliminary scan · nothing changes without your OK",
      ]),
    );
    await keep(page, "reveal");

    await page.getByRole("button", { name: "Fix the slowness", exact: true }).click();
    const seed = await writtenSeed(page);
    expect(seed.message).toBe("My Mac feels slow");
    expect(seed.context).toBe(
      "The user came in because their Mac feels slow. A quick scan found:\n" +
        "- [watch] 2 GB — Mail is your biggest memory draw (8.1 of 16 GB in use)\n" +
        "- [watch] 1 GB — paged to disk — memory is under pressure (spilling to disk slows everything down)\n" +
        "- [ok] 1 — apps launch at login (loading on startup, mostly unused)",
    );
    expect(seed.findings).toHaveLength(3);
    const lifetime = seed.expiresAt - (await page.evaluate(() => Date.now()));
    expect(lifetime).toBeGreaterThan(3_500_000);
    expect(lifetime).toBeLessThanOrEqual(3_600_000);

    // The main layout takes over and the first chat starts from the seed.
    await page.getByRole("navigation").waitFor();
    await page.getByText("Let's dig in.").waitFor();
    await expect.poll(() => bridge.argsOf("send_message_v2").map((a) => a.message)).toEqual(["My Mac feels slow"]);
    await expect.poll(() => bridge.argsOf("set_seed_context").map((a) => a.context)).toEqual([seed.context]);
    await page.getByText("Here's what I found taking a look at your Mac.").waitFor();
    await keep(page, "first-chat");

    await expect.poll(() => bridge.tracked("onboarding_step")).toEqual(["welcome", "pick", "scan", "reveal"]);
    await expect.poll(() => bridge.tracked("reveal_shown")).toEqual(["slow"]);
    await expect.poll(() => bridge.tracked("fix_it")).toEqual(["slow"]);
    const shown = bridge.tracked("reveal_diagnosis").map((d) => JSON.parse(d!));
    expect(shown.map(({ problem, source, partial, final }) => ({ problem, source, partial, final }))).toEqual([
      { problem: "slow", source: "probe", partial: false, final: true },
    ]);
    expect(shown[0].report.shape).toBe("vitals");
  });

  const fallbacks: [string, Handler, number][] = [
    ["no answer by the 10 s ceiling", () => new Promise(() => {}), 10_000],
    ["a failed probe", () => Promise.reject("get_diagnosis failed"), 2_600],
  ];
  it.each(fallbacks)("%s: the free-form card, whose words alone start the chat", async (_name, probe, revealAt) => {
    const page = await open({ get_diagnosis: probe });
    await page.getByRole("button", { name: "Get started" }).click();
    await startScan(page);
    await page.clock.runFor(revealAt - 200);
    await expect.poll(() => step(page)).toBe("scan");
    await page.clock.runFor(200);
    await page.getByRole("heading", { name: "Tell me what's going on." }).waitFor();
    await page.clock.resume();
    if (revealAt === 10_000) await keep(page, "reveal-fallback");
    const box = page.getByRole("textbox");
    await expect.poll(() => box.evaluate((el) => el === document.activeElement)).toBe(true);
    await box.press("Enter"); // blank: nothing happens
    await page.getByRole("button", { name: "It restarts on its own" }).click();
    await expect.poll(() => box.inputValue()).toBe("It restarts on its own");
    await box.fill("  It restarts when I open Mail  ");
    await page.getByRole("button", { name: "Send" }).click();
    const seed = await writtenSeed(page);
    expect(Object.keys(seed).sort()).toEqual(["expiresAt", "message"]);
    expect(seed.message).toBe("It restarts when I open Mail");
    await until(() => bridge.argsOf("send_message_v2").length === 1, "the chat sends it");
    await expect.poll(() => bridge.argsOf("send_message_v2")[0].message).toBe("It restarts when I open Mail");
    await expect.poll(() => bridge.argsOf("set_seed_context")).toEqual([]);
    await until(() => bridge.tracked("reveal_diagnosis").length === 1, "the reveal tracked");
    expect(JSON.parse(bridge.tracked("reveal_diagnosis")[0]!)).toMatchObject({ source: "fallback", report: { shape: "free_form" } });
  });

  it("reveals the early card at 2.6 s and redraws it in place when the final card comes", async () => {
    let finish: (v: unknown) => void = () => {};
    const page = await open({
      get_diagnosis_partial: () => answer("slow_partial"),
      get_diagnosis: () => new Promise((r) => (finish = r)),
    });
    await pickProblem(page, "It's slow");
    await until(() => bridge.argsOf("get_diagnosis_partial").length === 1, "the early probe asked");
    await page.clock.runFor(2_600);
    await page.locator(".onboarding .dx-card[data-partial=true]").waitFor();
    await expect.poll(() => cardText(page)).toEqual(expect.arrayContaining(["8.1 GB is active right now", "Still counting what launches at login"]));
    finish(answer("slow"));
    await page.getByText("Mail is the biggest draw — 2 GB").waitFor();
    await expect.poll(() => card(page).getAttribute("data-partial")).toBeNull();
    await until(() => bridge.tracked("reveal_diagnosis").length === 2, "the redrawn reveal tracked");
    const shown = bridge.tracked("reveal_diagnosis").map((d) => JSON.parse(d!));
    expect(shown.map(({ partial, final }) => ({ partial, final }))).toEqual([
      { partial: true, final: false },
      { partial: false, final: true },
    ]);
  });

  it("from the keyboard, each screen that follows a press takes the focus onto its first control", async () => {
    const turn = held<unknown>();
    const page = await open({ send_message_v2: () => turn.promise });
    // What has the focus: the page itself, or a control by its name (a tile by its problem).
    const focused = () =>
      page.evaluate(() => {
        const a = document.activeElement as HTMLElement | null;
        if (!a || a === document.body) return "the page";
        return a.dataset.problem ? `tile ${a.dataset.problem}, checked ${a.getAttribute("aria-checked")}` : a.getAttribute("aria-label") || a.textContent!.trim();
      });
    await page.getByRole("button", { name: "Get started" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(focused).toBe("tile slow, checked true");

    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 3_000);
    await page.getByRole("button", { name: "Look into it" }).focus();
    await page.keyboard.press("Enter");
    await page.clock.runFor(100);
    await until(() => bridge.argsOf("get_diagnosis").length === 1, "the probe asked");
    await page.clock.runFor(2_600);
    await page.getByRole("heading", { name: "What's bogging your Mac down." }).waitFor();
    await page.clock.resume();
    await expect.poll(focused).toBe("Fix the slowness");

    // The main layout: its first control, until the first reply hands the focus to the composer.
    await page.keyboard.press("Enter");
    await page.getByRole("navigation").waitFor();
    await until(() => bridge.argsOf("send_message_v2").length === 1, "the seed sent");
    await expect.poll(focused).toBe("Hide sidebar");
    turn.release(reply("Let's dig in."));
    await page.getByText("Let's dig in.").waitFor();
    await expect.poll(focused).toBe("What's broken? Tell Tolk and hit go.");
  });

  it("choosing something else skips the scan", async () => {
    const page = await open();
    await pickProblem(page, "Something else", "Tell Tolk");
    await page.getByRole("heading", { name: "Tell me what's going on." }).waitFor();
    await expect.poll(() => bridge.argsOf("get_diagnosis")).toEqual([]);
    await until(() => bridge.tracked("onboarding_step").length === 3, "the steps tracked");
    await expect.poll(() => bridge.tracked("onboarding_step")).toEqual(["welcome", "pick", "reveal"]);
  });

  // What the core could not measure is never shown as a fact; the hand-off follows the findings table.
  const honesty: [string, string, string, string[], string][] = [
    [
      "one reading of a busy process",
      "It's slow",
      answerWith("slow", { cpu: { cores: 8, measure: "warn", pinnedBy: "spin", pinnedPct: 85 }, memory: { measure: "unknown" }, startup: { count: null, measure: "unknown" } }),
      ["85% CPU", "spin is looping in the background", "Live memory", "Login items"],
      "The user came in because their Mac feels slow. A quick scan found:\n- [issue] 85% — spin is burning CPU (sustained, more than a full core)",
    ],
    [
      "a backup history that could not be read",
      "Not backed up",
      answerWith("backup", {
        state: "unknown",
        lastBackupLabel: "Couldn't read backup history",
        explanation: "unknown",
        secondary: [{ icon: "cloud", label: "iCloud Drive", detail: "unknown", tone: "unknown" }],
      }),
      ["Backup history needs a closer look.", "I can check Time Machine destinations and cloud coverage from here."],
      "The user came in because their Mac might not be backed up. The scan ran but could not determine the details below — they are placeholders on the card, not measurements:\n" +
        "- [issue] Backup history needs a closer look (Check Time Machine destinations and cloud coverage)\n" +
        "Treat none of the above as fact about this machine. Verify anything you intend to act on or mention by actually reading the system first, and lead with what you find.",
    ],
  ];
  it.each(honesty)("%s is shown and handed on as what it is", async (_name, tile, core, shown, context) => {
    const page = await open({ get_diagnosis: () => core });
    await pickProblem(page, tile);
    await until(() => bridge.argsOf("get_diagnosis").length === 1, "the probe asked");
    await page.clock.runFor(2_600);
    await card(page).waitFor();
    const lines = await cardText(page);
    expect(lines).toEqual(expect.arrayContaining(shown));
    expect(lines.join("\n")).not.toMatch(/sustained|mostly unused|couldn't read|unknown/i);
    await card(page).locator(".dx-cta").click();
    expect((await writtenSeed(page)).context).toBe(context);
  });
});

describe("the served onboarding document", () => {
  const served = (doc: unknown, tag = "spring-b") => ({ intent_contract_version: 1, contract: { telemetry_tag: tag }, html: JSON.stringify(doc) });
  const FLAG = { "tolk.flags.servedOnboarding": "1" };

  it("replaces the texts and tiles, may skip the welcome, and sets the scan's duration", async () => {
    const page = await open({
      consumer_surface_document: ({ name }) =>
        name === "onboarding"
          ? served({
              config_version: 1,
              welcome: { skip: true },
              pick: { headline: "What's up with your {device}?", tiles: [{ id: "startup" }, { id: "wifi", title: "Wi-Fi woes" }, { id: "backup" }] },
              scan: { headline: "Looking around your {device}…", duration_ms: 1_000 },
            })
          : null,
    }, FLAG);
    await page.getByRole("heading", { name: "What's up with your Mac?" }).waitFor();
    await expect.poll(() => page.locator(".tile-title").allTextContents()).toEqual(["Wi-Fi woes", "Not backed up"]);
    // "slow" is not offered: the first tile is chosen.
    await expect.poll(() => page.getByRole("radio", { name: /^Wi-Fi woes/ }).getAttribute("aria-checked")).toBe("true");
    await until(() => bridge.tracked("onboarding_variant").length === 1, "the variant tracked");
    await expect.poll(() => bridge.tracked("onboarding_variant")).toEqual(["spring-b"]);
    await startScan(page);
    await page.getByRole("heading", { name: "Looking around your Mac…" }).waitFor();
    await page.clock.runFor(800);
    await expect.poll(() => step(page)).toBe("scan");
    await page.clock.runFor(200);
    await page.getByRole("heading", { name: "Your connection is reachable." }).waitFor();
    await page.clock.resume();
    await until(() => bridge.tracked("onboarding_step").length === 3, "the steps tracked");
    await expect.poll(() => bridge.tracked("onboarding_step")).toEqual(["pick", "scan", "reveal"]);
  });

  const ignored: [string, Handler][] = [
    ["two tiles of which one is startup", () => served({ config_version: 1, pick: { headline: "Served", tiles: [{ id: "slow" }, { id: "startup" }] } })],
    ["a duration of 10,001 ms", () => served({ config_version: 1, pick: { headline: "Served" }, scan: { duration_ms: 10_001 } })],
    ["no answer within 1.5 s", () => new Promise(() => {})],
    ["a failed fetch", () => Promise.reject("surface fetch failed: 500")],
  ];
  it.each(ignored)("%s leaves the built-in flow", async (_name, handler) => {
    const page = await open({ consumer_surface_document: handler }, FLAG);
    await page.clock.runFor(1_500);
    await page.getByRole("button", { name: "Get started" }).click();
    await page.getByRole("heading", { name: "What's bugging you?" }).waitFor();
    await until(() => bridge.tracked("onboarding_step").length === 2, "both steps tracked");
    await expect.poll(() => bridge.tracked("onboarding_variant")).toEqual([]);
    await expect.poll(() => bridge.tracked("onboarding_step")).toEqual(["welcome", "pick"]);
  });
});

describe("the upgrade gate before onboarding", () => {
  it("offers a newer build first and installs it", async () => {
    bridge = new ScreenBridge({ updater_check: () => "1.56.0", updater_download: () => null, updater_install: () => new Promise(() => {}) });
    const page = await bridge.open(browser(), "/index.html", {}, { probe: true });
    await page.getByRole("heading", { name: "Before we get started" }).waitFor();
    await page.getByText("Tolk's been updated since your last download — just a few seconds to upgrade.").waitFor();
    await keep(page, "upgrade-gate");
    await page.getByRole("button", { name: "Upgrade & continue" }).click();
    await page.getByText("Updating Tolk to the latest version…").waitFor();
    await until(() => bridge.argsOf("updater_install").length === 1, "installing");
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("tolk.updated-to")))!).version).toBe("1.56.0");
  });

  const proceeds: [string, Record<string, Handler>, number][] = [
    ["a download that fails", { updater_check: () => "1.56.0", updater_download: () => Promise.reject("offline") }, 0],
    ["a check that does not answer within 2.5 s", { updater_check: () => new Promise(() => {}) }, 2_500],
  ];
  it.each(proceeds)("%s lets onboarding show", async (_name, handlers, wait) => {
    bridge = new ScreenBridge(handlers);
    const page = await bridge.open(browser(), "/index.html", {}, { probe: true });
    if (handlers.updater_download) {
      await page.getByRole("button", { name: "Upgrade & continue" }).click();
    } else {
      await page.getByText("Tolk is starting up…").waitFor();
      await page.clock.runFor(wait);
    }
    await page.getByRole("button", { name: "Get started" }).waitFor();
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tolk.updated-to"))).toBeNull();
  });
});
