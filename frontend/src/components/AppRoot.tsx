// The application root: runs the start-up sequence once, decides between the first-run flow
// and the main layout, handles "tolk:" links and fix-intent messages, and tracks the screen.
import { useEffect, useRef, useState } from "preact/hooks";
import { capture, pageView, startAnalytics } from "../lib/analytics";
import { completeSignIn } from "../lib/account";
import {
  acquisitionIntentMessage,
  availableSettingsPanes,
  consumerEnsureDeviceId,
  consumerNotifyAppOpen,
  consumerTrack,
  fixIntentMessage,
  frontendHealthy,
} from "../lib/commands";
import { pickDeepLink } from "../lib/deepLinks";
import { flagOn, refreshFlags } from "../lib/flags";
import { landFocus } from "../lib/focus";
import { getCurrentDeepLinks, onOpenUrl } from "../lib/plugins";
import { setAvailableSettingsPanes } from "../lib/settingsPanes";
import { removeSplash } from "../lib/splash";
import { runStartupProbe } from "../lib/startup";
import { writeItem, removeItem } from "../lib/storage";
import { applyStoredTheme } from "../lib/theme";
import { refreshTranslations } from "../i18n/i18n";
import { activeView, openReport, pastSessions, sessionId, setActiveView, startNewProblem } from "../state/session";
import { PENDING_SEED_KEY, SEED_LIFETIME_MS } from "../chat/seed";
import { LaunchScreen } from "../updater/LaunchScreen";
import { UpdaterProvider } from "../updater/UpdaterProvider";
import { Onboarding } from "../onboarding/Onboarding";
import { OnboardingUpgradeGate } from "../onboarding/UpgradeGate";
import { ErrorBoundary } from "./ErrorBoundary";
import { MainLayout } from "./MainLayout";

export const REMOTE_REFRESH_MS = 900_000;

let deviceId: string | null = null;
export const currentDeviceId = () => deviceId;

function refreshRemote(): void {
  void refreshFlags();
  void refreshTranslations();
}

/** Start-up steps that do not decide what shows; every failure is swallowed. */
function startBackground(): void {
  applyStoredTheme();
  frontendHealthy().catch(() => {});
  availableSettingsPanes().then(
    (panes) => {
      if (Array.isArray(panes)) setAvailableSettingsPanes(panes);
    },
    () => {},
  );
  consumerEnsureDeviceId()
    .then(async (id) => {
      await startAnalytics(id);
      deviceId = id;
      capture("app_opened", { platform: "macOS" });
      await consumerNotifyAppOpen();
    })
    .catch(() => {});
}

async function resolveFixIntent(intent: string): Promise<string | null> {
  let message: string | null = null;
  try {
    const answer = await fixIntentMessage(intent);
    message = typeof answer === "string" && answer.trim() ? answer : null;
  } catch {
    message = null;
  }
  capture("fix_intent_opened", { route: "deep_link", intent, resolved: message !== null });
  return message;
}

export function AppRoot() {
  const [decided, setDecided] = useState(false);
  const [fixIntent, setFixIntent] = useState<string | null>(null);
  const [onboarding, setOnboarding] = useState(false);
  // Onboarding shown earlier in this run: the main layout is then no longer the launch.
  const [onboarded, setOnboarded] = useState(false);
  const onboardingUp = useRef(false);
  // Set when the user's own press ended onboarding: the main layout then takes the focus.
  const finishedByPress = useRef(false);
  const waitingIntent = useRef(false);
  waitingIntent.current = fixIntent !== null;
  const started = useRef(false);

  // Ending onboarding (completed, dismissed or left by a sign-in) clears any fix-intent
  // message it was handed.
  const endOnboarding = () => {
    if (!onboardingUp.current) return;
    onboardingUp.current = false;
    setOnboarding(false);
    setFixIntent(null);
  };

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    startBackground();
    refreshRemote();
    const refresher = setInterval(refreshRemote, REMOTE_REFRESH_MS);

    runStartupProbe()
      .then(async (outcome) => {
        if (outcome.sessions && pastSessions.value.length === 0) pastSessions.value = outcome.sessions;
        void consumerTrack("app_ready", undefined, outcome.detail);
        onboardingUp.current = outcome.onboarding;
        setOnboarding(outcome.onboarding);
        setOnboarded(outcome.onboarding);
        setDecided(true);
        // The probe has decided: the splash goes now, not after the acquisition message below,
        // which may wait on the backend for many seconds over an already drawn onboarding.
        removeSplash();
        if (outcome.freshInstall && outcome.onboarding && !waitingIntent.current) {
          // A download's recorded message starts the first onboarding on its free-text path.
          let message: string | null = null;
          try {
            const answer = await acquisitionIntentMessage();
            message = typeof answer === "string" && answer.trim() !== "" ? answer : null;
          } catch {
            message = null;
          }
          capture("fix_intent_opened", { route: "download", resolved: message !== null });
          if (message !== null && onboardingUp.current) setFixIntent((current) => current ?? message);
        }
      })
      .catch(() => setDecided(true))
      .finally(removeSplash);

    // Links: those that launched the application, then each later one.
    const handle = async (urls: unknown) => {
      if (!Array.isArray(urls)) return;
      const link = pickDeepLink(urls);
      if (!link) return;
      if (link.kind === "auth") {
        try {
          await completeSignIn(link.token);
        } catch (error) {
          console.error("[tolk] complete-sign-in failed", error);
          return;
        }
        endOnboarding();
        if (link.report) openReport(link.report);
      } else {
        const message = await resolveFixIntent(link.intent);
        if (message) setFixIntent(message);
      }
    };
    getCurrentDeepLinks().then(
      (urls) => {
        if (Array.isArray(urls) && urls.length > 0) void handle(urls);
      },
      () => {},
    );
    let unlisten: (() => void) | null = null;
    let gone = false;
    onOpenUrl((urls) => void handle(urls)).then(
      (fn) => (gone ? fn() : (unlisten = fn)),
      () => {},
    );
    return () => {
      gone = true;
      clearInterval(refresher);
      unlisten?.();
    };
  }, []);

  // In the main layout each new fix-intent message seeds a new chat once; while onboarding
  // shows, onboarding takes it.
  useEffect(() => {
    if (!decided || onboarding || fixIntent === null) return;
    const seed: Record<string, unknown> = { message: fixIntent, expiresAt: Date.now() + SEED_LIFETIME_MS };
    if (sessionId.value) seed.notSessionId = sessionId.value;
    writeItem(PENDING_SEED_KEY, JSON.stringify(seed));
    startNewProblem("default").then(
      (ok) => (ok ? setActiveView("chat") : removeItem(PENDING_SEED_KEY)),
      () => removeItem(PENDING_SEED_KEY),
    );
    setFixIntent(null);
  }, [decided, onboarding, fixIntent]);

  // After the main layout has drawn (and its own effects ran), the focus goes onto its first
  // control rather than staying on the page, where the pressed button left it.
  useEffect(() => {
    if (onboarding || !finishedByPress.current) return;
    finishedByPress.current = false;
    landFocus(document.querySelector(".main-layout"));
  }, [onboarding]);

  const view = activeView.value;
  useEffect(() => {
    if (decided) pageView(onboarding ? "onboarding" : view);
  }, [decided, onboarding, view]);

  if (!decided) return null;
  if (onboarding) {
    const complete = () => {
      finishedByPress.current = true;
      endOnboarding();
    };
    const flow = <Onboarding onComplete={complete} initialText={fixIntent} />;
    return (
      <ErrorBoundary scope="view/onboarding" kind="root" onDismiss={endOnboarding}>
        {flagOn("onboardingUpgradeGate") ? <OnboardingUpgradeGate>{flow}</OnboardingUpgradeGate> : flow}
      </ErrorBoundary>
    );
  }
  return (
    <UpdaterProvider>
      <LaunchScreen isLaunch={!onboarded}>
        <MainLayout />
      </LaunchScreen>
    </UpdaterProvider>
  );
}
