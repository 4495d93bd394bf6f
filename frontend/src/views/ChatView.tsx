// The chat view: the current session's conversation with the working card and the composer,
// or, for an empty conversation, the resume card or greeting with suggestion chips. It also
// takes the pending seed another screen left for the next empty conversation and shows the
// tip that points to a new conversation.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { nextWorking, type WorkingState, type WorkStep } from "../chat/activity";
import {
  armedComposer,
  cancelProcessing,
  chatCardActions,
  chatComposerHooks,
  ensureSession,
  sendMessage,
  startNewProblem,
  switchToProblem,
} from "../chat/controller";
import { BREADTH_KEY, BREADTH_SESSION_KEY, consumePendingSeed } from "../chat/seed";
import { cardKindOf, isWaitingCard, openActionType } from "../chat/waiting";
import { MessageEntry } from "../components/chat/MessageEntry";
import { Composer } from "../components/chat/Composer";
import { WorkingCard } from "../components/chat/WorkingCard";
import { t } from "../i18n/i18n";
import { capture } from "../lib/analytics";
import { setCardActions, setComposerHooks } from "../lib/cardActions";
import { legacyParse } from "../lib/cardText";
import { getChanges, listKnowledge } from "../lib/commands";
import { flagOn } from "../lib/flags";
import { readItem, removeItem, writeItem } from "../lib/storage";
import type { DebugLogEvent, KnowledgeEntry } from "../lib/types";
import { useListen } from "../lib/useListen";
import { messagesOf, updateMessage, type ChatMessage } from "../state/messages";
import { pastSessions, pendingApproval, processingSessionIds, sessionId, sessionMode, setChanges } from "../state/session";

export const SCROLL_STICK_PX = 48;
/** A long conversation is drawn newest first, a batch at a time, so the page stays responsive. */
export const FIRST_BATCH = 20;
export const LATER_BATCH = 20;
const MAX_CHIPS = 6;

/** Empty: no message, or one system message that is not the update-required card. */
export function isEmptyConversation(list: readonly ChatMessage[]): boolean {
  return list.length === 0 || (list.length === 1 && list[0].role === "system" && !list[0].upgradeRequiredCard);
}

/** The turn's activity while the current session is busy, and its receipt when it ends. The
 * activity starts afresh with every turn, and its clock runs only while the turn works (not
 * while idle, nor while the user decides on an approval). */
function useWorking(sid: string | null, busy: boolean, waitingOnUser: boolean, messages: readonly ChatMessage[]) {
  const [working, setWorking] = useState<WorkingState>({ status: null, steps: [] });
  const [elapsed, setElapsed] = useState(0);
  const turn = useRef<{ sid: string; start: number; steps: WorkStep[] } | null>(null);
  const statusSince = useRef(Date.now());
  const latestMessages = useRef(messages);
  latestMessages.current = messages;

  // A layout effect: the turn is open before anything of it is drawn, so a step the core
  // tells at once (or a test that waits for the working card) is never dropped.
  useLayoutEffect(() => {
    if (sid && busy) {
      turn.current = { sid, start: Date.now(), steps: [] };
      setWorking({ status: null, steps: [] });
      setElapsed(0);
      return;
    }
    const ended = turn.current;
    turn.current = null;
    setWorking({ status: null, steps: [] });
    setElapsed(0);
    if (!ended || ended.sid !== sid || ended.steps.length === 0) return;
    const list = latestMessages.current;
    const newest = [...list].reverse().find((m) => m.role === "assistant");
    if (newest && newest.timestamp >= ended.start && !newest.workSteps) {
      updateMessage(ended.sid, newest.id, {
        workSteps: ended.steps,
        workDurationSec: Math.max(1, Math.round((Date.now() - ended.start) / 1000)),
      });
    }
  }, [sid, busy]);

  useListen<DebugLogEvent>("debug-log", (e) => {
    if (!turn.current) return;
    setWorking((before) => {
      const next = nextWorking(before, e.payload);
      if (next.status !== before.status) {
        statusSince.current = Date.now();
        setElapsed(0);
      }
      turn.current!.steps = next.steps;
      return next;
    });
  });

  useEffect(() => {
    if (working.status === null || !busy) return;
    if (waitingOnUser) {
      // Time spent waiting on the user does not count towards the step.
      const pausedAt = Date.now();
      const since = statusSince.current;
      return () => {
        if (statusSince.current === since) statusSince.current += Date.now() - pausedAt;
      };
    }
    const timer = setInterval(() => setElapsed(Math.max(0, Math.floor((Date.now() - statusSince.current) / 1000))), 1000);
    return () => clearInterval(timer);
  }, [working.status, busy, waitingOnUser]);

  return { working, elapsed };
}

function useIssueChips(active: boolean): string[] {
  const [titles, setTitles] = useState<string[]>([]);
  useEffect(() => {
    if (!active) return;
    let live = true;
    listKnowledge("issues").then(
      (entries) => {
        if (!live || !Array.isArray(entries)) return;
        const names = (entries as KnowledgeEntry[])
          .filter((e) => e.category === "issues")
          .slice(0, 2)
          .map((e) => String(e.title || String(e.filename ?? "").replace(/\.md$/, "")).trim())
          .filter(Boolean);
        setTitles(names);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [active]);
  return titles;
}

function EmptyConversation({ composer, busy, draftBlank }: { composer: preact.ComponentChild; busy: boolean; draftBlank: boolean }) {
  const mode = sessionMode.value;
  const other = pastSessions.value.find((s) => s.id !== sessionId.value);
  const issues = useIssueChips(mode !== "learn");
  const chips = [
    ...issues.map((title) => t("suggestions.checkOn", { title })),
    t("suggestions.wifi"),
    t("suggestions.slow"),
    t("suggestions.crash"),
    t("suggestions.storage"),
  ].slice(0, MAX_CHIPS);
  let top;
  if (mode !== "learn" && other) {
    const title = other.title || t("welcome.untitled");
    top = (
      <div class="resume-card">
        <img src="/tolk-icon.png" alt="" width={48} height={48} />
        <h1>{t("welcome.backTitle")}</h1>
        <p>{other.resolved ? t("welcome.backResolved", { title }) : t("welcome.backOpen", { title })}</p>
        <button type="button" class="resume-button" onClick={() => void switchToProblem(other.id)}>
          <span class="resume-caption">{t("welcome.pickUp")}</span>
          <span class="resume-title">{title}</span>
        </button>
      </div>
    );
  } else {
    top = (
      <div class="chat-empty">
        <img src="/tolk-icon.png" alt="" width={56} height={56} class="chat-empty-icon" />
        {mode === "learn" ? (
          <>
            <h1>{t("welcome.learnHeading")}</h1>
            <p class="chat-empty-line">{t("welcome.learnLine")}</p>
          </>
        ) : (
          <>
            <h1>{t("welcome.heading")}</h1>
            <p class="chat-empty-line">{t("welcome.line")}</p>
            <p class="muted">{t("welcome.text")}</p>
          </>
        )}
      </div>
    );
  }
  return (
    <div class="chat-empty-wrap">
      {top}
      {composer}
      {mode !== "learn" && draftBlank && (
        <div class="chips" role="group" aria-label={t("suggestions.label")}>
          {chips.map((c) => (
            <button key={c} type="button" class="chip" disabled={busy} onClick={() => void sendMessage(c)}>
              {c}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function BreadthTip({ sid, messages }: { sid: string; messages: readonly ChatMessage[] }) {
  const [gone, setGone] = useState(false);
  const shownOnce = useRef(false);
  const show =
    !gone &&
    flagOn("firstChatBreadthHint") &&
    readItem(BREADTH_KEY) === "pending" &&
    readItem(BREADTH_SESSION_KEY) === sid &&
    messages.some((m) => m.role === "assistant" && m.assistantUi?.kind === "done");
  useEffect(() => {
    if (show && !shownOnce.current) {
      shownOnce.current = true;
      capture("breadth_hint_shown", {});
    }
  }, [show]);
  if (!show) return null;
  const finish = (event: string) => {
    writeItem(BREADTH_KEY, "done");
    removeItem(BREADTH_SESSION_KEY);
    capture(event, {});
    setGone(true);
  };
  return (
    <div class="breadth-tip" role="note">
      <span aria-hidden="true">💡</span>
      <p>
        {t("breadthHint.text")}{" "}
        <button
          type="button"
          class="link-button"
          onClick={() => {
            finish("breadth_hint_followed");
            void startNewProblem("default");
          }}
        >
          {t("breadthHint.follow")}
        </button>
      </p>
      <button type="button" class="icon-button" aria-label={t("breadthHint.dismiss")} onClick={() => finish("breadth_hint_dismissed")}>
        ×
      </button>
    </div>
  );
}

export function ChatView() {
  const sid = sessionId.value;
  const messages = messagesOf(sid);
  const busy = !!sid && processingSessionIds.value.has(sid);
  const empty = isEmptyConversation(messages);
  const newest = messages[messages.length - 1];
  const [draftBlank, setDraftBlank] = useState(true);
  const { working, elapsed } = useWorking(sid, busy, pendingApproval.value !== null, messages);
  const scroller = useRef<HTMLDivElement>(null);
  const nearEnd = useRef(true);
  const [drawn, setDrawn] = useState({ sid, count: FIRST_BATCH });
  const fromEnd = useRef<number | null>(null);
  const drawnCount = drawn.sid === sid ? drawn.count : FIRST_BATCH;

  // Older entries are added above in later tasks, keeping the reader's place: the distance
  // from the end is held (the web view does not anchor the scroll position by itself).
  useEffect(() => {
    if (drawnCount >= messages.length) return;
    const timer = setTimeout(() => {
      const el = scroller.current;
      fromEnd.current = el ? el.scrollHeight - el.scrollTop : null;
      setDrawn({ sid, count: drawnCount + LATER_BATCH });
    }, 0);
    return () => clearTimeout(timer);
  }, [sid, drawnCount, messages.length]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && fromEnd.current !== null) el.scrollTop = nearEnd.current ? el.scrollHeight : el.scrollHeight - fromEnd.current;
    fromEnd.current = null;
  }, [drawnCount]);

  useEffect(() => {
    if (!sid) ensureSession();
  }, [sid]);

  // While the chat is on screen, a card's answers and composer requests go through it.
  useEffect(() => {
    setCardActions(chatCardActions);
    setComposerHooks(chatComposerHooks);
    return () => {
      setCardActions(null);
      setComposerHooks(null);
    };
  }, []);

  useEffect(() => {
    if (!sid) return;
    getChanges(sid).then(
      (list) => {
        if (sessionId.value === sid && Array.isArray(list)) setChanges(list);
      },
      () => {},
    );
  }, [sid]);

  useEffect(() => {
    if (sid && !busy && empty) void consumePendingSeed(sid);
  }, [sid, busy, empty]);

  // A new conversation opens at its end; new messages glide there when the reader was near it.
  // While the view glides, its own scroll events do not count as the reader leaving the end.
  const gliding = useRef(false);
  const shownSid = useRef<string | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (shownSid.current !== sid) {
      shownSid.current = sid;
      nearEnd.current = true;
      el.scrollTop = el.scrollHeight;
      return;
    }
    if (!nearEnd.current) return;
    gliding.current = true;
    el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
  }, [messages.length, sid, busy, empty]);

  // Whatever grows at the end (a card drawing in, the receipt that follows it, the working
  // card), the newest content stays fully in view while the reader is at the end.
  const transcript = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = scroller.current;
    const content = transcript.current;
    if (!el || !content || typeof ResizeObserver === "undefined") return;
    // A glide in progress is overtaken: the web view drops a smooth scroll when the content
    // under it changes size, which would leave the end short.
    const follow = () => {
      if (!nearEnd.current || el.scrollHeight - el.scrollTop - el.clientHeight <= 1) return;
      gliding.current = false;
      el.scrollTop = el.scrollHeight;
    };
    const observer = new ResizeObserver(follow);
    observer.observe(content);
    for (const child of Array.from(el.children)) if (child !== content) observer.observe(child);
    return () => observer.disconnect();
  }, [sid, empty]);

  const armed = armedComposer.value;
  const armedValid = armed !== null && isWaitingCard(newest) && newest.id === armed.messageId;
  const action = openActionType(newest);
  let placeholder = t("chat.placeholder");
  if (armedValid) placeholder = armed!.text || t("chat.placeholderWaiting");
  else if (action === "WAIT_FOR_USER") placeholder = t("chat.placeholderWaiting");
  else if (action !== null && !busy) placeholder = t("chat.placeholderRedirect");
  else if (sessionMode.value === "learn") placeholder = t("chat.placeholderLearn");

  const onSend = (text: string) => {
    if (isWaitingCard(newest)) {
      const kind = cardKindOf(newest);
      const ui = newest.assistantUi;
      const asked = ui ? ui.questions : (legacyParse(newest.content) as { questions?: unknown }).questions;
      const questions = Array.isArray(asked) ? (asked as { free_text_option?: unknown }[]) : [];
      capture("action_redirected_via_chat", {
        card_kind: kind,
        free_text_offered: kind === "user_question" && questions.some((q) => typeof q?.free_text_option === "string" && q.free_text_option !== ""),
        composer_armed_by_card: armedValid,
      });
    }
    armedComposer.value = null;
    return sendMessage(text);
  };

  const composer = (
    <Composer
      busy={busy}
      placeholder={placeholder}
      autoFocus={empty && !busy}
      onSend={onSend}
      onStop={() => (sid ? cancelProcessing(sid, "stop") : Promise.resolve())}
      onDraftChange={setDraftBlank}
    />
  );

  if (!sid || empty) {
    return (
      <section class="view chat-view" aria-label="Chat" data-mount="chat">
        <EmptyConversation composer={composer} busy={busy} draftBlank={draftBlank} />
      </section>
    );
  }

  const handoffNewest = !!newest?.diagnosisFindings?.length;
  const liveLabel = working.status && working.status !== t("chat.thinking") ? working.status : null;
  // The hand-off card digs deeper while the turn runs, and folds once a step card follows it.
  const handoffStateOf = (m: ChatMessage) => {
    const at = messages.indexOf(m);
    const superseded = messages.slice(at + 1).some((later) => later.role === "assistant" && later.assistantUi?.kind === "spa");
    return { busy, superseded, activityLabel: liveLabel };
  };
  return (
    <section class="view chat-view has-transcript" aria-label="Chat" data-mount="chat">
      <div
        class="chat-scroll"
        ref={scroller}
        onScroll={(e) => {
          const el = e.currentTarget;
          const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= SCROLL_STICK_PX;
          if (gliding.current) {
            if (atEnd) gliding.current = false;
            return;
          }
          nearEnd.current = atEnd;
        }}
        onWheel={() => (gliding.current = false)}
        onTouchStart={() => (gliding.current = false)}
      >
        <div class="chat-transcript" ref={transcript} role="log" aria-label={t("chat.conversation")}>
          {messages.slice(Math.max(0, messages.length - drawnCount)).map((m, i, drawn) => (
            <MessageEntry
              key={m.id}
              message={m}
              sessionId={sid}
              isLatest={m === newest}
              handoff={m.diagnosisFindings?.length ? handoffStateOf(m) : undefined}
              answer={m.actionTaken && drawn[i + 1]?.role === "user" ? drawn[i + 1].content : undefined}
            />
          ))}
          {busy && !handoffNewest && <WorkingCard working={working} elapsed={elapsed} />}
          <BreadthTip sid={sid} messages={messages} />
        </div>
        <div class="composer-dock">
          {action !== null && !busy && (
            <p class="composer-hint">
              <span aria-hidden="true">💬</span> {t("chat.redirectHint")}
            </p>
          )}
          {composer}
        </div>
      </div>
    </section>
  );
}

