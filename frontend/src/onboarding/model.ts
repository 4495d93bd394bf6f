// What the first-run flow decides without drawing anything: the served document's checks,
// which report the reveal shows, the findings a report supports, the context text for the
// first chat and the seed left for it.
//
// The findings follow one fixed table per report shape, so that the reveal, the first
// chat's context and the hand-off tiles all say the same thing.
import { DEVICE_WORD } from "../lib/appInfo";
import type { DiagnosisCard } from "../lib/diagnosis";
import { fallbackDiagnosisCard } from "../lib/diagnosis";
import { isPlainObject } from "../lib/storage";

export type Problem = "slow" | "storage" | "wifi" | "security" | "backup" | "startup" | "other";
export const PROBLEMS: readonly Problem[] = ["slow", "storage", "wifi", "security", "backup", "startup", "other"];
/** The tiles of the choice step, in order, when no served document brings its own. */
export const DEFAULT_TILES: readonly Problem[] = ["slow", "storage", "wifi", "security", "backup", "other"];

export const ONBOARDING_LIMITS = {
  servedDocumentWaitMs: 1_500,
  scanDurationMs: 2_600,
  probeCeilingMs: 10_000,
};
export const MAX_SERVED_HTML_CHARS = 16_384;
export const MAX_SERVED_TEXT_CHARS = 160;
export const MAX_FINDINGS = 4;

const OPENING: Record<Problem, string> = {
  slow: "My {device} feels slow",
  storage: "I'm running low on storage",
  wifi: "My network's been acting up",
  security: "I'm worried my {device} isn't secure",
  backup: "I'm not sure my {device} is backed up",
  startup: "Too much starts up with my {device}",
  other: "Something's wrong with my {device}",
};

const REASON: Record<Problem, string> = {
  slow: "their {device} feels slow",
  storage: "their {device} is running out of storage",
  wifi: "their Wi-Fi keeps dropping",
  security: "their {device} might not be secure",
  backup: "their {device} might not be backed up",
  startup: "too much launches when they start their {device}",
  other: "something is wrong with their {device}",
};

const withDevice = (text: string) => text.split("{device}").join(DEVICE_WORD);

/** The first user message of the chat for a problem. */
export const openingMessage = (problem: Problem) => withDevice(OPENING[problem]);

export const isProblem = (v: unknown): v is Problem => typeof v === "string" && (PROBLEMS as readonly string[]).includes(v);

// ---------------------------------------------------------------------------------------
// The served document.

export interface ServedTile {
  id: Problem;
  title?: string;
  sub?: string;
}

export interface ServedOnboarding {
  variant: string;
  welcome?: { headlineTop?: string; headlineAccent?: string; body?: string; cta?: string; skip?: boolean };
  pick?: { eyebrow?: string; headline?: string; body?: string; tiles?: ServedTile[] };
  scan?: { headline?: string; body?: string; durationMs?: number };
}

class Invalid extends Error {}

function text(section: Record<string, unknown>, key: string): string | undefined {
  const v = section[key];
  if (v === undefined) return undefined;
  if (typeof v !== "string" || v.trim() === "" || v.length > MAX_SERVED_TEXT_CHARS) throw new Invalid(key);
  return withDevice(v);
}

function section(doc: Record<string, unknown>, key: string): Record<string, unknown> | undefined {
  const v = doc[key];
  if (v === undefined) return undefined;
  if (!isPlainObject(v)) throw new Invalid(key);
  return v;
}

function tiles(pick: Record<string, unknown>): ServedTile[] | undefined {
  const list = pick.tiles;
  if (list === undefined) return undefined;
  if (!Array.isArray(list) || list.length < 2 || list.length > 6) throw new Invalid("tiles");
  const seen = new Set<string>();
  const kept: ServedTile[] = [];
  for (const item of list) {
    if (!isPlainObject(item) || !isProblem(item.id) || seen.has(item.id)) throw new Invalid("tile");
    seen.add(item.id);
    const tile: ServedTile = { id: item.id, title: text(item, "title"), sub: text(item, "sub") };
    // The startup problem has no tile of its own on this screen.
    if (tile.id !== "startup") kept.push(tile);
  }
  if (kept.length < 2) throw new Invalid("tiles");
  return kept;
}

/** The served document when every check holds; any violation discards all of it. */
export function validateServedOnboarding(reply: unknown): ServedOnboarding | null {
  try {
    if (!isPlainObject(reply)) return null;
    const version = reply.intent_contract_version;
    if (version !== 1 && version !== 2) return null;
    const contract = reply.contract;
    if (!isPlainObject(contract) || typeof contract.telemetry_tag !== "string" || contract.telemetry_tag === "") return null;
    if (typeof reply.html !== "string" || reply.html.length > MAX_SERVED_HTML_CHARS) return null;
    let doc: unknown;
    try {
      doc = JSON.parse(reply.html);
    } catch {
      return null;
    }
    if (!isPlainObject(doc) || doc.config_version !== 1) return null;
    const served: ServedOnboarding = { variant: contract.telemetry_tag };
    const welcome = section(doc, "welcome");
    if (welcome) {
      if (welcome.skip !== undefined && typeof welcome.skip !== "boolean") throw new Invalid("skip");
      served.welcome = {
        headlineTop: text(welcome, "headline_top"),
        headlineAccent: text(welcome, "headline_accent"),
        body: text(welcome, "body"),
        cta: text(welcome, "cta"),
        skip: welcome.skip as boolean | undefined,
      };
    }
    const pick = section(doc, "pick");
    if (pick) {
      served.pick = { eyebrow: text(pick, "eyebrow"), headline: text(pick, "headline"), body: text(pick, "body"), tiles: tiles(pick) };
    }
    const scan = section(doc, "scan");
    if (scan) {
      const d = scan.duration_ms;
      if (d !== undefined && !(Number.isInteger(d) && (d as number) >= 0 && (d as number) <= 10_000)) throw new Invalid("duration_ms");
      served.scan = { headline: text(scan, "headline"), body: text(scan, "body"), durationMs: d as number | undefined };
    }
    return served;
  } catch (error) {
    if (error instanceof Invalid) return null;
    throw error;
  }
}

// ---------------------------------------------------------------------------------------
// Which report the reveal shows.

export interface ScanReports {
  /** No report arrived before the probe ceiling. */
  forcedFallback: boolean;
  full: DiagnosisCard | null;
  partial: DiagnosisCard | null;
}

export interface ShownReport {
  report: DiagnosisCard;
  /** The report came from the early probe. */
  partial: boolean;
  /** Nothing will replace it any more. */
  final: boolean;
}

export function chooseReport({ forcedFallback, full, partial }: ScanReports): ShownReport {
  if (forcedFallback) return { report: fallbackDiagnosisCard(), partial: false, final: true };
  if (full && full.source === "live") return { report: full, partial: false, final: true };
  if (partial) {
    // With the full probe answered by its fallback, the early card is all there will be.
    if (full) return { report: { ...partial, partial: false }, partial: true, final: true };
    return { report: partial, partial: true, final: false };
  }
  return { report: full ?? fallbackDiagnosisCard(), partial: false, final: full !== null };
}

// ---------------------------------------------------------------------------------------
// Findings and the context text.

export type Tone = "bad" | "warn" | "ok";
export interface Finding {
  tone: Tone;
  big?: string;
  label: string;
  detail: string;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (isPlainObject(v) ? v : {});
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const isTone = (v: unknown): v is Tone => v === "bad" || v === "warn" || v === "ok";

/** Usable: no part is only dashes, and nothing in it says it could not be read or is unknown. */
export function usable(...parts: unknown[]): boolean {
  const texts = parts.map(str);
  if (texts.some((p) => /^\s*[-‐‑‒–—―]+\s*$/.test(p))) return false;
  const joined = texts.join("").toLowerCase();
  if (joined.trim() === "") return false;
  return !/couldn[’']?t read/.test(joined) && !joined.includes("unknown");
}

const RANK: Record<Tone, number> = { bad: 0, warn: 1, ok: 2 };
const byTone = (list: Finding[]) => list.map((f, i) => [f, i] as const).sort((a, b) => RANK[a[0].tone] - RANK[b[0].tone] || a[1] - b[1]).map(([f]) => f);

function vitalsFindings(card: Obj): Finding[] {
  const out: Finding[] = [];
  const memory = obj(card.memory);
  const cpu = obj(card.cpu);
  const startup = obj(card.startup);
  const top = obj(memory.topApp);
  if (str(top.name)) {
    const used = num(memory.usedGb);
    const total = num(memory.totalGb);
    out.push({
      // A measure that is not a tone ("unknown") is something to watch, never "fine".
      tone: isTone(memory.measure) ? memory.measure : "warn",
      big: num(top.gb) !== undefined ? `${top.gb} GB` : undefined,
      label: `${top.name} is your biggest memory draw`,
      detail: used !== undefined && total !== undefined ? `${used} of ${total} GB in use` : "high memory use",
    });
  }
  if (str(cpu.pinnedBy)) {
    const pct = num(cpu.pinnedPct);
    out.push(
      pct !== undefined
        ? { tone: "bad", big: `${pct}%`, label: `${cpu.pinnedBy} is burning CPU`, detail: "sustained, more than a full core" }
        : { tone: "warn", label: `${cpu.pinnedBy} is pinning a CPU core`, detail: "looping in the background" },
    );
  }
  const swap = obj(memory.swap);
  const swapUsed = num(swap.usedGb);
  if (swapUsed !== undefined) {
    const pressure = swap.measure !== "ok";
    out.push({
      tone: pressure ? "warn" : "ok",
      big: `${swapUsed} GB`,
      label: pressure ? "paged to disk — memory is under pressure" : "paged to disk",
      detail: pressure ? "spilling to disk slows everything down" : "memory is keeping up",
    });
  }
  const count = num(startup.count);
  if (count !== undefined && count > 0) {
    out.push({
      tone: startup.measure === "warn" ? "warn" : "ok",
      big: String(count),
      label: "apps launch at login",
      detail: "loading on startup, mostly unused",
    });
  }
  const reclaimable = num(card.reclaimableGb);
  if (reclaimable !== undefined) {
    out.push({ tone: "ok", big: `${reclaimable} GB`, label: "of junk I can clear", detail: "caches, logs, old installers" });
  }
  return byTone(out);
}

function rankedFindings(card: Obj): Finding[] {
  const rows = Array.isArray(card.rows) ? card.rows.map(obj) : [];
  if (rows.length === 0) {
    const total = num(card.totalReclaimableGb);
    return [
      {
        tone: "ok",
        big: total !== undefined ? `${total} GB` : undefined,
        label: "Storage scan completed",
        detail: "No single cleanup bucket dominated the scan",
      },
    ];
  }
  const tone: Tone = card.state === "healthy" ? "ok" : "warn";
  return rows.map((r) => ({ tone, big: str(r.value) || undefined, label: str(r.label), detail: str(r.detail) }));
}

function chainFindings(card: Obj): Finding[] {
  const out: Finding[] = [];
  const verdict = obj(card.verdict);
  const h = obj(verdict.headline);
  const headline = [h.lead, h.accent, h.tail].map(str).join("");
  if (usable(headline) && usable(verdict.explanation)) {
    const tone: Tone = card.state === "healthy" ? "ok" : card.state === "unknown" ? "warn" : "bad";
    out.push({ tone, label: headline.trim(), detail: str(verdict.explanation) });
  }
  const list = Array.isArray(card.secondary) ? card.secondary.map(obj) : [];
  for (const s of list) {
    if (isTone(s.tone) && usable(s.big) && usable(s.label)) out.push({ tone: s.tone, big: str(s.big), label: str(s.label), detail: "" });
  }
  return out;
}

function scorecardFindings(card: Obj): Finding[] {
  const rows = Array.isArray(card.rows) ? card.rows.map(obj) : [];
  return rows
    .filter((r) => isTone(r.tone) && usable(r.status) && usable(r.label, r.detail))
    .map((r) => ({ tone: r.tone as Tone, big: str(r.status), label: str(r.label), detail: str(r.detail) }));
}

function oneFactFindings(card: Obj): Finding[] {
  const days = num(card.daysSince);
  const tone: Tone = card.state === "healthy" ? "ok" : "bad";
  const fact: Finding = {
    tone,
    big: days !== undefined ? `${days} days` : undefined,
    label: usable(card.lastBackupLabel) ? str(card.lastBackupLabel) : "Backup history needs a closer look",
    detail: usable(card.explanation) ? str(card.explanation) : "Check Time Machine destinations and cloud coverage",
  };
  const list = Array.isArray(card.secondary) ? card.secondary.map(obj) : [];
  const more = list
    .filter((s) => isTone(s.tone) && usable(s.label, s.detail))
    .map((s) => ({ tone: s.tone as Tone, label: str(s.label), detail: str(s.detail) }));
  return [fact, ...more];
}

/** The findings a report supports, at most four. */
export function findingsFromReport(report: DiagnosisCard): Finding[] {
  const card = report as unknown as Obj;
  let list: Finding[];
  switch (report.shape) {
    case "vitals":
      list = vitalsFindings(card);
      break;
    case "ranked":
      list = rankedFindings(card);
      break;
    case "chain":
      list = chainFindings(card);
      break;
    case "scorecard":
      list = scorecardFindings(card);
      break;
    case "one_fact":
      list = oneFactFindings(card);
      break;
    default:
      list = [];
  }
  return list.slice(0, MAX_FINDINGS).map((f) => (f.big === undefined ? { tone: f.tone, label: f.label, detail: f.detail } : f));
}

export type Evidence = "measured" | "inconclusive";
export const evidenceOf = (report: DiagnosisCard): Evidence => (report.state === "unknown" ? "inconclusive" : "measured");

const TAG: Record<Tone, string> = { bad: "[issue]", warn: "[watch]", ok: "[ok]" };

/** What the first chat is told about the scan; empty without findings. */
export function contextText(problem: Problem, findings: Finding[], evidence: Evidence): string {
  if (findings.length === 0) return "";
  const reason = `The user came in because ${withDevice(REASON[problem])}.`;
  const lines = findings
    .map((f) => `- ${TAG[f.tone]} ${f.big ? `${f.big} — ${f.label}` : f.label}${f.detail ? ` (${f.detail})` : ""}`)
    .join("\n");
  if (evidence === "measured") return `${reason} A quick scan found:\n${lines}`;
  return (
    `${reason} The scan ran but could not determine the details below — they are placeholders on the card, not measurements:\n` +
    `${lines}\n` +
    "Treat none of the above as fact about this machine. Verify anything you intend to act on or mention by actually reading the system first, and lead with what you find."
  );
}
