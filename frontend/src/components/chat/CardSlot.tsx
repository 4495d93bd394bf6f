// Where the transcript draws the card of an assistant message: the message handed to the
// cards, which pick what to draw from its payload (or, without one, from its text). The
// chat's controller receives the answers through the card actions the chat view installs.
import { CardSlot as Card } from "../cards";
import type { ChatMessage } from "../../state/messages";

export interface CardSlotProps {
  message: ChatMessage;
  sessionId: string;
  isLatest: boolean;
  /** The user's answer that followed this card, when the card was answered. */
  answer?: string;
}

export function CardSlot({ message, sessionId, isLatest, answer }: CardSlotProps) {
  return (
    <Card
      payload={message.assistantUi ?? null}
      sessionId={sessionId}
      isLatest={isLatest}
      messageId={message.id}
      text={message.content}
      actionTaken={message.actionTaken === true}
      answer={message.actionTaken === true ? answer : undefined}
      timestamp={message.timestamp > 0 ? new Date(message.timestamp).toISOString() : undefined}
    />
  );
}
