// The composer: a growing text area (Enter sends, Shift+Enter breaks the line), the send
// button, and while the turn runs the stop button with its stopping note.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../i18n/i18n";
import { composerFocusRequests, composerInsert } from "../../chat/controller";
import { focusWherePlaced } from "../../lib/focus";

export const STOP_NOTE_MS = 3_000;
const MAX_HEIGHT_PX = 300;

export interface ComposerProps {
  busy: boolean;
  placeholder: string;
  autoFocus: boolean;
  onSend: (text: string) => Promise<boolean>;
  onStop: () => Promise<void>;
  onDraftChange?: (blank: boolean) => void;
}

export function Composer({ busy, placeholder, autoFocus, onSend, onStop, onDraftChange }: ComposerProps) {
  const [value, setValue] = useState("");
  const [stopping, setStopping] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const latest = useRef(value);
  latest.current = value;
  const stopTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Whether a stop is pending is read from a ref, not from the render's state: two presses
  // handled before the page redraws would both see the state as it was and cancel twice.
  const stopPending = useRef(false);
  const showStopping = (on: boolean) => {
    stopPending.current = on;
    setStopping(on);
  };

  const change = (next: string) => {
    setValue(next);
    onDraftChange?.(next.trim() === "");
  };

  // The area grows with its text, or with its placeholder while empty, so a long placeholder
  // (or a large zoom) is never cut; it is measured again whenever its width changes.
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const fit = () => {
      const empty = el.value === "";
      if (empty) el.value = placeholder;
      el.style.height = "auto";
      const needed = el.scrollHeight;
      if (empty) el.value = "";
      el.style.height = Math.min(needed, MAX_HEIGHT_PX) + "px";
      el.style.overflowY = needed > MAX_HEIGHT_PX ? "auto" : "hidden";
    };
    fit();
    if (typeof ResizeObserver === "undefined") return;
    let width = el.clientWidth;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      fit();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [value, placeholder]);

  // A request made while the composer is disabled is dropped: the turn's end brings the
  // focus back by the rule below.
  const focusRequests = composerFocusRequests.value;
  const handledRequests = useRef(focusRequests);
  useEffect(() => {
    const asked = focusRequests !== handledRequests.current;
    handledRequests.current = focusRequests;
    if (!busy && (autoFocus || asked)) area.current?.focus();
  }, [focusRequests, busy, autoFocus]);

  // Disabling the composer for the turn drops the focus to the page; when the turn ends the
  // focus comes back, unless the user has put it somewhere else meanwhile (where the page put
  // it, after onboarding, the user did not).
  const wasBusy = useRef(busy);
  useEffect(() => {
    const ended = wasBusy.current && !busy;
    wasBusy.current = busy;
    if (!ended) return;
    const active = document.activeElement;
    if (!active || active === document.body || active === area.current || focusWherePlaced()) area.current?.focus();
  }, [busy]);

  // Taken once, so a composer drawn later (another conversation, the empty screen) does not
  // take the same text again.
  const insert = composerInsert.value;
  useEffect(() => {
    if (!insert) return;
    composerInsert.value = null;
    if (insert.ifBlank && latest.current.trim() !== "") return;
    change(insert.text);
  }, [insert]);

  // The stopping note goes as soon as the turn ends.
  useEffect(() => {
    if (busy) return;
    showStopping(false);
    if (stopTimer.current) clearTimeout(stopTimer.current);
  }, [busy]);
  useEffect(() => () => void (stopTimer.current && clearTimeout(stopTimer.current)), []);

  const send = async () => {
    const text = value.trim();
    if (!text || busy) return;
    change("");
    const sent = await onSend(text);
    if (!sent && latest.current === "") change(text);
  };

  const stop = () => {
    if (stopPending.current) return;
    showStopping(true);
    stopTimer.current = setTimeout(() => showStopping(false), STOP_NOTE_MS);
    onStop().catch(() => {
      if (stopTimer.current) clearTimeout(stopTimer.current);
      showStopping(false);
    });
  };

  return (
    <div class="composer">
      <textarea
        ref={area}
        class="composer-input"
        rows={1}
        value={value}
        placeholder={placeholder}
        aria-label={placeholder}
        disabled={busy}
        onInput={(e) => change((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            void send();
          }
        }}
      />
      {busy ? (
        <div class="composer-stop">
          {stopping && <span class="composer-stopping">{t("chat.stopping")}</span>}
          <button type="button" class="icon-button stop-button" title={t("chat.stop")} aria-label={t("chat.stop")} onClick={stop}>
            <span aria-hidden="true">■</span>
          </button>
        </div>
      ) : (
        <button
          type="button"
          class="icon-button send-button"
          aria-label={t("chat.send")}
          disabled={value.trim() === ""}
          onClick={() => void send()}
        >
          <span aria-hidden="true">↑</span>
        </button>
      )}
    </div>
  );
}
