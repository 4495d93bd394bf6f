import { render } from "preact";
import { describe, expect, it } from "vitest";
import { InlineMarkdown, Markdown } from "./Markdown";

function html(node: preact.ComponentChild): string {
  const box = document.createElement("div");
  render(node, box);
  return box.innerHTML.replace(/ class="[^"]*"/g, "");
}

describe("markdown drawing", () => {
  it.each([
    ["escaped breaks make paragraphs", "one\\n\\ntwo", "<p>one</p><p>two</p>"],
    ["underscores stay in file names", "open my_file_name.txt", "<p>open my_file_name.txt</p>"],
    ["underscore emphasis is undone", "_quiet_", "<p>_quiet_</p>"],
    ["double stars are bold", "**bold** text", "<p><strong>bold</strong> text</p>"],
    ["a star inside a word stays", "a*b*c", "<p>a*b*c</p>"],
    ["a star emphasis alone is kept", "an *idea* here", "<p>an <em>idea</em> here</p>"],
    ["raw HTML is text", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
    ["a backslash stays", "a \\* b", "<p>a \\* b</p>"],
    ["indented text is a paragraph", "    indented", "<p>indented</p>"],
    ["a single tilde is text", "~a~ and ~~b~~", "<p>~a~ and <s>b</s></p>"],
    ["a list after a colon starts at 2", "Steps:\n2. go", '<p>Steps:</p><ol start="2"><li>go</li></ol>'],
    ["status marks become badges", "✅ done", '<p><span aria-label="✅">✓</span> done</p>'],
    ["status list", "- ✅ a\n- ❌ b", '<ul><li><span aria-label="✅">✓</span> a</li><li><span aria-label="❌">✗</span> b</li></ul>'],
    ["code keeps status marks", "`✅`", "<p><code>✅</code></p>"],
    ["unsafe link target shows text", "[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"],
    ["file link is refused", "[x](file:///etc/passwd)", "<p>[x](file:///etc/passwd)</p>"],
    ["other schemes show only the text", "[x](ftp://host/f)", "<p>x</p>"],
    ["image shows its alternative text", "![a cat](https://x.test/c.png)", "<p>a cat</p>"],
    ["escaped pipe in a cell", "| a | b |\n|---|---|\n| x \\| y | z |", "<td>x | y</td>"],
  ])("%s", (_name, source, expected) => {
    expect(html(<Markdown text={source} />)).toContain(expected);
  });

  it("a short delimiter row still gives every header column", () => {
    const out = html(<Markdown text={"| a | b | c |\n|---|---|\n| 1 | 2 | 3 |"} />);
    expect(out.match(/<th[ >]/g)).toHaveLength(3);
  });

  it("bare www addresses link to https, the full stop stays outside", () => {
    expect(html(<Markdown text="See www.example.com/help." />)).toContain(
      '<a href="https://www.example.com/help" target="_blank" rel="noreferrer noopener">www.example.com/help</a>.',
    );
  });

  it("the inline form draws no blocks and can turn links off", () => {
    expect(html(<InlineMarkdown text={"# Title\n\n**b** [l](https://x.test)"} links={false} />)).toBe("# Title<br><strong>b</strong> l");
  });
});
