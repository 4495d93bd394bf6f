// Console hooks for inspecting the chat in the web view: `window.__tolkChatDebug` reads the
// current transcript, `window.__tolkSpaShape` counts the shapes of the cards replies carry.
// Nothing here changes what the user sees.
import type { AssistantUiPayload } from "../lib/types";
import { messagesOf, type ChatMessage } from "../state/messages";
import { sessionId } from "../state/session";

const SHAPES = [
  "spa_both",
  "spa_findings_only",
  "spa_steps_only",
  "spa_legacy_plan_only",
  "spa_bare",
  "done_findings",
  "done_bare",
  "other",
] as const;
type Shape = (typeof SHAPES)[number];

const counts: Record<Shape | "total", number> = Object.fromEntries([...SHAPES, "total"].map((k) => [k, 0])) as Record<
  Shape | "total",
  number
>;

const listLength = (v: unknown) => (Array.isArray(v) ? v.length : 0);

export function countReplyShape(ui: AssistantUiPayload | null): Shape {
  let shape: Shape = "other";
  let line: string;
  if (ui?.kind === "spa") {
    const findings = listLength(ui.findings);
    const steps = listLength(ui.steps);
    const plan = typeof ui.plan === "string" && ui.plan.trim() !== "";
    shape = findings && steps ? "spa_both" : findings ? "spa_findings_only" : steps ? "spa_steps_only" : plan ? "spa_legacy_plan_only" : "spa_bare";
    line = `${shape} findings=${findings} steps=${steps}`;
  } else if (ui?.kind === "done") {
    const findings = listLength(ui.findings);
    shape = findings ? "done_findings" : "done_bare";
    line = `${shape} findings=${findings}`;
  } else {
    line = ui ? `other kind=${ui.kind}` : "no_payload";
  }
  counts.total++;
  counts[shape]++;
  console.info("[tolk-spa-shape] " + line);
  return shape;
}

const share = (part: number, whole: number) => (whole === 0 ? "n/a" : `${Math.round((part / whole) * 100)}%`);

function summary(): Record<string, string> {
  if (counts.total === 0) return { total: "0" };
  const spa = SHAPES.filter((s) => s.startsWith("spa_")).reduce((n, s) => n + counts[s], 0);
  const done = counts.done_findings + counts.done_bare;
  const out: Record<string, string> = { total: String(counts.total), spa_total: String(spa), done_total: String(done) };
  for (const s of SHAPES.filter((x) => x.startsWith("spa_"))) out[s] = share(counts[s], spa);
  out.done_findings = share(counts.done_findings, done);
  out.done_bare = share(counts.done_bare, done);
  return out;
}

interface SnapshotEntry {
  id: string;
  role: string;
  content: string;
  assistantUi?: unknown;
}

const entry = (m: ChatMessage): SnapshotEntry => ({ id: m.id, role: m.role, content: m.content.slice(0, 80), assistantUi: m.assistantUi });

function snapshot(): SnapshotEntry[] {
  return messagesOf(sessionId.value).map(entry);
}

function diff(before: SnapshotEntry[]): unknown[] {
  const old = new Map(before.map((e) => [e.id, e]));
  const out: unknown[] = [];
  for (const now of snapshot()) {
    const was = old.get(now.id);
    if (!was) out.push({ type: "added", entry: now });
    else {
      if (JSON.stringify(was.assistantUi) !== JSON.stringify(now.assistantUi))
        out.push({ type: "assistantUi", id: now.id, old: was.assistantUi, new: now.assistantUi });
      if (was.content !== now.content) out.push({ type: "content", id: now.id, old: was.content, new: now.content });
    }
  }
  return out;
}

declare global {
  interface Window {
    __tolkChatDebug?: unknown;
    __tolkSpaShape?: unknown;
  }
}

if (typeof window !== "undefined") {
  window.__tolkChatDebug = {
    snapshot,
    last: () => snapshot().at(-1) ?? null,
    lastAssistantUi: () => snapshot().at(-1)?.assistantUi ?? null,
    diff,
  };
  window.__tolkSpaShape = {
    counts,
    summary,
    reset: () => {
      for (const k of Object.keys(counts) as (keyof typeof counts)[]) counts[k] = 0;
    },
  };
}
