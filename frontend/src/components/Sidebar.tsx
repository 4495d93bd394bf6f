// The sidebar: new chat, knowledge, the session history, the update button and settings.
// Collapsed it keeps the toggle (where the window has no title strip), "New chat" and settings.
import { isMacPlatform } from "../lib/appInfo";
import {
  activeView,
  setActiveView,
  sidebarOpen,
  startNewProblem,
  toggleSidebar,
  toggleView,
} from "../state/session";
import { t } from "../i18n/i18n";
import { useUpdater } from "../updater/UpdaterProvider";
import { SessionHistory } from "./chat/SessionHistory";

function SettingsButton({ collapsed }: { collapsed: boolean }) {
  const state = useUpdater().state.value;
  const updateWaiting = state === "ready" || state === "installing";
  const label = updateWaiting ? t("sidebar.settingsUpdate") : t("sidebar.settings");
  const active = activeView.value === "settings";
  return (
    <button
      type="button"
      class={active ? "nav-item active" : "nav-item"}
      title={label}
      aria-label={label}
      aria-pressed={active}
      onClick={() => toggleView("settings")}
    >
      <span class="nav-icon" aria-hidden="true">
        ⚙
      </span>
      {!collapsed && <span>{t("sidebar.settings")}</span>}
      {updateWaiting && <span class="update-dot" aria-hidden="true" />}
    </button>
  );
}

function NewChatButton({ collapsed }: { collapsed: boolean }) {
  const label = t("sidebar.newChat");
  return (
    <button
      type="button"
      class="nav-item primary"
      title={collapsed ? label : undefined}
      aria-label={collapsed ? label : undefined}
      onClick={() => {
        setActiveView("chat");
        void startNewProblem("default");
      }}
    >
      <span class="nav-icon" aria-hidden="true">
        +
      </span>
      {!collapsed && <span>{label}</span>}
    </button>
  );
}

function UpdateButton() {
  const updater = useUpdater();
  const state = updater.state.value;
  if (state !== "ready" && state !== "installing") return null;
  const version = updater.newVersion.value;
  return (
    <button
      type="button"
      class="update-button"
      disabled={state === "installing"}
      aria-busy={state === "installing"}
      onClick={() => void updater.runRelaunch()}
    >
      <span>{state === "installing" ? t("sidebar.updateRestarting") : t("sidebar.updateRelaunch")}</span>
      {version && <span class="update-version">v{version}</span>}
    </button>
  );
}

export function SidebarToggle() {
  const open = sidebarOpen.value;
  const label = open ? t("sidebar.hide") : t("sidebar.show");
  return (
    <button type="button" class="icon-button" title={label} aria-label={label} aria-expanded={open} onClick={toggleSidebar}>
      <span aria-hidden="true">☰</span>
    </button>
  );
}

export function Sidebar() {
  const mac = isMacPlatform();
  if (!sidebarOpen.value) {
    return (
      <nav class="sidebar collapsed" aria-label={t("sidebar.navigation")}>
        {!mac && <SidebarToggle />}
        <NewChatButton collapsed />
        <div class="sidebar-spacer" />
        <SettingsButton collapsed />
      </nav>
    );
  }
  const knowledgeActive = activeView.value === "knowledge";
  return (
    <nav class="sidebar" aria-label={t("sidebar.navigation")}>
      {!mac && (
        <div class="sidebar-top">
          <SidebarToggle />
        </div>
      )}
      <NewChatButton collapsed={false} />
      <button
        type="button"
        class={knowledgeActive ? "nav-item active" : "nav-item"}
        aria-pressed={knowledgeActive}
        onClick={() => toggleView("knowledge")}
      >
        <span class="nav-icon" aria-hidden="true">
          ▤
        </span>
        <span>{t("sidebar.knowledge")}</span>
      </button>
      <section class="history" aria-label={t("sidebar.history")} data-mount="history">
        <h2 class="history-title">{t("sidebar.history")}</h2>
        <SessionHistory />
      </section>
      <UpdateButton />
      <SettingsButton collapsed={false} />
    </nav>
  );
}
