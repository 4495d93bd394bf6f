import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { LOCALES, textIn, type Params } from "../i18n/i18n";
import {
  CARRY_OVER_HEADER,
  buttonCaption,
  carryOverText,
  cardTextForm,
  decodeReferences,
  explainSeed,
  groupBlocks,
  joinValueUnit,
  legacyParse,
  optionNames,
  picksFromAnswer,
  settingsPaneOf,
  splitDoneSummary,
  stripStepNumber,
  viewTextForm,
} from "./cardText";

describe("card texts", () => {
  it("captions the main button", () => {
    const rows: [string, string, string][] = [
      ["RUN_STEP", "RUN_STEP", "Continue"],
      ["OPEN_SETTINGS", "RUN_STEP", "Open settings"],
      ["WAIT_FOR_USER", "RUN_STEP", "I've done this"],
      ["  ", "RUN_STEP", "Continue"],
      ["Fix it", "RUN_STEP", "Fix it"],
      ["Fix it", "WAIT_FOR_USER", "Continue"],
    ];
    for (const [label, type, caption] of rows) expect(buttonCaption(label, type), label).toBe(caption);
  });

  it("decodes one level of character references and leaves unsafe ones", () => {
    const rows: [string, string][] = [
      ["&amp;lt;", "&lt;"],
      ["&#0;", "&#0;"],
      ["&#x41;&#65;", "AA"],
      ["&#xD800;", "&#xD800;"],
      ["&#1114112;", "&#1114112;"],
      ["&bogus; &mdash;", "&bogus; —"],
      ["<script>", "<script>"],
    ];
    for (const [input, out] of rows) expect(decodeReferences(input), input).toBe(out);
  });

  it("reads old replies without a payload", () => {
    expect(legacyParse("<think>plan it</think>\n[DONE] All set.")).toEqual({ type: "done", summary: "All set.", findings: [] });
    expect(legacyParse("[INFO] Fine &amp; dandy")).toEqual({ type: "info", summary: "Fine & dandy" });
    expect(legacyParse("[SITUATION] Slow [PLAN] Clean [ACTION: Go]")).toMatchObject({ type: "action", situation: "Slow", plan: "Clean", actionLabel: "Go" });
    const done = legacyParse('x {"kind":"DONE","summary":"ok","cta":{"action":"format_disk","label":"Go"}} y');
    expect(done).toEqual({ type: "done", summary: "ok", findings: [] });
    expect(legacyParse("{not json}")).toEqual({ type: "text", content: "{not json}" });
    const qr = legacyParse('{"kind":"spa","situation":"s","qr_data":"&amp;","action":{"label":"a","type":"RUN_STEP"}}');
    expect(qr).toMatchObject({ type: "action", actionType: "RUN_STEP" });
  });

  it("tidies a situation read from an old reply: headings, bullet readings, one paragraph", () => {
    const text = JSON.stringify({
      kind: "spa",
      situation: "## Wi-Fi\nIt drops.\n- **Signal:** weak\n- Router: old\n\nSecond paragraph.",
      action: { label: "Fix" },
    });
    const card = legacyParse(text);
    expect(card).toMatchObject({
      type: "action",
      situation: "It drops.",
      findings: [
        { label: "Signal", value: "weak" },
        { label: "Router", value: "old" },
      ],
    });
    expect(window.__tolkSpaDrift).toMatchObject({ headersInSituation: 1, bulletsInSituation: 1, multiParagraphSituation: 1 });
  });

  it("splits a done summary into a bold lead and paragraphs", () => {
    expect(splitDoneSummary("Fixed the DNS cache — lookups now answer in 20 ms. Restart Safari.")).toEqual({
      lead: "Fixed the DNS cache.",
      paragraphs: ["Lookups now answer in 20 ms. Restart Safari."],
    });
    expect(splitDoneSummary("## Done\nAll good.")).toEqual({ markdown: "## Done\nAll good." });
    expect(splitDoneSummary('Set "A — B" as name. Done.')).toEqual({ lead: 'Set "A — B" as name.', paragraphs: ["Done."] });
    expect(splitDoneSummary("**Freed 7 GB** of space. Nice.")).toEqual({ lead: "Freed 7 GB of space.", paragraphs: ["Nice."] });
    const long = splitDoneSummary("Lead. " + "This sentence is forty characters long. ".repeat(10));
    expect("paragraphs" in long && long.paragraphs.length).toBe(2);
  });

  it("joins values and units", () => {
    const rows: [string, string, string][] = [
      ["93", "%", "93%"],
      ["8", "GB", "8 GB"],
      ["8 GB", "gb", "8 GB"],
      ["5 ", " ", "5"],
    ];
    for (const [v, u, out] of rows) expect(joinValueUnit(v, u), `${v}|${u}`).toBe(out);
  });

  it("groups runs of metric and status blocks into grids of six", () => {
    const metric = { type: "metric", label: "m", value: "1" };
    const seven = groupBlocks(Array(7).fill(metric));
    expect(seven.map((p) => (p.kind === "tiles" ? p.tiles.length : "block"))).toEqual([6, 1]);
    const split = groupBlocks([metric, { type: "markdown", text: "x" }, { type: "status", label: "s", state: "checking" }]);
    expect(split.map((p) => p.kind)).toEqual(["tiles", "block", "tiles"]);
    expect(split[2]).toEqual({ kind: "tiles", tiles: [{ label: "s", value: "Checking…", tone: "neutral" }] });
  });

  it("strips step numbers and finds the settings pane a step names", () => {
    expect(stripStepNumber("Step 2: Open System Settings > Privacy & Security")).toBe("Open System Settings > Privacy & Security");
    expect(stripStepNumber("3) Click")).toBe("Click");
    expect(stripStepNumber("2024 report")).toBe("2024 report");
    const rows: [string, string | null][] = [
      ["Open System Settings > Privacy & Security", "privacy-security"],
      ["In system  preferences, pick Wi‑Fi", "wifi"],
      ["Open System Settings", "root"],
      ["Open System Settings (Network is elsewhere)", "root"],
      ["Restart the router", null],
    ];
    for (const [text, pane] of rows) expect(settingsPaneOf(text), text).toBe(pane);
  });

  it("seeds the composer with the question's first sentence", () => {
    expect(explainSeed("**Which** printer? The one upstairs.", "", "Other", "let me explain")).toBe("Which printer? — let me explain");
    expect(explainSeed("", "", "Something else", "let me explain")).toBe("Something else");
    expect(explainSeed("x".repeat(80), "", "o", "e")).toBe("x".repeat(71) + "… — e");
  });

  it("writes the one-line text form of each card", () => {
    expect(viewTextForm({ intent: "inform", blocks: [{ type: "metric", label: "Disk free", value: "41", unit: "%" }], actions: [{ label: "Go" }] })).toBe(
      "Disk free: 41% · Offered: Go",
    );
    expect(
      cardTextForm({
        kind: "spa",
        situation: "Slow  Wi-Fi",
        steps: [{ label: "Flush", status: "done" }, { label: "Switch", detail: "faster" }],
        findings: [{ label: "Ping", value: "18ms", sub: "avg" }],
        action: { label: "I did it", type: "WAIT_FOR_USER" },
      }),
    ).toBe('Slow Wi-Fi · Steps: Flush [done]; Switch — faster · Readings: Ping: 18ms (avg) · Button: "I did it", waiting on them');
    expect(cardTextForm({ kind: "verify", prompt: "Works?", outcomes: [{ label: "Yes" }, { label: "No" }] })).toBe("Works? · Answers offered: Yes; No");
    expect(
      cardTextForm({ kind: "user_question", questions: [{ question: "", header: "Printer", options: [{ label: "A", description: "up" }], free_text_option: "Other" }] }),
    ).toBe("Printer Options: A (up); Other");
  });

  it("keeps the newest 40 lines of a long conversation within 4,000 characters", () => {
    const messages = Array.from({ length: 60 }, (_, i) =>
      i % 2 === 0 ? { role: "user", content: `message ${i} ` + "word ".repeat(30) } : { role: "assistant", content: "", assistant_ui: { kind: "info", summary: `reply ${i}` } },
    );
    const text = carryOverText(messages);
    expect(text.startsWith(CARRY_OVER_HEADER)).toBe(true);
    expect(text.length).toBeLessThanOrEqual(4000);
    const lines = text.slice(CARRY_OVER_HEADER.length).split("\n");
    expect(lines.length).toBeLessThanOrEqual(40);
    expect(lines[lines.length - 1]).toBe("Tolk showed: reply 59");
    expect(carryOverText([{ role: "assistant", content: "plain", assistant_ui: null }])).toBe("");
    const one = carryOverText([{ role: "user", content: "x".repeat(5000) }]);
    expect(one.endsWith("…")).toBe(true);
    expect(one.length).toBe(4000);
  });
});

describe("picks of a recorded answer", () => {
  const labels = ["Caches", "Logs, old", "Installers"];
  const cases: [string, string, boolean, number[]][] = [
    ["one choice names one label exactly", "Logs, old", false, [1]],
    ["one choice that is no label picks nothing", "Logs", false, []],
    ["a checklist in the order it was tapped", "Installers, Caches", true, [2, 0]],
    ["labels that hold the separator", "Logs, old, Caches", true, [1, 0]],
    ["a text that is not made of the labels", "Caches and more", true, []],
    ["a label named twice", "Caches, Caches", true, []],
  ];
  it.each(cases)("%s", (_name, answer, multi, picks) => {
    expect(picksFromAnswer(labels, answer, multi)).toEqual(picks);
  });
});

describe("picks of an answer given in another language", () => {
  // The checklist bound to an uninstall scan, as the core sends it: one row of it ("Caches and
  // logs") is named by its class, which each language translates.
  const card = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../tests/fixtures/cards/question_checklist_rewritten.json"), "utf8"));
  const options: unknown[] = card.questions[0].options;
  const inLanguage = (locale: (typeof LOCALES)[number]) => (key: string, params?: Params) => textIn(locale, key, params);
  const shownIn = (locale: (typeof LOCALES)[number]) => [inLanguage(locale), ...LOCALES.map(inLanguage)];
  const cases: [string, (typeof LOCALES)[number], string, boolean, number[]][] = [
    ["English, as earlier versions wrote it, reopened in Spanish", "es", "zoom.us.app, Caches and logs", true, [0, 3]],
    ["Spanish reopened in Spanish", "es", "Cachés y registros, Data (~/Library/Containers/us.zoom)", true, [3, 2]],
    ["Spanish reopened in English", "en", "Cachés y registros", true, [3]],
    ["Chinese reopened in Spanish", "es", "缓存和日志, zoom.us.app", true, [3, 0]],
    ["one choice in Spanish reopened in Chinese", "zh", "Cachés y registros", false, [3]],
    ["a text that names no option", "es", "Cachés y más", true, []],
  ];
  it.each(cases)("%s", (_name, shown, answer, multi, picks) => {
    expect(picksFromAnswer(optionNames(options, shownIn(shown)), answer, multi)).toEqual(picks);
  });

  it("names each option first as the interface shows it, then in the other languages and by its own label", () => {
    expect(optionNames(options, shownIn("es"))[3]).toEqual(["Cachés y registros", "Caches and logs", "缓存和日志"]);
    expect(optionNames(options, shownIn("en"))[0]).toEqual(["zoom.us.app"]);
  });
});
