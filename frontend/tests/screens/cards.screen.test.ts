// The assistant's cards in a real page, drawn from the golden payloads the core's card
// builders produce (tests/fixtures/cards), answering through the command client to the
// scripted bridge.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { useChromium, until, cardFixture as fixture, sentCardEvent, holdClock } from "./screen";
import { ScreenBridge, type Handler } from "./bridge";

let bridge: ScreenBridge;
let page: Page;
const browser = useChromium(() => bridge);

const TURN = { text: "ok", assistant_ui: null, message_id: "m-next" };

interface Slot {
  payload: Record<string, any> | null;
  sessionId?: string;
  isLatest?: boolean;
  messageId?: string;
  text?: string;
  actionTaken?: boolean;
  busy?: boolean;
  handoff?: Record<string, any>;
  timestamp?: string;
}

async function mount(
  slots: Slot[],
  options: { handlers?: Record<string, Handler>; storage?: Record<string, string>; panes?: string[]; holdClock?: boolean } = {},
) {
  bridge = new ScreenBridge({
    send_message_v2: () => TURN,
    send_user_event: () => TURN,
    mark_action_taken: () => null,
    store_secret: () => null,
    open_trash: () => ({ method: "finder", automationBlocked: false }),
    open_settings_pane: () => null,
    system_restart: () => null,
    ...options.handlers,
  });
  page = await bridge.open(browser(), "/tests/screens/card-harness.html", options.storage);
  await page.waitForFunction(() => (window as any).__cardHarness !== undefined);
  // From here the page's time moves only by page.clock.runFor.
  if (options.holdClock) await holdClock(page);
  const full = slots.map((s, i) => ({ sessionId: "s1", isLatest: i === slots.length - 1, messageId: `m${i + 1}`, text: "", busy: false, ...s }));
  await page.evaluate(([all, o]) => (window as any).__cardHarness.mount(all, o), [full, { panes: options.panes }] as const);
}

const slot = (i = 0) => page.locator(`[data-slot="${i}"]`);
const composer = () => page.evaluate(() => (window as any).__cardHarness.composer);
const update = (i: number, change: Partial<Slot>) => page.evaluate(([n, c]) => (window as any).__cardHarness.update(n, c), [i, change] as const);
/** Clicks twice in one task, before the page can redraw. */
const doubleTap = (selector: string) =>
  page.evaluate((s) => {
    const el = document.querySelector(s) as HTMLElement;
    el.click();
    el.click();
  }, selector);
const settle = () => page.waitForTimeout(100);
const events = () => bridge.argsOf("send_user_event").map((a) => ({ ...a, payload: JSON.parse(a.payload) }));

describe("step cards", () => {
  it("draws the full step card, answers once and reports itself shown", async () => {
    await mount([{ payload: fixture("spa_full") }]);
    const card = slot();
    await expect.poll(() => card.locator(".card-eyebrow").first().textContent()).toBe("Situation");
    await expect.poll(() => card.locator(".situation strong").textContent()).toBe("slow");
    await expect.poll(() => card.locator("svg[aria-label='QR Code']").getAttribute("width")).toBe("200");
    await expect.poll(() => card.locator(".finding-value").allTextContents()).toEqual(["18ms", "Failed", "192.168.1.1"]);
    await expect.poll(() => card.locator(".step-label").allTextContents()).toEqual([
      "Flush the DNS cache",
      "Switch to a public resolver",
      "Re-run the check",
    ]);
    await expect.poll(() => card.locator(".step.done .badge-done").count()).toBe(1);
    // Steps take the place of the plan.
    await expect.poll(() => card.getByText("Plan", { exact: true }).count()).toBe(0);

    await doubleTap("[data-slot='0'] .card-main");
    await expect.poll(() => bridge.argsOf("send_message_v2")).toEqual([{ sessionId: "s1", message: "Fix it", isConfirmation: true }]);
    await expect.poll(() => card.locator(".card-main").textContent()).toBe("✓ Sent");
    await expect.poll(() => card.locator(".card-main").isDisabled()).toBe(true);
    await settle();
    await expect.poll(() => bridge.argsOf("send_message_v2")).toHaveLength(1);
    await expect.poll(() => bridge.argsOf("mark_action_taken")).toEqual([{ messageId: "m1" }]);
    await expect.poll(() => bridge.tracked("card_shown")).toEqual(["spa:tolk_runs:m1"]);
  });

  it("a hand-off card keeps its ticks, arms the composer and hands back without a label", async () => {
    await mount([{ payload: fixture("spa_wait_for_user"), messageId: "m7" }], { storage: { "tolk.handoff-ticks.m7": "[1]" } });
    const card = slot();
    await expect.poll(() => card.locator(".handoff-head").textContent()).toContain("Your move — Tolk is waiting");
    await expect.poll(() => card.locator(".card-main").textContent()).toBe("Continue");
    const boxes = card.locator("input[type=checkbox]");
    await expect.poll(() => boxes.nth(1).isChecked()).toBe(true);
    await boxes.nth(0).check();
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tolk.handoff-ticks.m7"))).toBe("[0,1]");
    await boxes.nth(0).uncheck();
    await boxes.nth(1).uncheck();
    await expect.poll(() => page.evaluate(() => localStorage.getItem("tolk.handoff-ticks.m7"))).toBeNull();

    await card.getByText("Stuck or have a question? Tell Tolk").click();
    expect(await composer()).toEqual([{ kind: "arm", messageId: "m7" }]);
    await card.locator(".card-main").click();
    await expect.poll(() => bridge.argsOf("send_message_v2")).toEqual([
      { sessionId: "s1", message: "Continue — handed back from the card.", isConfirmation: true },
    ]);
    await expect.poll(() => card.locator(".handoff-head").textContent()).toContain("Your move");
    await expect.poll(() => card.locator(".card-main").textContent()).toBe("✓ Continued");
    await expect.poll(() => boxes.nth(0).isDisabled()).toBe(true);
    await expect.poll(() => card.getByText("Stuck or have a question? Tell Tolk").count()).toBe(0);
    await expect.poll(() => bridge.tracked("card_shown")).toEqual(["spa:user_runs:m7"]);
  });

  it("a card that is no longer the newest, answered or waiting on a turn sends nothing", async () => {
    const cases: [string, Partial<Slot>][] = [
      ["superseded", { isLatest: false }],
      ["answered before", { actionTaken: true }],
      ["turn in flight", { busy: true }],
    ];
    for (const [name, change] of cases) {
      await bridge?.close();
      await mount([{ payload: fixture("spa_flat") }, { payload: fixture("verify") }]);
      await update(0, { isLatest: true });
      await update(0, change);
      await doubleTap("[data-slot='0'] .card-main");
      await settle();
      await expect.poll(() => bridge.argsOf("send_message_v2"), { message: name }).toEqual([]);
    }
    await bridge.close();
    // The older of two cards never answers, even when its buttons are forced.
    await mount([{ payload: fixture("verify") }, { payload: fixture("spa_flat") }]);
    await expect.poll(() => slot(0).locator(".verify-button").first().isDisabled()).toBe(true);
    await doubleTap("[data-slot='0'] .verify-button");
    await settle();
    await expect.poll(() => bridge.argsOf("send_user_event")).toEqual([]);
  });

  it("card text is drawn as chat Markdown: links open through the opener, tables and code keep their form", async () => {
    const situation = "See [the guide](https://support.example.test/printers).\n\n| Queue | Jobs |\n|---|---|\n| Office | 2 |\n\n```\nlpstat -p\n```";
    await mount([{ payload: { ...fixture("spa_flat"), situation } }]);
    const link = slot().getByRole("link", { name: "the guide" });
    await link.click();
    await until(() => bridge.argsOf("plugin:opener|open_url").length === 1, "opened outside");
    await expect.poll(() => bridge.argsOf("plugin:opener|open_url")[0].url).toBe("https://support.example.test/printers");
    await expect.poll(() => slot().locator("table td").allTextContents()).toEqual(["Office", "2"]);
    await expect.poll(() => slot().locator("pre").textContent()).toContain("lpstat -p");
    await expect.poll(() => slot().textContent()).not.toContain("|---|");
  });

  it("model text stays text: no markup, script or style reaches the page", async () => {
    const hostile = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script><style>body{display:none}</style> **bold**';
    await mount([
      { payload: { ...fixture("info"), summary: hostile } },
      { payload: { ...fixture("spa_flat"), situation: hostile, action: { label: "<b>Go</b>", type: "RUN_STEP" } } },
      { payload: null, text: `[DONE] ${hostile}` },
    ]);
    await expect.poll(() => page.locator("#root img, #root script, #root style, #root b").count()).toBe(0);
    await expect.poll(() => page.evaluate(() => (window as any).pwned)).toBeUndefined();
    await expect.poll(() => slot(0).textContent()).toContain('<img src=x onerror="window.pwned=1">');
    await expect.poll(() => slot(0).locator("strong").textContent()).toBe("bold");
    await expect.poll(() => slot(1).locator(".card-main").textContent()).toBe("<b>Go</b>");
    await expect.poll(() => slot(2).locator(".card-eyebrow").textContent()).toBe("Result");
  });
});

describe("old replies and unknown cards", () => {
  it("an old reply's text becomes its card; an unknown kind shows the text; old cards are not reported", async () => {
    const legacy = '<think>x</think>{"kind":"SPA","situation":"## Disk\\nDisk &amp; caches are full.","action":{"label":"OPEN_SETTINGS","type":"RUN_STEP"}}';
    await mount([
      { payload: { kind: "mystery", summary: "ignored" }, text: "Plain **reply**" },
      { payload: fixture("info"), timestamp: "2020-01-01T00:00:00Z" },
      { payload: null, text: legacy },
    ]);
    await expect.poll(() => slot(0).textContent()).toBe("Plain reply");
    await expect.poll(() => slot(2).locator(".situation").textContent()).toBe("Disk & caches are full.");
    await slot(2).getByRole("button", { name: "Open settings" }).click();
    await expect.poll(() => bridge.argsOf("send_message_v2")).toEqual([{ sessionId: "s1", message: "OPEN_SETTINGS", isConfirmation: true }]);
    await expect.poll(() => bridge.tracked("card_shown")).toEqual([]);
  });
});

describe("question cards", () => {
  it("options: one pick, the answer with its label, and a link that seeds the composer", async () => {
    await mount([{ payload: fixture("question_options") }]);
    const card = slot();
    await expect.poll(() => card.locator(".question-header").textContent()).toBe("Printer");
    await expect.poll(() => card.locator(".card-main").isDisabled()).toBe(true);
    await card.getByText("Office LaserJet").click();
    await card.getByText("Home inkjet").click();
    await card.getByText("Something else — I'll describe it").click();
    expect(await composer()).toEqual([{ kind: "arm", messageId: "m1", text: "Printer — let me explain" }]);
    await doubleTap("[data-slot='0'] .card-main");
    const sent = sentCardEvent("option_pick");
    expect(sent.card).toBe("question_options");
    await expect.poll(() => bridge.argsOf("send_user_event")).toEqual([{ sessionId: "s1", eventType: sent.eventType, payload: sent.payload }]);
    expect(events()[0].payload).toEqual({ answer: "Home inkjet", value: { selected: ["Home inkjet"] } });
    await settle();
    await expect.poll(() => bridge.argsOf("send_user_event")).toHaveLength(1);
    await expect.poll(() => card.locator(".card-main").textContent()).toBe("✓ Sent");
    await expect.poll(() => card.locator("input[type=radio]").first().isDisabled()).toBe(true);
  });

  it("a link in the header opens outside; one in an option is only its words, and a tap picks the option", async () => {
    const payload = fixture("question_options");
    payload.questions[0].header = "**Printer** — see [the setup guide](https://support.example.test/printers)";
    payload.questions[0].options[0].label = "Office LaserJet ([manual](https://support.example.test/laserjet))";
    await mount([{ payload }]);
    const card = slot();
    await expect.poll(() => card.locator(".question-header").textContent()).toBe("Printer — see the setup guide");
    await card.locator(".question-header").getByRole("link", { name: "the setup guide" }).click();
    await expect.poll(() => bridge.argsOf("plugin:opener|open_url")).toEqual([{ url: "https://support.example.test/printers" }]);
    await expect.poll(() => card.locator(".options a").count()).toBe(0);
    await card.getByText("manual", { exact: false }).click();
    await expect.poll(() => card.locator("input[type=radio]").first().isChecked()).toBe(true);
    expect(bridge.argsOf("plugin:opener|open_url")).toEqual([{ url: "https://support.example.test/printers" }]);
  });

  it("a checklist sends the picks in tap order with their refs", async () => {
    await mount([{ payload: fixture("question_checklist") }]);
    const card = slot();
    await card.getByText("Caches", { exact: true }).click();
    await card.getByText("Zoom", { exact: true }).click();
    await card.locator(".card-main").click();
    // Exactly what the core's dispatcher test sends, byte for byte.
    const sent = sentCardEvent("checklist_picks");
    expect(sent.card).toBe("question_checklist");
    await expect.poll(() => bridge.argsOf("send_user_event")).toEqual([{ sessionId: "s1", eventType: sent.eventType, payload: sent.payload }]);
    expect(events()[0].payload).toEqual({
      answer: "Caches, Zoom",
      value: { selected: ["Caches", "Zoom"], refs: ["s-0123456789ab:g:cache_log", "s-0123456789ab:r1"] },
    });
  });

  it("a checklist bound to scan rows shows the scan's own texts", async () => {
    await mount([{ payload: fixture("question_checklist_rewritten") }]);
    await expect.poll(() => slot().locator(".option-label").allTextContents()).toEqual([
      "zoom.us.app",
      "Data (~/Library/Application Support/zoom.us)",
      "Data (~/Library/Containers/us.zoom)",
      "Caches and logs",
    ]);
    await expect.poll(() => slot().locator(".option-description").allTextContents()).toEqual([
      "/Applications · 412 MB · Needs admin password",
      "~/Library/Application Support/zoom.us · Size unknown · Moves to the Trash",
      "~/Library/Containers/us.zoom · Size unknown · Moves to the Trash",
      "~/Library/Caches · 3 items · Size unknown · Moves to the Trash",
    ]);
    // Two rows named alike, without suffixes, are told apart by their folders.
    const payload = fixture("question_checklist_rewritten");
    for (const o of payload.questions[0].options) delete o.scan_item.suffix;
    await update(0, { payload });
    await expect.poll(() => slot().locator(".option-label").nth(1).textContent()).toBe("Data (~/Library/Application Support/zoom.us)");
    await expect.poll(() => slot().locator(".option-label").nth(2).textContent()).toBe("Data (~/Library/Containers/us.zoom)");
  });

  it("a text field starts from its default and submits with Enter", async () => {
    await mount([{ payload: fixture("question_text_input") }]);
    const field = slot().locator("input[type=text]");
    await expect.poll(() => field.inputValue()).toBe("https://");
    await expect.poll(() => field.getAttribute("placeholder")).toBe("https://…");
    await field.fill("  https://files.example.test  ");
    await field.press("Enter");
    await expect.poll(events).toEqual([
      {
        sessionId: "s1",
        eventType: "USER_ANSWER_QUESTION",
        payload: { answer: "https://files.example.test", value: { text: "https://files.example.test" } },
      },
    ]);
  });

  it("a secret is stored first and never sent; a failed store leaves the card open", async () => {
    let fail = true;
    await mount([{ payload: fixture("question_secure_input") }], {
      handlers: {
        store_secret: () => {
          if (fail) throw "keychain locked";
          return null;
        },
      },
    });
    const field = slot().locator("input[type=password]");
    await expect.poll(() => field.getAttribute("autocomplete")).toBe("off");
    await field.fill("sk-very-secret");
    await slot().locator(".card-main").click();
    await expect.poll(() => bridge.argsOf("store_secret")).toHaveLength(1);
    await settle();
    await expect.poll(() => bridge.argsOf("send_user_event")).toEqual([]);
    await expect.poll(() => slot().locator(".card-main").isEnabled()).toBe(true);
    // The press did something the user can see: the card says why nothing was sent.
    await expect.poll(() => slot().getByRole("alert").textContent()).toBe("Tolk couldn't keep that securely: keychain locked");

    fail = false;
    await field.press("Enter");
    await expect.poll(events).toEqual([
      { sessionId: "s1", eventType: "USER_ANSWER_QUESTION", payload: { answer: "[SECRET:api_key] stored securely" } },
    ]);
    await expect.poll(() => bridge.argsOf("store_secret")[1]).toEqual({ sessionId: "s1", secretName: "api_key", secretValue: "sk-very-secret" });
    expect(JSON.stringify(bridge.argsOf("send_user_event"))).not.toContain("sk-very-secret");
    await expect.poll(() => page.locator("#root").textContent()).not.toContain("sk-very-secret");
    await expect.poll(() => slot().getByRole("alert").count()).toBe(0);
  });
});

describe("verify cards", () => {
  for (const name of ["verify", "view_verify_outcome"]) {
    it(`${name}: one tap locks the card and sends the outcome`, async () => {
      const payload = fixture(name);
      await mount([{ payload }]);
      const card = slot();
      await expect.poll(() => card.locator(".card-eyebrow").first().textContent()).toBe("Did it work?");
      const buttons = card.locator(".verify-button");
      await expect.poll(() => buttons.allTextContents()).toEqual(payload.outcomes.map((o: any) => o.label));
      await expect.poll(() => card.locator("[role=group]").getAttribute("aria-label")).toBe(payload.prompt ?? payload.question);
      await doubleTap("[data-slot='0'] .verify-button:nth-child(2)");
      await expect.poll(events).toEqual([
        {
          sessionId: "s1",
          eventType: "USER_VERIFY",
          payload: { result: "unresolved", index: 1, label: payload.outcomes[1].label, symptom: "muffled headphone audio", message_id: "m1" },
        },
      ]);
      if (name === "verify") {
        const sent = sentCardEvent("verify_outcome");
        await expect.poll(() => bridge.argsOf("send_user_event")).toEqual([{ sessionId: "s1", eventType: sent.eventType, payload: sent.payload }]);
      }
      await expect.poll(() => buttons.nth(0).evaluate((b) => getComputedStyle(b).opacity)).toBe("0.45");
      await expect.poll(() => buttons.nth(1).evaluate((b) => getComputedStyle(b).opacity)).toBe("1");
      await buttons.nth(0).click({ force: true });
      await settle();
      await expect.poll(() => bridge.argsOf("send_user_event")).toHaveLength(1);
    });
  }
});

describe("view cards", () => {
  it("inform: tiles grouped into one grid with joined units and status words", async () => {
    await mount([{ payload: fixture("view_inform") }]);
    const card = slot();
    await expect.poll(() => card.locator(".card-eyebrow").first().textContent()).toBe("Findings");
    await expect.poll(() => card.locator(".findings-grid").count()).toBe(1);
    await expect.poll(() => card.locator(".finding-value").allTextContents()).toEqual(["Healthy", "Degraded", "37%", "28 GB"]);
    await expect.poll(() => card.locator(".finding").evaluateAll((els) => els.map((e) => e.getAttribute("data-tone")))).toEqual([
      "good",
      "warn",
      "neutral",
      "warn",
    ]);
    await expect.poll(() => card.locator(".card-prose.lead strong").textContent()).toBe("94%");
    await expect.poll(() => bridge.tracked("card_shown")).toEqual(["view:none:m1"]);
  });

  it("the findings grid gives long values fewer columns or a smaller size until each fits", async () => {
    const payload = fixture("view_inform");
    payload.blocks[3].value = "37.5 of 1,000 sampled over the last minute";
    await mount([{ payload }]);
    const grid = slot().locator(".findings-grid");
    const fit = await grid.evaluate((el) => ({
      columns: getComputedStyle(el).gridTemplateColumns.split(" ").length,
      size: (el as HTMLElement).style.getPropertyValue("--value-size"),
      wraps: el.classList.contains("wrap"),
      overflow: [...el.querySelectorAll<HTMLElement>(".finding-value")].some((v) => v.scrollWidth > v.clientWidth + 1),
    }));
    expect(fit.columns < 4 || fit.size !== "27px").toBe(true);
    expect(fit.wraps || !fit.overflow).toBe(true);
    await expect.poll(() => slot().locator(".finding-value").nth(2).getAttribute("title")).toBe("37.5 of 1,000 sampled over the last minute%");
  });

  it("propose_action: a run action sends its label once; hand-off steps say what the user does", async () => {
    await mount([{ payload: fixture("view_propose_action") }]);
    const card = slot();
    await expect.poll(() => card.locator(".steps .card-eyebrow").textContent()).toBe("Your actions — Tolk continues after");
    await doubleTap("[data-slot='0'] .card-main.filled");
    await expect.poll(() => bridge.argsOf("send_message_v2")).toEqual([{ sessionId: "s1", message: "Run the fix", isConfirmation: true }]);
    await card.locator(".card-main.outlined").click({ force: true });
    await settle();
    await expect.poll(() => bridge.argsOf("send_message_v2")).toHaveLength(1);
    await expect.poll(() => card.locator(".card.rail").count()).toBe(0);
  });

  it("a hand-off run action sends the hand-back sentence", async () => {
    await mount([{ payload: fixture("view_propose_action") }]);
    await slot().locator(".card-main.outlined").click();
    await expect.poll(() => bridge.argsOf("send_message_v2")).toEqual([
      { sessionId: "s1", message: "Continue — handed back from the card.", isConfirmation: true },
    ]);
  });

  it("request_input: choices keep tap order, Continue waits for a pick and acts once", async () => {
    await mount([{ payload: fixture("view_request_input") }]);
    const card = slot();
    await expect.poll(() => card.locator(".card-eyebrow").first().textContent()).toBe("Question");
    const go = card.locator(".card-main");
    await expect.poll(() => go.isDisabled()).toBe(true);
    await card.getByText("Old installers", { exact: true }).click();
    await card.getByText("Caches", { exact: true }).click();
    await doubleTap("[data-slot='0'] .card-main");
    await expect.poll(events).toEqual([
      {
        sessionId: "s1",
        eventType: "USER_ANSWER_QUESTION",
        payload: { answer: "Old installers, Caches", value: { selected: ["Old installers", "Caches"] } },
      },
    ]);
    await expect.poll(() => go.isDisabled()).toBe(true);
  });

  it("verify actions: the tapped one stays, the others dim, the label is the symptom", async () => {
    await mount([{ payload: fixture("view_verify_actions") }]);
    const buttons = slot().locator(".verify-button");
    await buttons.nth(0).click();
    await expect.poll(events).toEqual([
      {
        sessionId: "s1",
        eventType: "USER_VERIFY",
        payload: { result: "resolved", index: 0, label: "Sound is back", symptom: "Sound is back", message_id: "m1" },
      },
    ]);
    await expect.poll(() => buttons.nth(0).evaluate((b) => getComputedStyle(b).opacity)).toBe("0.6");
    await expect.poll(() => buttons.nth(1).evaluate((b) => getComputedStyle(b).opacity)).toBe("0.45");
  });

  it("a step naming a settings pane carries its shortcut when the flag is on and the pane exists", async () => {
    const payload = fixture("view_propose_action");
    payload.blocks[1].steps[2].label = "Step 3: Open System Settings > Privacy & Security";
    await mount([{ payload }], { storage: { "tolk.flags.settingsShortcuts": "1" }, panes: ["privacy-security"] });
    await expect.poll(() => slot().locator(".step-label").nth(2).textContent()).toBe("Open System Settings > Privacy & Security");
    const chip = slot().locator(".settings-chip");
    await expect.poll(() => chip.textContent()).toBe("Open Privacy & Security");
    await chip.click();
    await expect.poll(() => bridge.argsOf("open_settings_pane")).toEqual([{ pane: "privacy-security" }]);
  });
});

describe("done card and one-tap actions", () => {
  it("shows the result with a bold lead and the outcome findings", async () => {
    await mount([
      { payload: fixture("done") },
      { payload: null, text: "<think>checking</think>\n[DONE] All set." },
      { payload: { ...fixture("done"), summary: "## Cleaned up\nFreed 7.6 GB — caches only." } },
    ]);
    await expect.poll(() => slot(0).locator(".card-eyebrow").first().textContent()).toBe("Result");
    await expect.poll(() => slot(0).locator(".done-lead").textContent()).toBe("Freed 7.6 GB of caches.");
    await expect.poll(() => slot(0).locator(".finding-value").allTextContents()).toEqual(["7.6 GB", "61 GB"]);
    await expect.poll(() => slot(1).locator(".done-lead").textContent()).toBe("All set.");
    await expect.poll(() => slot(2).locator(".done-lead").count()).toBe(0);
    await expect.poll(() => slot(2).getByRole("heading").textContent()).toBe("Cleaned up");
    await expect.poll(() => bridge.tracked("card_shown")).toEqual(["done:none:m1", "done:none:m3"]);
  });

  it("the lead and paragraphs draw their links live, each opening through the opener", async () => {
    const summary =
      "Cleared the caches, see <https://support.example.test/trash>. " +
      "Read [how to free up storage](https://support.example.test/storage) or https://support.example.test/cleanup.";
    await mount([{ payload: { ...fixture("done"), summary } }]);
    const card = slot();
    await expect.poll(() => card.locator(".done-lead").textContent()).toBe("Cleared the caches, see https://support.example.test/trash.");
    const links: [string, string][] = [
      ["https://support.example.test/trash", "https://support.example.test/trash"],
      ["how to free up storage", "https://support.example.test/storage"],
      // The sentence's full stop stays outside the address.
      ["https://support.example.test/cleanup", "https://support.example.test/cleanup"],
    ];
    for (const [i, [name]] of links.entries()) {
      await card.getByRole("link", { name, exact: true }).click();
      await expect.poll(() => bridge.argsOf("plugin:opener|open_url").map((a) => a.url)).toEqual(links.slice(0, i + 1).map(([, url]) => url));
    }
    // The page itself never went anywhere.
    await expect.poll(() => page.url()).toMatch(/card-harness\.html$/);
  });

  it("restart acts on the first press only and leaves the restart card", async () => {
    await mount([{ payload: fixture("view_complete") }]);
    const card = slot();
    await expect.poll(() => card.locator(".done-lead").textContent()).toBe("Freed 7.6 GB.");
    await expect.poll(() => card.locator(".finding-value").allTextContents()).toEqual(["7.6 GB", "61 GB", "0 MB"]);
    await doubleTap("[data-slot='0'] .one-tap .card-main");
    await expect.poll(() => bridge.argsOf("system_restart")).toHaveLength(1);
    await expect.poll(() => card.locator(".one-tap .card-main").textContent()).toContain("Restarting…");
    await expect.poll(() => card.locator(".one-tap .card-main").isDisabled()).toBe(true);
    await expect.poll(() => card.locator(".restart-title").textContent()).toBe("Restarting your Mac…");
    await settle();
    await expect.poll(() => bridge.argsOf("system_restart")).toHaveLength(1);
    await expect.poll(() => bridge.tracked("cta_shown")).toEqual(["system_restart"]);
    await expect.poll(() => bridge.tracked("cta_clicked")).toEqual(["system_restart:m1", "system_restart:m1"]);
  });

  it("open Trash: only the newest press's answer counts, and a blocked Finder offers the settings pane", async () => {
    const answers: ((v: unknown) => void)[] = [];
    await mount([{ payload: fixture("done_cta") }], {
      handlers: { open_trash: () => new Promise((resolve) => answers.push(resolve)) },
    });
    const card = slot();
    await expect.poll(() => card.locator(".one-tap .card-prose").textContent()).toBe("Empty it to free 1.2 GB.");
    await card.locator(".one-tap .card-main").click();
    await card.locator(".one-tap .card-main").click();
    await expect.poll(() => answers.length).toBe(2);
    answers[1]({ method: "folder", automationBlocked: true });
    await expect.poll(() => card.locator(".trash-note").textContent()).toContain("Your Mac blocked Tolk from opening Finder");
    answers[0]({ method: "folder", automationBlocked: false });
    await settle();
    await expect.poll(() => card.locator(".trash-note").textContent()).not.toContain("Finder wouldn't open");
    await card.locator(".trash-note .settings-chip").click();
    await expect.poll(() => bridge.argsOf("open_settings_pane")).toEqual([{ pane: "privacy-security" }]);
    await expect.poll(() => bridge.tracked("cta_failed")).toEqual(["open_trash:automation_blocked"]);
  });

  it("open Trash notes by outcome", async () => {
    const cases: [unknown, string | null, string | null][] = [
      [{ method: "finder", automationBlocked: false }, null, null],
      [{ method: "folder", automationBlocked: false }, "Finder wouldn't open the Trash window", "open_trash:finder_unavailable"],
      ["boom", "Tolk couldn't open your Trash.", "open_trash:error"],
    ];
    for (const [i, [answer, note, tracked]] of cases.entries()) {
      if (i > 0) await bridge.close();
      await mount([{ payload: fixture("done_cta") }], {
        handlers: {
          open_trash: () => {
            if (typeof answer === "string") throw answer;
            return answer;
          },
        },
      });
      await slot().locator(".one-tap .card-main").click();
      await expect.poll(() => bridge.argsOf("open_trash")).toHaveLength(1);
      await settle();
      if (note) await expect.poll(() => slot().locator(".trash-note").textContent()).toContain(note);
      else await expect.poll(() => slot().locator(".trash-note").count()).toBe(0);
      await expect.poll(() => bridge.tracked("cta_failed")).toEqual(tracked ? [tracked] : []);
    }
  });

  it("resume hand-off carries the conversation into a fresh one, once", async () => {
    const history = [
      { id: "u1", session_id: "s1", role: "user", content: "Wi-Fi keeps  dropping", timestamp: "", action_taken: false, action_confirmation: null, assistant_ui: null },
      { id: "a1", session_id: "s1", role: "assistant", content: "", timestamp: "", action_taken: true, action_confirmation: null, assistant_ui: fixture("verify") },
    ];
    await mount([{ payload: fixture("done_resume") }], {
      handlers: {
        read_knowledge_file: () => {
          throw "missing";
        },
        get_session_messages: () => history,
        create_session: () => ({ id: "s2", created_at: "2026-01-01T00:00:00Z" }),
        set_locale: () => null,
      },
    });
    const button = slot().locator(".one-tap .card-main");
    await expect.poll(() => button.getAttribute("class")).toContain("soft");
    await doubleTap("[data-slot='0'] .one-tap .card-main");
    await expect.poll(() => bridge.argsOf("set_locale")).toEqual([{ sessionId: "s2", locale: "en" }]);
    await expect.poll(() => bridge.argsOf("create_session")).toHaveLength(1);
    await expect.poll(() => bridge.argsOf("read_knowledge_file")).toEqual([{ path: "handoffs/pending.md" }]);
    const seed = JSON.parse((await page.evaluate(() => localStorage.getItem("tolk.pendingSeed")))!);
    expect(seed.message).toBe("Let's pick up where we left off.");
    expect(seed.asTyped).toBe(false);
    expect(seed.context).toContain("They said: Wi-Fi keeps dropping\nTolk showed: Output's on your headphones now");
    await button.click();
    await settle();
    await expect.poll(() => bridge.argsOf("create_session")).toHaveLength(1);
  });

  it("a failed hand-off lets the user try again", async () => {
    let fail = true;
    await mount([{ payload: fixture("done_resume") }], {
      handlers: {
        read_knowledge_file: () => "# Pending\nThe printer queue was cleared.",
        create_session: () => {
          if (fail) throw "database busy";
          return { id: "s3", created_at: "2026-01-01T00:00:00Z" };
        },
        set_locale: () => null,
      },
    });
    const button = slot().locator(".one-tap .card-main");
    await button.click();
    await expect.poll(() => bridge.argsOf("create_session")).toHaveLength(1);
    await expect.poll(() => button.isEnabled()).toBe(true);
    fail = false;
    await button.click();
    await expect.poll(() => bridge.argsOf("set_locale")).toEqual([{ sessionId: "s3", locale: "en" }]);
    const seed = JSON.parse((await page.evaluate(() => localStorage.getItem("tolk.pendingSeed")))!);
    expect(seed.context).toBe("# Pending\nThe printer queue was cleared.");
    await expect.poll(() => bridge.argsOf("get_session_messages")).toEqual([]);
  });
});

describe("app view cards", () => {
  const POLL = { polling: 50 } as const;
  const picker = async () => {
    const el = await page.waitForSelector("iframe[title='Tolk app']", { state: "attached" });
    const frame = (await el.contentFrame())!;
    await page.waitForFunction(() => getComputedStyle(document.querySelector("iframe")!).visibility === "visible");
    return frame;
  };
  const rowNames = (frame: import("playwright-core").Frame) => frame.locator(".row .name").allTextContents();

  it("the startup-items picker lists rows as text, selects, searches and turns off what the core reports", async () => {
    await mount([{ payload: fixture("app_login_items"), text: "Here are your startup items." }], {
      handlers: {
        app_tool_call: (args) => ({ content: [{ type: "text", text: "done" }], structuredContent: { disabled: [args.args.ids[0]] } }),
      },
    });
    const frame = await picker();
    await expect.poll(() => frame.locator("#read-note").isVisible()).toBe(true);
    await expect.poll(() => frame.locator("#count").textContent()).toBe("5 items");
    await expect.poll(() => frame.locator("b").count()).toBe(0);
    expect(await rowNames(frame)).toContain("<b>Updater</b>");
    const locked = frame.locator(".row[aria-disabled=true]");
    await expect.poll(() => locked.locator(".path").textContent()).toBe("part of macOS — leave this one on");
    await expect.poll(() => frame.locator(".row", { hasText: "Menu helper" }).locator(".path").textContent()).toBe("no file path reported by macOS");
    await frame.locator("#sort").selectOption("kind");
    expect(await rowNames(frame)).toEqual(["Menu helper", "<b>Updater</b>", "Backup helper", "Window server", "Zoom"]);

    await locked.click({ force: true });
    await expect.poll(() => frame.locator("#off").textContent()).toBe("Turn off");
    await frame.locator(".row", { hasText: "Zoom" }).click();
    await frame.locator("#search").fill("helper");
    await expect.poll(() => frame.locator("#count").textContent()).toBe("2 items");
    await frame.locator("#all").click();
    await expect.poll(() => frame.locator("#off").textContent()).toBe("Turn off 3");
    await expect.poll(() => frame.locator("#all").textContent()).toBe("Clear selection");
    await frame.locator("#search").fill("");

    await frame.locator("#off").click();
    await expect.poll(() => bridge.argsOf("app_tool_call")).toEqual([
      { sessionId: "s1", resourceUri: "ui://tolk/login-items", toolName: "mac_login_items_disable", args: { ids: ["li-1", "bt-5", "ld-3"] } },
    ]);
    await frame.waitForFunction(() => document.getElementById("status")!.textContent!.startsWith("Turned"), null, POLL);
    await expect.poll(() => frame.locator("#status").textContent()).toBe("Turned off 1 — they stop opening at your next login.");
    await expect.poll(() => frame.locator("#apply-note").textContent()).toBe(
      "2 items were left on — macOS needs those, or Tolk could not put them back.",
    );
    await expect.poll(() => frame.locator("#off").textContent()).toBe("Turn off 2");
    expect(await rowNames(frame)).not.toContain("Zoom");
    await expect.poll(composer).toEqual([{ kind: "fill", text: "Turned off 1 of 3 startup items." }]);
  });

  it("a long list builds only the rows in view and follows the scroll", async () => {
    const payload = fixture("app_login_items");
    const template = payload.data.rows[0];
    payload.data.rows = Array.from({ length: 100 }, (_, i) => ({ ...template, id: `r${i}`, name: `Item ${String(i).padStart(3, "0")}` }));
    await mount([{ payload }]);
    const frame = await picker();
    await expect.poll(() => frame.locator("#count").textContent()).toBe("100 items");
    const built = await frame.locator(".row").count();
    expect(built).toBeGreaterThan(0);
    expect(built).toBeLessThan(60);
    expect((await rowNames(frame))[0]).toBe("Item 000");
    await frame.locator("#list").evaluate((el) => {
      el.scrollTop = el.scrollHeight;
      el.dispatchEvent(new Event("scroll"));
    });
    await frame.waitForFunction(() => [...document.querySelectorAll(".row .name")].some((n) => n.textContent === "Item 099"), null, POLL);
    expect(await rowNames(frame)).not.toContain("Item 000");
    await frame.locator(".row", { hasText: "Item 099" }).click();
    await expect.poll(() => frame.locator("#off").textContent()).toBe("Turn off 1");
    await expect.poll(() => frame.locator("#list").evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2)).toBe(true);
  });

  it("a refused call changes nothing", async () => {
    await mount([{ payload: fixture("app_login_items") }], {
      handlers: {
        app_tool_call: () => {
          throw "denied";
        },
      },
    });
    const frame = await picker();
    await frame.locator(".row", { hasText: "Zoom" }).click();
    await frame.locator("#off").click();
    await frame.waitForFunction(() => document.getElementById("status")!.textContent === "Nothing was changed.", null, POLL);
    await expect.poll(() => frame.locator("#off").isEnabled()).toBe(true);
    expect(await rowNames(frame)).toContain("Zoom");
  });

  it("an unknown document, or a frame that cannot load, shows the message text instead", async () => {
    const payload = { ...fixture("app_login_items"), resource_uri: "ui://tolk/other" };
    await mount([{ payload, text: "Here are your startup items." }]);
    await expect.poll(() => slot().textContent()).toBe("Here are your startup items.");
    await bridge.close();
    await mount([{ payload: fixture("app_login_items"), text: "Here are your startup items." }], {
      handlers: {
        surface_document_stage: () => {
          throw "staging failed";
        },
      },
    });
    await expect.poll(() => slot().textContent()).toBe("Here are your startup items.");
    await expect.poll(() => page.locator("iframe").count()).toBe(0);
  });
});

describe("onboarding hand-off card", () => {
  it("digs deeper while the turn runs, keeps the last live label, and folds away once a step card follows", async () => {
    const handoff = {
      text: "Here's what I found taking a look at your Mac.",
      tiles: [
        { tone: "bad", big: "94%", label: "Disk nearly full", detail: "28 GB free" },
        { tone: "ok", label: "Battery", detail: "Healthy" },
      ],
      busy: true,
      superseded: false,
    };
    // The lines change on the page's clock, held here: a loaded machine could otherwise
    // carry it past a line before the test reads it.
    await mount([{ payload: null, handoff }], { holdClock: true });
    const card = slot();
    await expect.poll(() => card.locator(".handoff-mark").allTextContents()).toEqual(["!", "✓"]);
    await expect.poll(() => card.locator(".handoff-big").allTextContents()).toEqual(["94%"]);
    const line = card.locator(".digging-line");
    await expect.poll(() => card.locator(".digging-title").textContent()).toBe("Tolk is digging deeper");
    await expect.poll(() => line.textContent()).toBe("Reviewing what I found");
    await page.clock.runFor(100); // the card's effects run after its first paint
    await expect.poll(() => line.textContent()).toBe("Reviewing what I found");
    await page.clock.runFor(3200);
    await expect.poll(() => line.textContent()).toBe("Weighing the safest fixes first");
    await page.clock.runFor(3200);
    await expect.poll(() => line.textContent()).toBe("Putting together your plan…");
    await update(0, { handoff: { ...handoff, activityLabel: "Checking disk space" } });
    await expect.poll(() => line.textContent()).toBe("Checking disk space");
    await update(0, { handoff: { ...handoff, activityLabel: null } });
    await expect.poll(() => line.textContent()).toBe("Checking disk space");

    await update(0, { handoff: { ...handoff, superseded: true } });
    await expect.poll(() => card.locator(".digging").count()).toBe(0);
    await expect.poll(() => card.locator(".handoff-card").getAttribute("aria-hidden")).toBe("true");
  });
});
