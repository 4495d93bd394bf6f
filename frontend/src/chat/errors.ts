// How a failed agent command shows: an unreachable backend shows the outage banner and
// nothing in the conversation, an outdated client the update-required card, anything else
// one system message with the core's tags and prefix taken off.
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
  | { kind: "unreachable" }
  | { kind: "upgrade"; text: string }
  | { kind: "message"; text: string };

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
  if (isUnreachable(text)) return { kind: "unreachable" };
  if (/\b426\b/.test(text) || text.includes(upgradeSentence)) return { kind: "upgrade", text: upgradeSentence };
  return { kind: "message", text: cleanErrorText(text) };
}
