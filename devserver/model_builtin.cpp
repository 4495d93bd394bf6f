/*
 * Answers Messages-style requests by matching words against fixed tables. builtin_reply hands a
 * request to meta_reply, which writes titles and summaries, or to chat_reply, which picks one next
 * move from the last message, the earlier tool calls and the tools on offer. Nothing is remembered
 * between calls: a step card or uninstall checklist offered earlier is read back out of the
 * messages, so the labels and refs written into a card must stay in the form the later reading
 * expects. Replies are built through text_reply and tool_reply, both of which end in reply_object.
 */
#include "devserver/model_builtin.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "cards/checklist_rewrite.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tolk::devserver {

namespace {

using Words = std::vector<std::string>;

// Lower-case ASCII words of letters and digits; a hyphen joins ("Wi-Fi" is "wifi"), anything
// else separates.
Words words_of(std::string_view text) {
  // An underscore separates like any other mark, so a tool name splits the same way as a sentence:
  // "mac_disk_usage" gives "mac", "disk", "usage". An apostrophe splits too ("what's" gives "what"
  // and "s"), and so do the bytes of a non-ASCII letter.
  Words out;
  std::string cur;
  for (char c : ascii_lower(text)) {
    if (c == '-') continue;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur += c;
    } else if (!cur.empty()) {
      // A moved-from string has an unspecified value, so cur is cleared before the next word
      // starts in it.
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  // The last word has no separator after it to push it out.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The sets hold views of string literals, so a std::string can be looked up without a second copy.
bool has(const std::set<std::string_view>& set, std::string_view w) { return set.count(w) > 0; }

// Words that say nothing about which tool fits.
const std::set<std::string_view> kStopWords = {
    "a",     "an",   "the",  "my",   "is",   "it",   "its",  "and",    "or",       "to",      "of",
    "for",   "on",   "in",   "me",   "i",    "im",   "can",  "you",    "please",   "what",    "why",
    "how",   "with", "this", "that", "be",   "are",  "was",  "do",     "does",     "not",     "very",
    "really", "so",  "too",  "mac",  "macs", "macos", "computer", "macbook", "laptop", "tool", "tools",
    "when",  "at",   "all",  "just", "some", "any",  "get",  "from",   "your",     "our",     "there",
};

// Topic words and what a tool for them is called.
struct Topic {
  // Compared with the output of words_of, so they must be written in lower case and without
  // hyphens ("wifi"). One match is enough to bring in the topic.
  std::vector<std::string_view> triggers;
  // Added to the user's own words by pick_tool and then looked for in tool names and descriptions.
  std::vector<std::string_view> keywords;
};
const std::vector<Topic>& topics() {
  // Built on the first call and then kept for the life of the program.
  static const std::vector<Topic> t = {
      {{"slow", "sluggish", "lag", "laggy", "freeze", "freezes", "freezing", "frozen", "hang", "hangs", "beachball",
        "spinning", "fan", "hot", "performance"},
       {"performance", "cpu", "memory", "process", "summary", "system"}},
      {{"space", "storage", "full", "disk", "drive", "ssd"}, {"disk", "usage", "storage", "audit"}},
      {{"internet", "wifi", "wireless", "network", "online", "offline", "website", "connection", "connect", "dns"},
       {"network", "wifi", "dns", "ping", "http"}},
      {{"printer", "print", "printing"}, {"printer", "print", "queue"}},
      {{"crash", "crashes", "crashing", "app", "apps", "application"}, {"app", "logs", "crash"}},
      {{"startup", "boot", "login"}, {"login", "items", "startup"}},
      {{"browser", "extension", "extensions", "safari", "chrome", "firefox"}, {"browser", "extensions"}},
      {{"battery", "charging", "power"}, {"battery", "power", "system"}},
      {{"memory", "ram"}, {"memory", "process"}},
      {{"cpu", "process", "processes"}, {"process", "cpu"}},
  };
  return t;
}

// Words in a tool's name that mean it changes something.
const std::set<std::string_view> kChangeNameWords = {
    "delete", "remove", "kill",  "terminate", "restart", "reboot",  "shutdown", "write",  "set",    "install",
    "uninstall", "move", "trash", "clear",    "empty",   "clean",   "flush",    "cancel", "disable", "enable",
    "run",    "execute", "modify", "change",  "reset",   "repair",  "fix",      "quit",   "stop",   "start",
    "activate", "open",  "create", "rename",  "update",  "apply",   "secret",   "staged", "loop",   "fetch",
};
// Words in a tool's name that mean it looks without touching.
const std::set<std::string_view> kReadNameWords = {
    "info",  "list",   "check",  "ping",  "usage", "diagnose", "diagnostics", "snapshot", "logs",
    "log",   "ls",     "summary", "read", "scan",  "audit",    "search",      "extensions", "queue",
    "status", "get",   "show",   "inspect", "view", "query",
};
// Verbs in a description that mean the tool changes something.
const std::set<std::string_view> kChangeVerbs = {
    "deletes",   "removes", "kills",   "terminates", "restarts", "reboots", "writes",  "moves",  "clears",
    "empties",   "flushes", "cancels", "disables",   "enables",  "runs",    "executes", "modifies", "changes",
    "installs",  "uninstalls", "resets", "quits",    "stops",    "opens",   "creates", "renames",
};
// Words of a request for a change.
const std::set<std::string_view> kChangeRequests = {
    "fix",    "repair",  "delete", "remove", "uninstall", "install", "clean", "cleanup", "clear",  "empty",
    "free",   "restart", "reboot", "kill",   "quit",      "stop",    "close", "disable", "enable", "turn",
    "flush",  "reset",   "move",   "trash",  "speed",     "change",  "cancel",
};

// Steps the model knows a concrete command for. Each command is one the safety readers see as
// changing the machine, so the harness holds it for the user's approval before it runs.
struct KnownStep {
  std::vector<std::string_view> triggers;  // any one of these words, in words asking for a change
  // Doubles as the step's identity: step_card writes it into the card and step_labelled finds the
  // step again by exact comparison. Two steps with the same label would both lead to the first
  // one.
  const char* label;
  const char* situation;
  // Display text for the card. What runs is the command alone, so the two have to be kept in
  // agreement by hand.
  std::vector<std::string_view> steps;
  const char* command;
};
const std::vector<KnownStep>& known_steps() {
  // The lookups below return pointers into this table. They stay valid because it is a static that
  // is not changed once built.
  static const std::vector<KnownStep> s = {
      {{"dns"},
       "Flush the DNS cache",
       "Your Mac may be holding on to stale DNS answers, so some names no longer resolve.",
       {"Clear the cached DNS answers", "Restart the DNS responder"},
       "dscacheutil -flushcache; killall -HUP mDNSResponder"},
      {{"finder"},
       "Restart Finder",
       "Finder is stuck and does not respond.",
       {"Quit Finder", "Let it start again with its windows"},
       "killall Finder"},
      {{"dock"},
       "Restart the Dock",
       "The Dock is stuck and does not respond.",
       {"Quit the Dock", "Let it start again with its items"},
       "killall Dock"},
  };
  return s;
}

// Needs both a word that asks for a change and a trigger: "restart the dock" finds the Dock step,
// while "the dock looks odd" gives null.
const KnownStep* step_for_words(std::string_view text) {
  if (!asks_for_change(text)) return nullptr;
  const Words ws = words_of(text);
  // The table is the outer loop, so its order decides and not the order of the words: "restart the
  // dock and finder" gives the Finder step.
  for (const auto& step : known_steps())
    for (const auto& w : ws)
      if (std::find(step.triggers.begin(), step.triggers.end(), w) != step.triggers.end()) return &step;
  return nullptr;
}

// Null for a label that belongs to no known step, so a card with other text is not taken for one
// of ours.
const KnownStep* step_labelled(std::string_view label) {
  for (const auto& step : known_steps())
    if (label == step.label) return &step;
  return nullptr;
}

// Message content is either a plain string or a list of blocks. From a list the text blocks are
// joined with newlines and other blocks, such as tool calls and their results, are skipped; any
// other shape gives an empty string.
std::string text_of_content(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& b : content) {
    if (b.is_object() && b.value("type", "") == "text" && b.contains("text") && b["text"].is_string()) {
      if (!out.empty()) out += '\n';
      out += b["text"].get<std::string>();
    }
  }
  return out;
}

// A name shorter than three characters is no problem: substr cuts at the end of the text and the
// comparison fails.
bool is_card_tool(std::string_view name) { return name.substr(0, 3) == "ui_"; }

// Blank lines are passed over. The limit applies to the text itself and the ellipsis is added
// after the cut, so a shortened line comes out longer than the cut text by that one character.
std::string first_line(std::string_view text, std::size_t max_chars) {
  for (auto line : lines(text)) {
    auto t = trim(line);
    if (t.empty()) continue;
    if (char_count(t) <= max_chars) return std::string(t);
    return std::string(cut_chars(t, max_chars)) + "\u2026";
  }
  return {};
}

json reply_object(const json& request, json content, const char* stop_reason) {
  // The reply's id is a hash of the request, so the same request gets the same id on each run.
  const std::string seed = to_compact(request);
  // Measured here because content is moved into the reply below and would be gone by the time
  // usage is filled in.
  std::size_t out_bytes = to_compact(content).size();
  json r = json::object();
  r["id"] = "msg_dev_" + sha256_hex(seed).substr(0, 24);
  r["type"] = "message";
  r["role"] = "assistant";
  r["model"] = request.value("model", "tolk-turn");
  r["content"] = std::move(content);
  r["stop_reason"] = stop_reason;
  r["stop_sequence"] = nullptr;
  // A rough estimate of four bytes per token. The added one keeps both counts above zero: a
  // request of 400 bytes counts as 101 tokens.
  r["usage"] = {{"input_tokens", seed.size() / 4 + 1}, {"output_tokens", out_bytes / 4 + 1}};
  return r;
}

json text_reply(const json& request, const std::string& text) {
  return reply_object(request, json::array({json{{"type", "text"}, {"text", text}}}), "end_turn");
}

// The stop reason "tool_use" tells the caller to run the tool and come back with its result, which
// arrives in the next request under the id made here. An empty lead leaves out the text block
// altogether.
json tool_reply(const json& request, const std::string& lead, const std::string& name, json input) {
  const std::string id = "toolu_dev_" + sha256_hex(to_compact(request) + name).substr(0, 20);
  json content = json::array();
  if (!lead.empty()) content.push_back({{"type", "text"}, {"text", lead}});
  content.push_back({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}});
  return reply_object(request, std::move(content), "tool_use");
}

// Asked before a reply names a fixed tool, since a client can run just the tools it declared in
// the request. A missing or malformed list offers nothing.
bool offers(const json& tools, std::string_view name) {
  if (!tools.is_array()) return false;
  return std::any_of(tools.begin(), tools.end(),
                     [&](const json& t) { return t.is_object() && t.value("name", std::string()) == name; });
}

// ---- meta calls ----

std::string system_text(const json& request) {
  // Looking up a missing key in a const json is undefined, hence the contains test first. The
  // conditional yields a temporary, which the reference keeps alive until the function returns.
  const json& sys = request.contains("system") ? request["system"] : json();
  if (sys.is_string()) return sys.get<std::string>();
  return text_of_content(sys);
}

// Walks from the newest message back. A user message that holds nothing but tool results has no
// text and is passed over, so the result can be an older question.
std::string last_user_text(const json& messages) {
  if (!messages.is_array()) return {};
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->is_object() && it->value("role", "") == "user" && it->contains("content")) {
      std::string t = text_of_content((*it)["content"]);
      if (!trim(t).empty()) return t;
    }
  }
  return {};
}

// The job is told from the opening words of the system prompt, so these literals must match what
// the application sends. A prompt that matches neither is taken as a request for a title.
json meta_reply(const json& request) {
  const std::string system = system_text(request);
  const std::string input = last_user_text(request.value("messages", json::array()));
  // rfind with position 0 tests the start of the string and does not search further.
  if (system.rfind("Summarize this IT support session", 0) == 0) {
    std::string problem = first_line(input, 80);
    // With no user text the placeholder goes through builtin_title as well and comes out as "The
    // computer".
    return text_reply(request, "- Problem: " + builtin_title(problem.empty() ? "the computer" : problem) +
                                   "\n- Done: looked into it together in this session" +
                                   "\n- Outcome: see the last message of the session");
  }
  if (system.rfind("Compress this older", 0) == 0) {
    std::vector<std::string_view> ls;
    for (auto l : lines(input))
      if (!trim(l).empty()) ls.push_back(trim(l));
    // The newest non-blank line stands for the current state, cut to 200 characters. For an input
    // of three such lines the reply shows the third and says "3 earlier lines compressed".
    std::string state = ls.empty() ? std::string("Nothing recorded yet.") : first_line(ls.back(), 200);
    return text_reply(request, "## Current state\n" + state + "\n## Actions taken\n" + std::to_string(ls.size()) +
                                   " earlier lines compressed\n## Pending / watch-outs\nNone noted.");
  }
  return text_reply(request, builtin_title(input));
}

// ---- chat turns ----

struct Call {
  // Matched against the tool_use_id of a result to tell which call it answers.
  std::string id;
  std::string name;
  bool changes = false;  // declared as changing the machine
  std::string reason;    // what the call said it does, when it said
  // Kept whole because checklist_for_scan reads the action from it. An input that is not an object
  // is replaced by an empty one.
  json input;
};

// An uninstall's removal changes the machine by its very action; its input has no room to say so.
bool is_uninstall(const json& input, std::string_view action) {
  // A missing action compares unequal. The tool's name is not looked at here, so each caller
  // checks for mac_uninstall_app itself.
  return get_string(input, "action") == action;
}
// The tool calls of the assistant message before the last one.
std::vector<Call> previous_calls(const json& messages) {
  std::vector<Call> out;
  // The size test also protects the index below, which would wrap around for a shorter list.
  if (!messages.is_array() || messages.size() < 2) return out;
  const json& prev = messages[messages.size() - 2];
  if (!prev.is_object() || !prev.contains("content") || !prev["content"].is_array()) return out;
  for (const auto& b : prev["content"])
    if (b.is_object() && b.value("type", "") == "tool_use") {
      const bool has_input = b.contains("input") && b["input"].is_object();
      const json input = has_input ? b["input"] : json::object();
      const std::string name = b.value("name", "");
      // A removal counts as a change even though its input carries no changes_system; a scan by
      // the same tool does not.
      const bool changes = input.value("changes_system", false) == true ||
                           (name == "mac_uninstall_app" && is_uninstall(input, "remove"));
      std::string reason;
      if (input.contains("reason") && input["reason"].is_string())
        reason = std::string(trim(input["reason"].get<std::string>()));
      out.push_back({b.value("id", ""), name, changes, std::move(reason), input});
    }
  return out;
}

// What became of one call, read from its result the way a person would.
enum class Outcome { Done, Declined, Refused, Failed };

bool starts_with_text(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A shell result ends with "[exit code: N]" or reads "(no output, exit code: N)".
bool nonzero_exit(std::string_view text) {
  // The last marker in the text is the one that counts, as the command's own output may contain
  // the same words earlier. The first character of the number settles it: "127]" is a failure,
  // "0]" is not.
  for (std::string_view marker : {"[exit code: ", "(no output, exit code: "}) {
    const auto at = text.rfind(marker);
    if (at == std::string_view::npos) continue;
    const auto digits = text.substr(at + marker.size());
    return !digits.empty() && digits.front() != '0';
  }
  return false;
}

// The order of the tests matters. A denial or refusal may be flagged is_error as well, and testing
// that flag first would report it as a failure of the tool.
Outcome outcome_of(const json& result) {
  const std::string text(trim(result.contains("content") ? text_of_content(result["content"]) : std::string()));
  const std::string lower = ascii_lower(text);
  if (starts_with_text(text, "Action denied by user") || starts_with_text(text, "Action skipped") ||
      lower.find("user canceled") != std::string::npos || lower.find("declined") != std::string::npos)
    return Outcome::Declined;
  if (starts_with_text(text, "Refused") || starts_with_text(text, "Blocked")) return Outcome::Refused;
  // Some results are JSON objects, and "ran": false in one means the action did not take place.
  // Text that starts with a brace but does not parse is treated as ordinary output: the exception
  // is dropped and the tests below go on.
  if (!text.empty() && text.front() == '{') {
    try {
      const json j = json::parse(text);
      if (j.is_object() && j.value("ran", true) == false) return Outcome::Refused;
    } catch (const std::exception&) {
    }
  }
  // The two shell phrases count even with exit code 0, because a later command on the same line
  // can succeed after an earlier one was not found.
  if (result.value("is_error", false) || nonzero_exit(text) || lower.find("command not found") != std::string::npos ||
      lower.find("no such file or directory") != std::string::npos)
    return Outcome::Failed;
  return Outcome::Done;
}

// A person's name for a call: the reason it gave, else the tool's name in words
// ("mac_disk_usage" is "Disk usage").
std::string label_of(const Call& call) {
  if (!call.reason.empty()) return call.reason;
  std::string name = call.name;
  for (std::string_view prefix : {"mac_", "win_", "linux_"})
    if (starts_with_text(name, prefix)) name.erase(0, prefix.size());
  for (char& c : name)
    if (c == '_') c = ' ';
  // Reached when the name was empty or consisted of a prefix and nothing more.
  if (name.empty()) return "The check";
  // Raises an ASCII letter only; a digit or the first byte of a UTF-8 character stays as it is.
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Turns the results of the last round into the turn's final message. Each result is paired with
// its call by id, read by outcome_of, and given a sentence in the summary; the summary then goes
// out as ui_done, as ui_info or as plain text, whichever is on offer first.
json closing_card(const json& request, const json& results) {
  const json& messages = request["messages"];
  auto calls = previous_calls(messages);
  auto call_of = [&](const std::string& id) {
    for (const auto& c : calls)
      if (c.id == id) return c;
    // A result whose call cannot be found still gets a sentence; label_of turns this name into
    // "The check".
    return Call{id, "the check", false, {}, json::object()};
  };
  // Starts out false when there are no calls, so results without readable calls are still
  // summarized. If every call was a card, there is no check to report and a short question closes
  // the turn.
  bool all_cards = !calls.empty();
  for (const auto& c : calls) all_cards = all_cards && is_card_tool(c.name);
  if (all_cards) return text_reply(request, "Is there anything else I can look at?");

  std::string summary;
  json findings = json::array();
  for (const auto& r : results) {
    const Call call = call_of(r.value("tool_use_id", ""));
    const std::string label = label_of(call);
    const Outcome outcome = outcome_of(r);
    const std::string line = first_line(r.contains("content") ? text_of_content(r["content"]) : std::string(), 160);
    const std::string said = line.empty() ? "." : ": " + line;
    if (!summary.empty()) summary += ' ';
    // These defaults suit Outcome::Done; the other cases replace both.
    const char* value = "Done";
    const char* tone = "good";
    switch (outcome) {
      case Outcome::Declined:
        summary += "You declined \u201c" + label + "\u201d, so nothing was changed.";
        value = "Declined", tone = "warn";
        break;
      case Outcome::Refused:
        summary += "\u201c" + label + "\u201d was refused, so it did not run" + said;
        value = "Refused", tone = "warn";
        break;
      case Outcome::Failed:
        summary += "\u201c" + label + "\u201d did not work" + said;
        value = "Failed", tone = "bad";
        break;
      case Outcome::Done:
        summary += (call.changes ? "I ran \u201c" : "I checked this with \u201c") + label + "\u201d" + said;
        value = call.changes ? "Done" : "Checked";
        break;
    }
    // Findings stop at six and their labels at 24 characters, while the summary goes on to cover
    // the remaining results.
    if (findings.size() < 6)
      findings.push_back({{"label", std::string(cut_chars(label, 24))}, {"value", value}, {"tone", tone}});
  }
  const json& tools = request.contains("tools") ? request["tools"] : json();
  if (offers(tools, "ui_done"))
    return tool_reply(request, "", "ui_done", {{"summary_md", summary}, {"findings", std::move(findings)}});
  if (offers(tools, "ui_info")) return tool_reply(request, "", "ui_info", {{"summary_md", summary}});
  return text_reply(request, summary);
}

// The newest tool call before the last message, if any.
const json* newest_call(const json& messages) {
  // The messages must not be empty, or size() - 1 wraps around; chat_reply returns before that can
  // happen. The decrement sits in the condition, so the walk starts at the message before the
  // last: with three messages i takes the values 1 and 0.
  for (std::size_t i = messages.size() - 1; i-- > 0;) {
    const json& m = messages[i];
    if (!m.is_object() || m.value("role", "") != "assistant" || !m.contains("content") || !m["content"].is_array())
      continue;
    // Within one message the last call is the newest. The pointer returned leads into messages and
    // is good for as long as the caller keeps that object.
    for (auto b = m["content"].rbegin(); b != m["content"].rend(); ++b)
      if (b->is_object() && b->value("type", "") == "tool_use") return &*b;
  }
  return nullptr;
}

// A card followed by any other tool call is no longer the newest one, and that is how an old offer
// lapses.
bool newest_call_is(const json& messages, std::string_view name) {
  const json* call = newest_call(messages);
  return call && call->value("name", std::string()) == name;
}

// The step card offered last in the conversation, when no tool was called after it.
const KnownStep* pending_step(const json& messages) {
  if (!newest_call_is(messages, "ui_spa")) return nullptr;
  const json* call = newest_call(messages);
  if (!call->contains("input") || !(*call)["input"].is_object()) return nullptr;
  const json& input = (*call)["input"];
  // step_card writes the label as action_label. A card may instead hold it inside an action
  // object, so that is tried second.
  std::string label = input.value("action_label", "");
  if (label.empty() && input.contains("action") && input["action"].is_object())
    label = input["action"].value("label", "");
  return step_labelled(label);
}

// The user pressed the card's button: the app marks the turn as an action and sends the
// button's label, or "Go ahead" when it confirms without one.
bool confirms(const json& request, const json& last, const KnownStep& step) {
  // Example for the step "Restart Finder": with an event of type "action" any non-blank text
  // confirms. Without one the text must be the label or "go ahead", in upper or lower case, so
  // "yes" alone does not run anything.
  if (!last.is_object() || last.value("role", "") != "user" || !last.contains("content")) return false;
  const std::string said(trim(text_of_content(last["content"])));
  if (said.empty()) return false;
  const json& event = request.contains("ui_event") ? request["ui_event"] : json();
  if (event.is_object() && event.value("type", "") == "action") return true;
  const std::string lower = ascii_lower(said);
  return lower == "go ahead" || lower == ascii_lower(step.label);
}

// Shows the step without running it. The label travels in the card, and pending_step finds the
// step by it in the next request.
json step_card(const json& request, const KnownStep& step) {
  json steps = json::array();
  for (auto label : step.steps) steps.push_back({{"label", label}});
  return tool_reply(request, "", "ui_spa",
                    {{"situation_md", step.situation},
                     {"steps", std::move(steps)},
                     {"action_label", step.label},
                     {"action_type", "RUN_STEP"}});
}

json run_step(const json& request, const KnownStep& step) {
  return tool_reply(request, "Running it now.", "shell_run",
                    {{"command", step.command},
                     {"reason", step.label},
                     {"changes_system", true},
                     {"needs_admin", false}});
}

// Tools whose schema requires nothing but which still need one value the words must give (an
// app's name or a file): a default input would only earn their error.
bool needs_a_named_target(std::string_view name) { return name == "crash_log_reader" || name == "mac_uninstall_app"; }

// The options of the model's own question, and the read-only looks that fit each, best
// first; the last ones are a general system snapshot, so every answer leads to a look.
struct QuestionOption {
  // Also the key for the way back: look_for_answer searches the user's answer for this text.
  const char* label;
  const char* description;
  // Tool names in order of preference; one that the request does not offer is passed over.
  std::vector<std::string_view> looks;
};
const std::vector<QuestionOption>& question_options() {
  static const std::vector<QuestionOption> o = {
      {"My Mac is slow", "Things take long or freeze",
       {"mac_performance_diagnose", "mac_process_snapshot", "mac_system_summary", "mac_system_info"}},
      {"The disk is full", "Running out of storage space",
       {"disk_audit", "mac_disk_usage", "mac_system_summary", "mac_system_info"}},
      {"Wi-Fi trouble", "No internet or the connection drops",
       {"mac_network_info", "wifi_scan", "mac_dns_check", "mac_system_summary", "mac_system_info"}},
      {"Apps keep crashing", "An app quits unexpectedly",
       {"crash_log_reader", "mac_app_logs", "list_machine_apps", "mac_app_list", "mac_system_summary",
        "mac_system_info"}},
  };
  return o;
}

// Too little to go on: ask which of the common problems it is.
json vague_question(const json& request) {
  // This question carries no approves_change, which keeps pending_checklist_scan from taking it
  // for an uninstall checklist. The caller makes sure ui_user_question is on offer.
  auto option = [](const char* label, const char* description) {
    return json{{"label", label}, {"description", description}};
  };
  json options = json::array();
  for (const auto& o : question_options()) options.push_back(option(o.label, o.description));
  json question = {{"header", "What's wrong?"},
                   {"question_md", "Which of these is closest to what you're seeing?"},
                   {"multiSelect", false},
                   {"options", options},
                   {"free_text_option", "Something else — I'll describe it"}};
  return tool_reply(request, "", "ui_user_question", {{"questions", json::array({std::move(question)})}});
}

// The answer to the model's own question: the first fitting look on offer that needs no
// value the model would have to guess.
std::optional<json> look_for_answer(const json& request, std::string_view answer, const json& tools) {
  // The label is looked for anywhere in the answer and without regard to case, so extra words
  // around it do no harm.
  const std::string said = ascii_lower(answer);
  for (const auto& option : question_options()) {
    if (said.find(ascii_lower(option.label)) == std::string::npos) continue;
    // The option's own order is the outer loop, so its best look wins wherever that tool stands in
    // the request's list.
    for (auto name : option.looks)
      for (const auto& t : tools) {
        if (!t.is_object() || t.value("name", "") != name || needs_a_named_target(name)) continue;
        // No input means the schema requires a value that cannot be filled in, and the next tool
        // is tried.
        auto input = tool_input(t.contains("input_schema") ? t["input_schema"] : json::object());
        if (input) return tool_reply(request, "Let me check that.", std::string(name), *input);
      }
  }
  // A free-text answer usually ends here; chat_reply then matches its words like those of any
  // other message.
  return std::nullopt;
}

// ---- Uninstalling an app ----

// Words around an app's name that are not part of it ("the app Foo", "Foo application").
const std::set<std::string_view> kNameFillers = {"the",  "app",  "apps", "application", "applications", "program", "my",
                                                 "this", "that", "a",    "an",          "it",           "them"};
// Words after which the name has ended ("Foo from my Mac", "Foo for me").
const std::set<std::string_view> kNameEnds = {"from", "off", "please",  "for",        "on",       "in",
                                              "and",  "so",  "because", "completely", "entirely", "now"};

// A word without the punctuation and quotes around it.
std::string_view bare(std::string_view token) {
  // Compared as whole strings because a curly quote takes three bytes in UTF-8.
  static const std::vector<std::string_view> kMarks = {".", ",", "!", "?",      ";",      ":",      "\"",
                                                       "'", "(", ")", "\u201c", "\u201d", "\u2018", "\u2019"};
  // Repeats until a full pass cuts nothing, so nested marks come off in any order: ("Foo").
  // becomes Foo. A token made of marks alone becomes empty.
  for (bool cut = true; cut && !token.empty();) {
    cut = false;
    for (auto m : kMarks) {
      if (token.substr(0, m.size()) == m) token.remove_prefix(m.size()), cut = true;
      // The size test keeps the subtraction from wrapping when the token is shorter than the mark.
      if (token.size() >= m.size() && token.substr(token.size() - m.size()) == m)
        token.remove_suffix(m.size()), cut = true;
    }
  }
  return token;
}

// The app the words ask to take off the computer, its name as the user wrote it: "Uninstall
// Fixture Notes", "remove the app Foo", "delete Foo.app". "Remove" and "delete" more often
// mean files, so they count only where the words speak of an app. No name, no app.
std::optional<std::string> app_to_uninstall(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (auto line : lines(text))
    for (auto part : split(line, ' '))
      if (!trim(part).empty()) tokens.push_back(trim(part));
  // Has to be known before the verb is looked for, as the word "app" may come after it: in "remove
  // the app Foo" the verb is the first token.
  bool speaks_of_app = false;
  for (auto t : tokens) {
    const std::string w = ascii_lower(bare(t));
    speaks_of_app = speaks_of_app || w == "app" || w == "application" || (w.size() > 4 && w.ends_with(".app"));
  }
  // Stays at the end when no verb is found. The loop that collects the name then does not run, and
  // the result is no app.
  std::size_t at = tokens.size();
  for (std::size_t i = 0; i < tokens.size() && at == tokens.size(); ++i) {
    const std::string w = ascii_lower(bare(tokens[i]));
    if (w == "uninstall" || (speaks_of_app && (w == "remove" || w == "delete"))) at = i + 1;
  }
  std::vector<std::string_view> name;
  for (std::size_t i = at; i < tokens.size(); ++i) {
    const std::string_view word = bare(tokens[i]);
    const std::string lower = ascii_lower(word);
    // In "remove the app Foo from my Mac" the words "the" and "app" are skipped as fillers, "Foo"
    // is taken, and "from" stops the loop here.
    if (has(kNameEnds, lower)) break;
    // Fillers are skipped in front of the name and kept inside it; the loop below takes them off
    // the end, so "Foo application" becomes "Foo".
    if (!(name.empty() && has(kNameFillers, lower)) && !word.empty()) name.push_back(word);
    // A sentence ends the name with it ("Uninstall Foo. It crashes.").
    if (std::string_view(".,!?;").find(tokens[i].back()) != std::string_view::npos) break;
  }
  while (!name.empty() && has(kNameFillers, ascii_lower(name.back()))) name.pop_back();
  // "Uninstall it" ends here: "it" is a filler, so no name is left to scan for.
  if (name.empty()) return std::nullopt;
  std::string out;
  // Joined with single spaces, whatever spacing the user typed.
  for (auto w : name) out += (out.empty() ? "" : " ") + std::string(w);
  return out;
}

// What the model reads off a scan's result: its id, the app, and the groups of rows it may
// offer, each with the paths of its rows.
struct ScanGroup {
  std::string id;  // "g:cache_log"
  // Stays empty when none of the group's rows could be read; the group is still offered.
  std::vector<std::string> paths;
};
struct ScanSeen {
  std::string scan_id;
  std::string app;
  std::vector<ScanGroup> groups;
};

// The scan's text: "scan_id s-… (valid …", the app's line "Name (bundle id) — …", one line
// per row ("r3 cache_log T1 4.0 KB recommended /path"), and "Groups: g:app (r1); …".
std::optional<ScanSeen> read_scan(std::string_view text) {
  // Rows and groups are collected first and joined at the end, so it does not matter which the
  // text lists first. Text that does not open with a scan id is not a scan.
  const auto ls = lines(text);
  constexpr std::string_view kIdLead = "scan_id ";
  if (ls.size() < 2 || ls[0].substr(0, kIdLead.size()) != kIdLead) return std::nullopt;
  ScanSeen scan;
  const std::string_view rest = ls[0].substr(kIdLead.size());
  scan.scan_id = std::string(rest.substr(0, rest.find(' ')));
  // The line is cut at the dash and then at the last " (", so a name with brackets of its own
  // survives: "Foo (Beta) (com.example.foo) — …" gives "Foo (Beta)".
  const std::string_view app_line = ls[1].substr(0, ls[1].find(" \u2014 "));
  scan.app = std::string(trim(app_line.substr(0, app_line.rfind(" ("))));
  std::map<std::string, std::string> paths;  // row id -> path
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (auto line : ls) {
    constexpr std::string_view kGroups = "Groups:";
    if (line.substr(0, kGroups.size()) == kGroups) {
      for (auto entry : split(line.substr(kGroups.size()), ';')) {
        entry = trim(entry);
        const auto open = entry.find(" (");
        if (open == std::string_view::npos || entry.back() != ')') continue;
        std::vector<std::string> ids;
        // The three characters taken off are the space and the two brackets. For "g:app (r1)" open
        // is 5 and the length is 10, which leaves two characters from position 7: "r1".
        for (auto id : split(entry.substr(open + 2, entry.size() - open - 3), ',')) ids.emplace_back(trim(id));
        groups.emplace_back(std::string(entry.substr(0, open)), std::move(ids));
      }
      continue;
    }
    // A row starts with "r" and a digit, which keeps out other lines that merely start with that
    // letter.
    if (line.size() < 2 || line[0] != 'r' || line[1] < '0' || line[1] > '9') continue;
    // The state word comes before the path, which may hold the same words.
    std::size_t at = std::string_view::npos, after = 0;
    // The earliest state word wins. npos is the largest value of its type, so a word that was not
    // found cannot pass the comparison.
    for (std::string_view state : {" recommended ", " optional ", " kept "})
      if (const auto found = line.find(state); found < at) at = found, after = found + state.size();
    if (at == std::string_view::npos) continue;
    std::string_view path = line.substr(after);
    // The word "admin" may stand between the state and the path and is not part of the path.
    if (path.substr(0, 6) == "admin ") path.remove_prefix(6);
    paths[std::string(line.substr(0, line.find(' ')))] = std::string(path);
  }
  // Rows named by a group but not listed in the text are dropped. The count test comes first
  // because operator[] would add an empty path.
  for (auto& [id, rows] : groups) {
    ScanGroup g{id, {}};
    for (const auto& r : rows)
      if (paths.count(r)) g.paths.push_back(paths[r]);
    scan.groups.push_back(std::move(g));
  }
  // Without an id or a group there is nothing a checklist could point at, and the caller falls
  // back to closing_card.
  if (scan.scan_id.empty() || scan.groups.empty()) return std::nullopt;
  return scan;
}

// The app shows a group option under its class's own title; the model writes that same title, so
// its card and the history read as what the user saw.
std::string class_title(std::string_view group_id) {
  // "g:cache_log" becomes "cache_log". Without a colon, npos + 1 wraps to 0 and the whole id is
  // used.
  return cards::scan_class_name(group_id.substr(group_id.find(':') + 1));
}

// The checklist of a scan: one option per group of rows, each pointing into the scan. A
// vendor uninstaller is removed on its own, so it is offered only when nothing else is.
json uninstall_checklist(const json& request, const ScanSeen& scan) {
  json options = json::array();
  for (const auto& g : scan.groups) {
    if (g.id == "g:vendor_uninstaller" && scan.groups.size() > 1) continue;
    std::string names;
    for (const auto& p : g.paths) {
      if (!names.empty()) names += ", ";
      // The last part of the path: "/Applications/Foo.app" shows as "Foo.app". A path without a
      // slash is shown whole, again because npos + 1 is 0.
      names += p.substr(p.rfind('/') + 1);
    }
    // The ref joins scan id and group id, as in "s-1:g:app". pending_checklist_scan cuts it at the
    // first colon and picked_ids takes the rest, so a scan id must not contain a colon itself.
    options.push_back({{"label", class_title(g.id)},
                       {"description", names.empty() ? g.id : names},
                       {"ref", scan.scan_id + ":" + g.id}});
  }
  // approves_change is what marks this question as a checklist when the conversation is read back
  // later.
  json question = {
      {"header", scan.app.empty() ? "Remove the app" : "Remove " + scan.app},
      {"question_md", "Tick what to remove from this Mac. Nothing is deleted outright, so it can be put back."},
      {"multiSelect", true},
      {"approves_change", true},
      {"options", std::move(options)}};
  return tool_reply(request, "", "ui_user_question", {{"questions", json::array({std::move(question)})}});
}

// A scan's result among the tool results: its checklist, when the scan offers something.
std::optional<json> checklist_for_scan(const json& request, const json& results) {
  const auto calls = previous_calls(request["messages"]);
  for (const auto& r : results) {
    if (r.value("is_error", false)) continue;
    const std::string id = r.value("tool_use_id", "");
    // The result has to answer a scan. The result of a removal comes from the same tool, and it
    // goes on to closing_card instead.
    const bool scanned = std::any_of(calls.begin(), calls.end(), [&](const Call& c) {
      return c.id == id && c.name == "mac_uninstall_app" && is_uninstall(c.input, "scan");
    });
    if (!scanned) continue;
    // read_scan copies what it keeps into strings of its own, so its result does not depend on the
    // temporary text passed in.
    if (auto scan = read_scan(r.contains("content") ? text_of_content(r["content"]) : std::string()))
      return uninstall_checklist(request, *scan);
  }
  return std::nullopt;
}

// The scan of the checklist shown last, when no tool was called after it.
std::optional<std::string> pending_checklist_scan(const json& messages) {
  if (!newest_call_is(messages, "ui_user_question")) return std::nullopt;
  const json* call = newest_call(messages);
  const json input = call->contains("input") ? (*call)["input"] : json();
  const json questions = input.is_object() && input.contains("questions") ? input["questions"] : json();
  if (!questions.is_array() || questions.empty() || get_bool(questions[0], "approves_change") != true ||
      !questions[0].contains("options") || !questions[0]["options"].is_array())
    return std::nullopt;
  // The first option with a usable ref decides, which is enough because uninstall_checklist gives
  // its options one and the same scan id.
  for (const auto& o : questions[0]["options"]) {
    const std::string ref = get_string(o, "ref").value_or("");
    if (const auto colon = ref.find(':'); colon != std::string::npos && colon > 0) return ref.substr(0, colon);
  }
  return std::nullopt;
}

// The row and group ids the user ticked on that checklist: the app sends the picked options'
// refs with the card interaction.
std::vector<std::string> picked_ids(const json& request, const std::string& scan_id) {
  std::vector<std::string> ids;
  const json& event = request.contains("ui_event") ? request["ui_event"] : json();
  if (!event.is_object() || !event.contains("value") || !event["value"].is_object()) return ids;
  const json& value = event["value"];
  if (!value.contains("refs") || !value["refs"].is_array()) return ids;
  const json& refs = value["refs"];
  // The colon belongs to the comparison: without it, scan "s-1" would also accept a ref of scan
  // "s-12".
  const std::string lead = scan_id + ":";
  for (const auto& r : refs) {
    if (!r.is_string()) continue;
    const std::string ref = r.get<std::string>();
    // A ref that is nothing but the lead names no row or group and is skipped, as are refs to
    // another scan.
    if (ref.size() <= lead.size() || ref.compare(0, lead.size(), lead) != 0) continue;
    std::string id = ref.substr(lead.size());
    // Drops duplicates and keeps the order in which the refs were sent.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

// The first branch that fits gives the reply, so their order is the policy: answers to an open
// card, then tool results, then the user's words from the most specific reading to the most
// general.
json chat_reply(const json& request) {
  const json& messages = request.contains("messages") ? request["messages"] : json();
  if (!messages.is_array() || messages.empty()) return text_reply(request, "Hello! What can I look at for you?");
  const json& last = messages.back();
  const json& tools = request.contains("tools") ? request["tools"] : json();
  // Uninstalling takes both tools, one to scan and remove and one to let the user choose. With
  // either missing, that whole path is closed.
  const bool can_uninstall = offers(tools, "mac_uninstall_app") && offers(tools, "ui_user_question");
  // Card answers come before tool results because the same message may carry both, and
  // closing_card would then end the turn without acting on the answer.
  if (const KnownStep* step = pending_step(messages); step && offers(tools, "shell_run") && confirms(request, last, *step))
    return run_step(request, *step);
  // Removal needs at least one ticked id. An answer with no matching refs falls through and is
  // read as ordinary words.
  if (const auto scan_id = can_uninstall ? pending_checklist_scan(messages) : std::nullopt)
    if (auto ids = picked_ids(request, *scan_id); !ids.empty())
      return tool_reply(request, "Removing what you ticked.", "mac_uninstall_app",
                        {{"action", "remove"}, {"scan_id", *scan_id}, {"ids", std::move(ids)}});
  if (last.is_object() && last.contains("content") && last["content"].is_array()) {
    json results = json::array();
    for (const auto& b : last["content"])
      if (b.is_object() && b.value("type", "") == "tool_result") results.push_back(b);
    // A scan's result leads on to a checklist; other results end the turn with a summary.
    if (!results.empty() && can_uninstall)
      if (auto checklist = checklist_for_scan(request, results)) return *checklist;
    if (!results.empty()) return closing_card(request, results);
  }
  const std::string words = last_user_text(messages);
  // The tools are tested here because look_for_answer walks them without a check of its own.
  if (tools.is_array() && newest_call_is(messages, "ui_user_question"))
    if (auto look = look_for_answer(request, words, tools)) return *look;
  // Tested ahead of the general search, which passes over mac_uninstall_app because it needs an
  // app's name. The first call is a scan, so nothing is removed yet.
  if (auto app = can_uninstall ? app_to_uninstall(words) : std::nullopt)
    return tool_reply(request, "Let me see what belongs to " + *app + ".", "mac_uninstall_app",
                      {{"action", "scan"}, {"app", *app}});
  // Both tools must be on offer: the card to ask with, and the shell to carry out what its button
  // promises.
  if (const KnownStep* step = step_for_words(words); step && offers(tools, "ui_spa") && offers(tools, "shell_run"))
    return step_card(request, *step);
  if (auto name = pick_tool(words, tools)) {
    for (const auto& t : tools) {
      if (t.value("name", "") != *name) continue;
      auto input = tool_input(t.contains("input_schema") ? t["input_schema"] : json::object());
      return tool_reply(request, "Let me check that.", *name, input ? *input : json::object());
    }
  }
  // Asked once already: the answer did not lead anywhere, so no second round of the same card.
  if (offers(tools, "ui_user_question") && !newest_call_is(messages, "ui_user_question"))
    return vague_question(request);
  return text_reply(request,
                    "I'm the built-in stand-in model. Tell me what's wrong, for example \"my Mac is slow\" or "
                    "\"the disk is full\", and I'll look into it with one of the tools.");
}

}  // namespace

// Compares whole words, so "fix" counts and "prefix" does not; "clean-up" counts because words_of
// joins it to "cleanup".
bool asks_for_change(std::string_view words) {
  for (const auto& w : words_of(words))
    if (has(kChangeRequests, w)) return true;
  return false;
}

// A guess from the tool's own texts, with the name weighing most. It is the gate in pick_tool for
// messages that do not ask for a change.
bool looks_read_only(const json& tool) {
  if (!tool.is_object()) return false;
  const std::string name = tool.value("name", "");
  const std::string description = tool.value("description", "");
  if (name.empty() || is_card_tool(name)) return false;
  bool read_word = false;
  for (const auto& w : words_of(name)) {
    // A changing word in the name settles it, even if the description says read-only.
    if (has(kChangeNameWords, w)) return false;
    read_word = read_word || has(kReadNameWords, w);
  }
  const std::string lower = ascii_lower(description);
  // Searched in the raw text because words_of would turn "read-only" into "readonly". The phrase
  // is enough without a reading word in the name.
  if (lower.find("read-only") != std::string::npos || lower.find("read only") != std::string::npos) return true;
  if (!read_word) return false;
  // With no such phrase, a reading word in the name counts as long as the description holds no
  // changing verb.
  for (const auto& w : words_of(description))
    if (has(kChangeVerbs, w)) return false;
  return true;
}

// Example: "the disk is full" leaves "disk" and "full", and the disk topic adds "usage", "storage"
// and "audit". A tool mac_disk_usage described as "Shows free storage" then scores 3 for "disk", 3
// for "usage" and 1 for "storage", 7 in all.
std::optional<std::string> pick_tool(std::string_view words, const json& tools) {
  if (!tools.is_array()) return std::nullopt;
  std::set<std::string> wanted;
  for (const auto& w : words_of(words)) {
    if (has(kStopWords, w)) continue;
    wanted.insert(w);
    for (const auto& topic : topics())
      if (std::find(topic.triggers.begin(), topic.triggers.end(), w) != topic.triggers.end())
        wanted.insert(topic.keywords.begin(), topic.keywords.end());
  }
  const bool change_allowed = asks_for_change(words);
  std::optional<std::string> best;
  int best_score = 0;
  for (const auto& t : tools) {
    if (!t.is_object()) continue;
    const std::string name = t.value("name", "");
    if (name.empty() || is_card_tool(name)) continue;
    if (!change_allowed && !looks_read_only(t)) continue;
    if (needs_a_named_target(name)) continue;
    // A tool whose required values cannot be filled in is no candidate, so the call chat_reply
    // makes has an input that covers them.
    if (!tool_input(t.contains("input_schema") ? t["input_schema"] : json::object())) continue;
    int score = 0;
    std::set<std::string> seen;
    for (const auto& w : words_of(name)) {
      // Each word scores once per tool. The name is read first, so a word found in both name and
      // description earns the higher value.
      if (!wanted.count(w) || !seen.insert(w).second) continue;
      score += 3;
      // Asked to clear something, the tool named for clearing beats one that only looks.
      if (change_allowed && has(kChangeRequests, w)) score += 2;
    }
    for (const auto& w : words_of(t.value("description", "")))
      if (wanted.count(w) && seen.insert(w).second) score += 1;
    // The strict comparison keeps the earlier tool on a tie and, as best_score starts at 0, leaves
    // the result empty when no word matched.
    if (score > best_score) {
      best_score = score;
      best = name;
    }
  }
  return best;
}

// Fills in the required properties and leaves optional ones out. For each it takes the schema's
// default, else the first enum value, else a neutral value for the type. One that fits none of
// these makes the whole result empty, which callers read as "do not call this tool".
std::optional<json> tool_input(const json& input_schema) {
  json input = json::object();
  if (!input_schema.is_object()) return input;
  // A named object, so that props and p can refer either to the schema or to this without copying.
  const json empty = json::object();
  const json& props = input_schema.contains("properties") ? input_schema["properties"] : empty;
  if (!input_schema.contains("required") || !input_schema["required"].is_array()) return input;
  for (const auto& r : input_schema["required"]) {
    if (!r.is_string()) continue;
    const std::string key = r.get<std::string>();
    const json& p = props.is_object() && props.contains(key) ? props[key] : empty;
    if (p.contains("default")) {
      input[key] = p["default"];
    } else if (p.contains("enum") && p["enum"].is_array() && !p["enum"].empty()) {
      input[key] = p["enum"][0];
    } else {
      const std::string type = p.value("type", "");
      if (type == "boolean") {
        input[key] = false;
      } else if (type == "array") {
        input[key] = json::array();
      } else if (type == "object") {
        input[key] = json::object();
      } else {
        return std::nullopt;  // free text or a number: no honest value to give
      }
    }
  }
  return input;
}

std::string builtin_title(std::string_view user_message) {
  // The table's order decides when several rows match: "my wifi is slow" becomes "Slow Mac
  // performance", because that row comes first.
  static const std::vector<std::pair<std::vector<std::string_view>, const char*>> kTitles = {
      {{"slow", "sluggish", "lag", "laggy", "freeze", "freezes", "freezing", "frozen", "hang", "hangs", "beachball"},
       "Slow Mac performance"},
      {{"space", "storage", "full", "disk"}, "Low disk space"},
      {{"wifi", "internet", "network", "offline", "connection", "dns"}, "Network connection trouble"},
      {{"printer", "print", "printing"}, "Printer not working"},
      {{"battery", "charging"}, "Battery concerns"},
      {{"crash", "crashes", "crashing"}, "App keeps crashing"},
      {{"startup", "boot", "login"}, "Startup items review"},
      {{"browser", "extension", "extensions", "safari", "chrome"}, "Browser extension check"},
  };
  const Words ws = words_of(user_message);
  for (const auto& [triggers, title] : kTitles)
    for (const auto& w : ws)
      if (std::find(triggers.begin(), triggers.end(), w) != triggers.end()) return title;

  // Otherwise the message's own first words.
  std::string title;
  int count = 0;
  // The views in the loop point into this string, so it has to outlive them.
  const std::string message(trim(user_message));
  for (auto part : split(message, ' ')) {
    std::string_view w = trim(part);
    // Marks are taken off the end of a word only. One made of nothing else becomes empty and does
    // not count towards the six.
    while (!w.empty() && std::string_view(".,!?;:\"'()").find(w.back()) != std::string_view::npos)
      w.remove_suffix(1);
    if (w.empty()) continue;
    if (!title.empty()) title += ' ';
    title += w;
    // "hello there, can you help me today" stops here as "hello there can you help me" and gets
    // its capital below.
    if (++count == 6) break;
  }
  if (title.empty()) return "New conversation";
  if (title[0] >= 'a' && title[0] <= 'z') title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

json builtin_reply(const json& request, std::string_view call_kind) {
  // The request is replaced by an empty object because value() throws on anything else, and
  // reply_object calls it.
  if (!request.is_object()) return text_reply(json::object(), "I could not read that request.");
  const std::string model = request.value("model", "");
  if (model == "tolk-ping") return text_reply(request, "pong");
  // A call kind that is given wins over the model name: "tolk-title" leads to meta_reply only when
  // the kind is "meta" or empty.
  if (call_kind == "meta" || (call_kind.empty() && model == "tolk-title")) return meta_reply(request);
  return chat_reply(request);
}

}  // namespace tolk::devserver
