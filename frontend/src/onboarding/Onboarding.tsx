// The first-run flow: welcome, a choice of what is wrong, a short scan while the core probes
// the Mac for it, and the reveal of what the scan found. Leaving it by the reveal's button or
// by the user's own words leaves the first chat a pending seed, then ends into the main
// layout. Probes never hold the flow: the ceiling ends the scan and the free-form card shows.
import { useEffect, useRef, useState } from "preact/hooks";
import { capture } from "../lib/analytics";
import { consumerSurfaceDocument, consumerTrack, getDiagnosis, getDiagnosisPartial } from "../lib/commands";
import type { DiagnosisCard } from "../lib/diagnosis";
import { flagOn } from "../lib/flags";
import { landFocus } from "../lib/focus";
import { writeItem } from "../lib/storage";
import { PENDING_SEED_KEY, SEED_LIFETIME_MS } from "../chat/seed";
import { t } from "../i18n/i18n";
import { Dots } from "../components/Dots";
import {
  DEFAULT_TILES,
  ONBOARDING_LIMITS,
  chooseReport,
  contextText,
  evidenceOf,
  findingsFromReport,
  openingMessage,
  validateServedOnboarding,
  type Problem,
  type ScanReports,
  type ServedOnboarding,
} from "./model";
import { DiagnosisCardView } from "../components/diagnosis/DiagnosisCard";
import "./onboarding.css";

export type Step = "loading" | "welcome" | "pick" | "scan" | "reveal";

export interface OnboardingProps {
  onComplete: () => void;
  initialProblem?: Problem;
  /** The user's own words from a fix link or the download; starts on the free-text path. */
  initialText?: string | null;
  /** The scan's least duration; else the served one, else the built-in one. */
  scanDurationMs?: number;
}

async function loadServedDocument(): Promise<ServedOnboarding | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<null>((resolve) => {
    timer = setTimeout(() => resolve(null), ONBOARDING_LIMITS.servedDocumentWaitMs);
  });
  const answer = consumerSurfaceDocument("onboarding").then(validateServedOnboarding, () => null);
  try {
    return await Promise.race([answer, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

function writeSeed(seed: Record<string, unknown>): void {
  // A failed write leaves the chat to start without a seed.
  writeItem(PENDING_SEED_KEY, JSON.stringify({ ...seed, expiresAt: Date.now() + SEED_LIFETIME_MS }));
}

const NO_REPORTS: ScanReports = { forcedFallback: false, full: null, partial: null };

export function Onboarding({ onComplete, initialProblem, initialText, scanDurationMs }: OnboardingProps) {
  const hasText = () => !!initialText?.trim();
  const served = flagOn("servedOnboarding");
  const [step, setStep] = useState<Step>(served ? "loading" : hasText() ? "reveal" : "welcome");
  const [problem, setProblem] = useState<Problem>(hasText() ? "other" : initialProblem ?? "slow");
  const [doc, setDoc] = useState<ServedOnboarding | null>(null);
  const [reports, setReports] = useState<ScanReports>(NO_REPORTS);
  const done = useRef(false);
  const alive = useRef(true);
  // Once a press has moved the flow on, each step that follows takes the focus onto its first
  // control (the step it left, with the pressed button, is gone).
  const pressed = useRef(false);
  const body = useRef<HTMLDivElement>(null);
  const next = (to: Step) => {
    pressed.current = true;
    setStep(to);
  };
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  // The served document, raced against its wait; only then does the first step show.
  useEffect(() => {
    if (!served) return;
    void loadServedDocument().then((found) => {
      if (!alive.current) return;
      const text = hasText();
      if (found) {
        void consumerTrack("onboarding_variant", undefined, found.variant);
        setDoc(found);
        const tiles = found.pick?.tiles;
        if (tiles && !text) setProblem((p) => (tiles.some((tile) => tile.id === p) ? p : tiles[0].id));
      }
      setStep(text ? "reveal" : found?.welcome?.skip ? "pick" : "welcome");
    });
  }, []);

  // Words that arrive while the welcome still shows go straight to the free-text path.
  useEffect(() => {
    if (step === "welcome" && initialText?.trim()) {
      setProblem("other");
      setStep("reveal");
    }
  }, [initialText, step]);

  useEffect(() => {
    if (step !== "loading") void consumerTrack("onboarding_step", undefined, step);
    if (pressed.current) landFocus(body.current);
  }, [step]);

  // The scan: both probes at once, the least duration and the ceiling.
  useEffect(() => {
    if (step !== "scan") return;
    capture("scan_started", { problem });
    let got = { full: false, partial: false };
    let minimumPassed = false;
    let ended = false;
    const end = () => {
      if (ended || !alive.current) return;
      ended = true;
      clearTimeout(minimum);
      clearTimeout(ceiling);
      capture("scan_completed", { problem });
      if (!got.full && !got.partial) setReports((r) => ({ ...r, forcedFallback: true }));
      setStep("reveal");
    };
    const arrived = () => {
      if (minimumPassed) end();
    };
    getDiagnosisPartial(problem).then((card) => {
      if (!card || !alive.current) return;
      got = { ...got, partial: true };
      setReports((r) => ({ ...r, partial: card }));
      arrived();
    });
    getDiagnosis(problem).then((card) => {
      if (!alive.current) return;
      got = { ...got, full: true };
      setReports((r) => ({ ...r, full: card }));
      arrived();
    });
    const minimum = setTimeout(() => {
      minimumPassed = true;
      if (got.full || got.partial) end();
    }, scanDurationMs ?? doc?.scan?.durationMs ?? ONBOARDING_LIMITS.scanDurationMs);
    const ceiling = setTimeout(end, ONBOARDING_LIMITS.probeCeilingMs);
    return () => {
      clearTimeout(minimum);
      clearTimeout(ceiling);
    };
  }, [step]);

  const shown = chooseReport(reports);
  const shownKey = JSON.stringify(shown);

  useEffect(() => {
    if (step !== "reveal") return;
    void consumerTrack("reveal_shown", undefined, problem);
    capture("findings_shown", { problem });
  }, [step]);

  useEffect(() => {
    if (step !== "reveal") return;
    const detail = {
      problem,
      source: shown.report.source === "live" ? "probe" : "fallback",
      partial: shown.partial,
      final: shown.final,
      report: shown.report,
    };
    void consumerTrack("reveal_diagnosis", undefined, JSON.stringify(detail));
  }, [step, shownKey]);

  const complete = () => {
    done.current = true;
    onComplete();
  };

  const fixIt = (report: DiagnosisCard) => {
    if (done.current) return;
    void consumerTrack("fix_it", undefined, problem);
    capture("onboarding_completed", { problem, path: "fix_it" });
    const findings = findingsFromReport(report);
    const context = contextText(problem, findings, evidenceOf(report));
    const seed: Record<string, unknown> = { message: openingMessage(problem) };
    if (context) seed.context = context;
    if (findings.length > 0) seed.findings = findings;
    writeSeed(seed);
    complete();
  };

  const ownWords = (text: string) => {
    const trimmed = text.trim();
    if (!trimmed || done.current) return;
    void consumerTrack("fix_it", undefined, problem);
    capture("onboarding_completed", { problem, path: "free_form" });
    writeSeed({ message: trimmed });
    complete();
  };

  if (step === "loading") return <div class="onboarding" data-step="loading" aria-busy="true" />;

  return (
    <main class="onboarding" data-step={step}>
      <div class="drag-strip" aria-hidden="true" />
      <div class="onboarding-body" ref={body}>
        {step === "welcome" && <Welcome doc={doc} onNext={() => next("pick")} />}
        {step === "pick" && (
          <Pick
            doc={doc}
            problem={problem}
            onSelect={setProblem}
            onNext={() => next(problem === "other" ? "reveal" : "scan")}
          />
        )}
        {step === "scan" && <Scan doc={doc} />}
        {step === "reveal" && (
          <div class="onboarding-reveal">
            <DiagnosisCardView
              card={shown.report}
              onFix={() => fixIt(shown.report)}
              onSubmitText={ownWords}
              initialText={initialText}
            />
          </div>
        )}
      </div>
    </main>
  );
}

function Welcome({ doc, onNext }: { doc: ServedOnboarding | null; onNext: () => void }) {
  const w = doc?.welcome;
  return (
    <section class="onboarding-step" aria-labelledby="onboarding-welcome">
      <img class="onboarding-icon" src="/tolk-icon.png" alt="" width={64} height={64} />
      <h1 id="onboarding-welcome" class="onboarding-headline">
        {w?.headlineTop ?? t("onboarding.welcome.headline")}
        <span class="onboarding-accent accent-text">{w?.headlineAccent ?? t("onboarding.welcome.accent")}</span>
      </h1>
      <p class="onboarding-text">{w?.body ?? t("onboarding.welcome.body")}</p>
      <button type="button" class="btn btn-primary onboarding-cta" onClick={onNext}>
        {w?.cta ?? t("onboarding.welcome.cta")}
      </button>
    </section>
  );
}

function Pick({
  doc,
  problem,
  onSelect,
  onNext,
}: {
  doc: ServedOnboarding | null;
  problem: Problem;
  onSelect: (p: Problem) => void;
  onNext: () => void;
}) {
  const p = doc?.pick;
  const tiles = p?.tiles ?? DEFAULT_TILES.map((id) => ({ id, title: undefined, sub: undefined }));
  return (
    <section class="onboarding-step" aria-labelledby="onboarding-pick">
      <p class="onboarding-eyebrow">{p?.eyebrow ?? t("onboarding.pick.eyebrow")}</p>
      <h1 id="onboarding-pick" class="onboarding-headline">
        {p?.headline ?? t("onboarding.pick.headline")}
      </h1>
      <p class="onboarding-text">{p?.body ?? t("onboarding.pick.body")}</p>
      <div class="onboarding-tiles" role="radiogroup" aria-labelledby="onboarding-pick">
        {tiles.map((tile) => (
          <button
            key={tile.id}
            type="button"
            role="radio"
            aria-checked={tile.id === problem}
            class={`onboarding-tile${tile.id === problem ? " selected" : ""}`}
            data-problem={tile.id}
            onClick={() => onSelect(tile.id)}
          >
            <span class="tile-title">{tile.title ?? t(`onboarding.tiles.${tile.id}.title`)}</span>
            <span class="tile-line">{tile.sub ?? t(`onboarding.tiles.${tile.id}.line`)}</span>
          </button>
        ))}
      </div>
      <p class="onboarding-privacy">{t("onboarding.pick.privacy")}</p>
      <button type="button" class="btn btn-primary onboarding-cta" onClick={onNext}>
        {problem === "other" ? t("onboarding.pick.tell") : t("onboarding.pick.look")}
      </button>
    </section>
  );
}

function Scan({ doc }: { doc: ServedOnboarding | null }) {
  const s = doc?.scan;
  return (
    <section class="onboarding-step" aria-labelledby="onboarding-scan" aria-busy="true">
      <div class="onboarding-spinner" aria-hidden="true" />
      <h1 id="onboarding-scan" class="onboarding-headline">
        {s?.headline ?? t("onboarding.scan.headline")}
      </h1>
      <p class="onboarding-text">
        {s?.body ?? t("onboarding.scan.body")}
        <Dots />
      </p>
    </section>
  );
}
