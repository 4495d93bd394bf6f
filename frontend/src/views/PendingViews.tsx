// The knowledge screen and the health report view mount here. Until they are built each
// shows its empty state: nothing is invented in their place.
import { t } from "../i18n/i18n";

export function KnowledgeView() {
  return (
    <section class="view" aria-labelledby="knowledge-title" data-mount="knowledge">
      <header class="view-header">
        <h1 id="knowledge-title">{t("views.knowledge")}</h1>
      </header>
      <p class="empty-state">{t("views.knowledgeEmpty")}</p>
    </section>
  );
}

export function ReportView({ reportId }: { reportId: string }) {
  return (
    <section class="view" aria-labelledby="report-title" data-mount="report" data-report-id={reportId}>
      <header class="view-header">
        <h1 id="report-title">{t("views.report")}</h1>
      </header>
      <p class="empty-state">{t("views.reportEmpty")}</p>
    </section>
  );
}
