// The knowledge screen: the shipped and synced playbooks, the user's own, and the notes Tolk
// wrote about this computer, in three tabs with a search, a grid or list layout, an entry
// reader and, in the list, delete with a confirmation. A playbook that comes from the app,
// the server or a fleet is not offered for deletion: it would only come back.
// The view is created afresh each time the shell shows it, so every visit starts from a
// freshly loaded list on the first tab with an empty search.
import "../styles/knowledge.css";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { t } from "../i18n/i18n";
import { deleteKnowledgeFile, listKnowledge, readKnowledgeFile } from "../lib/commands";
import {
  PLATFORM_NAMES,
  blocksOf,
  canDelete,
  isPlaybook,
  knowledgeItems,
  matchesSearch,
  onTab,
  parsePlaybook,
  shownIcon,
  shownTitle,
  spansOf,
  type KnowledgeItem,
  type KnowledgeTab,
} from "../lib/knowledgeText";
import { isOpenableUrl, openExternal } from "../lib/links";
import { setActiveView, startNewProblem } from "../state/session";

type Layout = "grid" | "list";

const TABS: [KnowledgeTab, string][] = [
  ["builtin", "knowledgePanel.builtin"],
  ["yours", "knowledgePanel.yourPlaybooks"],
  ["learned", "knowledgePanel.tolkLearned"],
];

function newKnowledge(): void {
  setActiveView("chat");
  startNewProblem("learn").catch((error) => console.error("[knowledge] new knowledge failed", error));
}

function Spans({ text }: { text: string }) {
  return (
    <>
      {spansOf(text).map((s, i) => {
        if (s.kind === "bold") return <strong key={i}>{s.text}</strong>;
        if (s.kind === "code") return <code key={i}>{s.text}</code>;
        if (s.kind === "link" && isOpenableUrl(s.url)) {
          return (
            <a
              key={i}
              href={s.url}
              target="_blank"
              rel="noreferrer"
              onClick={(e) => {
                e.preventDefault();
                void openExternal(s.url);
              }}
            >
              {s.text}
            </a>
          );
        }
        return <span key={i}>{s.text}</span>;
      })}
    </>
  );
}

function Lines({ lines }: { lines: string[] }) {
  return (
    <div class="kn-lines">
      {blocksOf(lines).map((b, i) => {
        if (b.kind === "code") return <pre key={i}>{b.text}</pre>;
        if (b.kind === "quote")
          return (
            <blockquote key={i}>
              <Spans text={b.text} />
            </blockquote>
          );
        if (b.kind === "bullets")
          return (
            <ul key={i}>
              {b.items.map((item, j) => (
                <li key={j}>
                  <Spans text={item} />
                </li>
              ))}
            </ul>
          );
        return (
          <p key={i}>
            <Spans text={b.text} />
          </p>
        );
      })}
    </div>
  );
}

const hasContent = (lines: string[]) => lines.some((l) => l.trim() !== "");

function PlaybookView({ item, text }: { item: KnowledgeItem; text: string }) {
  const book = parsePlaybook(text, { emoji: item.emoji, description: item.description });
  const first = (kind: string) => book.sections.find((s) => s.kind === kind && hasContent(s.lines));
  const trigger = first("trigger");
  const quick = first("quickCheck");
  const caveats = first("caveats");
  const plain = book.sections.filter((s) => s.kind === "plain" && !s.heading.toLowerCase().includes("fix path"));
  const steps = book.steps.length;
  return (
    <article class="kn-playbook">
      <header class="kn-pb-header">
        {book.emoji && (
          <span class="kn-pb-emoji" aria-hidden="true">
            {book.emoji}
          </span>
        )}
        <div>
          <h1>{book.title || shownTitle(item)}</h1>
          {book.description && <p class="kn-pb-description">{book.description}</p>}
          <div class="kn-pills">
            {book.platform && <span class="kn-pill">{PLATFORM_NAMES[book.platform] ?? book.platform}</span>}
            {steps > 0 && <span class="kn-pill">{`${steps} step${steps === 1 ? "" : "s"}`}</span>}
            {book.author && <span class="kn-pill">{book.author}</span>}
            {book.lastReviewed && <span class="kn-pill">{`reviewed ${book.lastReviewed}`}</span>}
          </div>
        </div>
      </header>
      {trigger && (
        <section class="kn-pb-section">
          <h2>Activates when</h2>
          <Lines lines={trigger.lines} />
        </section>
      )}
      {quick && (
        <section class="kn-pb-section">
          <h2>Quick check</h2>
          <Lines lines={quick.lines} />
        </section>
      )}
      {steps > 0 && (
        <section class="kn-pb-section">
          <h2>Procedure</h2>
          <ol class="kn-steps">
            {book.steps.map((s, i) => (
              <li key={i} class="kn-step">
                <span class="kn-step-number">{Number.isFinite(s.number) ? s.number : i + 1}</span>
                <div>
                  <h3>{s.title}</h3>
                  <Lines lines={s.lines} />
                </div>
              </li>
            ))}
          </ol>
        </section>
      )}
      {caveats && (
        <section class="kn-pb-section kn-caveats">
          <h2>
            <span aria-hidden="true">⚠</span> Caveats
          </h2>
          <Lines lines={caveats.lines} />
        </section>
      )}
      {plain.map((s, i) => (
        <section key={i} class="kn-pb-section kn-box">
          <h2>{s.heading}</h2>
          <Lines lines={s.lines} />
        </section>
      ))}
    </article>
  );
}

function EntryReader({ item, text, onBack }: { item: KnowledgeItem; text: string; onBack: () => void }) {
  return (
    <section class="view kn-view" data-mount="knowledge" aria-label={shownTitle(item)}>
      <button type="button" class="link-button kn-back" onClick={onBack}>
        ← {t("knowledgePanel.backToKnowledge")}
      </button>
      {isPlaybook(item) ? (
        <PlaybookView item={item} text={text} />
      ) : (
        <article class="kn-note">
          <h1 class="visually-hidden">{shownTitle(item)}</h1>
          <p class="kn-note-path">{item.path}</p>
          <pre class="kn-note-text">{text}</pre>
        </article>
      )}
    </section>
  );
}

function Row({
  item,
  confirming,
  onOpen,
  onAsk,
  onCancel,
  onDelete,
}: {
  item: KnowledgeItem;
  confirming: boolean;
  onOpen: () => void;
  onAsk: () => void;
  onCancel: () => void;
  onDelete: () => void;
}) {
  const title = shownTitle(item);
  return (
    <li class={`kn-row${confirming ? " confirming" : ""}`} data-path={item.path}>
      <button type="button" class="kn-row-open" onClick={onOpen}>
        <span class="kn-icon" aria-hidden="true">
          {shownIcon(item)}
        </span>
        <span class="kn-row-text">
          <span class="kn-title">{title}</span>
          {item.description && <span class="kn-description">{item.description}</span>}
        </span>
      </button>
      <div class="kn-row-actions">
        {!canDelete(item) ? (
          <span class="kn-kept" title={t("knowledgePanel.cannotDeleteWhy")}>
            {t("knowledgePanel.cannotDelete")}
          </span>
        ) : confirming ? (
          <>
            <button type="button" class="btn btn-small kn-confirm" onClick={onDelete}>
              {t("knowledgePanel.confirm")}
            </button>
            <button type="button" class="btn btn-small" onClick={onCancel}>
              {t("knowledgePanel.cancel")}
            </button>
          </>
        ) : (
          <button type="button" class="btn btn-small btn-quiet kn-delete" title={t("knowledgePanel.delete")} aria-label={`${t("knowledgePanel.delete")} ${title}`} onClick={onAsk}>
            {t("knowledgePanel.delete")}
          </button>
        )}
      </div>
    </li>
  );
}

export function KnowledgeView() {
  const [items, setItems] = useState<KnowledgeItem[] | null>(null);
  const [open, setOpen] = useState<{ item: KnowledgeItem; text: string } | null>(null);
  const [tab, setTab] = useState<KnowledgeTab>("builtin");
  const [search, setSearch] = useState("");
  const [layout, setLayout] = useState<Layout>("grid");
  const [confirming, setConfirming] = useState<ReadonlySet<string>>(new Set());
  const searchField = useRef<HTMLInputElement>(null);
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    listKnowledge().then(
      (answer) => setItems(knowledgeItems(answer)),
      (error) => console.error("Failed to load knowledge:", error),
    );
  }, []);

  // Cmd/Ctrl+F searches the list instead of the page, while the list is what shows.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey) || e.altKey || e.key.toLowerCase() !== "f" || openRef.current) return;
      if (!searchField.current) return;
      e.preventDefault();
      searchField.current.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const shown = useMemo(() => (items ?? []).filter((i) => onTab(i, tab) && matchesSearch(i, search)), [items, tab, search]);

  const openEntry = (item: KnowledgeItem) => {
    readKnowledgeFile(item.path).then(
      (text) => setOpen({ item, text: typeof text === "string" ? text : "" }),
      (error) => console.error("Failed to read knowledge file:", error),
    );
  };
  const setAsking = (path: string, on: boolean) =>
    setConfirming((before) => {
      const next = new Set(before);
      if (on) next.add(path);
      else next.delete(path);
      return next;
    });
  const remove = (item: KnowledgeItem) => {
    deleteKnowledgeFile(item.path).then(
      () => {
        // A folder playbook goes with its modules, as the core removes them together.
        const parts = item.path.split("/");
        const folder = isPlaybook(item) && parts.length === 3 && parts[2] === "playbook.md" ? `${parts[0]}/${parts[1]}/` : null;
        setItems((before) => (before ?? []).filter((i) => i.path !== item.path && !(folder && i.path.startsWith(folder))));
        setAsking(item.path, false);
        if (openRef.current?.item.path === item.path) setOpen(null);
      },
      (error) => console.error("Failed to delete knowledge file:", error),
    );
  };

  if (open) return <EntryReader item={open.item} text={open.text} onBack={() => setOpen(null)} />;

  if (items !== null && items.length === 0) {
    return (
      <section class="view kn-view kn-empty" data-mount="knowledge" aria-labelledby="knowledge-title">
        <h1 id="knowledge-title">{t("knowledgePanel.noKnowledge")}</h1>
        <p class="empty-state">{t("knowledgePanel.noKnowledgeDesc")}</p>
        <button type="button" class="btn btn-primary" onClick={newKnowledge}>
          {t("knowledgePanel.newKnowledge")}
        </button>
      </section>
    );
  }

  const count = items?.length ?? 0;
  const blankSearch = search.trim() === "";
  return (
    <section class="view kn-view" data-mount="knowledge" aria-labelledby="knowledge-title">
      <header class="kn-header">
        <div>
          <h1 id="knowledge-title">{t("knowledgePanel.title")}</h1>
          <p class="kn-count">{t("knowledgePanel.fileCount", { count })}</p>
        </div>
        <button type="button" class="btn btn-primary" onClick={newKnowledge}>
          {t("knowledgePanel.newKnowledge")}
        </button>
      </header>
      <div class="kn-search">
        <input
          ref={searchField}
          type="search"
          value={search}
          placeholder="Search playbooks..."
          aria-label="Search playbooks"
          onInput={(e) => setSearch(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key !== "Escape") return;
            e.preventDefault();
            setSearch("");
            e.currentTarget.blur();
          }}
        />
        {search !== "" && (
          <button type="button" class="kn-search-clear" aria-label="Clear search" onClick={() => setSearch("")}>
            ×
          </button>
        )}
      </div>
      <div class="kn-bar">
        <div class="kn-tabs" role="tablist">
          {TABS.map(([id, key]) => (
            <button key={id} type="button" role="tab" id={`kn-tab-${id}`} aria-selected={tab === id} class={`kn-tab${tab === id ? " selected" : ""}`} onClick={() => setTab(id)}>
              {t(key)}
            </button>
          ))}
        </div>
        <div class="kn-layouts">
          {(["grid", "list"] as const).map((l) => (
            <button
              key={l}
              type="button"
              class={`icon-button kn-layout${layout === l ? " selected" : ""}`}
              title={l === "grid" ? "Grid view" : "List view"}
              aria-label={l === "grid" ? "Grid view" : "List view"}
              aria-pressed={layout === l}
              onClick={() => setLayout(l)}
            >
              <span aria-hidden="true">{l === "grid" ? "▦" : "☰"}</span>
            </button>
          ))}
        </div>
      </div>
      <div class="kn-body" role="tabpanel" aria-labelledby={`kn-tab-${tab}`}>
        {shown.length === 0 ? (
          blankSearch ? (
            <p class="empty-state">{t("knowledgePanel.noEntries")}</p>
          ) : (
            <p class="empty-state">
              No results for “{search}”{" "}
              <button type="button" class="link-button" onClick={() => setSearch("")}>
                Clear search
              </button>
            </p>
          )
        ) : layout === "grid" ? (
          <div class="kn-grid">
            {shown.map((item) => (
              <button key={item.path} type="button" class="kn-card" data-path={item.path} onClick={() => openEntry(item)}>
                <span class="kn-banner" aria-hidden="true">
                  {shownIcon(item)}
                </span>
                <span class="kn-title">{shownTitle(item)}</span>
                {item.description && <span class="kn-description">{item.description}</span>}
              </button>
            ))}
          </div>
        ) : (
          <>
            {tab === "builtin" && <p class="kn-kept-line">{t("knowledgePanel.cannotDeleteWhy")}</p>}
            <ul class="kn-list">
              {shown.map((item) => (
                <Row
                  key={item.path}
                  item={item}
                  confirming={confirming.has(item.path)}
                  onOpen={() => openEntry(item)}
                  onAsk={() => setAsking(item.path, true)}
                  onCancel={() => setAsking(item.path, false)}
                  onDelete={() => remove(item)}
                />
              ))}
            </ul>
          </>
        )}
      </div>
    </section>
  );
}
