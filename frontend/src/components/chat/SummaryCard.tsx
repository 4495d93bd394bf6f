// The summary of a session that has just ended, at the top of the main column. It lives
// between the end of one session and the start of the next.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../i18n/i18n";
import { changes, isActive, sessionId } from "../../state/session";
import { useHost } from "../HostProvider";

export function SummaryCard() {
  const host = useHost();
  const [text, setText] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [fetchedFor, setFetchedFor] = useState<string | null>(null);
  const id = sessionId.value;
  const active = isActive.value;

  useEffect(() => {
    if (active) {
      setText(null);
      setFetchedFor(null);
      setDismissed(false);
      return;
    }
    if (!id || fetchedFor === id) return;
    setFetchedFor(id);
    setDismissed(false);
    setLoading(true);
    let live = true;
    host
      .getSessionSummary(id)
      .then(
        (summary) => live && setText(typeof summary === "string" ? summary : null),
        () => live && setText(null),
      )
      .finally(() => setLoading(false));
    return () => {
      live = false;
    };
  }, [id, active]);

  if (active || dismissed || (!loading && !text)) return null;
  const made = changes.value.filter((c) => !c.undone).length;
  return (
    <section class="summary-card" aria-label={t("sessionSummary.title")}>
      <header class="summary-header">
        <h2>{t("sessionSummary.title")}</h2>
        <button type="button" class="btn btn-small" onClick={() => setDismissed(true)}>
          {t("sessionSummary.dismiss")}
        </button>
      </header>
      {loading ? <p class="muted">{t("sessionSummary.generating")}</p> : <p class="summary-text">{text}</p>}
      {changes.value.length > 0 && <p class="summary-changes">{t("sessionSummary.changes", { count: made })}</p>}
    </section>
  );
}
