// The session store: which session is current and busy, the view flags of the shell, and
// the history list. One per window, held in signals so that views re-render on change.
// The chat fills in the conversation side; the shell owns the view flags.
import { signal } from "@preact/signals";
import type { ApprovalRequest, ChangeEntry, SessionRecord } from "../lib/types";

export type ActiveView = "chat" | "report" | "knowledge" | "settings";
export type SessionMode = "default" | "learn";

export interface NewChatConfirm {
  confirm: () => void;
  cancel: () => void;
}

export const sessionId = signal<string | null>(null);
export const isActive = signal(false);
export const sessionMode = signal<SessionMode>("default");
export const processingSessionIds = signal<ReadonlySet<string>>(new Set());
export const newChatConfirm = signal<NewChatConfirm | null>(null);
export const autoConfirm = signal(false);
export const changes = signal<ChangeEntry[]>([]);
export const pendingApproval = signal<ApprovalRequest | null>(null);
export const sidebarOpen = signal(true);
export const activeView = signal<ActiveView>("chat");
export const activeReportId = signal<string | null>(null);
export const pastSessions = signal<SessionRecord[]>([]);
export const unreadSessionIds = signal<string[]>([]);

export function setSession(id: string): void {
  sessionId.value = id;
  isActive.value = true;
  sessionMode.value = "default";
  autoConfirm.value = false;
  changes.value = [];
  pendingApproval.value = null;
  unreadSessionIds.value = unreadSessionIds.value.filter((s) => s !== id);
}

export function endSession(): void {
  isActive.value = false;
  sessionMode.value = "default";
  autoConfirm.value = false;
  pendingApproval.value = null;
}

export function startProcessing(id: string): void {
  if (processingSessionIds.value.has(id)) return;
  processingSessionIds.value = new Set([...processingSessionIds.value, id]);
}

export function stopProcessing(id: string): void {
  if (!processingSessionIds.value.has(id)) return;
  const next = new Set(processingSessionIds.value);
  next.delete(id);
  processingSessionIds.value = next;
}

/** True while any session has a turn in flight (installs wait for this to be false). */
export const anySessionBusy = () => processingSessionIds.value.size > 0;

export function openNewChatConfirm(confirm: () => void, cancel: () => void): void {
  newChatConfirm.value = { confirm, cancel };
}

export function closeNewChatConfirm(): void {
  newChatConfirm.value = null;
}

export function setAutoConfirm(on: boolean): void {
  autoConfirm.value = on;
}

export function setChanges(list: ChangeEntry[]): void {
  changes.value = list;
}

export function setPendingApproval(request: ApprovalRequest | null): void {
  pendingApproval.value = request;
}

export function setSessionMode(mode: SessionMode): void {
  sessionMode.value = mode;
}

export function setPastSessions(list: SessionRecord[]): void {
  pastSessions.value = list;
}

/** Patches one entry of the history list in place (rename, resolve) before the next load. */
export function patchPastSession(id: string, fields: Partial<SessionRecord>): void {
  pastSessions.value = pastSessions.value.map((s) => (s.id === id ? { ...s, ...fields } : s));
}

export function removePastSession(id: string): void {
  pastSessions.value = pastSessions.value.filter((s) => s.id !== id);
}

export function toggleSidebar(): void {
  sidebarOpen.value = !sidebarOpen.value;
}

export function setActiveView(view: ActiveView): void {
  activeView.value = view;
}

/** Toggles between `view` and the chat. */
export function toggleView(view: Exclude<ActiveView, "chat">): void {
  activeView.value = activeView.value === view ? "chat" : view;
}

export function openReport(id: string): void {
  activeReportId.value = id;
  activeView.value = "report";
}

export function prependSession(record: SessionRecord): void {
  pastSessions.value = [record, ...pastSessions.value.filter((s) => s.id !== record.id)];
}

export function markSessionUnread(id: string): void {
  if (id === sessionId.value || unreadSessionIds.value.includes(id)) return;
  unreadSessionIds.value = [...unreadSessionIds.value, id];
}

/**
 * Starts a new problem in the given mode; resolves false when the user kept a running fix.
 * The chat installs its own; until then there is no running fix to keep, and the next
 * empty conversation picks up whatever was prepared for it.
 */
export type NewProblemStarter = (mode: SessionMode) => Promise<boolean>;
let newProblemStarter: NewProblemStarter = async () => true;

export function setNewProblemStarter(starter: NewProblemStarter): void {
  newProblemStarter = starter;
}

export function startNewProblem(mode: SessionMode = "default"): Promise<boolean> {
  return newProblemStarter(mode);
}
