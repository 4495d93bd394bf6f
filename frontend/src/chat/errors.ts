// How a failed agent command shows: an outdated client as the update-required card, any
// other failure as one system message with the core's tags and prefix taken off. A failure
// that means the backend cannot be reached also brings up the outage banner; the turn still
// ends in the conversation with its text, so the message is never left without an answer.
import { t } from "../i18n/i18n";

const UNREACHABLE_PHRASES = [
  "can't reach tolk",
  "check your internet connection",
  "taking too long to respond",
  "having temporary issues",
  "hiccup on our end",
  "trouble on our end",
  "currently overloaded",
];

const TAGS = ["[backend_unreachable]", "[response_unreadable]", "[invalid_request]", "[identity_required]"];

export type ErrorDisplay =
  | { kind: "unreachable"; text: string }
  | { kind: "upgrade"; text: string }
  | { kind: "message"; text: string };

/** What a send that the core answered without a readable reply counts as. */
export const UNREADABLE_REPLY = "[response_unreadable] Tolk's reply didn't come through properly. Please try again.";

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function isUnreachable(text: string): boolean {
  if (text.includes("[backend_unreachable]")) return true;
  const lower = text.toLowerCase();
  return UNREACHABLE_PHRASES.some((p) => lower.includes(p));
}

export function cleanErrorText(text: string): string {
  let out = text.replace(/^agent error:\s*/i, "");
  for (const tag of TAGS) out = out.split(tag).join("");
  return out.replace(/^\s+/, "");
}

/** What the conversation shows for a failed send. */
export function classifyError(error: unknown, upgradeSentence = t("update.requiredMessage")): ErrorDisplay {
  const text = errorText(error);
  if (isUnreachable(text)) return { kind: "unreachable", text: cleanErrorText(text) };
  if (/\b426\b/.test(text) || text.includes(upgradeSentence)) return { kind: "upgrade", text: upgradeSentence };
  return { kind: "message", text: cleanErrorText(text) };
}
