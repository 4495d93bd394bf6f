// Card text from the model, drawn by the chat's Markdown renderer: the same tables, code
// blocks and links as a message body, with links leaving the page only through the system
// opener. Raw HTML the model writes stays text. The inline form, for one-line labels inside
// buttons and rows, draws a link as its words only: a row is pressed, not followed.
import { InlineMarkdown, Markdown } from "../chat/Markdown";

/** A block of card Markdown. */
export function Prose({ text, class: cls }: { text: string; class?: string }) {
  return <Markdown text={text.trim()} class={cls ? `card-prose ${cls}` : "card-prose"} />;
}

/** One line of inline Markdown, links as their words. */
export const Inline = ({ text }: { text: string }) => <InlineMarkdown text={text} links={false} />;
