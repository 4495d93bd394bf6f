/*
 * Reads the local override file and reports its state on the log. Each load reads the file again,
 * parses it strictly and returns an override only when it is active; every outcome except a
 * missing or unreadable file passes through announce, which drops a line equal to the last one.
 * That last line is the one piece of shared state, and a mutex guards it.
 */
#include "policy/policy_override.hpp"

#include <mutex>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "policy/record_reader.hpp"

namespace tolk::policy::policy_override {

namespace {

constexpr const char* kTag = "policy-override";

std::mutex g_announce_mu;
// Callers must hold g_announce_mu, since the reference leads to the shared value itself.
std::optional<std::string>& last_announced() {
  static std::optional<std::string> last;
  return last;
}

// Prints the line unless it is the one printed last; safe from any number of threads.
void announce(const std::string& line) {
  // Held through the print, so that comparing, storing and logging form one step between threads.
  std::lock_guard l(g_announce_mu);
  if (last_announced() == line) return;
  last_announced() = line;
  log_line(kTag, line);
}

// Two tools "a" and "b" with a five-byte append and nothing else give "tools+[a,b] prompt+5B
// client_prompt=true".
std::string active_line(const PolicyOverride& o) {
  std::string tools;
  for (const auto& t : o.requires_tools_add) {
    if (!tools.empty()) tools += ",";
    tools += t;
  }
  std::string line = std::string("ACTIVE \u2014 tools+[") + tools + "] prompt+" +
                     std::to_string(o.static_prompt_append ? o.static_prompt_append->size() : 0) +
                     "B client_prompt=" + (o.client_prompt() ? "true" : "false");
  if (o.note) line += " note=" + debug_quoted(*o.note);
  return line;
}

}  // namespace

PolicyOverride parse(std::string_view text) {
  if (!is_valid_utf8(text)) throw Error("the file is not UTF-8 text");
  json doc = parse_strict(text);
  RecordReader r(doc, "override");
  r.only_keys({"requires_tools_add", "static_prompt_append", "force_client_prompt", "note"});
  PolicyOverride o;
  o.requires_tools_add = r.text_list("requires_tools_add");
  o.static_prompt_append = r.optional_text("static_prompt_append");
  o.force_client_prompt = r.optional_boolean("force_client_prompt");
  o.note = r.optional_text("note");
  return o;
}

std::optional<PolicyOverride> load(const std::filesystem::path& data_dir) {
  auto bytes = read_file(data_dir / kPolicyOverrideFile);
  if (!bytes) return std::nullopt;
  PolicyOverride o;
  try {
    o = parse(*bytes);
  } catch (const std::exception& e) {
    announce(std::string(kPolicyOverrideFile) + " is not valid: " + e.what());
    return std::nullopt;
  }
  // A file with only force_client_prompt or a note ends here, so its flag has no effect.
  if (!o.active()) {
    announce(std::string(kPolicyOverrideFile) + " present but empty \u2014 ignored");
    return std::nullopt;
  }
  announce(active_line(o));
  return o;
}

void reset_announcements() {
  std::lock_guard l(g_announce_mu);
  last_announced().reset();
}

}  // namespace tolk::policy::policy_override
