/*
 * Parses HTML with Gumbo and renders the tree as wrapped plain text. Renderer walks the nodes
 * depth first and gathers text in inline_; each block boundary flushes it, wrapped, into out_ as
 * one paragraph. Inside a pre element the counter pre_ holds back these flushes, so the text
 * reaches out_ as written once the element ends. html_to_text owns the parse tree and frees it
 * after the walk.
 */
#include "knowledge/html_text.hpp"

#include <gumbo.h>

#include <vector>

#include "core/text.hpp"

namespace tolk::knowledge {

namespace {

// The whole subtree of these elements is dropped, not just the tag.
bool is_skipped(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_IFRAME:
      return true;
    default:
      return false;
  }
}

// Elements that begin and end a paragraph. Table cells are not among them, so the cells of a row
// share one line; body is, so loose text at its end is flushed.
bool is_block(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_TABLE: case GUMBO_TAG_TR:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_HR: case GUMBO_TAG_FORM:
    case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_ADDRESS: case GUMBO_TAG_BODY:
      return true;
    default:
      return false;
  }
}

// Zero means "not a heading" and doubles as false in walk.
int heading_level(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// Words of one line wrapped at `width` characters; a word longer than the width stands
// alone on its line.
void wrap_into(std::string& out, std::string_view line, std::size_t width) {
  std::size_t col = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j == i) break;
    std::string_view word = line.substr(i, j - i);
    // The width counts characters, not bytes, so accented text does not wrap early.
    std::size_t len = char_count(word);
    // The 1 is the joining space. At width 10, "alpha beta" fits exactly (5 + 1 + 4), and a
    // following "gamma" starts a new line.
    if (col > 0 && col + 1 + len > width) {
      out += '\n';
      col = 0;
    } else if (col > 0) {
      out += ' ';
      ++col;
    }
    out += word;
    col += len;
    i = j;
  }
}

class Renderer {
 public:
  explicit Renderer(std::size_t width) : width_(width) {}

  void walk(const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA) {
      text(n->v.text.text);
      return;
    }
    if (n->type == GUMBO_NODE_WHITESPACE) {
      if (pre_ > 0) inline_ += n->v.text.text;
      else space();
      return;
    }
    // Other node types, such as comments, add nothing.
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT) return;
    const GumboVector* children =
        n->type == GUMBO_NODE_DOCUMENT ? &n->v.document.children : &n->v.element.children;
    // The document node has no tag; UNKNOWN matches none of the tests below, so its element data
    // is not touched.
    GumboTag tag = n->type == GUMBO_NODE_ELEMENT ? n->v.element.tag : GUMBO_TAG_UNKNOWN;
    if (is_skipped(tag)) return;
    if (tag == GUMBO_TAG_BR) {
      inline_ += '\n';
      return;
    }
    const bool block = is_block(tag);
    // Text gathered before this block belongs to the previous paragraph and must go out before any
    // marker is added.
    if (block) flush();
    if (int level = heading_level(tag)) inline_ += std::string(static_cast<std::size_t>(level), '#') + " ";
    if (tag == GUMBO_TAG_LI) inline_ += "* ";
    if (tag == GUMBO_TAG_PRE) ++pre_;
    // Keeps neighbouring cells apart: "a" and "b" become "a b".
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) space();
    for (unsigned i = 0; i < children->length; ++i) walk(static_cast<const GumboNode*>(children->data[i]));
    // The target follows the link text, so it is added after the children. Relative, mail and
    // fragment links keep their text only.
    if (tag == GUMBO_TAG_A) {
      const GumboAttribute* href = gumbo_get_attribute(&n->v.element.attributes, "href");
      if (href && (std::string_view(href->value).starts_with("http://") ||
                   std::string_view(href->value).starts_with("https://")))
        inline_ += std::string(" (") + href->value + ")";
    }
    if (tag == GUMBO_TAG_PRE) {
      // The counter drops first, but flush_pre has to run before the flush below, which would wrap
      // the text.
      --pre_;
      flush_pre();
    }
    if (block) flush();
  }

  std::string finish() {
    flush();
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return out_;
  }

 private:
  void text(std::string_view t) {
    if (pre_ > 0) {
      inline_ += t;
      return;
    }
    // Going byte by byte is fine for UTF-8, where these ASCII values do not occur inside a longer
    // character.
    for (char c : t) {
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') space();
      else inline_ += c;
    }
  }
  // Adds a space only where one is needed, so runs of white space shrink to one and lines do not
  // begin with any.
  void space() {
    if (!inline_.empty() && inline_.back() != ' ' && inline_.back() != '\n') inline_ += ' ';
  }
  // Tops up the line breaks at the end of out_ to one blank line; the first paragraph gets none in
  // front.
  void paragraph_break() {
    if (out_.empty()) return;
    if (!out_.ends_with("\n\n")) out_ += out_.ends_with('\n') ? "\n" : "\n\n";
  }
  void flush_pre() {
    if (trim(inline_).empty()) {
      inline_.clear();
      return;
    }
    paragraph_break();
    out_ += inline_;
    if (!out_.ends_with('\n')) out_ += '\n';
    inline_.clear();
  }
  void flush() {
    if (pre_ > 0) return;
    if (trim(inline_).empty()) {
      inline_.clear();
      return;
    }
    paragraph_break();
    // This is a view into inline_, which may be cleared only after the loop. Each "\n" in it comes
    // from a br element and is kept as a line break, with both sides wrapped separately.
    std::string_view rest = inline_;
    bool first = true;
    while (true) {
      auto nl = rest.find('\n');
      std::string_view line = trim(rest.substr(0, nl));
      if (!first) out_ += '\n';
      wrap_into(out_, line, width_);
      first = false;
      if (nl == std::string_view::npos) break;
      rest = rest.substr(nl + 1);
    }
    out_ += '\n';
    inline_.clear();
  }

  std::size_t width_;
  int pre_ = 0;
  std::string inline_;
  std::string out_;
};

}  // namespace

std::string html_to_text(std::string_view html, std::size_t width) {
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  // A width of zero is raised to 1, which puts each word on its own line.
  Renderer r(width == 0 ? 1 : width);
  r.walk(doc->document);
  // The renderer has copied its text into its own strings, so the tree can go before finish is
  // called.
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return r.finish();
}

}  // namespace tolk::knowledge
