// Whether a message is a card still waiting for the user, and which open card steers the
// composer. A card waits until it is answered.
import type { ChatMessage } from "../state/messages";

const WAITING_KINDS = new Set(["spa", "user_question", "verify"]);

export function isWaitingCard(message: ChatMessage | undefined): boolean {
  if (!message || message.actionTaken || message.role !== "assistant") return false;
  const ui = message.assistantUi;
  if (!ui) return false;
  if (WAITING_KINDS.has(ui.kind)) return true;
  return ui.kind === "view" && ui.intent !== "complete";
}

/** The action type of an open single-page-action card, or null when the newest message is none. */
export function openActionType(message: ChatMessage | undefined): string | null {
  if (!isWaitingCard(message) || message!.assistantUi!.kind !== "spa") return null;
  const action = message!.assistantUi!.action as { type?: unknown } | undefined;
  return typeof action?.type === "string" ? action.type : "";
}
