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
  // Written as it goes, in the order and with the escapes the compact JSON text has; one is
  // written for every model request.
  const auto names = [](std::string& out, const std::vector<std::string>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += ',';
      append_json_string(out, list[i]);
    }
    out += ']';
  };
  std::string out;
  out.reserve(64 + 32 * (deferred.size() + tool_names.size()));
  try {
    out += "{\"deferred\":";
    names(out, deferred);
    out += ",\"message_count\":";
    out += std::to_string(message_count);
    out += ",\"tool_count\":";
    out += std::to_string(tool_names.size());
    out += ",\"tools\":";
    names(out, tool_names);
    out += '}';
  } catch (...) {
    return {};
  }
  return out;
}

std::string trace_response_text(const model::Response& reply, const SecretScrubber& scrub) {
  try {
    // A stored secret may be spelt like one of the reply's keys; only the tree can place a
    // hidden key where a sorted object puts it.
    if (!scrub.empty()) return to_compact(scrub.value(model::response_json(reply)));
    return model::sorted_response_text(reply);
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
