// Repairs the Markdown a language model writes before it is parsed: escaped line breaks left
// as the two characters backslash-n, link targets with spaces, bare web addresses, ordered
// lists that start after a colon line at a number other than 1, and table delimiter rows
// with the wrong number of cells. Code (fenced blocks and inline spans) is never changed.
// Pure text in, text out.

interface Piece {
  code: boolean;
  text: string;
}

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;

/** Splits at fenced code blocks (an unclosed fence runs to the end). */
function splitFences(text: string): Piece[] {
  const lines = text.split("\n");
  const pieces: Piece[] = [];
  let plain: string[] = [];
  let i = 0;
  const flushPlain = () => {
    if (plain.length) pieces.push({ code: false, text: plain.join("\n") });
    plain = [];
  };
  while (i < lines.length) {
    const open = FENCE_OPEN.exec(lines[i]);
    if (!open || (open[1][0] === "`" && open[2].includes("`"))) {
      plain.push(lines[i]);
      i++;
      continue;
    }
    const marker = open[1];
    const close = new RegExp(`^ {0,3}${marker[0] === "`" ? "`" : "~"}{${marker.length},}\\s*$`);
    let j = i + 1;
    while (j < lines.length && !close.test(lines[j])) j++;
    flushPlain();
    pieces.push({ code: true, text: lines.slice(i, Math.min(j + 1, lines.length)).join("\n") });
    i = j + 1;
  }
  flushPlain();
  // Pieces are joined back with the line breaks between them.
  return pieces.flatMap((p, k) => (k === 0 ? [p] : [{ code: false, text: "\n" }, p]));
}

const CODE_SPAN = /(`{1,2})(?!`)([^`]|[^`][\s\S]*?[^`])\1(?!`)/g;

/** Splits a non-fenced piece at inline code spans of one or two backticks. */
function splitSpans(text: string, accept: (span: string) => boolean): Piece[] {
  const pieces: Piece[] = [];
  let last = 0;
  for (const m of text.matchAll(CODE_SPAN)) {
    if (!accept(m[0])) continue;
    if (m.index > last) pieces.push({ code: false, text: text.slice(last, m.index) });
    pieces.push({ code: true, text: m[0] });
    last = m.index + m[0].length;
  }
  if (last < text.length) pieces.push({ code: false, text: text.slice(last) });
  return pieces;
}

function codePieces(text: string, singleLine: boolean): Piece[] {
  if (singleLine) return splitSpans(text, (span) => !span.includes("\\n"));
  return splitFences(text).flatMap((p) => (p.code ? [p] : splitSpans(p.text, () => true)));
}

/** Applies `fix` to every piece of `text` that is not code. */
function outsideCode(text: string, fix: (plain: string) => string, singleLine = false): string {
  return codePieces(text, singleLine)
    .map((p) => (p.code ? p.text : fix(p.text)))
    .join("");
}

const PATH_PART = /^[a-z_][A-Za-z0-9_-]*(\\|\.[A-Za-z0-9]{1,5}(\\|$))/;

function unescapeWord(word: string): string {
  const windowsPath = word.replace(/\\n/g, "").includes("\\") || /^[A-Za-z]:/.test(word);
  if (!windowsPath) return word.replace(/\\n/g, "\n");
  return word.replace(/\\n/g, (pair, offset: number) => {
    const before = word[offset - 1] ?? "";
    const keep = !".!?;,".includes(before || "x") && PATH_PART.test(word.slice(offset + 2));
    return keep ? pair : "\n";
  });
}

/** Escaped line breaks become real ones, except inside what looks like a Windows path. */
export function unescapeLineBreaks(text: string): string {
  return outsideCode(text, (plain) => plain.replace(/\S*\\n\S*/g, unescapeWord), !text.includes("\n"));
}

const LINK_WITH_TARGET =
  /\]\((?!<)((?:[A-Za-z][A-Za-z0-9_+.-]*:|\/|www\.)[^)\n]*?)(\s+"[^"\n]*")?\)/g;

/** Link targets with white space are put in angle brackets so they parse as one target. */
export function wrapSpacedTargets(text: string): string {
  return outsideCode(text, (plain) =>
    plain.replace(LINK_WITH_TARGET, (whole, target: string, title: string | undefined) => {
      const trimmed = target.trim();
      if (!/\s/.test(trimmed)) return whole;
      return `](<${trimmed}>${title ?? ""})`;
    }),
  );
}

const EXISTING_LINK = /!?\[[^\]\n]*\]\((?:<[^>\n]*>|[^)\n]*)[^)\n]*\)|<[A-Za-z][A-Za-z0-9+.-]*:[^<>\s]*>/g;
const ADDRESS = /(?:https?:\/\/|www\.)[^\s<>|[\]\u0080-\uffff]+/gi;
const TRAILING = ".,;:!?'\")*_~\\";

function linkAddresses(plain: string): string {
  let out = "";
  let last = 0;
  for (const m of plain.matchAll(ADDRESS)) {
    const start = m.index;
    if (start < last) continue;
    const before = plain[start - 1] ?? "";
    const beforeThat = plain[start - 2] ?? "";
    if (/[\p{L}\p{N}.@/<[-]/u.test(before)) continue;
    if (before === "(" && beforeThat === "]") continue;
    if (/[_*~]/.test(before) && /[\p{L}\p{N}]/u.test(beforeThat)) continue;
    let address = m[0];
    while (address && TRAILING.includes(address[address.length - 1])) address = address.slice(0, -1);
    const count = (s: string, c: string) => s.split(c).length - 1;
    while (plain[start + address.length] === ")" && count(address, "(") > count(address, ")")) address += ")";
    if (!/^(https?:\/\/|www\.)./i.test(address)) continue;
    out += plain.slice(last, start);
    out += /^www\./i.test(address) ? `[${address}](https://${address})` : `<${address}>`;
    last = start + address.length;
  }
  return out + plain.slice(last);
}

/** Bare web addresses become links; those already in a link or image are left alone. */
export function linkBareAddresses(text: string): string {
  return outsideCode(text, (plain) => {
    let out = "";
    let last = 0;
    for (const m of plain.matchAll(EXISTING_LINK)) {
      out += linkAddresses(plain.slice(last, m.index)) + m[0];
      last = m.index + m[0].length;
    }
    return out + linkAddresses(plain.slice(last));
  });
}

const ORDERED_ITEM = /^ {0,3}(\d{1,9})[.)]\s/;
const ANY_ITEM = /^\s*(?:[-*+]|\d{1,9}[.)])\s/;
const DELIMITER_ROW = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

function cellCount(row: string): number {
  let s = row.replace(/\\\|/g, "").trim();
  if (s.startsWith("|")) s = s.slice(1);
  if (s.endsWith("|")) s = s.slice(0, -1);
  return s.split("|").length;
}

/** Line-by-line repairs of lists after a colon line and of table delimiter rows. */
export function fixLines(text: string): string {
  const lines = text.split("\n");
  const out: string[] = [];
  let fence: RegExp | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fence) {
      out.push(line);
      if (fence.test(line)) fence = null;
      continue;
    }
    const open = FENCE_OPEN.exec(line);
    if (open && !(open[1][0] === "`" && open[2].includes("`"))) {
      fence = new RegExp(`^ {0,3}${open[1][0] === "`" ? "`" : "~"}{${open[1].length},}\\s*$`);
      out.push(line);
      continue;
    }
    const prev = i > 0 ? lines[i - 1] : null;
    const item = ORDERED_ITEM.exec(line);
    if (item && prev !== null) {
      const n = Number(item[1]);
      if (n !== 1 && n <= 20 && prev.trimEnd().endsWith(":") && !ANY_ITEM.test(prev)) out.push("");
    }
    if (prev !== null && prev.includes("|") && DELIMITER_ROW.test(line) && line.includes("-")) {
      const beforeHeader = i > 1 ? lines[i - 2] : "";
      const header = cellCount(prev);
      if (!beforeHeader.includes("|") && header > 1 && cellCount(line) !== header) {
        const indent = /^\s*/.exec(line)![0];
        out.push(`${indent}|${Array(header).fill("---").join("|")}|`);
        continue;
      }
    }
    out.push(line);
  }
  return out.join("\n");
}

/** The block renderer's input. */
export function prepareBlock(text: string): string {
  return fixLines(linkBareAddresses(wrapSpacedTargets(unescapeLineBreaks(text))));
}

/** The inline renderer's input. */
export function prepareInline(text: string): string {
  return linkBareAddresses(wrapSpacedTargets(text.trim()));
}
