// The done card that closes a fix (result summary, findings, an optional one-tap action), the
// restart card it leaves behind, and the one-tap actions themselves: restart the Mac, open
// the Trash, carry the conversation over to a fresh one.
import { useRef, useState } from "preact/hooks";
import { currentLocale, t } from "../../i18n/i18n";
import {
  consumerTrack,
  createSession,
  getSessionMessages,
  openSettingsPane,
  openTrash,
  readKnowledgeFile,
  setLocale,
  systemRestart,
} from "../../lib/commands";
import { cardActions, firstTime } from "../../lib/cardActions";
import { ONE_TAP_ACTIONS, carryOverText, cleanSeed, splitDoneSummary, type Cta, type Tile } from "../../lib/cardText";
import { writeItem } from "../../lib/storage";
import { prependSession, sessionId as currentSession, setSession } from "../../state/session";
import { PENDING_SEED_KEY, SEED_LIFETIME_MS } from "../../chat/seed";
import { InlineMarkdown } from "../chat/Markdown";
import { FindingsGrid } from "./Findings";
import { Prose } from "./Prose";

export function RestartCard() {
  return (
    <div class="card card-restart" data-kind="restart">
      <span class="restart-icon spinning" aria-hidden="true">
        ↻
      </span>
      <div>
        <div class="restart-title">{t("chat.restartingTitle")}</div>
        <div class="restart-sub">{t("chat.restartingSub")}</div>
      </div>
    </div>
  );
}

type TrashNote = { kind: "blocked" | "folder" | "error" } | null;

function OneTap({ cta, sessionId, messageId, onRestart }: { cta: Cta; sessionId: string; messageId: string; onRestart: () => void }) {
  const rule = ONE_TAP_ACTIONS[cta.action];
  const [busy, setBusy] = useState(false);
  const [pressed, setPressed] = useState(false);
  const [note, setNote] = useState<TrashNote>(null);
  const acted = useRef(false);
  const trashPress = useRef(0);
  if (!rule || !rule.macos) return null;
  if (firstTime(`cta_shown:${sessionId}:${messageId}:${cta.action}`)) void consumerTrack("cta_shown", sessionId, cta.action);

  const restart = () => {
    setPressed(true);
    setBusy(true);
    onRestart();
    systemRestart().catch((e) => console.error("system_restart failed", e));
  };

  const trash = async () => {
    const mine = ++trashPress.current;
    try {
      const result = await openTrash();
      if (mine !== trashPress.current) return;
      if (result?.method === "finder") {
        setNote(null);
        return;
      }
      const blocked = result?.automationBlocked === true;
      setNote({ kind: blocked ? "blocked" : "folder" });
      void consumerTrack("cta_failed", sessionId, `open_trash:${blocked ? "automation_blocked" : "finder_unavailable"}`);
    } catch (e) {
      if (mine !== trashPress.current) return;
      console.error("open_trash failed", e);
      setNote({ kind: "error" });
      void consumerTrack("cta_failed", sessionId, "open_trash:error");
    }
  };

  const resume = async () => {
    setBusy(true);
    const release = () => {
      acted.current = false;
      setBusy(false);
    };
    let carry = "";
    try {
      carry = (await readKnowledgeFile("handoffs/pending.md")) ?? "";
    } catch {
      carry = "";
    }
    if (!carry.trim()) {
      try {
        carry = carryOverText(await getSessionMessages(sessionId));
      } catch {
        carry = "";
      }
    }
    try {
      const before = currentSession.value;
      const created = await createSession();
      if (currentSession.value !== before) return release();
      const seed = cleanSeed(cta.seed);
      if (carry.trim() || seed) {
        const pending: Record<string, unknown> = {
          message: seed || "Let's pick up where we left off.",
          asTyped: seed !== "",
          expiresAt: Date.now() + SEED_LIFETIME_MS,
        };
        if (carry.trim()) pending.context = carry;
        writeItem(PENDING_SEED_KEY, JSON.stringify(pending));
      }
      setSession(created.id);
      prependSession({
        id: created.id,
        created_at: created.created_at,
        ended_at: null,
        title: null,
        message_count: created.message_count ?? 0,
        change_count: 0,
        compressed_summary: null,
        resolved: null,
        awaiting_since: null,
      });
      setLocale(created.id, currentLocale()).catch(() => {});
      setPressed(true);
      setBusy(false);
    } catch (e) {
      console.error("resume_handoff failed", e);
      release();
    }
  };

  const press = () => {
    void consumerTrack("cta_clicked", sessionId, `${cta.action}:${messageId}`);
    if (rule.oneWay) {
      if (acted.current) return;
      acted.current = true;
    }
    if (cta.action === "system_restart") restart();
    else if (cta.action === "open_trash") void trash();
    else if (cta.action === "resume_handoff") void resume();
  };

  const isRestart = cta.action === "system_restart";
  return (
    <div class="one-tap">
      {cta.summary && <Prose text={cta.summary} />}
      <button
        type="button"
        class={`card-main ${cta.action === "resume_handoff" ? "soft" : "filled"}`}
        disabled={busy || (isRestart && pressed)}
        aria-busy={busy}
        data-action={cta.action}
        onClick={press}
      >
        {isRestart && (
          <span class={`restart-icon${pressed ? " spinning" : ""}`} aria-hidden="true">
            ↻
          </span>
        )}
        {isRestart && pressed ? "Restarting…" : cta.label}
      </button>
      {note && (
        <div class="trash-note" role="status">
          {note.kind === "blocked" && (
            <>
              {t("chat.trashBlocked")}{" "}
              <button type="button" class="settings-chip" onClick={() => openSettingsPane("privacy-security").catch(() => {})}>
                {t("chat.openSettingsPane", { pane: t("settingsPane.privacySecurity") })}
              </button>
            </>
          )}
          {note.kind === "folder" && t("chat.trashFolder")}
          {note.kind === "error" && t("chat.trashFailed")}
        </div>
      )}
    </div>
  );
}

export interface DoneView {
  summary: string;
  findings: Tile[];
  cta?: Cta;
}

/** The card's rail follows what its findings report: a failure or a refusal never shows green. */
export function doneTone(findings: readonly Tile[]): "good" | "warn" | "bad" {
  if (findings.some((f) => f.tone === "bad")) return "bad";
  if (findings.some((f) => f.tone === "warn")) return "warn";
  return "good";
}

export function DoneCard({ view, sessionId, messageId }: { view: DoneView; sessionId: string; messageId: string }) {
  const [restarting, setRestarting] = useState(false);
  const split = splitDoneSummary(view.summary);
  const onRestart = () => {
    const hook = cardActions().addRestartCard;
    if (hook) hook(sessionId);
    else setRestarting(true);
  };
  return (
    <>
      <div class={`card card-done rail-${doneTone(view.findings)}`} data-kind="done" data-tone={doneTone(view.findings)}>
        <div class="card-eyebrow">{t("chat.result")}</div>
        {"markdown" in split ? (
          <Prose text={split.markdown} />
        ) : (
          // The summary is read, not pressed: its links are live, like a message body's.
          <div class="done-summary">
            <p class="done-lead">
              <strong>
                <InlineMarkdown text={split.lead} />
              </strong>
            </p>
            {split.paragraphs.map((p, i) => (
              <p key={i}>
                <InlineMarkdown text={p} />
              </p>
            ))}
          </div>
        )}
        <FindingsGrid tiles={view.findings} palette="outcome" />
        {view.cta && <OneTap cta={view.cta} sessionId={sessionId} messageId={messageId} onRestart={onRestart} />}
      </div>
      {restarting && <RestartCard />}
    </>
  );
}
