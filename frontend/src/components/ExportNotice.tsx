// Where an exported conversation went, or why it could not be saved. The page hands the file
// to the window as a download; the host saves it in the user's Downloads folder under a name
// no other file there has, and answers with "download-finished" (the path) or
// "download-failed" (the reason). The notice stays until the user dismisses it or the next
// export replaces it.
import { signal } from "@preact/signals";
import { t } from "../i18n/i18n";
import { useListen } from "../lib/useListen";

export type ExportNote = { kind: "saved"; path: string } | { kind: "failed"; error: string };

export const exportNote = signal<ExportNote | null>(null);

export function showExportError(error: unknown): void {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  exportNote.value = { kind: "failed", error: text };
}

export function ExportNotice() {
  useListen<{ path?: unknown }>("download-finished", (e) => {
    const path = e.payload?.path;
    if (typeof path === "string" && path) exportNote.value = { kind: "saved", path };
  });
  useListen<{ error?: unknown }>("download-failed", (e) => {
    const error = e.payload?.error;
    showExportError(typeof error === "string" && error ? error : "unknown error");
  });
  const note = exportNote.value;
  if (!note) return null;
  return (
    <div class={note.kind === "saved" ? "export-notice" : "export-notice failed"} role={note.kind === "saved" ? "status" : "alert"}>
      <p>{note.kind === "saved" ? t("sidebar.exported", { path: note.path }) : t("sidebar.exportFailed", { error: note.error })}</p>
      <button type="button" class="btn btn-quiet" onClick={() => (exportNote.value = null)}>
        {t("outage.dismiss")}
      </button>
    </div>
  );
}
