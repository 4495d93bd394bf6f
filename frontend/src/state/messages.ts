// The message store: the transcript of every session shown in this run, oldest first.
// Nothing here is persisted; the core's journal is the record, and a switch reloads from it.
import { signal } from "@preact/signals";
import type { WorkStep } from "../chat/activity";
import type { AssistantUiPayload } from "../lib/types";

export type ChatRole = "user" | "assistant" | "system" | "machine";

export interface FindingTile {
  label: string;
  value: string;
  sub?: string;
  tone: string;
}

export interface HandoffFinding {
  tone: string;
  big?: string;
  label: string;
  detail: string;
}

export interface ChatMessage {
  id: string;
  role: ChatRole;
  content: string;
  timestamp: number;
  assistantUi?: AssistantUiPayload;
  actionTaken?: boolean;
  workSteps?: WorkStep[];
  workDurationSec?: number;
  /** Onboarding's findings (tone "bad", "warn" or "ok", an optional big value, label, detail). */
  diagnosisFindings?: HandoffFinding[];
  restartingCard?: { title: string; sub: string };
  upgradeRequiredCard?: boolean;
}

export type NewMessage = Omit<ChatMessage, "id" | "timestamp"> & Partial<Pick<ChatMessage, "id" | "timestamp">>;

export const messagesBySession = signal<Readonly<Record<string, readonly ChatMessage[]>>>({});

let localCounter = 0;
export const localMessageId = () => `msg_${Date.now()}_${++localCounter}`;

export const messagesOf = (sessionId: string | null): readonly ChatMessage[] =>
  (sessionId && messagesBySession.value[sessionId]) || [];

function put(sessionId: string, list: readonly ChatMessage[]): void {
  messagesBySession.value = { ...messagesBySession.value, [sessionId]: list };
}

export function addMessage(sessionId: string, message: NewMessage): ChatMessage {
  const full: ChatMessage = { ...message, id: message.id || localMessageId(), timestamp: message.timestamp ?? Date.now() };
  put(sessionId, [...messagesOf(sessionId), full]);
  return full;
}

/**
 * Adds a message where its time puts it: after every message of its time or older, before the
 * newer ones. A note written when a slow answer comes back (an approval's outcome) thus stays
 * ahead of the reply that overtook it, and the reply stays the newest message.
 */
export function insertMessage(sessionId: string, message: NewMessage & { timestamp: number }): ChatMessage {
  const full: ChatMessage = { ...message, id: message.id || localMessageId() };
  const list = messagesOf(sessionId);
  let at = list.length;
  while (at > 0 && list[at - 1].timestamp > full.timestamp) at--;
  put(sessionId, [...list.slice(0, at), full, ...list.slice(at)]);
  return full;
}

export function setMessages(sessionId: string, list: ChatMessage[]): void {
  put(sessionId, list);
}

export function updateMessage(sessionId: string, id: string, fields: Partial<ChatMessage>): void {
  const list = messagesOf(sessionId);
  if (!list.some((m) => m.id === id)) return;
  put(
    sessionId,
    list.map((m) => (m.id === id ? { ...m, ...fields } : m)),
  );
}

export function markActionTaken(sessionId: string, id: string): void {
  updateMessage(sessionId, id, { actionTaken: true });
}

export function clearMessages(sessionId: string): void {
  put(sessionId, []);
}
