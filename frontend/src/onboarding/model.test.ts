import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { fallbackDiagnosisCard, type DiagnosisCard } from "../lib/diagnosis";
import { chooseReport, contextText, findingsFromReport, validateServedOnboarding, type Finding } from "./model";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "../../../tests/fixtures/diagnosis");
/** The core's own answer for a problem, as the loader hands it on. */
const coreCard = (name: string): DiagnosisCard => ({ ...JSON.parse(JSON.parse(readFileSync(join(fixtures, `${name}.json`), "utf8"))), source: "live" });

describe("the served onboarding document", () => {
  const reply = (doc: unknown, over: Record<string, unknown> = {}) => ({
    intent_contract_version: 2,
    contract: { telemetry_tag: "spring-b" },
    html: typeof doc === "string" ? doc : JSON.stringify(doc),
    ...over,
  });
  const tiles = (...ids: string[]) => ids.map((id) => ({ id }));

  it("keeps every section, puts the device word in and drops the startup tile", () => {
    const served = validateServedOnboarding(
      reply({
        config_version: 1,
        welcome: { headline_top: "Is your {device} crawling?", skip: true },
        pick: { tiles: [{ id: "wifi", title: "Wi-Fi woes" }, { id: "startup" }, { id: "slow" }] },
        scan: { duration_ms: 10_000 },
      }),
    );
    expect(served).toEqual({
      variant: "spring-b",
      welcome: { headlineTop: "Is your Mac crawling?", skip: true },
      pick: { tiles: [{ id: "wifi", title: "Wi-Fi woes" }, { id: "slow" }] },
      scan: { durationMs: 10_000 },
    });
  });

  const discarded: [string, unknown][] = [
    ["a contract version of 3", reply({ config_version: 1 }, { intent_contract_version: 3 })],
    ["no variant tag", reply({ config_version: 1 }, { contract: { telemetry_tag: "" } })],
    ["a config version of 2", reply({ config_version: 2 })],
    ["html that is not JSON", reply("<h1>hi</h1>")],
    ["html over 16,384 characters", reply(JSON.stringify({ config_version: 1 }) + " ".repeat(16_384))],
    ["two tiles of which one is startup", reply({ config_version: 1, pick: { tiles: tiles("slow", "startup") } })],
    ["a repeated tile", reply({ config_version: 1, pick: { tiles: tiles("slow", "slow", "wifi") } })],
    ["seven tiles", reply({ config_version: 1, pick: { tiles: tiles("slow", "storage", "wifi", "security", "backup", "other", "startup") } })],
    ["a tile of no known problem", reply({ config_version: 1, pick: { tiles: tiles("slow", "printer") } })],
    ["a duration of 10,001 ms", reply({ config_version: 1, scan: { duration_ms: 10_001 } })],
    ["a duration that is not whole", reply({ config_version: 1, scan: { duration_ms: 2.5 } })],
    ["a blank text", reply({ config_version: 1, welcome: { body: "  " } })],
    ["a text of 161 characters", reply({ config_version: 1, scan: { headline: "x".repeat(161) } })],
    ["a skip that is not a bool", reply({ config_version: 1, welcome: { skip: "yes" } })],
    ["a section that is a list", reply({ config_version: 1, pick: [] })],
    ["no reply at all", null],
  ];
  it.each(discarded)("is discarded whole for %s", (_name, answer) => {
    expect(validateServedOnboarding(answer)).toBeNull();
  });
});

describe("the report the reveal shows", () => {
  const full = coreCard("slow");
  const partial = coreCard("slow_partial");
  const fallback = fallbackDiagnosisCard();
  const cases: [string, Parameters<typeof chooseReport>[0], { shape: string; partial: boolean; final: boolean; reportPartial?: boolean }][] = [
    ["nothing by the ceiling", { forcedFallback: true, full: null, partial }, { shape: "free_form", partial: false, final: true }],
    ["the live final card", { forcedFallback: false, full, partial }, { shape: "vitals", partial: false, final: true, reportPartial: undefined }],
    ["the early card while the final one runs", { forcedFallback: false, full: null, partial }, { shape: "vitals", partial: true, final: false, reportPartial: true }],
    ["the early card when the final probe failed", { forcedFallback: false, full: fallback, partial }, { shape: "vitals", partial: true, final: true, reportPartial: false }],
    ["only the final probe's fallback", { forcedFallback: false, full: fallback, partial: null }, { shape: "free_form", partial: false, final: true }],
  ];
  it.each(cases)("%s", (_name, reports, want) => {
    const shown = chooseReport(reports);
    expect({ shape: shown.report.shape, partial: shown.partial, final: shown.final }).toEqual({ shape: want.shape, partial: want.partial, final: want.final });
    if ("reportPartial" in want) expect(shown.report.partial).toBe(want.reportPartial);
  });
});

describe("findings follow the table of each report shape", () => {
  const slow = (over: Record<string, unknown>): DiagnosisCard => ({ ...coreCard("slow"), ...over });
  const cases: [string, DiagnosisCard, Finding[]][] = [
    [
      "the core's slow answer",
      coreCard("slow"),
      [
        { tone: "warn", big: "2 GB", label: "Mail is your biggest memory draw", detail: "8.1 of 16 GB in use" },
        { tone: "warn", big: "1 GB", label: "paged to disk — memory is under pressure", detail: "spilling to disk slows everything down" },
        { tone: "ok", big: "1", label: "apps launch at login", detail: "loading on startup, mostly unused" },
      ],
    ],
    [
      "a process with a measured share is burning CPU",
      slow({ cpu: { cores: 8, measure: "warn", pinnedBy: "spin", pinnedPct: 85 }, memory: { measure: "ok" }, startup: { count: 0, measure: "ok" } }),
      [{ tone: "bad", big: "85%", label: "spin is burning CPU", detail: "sustained, more than a full core" }],
    ],
    [
      "unknown measures still give their findings",
      slow({
        memory: { measure: "unknown", topApp: { name: "Mail", gb: 2 }, swap: { usedGb: 1, measure: "unknown" } },
        startup: { count: 12, measure: "unknown" },
        reclaimableGb: 3.5,
      }),
      [
        { tone: "warn", big: "2 GB", label: "Mail is your biggest memory draw", detail: "high memory use" },
        { tone: "warn", big: "1 GB", label: "paged to disk — memory is under pressure", detail: "spilling to disk slows everything down" },
        { tone: "ok", big: "12", label: "apps launch at login", detail: "loading on startup, mostly unused" },
        { tone: "ok", big: "3.5 GB", label: "of junk I can clear", detail: "caches, logs, old installers" },
      ],
    ],
    [
      "tones in order bad, warn, ok, at most four",
      slow({
        cpu: { cores: 8, measure: "warn", pinnedBy: "spin" },
        memory: { measure: "bad", usedGb: 15, totalGb: 16, topApp: { name: "Xcode", gb: 9 }, swap: { usedGb: 0, measure: "ok" } },
        startup: { count: 10, measure: "warn" },
        reclaimableGb: 2,
      }),
      [
        { tone: "bad", big: "9 GB", label: "Xcode is your biggest memory draw", detail: "15 of 16 GB in use" },
        { tone: "warn", label: "spin is pinning a CPU core", detail: "looping in the background" },
        { tone: "warn", big: "10", label: "apps launch at login", detail: "loading on startup, mostly unused" },
        { tone: "ok", big: "0 GB", label: "paged to disk", detail: "memory is keeping up" },
      ],
    ],
    [
      "a backup that is not known to be healthy is an issue",
      {
        ...coreCard("backup"),
        state: "unknown",
        daysSince: null,
        lastBackupLabel: "Couldn't read backup history",
        explanation: "unknown",
        secondary: [
          { icon: "cloud", label: "iCloud Drive", detail: "unknown", tone: "unknown" },
          { icon: "harddrive", label: "No backup disk configured", detail: "nothing is catching your files", tone: "bad" },
        ],
      },
      [
        { tone: "bad", label: "Backup history needs a closer look", detail: "Check Time Machine destinations and cloud coverage" },
        { tone: "bad", label: "No backup disk configured", detail: "nothing is catching your files" },
      ],
    ],
    [
      "the core's backup answer with nothing configured is an issue",
      coreCard("backup"),
      [
        { tone: "bad", label: "No Time Machine backups found.", detail: "Nothing is currently catching your files. One disk or iCloud, and you're covered." },
        { tone: "bad", label: "No backup disk configured", detail: "nothing is catching your files" },
        { tone: "warn", label: "iCloud Drive is off", detail: "no cloud copy of your files" },
      ],
    ],
    [
      "a chain leaves out dashes and unknown tones",
      {
        ...coreCard("wifi"),
        secondary: [
          { icon: "wifi", big: "—", label: "signal", tone: "ok" },
          { icon: "router", big: "2 networks", label: "nearby", tone: "unknown" },
          { icon: "router", big: "12 ms", label: "to the router", tone: "ok" },
        ],
      },
      [
        {
          tone: "ok",
          label: "Your connection is reachable.",
          detail: "Your Mac can trace a route out from here. If a specific site is flaky, I can check DNS, latency and local settings next.",
        },
        { tone: "ok", big: "12 ms", label: "to the router", detail: "" },
      ],
    ],
    [
      "a scorecard keeps rows with a real status",
      {
        ...coreCard("security"),
        rows: [
          { icon: "lock", label: "FileVault", detail: "unknown", status: "Review", tone: "warn" },
          { icon: "lock", label: "Firewall", detail: "not filtering", status: "-", tone: "warn" },
          { icon: "lock", label: "Gatekeeper", detail: "apps are checked", status: "On", tone: "ok" },
        ],
      },
      [{ tone: "ok", big: "On", label: "Gatekeeper", detail: "apps are checked" }],
    ],
    [
      "an empty storage ranking says the scan completed",
      { ...coreCard("storage"), rows: [], totalReclaimableGb: 4 },
      [{ tone: "ok", big: "4 GB", label: "Storage scan completed", detail: "No single cleanup bucket dominated the scan" }],
    ],
    ["the free-form card has none", fallbackDiagnosisCard(), []],
  ];
  it.each(cases)("%s", (_name, card, want) => {
    expect(findingsFromReport(card)).toEqual(want);
  });
});

describe("the context text for the first chat", () => {
  const findings: Finding[] = [
    { tone: "bad", big: "9 GB", label: "Xcode is your biggest memory draw", detail: "15 of 16 GB in use" },
    { tone: "ok", big: "12 ms", label: "to the router", detail: "" },
  ];
  it("states measured findings with their tags", () => {
    expect(contextText("slow", findings, "measured")).toBe(
      "The user came in because their Mac feels slow. A quick scan found:\n" +
        "- [issue] 9 GB — Xcode is your biggest memory draw (15 of 16 GB in use)\n" +
        "- [ok] 12 ms — to the router",
    );
  });
  it("marks an inconclusive scan's findings as placeholders", () => {
    expect(contextText("startup", [{ tone: "warn", big: "Review", label: "Startup programs", detail: "I can list them" }], "inconclusive")).toBe(
      "The user came in because too much launches when they start their Mac. The scan ran but could not determine the details below — they are placeholders on the card, not measurements:\n" +
        "- [watch] Review — Startup programs (I can list them)\n" +
        "Treat none of the above as fact about this machine. Verify anything you intend to act on or mention by actually reading the system first, and lead with what you find.",
    );
  });
  it("is empty without findings", () => {
    expect(contextText("wifi", [], "measured")).toBe("");
  });
});
