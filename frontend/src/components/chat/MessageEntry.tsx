// One transcript entry: the update-required card, the restart separator, a user bubble, a
// note or plain reply drawn as Markdown, the restart card, or an assistant card (through the
// card slot; a reply without a payload whose text reads as a card is one too) under
// its header and receipt. Entries are memoised on the message object so that a long
// conversation redraws only what changed.
import { memo } from "preact/compat";
import { t } from "../../i18n/i18n";
import type { ChatMessage } from "../../state/messages";
import { UpgradeRequiredCard } from "../../updater/UpgradeRequiredCard";
import { HAND_BACK_FIRST_LINE } from "../../chat/controller";
import { HandoffCard, RestartCard, type HandoffTile } from "../cards";
import { Receipt } from "../cards/Receipt";
import { legacyParse } from "../../lib/cardText";
import { CardSlot } from "./CardSlot";
import { Markdown } from "./Markdown";

// One formatter for every entry: making one per call costs more than drawing the entry.
let clockFormat: Intl.DateTimeFormat | null = null;
const clock = (ms: number) => (clockFormat ??= new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit" })).format(ms);

/** The onboarding findings a message carries, as hand-off tiles; entries without a label are skipped. */
export function handoffTiles(list: readonly unknown[]): HandoffTile[] {
  const tiles: HandoffTile[] = [];
  for (const raw of list) {
    if (typeof raw !== "object" || raw === null) continue;
    const f = raw as Record<string, unknown>;
    if (typeof f.label !== "string" || !f.label) continue;
    const tone = f.tone === "bad" || f.tone === "ok" ? f.tone : "warn";
    const big = typeof f.big === "string" || typeof f.big === "number" ? String(f.big) : undefined;
    tiles.push({ tone, big: big || undefined, label: f.label, detail: typeof f.detail === "string" ? f.detail : "" });
  }
  return tiles;
}

export const MessageEntry = memo(function MessageEntry({
  message,
  sessionId,
  isLatest,
  handoff,
  answer,
}: {
  message: ChatMessage;
  sessionId: string;
  isLatest: boolean;
  /** The user's message right after this one, which answers its card. */
  answer?: string;
  /** For an onboarding hand-off message: the session's state the card follows. */
  handoff?: { busy: boolean; superseded: boolean; activityLabel: string | null };
}) {
  if (message.upgradeRequiredCard) {
    return (
      <div class="chat-entry">
        <UpgradeRequiredCard />
      </div>
    );
  }
  if (message.role === "machine") {
    return (
      <div class="chat-entry chat-separator" role="separator">
        <span>{t("chat.macRestarted")}</span>
      </div>
    );
  }
  if (message.role === "user") {
    if (message.content.startsWith(HAND_BACK_FIRST_LINE)) return null;
    return (
      <div class="chat-entry chat-user" data-role="user">
        <div class="chat-bubble">{message.content}</div>
        <time class="chat-time">{clock(message.timestamp)}</time>
      </div>
    );
  }
  const receipt = message.workSteps?.length ? <Receipt steps={message.workSteps} seconds={message.workDurationSec} /> : null;
  if (message.restartingCard) {
    return (
      <div class="chat-entry chat-card" data-role="assistant">
        <RestartCard />
      </div>
    );
  }
  const header = (
    <header class="chat-card-header">
      <span class="brand-word">Tolk</span> · <time>{clock(message.timestamp)}</time>
    </header>
  );
  const tiles = message.role === "assistant" && message.diagnosisFindings?.length ? handoffTiles(message.diagnosisFindings) : [];
  if (tiles.length > 0) {
    return (
      <div class="chat-entry chat-card" data-role="assistant">
        {header}
        <HandoffCard
          text={message.content}
          tiles={tiles}
          busy={handoff?.busy ?? false}
          superseded={handoff?.superseded ?? false}
          activityLabel={handoff?.activityLabel ?? null}
        />
      </div>
    );
  }
  if (message.role === "assistant" && (message.assistantUi || legacyParse(message.content).type !== "text")) {
    return (
      <div class="chat-entry chat-card" data-role="assistant">
        {header}
        {receipt}
        <CardSlot message={message} sessionId={sessionId} isLatest={isLatest} answer={answer} />
      </div>
    );
  }
  return (
    <div class={`chat-entry chat-note chat-${message.role}`} data-role={message.role}>
      {receipt}
      <Markdown text={message.content} />
      <time class="chat-time">{clock(message.timestamp)}</time>
    </div>
  );
});
