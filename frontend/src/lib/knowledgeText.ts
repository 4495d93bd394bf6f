// Reading the knowledge screen's entries: which tab shows an entry, its shown title and
// icon, the search, and a playbook's text split into its header, steps and sections, whose
// lines become simple blocks (paragraphs, bullets, quotes, code). Everything here yields
// plain text; nothing is ever handed to the page as markup.

export interface KnowledgeItem {
  category: string;
  filename: string;
  path: string;
  title: string;
  source?: string;
  description?: string;
  emoji?: string;
}

export type KnowledgeTab = "builtin" | "yours" | "learned";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const optional = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

/** The entries of a `list_knowledge` answer that carry a path; anything else is skipped. */
export function knowledgeItems(answer: unknown): KnowledgeItem[] {
  if (!Array.isArray(answer)) return [];
  const items: KnowledgeItem[] = [];
  for (const raw of answer) {
    if (typeof raw !== "object" || raw === null) continue;
    const e = raw as Record<string, unknown>;
    const path = str(e.path);
    if (!path) continue;
    items.push({
      category: str(e.category) || path.split("/")[0],
      filename: str(e.filename) || path.split("/").pop()!,
      path,
      title: str(e.title),
      source: optional(e.source),
      description: optional(e.description),
      emoji: optional(e.emoji),
    });
  }
  return items;
}

/** Absent reads as shipped. */
export const sourceOf = (item: KnowledgeItem) => item.source ?? "bundled";
export const isPlaybook = (item: KnowledgeItem) => item.category === "playbooks";
/** Shipped, server and fleet playbooks come back on the next start or sync: deleting one only hides it for a while. */
export const canDelete = (item: KnowledgeItem) => !isPlaybook(item) || sourceOf(item) === "local";

/** A file directly in its category, or a folder playbook's own "playbook.md" (never its modules). */
export function isTopLevel(item: KnowledgeItem): boolean {
  const parts = item.path.split("/");
  return parts.length === 2 || (parts.length === 3 && parts[2] === "playbook.md");
}

export function onTab(item: KnowledgeItem, tab: KnowledgeTab): boolean {
  if (tab === "learned") return !isPlaybook(item);
  if (!isPlaybook(item) || !isTopLevel(item)) return false;
  return tab === "yours" ? sourceOf(item) === "local" : sourceOf(item) !== "local";
}

export function matchesSearch(item: KnowledgeItem, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (!needle) return true;
  return [item.title, item.description ?? "", item.filename].some((s) => s.toLowerCase().includes(needle));
}

/** The title, or the file name made readable: "wifi-drops.md" reads "Wifi Drops". */
export function shownTitle(item: KnowledgeItem): string {
  if (item.title) return item.title;
  return item.filename
    .replace(/\.md$/, "")
    .split("-")
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(" ");
}

export function shownIcon(item: KnowledgeItem): string {
  if (item.emoji) return item.emoji;
  if (!isPlaybook(item)) return "🧠";
  return sourceOf(item) === "local" ? "📘" : "🧭";
}

// --- playbooks ---

export type SectionKind = "trigger" | "quickCheck" | "caveats" | "tools" | "plain";

export interface PlaybookSection {
  kind: SectionKind;
  heading: string;
  lines: string[];
}

export interface PlaybookStep {
  number: number;
  title: string;
  lines: string[];
}

export interface Playbook {
  emoji?: string;
  description?: string;
  platform?: string;
  author?: string;
  lastReviewed?: string;
  title: string;
  steps: PlaybookStep[];
  sections: PlaybookSection[];
}

const FRONT_KEYS: [string, keyof Playbook][] = [
  ["emoji:", "emoji"],
  ["description:", "description"],
  ["platform:", "platform"],
  ["author:", "author"],
  ["last_reviewed:", "lastReviewed"],
];

function unquote(value: string): string {
  const v = value.trim();
  return v.length >= 2 && ((v[0] === '"' && v.endsWith('"')) || (v[0] === "'" && v.endsWith("'"))) ? v.slice(1, -1) : v;
}

function sectionKind(heading: string): SectionKind {
  const h = heading.toLowerCase();
  if (h.includes("when to activate") || h.includes("trigger")) return "trigger";
  if (h.includes("quick check") || h.includes("triage")) return "quickCheck";
  if (h.includes("caveat") || h.includes("notes") || h.includes("warning")) return "caveats";
  if (h.includes("tools referenced") || h.includes("tools used")) return "tools";
  return "plain";
}

const NUMBERED_STEP = /^###\s+(\d+)\.\s+(.*)$/;
const NAMED_STEP = /^##\s+step\s+(\d+)\s*(?::|\.|—|-)\s*(.*)$/i;

/** A playbook's text read into its header fields, steps and sections; the entry's own emoji and description win. */
export function parsePlaybook(text: string, own: { emoji?: string; description?: string } = {}): Playbook {
  const book: Playbook = { title: "", steps: [], sections: [] };
  let body = text;
  const lead = text.trimStart();
  if (lead.startsWith("---")) {
    const close = lead.indexOf("\n---", 3);
    if (close >= 0) {
      for (const line of lead.slice(3, close).split("\n")) {
        const l = line.trim();
        for (const [prefix, field] of FRONT_KEYS) {
          if (l.startsWith(prefix)) (book as unknown as Record<string, string>)[field] = unquote(l.slice(prefix.length));
        }
      }
      const after = lead.indexOf("\n", close + 4);
      body = after >= 0 ? lead.slice(after + 1) : "";
    }
  }
  if (own.emoji) book.emoji = own.emoji;
  if (own.description) book.description = own.description;

  const lines = body.split(/\r?\n/);
  let i = lines.findIndex((l) => l.trim().startsWith("# "));
  if (i < 0) return book;
  book.title = lines[i].trim().slice(2).trim();
  let current: { lines: string[] } | null = null;
  for (i++; i < lines.length; i++) {
    const line = lines[i];
    const t = line.trim();
    const numbered = NUMBERED_STEP.exec(t) ?? NAMED_STEP.exec(t);
    if (numbered) {
      const step: PlaybookStep = { number: Number(numbered[1]), title: numbered[2].trim(), lines: [] };
      book.steps.push(step);
      current = step;
    } else if (t.startsWith("## ")) {
      const heading = t.slice(3).trim();
      const section: PlaybookSection = { kind: sectionKind(heading), heading, lines: [] };
      book.sections.push(section);
      current = section;
    } else if (current) {
      current.lines.push(line);
    }
  }
  return book;
}

export const PLATFORM_NAMES: Record<string, string> = { macos: "macOS", windows: "Windows", linux: "Linux", all: "All platforms" };

// --- simple Markdown blocks ---

export type Block =
  | { kind: "paragraph"; text: string }
  | { kind: "bullets"; items: string[] }
  | { kind: "quote"; text: string }
  | { kind: "code"; text: string };

const ENDS_PARAGRAPH = /^(#|- |\* |```|~~~|> )/;

export function blocksOf(lines: readonly string[]): Block[] {
  const blocks: Block[] = [];
  for (let i = 0; i < lines.length; ) {
    const line = lines[i];
    const t = line.trim();
    if (t === "") {
      i++;
    } else if (t.startsWith("```") || t.startsWith("~~~")) {
      const fence = t.slice(0, 3);
      const code: string[] = [];
      for (i++; i < lines.length && !lines[i].trim().startsWith(fence); i++) code.push(lines[i]);
      i++;
      blocks.push({ kind: "code", text: code.join("\n") });
    } else if (t.startsWith("> ")) {
      const quote: string[] = [];
      for (; i < lines.length && lines[i].trim().startsWith("> "); i++) quote.push(lines[i].trim().slice(2));
      blocks.push({ kind: "quote", text: quote.join(" ") });
    } else if (t.startsWith("- ") || t.startsWith("* ")) {
      const items: string[] = [];
      for (; i < lines.length; i++) {
        const l = lines[i];
        const lt = l.trim();
        if (lt.startsWith("- ") || lt.startsWith("* ")) items.push(lt.slice(2).trim());
        else if (items.length > 0 && l.startsWith("  ") && lt !== "") items[items.length - 1] += " " + lt;
        else break;
      }
      blocks.push({ kind: "bullets", items });
    } else {
      const para: string[] = [];
      for (; i < lines.length; i++) {
        const lt = lines[i].trim();
        if (lt === "" || (para.length > 0 && ENDS_PARAGRAPH.test(lt))) break;
        para.push(lt);
      }
      blocks.push({ kind: "paragraph", text: para.join(" ") });
    }
  }
  return blocks;
}

export type Span = { kind: "text" | "bold" | "code"; text: string } | { kind: "link"; text: string; url: string };

const INLINE = /\*\*([^*]+)\*\*|`([^`]+)`|\[([^\]]+)\]\(([^)\s]+)\)/g;

/** Bold, code and links inside a line; the rest is plain text. */
export function spansOf(text: string): Span[] {
  const spans: Span[] = [];
  let last = 0;
  for (const m of text.matchAll(INLINE)) {
    if (m.index! > last) spans.push({ kind: "text", text: text.slice(last, m.index) });
    if (m[1] !== undefined) spans.push({ kind: "bold", text: m[1] });
    else if (m[2] !== undefined) spans.push({ kind: "code", text: m[2] });
    else spans.push({ kind: "link", text: m[3], url: m[4] });
    last = m.index! + m[0].length;
  }
  if (last < text.length) spans.push({ kind: "text", text: text.slice(last) });
  return spans;
}
