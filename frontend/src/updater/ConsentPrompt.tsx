// Asked once, after the first finished download: may Tolk keep itself up to date?
import { useState } from "preact/hooks";
import { t } from "../i18n/i18n";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { Modal } from "../components/Modal";
import { useUpdater } from "./UpdaterProvider";

export function ConsentPrompt() {
  const updater = useUpdater();
  const [keepUpdated, setKeepUpdated] = useState(true);
  const [installing, setInstalling] = useState(false);
  if (!updater.needsConsentPrompt.value && !installing) return null;
  const version = updater.newVersion.value;
  const title = version ? t("update.consentTitle", { version }) : t("update.consentTitleNoVersion");
  return (
    <Modal label={title}>
      <h2>{title}</h2>
      <p>{t("update.consentText")}</p>
      <label class="checkbox-row">
        <input
          type="checkbox"
          checked={keepUpdated}
          disabled={installing}
          onChange={(e) => setKeepUpdated((e.target as HTMLInputElement).checked)}
        />
        <span>
          <span class="checkbox-title">{t("update.consentCheckbox")}</span>
          <span class="hint">{t("update.consentLine")}</span>
        </span>
      </label>
      <div class="button-row end">
        <button type="button" class="btn" disabled={installing} onClick={() => void updater.answerConsentPrompt(keepUpdated)}>
          {t("update.later")}
        </button>
        <button
          type="button"
          class="btn btn-primary"
          disabled={installing}
          aria-busy={installing}
          onClick={async () => {
            setInstalling(true);
            await updater.answerConsentPrompt(keepUpdated);
            await updater.runRelaunch();
            setInstalling(false);
          }}
        >
          {installing ? t("update.updating") : t("update.now")}
        </button>
      </div>
    </Modal>
  );
}

/** The prompt inside its own error boundary; closing a crashed prompt leaves the question for the next download. */
export function ConsentOverlay() {
  const updater = useUpdater();
  return (
    <ErrorBoundary scope="overlay/update-consent" kind="overlay" onDismiss={() => (updater.needsConsentPrompt.value = false)}>
      <ConsentPrompt />
    </ErrorBoundary>
  );
}
