// The main layout: title strip (macOS), outage banner, restore prompt, then the sidebar and
// the main column with the session summary, the active view, the debug panel and the chat's
// dialogs, scaled by the zoom factor.
import { useEffect, useState } from "preact/hooks";
import { isMacPlatform } from "../lib/appInfo";
import { startDragging } from "../lib/plugins";
import { saveZoom, storedZoom, zoomForKey } from "../lib/zoom";
import { activeReportId, activeView, setActiveView } from "../state/session";
import { ConsentOverlay } from "../updater/ConsentPrompt";
import { ChatView } from "../views/ChatView";
import { KnowledgeView } from "../views/KnowledgeView";
import { ReportView } from "../views/ReportView";
import { SettingsView } from "../views/SettingsView";
import { ApprovalDialog } from "./chat/ApprovalDialog";
import { DebugPanel, useDebugCollector } from "./chat/DebugPanel";
import { NewChatConfirmDialog, StartNotices, StorageNotice } from "./chat/Notices";
import { SummaryCard } from "./chat/SummaryCard";
import { ErrorBoundary } from "./ErrorBoundary";
import { ExportNotice } from "./ExportNotice";
import { KnowledgeRestorePrompt } from "./KnowledgeRestorePrompt";
import { OutageBanner } from "./OutageBanner";
import { Sidebar, SidebarToggle } from "./Sidebar";

function TitleStrip() {
  return (
    <div
      class="title-strip"
      onMouseDown={(e) => {
        if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
        startDragging().catch(() => {});
      }}
    >
      <SidebarToggle />
    </div>
  );
}

function useZoom(): number {
  const [zoom, setZoom] = useState(storedZoom);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey) || e.altKey) return;
      setZoom((current) => {
        const next = zoomForKey(current, e.key);
        if (next === null) return current;
        e.preventDefault();
        saveZoom(next);
        return next;
      });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return zoom;
}

function ActiveView() {
  const view = activeView.value;
  const back = view === "chat" ? undefined : () => setActiveView("chat");
  let content;
  if (view === "report" && activeReportId.value) content = <ReportView key={activeReportId.value} reportId={activeReportId.value} />;
  else if (view === "knowledge") content = <KnowledgeView />;
  else if (view === "settings") content = <SettingsView />;
  else content = <ChatView />;
  return (
    <ErrorBoundary key={view} scope={"view/" + view} kind="inline" onDismiss={back}>
      {content}
    </ErrorBoundary>
  );
}

// Escape leaves the settings for the chat, unless something on top of them (a dialog, a menu,
// a field's own Escape) took the key first.
function useEscapeLeavesSettings(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || activeView.value !== "settings") return;
      if (document.querySelector(".modal-backdrop, .context-menu")) return;
      setActiveView("chat");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

export function MainLayout() {
  const zoom = useZoom();
  useDebugCollector();
  useEscapeLeavesSettings();
  // The zoom scales the whole window, the sidebar included.
  return (
    <div class="main-layout" style={{ zoom: String(zoom) }} data-zoom={zoom}>
      {isMacPlatform() && <TitleStrip />}
      <OutageBanner />
      <KnowledgeRestorePrompt />
      <ExportNotice />
      <div class="layout-row">
        <Sidebar />
        <main class="main-column">
          <SummaryCard />
          <ActiveView />
          <DebugPanel />
          <ConsentOverlay />
          <ApprovalDialog />
          <StorageNotice />
          <StartNotices />
          <NewChatConfirmDialog />
        </main>
      </div>
    </div>
  );
}
