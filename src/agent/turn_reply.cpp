#include "agent/turn_reply.hpp"

#include <string>
#include <variant>

#include "agent/history_rewrite.hpp"
#include "core/text.hpp"

namespace tolk::agent {

ReplyClamp clamp_reply_text(const model::Response& reply, std::size_t ceiling) {
  ReplyClamp out;
  std::size_t budget = ceiling;
  out.kept.reserve(reply.content.size());
  for (const auto& block : reply.content) {
    const auto* text = std::get_if<model::TextBlock>(&block);
    if (text == nullptr) {
      out.kept.emplace_back(std::nullopt);
      continue;
    }
    const std::size_t n = char_count(text->text);
    out.original_chars += n;
    if (budget >= n) {
      out.kept.emplace_back(text->text);
      budget -= n;
      out.kept_chars += n;
    } else if (budget > 0) {
      std::string kept(cut_chars(text->text, budget));
      kept += "\n\n";
      kept += kTruncationMarker;
      out.kept.emplace_back(std::move(kept));
      out.kept_chars += budget;
      out.blocks_truncated += 1;
      budget = 0;
      out.truncated = true;
    } else {
      out.blocks_dropped += 1;
      if (!out.truncated) {
        out.kept.emplace_back(std::string(kTruncationMarker));
        out.truncated = true;
      } else {
        out.kept.emplace_back(std::nullopt);
      }
    }
  }
  return out;
}

ReplySplit split_reply(const model::Response& reply, const ReplyClamp& clamp) {
  ReplySplit out;
  for (std::size_t i = 0; i < reply.content.size(); ++i) {
    const auto& block = reply.content[i];
    if (std::holds_alternative<model::TextBlock>(block)) {
      if (i < clamp.kept.size() && clamp.kept[i]) out.texts.push_back(*clamp.kept[i]);
    } else if (const auto* use = std::get_if<model::ToolUseBlock>(&block)) {
      // Only the harness may set these keys; a model that writes them gets them dropped here,
      // so no rule of the turn (signatures, cards) ever reads them.
      out.calls.push_back(ToolCall{use->id, use->name, strip_reserved_harness_fields(use->input)});
    }
  }
  return out;
}

std::string trace_request_text(const std::vector<std::string>& deferred, std::size_t message_count,
                               const std::vector<std::string>& tool_names) {
  ojson o = ojson::object();
  o["deferred"] = deferred;
  o["message_count"] = message_count;
  o["tool_count"] = tool_names.size();
  o["tools"] = tool_names;
  try {
    return to_compact(o);
  } catch (...) {
    return {};
  }
}

std::string trace_response_text(const model::Response& reply, const SecretScrubber& scrub) {
  try {
    return to_compact(scrub.value(model::response_json(reply)));
  } catch (...) {
    return {};
  }
}

std::string empty_turn_text(const std::optional<std::string>& stop_reason) {
  if (stop_reason && *stop_reason == "max_tokens") {
    return "That answer ran past its length limit before it produced anything I could use. Ask again and point me "
           "at a smaller piece of it \u2014 one app, one folder, one check \u2014 and I'll get through it.";
  }
  return "That reply came back empty \u2014 nothing reached me, so there was nothing to run. Ask again and I'll "
         "retry it.";
}

std::string stop_reason_text(const std::optional<std::string>& stop_reason) {
  return stop_reason ? *stop_reason : std::string("none");
}

}  // namespace tolk::agent
