// The approval dialog: the core waits (up to 5 minutes) while the user decides whether a tool
// may act. The dialog names the tool and what it acts on (the exact command of a shell run,
// the paths of a file tool, the checklist rows of an uninstall) before the model's reason;
// what a change acts on is the core's own naming of it ("targets") where it gives one, and a
// network check names the host or address it would reach. The core's own reason for asking
// (its notice) stands apart from the model's reason; the notice that no box can be had holds
// for the whole conversation, so it is shown whole on the first dialog of a conversation and
// in its short form after that.
//
// Every approval id is answered at most once from this page: a double press, "Approve all"
// racing a press, or a press racing the core's time-out send one command and add one message.
// "Approve all" holds only for the session it was given in and only for the running turn
// (the session store turns it off on a switch, the controller at the end of the turn).
import { t } from "../../i18n/i18n";
import { approveAction, consumerTrack, denyAction } from "../../lib/commands";
import type { ApprovalRequest, Json } from "../../lib/types";
import { useListen } from "../../lib/useListen";
import { insertMessage } from "../../state/messages";
import { autoConfirm, pendingApproval, processingSessionIds, sessionId, setAutoConfirm, setPendingApproval } from "../../state/session";
import { toolLabel } from "../../chat/activity";
import { focusComposer } from "../../chat/controller";
import { Modal } from "../Modal";

export const APPROVAL_WAIT_MINUTES = 5;

const answered = new Set<string>();
const shown = new Set<string>();
/** Session id -> the approval whose dialog showed that session the whole no-box notice. */
const boxNoticeShown = new Map<string, string>();

const PATH_KEYS = ["path", "paths", "source", "source_path", "destination", "destination_path", "from", "to", "target"];

/** The files a call acts on, as its input names them. */
export function approvalPaths(parameters: Json | undefined): string[] {
  if (typeof parameters !== "object" || parameters === null || Array.isArray(parameters)) return [];
  const out: string[] = [];
  for (const key of PATH_KEYS) {
    const v = parameters[key];
    if (typeof v === "string" && v.trim()) out.push(v);
    else if (Array.isArray(v)) out.push(...v.filter((p): p is string => typeof p === "string" && p.trim() !== ""));
  }
  return out;
}

const NETWORK_TARGETS: Record<string, string> = { mac_ping: "host", mac_dns_check: "domain", mac_http_check: "url" };

/** The host or address a network check would reach: the host of a web check's address (with its port), else as written. */
export function networkTarget(request: Pick<ApprovalRequest, "tool_name" | "parameters">): string | null {
  const key = NETWORK_TARGETS[request.tool_name];
  const p = request.parameters;
  if (!key || typeof p !== "object" || p === null || Array.isArray(p)) return null;
  const value = p[key];
  if (typeof value !== "string" || !value.trim()) return null;
  if (key !== "url") return value.trim();
  try {
    return new URL(value.trim()).host || value.trim();
  } catch {
    return value.trim();
  }
}

/** The model's reason as its paragraphs (the core puts what it read about the target after a blank line). */
export function reasonParagraphs(reason: string): string[] {
  return reason
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter(Boolean);
}

function shellCommand(request: ApprovalRequest): string | null {
  if (request.tool_name !== "shell_run") return null;
  const p = request.parameters;
  const command = typeof p === "object" && p !== null && !Array.isArray(p) ? p.command : null;
  return typeof command === "string" && command.trim() ? command : null;
}

const timedOutText = () => t("approval.timedOut", { minutes: APPROVAL_WAIT_MINUTES });

// The outcome goes to the conversation the user answered in, at the moment they answered: the
// turn may finish (and its card arrive) before the core confirms, and that card must stay the
// newest message, open to be answered.
function note(sid: string | null, at: number, content: string): void {
  if (sid) insertMessage(sid, { role: "system", content, timestamp: at });
}

async function answer(request: ApprovalRequest, approve: boolean): Promise<void> {
  const id = request.approval_id;
  const sid = sessionId.value;
  const at = Date.now();
  const clear = () => {
    if (pendingApproval.value?.approval_id === id) setPendingApproval(null);
  };
  if (answered.has(id)) {
    clear();
    return;
  }
  answered.add(id);
  try {
    const waited = approve ? await approveAction(id) : await denyAction(id);
    // An answer is noted by what it answered; a request that says nothing leaves no empty line.
    if (!waited) note(sid, at, timedOutText());
    else if (request.reason) note(sid, at, t(approve ? "approval.approvedNote" : "approval.skippedNote", { reason: request.reason }));
  } catch (error) {
    console.error(approve ? "Failed to approve action:" : "Failed to deny action:", error);
  } finally {
    clear();
  }
}

/** "Approve all" answers only requests of the current session's running turn that do not elevate. */
function answersItself(request: ApprovalRequest): boolean {
  const sid = sessionId.value;
  return autoConfirm.value && !request.elevates && !!sid && processingSessionIds.value.has(sid);
}

function Rows({ request }: { request: ApprovalRequest }) {
  const rows = request.rows ?? [];
  const lead =
    rows.length > 1
      ? t("approval.removeMany", { count: rows.length })
      : rows[0].destination === "uninstaller"
        ? t("approval.openUninstaller")
        : t("approval.removeOne");
  return (
    <>
      <p>{lead}</p>
      <ul class="approval-rows">
        {rows.map((r, i) => (
          <li key={i} class="approval-row">
            <div class="approval-row-main">
              <span class="ellipsis" title={r.name}>
                {r.name}
              </span>
              <span class="ellipsis muted" title={r.folder}>
                {r.folder}
              </span>
            </div>
            <div class="approval-row-side">
              <span>{r.size ?? t("approval.sizeUnknown")}</span>
              <span class={r.destination === "admin" ? "warning-text" : "muted"}>
                {r.destination === "admin"
                  ? t("approval.destAdmin")
                  : r.destination === "uninstaller"
                    ? t("approval.destUninstaller")
                    : t("approval.destTrash")}
              </span>
            </div>
          </li>
        ))}
      </ul>
    </>
  );
}

function Subject({ request }: { request: ApprovalRequest }) {
  const command = shellCommand(request);
  const targets = command === null ? (request.targets ?? []).filter((x) => typeof x === "string" && x.trim() !== "") : [];
  const paths = command === null && targets.length === 0 ? approvalPaths(request.parameters) : [];
  const reaches = networkTarget(request);
  return (
    <dl class="approval-subject">
      <dt>{t("approval.tool")}</dt>
      <dd>
        {toolLabel(request.tool_name)}
      </dd>
      {reaches !== null && (
        <>
          <dt>{t("approval.reaches")}</dt>
          <dd>
            <code>{reaches}</code>
          </dd>
        </>
      )}
      {command !== null && (
        <>
          <dt>{t("approval.command")}</dt>
          <dd>
            <pre class="approval-command">{command}</pre>
          </dd>
        </>
      )}
      {targets.length > 0 && (
        <>
          <dt>{t("approval.target")}</dt>
          <dd>
            <ul class="approval-paths">
              {targets.map((x, i) => (
                <li key={i}>
                  <code>{x}</code>
                </li>
              ))}
            </ul>
          </dd>
        </>
      )}
      {paths.length > 0 && (
        <>
          <dt>{t("approval.files")}</dt>
          <dd>
            <ul class="approval-paths">
              {paths.map((p, i) => (
                <li key={i}>
                  <code>{p}</code>
                </li>
              ))}
            </ul>
          </dd>
        </>
      )}
    </dl>
  );
}

/** The core's own reason for asking, apart from the model's. */
function Notice({ request }: { request: ApprovalRequest }) {
  let text = typeof request.notice === "string" ? request.notice.trim() : "";
  if (request.notice_kind === "no_box") {
    const sid = sessionId.value;
    text = !sid || boxNoticeShown.get(sid) === request.approval_id ? t("approval.noBox") : t("approval.noBoxAgain");
  }
  if (!text) return null;
  return (
    <p class="approval-notice" role="note">
      {text}
    </p>
  );
}

export function ApprovalDialog() {
  useListen<ApprovalRequest>("approval-request", (e) => {
    const request = e.payload;
    if (!request || typeof request.approval_id !== "string" || answered.has(request.approval_id)) return;
    // The first dialog of a conversation that asks for want of a box shows that notice whole.
    const sid = sessionId.value;
    if (request.notice_kind === "no_box" && sid && !boxNoticeShown.has(sid) && !answersItself(request)) {
      boxNoticeShown.set(sid, request.approval_id);
    }
    setPendingApproval(request);
    if (answersItself(request)) {
      void answer(request, true);
      return;
    }
    if (!shown.has(request.approval_id)) {
      shown.add(request.approval_id);
      void consumerTrack("approval_shown", sessionId.value ?? undefined, `${request.tool_name}:${request.elevates ? "elevates" : "plain"}`);
    }
  });
  useListen<{ approval_id: string }>("approval-timeout", (e) => {
    const id = e.payload?.approval_id;
    if (typeof id !== "string") return;
    const wasPending = pendingApproval.value?.approval_id === id;
    const wasAnswered = answered.has(id);
    answered.add(id);
    if (!wasPending) return;
    setPendingApproval(null);
    if (!wasAnswered) note(sessionId.value, Date.now(), timedOutText());
  });

  const request = pendingApproval.value;
  if (!request || answersItself(request)) return null;
  const hasRows = (request.rows?.length ?? 0) > 0;
  return (
    <Modal label={t("approval.title")} onEscape={() => void answer(request, false)} onClosed={focusComposer}>
      <div class="approval-dialog" data-approval-id={request.approval_id}>
        <h2 class="dialog-title">
          <span class="warning-icon" aria-hidden="true">
            ⚠
          </span>{" "}
          {t("approval.title")}
        </h2>
        {hasRows ? (
          <Rows request={request} />
        ) : (
          (reasonParagraphs(request.reason ?? "").length ? reasonParagraphs(request.reason) : [t("approval.reasonDefault")]).map((p, i) => (
            <p key={i} class="approval-reason">
              {p}
            </p>
          ))
        )}
        <Notice request={request} />
        <Subject request={request} />
        {request.elevates && (
          <p class="approval-admin">
            <span aria-hidden="true">🔒</span> {t("approval.admin")}
          </p>
        )}
        <div class="dialog-buttons">
          <button type="button" class="btn" onClick={() => void answer(request, false)}>
            {t("approval.deny")}
          </button>
          <button type="button" class="btn btn-primary" onClick={() => void answer(request, true)}>
            {t("approval.approve")}
          </button>
          <button
            type="button"
            class="btn btn-outline"
            onClick={() => {
              setAutoConfirm(true);
              void answer(request, true);
            }}
          >
            {t("approval.approveAll")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
