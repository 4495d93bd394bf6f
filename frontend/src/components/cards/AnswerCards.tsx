// The cards that ask the user something and send the answer on: the step card (situation,
// findings, steps or plan, one main button), the question card, the verify card, and the
// info line that asks nothing.
import { useMemo, useRef, useState } from "preact/hooks";
import qrcode from "qrcode-generator";
import { LOCALES, currentLocale, t, textIn, type Params } from "../../i18n/i18n";
import { cardActions, composerHooks } from "../../lib/cardActions";
import { errorMessage } from "../../lib/errors";
import { buttonCaption, explainSeed, isObj, optionNames, optionTexts, picksFromAnswer, prepareProse, stepsOf, str, tilesOf, type Step, type Tile } from "../../lib/cardText";
import { readJson, removeItem, writeItem } from "../../lib/storage";
import { FindingsGrid, StepsList } from "./Findings";
import { Inline, Prose } from "./Prose";
import { InlineMarkdown } from "../chat/Markdown";
import { useCardLock, type CardState } from "./useCardLock";

function QrCode({ data }: { data: string }) {
  const cells = useMemo(() => {
    try {
      const qr = qrcode(0, "M");
      qr.addData(data);
      qr.make();
      const n = qr.getModuleCount();
      const dark: [number, number][] = [];
      for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) if (qr.isDark(r, c)) dark.push([r, c]);
      return { n, dark };
    } catch {
      return null;
    }
  }, [data]);
  if (!cells) return null;
  const size = cells.n + 4;
  return (
    <svg class="card-qr" role="img" aria-label="QR Code" width={200} height={200} viewBox={`0 0 ${size} ${size}`} shape-rendering="crispEdges">
      <title>QR Code</title>
      <rect width={size} height={size} fill="#fff" />
      <path d={cells.dark.map(([r, c]) => `M${c + 2} ${r + 2}h1v1h-1z`).join("")} fill="#000" />
    </svg>
  );
}

const TICKS_PREFIX = "tolk.handoff-ticks.";

function readTicks(messageId: string): number[] {
  const v = readJson(TICKS_PREFIX + messageId);
  return Array.isArray(v) ? v.filter((n): n is number => Number.isInteger(n)) : [];
}

export interface SpaView {
  situation: string;
  findings: Tile[];
  steps: Step[];
  plan: string;
  actionLabel: string;
  actionType: string;
  qrData?: string;
}

export function SpaCard({ card, view }: { card: CardState; view: SpaView }) {
  const lock = useCardLock(card);
  const handoff = view.actionType === "WAIT_FOR_USER";
  const [ticks, setTicks] = useState(() => (handoff && card.messageId ? readTicks(card.messageId) : []));
  const toggle = (i: number) => {
    if (lock.locked || card.busy) return;
    const next = ticks.includes(i) ? ticks.filter((x) => x !== i) : [...ticks, i].sort((a, b) => a - b);
    setTicks(next);
    if (!card.messageId) return;
    if (next.length) writeItem(TICKS_PREFIX + card.messageId, JSON.stringify(next));
    else removeItem(TICKS_PREFIX + card.messageId);
  };
  const press = () =>
    lock.answer(() => cardActions().sendConfirmation(card.sessionId, card.messageId, view.actionLabel, view.actionType));
  const caption = buttonCaption(view.actionLabel, view.actionType);
  return (
    <div class={`card card-spa${handoff ? " card-handoff" : ""}${!handoff && !lock.answered ? " rail" : ""}`} data-kind="spa">
      {handoff ? (
        <div class="handoff-head">
          <span class="handoff-icon" aria-hidden="true">
            👤
          </span>
          {lock.answered ? t("chat.yourMove") : t("chat.yourMoveWaiting")}
        </div>
      ) : (
        <div class="card-eyebrow">{t("chat.situation")}</div>
      )}
      <Prose text={prepareProse(view.situation)} class="situation" />
      {view.qrData && <QrCode data={view.qrData} />}
      <FindingsGrid tiles={view.findings} palette="diagnosis" />
      {view.steps.length > 0 ? (
        <StepsList
          steps={view.steps}
          handoff={handoff}
          sessionId={card.sessionId}
          ticked={ticks}
          onToggle={handoff ? toggle : undefined}
          locked={lock.locked || card.busy}
        />
      ) : (
        view.plan.trim() && (
          <>
            <div class="card-eyebrow">{t("chat.plan")}</div>
            <Prose text={prepareProse(view.plan)} />
          </>
        )
      )}
      <button type="button" class={`card-main${lock.answered ? " finished" : ""}`} disabled={!lock.open} onClick={press}>
        {lock.answered ? `✓ ${handoff ? t("chat.continued") : t("chat.sent")}` : caption}
      </button>
      {handoff && lock.open && (
        <button type="button" class="card-link" onClick={() => composerHooks()?.arm(card.messageId)}>
          {t("chat.stuck")}
        </button>
      )}
    </div>
  );
}

export function spaViewOf(p: Record<string, unknown>): SpaView {
  const action = isObj(p.action) ? p.action : {};
  return {
    situation: str(p.situation),
    findings: tilesOf(p.findings),
    steps: stepsOf(p.steps),
    plan: str(p.plan),
    actionLabel: str(action.label),
    actionType: str(action.type),
    qrData: str(p.qr_data) || undefined,
  };
}

// An answer holds the labels of the language it was given in, whichever language reopens it.
const EVERY_LANGUAGE = [t, ...LOCALES.map((locale) => (key: string, params?: Params) => textIn(locale, key, params))];

/**
 * A question card. `recorded` is the answer the conversation holds for it (the user's next
 * message), drawn into an answered card that is reopened, so that its picks show again.
 */
export function QuestionCard({ card, questions, recorded }: { card: CardState; questions: unknown[]; recorded?: string }) {
  const lock = useCardLock(card);
  const q = isObj(questions[0]) ? questions[0] : null;
  const options = q && Array.isArray(q.options) ? q.options : [];
  const texts = useMemo(() => optionTexts(options, t), [JSON.stringify(options), currentLocale()]);
  const [selected, setSelected] = useState<number[]>([]);
  const textInput = q && isObj(q.text_input) ? q.text_input : null;
  const secureInput = q && isObj(q.secure_input) ? q.secure_input : null;
  const [typed, setTyped] = useState<string | null>(null);
  const [secret, setSecret] = useState("");
  const storing = useRef(false);
  // Why the last secure answer did not go through; a press never does nothing.
  const [failure, setFailure] = useState<string | null>(null);
  if (!q) return null;
  const mode = texts.length > 0 ? "options" : textInput ? "text" : secureInput ? "secure" : "none";
  const multi = q.multiSelect === true;
  const reopened = lock.answered && recorded !== undefined && selected.length === 0 && typed === null;
  const textValue = typed ?? (reopened && mode === "text" ? recorded : str(textInput?.default));
  const shown = reopened && mode === "options" ? picksFromAnswer(optionNames(options, EVERY_LANGUAGE), recorded, multi) : selected;
  const ready =
    mode === "options" ? selected.length > 0 : mode === "text" ? textValue.trim() !== "" : mode === "secure" ? secret.trim() !== "" : false;

  const pick = (i: number) => {
    if (!lock.open) return;
    if (multi) setSelected(selected.includes(i) ? selected.filter((x) => x !== i) : [...selected, i]);
    else setSelected([i]);
  };
  const send = (answer: string, value: unknown) =>
    cardActions().sendEvent(card.sessionId, card.messageId, "USER_ANSWER_QUESTION", JSON.stringify({ answer, value }));
  const submit = () => {
    if (!ready || !lock.open) return;
    if (mode === "options") {
      const order = multi ? selected : selected.slice(0, 1);
      const picked = order.map((i) => texts[i]);
      const value: Record<string, unknown> = { selected: picked.map((p) => p.own) };
      if (texts.some((o) => o.ref)) value.refs = [...new Set(picked.map((p) => p.ref).filter(Boolean))];
      lock.answer(() => send(picked.map((p) => p.label).join(", "), value));
    } else if (mode === "text") {
      const text = textValue.trim();
      lock.answer(() => send(text, { text }));
    } else if (mode === "secure") {
      if (storing.current) return;
      storing.current = true;
      const name = str(secureInput!.secret_name);
      const value = secret;
      // The card stays open when storing fails: nothing is sent, the card says why, and the
      // user may try again.
      setFailure(null);
      cardActions()
        .storeSecret(card.sessionId, name, value)
        .finally(() => {
          storing.current = false;
        })
        .then(
          () => {
            setSecret("");
            lock.answer(() =>
              cardActions().sendEvent(
                card.sessionId,
                card.messageId,
                "USER_ANSWER_QUESTION",
                JSON.stringify({ answer: `[SECRET:${name}] stored securely` }),
              ),
            );
          },
          (e) => {
            console.error("Failed to store secret:", e);
            setFailure(t("chat.secretFailed", { error: errorMessage(e) }));
          },
        );
    }
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      submit();
    }
  };
  const freeText = str(q.free_text_option).trim();
  return (
    <div class={`card card-question${lock.answered ? "" : " rail"}`} data-kind="user_question">
      {!lock.answered && <div class="card-eyebrow">{t("chat.question")}</div>}
      {str(q.header) && (
        <div class="question-header">
          {/* The header is read, not pressed, so its links stay live; only option rows draw them as words. */}
          <strong>
            <InlineMarkdown text={str(q.header)} />
          </strong>
        </div>
      )}
      <Prose text={str(q.question)} />
      {mode === "options" && (
        <div class="options" role={multi ? "group" : "radiogroup"}>
          {texts.map((o, i) => (
            <label key={i} class={`option${shown.includes(i) ? " selected" : ""}`}>
              <input
                type={multi ? "checkbox" : "radio"}
                name={`q-${card.messageId}`}
                checked={shown.includes(i)}
                disabled={!lock.open}
                onChange={() => pick(i)}
              />
              <span class="option-text">
                <span class="option-label">{o.fromModel ? <Inline text={o.label} /> : o.label}</span>
                {o.description && <span class="option-description">{o.fromModel ? <Inline text={o.description} /> : o.description}</span>}
              </span>
            </label>
          ))}
        </div>
      )}
      {mode === "text" && (
        <input
          type="text"
          class="card-field"
          value={textValue}
          placeholder={str(textInput!.placeholder)}
          disabled={!lock.open}
          onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
          onKeyDown={onKey}
        />
      )}
      {mode === "secure" && (
        <input
          type="password"
          class="card-field"
          autocomplete="off"
          value={secret}
          placeholder={str(secureInput!.placeholder)}
          disabled={!lock.open}
          onInput={(e) => setSecret((e.target as HTMLInputElement).value)}
          onKeyDown={onKey}
        />
      )}
      {mode === "secure" && failure && !lock.answered && (
        <p class="form-error card-error" role="alert">
          {failure}
        </p>
      )}
      {mode !== "none" && (
        <button type="button" class={`card-main${lock.answered ? " finished" : ""}`} disabled={!ready || !lock.open} onClick={submit}>
          {lock.answered ? `✓ ${t("chat.sent")}` : t("chat.submit")}
        </button>
      )}
      {mode === "options" && freeText && lock.open && (
        <button
          type="button"
          class="card-link"
          onClick={() => composerHooks()?.arm(card.messageId, explainSeed(str(q.header), str(q.question), freeText, t("chat.letMeExplain")))}
        >
          ✎ {freeText}
        </button>
      )}
    </div>
  );
}

export interface VerifyView {
  prompt: string;
  symptom: string;
  outcomes: { label: string; result: string }[];
  findings: Tile[];
}

export function VerifyCard({ card, view }: { card: CardState; view: VerifyView }) {
  const lock = useCardLock(card);
  const [picked, setPicked] = useState<number | null>(null);
  const tap = (i: number) => {
    const o = view.outcomes[i];
    if (lock.answer(() => cardActions().sendVerify(card.sessionId, o.result, o.label, view.symptom, card.messageId, i))) setPicked(i);
  };
  const done = lock.answered;
  return (
    <div class={`card card-verify${done ? "" : " rail"}`} data-kind="verify">
      {!done && <div class="card-eyebrow">{t("chat.didItWork")}</div>}
      <Prose text={view.prompt} />
      <FindingsGrid tiles={view.findings} palette="outcome" />
      <div class="verify-row" role="group" aria-label={view.prompt}>
        {view.outcomes.map((o, i) => (
          <button
            key={i}
            type="button"
            class={`verify-button ${o.result === "resolved" ? "positive" : "negative"}${picked === i ? " picked" : ""}`}
            style={picked !== null && picked !== i ? { opacity: 0.45 } : undefined}
            disabled={!lock.open}
            onClick={() => tap(i)}
          >
            {o.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function InfoCard({ summary }: { summary: string }) {
  return (
    <div class="card-info" data-kind="info">
      <span class="info-icon" aria-hidden="true">
        ⓘ
      </span>
      <Prose text={summary} />
    </div>
  );
}
