// The debug panel: every step the core reported for the turns of this page, oldest first,
// at the bottom of the main column. Command-D or Control-D opens and closes it.
import { useEffect, useRef, useState } from "preact/hooks";
import type { DebugLogEvent } from "../../lib/types";
import { useListen } from "../../lib/useListen";
import { addDebugEvent, clearDebug, debugEvents, debugOpen, setDebugOpen, toggleDebug } from "../../state/debug";

const MIN_HEIGHT = 120;
const MAX_HEIGHT = 600;

const TONES: Record<string, string> = {
  llm_request: "blue",
  llm_response: "blue",
  tool_call: "purple",
  tool_result: "green",
  tool_denied: "amber",
  error: "red",
};

const two = (n: number) => String(n).padStart(2, "0");
function clock(timestamp: string): string {
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? "--:--:--" : `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function detailJson(detail: unknown): string {
  try {
    return JSON.stringify(typeof detail === "string" ? JSON.parse(detail) : detail, null, 2);
  } catch {
    return String(detail);
  }
}

/** Collects the events and owns the shortcut; lives as long as the main layout. */
export function useDebugCollector(): void {
  useListen<DebugLogEvent>("debug-log", (e) => addDebugEvent(e.payload));
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && !e.altKey && e.key.toLowerCase() === "d") {
        e.preventDefault();
        toggleDebug();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

function Row({ event }: { event: DebugLogEvent }) {
  const [open, setOpen] = useState(false);
  return (
    <li class="debug-row">
      <button type="button" class="debug-row-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="debug-time">{clock(event.timestamp)}</span>
        <span class={`debug-badge tone-${TONES[event.event_type] ?? "neutral"}`}>{event.event_type}</span>
        <span class="debug-summary ellipsis">{event.summary}</span>
      </button>
      {open && <pre class="debug-detail">{detailJson(event.detail)}</pre>}
    </li>
  );
}

export function DebugPanel() {
  const [height, setHeight] = useState(240);
  const body = useRef<HTMLDivElement>(null);
  const events = debugEvents.value;
  useEffect(() => {
    if (body.current) body.current.scrollTop = body.current.scrollHeight;
  }, [events.length, debugOpen.value]);
  if (!debugOpen.value) return null;
  const startDrag = (e: PointerEvent) => {
    const startY = e.clientY;
    const startHeight = height;
    const move = (m: PointerEvent) => setHeight(Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, startHeight + (startY - m.clientY))));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return (
    <section class="debug-panel" style={{ height: `${height}px` }} aria-label="Debug">
      <div class="debug-grip" onPointerDown={startDrag} />
      <header class="debug-header">
        <strong>Debug</strong>
        {events.length > 0 && <span class="debug-count">{events.length}</span>}
        <span class="spacer" />
        <button type="button" class="btn btn-small" title="Clear log" onClick={clearDebug}>
          Clear
        </button>
        <button type="button" class="icon-button" title="Close debug panel" aria-label="Close debug panel" onClick={() => setDebugOpen(false)}>
          ×
        </button>
      </header>
      <div class="debug-body" ref={body}>
        {events.length === 0 ? (
          <p class="muted">Waiting for events...</p>
        ) : (
          <ul class="debug-list">
            {events.map((e, i) => (
              <Row key={i} event={e} />
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
