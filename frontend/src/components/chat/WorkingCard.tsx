// The working card at the end of a busy conversation: the last finished steps of the turn
// and one live row with what it is doing now and for how long.
import { t } from "../../i18n/i18n";
import type { WorkingState } from "../../chat/activity";
import { FinishedStep } from "../cards/Receipt";

export function WorkingCard({ working, elapsed }: { working: WorkingState; elapsed: number }) {
  const thinking = t("chat.thinking");
  const acting = working.status !== null && working.status !== thinking;
  const done = (acting ? working.steps.slice(0, -1) : working.steps).slice(-4);
  const live = acting ? working.steps[working.steps.length - 1]?.label ?? working.status! : working.steps.length === 0 ? t("chat.lookingInto") : thinking;
  // The seconds tick outside the live region, so a screen reader tells the steps, not the clock.
  return (
    <div class="working-card">
      <div class="working-steps" role="status" aria-live="polite">
        {done.map((s, i) => (
          <div key={i} class="working-row done">
            <FinishedStep step={s} markClass="working-check" />
          </div>
        ))}
        <div class="working-row live">
          {acting ? <span class="spinner" aria-hidden="true" /> : <span class="working-dots" aria-hidden="true">···</span>}
          <span class="working-label">{live}</span>
        </div>
      </div>
      {elapsed > 0 && <span class="working-elapsed">{elapsed}s</span>}
    </div>
  );
}
