// The pure text rules behind the assistant's cards: reading a payload (or an old reply's
// text) into what a card shows, button captions, tile values, the done card's lead, and the
// one-line text form of a card that carries a closed conversation over to a new one.
// Nothing here touches the page; everything a model wrote stays plain text.
import type { AssistantUiPayload } from "./types";

export type Tone = "good" | "warn" | "bad" | "neutral";
export interface Tile {
  label: string;
  value: string;
  sub?: string;
  tone?: Tone;
}
export interface Step {
  label: string;
  detail?: string;
  status?: string;
}
export interface Cta {
  action: string;
  label: string;
  summary?: string;
  seed?: string;
}

type Obj = Record<string, unknown>;
export const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
export const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
export const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export function tileOf(v: unknown): Tile | null {
  if (!isObj(v)) return null;
  const tone = v.tone === "good" || v.tone === "warn" || v.tone === "bad" ? v.tone : "neutral";
  const sub = str(v.sub);
  return { label: str(v.label), value: str(v.value), ...(sub ? { sub } : {}), tone };
}
export const tilesOf = (v: unknown): Tile[] => list(v).map(tileOf).filter((t): t is Tile => t !== null);
export const stepsOf = (v: unknown): Step[] =>
  list(v)
    .filter(isObj)
    .map((s) => ({ label: str(s.label), detail: str(s.detail) || undefined, status: str(s.status) || undefined }));

// --- Character references. ---

const NAMED: Record<string, string> = {
  amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0", rsquo: "\u2019", lsquo: "\u2018",
  ldquo: "\u201c", rdquo: "\u201d", ndash: "\u2013", mdash: "\u2014", hellip: "\u2026",
};
const REFERENCE = /&(?:([A-Za-z]{2,8})|#([0-9]{1,7})|#[xX]([0-9A-Fa-f]{1,6}));/g;

function codePointAllowed(n: number): boolean {
  if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return false;
  if (n <= 0x08 || (n >= 0x0b && n <= 0x1f) || (n >= 0x7f && n <= 0x9f)) return false;
  return true;
}

/** One level of HTML character references; unknown names and unsafe numbers stay as written. */
export function decodeReferences(text: string): string {
  if (!text.includes("&")) return text;
  return text.replace(REFERENCE, (whole, name: string | undefined, dec: string | undefined, hex: string | undefined) => {
    if (name !== undefined) return NAMED[name] ?? whole;
    const n = dec !== undefined ? parseInt(dec, 10) : parseInt(hex!, 16);
    return codePointAllowed(n) ? String.fromCodePoint(n) : whole;
  });
}

const UNDECODED_KEYS = new Set(["qr_data", "secret_name"]);
export function decodeDeep<T>(value: T, key = ""): T {
  if (typeof value === "string") return (UNDECODED_KEYS.has(key) ? value : decodeReferences(value)) as T;
  if (Array.isArray(value)) return value.map((v) => decodeDeep(v, key)) as T;
  if (isObj(value)) {
    const out: Obj = {};
    for (const [k, v] of Object.entries(value)) out[k] = decodeDeep(v, k);
    return out as T;
  }
  return value;
}

// --- Prose and captions. ---

/** Literal "\n" sequences become breaks, three or more breaks become two, trimmed. */
export const prepareProse = (text: string): string =>
  text.replace(/\\n/g, "\n").replace(/\n{3,}/g, "\n\n").trim();

export function buttonCaption(label: string, type: string): string {
  if (type === "WAIT_FOR_USER") return "Continue";
  const l = label.trim();
  if (!l) return "Continue";
  if (/^[A-Z0-9_]+$/.test(l)) {
    if (l === "RUN_STEP") return "Continue";
    if (l === "WAIT_FOR_USER") return "I've done this";
    const words = l.split("_").filter(Boolean).map((w) => w.toLowerCase());
    const joined = words.join(" ");
    return joined.charAt(0).toUpperCase() + joined.slice(1);
  }
  return l;
}

// --- Old replies without a payload. ---

export type LegacyCard =
  | { type: "action"; situation: string; plan: string; findings: Tile[]; steps: Step[]; actionLabel: string; actionType: string }
  | { type: "user_question"; questions: Obj[] }
  | { type: "done"; summary: string; findings: Tile[]; cta?: Cta }
  | { type: "info"; summary: string }
  | { type: "text"; content: string };

export const ONE_TAP_ACTIONS: Record<string, { oneWay: boolean; macos: boolean }> = {
  system_restart: { oneWay: true, macos: true },
  open_trash: { oneWay: false, macos: true },
  resume_handoff: { oneWay: true, macos: true },
};

/** The call to action when its action is a known one-tap action with a label; else none. */
export function ctaOf(v: unknown): Cta | undefined {
  if (!isObj(v) || typeof v.action !== "string" || !(v.action in ONE_TAP_ACTIONS)) return undefined;
  if (typeof v.label !== "string" || v.label === "") return undefined;
  const cta: Cta = { action: v.action, label: v.label };
  if (typeof v.summary === "string") cta.summary = v.summary;
  if (typeof v.seed === "string") cta.seed = v.seed;
  return cta;
}

export interface Drift {
  headersInSituation: number;
  bulletsInSituation: number;
  multiParagraphSituation: number;
  situationOverLimit: number;
}
declare global {
  interface Window {
    __tolkSpaDrift?: Partial<Drift>;
  }
}
function countDrift(name: keyof Drift): void {
  if (typeof window === "undefined") return;
  const d = (window.__tolkSpaDrift ??= {});
  d[name] = (d[name] ?? 0) + 1;
}

const BULLET = /^\s*[-*+]\s+(.*)$/;
const stars = (s: string) => s.trim().replace(/^\*{1,2}/, "").replace(/\*{1,2}$/, "").trim();

/** A JSON-read situation made to fit the card: no headings, bullets as tiles, one paragraph. */
export function tidySituation(situation: string, findings: Tile[]): { situation: string; findings: Tile[] } {
  let lines = situation.trim().split("\n");
  const kept = lines.filter((l) => !/^\s*#{1,6}\s/.test(l));
  if (kept.length !== lines.length) countDrift("headersInSituation");
  lines = kept;
  const bullets = lines.filter((l) => BULLET.test(l));
  if (bullets.length >= 2 && findings.length === 0) {
    countDrift("bulletsInSituation");
    const pairs = bullets.map((b) => {
      const body = BULLET.exec(b)![1];
      const colon = body.indexOf(":");
      if (colon < 0) return null;
      const label = stars(body.slice(0, colon));
      const value = stars(body.slice(colon + 1));
      return label && value && label.length <= 24 && value.length <= 24 ? { label, value } : null;
    });
    if (pairs.every((p) => p !== null)) {
      findings = pairs.map((p) => ({ ...p!, tone: "neutral" as Tone }));
      lines = lines.filter((l) => !BULLET.test(l));
    }
  }
  let text = lines.join("\n").trim();
  const paragraphs = text.split(/\n\s*\n/);
  if (paragraphs.length > 1) {
    countDrift("multiParagraphSituation");
    text = paragraphs[0];
  }
  if (text.length > 280) countDrift("situationOverLimit");
  text = text.replace(/\n{3,}/g, "\n\n").trim();
  return { situation: text, findings };
}

function legacyFromJson(value: unknown): LegacyCard | null {
  if (!isObj(value) || typeof value.kind !== "string") return null;
  const kind = value.kind.toLowerCase();
  if (kind === "spa" && typeof value.situation === "string" && isObj(value.action) && typeof value.action.label === "string") {
    const tidy = tidySituation(value.situation, Array.isArray(value.findings) ? tilesOf(value.findings) : []);
    return {
      type: "action",
      situation: tidy.situation,
      findings: tidy.findings,
      steps: Array.isArray(value.steps) ? stepsOf(value.steps) : [],
      plan: str(value.plan),
      actionLabel: value.action.label,
      actionType: str(value.action.type),
    };
  }
  if (kind === "user_question" && Array.isArray(value.questions)) {
    const questions = value.questions.filter(isObj).map((q) => ({
      question: q.question,
      header: q.header,
      options: q.options,
      multiSelect: q.multiSelect === true,
      text_input: q.text_input,
      secure_input: q.secure_input,
      free_text_option: q.free_text_option,
    }));
    return { type: "user_question", questions };
  }
  if (kind === "done" && typeof value.summary === "string") {
    const cta = ctaOf(value.cta);
    return { type: "done", summary: value.summary, findings: Array.isArray(value.findings) ? tilesOf(value.findings) : [], ...(cta ? { cta } : {}) };
  }
  if (kind === "info" && typeof value.summary === "string") return { type: "info", summary: value.summary };
  return null;
}

/** Reads an old reply's text into a card, or plain text. */
export function legacyParse(raw: string): LegacyCard {
  const text = raw.replace(/<think>[\s\S]*?<\/think>\s*/g, "").trim();
  let card: LegacyCard | null = null;
  const open = text.indexOf("{");
  const close = text.lastIndexOf("}");
  if (open >= 0 && close > open) {
    try {
      card = legacyFromJson(JSON.parse(text.slice(open, close + 1)));
    } catch {
      card = null;
    }
  }
  if (!card) {
    const marked = /\[SITUATION\]([\s\S]*?)\[PLAN\]([\s\S]*?)\[ACTION:([\s\S]*?)\]/.exec(text);
    const done = /\[DONE\]([\s\S]*)/.exec(text);
    const info = /\[INFO\]([\s\S]*)/.exec(text);
    if (marked) {
      card = { type: "action", situation: marked[1].trim(), plan: marked[2].trim(), findings: [], steps: [], actionLabel: marked[3].trim(), actionType: "" };
    } else if (done) card = { type: "done", summary: done[1].trim(), findings: [] };
    else if (info) card = { type: "info", summary: info[1].trim() };
    else card = { type: "text", content: text };
  }
  return decodeDeep(card);
}

/** The newest message waits for the user: unanswered, and a card that asks something. */
export function isWaitingCard(payload: AssistantUiPayload | null | undefined, text: string, actionTaken: boolean): boolean {
  if (actionTaken) return false;
  if (payload) {
    if (payload.kind === "spa" || payload.kind === "user_question" || payload.kind === "verify") return true;
    return payload.kind === "view" && payload.intent !== "complete";
  }
  const parsed = legacyParse(text);
  return parsed.type === "action" || parsed.type === "user_question";
}

// --- Question cards. ---

export const SCAN_CLASS_KEYS: Record<string, string> = {
  vendor_uninstaller: "checklist.class.vendorUninstaller",
  app: "checklist.class.app",
  background: "checklist.class.background",
  cache_log: "checklist.class.cacheLog",
  settings: "checklist.class.settings",
  user_data: "checklist.class.userData",
  shared: "checklist.class.shared",
  system_extension: "checklist.class.systemExtension",
  kext: "checklist.class.kext",
};

type Translate = (key: string, params?: Record<string, string | number>) => string;

export function scanItemLabel(item: Obj, tr: Translate): string {
  const cls = str(item.class);
  let label = item.kind === "row" && str(item.name) ? str(item.name) : SCAN_CLASS_KEYS[cls] ? tr(SCAN_CLASS_KEYS[cls]) : cls;
  if (str(item.suffix)) label += ` (${str(item.suffix)})`;
  return label;
}

export function scanItemDescription(item: Obj, tr: Translate): string {
  const parts: string[] = [];
  if (str(item.folder)) parts.push(str(item.folder));
  if (item.kind === "group") parts.push(tr("checklist.items", { count: Number(item.count ?? 0) }));
  parts.push(str(item.size) || tr("checklist.sizeUnknown"));
  parts.push(
    item.destination === "admin" ? tr("checklist.needsAdmin") : item.destination === "uninstaller" ? tr("checklist.opensUninstaller") : tr("checklist.movesToTrash"),
  );
  return parts.join(" · ");
}

export interface OptionText {
  label: string;
  description: string;
  /** True when both come from the model and are drawn as inline Markdown. */
  fromModel: boolean;
  own: string;
  ref: string;
}

/** What each option row shows; repeated scan-item labels get their folder (or ref, or class). */
export function optionTexts(options: unknown[], tr: Translate): OptionText[] {
  const rows = options.filter(isObj).map((o) => {
    const item = isObj(o.scan_item) ? o.scan_item : null;
    return {
      item,
      label: item ? scanItemLabel(item, tr) : str(o.label),
      description: item ? scanItemDescription(item, tr) : str(o.description),
      fromModel: !item,
      own: str(o.label),
      ref: str(o.ref),
    };
  });
  return rows.map((r) => {
    if (r.item && rows.filter((x) => x.label === r.label).length > 1) {
      const extra = str(r.item.folder) || r.ref || str(r.item.class);
      return { label: `${r.label} (${extra})`, description: r.description, fromModel: false, own: r.own, ref: r.ref };
    }
    return { label: r.label, description: r.description, fromModel: r.fromModel, own: r.own, ref: r.ref };
  });
}

/**
 * Every text an answer may name each option by: its label as shown in each of the given
 * languages (the first is the interface's own) and the option's own untranslated label. An
 * answer keeps the labels of the language it was given in, and earlier versions wrote English.
 */
export function optionNames(options: unknown[], translators: readonly Translate[]): string[][] {
  const shown = translators.map((tr) => optionTexts(options, tr));
  return (shown[0] ?? []).map((first, i) => [...new Set([...shown.map((texts) => texts[i].label), first.own])].filter(Boolean));
}

/**
 * The options a recorded answer picked, in the order it names them. The answer is the shown
 * labels joined by ", " (labels may hold ", " themselves, so every split is tried); a single
 * choice must be one label exactly. Each option may go by several names (a label, or a list
 * of them). None when the answer is not made of the options' names.
 */
export function picksFromAnswer(names: readonly (string | readonly string[])[], answer: string, multi: boolean): number[] {
  const of = (i: number): readonly string[] => {
    const n = names[i];
    return typeof n === "string" ? [n] : n;
  };
  if (!multi) {
    const i = names.findIndex((_, k) => of(k).includes(answer));
    return i >= 0 ? [i] : [];
  }
  const walk = (pos: number, used: number[]): number[] | null => {
    if (pos === answer.length) return used.length > 0 ? used : null;
    for (let i = 0; i < names.length; i++) {
      if (used.includes(i)) continue;
      for (const label of of(i)) {
        if (!label || !answer.startsWith(label, pos)) continue;
        const end = pos + label.length;
        if (end === answer.length) return [...used, i];
        if (!answer.startsWith(", ", end)) continue;
        const rest = walk(end + 2, [...used, i]);
        if (rest) return rest;
      }
    }
    return null;
  };
  return walk(0, []) ?? [];
}

/** The composer text of a question's "let me explain" link. */
export function explainSeed(header: string, question: string, freeText: string, explain: string): string {
  const clean = (s: string) => s.replace(/[*_`#>]/g, "").replace(/\s+/g, " ").trim();
  const source = clean(header) || clean(question);
  if (!source) return freeText;
  const m = /^.*?[.?!](?=\s|$)/.exec(source);
  let first = m ? m[0] : source;
  if (first.length > 72) first = first.slice(0, 71).trimEnd() + "…";
  return `${first} — ${explain}`;
}

// --- Done card. ---

/** Index of the first separator outside quotes and brackets, or -1. */
function separatorOutside(text: string, sep: string): number {
  const pairs: Record<string, string> = { "(": ")", "[": "]", "{": "}", "\u201c": "\u201d" };
  const stack: string[] = [];
  let inQuote = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') inQuote = !inQuote;
    else if (!inQuote && pairs[c]) stack.push(pairs[c]);
    else if (!inQuote && stack.length && c === stack[stack.length - 1]) stack.pop();
    else if (!inQuote && stack.length === 0 && text.startsWith(sep, i)) return i;
  }
  return -1;
}

export type DoneSummary = { markdown: string } | { lead: string; paragraphs: string[] };

export function splitDoneSummary(summary: string): DoneSummary {
  if (/^#{1,3}\s/m.test(summary) || /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/m.test(summary)) return { markdown: summary };
  const text = summary.trim();
  const m = /[.!?](?=\s)/.exec(text);
  let first = m ? text.slice(0, m.index + 1) : text;
  let rest = m ? text.slice(m.index + 1).trim() : "";
  let at = separatorOutside(first, "—");
  let sepLen = 1;
  if (at < 0) {
    at = separatorOutside(first, " - ");
    sepLen = 3;
  }
  if (at >= 0) {
    const before = first.slice(0, at).trim();
    if (before && before.length <= 120) {
      const after = `${first.slice(at + sepLen).trim()} ${rest}`.trim();
      first = /[.!?]$/.test(before) ? before : before + ".";
      rest = after.charAt(0).toUpperCase() + after.slice(1);
    }
  }
  const boldMarks = first.split("**").length - 1;
  first = first.split("**").join("");
  if (boldMarks % 2 === 1) rest = rest.replace("**", "");
  const paragraphs: string[] = [];
  if (rest.length <= 280) {
    if (rest) paragraphs.push(rest);
  } else {
    let current = "";
    for (const sentence of rest.split(/(?<=[.!?])\s+/)) {
      current = current ? `${current} ${sentence}` : sentence;
      if (current.length > 280) {
        paragraphs.push(current);
        current = "";
      }
    }
    if (current) paragraphs.push(current);
  }
  return { lead: first, paragraphs };
}

export const cleanSeed = (seed: string | undefined): string => (seed ?? "").replace(/\s+/g, " ").trim().slice(0, 2000);

// --- View blocks and tiles. ---

export function joinValueUnit(value: string, unit: string): string {
  const u = unit.trim();
  const v = value.trimEnd();
  if (!u || v.toLowerCase().endsWith(u.toLowerCase())) return v;
  return /^\p{L}/u.test(u) ? `${v} ${u}` : v + u;
}

const STATUS: Record<string, [string, Tone]> = {
  checking: ["Checking…", "neutral"],
  unknown: ["Unknown", "neutral"],
  healthy: ["Healthy", "good"],
  degraded: ["Degraded", "warn"],
  failed: ["Failed", "bad"],
};

export function blockTile(block: Obj): Tile {
  if (block.type === "status") {
    const state = str(block.state);
    const [value, tone] = STATUS[state] ?? [state, "neutral"];
    return { label: str(block.label), value, tone };
  }
  const tile = tileOf(block)!;
  return { ...tile, value: joinValueUnit(str(block.value), str(block.unit)) };
}

export type ViewPart = { kind: "tiles"; tiles: Tile[] } | { kind: "block"; block: Obj };

/** Runs of metric and status blocks become tile groups of at most 6; other blocks stand alone. */
export function groupBlocks(blocks: unknown[]): ViewPart[] {
  const parts: ViewPart[] = [];
  for (const block of blocks.filter(isObj)) {
    if (block.type === "metric" || block.type === "status") {
      const last = parts[parts.length - 1];
      if (last?.kind === "tiles" && last.tiles.length < 6) last.tiles.push(blockTile(block));
      else parts.push({ kind: "tiles", tiles: [blockTile(block)] });
    } else parts.push({ kind: "block", block });
  }
  return parts;
}

export const stripStepNumber = (label: string): string =>
  label.replace(/^\s*(?:step\s+)?(?:#\d{1,2}|\d{1,2}[.):\]-])\s+(?=\p{L})/iu, "");

export const INITIAL_COLUMNS = [1, 1, 2, 3, 4, 3, 3];
export function columnCandidates(count: number): number[] {
  if (count <= 1) return [1];
  if (count === 2) return [2, 1];
  if (count === 3) return [3, 2, 1];
  if (count === 4) return [4, 2, 1];
  return [3, 2, 1];
}
export const VALUE_SIZES = [27, 23, 20, 17, 15];

const PANES: [string, RegExp][] = [
  ["login-items", /login items/i],
  ["software-update", /software update/i],
  ["privacy-security", /privacy (?:&|and) security/i],
  ["printers", /printers? (?:&|and) scanners?/i],
  ["internet-accounts", /internet accounts/i],
  ["date-time", /date (?:&|and) time/i],
  ["time-machine", /time machine/i],
  ["wifi", /\bwi(?:[\s\p{Pd}]?)fi\b/iu],
  ["storage", /\bstorage\b/i],
  ["network", /\bnetwork\b/i],
];
export const PANE_LABEL_KEYS: Record<string, string> = {
  "login-items": "settingsPane.loginItems",
  "software-update": "settingsPane.softwareUpdate",
  "privacy-security": "settingsPane.privacySecurity",
  printers: "settingsPane.printers",
  "internet-accounts": "settingsPane.internetAccounts",
  "date-time": "settingsPane.dateTime",
  "time-machine": "settingsPane.timeMachine",
  wifi: "settingsPane.wifi",
  storage: "settingsPane.storage",
  network: "settingsPane.network",
  root: "settingsPane.root",
};

/** The System Settings pane a step names, or null when it names none. */
export function settingsPaneOf(label: string, detail = ""): string | null {
  const text = `${label} ${detail}`;
  const m = /system\s+(?:settings|preferences)/i.exec(text);
  if (!m) return null;
  const after = text.slice(m.index + m[0].length, m.index + m[0].length + 90).split(/\n|;|\(|\. /)[0];
  for (const [pane, pattern] of PANES) if (pattern.test(after)) return pane;
  return "root";
}

// --- One-line text forms. ---

const squash = (s: unknown): string => str(s).replace(/\s+/g, " ").trim();
const joinParts = (parts: string[]): string => parts.map(squash).filter(Boolean).join(" · ");
const readings = (tiles: Tile[]): string => {
  const items = tiles.map((t) => `${squash(t.label)}: ${squash(t.value)}${t.sub ? ` (${squash(t.sub)})` : ""}`);
  return items.length ? "Readings: " + items.join("; ") : "";
};

export function viewTextForm(p: Obj): string {
  const evidence = tilesOf(p.evidence).map((t) => `${squash(t.label)}: ${squash(t.value)}`);
  if (p.intent === "complete") return joinParts([str(p.summary), ...evidence]);
  if (p.intent === "verify_outcome") {
    const outcomes = list(p.outcomes).filter(isObj).map((o) => squash(o.label));
    return joinParts([str(p.question), ...evidence, outcomes.length ? "Answers offered: " + outcomes.join("; ") : ""]);
  }
  const parts: string[] = [];
  for (const b of list(p.blocks).filter(isObj)) {
    if (b.type === "markdown") parts.push(str(b.text));
    else if (b.type === "metric") parts.push(`${squash(b.label)}: ${squash(b.value)}${squash(b.unit)}`);
    else if (b.type === "status") parts.push(`${squash(b.label)}: ${squash(b.state)}`);
    else if (b.type === "steps") parts.push("Steps: " + stepsOf(b.steps).map((s) => squash(s.label)).join("; "));
  }
  const actions = list(p.actions).filter(isObj).map((a) => squash(a.label));
  if (actions.length) parts.push("Offered: " + actions.join("; "));
  return joinParts(parts);
}

export function cardTextForm(p: AssistantUiPayload | null | undefined): string {
  if (!p) return "";
  switch (p.kind) {
    case "spa": {
      const steps = stepsOf(p.steps).map((s) => `${squash(s.label)}${s.detail ? ` — ${squash(s.detail)}` : ""}${s.status === "done" ? " [done]" : ""}`);
      const action = isObj(p.action) ? p.action : {};
      const button = str(action.label) ? `Button: "${squash(action.label)}"${action.type === "WAIT_FOR_USER" ? ", waiting on them" : ""}` : "";
      return joinParts([str(p.situation), steps.length ? "Steps: " + steps.join("; ") : str(p.plan), readings(tilesOf(p.findings)), button]);
    }
    case "done":
    case "info":
      return joinParts([str(p.summary), readings(tilesOf(p.findings))]);
    case "user_question":
      return joinParts(
        list(p.questions)
          .filter(isObj)
          .map((q) => {
            const opts = list(q.options)
              .filter(isObj)
              .map((o) => `${squash(o.label)}${squash(o.description) ? ` (${squash(o.description)})` : ""}`);
            if (squash(q.free_text_option)) opts.push(squash(q.free_text_option));
            return `${squash(q.question) || squash(q.header)}${opts.length ? " Options: " + opts.join("; ") : ""}`;
          }),
      );
    case "verify":
      return joinParts([str(p.prompt), "Answers offered: " + list(p.outcomes).filter(isObj).map((o) => squash(o.label)).join("; ")]);
    case "view":
      return viewTextForm(p);
    default:
      return "";
  }
}

export const CARRY_OVER_HEADER =
  "This continues an earlier conversation that got too long and was closed. Below is what the user actually saw in it — their own messages, and the cards Tolk showed them. Pick up from here; do NOT ask them to re-explain any of it, and do not re-run work that is already recorded as done. If the last thing recorded is unresolved, that is where to resume.\n\n";

/** What the user saw of a conversation, newest kept, within 4,000 characters; "" for nothing. */
export function carryOverText(messages: { role: string; content: string; assistant_ui?: AssistantUiPayload | null }[]): string {
  let lines = messages
    .map((m) => (m.role === "user" ? (squash(m.content) ? "They said: " + squash(m.content) : "") : m.role === "assistant" ? (cardTextForm(m.assistant_ui) ? "Tolk showed: " + cardTextForm(m.assistant_ui) : "") : ""))
    .filter(Boolean)
    .slice(-40);
  if (!lines.length) return "";
  const budget = Math.max(200, 4000 - CARRY_OVER_HEADER.length);
  while (lines.length > 1 && lines.join("\n").length > budget) lines = lines.slice(1);
  let body = lines.join("\n");
  if (body.length > budget) body = body.slice(0, budget - 1).trimEnd() + "…";
  return CARRY_OVER_HEADER + body;
}
