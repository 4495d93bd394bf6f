// The session history in the sidebar: newest first, grouped by day, reloaded while the
// sidebar is open. A row switches to its session; its context menu renames, marks resolved,
// exports or deletes it. Every failure only prints its console line.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { switchToProblem } from "../../chat/controller";
import { DAY_GROUPS, dayGroup, exportFileName, isAwaiting, rowTime, type DayGroup } from "../../chat/history";
import { currentLocale, t } from "../../i18n/i18n";
import { deleteSession, exportSession, listSessions, markResolved, renameSession } from "../../lib/commands";
import type { SessionRecord } from "../../lib/types";
import { exportNote, showExportError } from "../ExportNotice";
import {
  pastSessions,
  patchPastSession,
  removePastSession,
  sessionId,
  setActiveView,
  setPastSessions,
  sidebarOpen,
  unreadSessionIds,
} from "../../state/session";

export const HISTORY_REFRESH_MS = 5_000;

async function loadHistory(): Promise<void> {
  try {
    const list = await listSessions();
    if (Array.isArray(list)) setPastSessions(list);
  } catch (error) {
    console.error("Failed to load session history:", error);
  }
}

// The window saves the file itself and says where (see ExportNotice).
function download(text: string, name: string): void {
  exportNote.value = null;
  const url = URL.createObjectURL(new Blob([text], { type: "text/markdown" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

interface MenuState {
  session: SessionRecord;
  x: number;
  y: number;
  confirmDelete: boolean;
  /** Where the focus goes back to when the menu closes from the keyboard. */
  returnTo: HTMLElement | null;
}

const MENU_MARGIN = 8;
// The core refuses a longer title; the field stops there instead of failing on save.
const TITLE_MAX_CHARS = 200;

/** Where a menu of this size opens for a pointer at (x, y), kept inside the window. */
export function menuPlace(x: number, y: number, width: number, height: number, viewWidth: number, viewHeight: number) {
  let left = x + width + MENU_MARGIN > viewWidth ? x - width : x;
  let top = y + height + MENU_MARGIN > viewHeight ? y - height : y;
  left = Math.max(MENU_MARGIN, Math.min(left, viewWidth - width - MENU_MARGIN));
  top = Math.max(MENU_MARGIN, Math.min(top, viewHeight - height - MENU_MARGIN));
  return { left, top };
}

function ContextMenu({ menu, close, rename }: { menu: MenuState; close: () => void; rename: (id: string) => void }) {
  const [confirm, setConfirm] = useState(menu.confirmDelete);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        close();
        menu.returnTo?.focus();
        return;
      }
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      const items = [...(box.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
      if (items.length === 0) return;
      e.preventDefault();
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.key === "ArrowDown" ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
      items[next].focus();
    };
    window.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [close, menu.returnTo]);
  // The first item takes the focus when the menu opens and when it turns into the confirmation.
  useEffect(() => {
    box.current?.querySelector<HTMLElement>("button")?.focus();
  }, [confirm]);
  // The menu stays inside the window: near the bottom edge it opens above the pointer, near
  // the right edge to its left, and it never starts off the top or left edge.
  const [place, setPlace] = useState({ left: menu.x, top: menu.y });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const { width, height } = el.getBoundingClientRect();
    setPlace(menuPlace(menu.x, menu.y, width, height, window.innerWidth, window.innerHeight));
  }, [menu.x, menu.y, confirm]);
  const s = menu.session;
  const run = (action: () => Promise<void>) => () => {
    close();
    menu.returnTo?.focus();
    void action();
  };
  return (
    <div ref={box} class="context-menu" role="menu" style={{ left: `${place.left}px`, top: `${place.top}px` }}>
      {confirm ? (
        <>
          <button
            type="button"
            role="menuitem"
            class="danger-text"
            onClick={run(async () => {
              try {
                await deleteSession(s.id);
                removePastSession(s.id);
              } catch (error) {
                console.error("Failed to delete session:", error);
              }
            })}
          >
            {t("sidebar.confirm")}
          </button>
          <button type="button" role="menuitem" onClick={() => setConfirm(false)}>
            {t("sidebar.cancel")}
          </button>
        </>
      ) : (
        <>
          <button type="button" role="menuitem" onClick={run(async () => rename(s.id))}>
            {t("sidebar.rename")}
          </button>
          {s.resolved !== true && (
            <button
              type="button"
              role="menuitem"
              onClick={run(async () => {
                try {
                  await markResolved(s.id, true);
                  patchPastSession(s.id, { resolved: true });
                } catch (error) {
                  console.error("Failed to update session:", error);
                }
              })}
            >
              {t("sidebar.markResolved")}
            </button>
          )}
          <button
            type="button"
            role="menuitem"
            onClick={run(async () => {
              try {
                download(await exportSession(s.id), exportFileName(s.title));
              } catch (error) {
                console.error("Failed to export session:", error);
                showExportError(error);
              }
            })}
          >
            {t("sidebar.export")}
          </button>
          <hr />
          <button type="button" role="menuitem" class="danger-text" onClick={() => setConfirm(true)}>
            {t("sidebar.delete")}
          </button>
        </>
      )}
    </div>
  );
}

function RenameField({ session, done }: { session: SessionRecord; done: () => void }) {
  const input = useRef<HTMLInputElement>(null);
  const finished = useRef(false);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const save = () => {
    if (finished.current) return;
    finished.current = true;
    const title = (input.current?.value ?? "").trim();
    done();
    if (!title) return;
    renameSession(session.id, title).then(
      () => patchPastSession(session.id, { title }),
      (error) => console.error("Failed to rename session:", error),
    );
  };
  return (
    <input
      ref={input}
      class="history-rename"
      aria-label={t("sidebar.rename")}
      maxLength={TITLE_MAX_CHARS}
      defaultValue={session.title ?? ""}
      onKeyDown={(e) => {
        if (e.key === "Enter") save();
        if (e.key === "Escape") {
          finished.current = true;
          done();
        }
      }}
      onBlur={save}
    />
  );
}

function Row({ s, group, now, onMenu, editing, endEdit }: {
  s: SessionRecord;
  group: DayGroup;
  now: number;
  onMenu: (x: number, y: number, returnTo: HTMLElement | null) => void;
  editing: boolean;
  endEdit: () => void;
}) {
  const current = s.id === sessionId.value;
  const waiting = isAwaiting(s.awaiting_since, now);
  const unread = unreadSessionIds.value.includes(s.id);
  const title = s.title || t("sidebar.untitled");
  const more = useRef<HTMLButtonElement>(null);
  if (editing) {
    return (
      <li class="history-item editing">
        <RenameField session={s} done={endEdit} />
      </li>
    );
  }
  const open = () => {
    setActiveView("chat");
    void switchToProblem(s.id);
  };
  // The same menu opens from the pointer's secondary click, the keyboard's menu key and the
  // row's own "⋯" button.
  const menuAtButton = () => {
    const r = more.current?.getBoundingClientRect();
    onMenu(r ? r.left : 0, r ? r.bottom : 0, more.current);
  };
  return (
    <li
      class={current ? "history-item active" : "history-item"}
      data-session-id={s.id}
      onContextMenu={(e) => {
        e.preventDefault();
        if (e.clientX === 0 && e.clientY === 0) menuAtButton();
        else onMenu(e.clientX, e.clientY, more.current);
      }}
    >
      <button type="button" class="history-open" aria-current={current ? "true" : undefined} onClick={open}>
        <span class={waiting || unread ? "history-name ellipsis strong" : "history-name ellipsis"}>{title}</span>
        <span class={waiting ? "history-sub action-text" : "history-sub muted"}>
          {waiting ? t("sidebar.waiting") : rowTime(s.created_at, group, currentLocale())}
          {s.resolved === true && (
            <span class="resolved-check" aria-hidden="true">
              {" "}
              ✓
            </span>
          )}
        </span>
      </button>
      {waiting ? (
        <span class="dot dot-waiting" aria-hidden="true" />
      ) : unread ? (
        <span class="dot dot-unread" role="img" aria-label={t("sidebar.newActivity")} />
      ) : null}
      <button
        ref={more}
        type="button"
        class="history-more"
        aria-label={t("sidebar.rowMenu", { title })}
        title={t("sidebar.menu")}
        aria-haspopup="menu"
        onClick={menuAtButton}
      >
        <span aria-hidden="true">⋯</span>
      </button>
    </li>
  );
}

export function SessionHistory() {
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  const open = sidebarOpen.value;
  const current = sessionId.value;

  useEffect(() => {
    if (!open) return;
    void loadHistory();
    const timer = setInterval(() => void loadHistory(), HISTORY_REFRESH_MS);
    return () => clearInterval(timer);
  }, [open, current]);

  const sessions = pastSessions.value;
  if (sessions.length === 0) return <p class="history-empty">{t("sidebar.historyEmpty")}</p>;
  const nowDate = new Date();
  const now = nowDate.getTime();
  const groups = new Map<DayGroup, SessionRecord[]>();
  for (const s of sessions) {
    const g = dayGroup(s.created_at, nowDate);
    groups.set(g, [...(groups.get(g) ?? []), s]);
  }
  return (
    <>
      {DAY_GROUPS.filter((g) => groups.has(g)).map((g) => (
        <div key={g} class="history-group">
          <h3 class="history-group-title">{t("sidebar." + g)}</h3>
          <ul class="history-list">
            {groups.get(g)!.map((s) => (
              <Row
                key={s.id}
                s={s}
                group={g}
                now={now}
                editing={editing === s.id}
                endEdit={() => setEditing(null)}
                onMenu={(x, y, returnTo) => setMenu({ session: s, x, y, confirmDelete: false, returnTo })}
              />
            ))}
          </ul>
        </div>
      ))}
      {menu && <ContextMenu menu={menu} close={closeMenu} rename={setEditing} />}
    </>
  );
}
