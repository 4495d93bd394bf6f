// Card text from the model, drawn as text: paragraphs, line breaks, bullet lists, bold,
// italics and code spans. Everything is a text node — no markup, script or style the model
// writes ever reaches the page, and links show as their words only.
import type { JSX } from "preact";

type Node = string | JSX.Element;

const INLINE = /(\*\*[^*]+\*\*|__[^_]+__|\*[^*\s][^*]*\*|`[^`]+`|\[[^\]]+\]\([^)]*\))/g;

export function inline(text: string): Node[] {
  const out: Node[] = [];
  let last = 0;
  for (const m of text.matchAll(INLINE)) {
    if (m.index! > last) out.push(text.slice(last, m.index));
    const tok = m[0];
    const key = out.length;
    if (tok.startsWith("**") || tok.startsWith("__")) out.push(<strong key={key}>{tok.slice(2, -2)}</strong>);
    else if (tok.startsWith("`")) out.push(<code key={key}>{tok.slice(1, -1)}</code>);
    else if (tok.startsWith("[")) out.push(tok.slice(1, tok.indexOf("]")));
    else out.push(<em key={key}>{tok.slice(1, -1)}</em>);
    last = m.index! + tok.length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

function lines(text: string): Node[] {
  const out: Node[] = [];
  text.split("\n").forEach((line, i) => {
    if (i > 0) out.push(<br key={`b${i}`} />);
    const heading = /^#{1,6}\s+(.*)$/.exec(line);
    if (heading) out.push(<strong key={`h${i}`} class="card-prose-heading">{inline(heading[1])}</strong>);
    else out.push(...inline(line));
  });
  return out;
}

/** A block of Markdown-like text. */
export function Prose({ text, class: cls }: { text: string; class?: string }) {
  const blocks = text.trim().split(/\n\s*\n/).filter((b) => b.trim());
  return (
    <div class={`card-prose ${cls ?? ""}`}>
      {blocks.map((block, i) => {
        const rows = block.split("\n");
        if (rows.every((r) => /^\s*([-*+]|\d+[.)])\s+/.test(r))) {
          return (
            <ul key={i}>
              {rows.map((r, j) => (
                <li key={j}>{inline(r.replace(/^\s*([-*+]|\d+[.)])\s+/, ""))}</li>
              ))}
            </ul>
          );
        }
        return <p key={i}>{lines(block)}</p>;
      })}
    </div>
  );
}

/** One line of inline Markdown. */
export const Inline = ({ text }: { text: string }) => <>{inline(text)}</>;
