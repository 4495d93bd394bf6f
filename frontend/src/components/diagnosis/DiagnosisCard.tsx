// The quick diagnosis card: one page of measured facts in the form its problem calls for
// (vitals, ranked, chain, scorecard, one fact, or the free-form box), with one button that
// hands the problem to the chat. The card has passed the card checks before it gets here;
// every field inside a shape is still read defensively, because the core sends null for
// what it could not measure and a figure can be anything a probe produced.
import "./diagnosis.css";
import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { DiagnosisCard } from "../../lib/diagnosis";
import { Icon } from "./icons";

export interface DiagnosisCardProps {
  card: DiagnosisCard;
  /** The card's main button ("Fix it"). */
  onFix: () => void;
  /** The free-form box's submit, with the trimmed text. */
  onSubmitText: (text: string) => void;
  /** Text the free-form box starts with. */
  initialText?: string | null;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : {});
const objs = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter((x) => typeof x === "object" && x !== null && !Array.isArray(x)) : []);
const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
/** A figure the core could not fill: nothing, blank, or a dash. */
const placeholder = (v: unknown) => {
  const s = typeof v === "number" ? String(v) : (text(v) ?? "").trim();
  return s === "" || s === "—";
};

const TONES = new Set(["ok", "warn", "bad"]);
const toneOf = (v: unknown) => (typeof v === "string" && TONES.has(v) ? v : "neutral");

/** More cells than this would only draw a grey band; the value text still names the count. */
const MAX_CORE_CELLS = 64;
const DEFAULT_CORES = 8;

function Headline({ headline }: { headline: unknown }) {
  const h = obj(headline);
  return (
    <h2 class="dx-headline">
      {text(h.lead)}
      {text(h.accent) && <span class="dx-accent">{text(h.accent)}</span>}
      {text(h.tail)}
    </h2>
  );
}

function GoodNews({ value, label }: { value?: string; label?: string }) {
  if (!label && !value) return null;
  return (
    <p class="dx-good-news">
      <span class="dx-good-check">
        <Icon name="check" size={12} />
      </span>
      <span>
        {value && <strong>{value}</strong>}
        {value && label ? " " : ""}
        {label}
      </span>
    </p>
  );
}

function goodNewsOf(card: Obj) {
  const g = obj(card.goodNews);
  const value = g.value === undefined || g.value === null ? undefined : String(g.value);
  return <GoodNews value={value} label={text(g.label)} />;
}

// --- vitals ---

function MeterRow(props: { label: string; value: string; caption: string; children?: preact.ComponentChildren; id: string }) {
  return (
    <div class="dx-meter-row" data-row={props.id}>
      <div class="dx-meter-head">
        <span class="dx-meter-label">{props.label}</span>
        <span class="dx-meter-value">{props.value}</span>
      </div>
      {props.children}
      <p class="dx-meter-caption">{props.caption}</p>
    </div>
  );
}

function Vitals({ card }: { card: Obj }) {
  const partial = card.partial === true;
  const memory = obj(card.memory);
  const cpu = obj(card.cpu);
  const startup = obj(card.startup);

  const usedGb = num(memory.usedGb);
  const totalGb = num(memory.totalGb);
  const top = obj(memory.topApp);
  const topName = text(top.name)?.trim() || undefined;
  const topGb = num(top.gb);
  const hasTop = topName !== undefined && topGb !== undefined;
  // A total of zero (or a negative figure) measures nothing: no share can be drawn from it.
  const memoryKnown = memory.measure !== "unknown" && usedGb !== undefined && totalGb !== undefined && totalGb > 0 && usedGb >= 0;
  const usedShare = memoryKnown ? Math.min(100, Math.round((usedGb! / totalGb!) * 100)) : 0;
  const topShare = memoryKnown && hasTop ? clamp(Math.round((topGb! / totalGb!) * 100), 0, usedShare) : 0;
  const memoryValue = memoryKnown ? `${usedGb} / ${totalGb} GB` : hasTop ? `${topGb} GB top app` : "Live memory";
  const memoryCaption = hasTop
    ? `${topName} is the biggest draw — ${topGb} GB`
    : memoryKnown
      ? `${usedGb} GB is active right now`
      : "Memory pressure is part of this pass";
  const swap = Object.keys(obj(memory.swap)).length > 0 ? obj(memory.swap) : null;
  const swapGb = swap ? num(swap.usedGb) : undefined;

  const rawCores = num(cpu.cores);
  const cores = rawCores !== undefined && rawCores >= 1 ? Math.round(rawCores) : DEFAULT_CORES;
  const cells = Math.min(cores, MAX_CORE_CELLS);
  const cpuKnown = cpu.measure !== "unknown";
  const pinnedBy = text(cpu.pinnedBy)?.trim() || undefined;
  const pinnedPct = num(cpu.pinnedPct);
  const cpuValue = pinnedBy
    ? pinnedPct !== undefined
      ? `${pinnedPct}% CPU`
      : `1 of ${cores} cores pinned`
    : cpuKnown
      ? `${cores} cores active`
      : partial
        ? "Reading…"
        : "CPU activity";
  const cpuCaption = pinnedBy
    ? `${pinnedBy} is looping in the background`
    : cpuKnown
      ? "No single process is pinning a core"
      : partial
        ? "Still checking what's running"
        : "Process activity is included in the follow-up";
  const pinnedAt = Math.min(2, cells - 1);

  const rawCount = num(startup.count);
  const count = rawCount !== undefined ? Math.max(0, Math.round(rawCount)) : undefined;
  const startupKnown = startup.measure !== "unknown" && count !== undefined;
  const startupValue = startupKnown ? `${count} apps` : partial ? "Reading…" : "Login items";
  const startupCaption = startupKnown
    ? count! > 0
      ? "Launch every time you log in — worth a quick review"
      : "Nothing extra launches at login"
    : partial
      ? "Still counting what launches at login"
      : "Startup load is included in the tune-up pass";
  const startupCells = startupKnown ? Math.min(count!, 16) : 0;
  const plainCells = Math.floor(startupCells * 0.72);

  const reclaimable = num(card.reclaimableGb);

  return (
    <div class="dx-body dx-vitals">
      <MeterRow id="memory" label="Memory" value={memoryValue} caption={memoryCaption}>
        <div class="dx-bar" role="presentation">
          {memoryKnown && topShare > 0 && <span class="dx-bar-top" style={{ width: `${topShare}%` }} />}
          {memoryKnown && usedShare > topShare && <span class="dx-bar-rest" style={{ width: `${usedShare - topShare}%` }} />}
        </div>
        {hasTop && (
          <div class="dx-legend">
            <span>
              <i class="dx-swatch dx-swatch-top" /> {topName}
            </span>
            <span>
              <i class="dx-swatch dx-swatch-rest" /> Everything else
            </span>
          </div>
        )}
        {swap && swapGb !== undefined && (
          <p class={`dx-swap${swap.measure === "warn" ? " dx-tone-warn" : ""}`}>
            {swap.measure === "warn"
              ? `${swapGb} GB has spilled to swap — memory is under pressure`
              : swapGb > 0
                ? `${swapGb} GB has spilled to swap — memory is keeping up`
                : "Nothing has spilled to swap — memory is keeping up"}
          </p>
        )}
      </MeterRow>
      <MeterRow id="cpu" label="CPU" value={cpuValue} caption={cpuCaption}>
        {cpuKnown && (
          <div class="dx-cores" role="presentation" data-cells={cells}>
            {Array.from({ length: cells }, (_, i) => (
              <span key={i} class={`dx-core${pinnedBy && i === pinnedAt ? " pinned" : ""}`} />
            ))}
          </div>
        )}
      </MeterRow>
      <MeterRow id="startup" label="Startup load" value={startupValue} caption={startupCaption}>
        {startupCells > 0 && (
          <div class="dx-startup-cells" role="presentation">
            {Array.from({ length: startupCells }, (_, i) => (
              <span key={i} class={i < plainCells ? "plain" : "soft"} />
            ))}
          </div>
        )}
      </MeterRow>
      {reclaimable !== undefined && <GoodNews value={`${reclaimable} GB`} label="of junk I can also clear — caches, logs, old installers" />}
    </div>
  );
}

// --- ranked ---

const RANKED_ICONS = new Set(["trash", "copy", "harddrive", "package"]);
const DEFAULT_IMPACT = 0.18;

function Ranked({ card }: { card: Obj }) {
  let rows = objs(card.rows);
  if (rows.length === 0) {
    const total = num(card.totalReclaimableGb);
    rows = [
      {
        icon: "harddrive",
        value: total !== undefined ? `${total} GB` : "Storage map",
        label: "System disk status",
        detail: "No obvious junk bucket dominated the scan; I can still inspect large folders safely",
        impact: 0.2,
      },
    ];
  }
  return (
    <div class="dx-body dx-ranked">
      {rows.map((row, i) => {
        const impact = num(row.impact) ?? DEFAULT_IMPACT;
        const width = Math.round(clamp(impact, 0.08, 1) * 100);
        const icon = text(row.icon) ?? "";
        return (
          <div key={i} class="dx-ranked-row">
            <span class="dx-tile-icon">
              <Icon name={RANKED_ICONS.has(icon) ? icon : "harddrive"} />
            </span>
            <div class="dx-ranked-text">
              <div class="dx-ranked-line">
                {row.value !== undefined && row.value !== null && <strong class="dx-ranked-value">{String(row.value)}</strong>}{" "}
                <span class="dx-ranked-label">{text(row.label)}</span>
              </div>
              {text(row.detail) && <p class="dx-ranked-detail">{text(row.detail)}</p>}
              <div class="dx-impact" role="presentation">
                <span class={i === 0 ? "first" : ""} style={{ width: `${width}%` }} />
              </div>
            </div>
          </div>
        );
      })}
      {goodNewsOf(card)}
    </div>
  );
}

// --- chain ---

const NODE_ICONS: Record<string, string> = { mac: "mac", wifi: "wifi", router: "router", dns: "dns", internet: "internet" };
const SECONDARY_ICONS = new Set(["wifi", "router", "harddrive", "cloud"]);
const HOP_STATUSES = new Set(["ok", "warn", "fail"]);

function Chain({ card }: { card: Obj }) {
  const hops = objs(card.hops);
  const verdict = obj(card.verdict);
  const secondary = objs(card.secondary).filter((s) => s.tone !== "unknown" && !placeholder(s.big));
  return (
    <div class="dx-body dx-chain">
      <div class="dx-hops">
        {hops.map((hop, i) => {
          const status = typeof hop.status === "string" && HOP_STATUSES.has(hop.status) ? hop.status : "dim";
          return (
            <Fragment key={i}>
              {i > 0 && <span class={`dx-connector${hops[i - 1].status === "ok" ? " ok" : ""}`} aria-hidden="true" />}
              <div class={`dx-hop hop-${status}`} data-status={status}>
                <span class="dx-hop-tile">
                  <Icon name={NODE_ICONS[text(hop.node) ?? ""] ?? "internet"} size={20} />
                  {status !== "dim" && (
                    <span class="dx-hop-badge">
                      <Icon name={status === "ok" ? "check" : "cross"} size={10} />
                    </span>
                  )}
                </span>
                <span class="dx-hop-label">{text(hop.label)}</span>
              </div>
            </Fragment>
          );
        })}
      </div>
      {text(verdict.explanation) && <p class="dx-explanation">{text(verdict.explanation)}</p>}
      {secondary.length > 0 && (
        <div class="dx-secondary">
          {secondary.map((s, i) => (
            <div key={i} class="dx-secondary-item" data-tone={toneOf(s.tone)}>
              <span class={`dx-tile-icon dx-tone-${toneOf(s.tone)}`}>
                <Icon name={SECONDARY_ICONS.has(text(s.icon) ?? "") ? text(s.icon)! : "harddrive"} />
              </span>
              <div>
                <strong class="dx-big">{String(s.big)}</strong>
                <div class="dx-secondary-label">{text(s.label)}</div>
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

// --- scorecard ---

const SCORE_ICONS = new Set(["shield-alert", "shield-check", "download", "power", "lock"]);

function Scorecard({ card }: { card: Obj }) {
  let rows = objs(card.rows).filter((r) => r.tone !== "unknown" && !placeholder(r.status));
  if (rows.length === 0) {
    rows = [{ icon: "shield-check", label: "Security posture", detail: "Core protections are queued for review in the next step", status: "Review", tone: "warn" }];
  }
  return (
    <div class="dx-body dx-scorecard">
      <ul class="dx-score-rows">
        {rows.map((r, i) => {
          const tone = toneOf(r.tone);
          const icon = text(r.icon) ?? "";
          return (
            <li key={i} class="dx-score-row" data-tone={tone}>
              <span class={`dx-tile-icon dx-tone-${tone}`}>
                <Icon name={SCORE_ICONS.has(icon) ? icon : "shield-alert"} />
              </span>
              <div class="dx-score-text">
                <div class="dx-score-label">{text(r.label)}</div>
                {text(r.detail) && <div class="dx-score-detail">{text(r.detail)}</div>}
              </div>
              <span class={`dx-pill dx-pill-${tone}`}>{String(r.status)}</span>
            </li>
          );
        })}
      </ul>
      {goodNewsOf(card)}
    </div>
  );
}

// --- one fact ---

const UNREAD_LABEL = /couldn'?t read|unknown/i;
const UNREAD_EXPLANATION = /couldn'?t|unknown/i;

function OneFact({ card }: { card: Obj }) {
  const label = text(card.lastBackupLabel) ?? "";
  const explanation = text(card.explanation) ?? "";
  const secondary = objs(card.secondary).filter((s) => s.tone !== "unknown");
  return (
    <div class="dx-body dx-one-fact">
      <div class="dx-fact-tile">
        <span class="dx-fact-icon">
          <Icon name="harddrive" size={26} />
        </span>
        <div>
          <p class="dx-fact-label">{UNREAD_LABEL.test(label) ? "Backup history needs a closer look." : label}</p>
          <p class="dx-fact-explanation">
            {UNREAD_EXPLANATION.test(explanation) ? "I can check Time Machine destinations and cloud coverage from here." : explanation}
          </p>
        </div>
      </div>
      {secondary.length > 0 && (
        <div class="dx-secondary">
          {secondary.map((s, i) => (
            <div key={i} class="dx-secondary-item" data-tone={toneOf(s.tone)}>
              <span class={`dx-tile-icon dx-tone-${toneOf(s.tone)}`}>
                <Icon name={SECONDARY_ICONS.has(text(s.icon) ?? "") ? text(s.icon)! : "harddrive"} />
              </span>
              <div>
                <div class="dx-secondary-label strong">{text(s.label)}</div>
                {text(s.detail) && <div class="dx-secondary-detail">{text(s.detail)}</div>}
              </div>
            </div>
          ))}
        </div>
      )}
      {goodNewsOf(card)}
    </div>
  );
}

// --- free form ---

const CHIP_ICONS: [RegExp, string][] = [
  [/restart|reboot|won't turn|wont turn|shut down|shutdown/, "restart"],
  [/crash|freez|stuck|hang|quit|spinning/, "warning"],
  [/connect|wifi|wi-fi|network|device|bluetooth|internet|drop/, "wifi"],
  [/slow|lag|sluggish|beachball/, "gauge"],
  [/storage|full|disk|space/, "harddrive"],
];

export function chipIcon(chip: string): string {
  const lower = chip.toLowerCase();
  return CHIP_ICONS.find(([pattern]) => pattern.test(lower))?.[1] ?? "question";
}

function FreeForm({ card, onSubmitText, initialText }: { card: Obj; onSubmitText: (text: string) => void; initialText?: string | null }) {
  const [value, setValue] = useState(initialText ?? "");
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => box.current?.focus(), []);
  const blank = value.trim() === "";
  const submit = () => {
    const trimmed = value.trim();
    if (!trimmed) {
      box.current?.focus();
      return;
    }
    onSubmitText(trimmed);
  };
  const chips = (Array.isArray(card.chips) ? card.chips : []).filter((c): c is string => typeof c === "string");
  return (
    <div class="dx-card dx-free-form" data-shape="free_form">
      <span class="dx-chat-mark">
        <Icon name="chat" size={22} />
      </span>
      <Headline headline={card.headline} />
      <p class="dx-free-line">In your own words — however you'd describe it to a friend. I'll read your Mac and take it from there.</p>
      <div class="dx-free-box">
        <textarea
          ref={box}
          rows={2}
          value={value}
          placeholder={text(card.placeholder)}
          aria-label={text(card.placeholder) ?? "Describe the problem"}
          onInput={(e) => setValue(e.currentTarget.value)}
          onKeyDown={(e) => {
            // An input method's Enter picks a candidate; it never sends.
            if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
            e.preventDefault();
            submit();
          }}
        />
        <div class="dx-free-foot">
          <span class="dx-stays">
            <Icon name="lock" size={13} /> Stays on your Mac
          </span>
          <button type="button" class="dx-send" aria-label="Send" style={{ opacity: blank ? 0.55 : 1 }} onClick={submit}>
            <Icon name="send" size={16} />
          </button>
        </div>
      </div>
      {chips.length > 0 && (
        <div class="dx-chips">
          {chips.map((chip, i) => (
            <button
              key={i}
              type="button"
              class="dx-chip"
              onClick={() => {
                setValue(chip);
                box.current?.focus();
              }}
            >
              <Icon name={chipIcon(chip)} size={14} /> {chip}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

// --- the card ---

const BODIES: Record<string, (props: { card: Obj }) => preact.JSX.Element> = {
  vitals: Vitals,
  ranked: Ranked,
  chain: Chain,
  scorecard: Scorecard,
  one_fact: OneFact,
};

export function DiagnosisCardView({ card, onFix, onSubmitText, initialText }: DiagnosisCardProps) {
  const c = card as unknown as Obj;
  if (card.shape === "free_form") return <FreeForm card={c} onSubmitText={onSubmitText} initialText={initialText} />;
  const Body = BODIES[card.shape];
  const headline = card.shape === "chain" ? obj(c.verdict).headline : card.headline;
  return (
    <div class="dx-card" data-shape={card.shape} data-state={card.state} data-partial={card.partial === true ? "true" : undefined}>
      <p class="dx-eyebrow">The diagnosis</p>
      <Headline headline={headline} />
      {Body && <Body card={c} />}
      <button type="button" class="dx-cta" onClick={onFix}>
        {card.cta} <Icon name="arrow" size={16} />
      </button>
      <p class="dx-fine">
        <Icon name="lock" size={12} /> Preliminary scan · nothing changes without your OK
      </p>
    </div>
  );
}
