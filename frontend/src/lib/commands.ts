// One thin asynchronous wrapper per native command, passing its parameters under the keys
// the core reads. Wrappers do not catch, except where a comment says so.
import { invoke } from "./ipc";
import { fallbackDiagnosisCard, validDiagnosisCard, type DiagnosisCard } from "./diagnosis";
import { redactText } from "./privacy";
import type {
  ApprovalRequest,
  ChangeEntry,
  Json,
  KnowledgeEntry,
  OpenTrashResult,
  SendMessageV2Result,
  SessionInfo,
  SessionMessage,
  SessionRecord,
} from "./types";

export type { ApprovalRequest };

// --- Shell, settings and updates. ---
export const frontendHealthy = () => invoke<void>("frontend_healthy");
export const getAppVersion = () => invoke<string>("get_app_version");
export const availableSettingsPanes = () => invoke<string[]>("available_settings_panes");
export const openSettingsPane = (pane: string) => invoke<void>("open_settings_pane", { pane });
export const getReleaseChannel = () => invoke<string>("get_release_channel");
export const setReleaseChannel = (channel: string) => invoke<void>("set_release_channel", { channel });
export const updaterCheck = () => invoke<string | null>("updater_check");
export const updaterDownload = () => invoke<void>("updater_download");
export const updaterInstall = () => invoke<void>("updater_install");
export const getAutoUpdateEnabled = () => invoke<boolean>("get_auto_update_enabled");
export const setAutoUpdateEnabled = (enabled: boolean) => invoke<void>("set_auto_update_enabled", { enabled });
export const getAutoUpdatePrompted = () => invoke<boolean>("get_auto_update_prompted");
export const setAutoUpdatePrompted = () => invoke<void>("set_auto_update_prompted");
export const getLastUpdateAttempt = () => invoke<string | null>("get_last_update_attempt");
export const setLastUpdateAttempt = (value: string) => invoke<void>("set_last_update_attempt", { value });
export const systemRestart = () => invoke<void>("system_restart");
/** The user's telemetry consent; product analytics starts only with it. */
export const getTelemetryConsent = () => invoke<boolean>("get_telemetry_consent");

// --- Account, server documents, policy. ---
export const consumerEnsureDeviceId = () => invoke<string>("consumer_ensure_device_id");
export const consumerNotifyAppOpen = () => invoke<void>("consumer_notify_app_open");
export const consumerHasSession = () => invoke<boolean>("consumer_has_session");
export const consumerRequestMagicLink = (email: string) => invoke<Json>("consumer_request_magic_link", { email });
export const consumerCompleteSignIn = (token: string) => invoke<void>("consumer_complete_sign_in", { token });
export const consumerSignOut = () => invoke<void>("consumer_sign_out");
export const consumerKnowledgeRestoreSignInPending = () =>
  invoke<boolean>("consumer_knowledge_restore_sign_in_pending");
export const consumerDismissKnowledgeRestoreSignIn = () =>
  invoke<void>("consumer_dismiss_knowledge_restore_sign_in");
export const consumerRestoreKnowledgeNow = () => invoke<void>("consumer_restore_knowledge_now");
export const consumerSurfaceDocument = (name: string) => invoke<Json>("consumer_surface_document", { name });
export const surfaceDocumentStage = (html: string) => invoke<string>("surface_document_stage", { html });
export const surfaceDocumentClear = (url: string) => invoke<void>("surface_document_clear", { url });
export const fixIntentMessage = (slug: string) => invoke<string | null>("fix_intent_message", { slug });
export const acquisitionIntentMessage = () => invoke<string | null>("acquisition_intent_message", {});
export const policyRemoteFlags = () => invoke<Record<string, Json>>("policy_remote_flags");
export const policyI18nBundles = () => invoke<Record<string, Json> | null>("policy_i18n_bundles");

type TrackMirror = (eventType: string, properties: { conversation_id?: string; detail?: string }) => void;
let trackMirror: TrackMirror | null = null;

/** Lets product analytics receive a copy of every tracked event. */
export function setTrackMirror(mirror: TrackMirror | null): void {
  trackMirror = mirror;
}

/** Tracks an event in both destinations; every error is swallowed. No path or address leaves. */
export async function consumerTrack(eventType: string, conversationId?: string, detail?: string): Promise<void> {
  if (detail !== undefined) detail = redactText(detail);
  try {
    trackMirror?.(eventType, { conversation_id: conversationId, detail });
  } catch {
    // analytics is best effort
  }
  try {
    await invoke<void>("consumer_track", { eventType, conversationId, detail });
  } catch {
    // tracking never disturbs the caller
  }
}

// --- Chat and sessions. ---
export const createSession = () => invoke<SessionInfo>("create_session");
export const sendMessageV2 = (sessionId: string, message: string, isConfirmation?: boolean) =>
  invoke<SendMessageV2Result>("send_message_v2", { sessionId, message, isConfirmation });
export const sendUserEvent = (sessionId: string, eventType: string, payload: string) =>
  invoke<SendMessageV2Result>("send_user_event", { sessionId, eventType, payload });
/** True unless the core answers exactly false (the approval was no longer pending). */
export const approveAction = async (approvalId: string) =>
  (await invoke<unknown>("approve_action", { approvalId })) !== false;
export const denyAction = async (approvalId: string) =>
  (await invoke<unknown>("deny_action", { approvalId })) !== false;
export const cancelProcessing = (sessionId: string, reason: string) =>
  invoke<void>("cancel_processing", { sessionId, reason });
export const getChanges = (sessionId: string) => invoke<ChangeEntry[]>("get_changes", { sessionId });
/** What start-up found that an earlier run left in the middle of a change. */
export interface StartNotice {
  kind: string;
  text: string;
  where: string[];
  cleaned: boolean;
}
export const getStartNotices = () => invoke<StartNotice[]>("get_start_notices");
export const endSession = (sessionId: string) => invoke<void>("end_session", { sessionId });
export const deleteSession = (sessionId: string) => invoke<void>("delete_session", { sessionId });
export const renameSession = (sessionId: string, title: string) =>
  invoke<void>("rename_session", { sessionId, title });
export const listSessions = () => invoke<SessionRecord[]>("list_sessions");
export const getSessionMessages = (sessionId: string) =>
  invoke<SessionMessage[]>("get_session_messages", { sessionId });
export const markResolved = (sessionId: string, resolved: boolean) =>
  invoke<void>("mark_resolved", { sessionId, resolved });
export const exportSession = (sessionId: string) => invoke<string>("export_session", { sessionId });
export const getSessionSummary = (sessionId: string) => invoke<string>("get_session_summary", { sessionId });
export const markActionTaken = (messageId: string) => invoke<void>("mark_action_taken", { messageId });
export const setSeedContext = (sessionId: string, context: string) =>
  invoke<void>("set_seed_context", { sessionId, context });
export const setSessionMode = (sessionId: string, mode: string) =>
  invoke<void>("set_session_mode", { sessionId, mode });
export const getSessionMode = (sessionId: string) => invoke<string>("get_session_mode", { sessionId });
export const setLocale = (sessionId: string, locale: string) => invoke<void>("set_locale", { sessionId, locale });
export const storeSecret = (sessionId: string, secretName: string, secretValue: string) =>
  invoke<void>("store_secret", { sessionId, secretName, secretValue });
export const appToolCall = (sessionId: string, resourceUri: string, toolName: string, args: Json) =>
  invoke<Json>("app_tool_call", { sessionId, resourceUri, toolName, args });
export const openTrash = () => invoke<OpenTrashResult>("open_trash");

// --- Knowledge, diagnosis, report. ---
export const listKnowledge = (category?: string) => invoke<KnowledgeEntry[]>("list_knowledge", { category });
export const readKnowledgeFile = (path: string) => invoke<string>("read_knowledge_file", { path });
export const deleteKnowledgeFile = (path: string) => invoke<void>("delete_knowledge_file", { path });

/** The final diagnosis card; a failed call or a card that fails the checks gives the fallback. */
export async function getDiagnosis(problem: string): Promise<DiagnosisCard> {
  let text: string;
  try {
    text = await invoke<string>("get_diagnosis", { problem });
  } catch (error) {
    console.warn("[diagnosis] get_diagnosis unavailable; using honest fallback", error);
    return fallbackDiagnosisCard();
  }
  let card: unknown = null;
  try {
    card = JSON.parse(text);
  } catch {
    card = null;
  }
  if (!validDiagnosisCard(card, problem)) {
    console.warn("[diagnosis] report failed validation; using honest fallback");
    return fallbackDiagnosisCard();
  }
  return { ...card, source: "live" };
}

/** The early card, or null for an empty answer, a card that fails the checks, or any error. */
export async function getDiagnosisPartial(problem: string): Promise<DiagnosisCard | null> {
  try {
    const text = await invoke<string | null>("get_diagnosis_partial", { problem });
    if (!text) return null;
    const card: unknown = JSON.parse(text);
    return validDiagnosisCard(card, problem) ? { ...card, source: "live" } : null;
  } catch {
    return null;
  }
}

export const consumerGetReport = (id: string) => invoke<Json>("consumer_get_report", { id });
export const checkBackendReachable = () => invoke<void>("check_backend_reachable");
