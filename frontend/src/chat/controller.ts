// The chat and session controllers: every way the user talks to the core in a conversation
// (typed text, a card's main button, a card answer, a verify tap), starting, switching and
// replacing sessions, and what replies and failures do to the transcript.
//
// A session is busy from the start of its send to its end, and several may be busy at once.
// A reply or a change refresh touches the visible transcript only while its session is still
// current; otherwise the session is marked unread and the next switch reloads it. Every send
// ends in the transcript, with the reply or with the failure's text; a typed message that
// failed goes back into the composer, to be sent again as it is or changed.
import { signal } from "@preact/signals";
import { capture } from "../lib/analytics";
import { WAIT_FOR_USER_TEXT, cardShownAt, type CardActions, type ComposerHooks } from "../lib/cardActions";
import * as cmd from "../lib/commands";
import { readJson } from "../lib/storage";
import type { AssistantUiPayload, SendMessageV2Result, SessionMessage } from "../lib/types";
import { currentLocale, t } from "../i18n/i18n";
import {
  addMessage,
  clearMessages,
  localMessageId,
  markActionTaken,
  messagesOf,
  setMessages,
  type ChatMessage,
} from "../state/messages";
import { setReachable } from "../state/reachability";
import {
  closeNewChatConfirm,
  endSession,
  markSessionUnread,
  openNewChatConfirm,
  prependSession,
  processingSessionIds,
  sessionId,
  setAutoConfirm,
  setChanges,
  setNewProblemStarter,
  setSession,
  setSessionMode,
  startProcessing,
  stopProcessing,
  type SessionMode,
} from "../state/session";
import { UNREADABLE_REPLY, classifyError, errorText } from "./errors";
import { countReplyShape } from "./devHooks";
import { isWaitingCard } from "./waiting";

export const HAND_BACK_FIRST_LINE = WAIT_FOR_USER_TEXT;
export const NOT_SAVED_TEXT =
  "This session's conversation was not saved. (Message recording was added in a later version.)";

/** Asks the composer to take the focus; the composer watches the count. */
export const composerFocusRequests = signal(0);
export const focusComposer = () => {
  composerFocusRequests.value++;
};

/** A card's text for the composer's placeholder, valid while that card is the one waiting. */
export const armedComposer = signal<{ messageId: string; text: string } | null>(null);
export function armComposer(messageId: string, text = ""): void {
  armedComposer.value = { messageId, text };
  focusComposer();
}

/** Text for the composer: a card's for the user to finish, or a failed message's to send
 * again. With `ifBlank` it does not replace a draft the user has typed. Taken once. */
export const composerInsert = signal<{ text: string; ifBlank?: boolean } | null>(null);
export function putInComposer(text: string, options: { ifBlank?: boolean } = {}): void {
  composerInsert.value = { text, ifBlank: options.ifBlank };
  focusComposer();
}

const isBusy = (id: string) => processingSessionIds.value.has(id);
export const isProcessing = () => !!sessionId.value && isBusy(sessionId.value);

// --- Sessions. ---

async function startSession(mode: SessionMode): Promise<void> {
  const previous = sessionId.value;
  if (previous) clearMessages(previous);
  try {
    const info = await cmd.createSession();
    setSession(info.id);
    prependSession({
      id: info.id,
      created_at: info.created_at,
      ended_at: null,
      title: null,
      message_count: 0,
      change_count: 0,
      compressed_summary: null,
      resolved: null,
      awaiting_since: null,
    });
    cmd.setLocale(info.id, currentLocale()).catch(() => {});
    if (mode === "learn") {
      await cmd.setSessionMode(info.id, "learn");
      setSessionMode("learn");
    }
  } catch (error) {
    console.error("Failed to create session:", error);
    if (previous) addMessage(previous, { role: "system", content: "Failed to start session: " + errorText(error) });
  }
}

// One start at a time for the page: a second start waits for the first to settle.
let starting: Promise<void> | null = null;

function startOnce(mode: SessionMode): Promise<void> {
  const run = (starting ?? Promise.resolve()).then(() => startSession(mode));
  const mine = run.finally(() => {
    if (starting === mine) starting = null;
  });
  starting = mine;
  return mine;
}

/** Starts a session when none is current and none is starting. */
export function ensureSession(): void {
  if (sessionId.value || starting) return;
  void startOnce("default");
}

async function replaceSession(mode: SessionMode): Promise<void> {
  const current = sessionId.value;
  if (current && isBusy(current)) {
    await cmd.cancelProcessing(current, "new_chat").catch(() => {});
    stopProcessing(current);
  }
  if (current) {
    endSession();
    cmd.endSession(current).catch((error) => console.error("Failed to end session:", error));
  }
  await startOnce(mode);
}

/**
 * Starts a new conversation; resolves false when the user chose to keep a running fix. The
 * new conversation takes the focus into its composer, so typing starts it.
 */
export async function startNewProblem(mode: SessionMode = "default"): Promise<boolean> {
  // A start under way (the first session of the page) settles before the new one begins.
  if (starting) await starting;
  const current = sessionId.value;
  if (!current || !isBusy(current)) {
    await replaceSession(mode);
    focusComposer();
    return true;
  }
  return new Promise((resolve) => {
    openNewChatConfirm(
      () => {
        closeNewChatConfirm();
        void replaceSession(mode).then(() => {
          focusComposer();
          resolve(true);
        });
      },
      () => {
        closeNewChatConfirm();
        resolve(false);
      },
    );
  });
}
setNewProblemStarter(startNewProblem);

function fromStored(m: SessionMessage): ChatMessage {
  const time = Date.parse(m.timestamp);
  return {
    id: m.id,
    role: m.role,
    content: m.content,
    timestamp: Number.isNaN(time) ? 0 : time,
    actionTaken: m.action_taken,
    assistantUi: m.assistant_ui ?? undefined,
  };
}

let switchCount = 0;

export async function switchToProblem(id: string): Promise<void> {
  const mine = ++switchCount;
  try {
    const [stored, changes, mode] = await Promise.all([
      cmd.getSessionMessages(id),
      cmd.getChanges(id),
      cmd.getSessionMode(id),
    ]);
    if (mine !== switchCount) return;
    const list = Array.isArray(stored) && stored.length > 0
      ? stored.map(fromStored)
      : [{ id: localMessageId(), role: "system" as const, content: NOT_SAVED_TEXT, timestamp: Date.now() }];
    setMessages(id, list);
    setSession(id);
    setChanges(Array.isArray(changes) ? changes : []);
    if (mode === "learn") setSessionMode("learn");
  } catch (error) {
    console.error("Failed to switch session:", error);
  }
}

// --- Replies and failures. ---

function handleReply(sid: string, reply: SendMessageV2Result): void {
  setReachable(true);
  countReplyShape(reply?.assistant_ui ?? null);
  if (sessionId.value !== sid) {
    markSessionUnread(sid);
    return;
  }
  addMessage(sid, {
    id: reply.message_id || undefined,
    role: "assistant",
    content: reply.text ?? "",
    assistantUi: reply.assistant_ui ?? undefined,
  });
}

function handleError(sid: string, error: unknown): void {
  console.error("Agent communication error:", error);
  const shown = classifyError(error);
  if (shown.kind === "unreachable") setReachable(false);
  if (shown.kind === "upgrade") {
    if (!messagesOf(sid).some((m) => m.upgradeRequiredCard)) {
      addMessage(sid, { role: "system", content: shown.text, upgradeRequiredCard: true });
    }
  } else {
    addMessage(sid, { role: "system", content: shown.text });
  }
  if (sessionId.value !== sid) markSessionUnread(sid);
}

async function refreshChanges(sid: string): Promise<void> {
  if (sessionId.value !== sid) return;
  try {
    const list = await cmd.getChanges(sid);
    if (sessionId.value === sid) setChanges(Array.isArray(list) ? list : []);
  } catch {
    // the summary keeps the last list
  }
}

/** Runs one turn of `sid`: busy while it runs, reply or error handled, "Approve all" ends with
 * it. Resolves false when the turn failed. */
async function runTurn(
  sid: string,
  send: () => Promise<SendMessageV2Result>,
  after?: (r: SendMessageV2Result) => Promise<void> | void,
): Promise<boolean> {
  startProcessing(sid);
  try {
    const reply = await send();
    // An answer without a reply's text would leave the turn without an end in the transcript.
    if (typeof reply?.text !== "string") throw UNREADABLE_REPLY;
    handleReply(sid, reply);
    await after?.(reply);
    return true;
  } catch (error) {
    handleError(sid, error);
    return false;
  } finally {
    stopProcessing(sid);
    // An "Approve all" given during this turn does not carry over to the next one.
    if (sessionId.value === sid) setAutoConfirm(false);
  }
}

function answerCard(sid: string, messageId: string): void {
  markActionTaken(sid, messageId);
  cmd.markActionTaken(messageId).catch(() => {});
}

// --- The four send flows. ---

export interface SendOptions {
  silent?: boolean;
  resumed?: boolean;
}

export async function sendMessage(text: string, options: SendOptions = {}): Promise<boolean> {
  const trimmed = text.trim();
  const sid = sessionId.value;
  if (!trimmed || !sid) return false;
  if (!options.silent && !options.resumed) {
    const list = messagesOf(sid);
    const newest = list[list.length - 1];
    if (isWaitingCard(newest)) answerCard(sid, newest.id);
    addMessage(sid, { role: "user", content: trimmed });
    capture("message_sent", { length: trimmed.length });
  }
  const answered = await runTurn(
    sid,
    () => cmd.sendMessageV2(sid, trimmed),
    async (reply) => {
      const ui = reply?.assistant_ui;
      if (ui?.kind === "spa") {
        const hasFindings = Array.isArray(ui.findings) && ui.findings.length > 0;
        const hasSteps = Array.isArray(ui.steps) && ui.steps.length > 0;
        const hasPlan = typeof ui.plan === "string" && ui.plan.trim() !== "";
        if (hasFindings || hasSteps || hasPlan) capture("diagnosis_shown", { has_findings: hasFindings, has_steps: hasSteps });
      }
      await refreshChanges(sid);
    },
  );
  // The failed text waits in the composer, ready to be sent again, unless the user has moved
  // on to another conversation or typed something else meanwhile.
  if (!answered && sessionId.value === sid) putInComposer(trimmed, { ifBlank: true });
  return true;
}

function cardSteps(payload: AssistantUiPayload | undefined): string[] {
  if (payload?.kind !== "spa" || !Array.isArray(payload.steps)) return [];
  return payload.steps.map((s) => String((s as { label?: unknown })?.label ?? "").trim());
}

function tickedSteps(messageId: string): Set<number> {
  const stored = readJson("tolk.handoff-ticks." + messageId);
  return new Set(Array.isArray(stored) ? stored.filter((n): n is number => Number.isInteger(n)) : []);
}

/** The text that hands a waiting card back to Tolk, with the steps as the user ticked them. */
export function handBackText(steps: string[], ticked: ReadonlySet<number>): string {
  if (steps.length === 0) return HAND_BACK_FIRST_LINE;
  return [
    HAND_BACK_FIRST_LINE,
    "Steps, as the customer ticked them:",
    ...steps.map((label, i) => `${ticked.has(i) ? "[x]" : "[ ]"} ${label.trim()}`),
  ].join("\n");
}

export async function sendConfirmation(
  messageId: string,
  label: string,
  actionType?: "RUN_STEP" | "WAIT_FOR_USER",
  options: { resumed?: boolean } = {},
): Promise<void> {
  const sid = sessionId.value;
  if (!sid) return;
  const card = messagesOf(sid).find((m) => m.id === messageId);
  const steps = cardSteps(card?.assistantUi);
  const ticked = tickedSteps(messageId);
  if (!options.resumed) {
    if (actionType === "RUN_STEP") void cmd.consumerTrack("action_run", sid, messageId);
    if (actionType === "WAIT_FOR_USER") {
      const detail: Record<string, unknown> = { card: messageId };
      if (label) detail.label = label;
      if (steps.length) {
        detail.steps = steps.length;
        detail.checked = [...ticked].filter((i) => i < steps.length).length;
      }
      const shown = cardShownAt(messageId);
      if (shown !== undefined) detail.dwell_ms = Math.max(0, Date.now() - shown);
      void cmd.consumerTrack("handoff_claimed", sid, JSON.stringify(detail));
    }
    capture("fix_approved", { action_type: actionType ?? "unknown" });
  }
  const text = actionType === "WAIT_FOR_USER" ? handBackText(steps, ticked) : label || "Go ahead";
  if (!options.resumed) {
    answerCard(sid, messageId);
    addMessage(sid, { role: "user", content: text });
  }
  await runTurn(
    sid,
    () => cmd.sendMessageV2(sid, text, true),
    async () => {
      if (actionType === "RUN_STEP") capture("fix_executed", {});
      await refreshChanges(sid);
    },
  );
}

export async function sendEvent(
  eventType: string,
  payload: string,
  messageId?: string,
  options: { resumed?: boolean } = {},
): Promise<void> {
  const sid = sessionId.value;
  if (!sid) return;
  if (messageId && !options.resumed) answerCard(sid, messageId);
  if (eventType === "USER_ANSWER_QUESTION" && !options.resumed) {
    try {
      const parsed = JSON.parse(payload) as { answer?: unknown; answers?: unknown };
      const answer =
        typeof parsed?.answer === "string" && parsed.answer
          ? parsed.answer
          : Array.isArray(parsed?.answers)
            ? parsed.answers.join(",")
            : "";
      if (answer.trim()) addMessage(sid, { role: "user", content: answer });
    } catch {
      // an unreadable answer adds nothing to the transcript
    }
  }
  await runTurn(sid, () => cmd.sendUserEvent(sid, eventType, payload));
}

export async function sendVerify(result: string, label: string, symptom: string, messageId: string, index: number): Promise<void> {
  const sid = sessionId.value;
  if (!sid) return;
  answerCard(sid, messageId);
  capture("fix_approved", { action_type: "verify:" + result, outcome_index: index });
  const fromCore = !messageId.startsWith("msg_");
  const text =
    fromCore && label.trim()
      ? label
      : result === "resolved"
        ? "That fixed it."
        : "That didn't fix it — it's still happening.";
  addMessage(sid, { role: "user", content: text });
  const payload = JSON.stringify({ result, index, label, symptom, message_id: messageId });
  const turn = runTurn(sid, () => cmd.sendUserEvent(sid, "USER_VERIFY", payload));
  if (result !== "resolved") focusComposer();
  await turn;
}

// --- What the cards send through the chat. ---

// A card answers for the conversation on screen: one left behind is not the newest anywhere
// the user can tap it, so an answer for another session is dropped rather than sent into
// the current one.
const forCurrent = (sid: string, send: () => Promise<void>): Promise<void> =>
  sessionId.value === sid ? send() : Promise.resolve();

export const chatCardActions: CardActions = {
  sendConfirmation: (sid, messageId, label, type) =>
    forCurrent(sid, () => sendConfirmation(messageId, label, type === "WAIT_FOR_USER" ? "WAIT_FOR_USER" : "RUN_STEP")),
  sendEvent: (sid, messageId, eventType, payload) => forCurrent(sid, () => sendEvent(eventType, payload, messageId)),
  sendVerify: (sid, result, label, symptom, messageId, index) =>
    forCurrent(sid, () => sendVerify(result, label, symptom, messageId, index)),
  storeSecret: (sid, secretName, value) => cmd.storeSecret(sid, secretName, value).then(() => undefined),
  addRestartCard(sid) {
    addMessage(sid, {
      role: "assistant",
      content: "",
      restartingCard: { title: t("chat.restartingTitle"), sub: t("chat.restartingSub") },
    });
  },
};

export const chatComposerHooks: ComposerHooks = { arm: armComposer, fill: putInComposer };

export async function cancelProcessing(sid: string, reason: string): Promise<void> {
  try {
    await cmd.cancelProcessing(sid, reason);
  } catch (error) {
    console.error("Failed to cancel:", error);
    throw error;
  }
}
