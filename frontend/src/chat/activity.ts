// What a turn is doing, as the working card tells it: a label for each tool call of the
// turn's "debug-log" events, and the short list of distinct steps so far, each with how it
// ended once the core has said so. A step the person declined, the box stopped or that failed
// is never told as done.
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

/** How a step ended, as the core's "tool_result" tells it ("outcome"), or a denial or an error. */
export type StepEnd = "done" | "declined" | "unanswered" | "stopped" | "held_back" | "failed";
const STEP_ENDS: readonly StepEnd[] = ["done", "declined", "unanswered", "stopped", "held_back", "failed"];

export interface WorkStep {
  label: string;
  /** Unset while the step runs, and for a step whose end the core did not tell. */
  end?: StepEnd;
}

export interface WorkingState {
  status: string | null;
  steps: WorkStep[];
  /** The newest step still waits for its end. */
  awaiting?: boolean;
}

/** The end a "tool_result" tells; a core that does not say is read from its summary. */
function resultEnd(event: Pick<DebugLogEvent, "summary" | "detail">): StepEnd {
  const outcome = parseDetail(event.detail).outcome;
  if (typeof outcome === "string" && (STEP_ENDS as readonly string[]).includes(outcome)) return outcome as StepEnd;
  return / refused$/.test(event.summary ?? "") ? "held_back" : "done";
}

function ended(state: WorkingState, end: StepEnd): WorkingState {
  if (!state.awaiting || state.steps.length === 0) return state;
  const steps = [...state.steps];
  steps[steps.length - 1] = { ...steps[steps.length - 1], end };
  return { ...state, steps, awaiting: false };
}

/** The working state after one "debug-log" event. */
export function nextWorking(state: WorkingState, event: Pick<DebugLogEvent, "event_type" | "summary" | "detail">): WorkingState {
  switch (event.event_type) {
    case "llm_request":
      return { ...state, status: t("chat.thinking") };
    case "tool_denied":
      return ended(state, "declined");
    case "error":
      return ended(state, "failed");
    case "tool_result":
      return ended(state, resultEnd(event));
    case "tool_call":
      break;
    default:
      return state;
  }
  const label = activityLabel(event);
  if (toolNameOf(event).startsWith("ui_")) return { status: label, steps: state.steps, awaiting: false };
  // A call repeated under the same label is one step; the newest call tells how it ended.
  const last = state.steps[state.steps.length - 1];
  const steps = last?.label === label ? [...state.steps.slice(0, -1), { label }] : [...state.steps, { label }].slice(-MAX_STEPS);
  return { status: label, steps, awaiting: true };
}

/** A step that did not do its work. */
export const notDone = (step: WorkStep): boolean => step.end !== undefined && step.end !== "done";
