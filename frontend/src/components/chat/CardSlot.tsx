// Where the transcript draws the card of an assistant message. For now it shows the card's
// title or text as plain text; the card views replace this body and keep the props.
import type { AssistantUiPayload } from "../../lib/types";

export interface CardSlotProps {
  payload: AssistantUiPayload;
  messageId: string;
  sessionId: string;
  isLatest: boolean;
}

const TEXT_FIELDS = ["title", "summary", "situation", "prompt", "plan"];

export function CardSlot({ payload }: CardSlotProps) {
  const field = TEXT_FIELDS.find((k) => typeof payload[k] === "string" && (payload[k] as string).trim() !== "");
  return (
    <div class="card-slot" data-kind={payload.kind}>
      <p class="card-slot-text">{field ? (payload[field] as string) : payload.kind}</p>
    </div>
  );
}
