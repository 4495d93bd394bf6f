// Before the first-run flow: a download that is already behind the update feed offers the
// upgrade first, so the new user starts on the current build. A check that finds nothing,
// fails or takes longer than its wait lets the flow show.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { updaterCheck, updaterDownload, updaterInstall } from "../lib/commands";
import { refreshFlags } from "../lib/flags";
import { removeItem, writeItem } from "../lib/storage";
import { UPDATE_NOTE_KEY } from "../updater/updateManager";
import { t } from "../i18n/i18n";
import { Dots } from "../components/Dots";

export const GATE_CHECK_WAIT_MS = 2_500;

type Phase = "checking" | "upgrade" | "updating" | "proceed";

export function OnboardingUpgradeGate({ children }: { children: ComponentChildren }) {
  const [phase, setPhase] = useState<Phase>("checking");
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let decided = false;
    let alive = true;
    const flags = refreshFlags().catch(() => {});
    const proceed = () => {
      if (decided) return;
      decided = true;
      void flags.then(() => alive && setPhase("proceed"));
    };
    const timer = setTimeout(proceed, GATE_CHECK_WAIT_MS);
    updaterCheck().then(
      (found) => {
        if (decided || !alive) return;
        if (typeof found === "string" && found) {
          decided = true;
          clearTimeout(timer);
          setVersion(found);
          setPhase("upgrade");
        } else {
          clearTimeout(timer);
          proceed();
        }
      },
      () => {
        clearTimeout(timer);
        proceed();
      },
    );
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, []);

  const upgrade = async () => {
    setPhase("updating");
    try {
      await updaterDownload();
      writeItem(UPDATE_NOTE_KEY, JSON.stringify({ version, at: Date.now() }));
      await updaterInstall();
    } catch {
      removeItem(UPDATE_NOTE_KEY);
      setPhase("proceed");
    }
  };

  if (phase === "proceed") return <>{children}</>;
  const busy = phase !== "upgrade";
  return (
    <main class="launch-screen onboarding-gate" aria-busy={busy ? "true" : undefined}>
      <div class="drag-strip" aria-hidden="true" />
      <img class={`launch-icon${busy ? " spinning" : ""}`} src="/tolk-icon.png" alt="" width={56} height={56} />
      {phase === "upgrade" ? (
        <>
          <h1 class="gate-title">{t("onboarding.gate.title")}</h1>
          <p class="gate-text">{t("onboarding.gate.text")}</p>
          <button type="button" class="btn btn-primary" onClick={() => void upgrade()}>
            {t("onboarding.gate.button")}
          </button>
        </>
      ) : (
        <p class="launch-title" role="status">
          {phase === "checking" ? t("onboarding.gate.checking") : t("onboarding.gate.updating")}
          <Dots />
        </p>
      )}
    </main>
  );
}
