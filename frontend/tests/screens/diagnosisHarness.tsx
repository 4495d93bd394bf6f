// Draws the quick diagnosis card on its own, loaded through the real command client (the
// scripted bridge answers with the core's own JSON text), and records what its button and
// its free-form box hand on.
import { render } from "preact";
import "../../src/styles/theme.css";
import "../../src/styles/app.css";
import { DiagnosisCardView } from "../../src/components/diagnosis/DiagnosisCard";
import { getDiagnosis, getDiagnosisPartial } from "../../src/lib/commands";
import type { DiagnosisCard } from "../../src/lib/diagnosis";

const handed: { kind: "action" | "text"; text?: string }[] = [];

function show(card: DiagnosisCard, initialText?: string): void {
  render(
    <div style={{ padding: "16px" }}>
      <DiagnosisCardView
        card={card}
        initialText={initialText}
        onFix={() => handed.push({ kind: "action" })}
        onSubmitText={(text) => handed.push({ kind: "text", text })}
      />
    </div>,
    document.getElementById("root")!,
  );
}

async function load(problem: string, initialText?: string): Promise<DiagnosisCard> {
  const card = await getDiagnosis(problem);
  show(card, initialText);
  return card;
}

async function loadPartial(problem: string): Promise<DiagnosisCard | null> {
  const card = await getDiagnosisPartial(problem);
  if (card) show(card);
  return card;
}

Object.assign(window, { __diagnosisHarness: { load, loadPartial, show, handed } });
