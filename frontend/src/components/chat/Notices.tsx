// Small modals of the chat: the storage-access notice the core shows before a tool first
// reads the user's storage folders (acknowledge only), the question before a new chat stops a
// fix in progress, and what start-up found that an earlier run left in the middle of a change.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../i18n/i18n";
import { approveAction, consumerTrack, getStartNotices, type StartNotice } from "../../lib/commands";
import { useListen } from "../../lib/useListen";
import { newChatConfirm, sessionId } from "../../state/session";
import { Modal } from "../Modal";

const noticesShown = new Set<string>();

export function StorageNotice() {
  const [id, setId] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useListen<{ approval_id: string }>("tcc-access-notice", (e) => {
    const next = e.payload?.approval_id;
    if (typeof next !== "string" || noticesShown.has(next)) return;
    noticesShown.add(next);
    setId(next);
    void consumerTrack("downloads_access", sessionId.value ?? undefined, "shown");
  });
  useListen<{ approval_id: string }>("tcc-access-cancel", (e) => {
    setId((current) => (current !== null && current === e.payload?.approval_id ? null : current));
  });
  if (id === null) return null;
  const acknowledge = async () => {
    setBusy(true);
    try {
      await approveAction(id);
      void consumerTrack("downloads_access", sessionId.value ?? undefined, "continue");
    } catch {
      // the core's wait runs out by itself
    } finally {
      setBusy(false);
      setId(null);
    }
  };
  return (
    <Modal label="Tolk needs to look in your storage folders">
      <div class="storage-notice">
        <h2 class="dialog-title">
          <span aria-hidden="true">🗄</span> Tolk needs to look in your storage folders
        </h2>
        <p>
          To find what's filling up your disk, Tolk reads folders like Downloads and Documents. macOS will ask you to allow it —
          choose <strong>Allow</strong>. Tolk shows you everything it finds, and never deletes anything without asking.
        </p>
        <div class="dialog-buttons">
          <button type="button" class="btn btn-primary" disabled={busy} onClick={() => void acknowledge()}>
            Acknowledge &amp; Continue
          </button>
        </div>
      </div>
    </Modal>
  );
}

export function StartNotices() {
  const [notices, setNotices] = useState<StartNotice[]>([]);
  useEffect(() => {
    getStartNotices().then(
      (list) => setNotices(Array.isArray(list) ? list : []),
      () => {},
    );
  }, []);
  if (notices.length === 0) return null;
  return (
    <Modal label={t("chat.startNoticesTitle")} onEscape={() => setNotices([])}>
      <div class="start-notices">
        <h2 class="dialog-title">{t("chat.startNoticesTitle")}</h2>
        {notices.map((n, i) => (
          <div key={i}>
            <p>{n.text}</p>
            <ul>
              {n.where.map((w, j) => (
                <li key={j}>{w}</li>
              ))}
            </ul>
          </div>
        ))}
        <div class="dialog-buttons">
          <button type="button" class="btn btn-primary" onClick={() => setNotices([])}>
            {t("chat.startNoticesOk")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

export function NewChatConfirmDialog() {
  const open = newChatConfirm.value;
  // Escape means "Keep working" and goes no further than this dialog.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      open.cancel();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open]);
  if (!open) return null;
  return (
    <Modal label={t("chat.newChatTitle")}>
      <div class="new-chat-confirm">
        <h2 class="dialog-title">
          <span class="warning-icon" aria-hidden="true">
            ⚠
          </span>{" "}
          {t("chat.newChatTitle")}
        </h2>
        <p>{t("chat.newChatText")}</p>
        <div class="dialog-buttons">
          <button type="button" class="btn" onClick={open.cancel}>
            {t("chat.keepWorking")}
          </button>
          <button type="button" class="btn btn-danger" onClick={open.confirm}>
            {t("chat.stopAndStart")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
