// The card the chat shows when the backend refuses this version: one button that checks,
// downloads and installs, and an automatic upgrade whenever the card shows or the window
// regains focus (under the usual rules: never mid-fix, never without focus). The chat decides
// when a failed turn calls for it and mounts it inside the update provider.
import { useEffect } from "preact/hooks";
import { t } from "../i18n/i18n";
import { useUpdater } from "./UpdaterProvider";
import type { UpdateState } from "./updateManager";

const BUTTON_KEY: Record<UpdateState, string> = {
  checking: "update.buttonChecking",
  downloading: "update.buttonDownloading",
  installing: "update.buttonRestarting",
  ready: "update.buttonRelaunch",
  error: "update.buttonRetry",
  idle: "update.buttonUpdate",
};

export function UpgradeRequiredCard() {
  const updater = useUpdater();
  const state = updater.state.value;
  const version = updater.newVersion.value;
  const working = state === "checking" || state === "downloading" || state === "installing";

  useEffect(() => {
    void updater.autoUpgradeBelowFloor();
    const onFocus = () => void updater.autoUpgradeBelowFloor();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [updater]);

  return (
    <section class="upgrade-card" aria-labelledby="upgrade-title">
      <h2 id="upgrade-title">{t("update.requiredTitle")}</h2>
      <p>{version ? t("update.requiredReady", { version }) : t("update.requiredFloor")}</p>
      <button
        type="button"
        class="btn btn-primary"
        disabled={working}
        aria-busy={working}
        onClick={() => void updater.runUpgradeNow()}
      >
        {working && <span class="spinner" aria-hidden="true" />}
        {t(BUTTON_KEY[state])}
      </button>
    </section>
  );
}
