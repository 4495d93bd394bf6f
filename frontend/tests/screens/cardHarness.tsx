// Mounts assistant cards on their own, as the chat would place them, with a composer that
// records what reaches it. Answers go through the real command client to the scripted bridge.
import { render } from "preact";
import "../../src/styles/theme.css";
import { setComposerHooks } from "../../src/lib/cardActions";
import { setAvailableSettingsPanes } from "../../src/lib/settingsPanes";
import { CardSlot, type CardSlotProps } from "../../src/components/cards";

const composer: { kind: string; text?: string }[] = [];
setComposerHooks({
  arm: (text) => composer.push({ kind: "arm", text }),
  fill: (text) => composer.push({ kind: "fill", text }),
});

let slots: CardSlotProps[] = [];

function draw(): void {
  render(
    <div style={{ width: "640px", padding: "16px", display: "flex", flexDirection: "column", gap: "16px" }}>
      {slots.map((s, i) => (
        <div key={`${s.sessionId}:${s.messageId ?? i}`} data-slot={i}>
          <CardSlot {...s} />
        </div>
      ))}
    </div>,
    document.getElementById("root")!,
  );
}

function mount(next: CardSlotProps[], options: { panes?: string[] } = {}): void {
  setAvailableSettingsPanes(options.panes ?? []);
  slots = next;
  draw();
}

function update(index: number, change: Partial<CardSlotProps>): void {
  slots = slots.map((s, i) => (i === index ? { ...s, ...change } : s));
  draw();
}

Object.assign(window, { __cardHarness: { mount, update, composer } });
