// The two pieces every card shares: the findings grid (at most six tiles, fitted so each value
// stays on one line where it can) and the steps list with its System Settings shortcut.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { t } from "../../i18n/i18n";
import { openSettingsPane } from "../../lib/commands";
import { capture } from "../../lib/analytics";
import { firstTime } from "../../lib/cardActions";
import { INITIAL_COLUMNS, PANE_LABEL_KEYS, VALUE_SIZES, columnCandidates, settingsPaneOf, stripStepNumber, type Step, type Tile } from "../../lib/cardText";
import { flagOn } from "../../lib/flags";
import { settingsPaneAvailable } from "../../lib/settingsPanes";
import { Inline } from "./Prose";

export type Palette = "diagnosis" | "outcome";

function toneClass(palette: Palette, tone: Tile["tone"]): string {
  if (tone === "good") return "tone-good";
  if (tone === "bad") return "tone-bad";
  if (tone === "warn" && palette === "diagnosis") return "tone-warn";
  return "tone-plain";
}

export function FindingsGrid({ tiles, palette }: { tiles: Tile[]; palette: Palette }) {
  const shown = tiles.slice(0, 6);
  const grid = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState({ columns: INITIAL_COLUMNS[shown.length] ?? 3, size: 27, wrap: false });
  const values = shown.map((x) => x.value).join("\u0000");

  useLayoutEffect(() => {
    const el = grid.current;
    if (!el || shown.length === 0) return;
    const run = () => {
      for (const columns of columnCandidates(shown.length)) {
        for (const size of VALUE_SIZES) {
          el.style.gridTemplateColumns = `repeat(${columns}, minmax(0, 1fr))`;
          el.style.setProperty("--value-size", `${size}px`);
          el.classList.remove("wrap");
          const boxes = Array.from(el.querySelectorAll<HTMLElement>(".finding-value"));
          if (boxes.every((b) => b.scrollWidth <= b.clientWidth + 1)) {
            setFit({ columns, size, wrap: false });
            return;
          }
        }
      }
      setFit({ columns: 1, size: 15, wrap: true });
    };
    run();
    if (typeof ResizeObserver === "undefined") return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth !== width) {
        width = el.clientWidth;
        run();
      }
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [values]);

  if (shown.length === 0) return null;
  return (
    <div class="findings">
      {/* An outcome may report changes, so it is never headed as only a look. */}
      <div class="card-eyebrow">{palette === "outcome" ? t("chat.findings") : t("chat.whatIChecked")}</div>
      <div
        ref={grid}
        class={`findings-grid${fit.wrap ? " wrap" : ""}`}
        style={{ gridTemplateColumns: `repeat(${fit.columns}, minmax(0, 1fr))`, "--value-size": `${fit.size}px` }}
      >
        {shown.map((tile, i) => (
          <div
            key={i}
            class={`finding${i % fit.columns !== 0 ? " sep-left" : ""}${i >= fit.columns ? " sep-top" : ""}`}
            data-tone={tile.tone ?? "neutral"}
          >
            <div class="finding-label">{tile.label}</div>
            <div class={`finding-value ${toneClass(palette, tile.tone)}`} title={tile.value}>
              {tile.value}
            </div>
            {tile.sub && <div class="finding-sub">{tile.sub}</div>}
          </div>
        ))}
      </div>
    </div>
  );
}

function SettingsChip({ pane, sessionId, index, label }: { pane: string; sessionId: string; index: number; label: string }) {
  const name = t(PANE_LABEL_KEYS[pane]);
  if (firstTime(`settings-shortcut:${sessionId}:${index}:${label}:${pane}`)) capture("settings_shortcut_shown", { pane });
  return (
    <button
      type="button"
      class="settings-chip"
      onClick={() => {
        capture("settings_shortcut_clicked", { pane });
        openSettingsPane(pane).catch(() => {});
      }}
    >
      {t("chat.openSettingsPane", { pane: name })}
    </button>
  );
}

export interface StepsProps {
  steps: Step[];
  handoff: boolean;
  sessionId?: string;
  ticked?: number[];
  onToggle?: (index: number) => void;
  locked?: boolean;
}

export function StepsList({ steps, handoff, sessionId = "", ticked = [], onToggle, locked }: StepsProps) {
  if (steps.length === 0) return null;
  const checklist = handoff && onToggle !== undefined;
  return (
    <div class="steps">
      <div class="card-eyebrow">{handoff ? t("chat.whatYouDo") : t("chat.whatIdDo")}</div>
      <ol class={checklist ? "steps-list checklist" : "steps-list"}>
        {steps.map((step, i) => {
          const label = stripStepNumber(step.label);
          const done = step.status === "done";
          const pane = !done && flagOn("settingsShortcuts") ? settingsPaneOf(step.label, step.detail) : null;
          const isTicked = ticked.includes(i);
          return (
            <li key={i} class={`step${done ? " done" : ""}${isTicked ? " ticked" : ""}`} data-status={step.status ?? "pending"}>
              {checklist ? (
                <input type="checkbox" checked={isTicked} disabled={locked} aria-label={label} onChange={() => onToggle!(i)} />
              ) : (
                <span class={`step-badge ${done ? "badge-done" : step.status === "active" ? "badge-active" : "badge-pending"}`}>
                  {done ? "✓" : String(i + 1)}
                </span>
              )}
              <div class="step-body">
                <div class="step-label">
                  <Inline text={label} />
                </div>
                {step.detail && <div class="step-detail">{step.detail}</div>}
                {pane && settingsPaneAvailable(pane) && <SettingsChip pane={pane} sessionId={sessionId} index={i} label={step.label} />}
              </div>
            </li>
          );
        })}
      </ol>
    </div>
  );
}
