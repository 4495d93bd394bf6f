// Whether a message is a card still waiting for the user, and which open card steers the
// composer. A card waits until it is answered; a reply without a payload waits when its
// text reads as a card that asks something.
import { isWaitingCard as cardWaits, legacyParse } from "../lib/cardText";
import type { ChatMessage } from "../state/messages";

export function isWaitingCard(message: ChatMessage | undefined): boolean {
  if (!message || message.role !== "assistant") return false;
  return cardWaits(message.assistantUi ?? null, message.content, message.actionTaken === true);
}

/** The kind of card a message draws: its payload's, or what its text reads as. */
export function cardKindOf(message: ChatMessage): string {
  if (message.assistantUi) return message.assistantUi.kind;
  const parsed = legacyParse(message.content);
  return parsed.type === "action" ? "spa" : parsed.type;
}

/** The action type of an open single-page-action card, or null when the newest message is none. */
export function openActionType(message: ChatMessage | undefined): string | null {
  if (!isWaitingCard(message) || cardKindOf(message!) !== "spa") return null;
  const ui = message!.assistantUi;
  if (!ui) {
    const parsed = legacyParse(message!.content);
    return parsed.type === "action" ? parsed.actionType : "";
  }
  const action = ui.action as { type?: unknown } | undefined;
  return typeof action?.type === "string" ? action.type : "";
}
