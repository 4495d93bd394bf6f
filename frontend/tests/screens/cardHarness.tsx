// Mounts assistant cards on their own, as the chat would place them, with a composer that
// records what reaches it. Answers go through the real command client to the scripted bridge.
import { render } from "preact";
import "../../src/styles/theme.css";
import "../../src/styles/chat.css";
import { setComposerHooks } from "../../src/lib/cardActions";
import { setAvailableSettingsPanes } from "../../src/lib/settingsPanes";
import { CardSlot, HandoffCard, type CardSlotProps, type HandoffCardProps } from "../../src/components/cards";
import { FRAME_LIMITS } from "../../src/lib/frameProtocol";

// An app view's frame paints when it paints: on a loaded machine that can take longer than
// the product's two seconds, and the tests wait on the frame's own paint signal instead. The
// longest delay a timer accepts puts the card's own limit out of reach, so no wall-clock
// limit decides these tests; the frame tests check the product's limit.
FRAME_LIMITS.paintTimeoutMs = 2 ** 31 - 1;

const composer: { kind: string; messageId?: string; text?: string }[] = [];
setComposerHooks({
  arm: (messageId, text) => composer.push({ kind: "arm", messageId, text }),
  fill: (text) => composer.push({ kind: "fill", text }),
});

/** A slot is a card of a message, or (with `handoff`) the onboarding hand-off card. */
type Slot = CardSlotProps & { handoff?: HandoffCardProps };
let slots: Slot[] = [];

function draw(): void {
  render(
    <div style={{ width: "640px", padding: "16px", display: "flex", flexDirection: "column", gap: "16px" }}>
      {slots.map((s, i) => (
        <div key={`${s.sessionId}:${s.messageId ?? i}`} data-slot={i}>
          {s.handoff ? <HandoffCard {...s.handoff} /> : <CardSlot {...s} />}
        </div>
      ))}
    </div>,
    document.getElementById("root")!,
  );
}

function mount(next: Slot[], options: { panes?: string[] } = {}): void {
  setAvailableSettingsPanes(options.panes ?? []);
  slots = next;
  draw();
}

function update(index: number, change: Partial<Slot>): void {
  slots = slots.map((s, i) => (i === index ? { ...s, ...change } : s));
  draw();
}

Object.assign(window, { __cardHarness: { mount, update, composer } });
