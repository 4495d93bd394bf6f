// What a turn is doing, as the working card tells it: a label for each tool call of the
// turn's "debug-log" events, and the short list of distinct steps so far.
import { en } from "../i18n/en";
import { t } from "../i18n/i18n";
import type { DebugLogEvent } from "../lib/types";

// The tools with a label of their own; the texts live in the translation bundles.
const LABELLED_TOOLS = en.tools as Record<string, string>;

export const THINKING = "Thinking...";
export const MAX_STEPS = 9;
const TARGET_KEYS = ["host", "domain", "url", "app_name", "process_name", "service_name", "path", "name", "query"];

/** Collapses white space; a longer text keeps limit-1 characters and an ellipsis. */
export function cut(text: string, limit: number): string {
  const flat = text.replace(/\s+/g, " ").trim();
  return flat.length > limit ? flat.slice(0, limit - 1) + "…" : flat;
}

export function toolLabel(name: string): string {
  if (Object.prototype.hasOwnProperty.call(LABELLED_TOOLS, name)) return t("tools." + name);
  const plain = name.replace(/^(mac_|win_|linux_)/, "").replace(/_/g, " ");
  return plain.charAt(0).toUpperCase() + plain.slice(1);
}

function parseDetail(detail: unknown): Record<string, unknown> {
  if (typeof detail === "object" && detail !== null) return detail as Record<string, unknown>;
  if (typeof detail !== "string") return {};
  try {
    const v = JSON.parse(detail);
    return typeof v === "object" && v !== null ? v : {};
  } catch {
    return {};
  }
}

export function toolNameOf(event: Pick<DebugLogEvent, "summary" | "detail">): string {
  const detail = parseDetail(event.detail);
  if (typeof detail.name === "string" && detail.name) return detail.name;
  return /Calling (\S+)/.exec(event.summary ?? "")?.[1] ?? "";
}

export function activityLabel(event: Pick<DebugLogEvent, "summary" | "detail">): string {
  const name = toolNameOf(event);
  if (!name) return t("chat.working");
  const raw = parseDetail(event.detail).input;
  const input = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  if (name === "shell_run") {
    if (str(input.reason).trim()) return cut(str(input.reason), 64);
    if (str(input.command).trim()) return cut(str(input.command), 52);
    return toolLabel(name);
  }
  for (const key of TARGET_KEYS) {
    const value = str(input[key]);
    if (value) return `${toolLabel(name)} — ${value.length > 40 ? value.slice(0, 37) + "..." : value}`;
  }
  return toolLabel(name);
}

export interface WorkingState {
  status: string | null;
  steps: string[];
}

/** The working state after one "debug-log" event. */
export function nextWorking(state: WorkingState, event: Pick<DebugLogEvent, "event_type" | "summary" | "detail">): WorkingState {
  if (event.event_type === "llm_request") return { ...state, status: t("chat.thinking") };
  if (event.event_type !== "tool_call") return state;
  const label = activityLabel(event);
  let steps = state.steps;
  if (!toolNameOf(event).startsWith("ui_") && steps[steps.length - 1] !== label) steps = [...steps, label].slice(-MAX_STEPS);
  return { status: label, steps };
}
