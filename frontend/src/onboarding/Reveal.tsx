// The reveal of the first-run flow: the scan's report as "The diagnosis", showing only what
// the report supports (its findings), with one button that hands the problem to the chat; or,
// for the free-form card, a box for the user's own words. Every text is drawn as text.
import { useEffect, useRef, useState } from "preact/hooks";
import type { DiagnosisCard } from "../lib/diagnosis";
import { t } from "../i18n/i18n";
import { findingsFromReport, type Finding } from "./model";

export interface DiagnosisRevealProps {
  card: DiagnosisCard;
  onFix: () => void;
  onSubmitText: (text: string) => void;
  initialText?: string | null;
}

const MARK: Record<Finding["tone"], string> = { bad: "!", warn: "!", ok: "✓" };

// Icons are drawn, never taken from a font: the window's fonts may lack the glyphs.
const icon = (path: string, size = 16) => (
  <svg class="reveal-icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
    <path d={path} />
  </svg>
);
const ARROW_RIGHT = "M5 12h14M13 6l6 6-6 6";
const ARROW_UP = "M12 19V5M6 11l6-6 6 6";
const LOCK = "M7 11V8a5 5 0 0 1 10 0v3M5 11h14v10H5z";
const BUBBLE = "M4 5h16v11H9l-5 4z";

function Headline({ card }: { card: DiagnosisCard }) {
  const h = card.headline ?? {};
  const part = (v: unknown) => (typeof v === "string" ? v : "");
  return (
    <h1 class="reveal-headline">
      {part(h.lead)}
      {part(h.accent) && <span class="accent-text">{part(h.accent)}</span>}
      {part(h.tail)}
    </h1>
  );
}

function FreeForm({ card, onSubmitText, initialText }: Omit<DiagnosisRevealProps, "onFix">) {
  const [text, setText] = useState(initialText ?? "");
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => box.current?.focus(), []);
  useEffect(() => {
    if (initialText) setText(initialText);
  }, [initialText]);
  const submit = () => {
    const trimmed = text.trim();
    if (!trimmed) {
      box.current?.focus();
      return;
    }
    onSubmitText(trimmed);
  };
  const chips = Array.isArray(card.chips) ? card.chips.filter((c): c is string => typeof c === "string") : [];
  return (
    <div class="reveal reveal-free" data-shape="free_form">
      <div class="reveal-bubble" aria-hidden="true">
        {icon(BUBBLE, 26)}
      </div>
      <Headline card={card} />
      <p class="reveal-line">{t("onboarding.reveal.freeLine")}</p>
      <div class="reveal-box">
        <textarea
          ref={box}
          rows={2}
          aria-label={typeof card.placeholder === "string" ? card.placeholder : t("onboarding.reveal.send")}
          placeholder={typeof card.placeholder === "string" ? card.placeholder : ""}
          value={text}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              submit();
            }
          }}
        />
        <div class="reveal-box-foot">
          <span class="reveal-lock">
            {icon(LOCK, 13)} {t("onboarding.reveal.stays")}
          </span>
          <button type="button" class={`reveal-send${text.trim() ? "" : " dim"}`} aria-label={t("onboarding.reveal.send")} onClick={submit}>
            {icon(ARROW_UP, 18)}
          </button>
        </div>
      </div>
      <div class="reveal-chips">
        {chips.map((chip) => (
          <button
            key={chip}
            type="button"
            class="chip"
            onClick={() => {
              setText(chip);
              box.current?.focus();
            }}
          >
            {chip}
          </button>
        ))}
      </div>
    </div>
  );
}

export function DiagnosisReveal({ card, onFix, onSubmitText, initialText }: DiagnosisRevealProps) {
  if (card.shape === "free_form") return <FreeForm card={card} onSubmitText={onSubmitText} initialText={initialText} />;
  const findings = findingsFromReport(card);
  return (
    <div class="reveal" data-shape={card.shape} data-partial={card.partial === true ? "true" : undefined}>
      <p class="onboarding-eyebrow">{t("onboarding.reveal.eyebrow")}</p>
      <Headline card={card} />
      {findings.length > 0 && (
        <ul class="reveal-findings" aria-label={t("onboarding.reveal.findings")}>
          {findings.map((f, i) => (
            <li key={i} class="reveal-finding" data-tone={f.tone}>
              <span class={`reveal-mark mark-${f.tone}`} aria-hidden="true">
                {MARK[f.tone]}
              </span>
              <div>
                {f.big && <div class="reveal-big">{f.big}</div>}
                <div class="reveal-label">{f.label}</div>
                {f.detail && <div class="reveal-detail">{f.detail}</div>}
              </div>
            </li>
          ))}
        </ul>
      )}
      <button type="button" class="btn btn-primary onboarding-cta" onClick={onFix}>
        {card.cta} {icon(ARROW_RIGHT)}
      </button>
      <p class="reveal-preliminary">
        {icon(LOCK, 13)} {t("onboarding.reveal.preliminary")}
      </p>
    </div>
  );
}
