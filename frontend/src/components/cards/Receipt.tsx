// The receipt of a turn: "What Tolk did" with how long it took, folded by default; opened, it
// lists the turn's steps as finished rows.
import { useState } from "preact/hooks";
import { t } from "../../i18n/i18n";

/** 45 s reads "45s"; 75 s "1m 15s"; 120 s "2m". */
export function receiptDuration(seconds: number): string {
  const whole = Math.max(0, Math.round(seconds));
  if (whole < 60) return `${whole}s`;
  const rest = whole % 60;
  return `${Math.floor(whole / 60)}m${rest ? ` ${rest}s` : ""}`;
}

export function Receipt({ steps, seconds }: { steps: readonly string[]; seconds?: number }) {
  const [open, setOpen] = useState(false);
  return (
    <div class={`receipt${open ? " open" : ""}`}>
      <div class="receipt-bar">
        <span class="receipt-check" aria-hidden="true">
          ✓
        </span>
        <span>
          {t("chat.receipt")}
          {seconds !== undefined && Number.isFinite(seconds) && <span class="receipt-time"> · {receiptDuration(seconds)}</span>}
        </span>
        <button type="button" class="receipt-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? t("chat.hideWork") : t("chat.showWork")}
        </button>
      </div>
      {open && (
        <ul class="receipt-steps">
          {steps.map((s, i) => (
            <li key={i} class="receipt-step">
              <span class="receipt-step-mark" aria-hidden="true">
                ✓
              </span>
              {s}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
