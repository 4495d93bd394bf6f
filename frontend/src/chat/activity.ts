// What a turn is doing, as the working card tells it: a label for each tool call of the
// turn's "debug-log" events, and every step of the turn so far, one per call, each with how it
// ended once the core has said so. The core names the call a result belongs to, so two calls
// with the same wording stay two steps, each with its own end. A step the person declined, the
// box stopped, that could not run or that failed is never told as done, however many follow.
import { en } from "../i18n/en";
import { t } from "../i18n/i18n";
import type { DebugLogEvent } from "../lib/types";

// The tools with a label of their own; the texts live in the translation bundles.
const LABELLED_TOOLS = en.tools as Record<string, string>;

export const THINKING = "Thinking...";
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

/** How a step ended, as the core's "tool_result" tells it ("outcome"), or a denial or an error;
 * "unfinished" is a step whose end never came before its turn ended. */
export type StepEnd =
  | "done"
  | "declined"
  | "unanswered"
  | "stopped"
  | "held_back"
  | "failed"
  | "not_found"
  | "not_permitted"
  | "unfinished";
const STEP_ENDS: readonly StepEnd[] = ["done", "declined", "unanswered", "stopped", "held_back", "failed", "not_found", "not_permitted", "unfinished"];

export interface WorkStep {
  /** The tool call's own id, as the core names it; a result with that id ends this step alone. */
  id?: string;
  label: string;
  /** Unset while the step runs. */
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

/** The step an end belongs to: the one with the event's call id; an event without one (a
 * denial) ends the newest step while that step waits. */
function ended(state: WorkingState, event: Pick<DebugLogEvent, "detail">, end: StepEnd): WorkingState {
  const id = parseDetail(event.detail).id;
  const newest = state.steps.length - 1;
  const at = typeof id === "string" && id ? state.steps.findIndex((s) => s.id === id) : state.awaiting ? newest : -1;
  if (at < 0) return state;
  const steps = [...state.steps];
  steps[at] = { ...steps[at], end };
  return { ...state, steps, awaiting: state.awaiting && at !== newest };
}

/** The working state after one "debug-log" event. */
export function nextWorking(state: WorkingState, event: Pick<DebugLogEvent, "event_type" | "summary" | "detail">): WorkingState {
  switch (event.event_type) {
    case "llm_request":
      return { ...state, status: t("chat.thinking") };
    case "tool_denied":
      return ended(state, event, "declined");
    case "error":
      return ended(state, event, "failed");
    case "tool_result":
      return ended(state, event, resultEnd(event));
    case "find_tools":
      return ended(state, event, "done");
    case "tool_call":
      break;
    default:
      return state;
  }
  const label = activityLabel(event);
  if (toolNameOf(event).startsWith("ui_")) return { status: label, steps: state.steps, awaiting: false };
  // Every call is a step of its own, whatever its wording: each has its own end.
  const id = parseDetail(event.detail).id;
  const step: WorkStep = typeof id === "string" && id ? { id, label } : { label };
  return { status: label, steps: [...state.steps, step], awaiting: true };
}

/** The steps as a receipt keeps them: a step whose end never came did not finish. */
export const finishedSteps = (steps: readonly WorkStep[]): WorkStep[] => steps.map((s) => (s.end ? s : { ...s, end: "unfinished" }));

/** A step that did not do its work. */
export const notDone = (step: WorkStep): boolean => step.end !== undefined && step.end !== "done";
