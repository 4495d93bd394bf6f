// The structured view card: blocks in payload order (metric and status runs as findings
// grids), run actions, verify actions and a choices block. The core has validated the view;
// this only draws it and turns the user's taps into the next turn, once.
import { useState } from "preact/hooks";
import { t } from "../../i18n/i18n";
import { cardActions } from "../../lib/cardActions";
import { groupBlocks, isObj, list, picksFromAnswer, stepsOf, str } from "../../lib/cardText";
import { FindingsGrid, StepsList } from "./Findings";
import { Prose } from "./Prose";
import { useCardLock, type CardState } from "./useCardLock";

const EYEBROWS: Record<string, string> = { inform: "chat.findings", propose_action: "chat.situation", request_input: "chat.question" };

function Choices({ block, open, onSend, recorded }: { block: Record<string, unknown>; open: boolean; onSend: (labels: string[]) => void; recorded?: string }) {
  const [selected, setSelected] = useState<number[]>([]);
  const options = list(block.options).filter(isObj);
  const multi = block.multi === true;
  // An answered card reopened shows the picks its recorded answer names.
  const shown = recorded !== undefined && selected.length === 0 ? picksFromAnswer(options.map((o) => str(o.label)), recorded, multi) : selected;
  const tap = (i: number) => {
    if (!open) return;
    if (multi) setSelected(selected.includes(i) ? selected.filter((x) => x !== i) : [...selected, i]);
    else setSelected([i]);
  };
  return (
    <div class="choices">
      <Prose text={str(block.question)} />
      <div class="options" role={multi ? "group" : "radiogroup"}>
        {options.map((o, i) => (
          <label key={i} class={`option${shown.includes(i) ? " selected" : ""}`}>
            <input type={multi ? "checkbox" : "radio"} checked={shown.includes(i)} disabled={!open} onChange={() => tap(i)} />
            <span class="option-text">
              <span class="option-label">{str(o.label)}</span>
              {str(o.description) && <span class="option-description">{str(o.description)}</span>}
            </span>
          </label>
        ))}
      </div>
      <button
        type="button"
        class="card-main"
        disabled={!open || selected.length === 0}
        onClick={() => selected.length && onSend(selected.map((i) => str(options[i].label)))}
      >
        {t("chat.continue")}
      </button>
    </div>
  );
}

/** A view card; `recorded` is the user's answer the conversation holds for it, when reopened. */
export function ViewCard({ card, payload, recorded }: { card: CardState; payload: Record<string, unknown>; recorded?: string }) {
  const lock = useCardLock(card);
  const [tapped, setTapped] = useState<number | null>(null);
  const actions = list(payload.actions).filter(isObj);
  const runs = actions.filter((a) => a.type === "run_action");
  const verifies = actions.filter((a) => a.type === "verify");
  const parts = groupBlocks(list(payload.blocks));
  const hasChoices = parts.some((p) => p.kind === "block" && p.block.type === "choices");
  const handoff = runs.some((a) => a.mode === "WAIT_FOR_USER");
  const eyebrow = EYEBROWS[str(payload.intent)] ? t(EYEBROWS[str(payload.intent)]) : "";
  const locked = lock.locked || tapped !== null;

  const run = (a: Record<string, unknown>) =>
    lock.answer(() => cardActions().sendConfirmation(card.sessionId, card.messageId, str(a.label), str(a.mode) || "RUN_STEP"));
  const answer = (labels: string[]) =>
    lock.answer(() =>
      cardActions().sendEvent(
        card.sessionId,
        card.messageId,
        "USER_ANSWER_QUESTION",
        JSON.stringify({ answer: labels.join(", "), value: { selected: labels } }),
      ),
    );
  const verify = (a: Record<string, unknown>, index: number) => {
    if (lock.answer(() => cardActions().sendVerify(card.sessionId, str(a.result), str(a.label), str(a.label), card.messageId, index)))
      setTapped(index);
  };

  return (
    <div class={`card card-view${!locked && (actions.length > 0 || hasChoices) ? " rail" : ""}`} data-kind="view" data-intent={str(payload.intent)}>
      <div class="card-eyebrow">{eyebrow}</div>
      {parts.map((part, i) => {
        if (part.kind === "tiles") return <FindingsGrid key={i} tiles={part.tiles} palette="diagnosis" />;
        const b = part.block;
        if (b.type === "markdown") return <Prose key={i} text={str(b.text)} class="lead" />;
        if (b.type === "steps") return <StepsList key={i} steps={stepsOf(b.steps)} handoff={handoff} sessionId={card.sessionId} />;
        if (b.type === "choices")
          return <Choices key={i} block={b} open={!locked && !card.busy} onSend={answer} recorded={lock.answered ? recorded : undefined} />;
        return null;
      })}
      {runs.map((a, i) => (
        <button
          key={`r${i}`}
          type="button"
          class={`card-main ${a.mode === "WAIT_FOR_USER" ? "outlined" : "filled"}${locked ? " finished" : ""}`}
          disabled={locked || card.busy}
          onClick={() => run(a)}
        >
          {str(a.label)}
          {a.mode !== "WAIT_FOR_USER" && <span aria-hidden="true"> →</span>}
        </button>
      ))}
      {verifies.length > 0 && (
        <div class="verify-row" role="group" aria-label={eyebrow}>
          {verifies.map((a, i) => (
            <button
              key={`v${i}`}
              type="button"
              class={`verify-button ${a.result === "resolved" ? "positive" : "negative"}`}
              style={tapped !== null ? { opacity: tapped === i ? 0.6 : 0.45 } : undefined}
              disabled={locked || card.busy}
              onClick={() => verify(a, i)}
            >
              {str(a.label)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
