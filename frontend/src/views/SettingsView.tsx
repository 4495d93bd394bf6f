// The settings screen: account, appearance, help and feedback, release channel, and about
// with the update controls.
import { useEffect, useState } from "preact/hooks";
import { signOut } from "../lib/account";
import { capture } from "../lib/analytics";
import { APP_VERSION, BUILD_NUMBER, HELP_URL, SUPPORT_EMAIL } from "../lib/appInfo";
import {
  consumerHasSession,
  consumerRequestMagicLink,
  getAppVersion,
  getAutoUpdateEnabled,
  getReleaseChannel,
  setAutoUpdateEnabled,
  setAutoUpdatePrompted,
  setReleaseChannel,
} from "../lib/commands";
import { errorMessage } from "../lib/errors";
import { openExternal } from "../lib/links";
import { setTheme, themePreference, type ThemePreference } from "../lib/theme";
import { t } from "../i18n/i18n";
import { SignInForm } from "../components/SignInForm";
import { Segmented } from "../components/Segmented";
import { useUpdater } from "../updater/UpdaterProvider";

function AccountSection() {
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    consumerHasSession().then(
      (v) => setSignedIn(v === true),
      () => setSignedIn(false),
    );
  }, []);

  return (
    <section class="settings-section" aria-labelledby="settings-account">
      <h2 id="settings-account" class="section-title">
        {t("settings.account.title")}
      </h2>
      {signedIn === null ? (
        <p class="muted" aria-busy="true" />
      ) : signedIn ? (
        <div class="row-between">
          <p>{t("settings.account.signedIn")}</p>
          <button
            type="button"
            class="btn"
            disabled={busy}
            onClick={async () => {
              setBusy(true);
              setError(null);
              try {
                await signOut();
              } catch (e) {
                setError(errorMessage(e));
                setBusy(false);
              }
            }}
          >
            {busy ? t("settings.account.signingOut") : t("settings.account.signOut")}
          </button>
        </div>
      ) : (
        <SignInForm
          request={consumerRequestMagicLink}
          closedLabel={t("settings.account.signIn")}
          prompt={t("settings.account.prompt")}
          help={t("settings.account.help")}
        />
      )}
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

function AppearanceSection() {
  const [pref, setPref] = useState<ThemePreference>(themePreference());
  const status =
    pref === "light"
      ? t("settings.appearance.alwaysLight")
      : pref === "dark"
        ? t("settings.appearance.alwaysDark")
        : t("settings.appearance.followsOs");
  return (
    <section class="settings-section" aria-labelledby="settings-appearance">
      <div class="row-between">
        <h2 id="settings-appearance" class="section-title">
          {t("settings.appearance.title")}
        </h2>
        <span class="muted">{status}</span>
      </div>
      <Segmented<ThemePreference>
        label={t("settings.appearance.title")}
        value={pref}
        options={[
          { value: "system", label: t("settings.appearance.system") },
          { value: "light", label: t("settings.appearance.light") },
          { value: "dark", label: t("settings.appearance.dark") },
        ]}
        onChange={(value) => {
          capture("setting_changed", { setting: "theme", value });
          setTheme(value);
          setPref(value);
        }}
      />
    </section>
  );
}

function supportMailto(version: string | null): string {
  const body = `\n\n\n---\n${t("settings.help.bodyLine", { version: version ?? "?" })}`;
  return `mailto:${SUPPORT_EMAIL}?subject=${encodeURIComponent(t("settings.help.subject"))}&body=${encodeURIComponent(body)}`;
}

function HelpSection({ version }: { version: string | null }) {
  return (
    <section class="settings-section" aria-labelledby="settings-help">
      <h2 id="settings-help" class="section-title">
        {t("settings.help.title")}
      </h2>
      <div class="button-row">
        <button type="button" class="btn" onClick={() => void openExternal(supportMailto(version))}>
          {t("settings.help.email")}
        </button>
        <button type="button" class="btn" onClick={() => void openExternal(HELP_URL)}>
          {t("settings.help.faq")}
        </button>
      </div>
    </section>
  );
}

type Channel = "desktop" | "canary";

function ChannelSection() {
  const updater = useUpdater();
  const [channel, setChannel] = useState<Channel>("desktop");
  useEffect(() => {
    getReleaseChannel().then(
      (c) => setChannel(c === "canary" ? "canary" : "desktop"),
      () => {},
    );
  }, []);
  return (
    <section class="settings-section" aria-labelledby="settings-channel">
      <div class="row-between">
        <h2 id="settings-channel" class="section-title">
          {t("settings.channel.title")}
        </h2>
        <span class="muted">
          {channel === "canary" ? t("settings.channel.earlyAccess") : t("settings.channel.recommended")}
        </span>
      </div>
      <Segmented<Channel>
        label={t("settings.channel.title")}
        value={channel}
        options={[
          { value: "desktop", label: t("settings.channel.stable") },
          { value: "canary", label: t("settings.channel.preview") },
        ]}
        onChange={async (next) => {
          if (next === channel) return;
          setChannel(next);
          try {
            await setReleaseChannel(next);
          } catch {
            return;
          }
          capture("channel_switched", { channel: next });
          void updater.forceRecheck();
        }}
      />
      <p class="hint">{channel === "canary" ? t("settings.channel.previewHint") : t("settings.channel.stableHint")}</p>
    </section>
  );
}

function AboutSection({ version }: { version: string | null }) {
  const updater = useUpdater();
  const state = updater.state.value;
  const newVersion = updater.newVersion.value;
  const updatesOff = updater.updatesOff.value;
  const [auto, setAuto] = useState<boolean | null>(null);

  useEffect(() => {
    getAutoUpdateEnabled().then(
      (v) => setAuto(v !== false),
      () => setAuto(true),
    );
  }, []);

  let status: { text: string; tone: string };
  if (updatesOff && state === "idle") status = { text: t("settings.about.managed"), tone: "muted" };
  else if (state === "ready" && newVersion) status = { text: t("settings.about.available", { version: newVersion }), tone: "accent" };
  else if (state === "downloading") status = { text: t("settings.about.downloading"), tone: "muted" };
  else if (state === "checking") status = { text: t("settings.about.checking"), tone: "muted" };
  else if (state === "error") status = { text: t("settings.about.failed"), tone: "danger" };
  else status = { text: t("settings.about.upToDate"), tone: "muted" };

  let control;
  if (state === "ready" && newVersion)
    control = (
      <button type="button" class="btn btn-primary" onClick={() => void updater.runRelaunch()}>
        {t("settings.about.relaunch")}
      </button>
    );
  else if (state === "downloading") {
    const progress = updater.downloadProgress.value;
    const percent = progress === null ? null : Math.round(progress * 100);
    control = (
      <span class="about-download">
        <span class="muted">{t("settings.about.downloading")}</span>
        <span
          class={percent === null ? "progress indeterminate" : "progress"}
          role="progressbar"
          aria-label={t("launch.progressLabel")}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent ?? undefined}
        >
          <span class="progress-bar" style={percent === null ? undefined : { width: `${percent}%` }} />
        </span>
      </span>
    );
  }
  else if (state === "installing") control = <span class="muted">{t("settings.about.restarting")}</span>;
  else if (updatesOff) control = null;
  else
    control = (
      <button type="button" class="btn" disabled={state === "checking"} onClick={() => void updater.runCheck()}>
        {state === "checking" ? t("settings.about.checking") : t("settings.about.check")}
      </button>
    );

  const toggleAuto = async (next: boolean) => {
    const before = auto;
    setAuto(next);
    try {
      await setAutoUpdateEnabled(next);
      await setAutoUpdatePrompted();
    } catch {
      setAuto(before);
    }
  };

  return (
    <section class="settings-section" aria-labelledby="settings-about">
      <div class="row-between">
        <h2 id="settings-about" class="section-title">
          {t("settings.about.title")}
        </h2>
        <span class={`status-${status.tone}`} role="status">
          {status.text}
        </span>
      </div>
      <div class="about-row">
        <img src="/tolk-icon.png" alt="" width={40} height={40} class="about-icon" />
        <div class="about-text">
          <strong>Tolk</strong>
          <span class="muted">
            {t("settings.about.version", { version: version ?? "…" })}
            {t("settings.about.build", { build: BUILD_NUMBER })}
          </span>
        </div>
        <div aria-live="polite">{control}</div>
      </div>
      {updatesOff && <p class="hint">{t("settings.about.managedLine")}</p>}
      {auto !== null && !updatesOff && (
        <label class="checkbox-row">
          <input type="checkbox" checked={auto} onChange={(e) => void toggleAuto((e.target as HTMLInputElement).checked)} />
          <span>
            <span class="checkbox-title">{t("settings.about.autoUpdate")}</span>
            <span class="hint">{t("settings.about.autoUpdateLine")}</span>
          </span>
        </label>
      )}
    </section>
  );
}

export function SettingsView() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    getAppVersion().then(
      (v) => setVersion(typeof v === "string" && v ? v : APP_VERSION),
      () => {},
    );
  }, []);
  return (
    <div class="view settings-view">
      <header class="view-header">
        <p class="eyebrow">{t("settings.eyebrow")}</p>
        <h1>{t("settings.title")}</h1>
      </header>
      <AccountSection />
      <AppearanceSection />
      <HelpSection version={version} />
      <ChannelSection />
      <AboutSection version={version} />
    </div>
  );
}
