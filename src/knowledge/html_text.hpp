#pragma once
// HTML to readable plain text for the model: scripts, styles and the head dropped, block
// elements as paragraphs, list items as "* " lines, headings marked with "#", link targets
// kept in parentheses, preformatted text as written, everything else wrapped at a width.
// Never fails: any text in, some text out.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolk::knowledge {

std::string html_to_text(std::string_view html, std::size_t width);

}  // namespace tolk::knowledge
