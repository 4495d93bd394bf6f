// The health report view: fetches a written report by id, draws it (sections with status
// pills, items with a coloured edge), and offers to carry it into a new chat. The report comes
// from the backend, so its shape is checked before anything is drawn: a report that is not
// what the view expects shows the error state, as a failed fetch does. Its texts are shown as
// text only.
import "../styles/report.css";
import { useEffect, useState } from "preact/hooks";
import { capture } from "../lib/analytics";
import { consumerGetReport } from "../lib/commands";
import { isPlainObject, removeItem, writeItem } from "../lib/storage";
import { PENDING_SEED_KEY, SEED_LIFETIME_MS } from "../chat/seed";
import { setActiveView, startNewProblem } from "../state/session";

type Status = "good" | "warn" | "bad";

interface ReportItem {
  label: string;
  value?: string;
  impact?: string;
  fix?: string;
  status: Status;
}

interface ReportSection {
  title: string;
  status?: Status;
  items: ReportItem[];
}

export interface HealthReport {
  headline: string;
  sections: ReportSection[];
  footer?: string;
}

const STATUSES: Record<Status, { pill: string; icon: string }> = {
  good: { pill: "All clear", icon: "✓" },
  warn: { pill: "Worth a look", icon: "⚠" },
  bad: { pill: "Needs attention", icon: "⚠" },
};

const statusOf = (v: unknown): Status | undefined => (v === "good" || v === "warn" || v === "bad" ? v : undefined);
const optionalText = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

/** The report as drawn, or null when its required parts are missing or of the wrong kind. */
export function readReport(value: unknown): HealthReport | null {
  if (!isPlainObject(value) || typeof value.headline !== "string" || !Array.isArray(value.sections)) return null;
  const sections: ReportSection[] = [];
  for (const s of value.sections) {
    if (!isPlainObject(s) || typeof s.title !== "string" || !Array.isArray(s.items)) return null;
    const items: ReportItem[] = [];
    for (const it of s.items) {
      if (!isPlainObject(it) || typeof it.label !== "string") return null;
      items.push({
        label: it.label,
        value: optionalText(it.value),
        impact: optionalText(it.impact),
        fix: optionalText(it.fix),
        status: statusOf(it.status) ?? "good",
      });
    }
    sections.push({ title: s.title, status: statusOf(s.status), items });
  }
  return { headline: value.headline, sections, footer: optionalText(value.footer) };
}

type Phase = { kind: "loading" } | { kind: "error" } | { kind: "ready"; report: HealthReport; raw: unknown };

export const CONTINUE_MESSAGE = "Let's talk about my Mac Health Report.";

async function continueInChat(id: string, raw: unknown): Promise<void> {
  const context = [
    "The user is asking about their Mac Health Report (already generated).",
    `Report id: ${id}.`,
    "Here is the report they're looking at:",
    JSON.stringify(raw),
  ].join("\n");
  writeItem(PENDING_SEED_KEY, JSON.stringify({ message: CONTINUE_MESSAGE, context, expiresAt: Date.now() + SEED_LIFETIME_MS }));
  let started = false;
  try {
    started = await startNewProblem("default");
  } catch (error) {
    console.error("[report] could not start a chat", error);
  }
  if (started) setActiveView("chat");
  else removeItem(PENDING_SEED_KEY);
}

export function ReportView({ reportId }: { reportId: string }) {
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setPhase({ kind: "loading" });
    consumerGetReport(reportId).then(
      (raw) => {
        if (!live) return;
        const report = readReport(raw);
        if (!report) {
          console.error("[report] fetch failed", "the report is not in the expected shape");
          setPhase({ kind: "error" });
          return;
        }
        setPhase({ kind: "ready", report, raw });
        capture("report_viewed", { report_id: reportId });
      },
      (error) => {
        if (!live) return;
        console.error("[report] fetch failed", error);
        setPhase({ kind: "error" });
      },
    );
    return () => {
      live = false;
    };
  }, [reportId, attempt]);

  if (phase.kind === "loading") {
    return (
      <section class="view report-view report-centred" data-mount="report" data-phase="loading" aria-busy="true">
        <p role="status">
          <span class="spinner" aria-hidden="true" />
          Loading your report…
        </p>
      </section>
    );
  }
  if (phase.kind === "error") {
    return (
      <section class="view report-view report-centred" data-mount="report" data-phase="error">
        <p class="report-error-title">We couldn't open this report.</p>
        <p class="report-muted">The link may have expired, or the report isn't available on this device.</p>
        <button type="button" class="btn btn-primary" onClick={() => setAttempt((n) => n + 1)}>
          Try again
        </button>
      </section>
    );
  }
  const { report, raw } = phase;
  return (
    <section class="view report-view" data-mount="report" data-phase="ready" aria-labelledby="report-title">
      <p class="eyebrow">Your Mac Health Report</p>
      <h1 id="report-title">{report.headline}</h1>
      {report.sections.map((section, i) => (
        <section key={i} class="report-section">
          <div class="report-section-head">
            <h2>{section.title}</h2>
            {section.status && (
              <span class={`report-pill report-${section.status}`}>
                <span aria-hidden="true">{STATUSES[section.status].icon}</span> {STATUSES[section.status].pill}
              </span>
            )}
          </div>
          <ul class="report-items">
            {section.items.map((item, j) => (
              <li key={j} class={`report-item report-edge-${item.status}`} data-status={item.status}>
                <div class="report-item-line">
                  <span class="report-label">{item.label}</span>
                  {item.value && <span class="report-value">{item.value}</span>}
                </div>
                {item.impact && <p class="report-muted">{item.impact}</p>}
                {item.fix && <p class={`report-fix report-${item.status}`}>{item.fix}</p>}
              </li>
            ))}
          </ul>
        </section>
      ))}
      {report.footer && <p class="report-muted report-footer">{report.footer}</p>}
      <hr />
      <button type="button" class="btn btn-primary report-continue" onClick={() => void continueInChat(reportId, raw)}>
        <span aria-hidden="true">💬</span> Continue talking to Tolk about this report
      </button>
    </section>
  );
}
