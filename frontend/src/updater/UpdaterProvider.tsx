// One update manager for the main layout: it checks at start and every six hours, follows
// the core's download progress and the window's focus, and is reached with `useUpdater`.
import { createContext, type ComponentChildren } from "preact";
import { useContext, useEffect, useMemo } from "preact/hooks";
import * as commands from "../lib/commands";
import { useListen } from "../lib/useListen";
import type { UpdaterProgress } from "../lib/types";
import { anySessionBusy } from "../state/session";
import { UPDATE_LIMITS, UpdateManager, type UpdateEnvironment } from "./updateManager";

const UpdaterContext = createContext<UpdateManager | null>(null);

export function useUpdater(): UpdateManager {
  const manager = useContext(UpdaterContext);
  if (!manager) throw new Error("useUpdater must be used within <UpdaterProvider>");
  return manager;
}

export const browserUpdateEnvironment: UpdateEnvironment = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  hasFocus: () => document.hasFocus(),
  sessionBusy: anySessionBusy,
  log: (...args) => console.warn(...args),
};

export function createUpdateManager(env: UpdateEnvironment = browserUpdateEnvironment): UpdateManager {
  return new UpdateManager(
    {
      check: commands.updaterCheck,
      download: commands.updaterDownload,
      install: commands.updaterInstall,
      getAutoUpdateEnabled: commands.getAutoUpdateEnabled,
      setAutoUpdateEnabled: commands.setAutoUpdateEnabled,
      getAutoUpdatePrompted: commands.getAutoUpdatePrompted,
      setAutoUpdatePrompted: commands.setAutoUpdatePrompted,
      getLastUpdateAttempt: commands.getLastUpdateAttempt,
      setLastUpdateAttempt: commands.setLastUpdateAttempt,
    },
    env,
  );
}

export function UpdaterProvider({ children }: { children: ComponentChildren }) {
  const manager = useMemo(() => createUpdateManager(), []);

  useListen<UpdaterProgress>("updater-progress", (event) => {
    manager.onProgress(event.payload?.downloaded ?? 0, event.payload?.total);
  });

  useEffect(() => {
    void manager.runCheck();
    const timer = setInterval(() => void manager.runCheck(), UPDATE_LIMITS.periodicCheckMs);
    const onFocus = () => void manager.onFocus();
    const onBlur = () => manager.onBlur();
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
    };
  }, [manager]);

  return <UpdaterContext.Provider value={manager}>{children}</UpdaterContext.Provider>;
}
