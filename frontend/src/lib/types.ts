// Shapes of the command results the wrappers pass on. Keys are as the core writes them.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface SessionInfo {
  id: string;
  created_at: string;
  message_count?: number;
}

export interface SessionRecord {
  id: string;
  created_at: string;
  ended_at: string | null;
  title: string | null;
  message_count: number;
  change_count: number;
  compressed_summary: string | null;
  resolved: boolean | null;
  awaiting_since: string | null;
}

export interface SessionMessage {
  id: string;
  session_id: string;
  role: "user" | "assistant" | "machine";
  content: string;
  timestamp: string;
  action_taken: boolean;
  action_confirmation: string | null;
  assistant_ui: AssistantUiPayload | null;
}

/** The card parsed from an assistant message; its kinds are drawn by the card views. */
export interface AssistantUiPayload {
  kind: string;
  [key: string]: unknown;
}

export interface SendMessageV2Result {
  text: string;
  assistant_ui: AssistantUiPayload | null;
  message_id: string;
}

export interface ChangeEntry {
  [key: string]: unknown;
}

export interface KnowledgeEntry {
  [key: string]: unknown;
}

export interface OpenTrashResult {
  method: "finder" | "folder";
  automationBlocked: boolean;
}

export interface ApprovalRow {
  name: string;
  folder: string;
  size: string | null;
  destination: "trash" | "admin" | "uninstaller";
}

export interface ApprovalRequest {
  approval_id: string;
  tool_name: string;
  description: string;
  parameters: Json;
  reason: string;
  elevates: boolean;
  /** What the call changes, named by the core (file, app, items, both paths of a move). */
  targets?: string[];
  rows?: ApprovalRow[];
  /** Why the core itself asks, apart from the model's reason (what a read shows, where a move leaves the item). */
  notice?: string;
  /** "no_box": it asks only because no box can be had, which holds for the whole conversation. */
  notice_kind?: string;
}

export interface DebugLogEvent {
  event_type: string;
  summary: string;
  detail: string;
  timestamp: string;
}

export interface UpdaterProgress {
  downloaded: number;
  total: number | null;
}
