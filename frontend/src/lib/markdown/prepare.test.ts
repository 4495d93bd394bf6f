import { describe, expect, it } from "vitest";
import { fixLines, linkBareAddresses, prepareBlock, prepareInline, unescapeLineBreaks, wrapSpacedTargets } from "./prepare";

const BS = "\\";

describe("markdown preparation", () => {
  it.each([
    ["two words with escaped breaks", `first${BS}n${BS}nsecond`, "first\n\nsecond"],
    ["a Windows path keeps its pairs", `see C:${BS}new${BS}notes.txt now`, `see C:${BS}new${BS}notes.txt now`],
    ["a path after a sentence end breaks", `done.${BS}nnext${BS}nthing`, "done.\nnext\nthing"],
    ["a code span on one line keeps its text", "run `a\\\\b` then", "run `a\\\\b` then"],
    ["a one-line code span with a pair is no code", `use \`x${BS}ny\``, "use `x\ny`"],
    ["fenced code is never changed", "text\n```\nprintf(\"a\\n\");\n```\nend\\nline", "text\n```\nprintf(\"a\\n\");\n```\nend\nline"],
    ["an unclosed fence runs to the end", "a\n```\nx\\ny", "a\n```\nx\\ny"],
  ])("escaped line breaks: %s", (_name, input, expected) => {
    expect(unescapeLineBreaks(input)).toBe(expected);
  });

  it.each([
    ["spaced target", "[guide](https://x.test/a b.pdf)", "[guide](<https://x.test/a b.pdf>)"],
    ["spaced target with title", '[g](/docs/my file "T")', '[g](</docs/my file> "T")'],
    ["target without spaces", "[g](https://x.test/a)", "[g](https://x.test/a)"],
    ["relative word target", "[g](my file)", "[g](my file)"],
  ])("link targets: %s", (_name, input, expected) => {
    expect(wrapSpacedTargets(input)).toBe(expected);
  });

  it.each([
    ["scheme address", "go to https://x.test/a now", "go to <https://x.test/a> now"],
    ["www address ending a sentence", "Visit www.example.com/help.", "Visit [www.example.com/help](https://www.example.com/help)."],
    ["address inside a link target", "[x](https://x.test/a)", "[x](https://x.test/a)"],
    ["address as link text", "[https://x.test](https://x.test)", "[https://x.test](https://x.test)"],
    ["autolink already", "<https://x.test>", "<https://x.test>"],
    ["balanced parentheses", "(see https://x.test/a_(b))", "(see <https://x.test/a_(b)>)"],
    ["glued to a word", "foohttps://x.test", "foohttps://x.test"],
    ["after an underscore glued to a word", "a_https://x.test", "a_https://x.test"],
    ["in code", "`https://x.test`", "`https://x.test`"],
    ["trailing punctuation", "at https://x.test/a?!", "at <https://x.test/a>?!"],
    ["stops at non-ASCII", "https://x.test/a→b", "<https://x.test/a>→b"],
  ])("bare addresses: %s", (_name, input, expected) => {
    expect(linkBareAddresses(input)).toBe(expected);
  });

  it.each([
    ["a list at 2 after a colon line", "Steps:\n2. second\n3. third", "Steps:\n\n2. second\n3. third"],
    ["a list at 1 after a colon line", "Steps:\n1. first", "Steps:\n1. first"],
    ["a number above 20", "Year:\n2024. was good", "Year:\n2024. was good"],
    ["after a list item", "- a:\n2. b", "- a:\n2. b"],
    ["short delimiter row", "| a | b | c |\n|---|---|\n| 1 | 2 | 3 |", "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |"],
    ["indented delimiter row", "  a | b\n  |---|---|---|", "  a | b\n  |---|---|"],
    ["matching delimiter row", "| a | b |\n|:-|-:|", "| a | b |\n|:-|-:|"],
    ["escaped pipes are not cells", "| a \\| x | b |\n|---|---|---|", "| a \\| x | b |\n|---|---|"],
    ["inside a fence", "```\nSteps:\n2. x\n```", "```\nSteps:\n2. x\n```"],
  ])("line fixes: %s", (_name, input, expected) => {
    expect(fixLines(input)).toBe(expected);
  });

  it("the inline form trims and skips line repairs", () => {
    expect(prepareInline("  see www.x.test \n")).toBe("see [www.x.test](https://www.x.test)");
    expect(prepareInline(`a${BS}nb`)).toBe(`a${BS}nb`);
    expect(prepareBlock(`Steps:${BS}n2. go`)).toBe("Steps:\n\n2. go");
  });
});
