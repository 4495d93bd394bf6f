// The launch screen: at launch it stays over the interface while an update that is already
// on its way downloads or installs, and otherwise gets out of the way within four seconds.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { APP_VERSION } from "../lib/appInfo";
import { flagOn } from "../lib/flags";
import { t } from "../i18n/i18n";
import { Dots } from "../components/Dots";
import { useUpdater } from "./UpdaterProvider";
import { clearUpdateNote, takeValidUpdateNote } from "./updateNote";

export const LAUNCH_LIMITS = {
  settleMs: 4_000,
  downloadWaitMs: 120_000,
  readyWaitMs: 10_000,
};

function waitForFocus(): Promise<void> {
  if (document.hasFocus()) return Promise.resolve();
  return new Promise((resolve) => window.addEventListener("focus", () => resolve(), { once: true }));
}

function LaunchFace({ phase, version, progress }: { phase: string; version: string | null; progress: number | null }) {
  let title: string;
  let sub: string | null = null;
  if (phase === "installing") {
    title = version ? t("launch.installing", { version }) : t("launch.installingNoVersion");
    sub = t("launch.reopens");
  } else if (phase === "downloading") {
    title = version ? t("launch.downloading", { version }) : t("launch.downloadingNoVersion");
  } else if (phase === "updated") {
    title = t("launch.updated", { version: version ?? "" });
  } else {
    title = t("launch.ready");
  }
  const percent = progress === null ? null : Math.round(progress * 100);
  return (
    <div class="launch-screen" role="status" aria-busy="true" aria-live="polite">
      <div class="drag-strip" aria-hidden="true" />
      <img class="launch-icon" src="/tolk-icon.png" alt="" width={56} height={56} />
      <p class="launch-title">
        {title}
        {phase !== "downloading" && <Dots />}
      </p>
      {sub && <p class="launch-sub">{sub}</p>}
      {phase === "downloading" && (
        <div class="launch-progress">
          <div
            class={percent === null ? "progress indeterminate" : "progress"}
            role="progressbar"
            aria-label={t("launch.progressLabel")}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent ?? undefined}
          >
            <div class="progress-bar" style={percent === null ? undefined : { width: `${percent}%` }} />
          </div>
          {percent !== null && <span class="launch-percent">{percent}%</span>}
        </div>
      )}
    </div>
  );
}

export function LaunchScreen({ isLaunch, children }: { isLaunch: boolean; children: ComponentChildren }) {
  const updater = useUpdater();
  const gateOn = flagOn("launchUpdateGate");
  const active = isLaunch && gateOn;
  const [open, setOpen] = useState(active);
  const [noteVersion] = useState(() => takeValidUpdateNote(APP_VERSION, Date.now()));
  const closed = useRef(!active);
  const state = updater.state.value;
  const hasChecked = updater.hasChecked.value;

  const close = () => {
    if (closed.current) return;
    closed.current = true;
    updater.closeLaunchWindow();
    clearUpdateNote();
    setOpen(false);
  };

  useEffect(() => {
    if (active) return;
    clearUpdateNote();
    if (!isLaunch) updater.closeLaunchWindow();
  }, []);

  // Four seconds after mount, unless an update is on its way.
  useEffect(() => {
    if (!active) return;
    const timer = setTimeout(() => {
      const s = updater.peekState();
      if (s !== "downloading" && s !== "ready" && s !== "installing") close();
    }, LAUNCH_LIMITS.settleMs);
    return () => clearTimeout(timer);
  }, []);

  // A download that takes too long continues behind the interface.
  useEffect(() => {
    if (closed.current || state !== "downloading") return;
    const timer = setTimeout(() => {
      if (updater.peekState() === "downloading") close();
    }, LAUNCH_LIMITS.downloadWaitMs);
    return () => clearTimeout(timer);
  }, [state]);

  useEffect(() => {
    if (closed.current) return;
    if (state === "error" || (state === "idle" && hasChecked)) {
      close();
      return;
    }
    if (state !== "ready") return;
    let cancelled = false;
    (async () => {
      while (!cancelled && !closed.current) {
        await waitForFocus();
        if (cancelled || closed.current) return;
        const timer = setTimeout(() => {
          if (updater.peekState() === "ready") close();
        }, LAUNCH_LIMITS.readyWaitMs);
        const started = await updater.applyIfSafe();
        clearTimeout(timer);
        if (started || cancelled) return;
        if (document.hasFocus()) {
          close();
          return;
        }
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [state, hasChecked]);

  const version = updater.newVersion.value;
  if (open) {
    const phase =
      state === "installing" ? "installing" : state === "downloading" ? "downloading" : noteVersion ? "updated" : "ready";
    return (
      <LaunchFace
        phase={phase}
        version={phase === "updated" ? noteVersion : version}
        progress={updater.downloadProgress.value}
      />
    );
  }
  return (
    <>
      {children}
      {gateOn && state === "installing" && (
        <div class="launch-overlay">
          <LaunchFace phase="installing" version={version} progress={null} />
        </div>
      )}
    </>
  );
}
