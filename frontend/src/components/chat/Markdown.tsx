// Draws model-written Markdown: the block form for message bodies and other long texts, the
// inline form for one-paragraph labels. Raw HTML is never interpreted (it shows as text),
// links leave the page only through the system opener, and the model's habits (underscores
// in file names, a star glued to a word, status emoji) are drawn as the reader expects.
import MarkdownIt from "markdown-it";
import type Token from "markdown-it/lib/token.mjs";
import { Fragment, type ComponentChildren, type JSX } from "preact";
import { memo } from "preact/compat";
import { isOpenableUrl, openExternal } from "../../lib/links";
import { prepareBlock, prepareInline } from "../../lib/markdown/prepare";

// Switched off in both: raw HTML, backslash escapes (and with them the backslash hard
// break), indented code and underlined headings.
const COMMON_OFF = ["html_block", "html_inline", "escape", "code", "lheading"];

const blockParser = new MarkdownIt("commonmark", { html: false, linkify: false })
  .enable(["table", "strikethrough"])
  .disable(COMMON_OFF);
const inlineParser = new MarkdownIt("commonmark", { html: false, linkify: false })
  .enable(["strikethrough"])
  .disable([...COMMON_OFF, "list", "hr", "heading", "blockquote", "fence", "reference"]);

export interface MdNode {
  type: string;
  tag: string;
  markup: string;
  content: string;
  attrs: Record<string, string>;
  children: MdNode[];
}

// Paragraphs of tight lists are drawn without a paragraph box.
function node(t: Token, type = t.hidden && t.type === "paragraph_open" ? "tight" : t.type.replace(/_open$/, "")): MdNode {
  return {
    type,
    tag: t.tag,
    markup: t.markup,
    content: t.content,
    attrs: Object.fromEntries(t.attrs ?? []),
    children: [],
  };
}

function build(tokens: Token[]): MdNode[] {
  const root: MdNode = { type: "root", tag: "", markup: "", content: "", attrs: {}, children: [] };
  const stack = [root];
  for (const t of tokens) {
    const top = stack[stack.length - 1];
    if (t.nesting === 1) {
      const n = node(t);
      top.children.push(n);
      stack.push(n);
    } else if (t.nesting === -1) {
      stack.pop();
    } else if (t.type === "inline") {
      top.children.push(...build(t.children ?? []));
    } else if (t.type === "image") {
      top.children.push({ ...node(t), content: t.content || (t.children ?? []).map((c) => c.content).join("") });
    } else {
      top.children.push(node(t));
    }
  }
  return root.children;
}

const text = (content: string): MdNode => ({ type: "text", tag: "", markup: "", content, attrs: {}, children: [] });

const firstChar = (n: MdNode | undefined): string => (n?.type === "text" ? n.content[0] ?? "" : "");
const lastChar = (n: MdNode | undefined): string => (n?.type === "text" ? n.content[n.content.length - 1] ?? "" : "");
const WORD = /[\p{L}\p{N}_]/u;

function gluedStar(before: string, after: string, afterNext: string): boolean {
  if (WORD.test(before) || /[/.~\\]/.test(before)) return true;
  if (WORD.test(after) || /[/\\]/.test(after)) return true;
  return after === "." && WORD.test(afterNext);
}

const STATUS = /(✅|❌|⚠|ℹ)\uFE0F?/gu;
export const STATUS_BADGES: Record<string, { mark: string; tone: string }> = {
  "✅": { mark: "✓", tone: "ok" },
  "❌": { mark: "✗", tone: "error" },
  "⚠": { mark: "!", tone: "pending" },
  ℹ: { mark: "i", tone: "info" },
};

function splitStatus(n: MdNode): MdNode[] {
  const out: MdNode[] = [];
  let last = 0;
  for (const m of n.content.matchAll(STATUS)) {
    if (m.index > last) out.push(text(n.content.slice(last, m.index)));
    out.push({ ...text(m[1]), type: "status" });
    last = m.index + m[0].length;
  }
  if (last === 0) return [n];
  if (last < n.content.length) out.push(text(n.content.slice(last)));
  return out;
}

function startsWithStatus(item: MdNode): boolean {
  let first = item.children.find((c) => !(c.type === "text" && c.content.trim() === ""));
  if (first?.type === "paragraph" || first?.type === "tight") first = first.children[0];
  return first?.type === "status";
}

/** Undoes emphasis the model did not mean, draws status marks and marks status lists. */
export function adjust(nodes: MdNode[], inCode = false, inCell = false): MdNode[] {
  const out: MdNode[] = [];
  for (let i = 0; i < nodes.length; i++) {
    const n = nodes[i];
    const cell = inCell || n.type === "th" || n.type === "td";
    if (n.type === "em" || n.type === "strong") {
      const underscores = n.markup.startsWith("_");
      const glued =
        n.type === "em" &&
        n.markup === "*" &&
        gluedStar(lastChar(out[out.length - 1] ?? nodes[i - 1]), firstChar(nodes[i + 1]), nodes[i + 1]?.content[1] ?? "");
      if (underscores || glued) {
        out.push(text(n.markup), ...adjust(n.children, inCode, cell), text(n.markup));
        continue;
      }
    }
    if (n.type === "text") {
      const content = cell ? n.content.replace(/\\\|/g, "|") : n.content;
      out.push(...(inCode ? [{ ...n, content }] : splitStatus({ ...n, content })));
      continue;
    }
    const children = adjust(n.children, inCode || n.type === "code_inline" || n.type === "fence", cell);
    const adjusted = { ...n, children };
    if ((n.type === "bullet_list" || n.type === "ordered_list") && children.length > 0 && children.every(startsWithStatus)) {
      adjusted.type = "status_list";
    }
    out.push(adjusted);
  }
  // Text pieces split apart above are joined again so later neighbours see whole words.
  return out.reduce<MdNode[]>((acc, n) => {
    const prev = acc[acc.length - 1];
    if (prev && prev.type === "text" && n.type === "text") acc[acc.length - 1] = text(prev.content + n.content);
    else acc.push(n);
    return acc;
  }, []);
}

export function parseBlock(source: string): MdNode[] {
  return adjust(build(blockParser.parse(prepareBlock(source), {})));
}

export function parseInline(source: string): MdNode[] {
  return adjust(build(inlineParser.parse(prepareInline(source), {})));
}

function Link({ href, children }: { href: string; children: ComponentChildren }) {
  if (!href || !isOpenableUrl(href)) return <>{children}</>;
  return (
    <a
      href={href}
      target="_blank"
      rel="noreferrer noopener"
      class="md-link"
      onClick={(e) => {
        e.preventDefault();
        void openExternal(href);
      }}
    >
      {children}
    </a>
  );
}

function StatusBadge({ mark }: { mark: string }) {
  const badge = STATUS_BADGES[mark];
  return (
    <span class={`md-status md-status-${badge.tone}`} aria-label={mark}>
      {badge.mark}
    </span>
  );
}

interface DrawOptions {
  inline: boolean;
  links: boolean;
  inCode: boolean;
}

// Plain calls rather than one component per node: a long conversation has tens of
// thousands of nodes, and a component each costs more than the element it draws.
function drawAll(nodes: MdNode[], o: DrawOptions): JSX.Element[] {
  const out: JSX.Element[] = [];
  nodes.forEach((n, i) => {
    if (o.inline && n.type === "paragraph" && i > 0) out.push(<br key={`pb${i}`} />);
    out.push(<Fragment key={i}>{draw(n, o)}</Fragment>);
  });
  return out;
}

function draw(n: MdNode, o: DrawOptions): JSX.Element {
  const kids = () => drawAll(n.children, o);
  switch (n.type) {
    case "text":
      return <>{n.content}</>;
    case "status":
      return <StatusBadge mark={n.content} />;
    case "softbreak":
    case "hardbreak":
      return <br />;
    case "tight":
      return <>{kids()}</>;
    case "paragraph":
      return o.inline ? <>{kids()}</> : <p class="md-p">{kids()}</p>;
    case "heading": {
      const level = Number(n.tag.slice(1));
      const size = level === 1 ? "md-h-large" : level === 2 ? "md-h-normal" : "md-h-small";
      const Tag = n.tag as "h1";
      return <Tag class={`md-h ${size}`}>{kids()}</Tag>;
    }
    case "strong":
      return <strong>{kids()}</strong>;
    case "em":
      return <em>{kids()}</em>;
    case "s":
      return <s>{kids()}</s>;
    case "code_inline":
      return <code class={o.inCode ? undefined : "md-code"}>{n.content}</code>;
    case "fence":
      return (
        <pre class="md-pre">
          <code>{n.content}</code>
        </pre>
      );
    case "link":
      return o.links ? <Link href={n.attrs.href}>{kids()}</Link> : <>{kids()}</>;
    case "image":
      return <>{n.content}</>;
    case "blockquote":
      return <blockquote class="md-quote">{kids()}</blockquote>;
    case "hr":
      return <hr class="md-hr" />;
    case "bullet_list":
      return <ul class="md-list">{kids()}</ul>;
    case "ordered_list": {
      const start = n.attrs.start ? Number(n.attrs.start) : undefined;
      return (
        <ol class="md-list" start={start}>
          {kids()}
        </ol>
      );
    }
    case "status_list":
      return (
        <ul class="md-status-list">
          {n.children.map((item, i) => (
            <li key={i} class="md-status-row">
              {drawAll(item.children.flatMap((c) => (c.type === "paragraph" || c.type === "tight" ? c.children : [c])), o)}
            </li>
          ))}
        </ul>
      );
    case "list_item":
      return <li>{kids()}</li>;
    case "table":
      return (
        <div class="md-table-wrap">
          <table class="md-table">{kids()}</table>
        </div>
      );
    case "thead":
      return <thead>{kids()}</thead>;
    case "tbody":
      return <tbody>{kids()}</tbody>;
    case "tr":
      return <tr>{kids()}</tr>;
    case "th":
      return <th style={n.attrs.style}>{kids()}</th>;
    case "td":
      return <td style={n.attrs.style}>{kids()}</td>;
    default:
      // Anything the inline form does not draw is replaced by its content.
      return n.content && n.children.length === 0 ? <>{n.content}</> : <>{kids()}</>;
  }
}

/** The block renderer. */
export const Markdown = memo(function Markdown({ text, class: cls }: { text: string; class?: string }) {
  return <div class={cls ? `md ${cls}` : "md"}>{drawAll(parseBlock(text), { inline: false, links: true, inCode: false })}</div>;
});

/** The inline renderer; with `links` false, links show as their text. */
export const InlineMarkdown = memo(function InlineMarkdown({ text, links = true }: { text: string; links?: boolean }) {
  return <>{drawAll(parseInline(text), { inline: true, links, inCode: false })}</>;
});
