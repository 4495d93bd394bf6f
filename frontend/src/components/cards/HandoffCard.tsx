// The first reply of a conversation started from onboarding: the reply's text over the tiles
// the scan found, with a "digging deeper" panel while the turn runs. It folds away once a
// step card takes over the conversation.
import { useEffect, useRef, useState } from "preact/hooks";
import { Prose } from "./Prose";

export interface HandoffTile {
  tone: "bad" | "warn" | "ok";
  big?: string;
  label: string;
  detail: string;
}

const WAITING_LINES = ["Reviewing what I found", "Weighing the safest fixes first", "Putting together your plan…"];
export const WAITING_LINE_MS = 3_200;

export interface HandoffCardProps {
  text: string;
  tiles: HandoffTile[];
  /** A turn is in flight for the session. */
  busy: boolean;
  /** A later assistant message carries a step card. */
  superseded: boolean;
  /** The live activity label, when one is known and is not the generic one. */
  activityLabel?: string | null;
}

export function HandoffCard({ text, tiles, busy, superseded, activityLabel }: HandoffCardProps) {
  const digging = busy && !superseded;
  const [step, setStep] = useState(0);
  const lastLive = useRef<string | null>(null);
  if (activityLabel) lastLive.current = activityLabel;

  useEffect(() => {
    if (!digging) return;
    setStep(0);
    const first = setTimeout(() => setStep(1), WAITING_LINE_MS);
    const second = setTimeout(() => setStep(2), 2 * WAITING_LINE_MS);
    return () => {
      clearTimeout(first);
      clearTimeout(second);
    };
  }, [digging]);

  return (
    <div class={`handoff-card${superseded ? " folded" : ""}`} aria-hidden={superseded ? "true" : undefined} data-kind="handoff">
      <div class={`card${digging ? " rail moving" : ""}`}>
        <Prose text={text} />
        <div class="handoff-tiles">
          {tiles.map((tile, i) => (
            <div key={i} class="handoff-tile" data-tone={tile.tone}>
              <span class={`handoff-mark mark-${tile.tone}`} aria-hidden="true">
                {tile.tone === "ok" ? "✓" : "!"}
              </span>
              <div>
                {tile.big && <div class="handoff-big">{tile.big}</div>}
                <div class="handoff-label">{tile.label}</div>
                <div class="handoff-detail">{tile.detail}</div>
              </div>
            </div>
          ))}
        </div>
        {digging && (
          <div class="digging" role="status">
            <div class="digging-title">Tolk is digging deeper</div>
            <div class="digging-line">{lastLive.current ?? WAITING_LINES[step]}</div>
          </div>
        )}
      </div>
    </div>
  );
}
