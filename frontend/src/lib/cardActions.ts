// Where a card's answers go. The chat installs its controller here (it shows the user's line,
// marks the message answered and sends the turn); until it does, answers go straight to the
// core through the command client. The composer hooks are the chat composer's, when there
// is one. Every answer of a card passes `answerOnce`, so a card acts at most once.
import { markActionTaken, sendMessageV2, sendUserEvent, storeSecret } from "./commands";
import type { Json } from "./types";

export interface CardActions {
  /** The main button of a step card or a view's run action. */
  sendConfirmation(sessionId: string, messageId: string, label: string, type: string): Promise<void>;
  /** A question's answer. */
  sendEvent(sessionId: string, messageId: string, eventType: string, payload: string): Promise<void>;
  /** A verify card's or action's outcome. */
  sendVerify(sessionId: string, result: string, label: string, symptom: string, messageId: string, index: number): Promise<void>;
  storeSecret(sessionId: string, secretName: string, value: string): Promise<void>;
  /** Adds the restart card to the conversation; without it the done card shows it itself. */
  addRestartCard?(sessionId: string): void;
}

export interface ComposerHooks {
  /** Arms the composer for the waiting card `messageId` and focuses it; with a text, puts it there first. */
  arm(messageId: string, text?: string): void;
  /** Replaces the composer's text and focuses it. */
  fill(text: string): void;
}

export const WAIT_FOR_USER_TEXT = "Continue — handed back from the card.";

const mark = (messageId: string) => {
  if (messageId && !messageId.startsWith("msg_")) markActionTaken(messageId).catch((e) => console.warn("[tolk] mark_action_taken failed", e));
};

const direct: CardActions = {
  async sendConfirmation(sessionId, messageId, label, type) {
    mark(messageId);
    const text = type === "WAIT_FOR_USER" ? WAIT_FOR_USER_TEXT : label.trim() || "Go ahead";
    await sendMessageV2(sessionId, text, true);
  },
  async sendEvent(sessionId, messageId, eventType, payload) {
    mark(messageId);
    await sendUserEvent(sessionId, eventType, payload);
  },
  async sendVerify(sessionId, result, label, symptom, messageId, index) {
    mark(messageId);
    const payload: Record<string, Json> = { result, index, label, symptom, message_id: messageId };
    await sendUserEvent(sessionId, "USER_VERIFY", JSON.stringify(payload));
  },
  storeSecret: (sessionId, secretName, value) => storeSecret(sessionId, secretName, value),
};

let installed: CardActions = direct;
let composer: ComposerHooks | null = null;

export function setCardActions(actions: CardActions | null): void {
  installed = actions ?? direct;
}
export const cardActions = (): CardActions => installed;

export function setComposerHooks(hooks: ComposerHooks | null): void {
  composer = hooks;
}
export const composerHooks = (): ComposerHooks | null => composer;

// Answered cards, by message id, for the page's life: a second tap, or a tap that reaches a
// card drawn twice, finds the id here and sends nothing.
const answered = new Set<string>();

/** Runs `send` when this card has not answered yet; true when it ran. */
export function answerOnce(cardKey: string, send: () => Promise<void> | void): boolean {
  if (answered.has(cardKey)) return false;
  answered.add(cardKey);
  Promise.resolve()
    .then(send)
    .catch((e) => console.warn("[tolk] card answer failed", e));
  return true;
}
export const hasAnswered = (cardKey: string): boolean => answered.has(cardKey);

/** The moment a card was first shown, kept for the page's life (the chat's dwell time). */
const shownAt = new Map<string, number>();
export const cardShownAt = (messageId: string): number | undefined => shownAt.get(messageId);
export function noteCardShown(messageId: string): boolean {
  if (shownAt.has(messageId)) return false;
  shownAt.set(messageId, Date.now());
  return true;
}

/** Once-only keys for analytics, for the page's life. */
const once = new Set<string>();
export function firstTime(key: string): boolean {
  if (once.has(key)) return false;
  once.add(key);
  return true;
}
