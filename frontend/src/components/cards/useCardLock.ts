// The lock every answering card shares: a card is open only while it is the newest message,
// unanswered and the chat is idle. The first answer locks it at once — before the turn
// returns and before the page redraws — so a second tap, or a tap on a copy of the same
// card, sends nothing.
import { useRef, useState } from "preact/hooks";
import { answerOnce, hasAnswered } from "../../lib/cardActions";

let nextCard = 1;

export interface CardState {
  sessionId: string;
  messageId: string;
  actionTaken: boolean;
  isLatest: boolean;
  busy: boolean;
}

export function useCardLock(card: CardState) {
  const own = useRef(`card-${nextCard++}`);
  const key = card.messageId ? `${card.sessionId}:${card.messageId}` : own.current;
  const [answeredHere, setAnsweredHere] = useState(false);
  const answered = card.actionTaken || answeredHere || hasAnswered(key);
  const locked = answered || !card.isLatest;
  return {
    answered,
    locked,
    /** Open for a tap: not locked and no turn in flight. */
    open: !locked && !card.busy,
    /** Sends once; false (and nothing sent) when the card is not open. */
    answer(send: () => Promise<void> | void): boolean {
      if (locked || card.busy) return false;
      if (!answerOnce(key, send)) return false;
      setAnsweredHere(true);
      return true;
    },
  };
}
