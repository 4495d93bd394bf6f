// The card of one assistant message, picked by its payload's kind (or, for an old reply
// without a payload, by what its text reads as). Answers leave through the installed card
// actions (lib/cardActions); a card answers at most once, and only while it is the newest.
import "./cards.css";
import { consumerTrack } from "../../lib/commands";
import { noteCardShown } from "../../lib/cardActions";
import { ctaOf, isObj, legacyParse, list, str, tilesOf } from "../../lib/cardText";
import type { AssistantUiPayload } from "../../lib/types";
import { processingSessionIds } from "../../state/session";
import { QuestionCard, SpaCard, VerifyCard, InfoCard, spaViewOf } from "./AnswerCards";
import { AppCard } from "./AppCard";
import { DoneCard } from "./DoneCard";
import { Prose } from "./Prose";
import type { CardState } from "./useCardLock";
import { ViewCard } from "./ViewCard";

export { RestartCard } from "./DoneCard";
export { HandoffCard, type HandoffCardProps, type HandoffTile } from "./HandoffCard";
export { FindingsGrid, StepsList } from "./Findings";

export interface CardSlotProps {
  /** The message's card payload; null for a reply whose text is read instead. */
  payload: AssistantUiPayload | null;
  sessionId: string;
  /** Whether this is the conversation's newest message: only the newest card answers. */
  isLatest: boolean;
  messageId?: string;
  /** The message's text: the fallback when no card can be drawn. */
  text?: string;
  actionTaken?: boolean;
  /** The user's recorded answer to this card (the next message), for an answered card reopened. */
  answer?: string;
  /** A turn is in flight; defaults to the session store's view of the session. */
  busy?: boolean;
  /** When the message was written; cards older than the page are not reported as shown. */
  timestamp?: string;
}

const SHOWN_KINDS = new Set(["spa", "user_question", "verify", "done", "info", "view"]);
const pageLoadedAt = typeof performance !== "undefined" ? performance.timeOrigin : 0;

function reportShown(payload: AssistantUiPayload, sessionId: string, messageId: string, timestamp?: string): void {
  if (!SHOWN_KINDS.has(payload.kind) || !messageId) return;
  if (timestamp && Date.parse(timestamp) < pageLoadedAt) return;
  if (!noteCardShown(messageId)) return;
  const action = isObj(payload.action) ? payload.action : {};
  const who = payload.kind !== "spa" ? "none" : action.type === "RUN_STEP" ? "tolk_runs" : "user_runs";
  void consumerTrack("card_shown", sessionId, `${payload.kind}:${who}:${messageId}`);
}

const verifyOutcomes = (v: unknown) =>
  list(v)
    .filter(isObj)
    .map((o) => ({ label: str(o.label), result: str(o.result) }));

export function CardSlot(props: CardSlotProps) {
  const { payload, sessionId, messageId = "", text = "" } = props;
  const card: CardState = {
    sessionId,
    messageId,
    actionTaken: props.actionTaken === true,
    isLatest: props.isLatest,
    busy: props.busy ?? processingSessionIds.value.has(sessionId),
  };
  if (!payload) {
    const parsed = legacyParse(text);
    switch (parsed.type) {
      case "action":
        return <SpaCard card={card} view={{ ...parsed, qrData: undefined }} />;
      case "user_question":
        return <QuestionCard card={card} questions={parsed.questions} recorded={props.answer} />;
      case "done":
        return <DoneCard view={parsed} sessionId={sessionId} messageId={messageId} />;
      case "info":
        return <InfoCard summary={parsed.summary} />;
      default:
        return <Prose text={parsed.content} class="message-block" />;
    }
  }
  reportShown(payload, sessionId, messageId, props.timestamp);
  const p = payload as Record<string, unknown>;
  switch (payload.kind) {
    case "spa":
      return <SpaCard card={card} view={spaViewOf(p)} />;
    case "user_question":
      return <QuestionCard card={card} questions={list(p.questions)} recorded={props.answer} />;
    case "verify":
      return (
        <VerifyCard
          card={card}
          view={{ prompt: str(p.prompt), symptom: str(p.symptom), outcomes: verifyOutcomes(p.outcomes), findings: tilesOf(p.findings) }}
        />
      );
    case "info":
      return <InfoCard summary={str(p.summary)} />;
    case "done":
      return <DoneCard view={{ summary: str(p.summary), findings: tilesOf(p.findings), cta: ctaOf(p.cta) }} sessionId={sessionId} messageId={messageId} />;
    case "view":
      if (p.intent === "complete")
        return <DoneCard view={{ summary: str(p.summary), findings: tilesOf(p.evidence), cta: ctaOf(p.cta) }} sessionId={sessionId} messageId={messageId} />;
      if (p.intent === "verify_outcome")
        return (
          <VerifyCard
            card={card}
            view={{ prompt: str(p.question), symptom: str(p.symptom), outcomes: verifyOutcomes(p.outcomes), findings: tilesOf(p.evidence) }}
          />
        );
      return <ViewCard card={card} payload={p} recorded={props.answer} />;
    case "app":
      return <AppCard payload={p} sessionId={sessionId} text={text} />;
    default:
      return <Prose text={text} class="message-block" />;
  }
}
