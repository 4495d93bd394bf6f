// The receipt of a turn: "What Tolk did" with how long it took, folded by default; opened, it
// lists every step of the turn, one row per tool call, as finished rows. A step that did not do
// its work (declined, left unanswered, stopped by the box, held back, could not run, failed,
// never finished) is shown as such and never with a check, and the bar counts those steps: it
// shows the check only when every step was done, so a folded receipt does not read as all done.
import { useState } from "preact/hooks";
import { finishedSteps, notDone, type StepEnd, type WorkStep } from "../../chat/activity";
import { t } from "../../i18n/i18n";

/** 45 s reads "45s"; 75 s "1m 15s"; 120 s "2m". */
export function receiptDuration(seconds: number): string {
  const whole = Math.max(0, Math.round(seconds));
  if (whole < 60) return `${whole}s`;
  const rest = whole % 60;
  return `${Math.floor(whole / 60)}m${rest ? ` ${rest}s` : ""}`;
}

const END_KEYS: Record<Exclude<StepEnd, "done">, string> = {
  declined: "chat.stepDeclined",
  unanswered: "chat.stepUnanswered",
  stopped: "chat.stepStopped",
  held_back: "chat.stepHeldBack",
  failed: "chat.stepFailed",
  not_found: "chat.stepNotFound",
  not_permitted: "chat.stepNotPermitted",
  unfinished: "chat.stepUnfinished",
};

/** A finished step: a check when it did its work, a cross and what became of it when it did
 * not, and a plain dot while its end is still on the way. */
export function FinishedStep({ step, markClass }: { step: WorkStep; markClass: string }) {
  const missed = notDone(step);
  return (
    <>
      <span class={`${markClass}${missed ? " not-done" : ""}`} aria-hidden="true">
        {missed ? "✕" : step.end === "done" ? "✓" : "•"}
      </span>
      {step.label}
      {missed && <span class="step-end"> · {t(END_KEYS[step.end as Exclude<StepEnd, "done">])}</span>}
    </>
  );
}

export function Receipt({ steps: told, seconds }: { steps: readonly WorkStep[]; seconds?: number }) {
  const [open, setOpen] = useState(false);
  const steps = finishedSteps(told);
  const missed = steps.filter(notDone).length;
  return (
    <div class={`receipt${open ? " open" : ""}`}>
      <div class="receipt-bar">
        <span class={`receipt-check${missed ? " not-done" : ""}`} aria-hidden="true">
          {missed ? "•" : "✓"}
        </span>
        <span>
          {t("chat.receipt")}
          {seconds !== undefined && Number.isFinite(seconds) && <span class="receipt-time"> · {receiptDuration(seconds)}</span>}
          {missed > 0 && <span class="receipt-missed"> · {t("chat.receiptNotDone", { count: missed })}</span>}
        </span>
        <button type="button" class="receipt-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? t("chat.hideWork") : t("chat.showWork")}
        </button>
      </div>
      {open && (
        <ul class="receipt-steps">
          {steps.map((s, i) => (
            <li key={i} class={`receipt-step${notDone(s) ? " not-done" : ""}`}>
              <FinishedStep step={s} markClass="receipt-step-mark" />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
