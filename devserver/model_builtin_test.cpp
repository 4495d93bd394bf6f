/*
 * Checks the rule functions and whole replies of the built-in model against fixed tool lists and
 * hand-written conversations. The small builders make tools, user messages, assistant calls and
 * tool results; the tests string them into a history and hand that history to builtin_reply as one
 * request. A tool result has to carry the id of the call it answers, so calls and results are
 * built in pairs. The reply is mostly judged by its last content block, where the tool call or
 * card sits. Several expected inputs also serve as earlier calls in a history, so changing one
 * moves both the expectation and the starting point of later steps.
 */
#include "devserver/model_builtin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::devserver {
namespace {

// A null schema stands for a tool without arguments. It becomes an object schema with nothing
// required, so such a tool can be called with an empty object.
json tool(const std::string& name, const std::string& description, json schema = nullptr) {
  if (schema.is_null()) schema = {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
  return {{"name", name}, {"description", description}, {"input_schema", std::move(schema)}};
}

// Offered in the order the application offers them.
json offered_tools() {
  // The mix matters to the tests. Process killing, moving to the Trash and file reading each
  // require a member that cannot be guessed, while cache clearing has only an optional one and so
  // can be called with no input. The step card, the question card and the uninstaller are left out
  // here; with_cards and uninstall_tools add them where a test needs those rules to apply.
  return json::array({
      tool("mac_network_info", "Get current network configuration including interfaces, DNS settings, and Wi-Fi info."),
      tool("mac_flush_dns", "Flush the macOS DNS cache. This is a safe action that clears cached DNS records."),
      tool("mac_printer_list", "List printers and their status."),
      tool("mac_system_info",
           "Get macOS version, CPU model, core count, total memory, and connected displays (name, resolution, refresh "
           "rate, built-in or external)."),
      tool("mac_process_list", "List running processes sorted by CPU or memory usage."),
      tool("mac_disk_usage", "Show disk usage for all mounted volumes."),
      tool("mac_kill_process", "Kill a process by PID.",
           {{"type", "object"},
            {"properties", {{"pid", {{"type", "integer"}}}, {"signal", {{"type", "integer"}}}}},
            {"required", {"pid"}}}),
      tool("mac_clear_caches", "Reclaims disk space by clearing regenerable caches.",
           {{"type", "object"},
            {"properties", {{"categories", {{"type", "array"}}}}},
            {"required", json::array()}}),
      tool("mac_performance_diagnose",
           "Diagnose why a Mac is slow in ONE call. Returns a primary cause (memory / cpu / disk / thermal / "
           "rotational / healthy), the raw signals, and the top memory and CPU processes (each flagged if it's a "
           "protected system process that must not be killed). Prefer this over running mac_system_info + "
           "mac_process_list + mac_disk_usage separately."),
      tool("browser_extensions",
           "List installed browser extensions and whether each is ENABLED, across Safari, Chrome/Edge/Brave, and "
           "Firefox. Read-only."),
      tool("mac_move_to_trash", "Move files to the Trash.",
           {{"type", "object"}, {"properties", {{"paths", {{"type", "array"}}}}}, {"required", {"paths"}}}),
      tool("mac_system_summary", "One-shot system summary: OS version, hardware, disk space, network status, and uptime."),
      tool("mac_read_file", "Read the contents of a file.",
           {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}}),
      tool("shell_run", "Run a shell command."),
      tool("ui_info", "Emit an informational card in Markdown."),
      tool("ui_done", "Emit a completion card."),
  });
}

// Calls pick_tool directly, so these rows pin down the choice by words alone, without cards,
// history or reply format.
TEST(BuiltinModel, WordsChooseATool) {
  struct Case {
    const char* words;
    std::optional<std::string> tool;
  };
  // The beachball row shares no telling word with the name or description of its expected tool, so
  // matching words against the tool text is not enough to pass; symptoms have to lead to a tool as
  // well. The two cache rows go together: "clear" permits the changing tool, while the plain
  // question about DNS caches must pass over mac_flush_dns and settle for the network look.
  const std::vector<Case> cases = {
      {"My Mac is really slow since yesterday", "mac_performance_diagnose"},
      {"the computer freezes with a spinning beachball", "mac_performance_diagnose"},
      {"give me a system summary", "mac_system_summary"},
      {"The disk is full", "mac_disk_usage"},
      {"wifi keeps dropping, no internet", "mac_network_info"},
      {"Which browser extensions do I have?", "browser_extensions"},
      {"my printer won't print", "mac_printer_list"},
      // A change asked for: the tool named for it, even though it changes something.
      {"Please clear the caches to free up space", "mac_clear_caches"},
      // Words that fit a changing tool, without asking for a change: only looking tools.
      {"what are the dns caches?", "mac_network_info"},
      {"tell me a joke", std::nullopt},
      {"", std::nullopt},
  };
  const json tools = offered_tools();
  for (const auto& c : cases) {
    // Names the row in a failure message; the expectation below does not stop the loop, so several
    // rows can fail in one run.
    SCOPED_TRACE(c.words);
    EXPECT_EQ(pick_tool(c.words, tools), c.tool);
  }
  // Without the diagnosis tool, a slow computer gets the read-only system summary.
  json fewer = json::array();
  // Rebuilds the list without the one tool and keeps the others in their offered order.
  for (const auto& t : tools)
    if (t["name"] != "mac_performance_diagnose") fewer.push_back(t);
  // mac_system_info and mac_process_list stand earlier in the list and also speak of CPU and
  // memory, yet the summary has to win.
  EXPECT_EQ(pick_tool("My Mac is really slow", fewer), "mac_system_summary");
}

// A wrong "no" costs only a look that is not taken, while a wrong "yes" would let a changing tool
// be picked for words that ask for no change. Doubtful tools are therefore expected to count as
// not read-only.
TEST(BuiltinModel, ReadOnlyIsJudgedConservatively) {
  struct Case {
    json tool;
    bool read_only;
  };
  // Name and description can each rule a tool out: mac_kill_process claims to be read-only but its
  // name decides, and mac_app_list has a harmless name but a description that removes things.
  // web_fetch and product_knowledge mention no change at all and still fail, so the absence of a
  // changing word is not enough.
  const std::vector<Case> cases = {
      {tool("mac_disk_usage", "Show disk usage for all mounted volumes."), true},
      {tool("browser_extensions", "Read-only. Lists extensions."), true},
      {tool("mac_flush_dns", "This is a safe action that clears cached DNS records."), false},
      {tool("mac_kill_process", "Read-only, they say."), false},
      {tool("shell_run", "Run a shell command."), false},
      {tool("web_fetch", "Fetch a web page."), false},
      {tool("mac_app_list", "Lists apps and removes broken ones."), false},
      {tool("product_knowledge", "Answers questions about the product."), false},
      {tool("ui_info", "Emit an informational card."), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool["name"].get<std::string>());
    EXPECT_EQ(looks_read_only(c.tool), c.read_only);
  }
  // The capitals show that the case of the words does not matter.
  EXPECT_TRUE(asks_for_change("Can you FIX it?"));
  EXPECT_FALSE(asks_for_change("why is it slow"));
  // A required number (a process id) or free text is never guessed.
  EXPECT_EQ(pick_tool("kill the process hogging the cpu", offered_tools()), "mac_process_list");
  // One required member that cannot be filled makes the whole result empty; a partly filled input
  // is not returned.
  EXPECT_EQ(tool_input({{"required", {"pid"}}, {"properties", {{"pid", {{"type", "integer"}}}}}}), std::nullopt);
  // Shows the three sources of a value: "mode" takes the first enum entry, "fast"; "all" is a
  // boolean and gets false; "n" is an integer like the pid above, but its default of 5 makes it
  // fillable.
  EXPECT_EQ(tool_input({{"required", {"mode", "all", "n"}},
                        {"properties",
                         {{"mode", {{"type", "string"}, {"enum", {"fast", "deep"}}}},
                          {"all", {{"type", "boolean"}}},
                          {"n", {{"type", "integer"}, {"default", 5}}}}}}),
            (json{{"mode", "fast"}, {"all", false}, {"n", 5}}));
}

// Takes the whole conversation so far, since the reply is worked out from the request it is
// handed. A card interaction is not part of the messages: tests that need one set "ui_event" on
// the returned object.
json turn_request(json messages, json tools = offered_tools()) {
  return {{"model", "tolk-turn"}, {"max_tokens", 16384}, {"system", json::array()}, {"messages", std::move(messages)},
          {"tools", std::move(tools)}};
}

// Typed text goes in as a plain string, whereas tool results, also under the user role, go in as
// an array of blocks. The rules have to tell the two apart to know whether the user spoke or a
// tool answered.
json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

// Walks one conversation by feeding replies back in: words, tool call, result, closing card, card
// result, final text. The order of the pushes matters, because the last message decides which rule
// applies.
TEST(BuiltinModel, ATurnGoesFromToolCallToClosingCard) {
  json messages = json::array({user("Give me a system summary")});
  json first = builtin_reply(turn_request(messages), "chat");
  EXPECT_EQ(first["stop_reason"], "tool_use");
  // Stops the test here if the size is wrong, because the next line indexes the second block.
  ASSERT_EQ(first["content"].size(), 2u);
  const json call = first["content"][1];
  EXPECT_EQ(call["type"], "tool_use");
  EXPECT_EQ(call["name"], "mac_system_summary");
  // The tool requires nothing, so the input is an empty object and not null.
  EXPECT_EQ(call["input"], json::object());
  // The same request gives the same reply, ids included.
  EXPECT_EQ(builtin_reply(turn_request(messages), "chat"), first);

  // The reply's content goes back whole, so the history holds the very call whose id the result
  // below refers to.
  messages.push_back({{"role", "assistant"}, {"content", first["content"]}});
  messages.push_back({{"role", "user"},
                      {"content", json::array({{{"type", "tool_result"},
                                                {"tool_use_id", call["id"]},
                                                {"content", "\nUptime: 41 days\nMemory: 8 GB"}}})}});
  json closing = builtin_reply(turn_request(messages), "chat");
  EXPECT_EQ(closing["stop_reason"], "tool_use");
  const json card = closing["content"].back();
  EXPECT_EQ(card["name"], "ui_done");
  // The label comes from the tool name: mac_system_summary loses its prefix and reads "System
  // summary". Of the result "\nUptime: 41 days\nMemory: 8 GB" only the first line with text is
  // quoted, so the leading blank line is skipped and the memory line is dropped.
  EXPECT_EQ(card["input"], (json{{"summary_md", "I checked this with \u201cSystem summary\u201d: Uptime: 41 days"},
                                 {"findings", json::array({{{"label", "System summary"},
                                                            {"value", "Checked"},
                                                            {"tone", "good"}}})}}));

  // A failed check, with only the info card on offer.
  json info_only = json::array({tool("mac_system_summary", "One-shot system summary."), tool("ui_info", "Info card.")});
  // Changes the history in place, so the flag is still set in the requests further down; the
  // closing card above was made before it.
  messages.back()["content"][0]["is_error"] = true;
  json failed = builtin_reply(turn_request(messages, info_only), "chat");
  EXPECT_EQ(failed["content"].back()["name"], "ui_info");
  // The info card gets the summary alone. "findings" belongs to the input of ui_done and must not
  // be sent along.
  EXPECT_EQ(failed["content"].back()["input"],
            (json{{"summary_md", "\u201cSystem summary\u201d did not work: Uptime: 41 days"}}));

  // After the card's own result: a short closing text, no further tool.
  messages.push_back({{"role", "assistant"}, {"content", closing["content"]}});
  // Answers the card in "closing", not the one in "failed", so it has to use that card's id.
  messages.push_back({{"role", "user"},
                      {"content", json::array({{{"type", "tool_result"},
                                                {"tool_use_id", card["id"]},
                                                {"content", R"({"kind":"done"})"}}})}});
  json after = builtin_reply(turn_request(messages), "chat");
  // The turn has to end here: another tool call would bring another result, and the conversation
  // would not come back to the user.
  EXPECT_EQ(after["stop_reason"], "end_turn");
  EXPECT_EQ(after["content"][0]["type"], "text");

  // Nothing fits: text.
  json chat = builtin_reply(turn_request(json::array({user("hello there")})), "chat");
  // Plain text is right only because this list has no question card; with one on offer the same
  // greeting gets a question, as the step test shows.
  EXPECT_EQ(chat["stop_reason"], "end_turn");
  EXPECT_EQ(chat["content"][0]["type"], "text");
}

// Builds a past call with a chosen id, so a test can start in the middle of a conversation without
// producing the earlier replies first.
json assistant_call(const std::string& id, const std::string& name, json input) {
  return {{"role", "assistant"},
          {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}}})}};
}
// This only acknowledges that the card was shown. What the user pressed or picked arrives
// afterwards, as a further user message and, where given, a "ui_event".
json card_result(const std::string& id) {
  return {{"role", "user"},
          {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", R"({"ok":true})"}}})}};
}

// Having these cards on offer switches rules on. The same words get a different reply with and
// without them, so a test has to choose its tool list deliberately.
json with_cards(json tools) {
  tools.push_back(tool("ui_spa", "Emit a step card."));
  tools.push_back(tool("ui_user_question", "Ask the user a question."));
  return tools;
}

// Used both as the expected card and as the earlier call that a confirmation refers back to.
const json kDnsCard = {{"situation_md", "Your Mac may be holding on to stale DNS answers, so some names no longer resolve."},
                       {"steps", json::array({{{"label", "Clear the cached DNS answers"}}, {{"label", "Restart the DNS responder"}}})},
                       {"action_label", "Flush the DNS cache"},
                       {"action_type", "RUN_STEP"}};
// The two commands match the card's two steps, and the semicolon lets the second run even if the
// first fails. "changes_system" must stay true, because that declaration is what makes the harness
// hold the command for approval.
const json kDnsRun = {{"command", "dscacheutil -flushcache; killall -HUP mDNSResponder"},
                      {"reason", "Flush the DNS cache"},
                      {"changes_system", true},
                      {"needs_admin", false}};

TEST(BuiltinModel, StepsAreOfferedThenRunAfterTheButton) {
  const json cards = with_cards(offered_tools());
  // Ends with the card's result, so the next user message appended is the reaction to the card.
  const json step_turn = json::array({user("Please flush the DNS cache"), assistant_call("toolu_s", "ui_spa", kDnsCard),
                                      card_result("toolu_s")});
  // The question list is empty on purpose: that the card was shown is enough for the rules to know
  // a question has been asked.
  const json question_turn =
      json::array({user("help"), assistant_call("toolu_q", "ui_user_question", {{"questions", json::array()}}),
                   card_result("toolu_q")});
  // Takes the history by value, so the shared beginnings stay unchanged from one case to the next.
  auto then = [](json messages, json next) {
    messages.push_back(std::move(next));
    return messages;
  };
  const json action = {{"type", "action"}};
  struct Case {
    const char* name;
    json messages;
    json tools;
    json ui_event;
    std::string tool;  // empty: a text reply
    json input;
  };
  // Neighbouring rows differ in one respect. "Go ahead" runs the command after a step card even
  // without an event, yet after a question it gives text even with one, so the preceding card
  // gives the words their meaning. Other words after a step card drop the step and are matched
  // afresh, as the printer row shows. With no step card on offer, the flush request falls back to
  // the tool named for it.
  const std::vector<Case> cases = {
      {"a change with a known step", json::array({user("Please flush the DNS cache")}), cards, nullptr, "ui_spa",
       kDnsCard},
      {"no step card on offer: the tool named for it", json::array({user("Please flush the DNS cache")}),
       offered_tools(), nullptr, "mac_flush_dns", json::object()},
      {"no change asked for", json::array({user("what are the dns caches?")}), cards, nullptr, "mac_network_info",
       json::object()},
      {"the button, as the app sends it", then(step_turn, user("Flush the DNS cache")), cards, action, "shell_run",
       kDnsRun},
      {"a confirmation without its label", then(step_turn, user("Go ahead")), cards, nullptr, "shell_run", kDnsRun},
      {"something else typed after the card", then(step_turn, user("my printer won't print")), cards, nullptr,
       "mac_printer_list", json::object()},
      {"an answer to a question is no confirmation", then(question_turn, user("Go ahead")), cards, action, "", nullptr},
      {"too vague", json::array({user("hello there")}), cards, nullptr, "ui_user_question", nullptr},
      {"the answer to the question", then(question_turn, user("My Mac is slow")), cards, nullptr,
       "mac_performance_diagnose", json::object()},
      {"asked once only", then(question_turn, user("tell me a joke")), cards, nullptr, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json request = turn_request(c.messages, c.tools);
    // Leaves the member out altogether when a case has none, instead of sending a null event.
    if (!c.ui_event.is_null()) request["ui_event"] = c.ui_event;
    const json reply = builtin_reply(request, "chat");
    const json& block = reply["content"].back();
    if (c.tool.empty()) {
      EXPECT_EQ(reply["stop_reason"], "end_turn");
      continue;
    }
    // A text block has no "name" or "input", so the test must stop before reading them. This ends
    // the whole test, not just the one case.
    ASSERT_EQ(block["type"], "tool_use");
    EXPECT_EQ(block["name"], c.tool);
    // Null means the input is not compared here; the question's options are checked further down.
    if (!c.input.is_null()) {
      EXPECT_EQ(block["input"], c.input);
    }
  }

  // The step's result closes the turn with a card that says what became of it, under the
  // step's own name: done, declined, refused or failed, never a decline read as a success.
  struct Closing {
    const char* name;
    std::string result;
    // The flag alone does not settle the outcome: a missing command comes with false and still
    // counts as failed, and the harness's refusal comes with true yet counts as refused.
    bool is_error;
    std::string summary;
    const char* value;
    const char* tone;
  };
  const std::string step = "\u201cFlush the DNS cache\u201d";
  // The text of the result has to be read in detail. "timed out" flagged as an error is a failure,
  // but an approval prompt that timed out counts as declined, because nothing ran. For a non-zero
  // exit the marker "[exit code: 1]" decides the outcome, while the summary quotes only "flush
  // failed". A refusal must say that the step did not run, so a reader does not take it for a
  // failed attempt.
  const std::vector<Closing> closings = {
      {"done", "(no output, exit code: 0)", false, "I ran " + step + ": (no output, exit code: 0)", "Done", "good"},
      {"declined", "Action denied by user.", false, "You declined " + step + ", so nothing was changed.", "Declined",
       "warn"},
      {"timed out", "Action skipped \u2014 the approval prompt timed out after 5 minutes", false,
       "You declined " + step + ", so nothing was changed.", "Declined", "warn"},
      {"refused by a gate", "Refused: this targets your Keychain", false,
       step + " was refused, so it did not run: Refused: this targets your Keychain", "Refused", "warn"},
      {"refused by the harness", R"({"error":"not_offered","ran":false})", true,
       step + " was refused, so it did not run: {\"error\":\"not_offered\",\"ran\":false}", "Refused", "warn"},
      {"command not found", "zsh: command not found: dscacheutil", false,
       step + " did not work: zsh: command not found: dscacheutil", "Failed", "bad"},
      {"non-zero exit", "flush failed\n\n[exit code: 1]", false, step + " did not work: flush failed", "Failed",
       "bad"},
      {"an error", "timed out", true, step + " did not work: timed out", "Failed", "bad"},
  };
  for (const auto& c : closings) {
    SCOPED_TRACE(c.name);
    // Starts from the same history for each row, so no earlier result carries over.
    json ran = then(step_turn, user("Go ahead"));
    ran.push_back(assistant_call("toolu_r", "shell_run", kDnsRun));
    ran.push_back({{"role", "user"},
                   {"content", json::array({{{"type", "tool_result"},
                                             {"tool_use_id", "toolu_r"},
                                             {"is_error", c.is_error},
                                             {"content", c.result}}})}});
    EXPECT_EQ(builtin_reply(turn_request(ran, cards), "chat")["content"].back()["input"],
              (json{{"summary_md", c.summary},
                    {"findings", json::array({{{"label", "Flush the DNS cache"}, {"value", c.value}, {"tone", c.tone}}})}}));
  }

  // The question names the common problems, each an answer the rules take on.
  const json asked = builtin_reply(turn_request(json::array({user("hello there")}), cards), "chat");
  const json& question = asked["content"].back()["input"]["questions"][0];
  std::vector<std::string> labels;
  for (const auto& o : question["options"]) labels.push_back(o["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"My Mac is slow", "The disk is full", "Wi-Fi trouble",
                                              "Apps keep crashing"}));
  // The usual list has nothing for crashes, so a crash log reader is added to give every label a
  // tool that pick_tool can find.
  json with_logs = offered_tools();
  with_logs.push_back(tool("mac_app_crash_logs", "Read recent app crash logs."));
  for (const auto& label : labels) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(pick_tool(label, with_logs).has_value());
  }
  // Each answer leads to a fitting look; with only a system snapshot on offer, to that.
  const json snapshot_only = json::array({tool("mac_system_summary", "One-shot system summary."),
                                          tool("ui_user_question", "Ask the user a question.")});
  // Unlike the check above, these go through builtin_reply with the usual list, which has no crash
  // log reader; the crash answer therefore falls back to the system summary.
  const std::vector<std::pair<std::string, std::string>> looks = {
      {"My Mac is slow", "mac_performance_diagnose"},
      {"The disk is full", "mac_disk_usage"},
      {"Wi-Fi trouble", "mac_network_info"},
      {"Apps keep crashing", "mac_system_summary"},
  };
  for (const auto& [answer, look] : looks) {
    SCOPED_TRACE(answer);
    // The second value is spelled as std::string because both pairs in the braced list must have
    // the same type.
    for (const auto& [tools, expected] : {std::pair{cards, look}, std::pair{snapshot_only, std::string("mac_system_summary")}}) {
      // The label arrives with other text in front of it, so an answer has to be recognised by its
      // words and not by comparing the whole message.
      const json reply = builtin_reply(turn_request(then(question_turn, user("Answer: " + answer)), tools), "chat");
      ASSERT_EQ(reply["content"].back()["type"], "tool_use");
      EXPECT_EQ(reply["content"].back()["name"], expected);
    }
  }
}

json uninstall_tools(json tools = offered_tools()) {
  // Only "action" is required, so the schema does not say that a scan needs "app" or that a
  // removal needs "scan_id" and "ids". Extra members are forbidden, so each step's input must hold
  // its own members and nothing more.
  tools.push_back(tool("mac_uninstall_app", "Uninstall a macOS app in two steps.",
                       {{"type", "object"},
                        {"properties",
                         {{"action", {{"type", "string"}, {"enum", {"scan", "remove"}}}},
                          {"app", {{"type", "string"}}},
                          {"scan_id", {{"type", "string"}}},
                          {"ids", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
                        {"required", {"action"}},
                        {"additionalProperties", false}}));
  return with_cards(std::move(tools));
}

const json kNotesScan = {{"action", "scan"}, {"app", "Fixture Notes"}};
// What the uninstaller answers to that scan, paths with blanks and an admin row included.
const std::string kNotesScanText =
    "scan_id s-0123456789ab (valid 30 minutes in this conversation). In the checklist, set each option's ref to "
    "\"s-0123456789ab:<row or group id>\" (e.g. \"s-0123456789ab:r1\", \"s-0123456789ab:g:settings\"). After the "
    "customer picks, call {\"action\":\"remove\",\"scan_id\":\"s-0123456789ab\",\"ids\":[...]} with the row or "
    "group ids they picked.\n"
    "Fixture Notes (com.example.notes) \u2014 5 rows, 40.0 KB, 1 need admin.\n"
    "r1 app T1 12.0 KB recommended /home/u/Applications/Fixture Notes.app\n"
    "r2 user_data T2 8.0 KB optional /home/u/Library/Application Support/Fixture Notes recommended set\n"
    "r3 cache_log T1 ? recommended /home/u/Library/Caches/com.example.notes\n"
    "r4 settings T1 4.0 KB recommended admin /Library/Preferences/com.example.notes.plist\n"
    "r5 shared T3 16.0 KB kept /home/u/Library/Group Containers/X.shared\n"
    "Groups: g:app (r1); g:user_data (r2); g:cache_log (r3); g:settings (r4);\n"
    "r5 kept: used_by_another_app_from_this_developer";

// The group comes with its "g:" prefix, so "g:app" gives the ref "s-0123456789ab:g:app". The scan
// id in front ties a later pick to this scan.
json checklist_option(const std::string& label, const std::string& description, const std::string& group) {
  return {{"label", label}, {"description", description}, {"ref", "s-0123456789ab:" + group}};
}
// Options follow the order of the "Groups:" line; r5 is kept and in no group, so it gets none.
// Each description is the last part of the row's path, and the rows are awkward to split: r2's
// path has blanks and contains the word "recommended", r3's size is a lone "?", and r4 has "admin"
// before its path. Splitting at blanks alone, or searching for the last verdict word, would cut
// these names wrongly.
const json kNotesChecklist = {
    {"questions",
     json::array(
         {{{"header", "Remove Fixture Notes"},
           {"question_md", "Tick what to remove from this Mac. Nothing is deleted outright, so it can be put back."},
           {"multiSelect", true},
           {"approves_change", true},
           {"options", json::array({checklist_option("App", "Fixture Notes.app", "g:app"),
                                    checklist_option("Your data", "Fixture Notes recommended set", "g:user_data"),
                                    checklist_option("Caches and logs", "com.example.notes", "g:cache_log"),
                                    checklist_option("Settings", "com.example.notes.plist", "g:settings")})}}})}};

json tool_result_message(const std::string& id, const std::string& text, bool is_error = false) {
  return {{"role", "user"},
          {"content",
           json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", is_error}, {"content", text}}})}};
}

// Each history below extends the one before it, so every step of the uninstall can be tested on
// its own by cutting the conversation at that point.
TEST(BuiltinModel, AnUninstallGoesFromScanToChecklistToRemoval) {
  auto then = [](json messages, std::initializer_list<json> next) {
    for (const auto& m : next) messages.push_back(m);
    return messages;
  };
  const json asked = json::array({user("Uninstall Fixture Notes")});
  const json scanned = then(asked, {assistant_call("toolu_scan", "mac_uninstall_app", kNotesScan),
                                    tool_result_message("toolu_scan", kNotesScanText)});
  // The typed message holds only the labels. The refs that decide what is removed come with the
  // event, which each case supplies separately.
  const json shown = then(scanned, {assistant_call("toolu_list", "ui_user_question", kNotesChecklist),
                                    card_result("toolu_list"), user("App, Caches and logs")});
  // Of these five entries two survive: the repeated g:app counts once, the ref with another scan's
  // id is dropped, and the number 7 is not a ref at all.
  const json refs = {"s-0123456789ab:g:app", "s-0123456789ab:g:cache_log", "s-0123456789ab:g:app",
                     "s-ffffffffffff:g:settings", 7};
  const json pick = {{"type", "action"}, {"value", {{"selected", {"App", "Caches and logs"}}, {"refs", refs}}}};
  // The ids lose the scan id, which travels in its own member, and keep the order of the pick.
  // User data and settings were not ticked, so they must not appear.
  const json removal = {{"action", "remove"}, {"scan_id", "s-0123456789ab"}, {"ids", {"g:app", "g:cache_log"}}};
  const std::string removed =
      "Fixture Notes (com.example.notes), removal run-20261216T220000Z-0a1b2c3d: 2 row result(s).\n"
      "r1 trashed app /home/u/Applications/Fixture Notes.app \u2014 moved to the Trash";

  auto without = [](json tools, std::string_view name) {
    json out = json::array();
    for (const auto& t : tools)
      if (t["name"] != name) out.push_back(t);
    return out;
  };
  const json a_scan = {{"action", "scan"}, {"app", "Foo"}};
  struct Case {
    const char* name;
    json messages;
    json tools;
    json ui_event;
    std::string tool;  // the call expected; empty: no uninstall call at all
    json input;
  };
  // The app name has to be cut out of the sentence: leading "the app", a trailing "app.", quotes
  // and "from my Mac" go, while "Foo.app" stays whole. The Finder row shows that an uninstall
  // comes before the known Finder step. Without a name, the uninstaller or the question card, no
  // scan starts, since a scan that cannot be shown leads nowhere. A pick without usable refs must
  // not become a removal, and a scan that issued no id closes with a card instead of a checklist.
  const std::vector<Case> cases = {
      {"asked by name", asked, uninstall_tools(), nullptr, "mac_uninstall_app", kNotesScan},
      {"remove the app", json::array({user("Please remove the app Foo from my Mac")}), uninstall_tools(), nullptr,
       "mac_uninstall_app", a_scan},
      {"quoted, with words after", json::array({user("can you uninstall \u201cFoo\u201d for me?")}), uninstall_tools(),
       nullptr, "mac_uninstall_app", a_scan},
      {"the bundle's own name",
       json::array({user("delete Foo.app")}),
       uninstall_tools(),
       nullptr,
       "mac_uninstall_app",
       {{"action", "scan"}, {"app", "Foo.app"}}},
      {"an app a step is known for",
       json::array({user("Uninstall the Finder app.")}),
       uninstall_tools(),
       nullptr,
       "mac_uninstall_app",
       {{"action", "scan"}, {"app", "Finder"}}},
      {"no app named", json::array({user("uninstall the app")}), uninstall_tools(), nullptr, "", nullptr},
      {"removing files is no uninstall", json::array({user("remove the old cache files")}), uninstall_tools(), nullptr,
       "", nullptr},
      {"the uninstaller not on offer", asked, without(uninstall_tools(), "mac_uninstall_app"), nullptr, "", nullptr},
      {"no question card to show the scan", asked, without(uninstall_tools(), "ui_user_question"), nullptr, "",
       nullptr},
      {"the scan's result", scanned, uninstall_tools(), nullptr, "ui_user_question", kNotesChecklist},
      {"the pick", shown, uninstall_tools(), pick, "mac_uninstall_app", removal},
      {"a pick without refs",
       shown,
       uninstall_tools(),
       {{"type", "action"}, {"value", {{"selected", {"App"}}}}},
       "",
       nullptr},
      {"a pick from another scan",
       shown,
       uninstall_tools(),
       {{"type", "action"}, {"value", {{"refs", {"s-ffffffffffff:g:app"}}}}},
       "",
       nullptr},
      {"the removal's result",
       then(shown,
            {assistant_call("toolu_rm", "mac_uninstall_app", removal), tool_result_message("toolu_rm", removed)}),
       uninstall_tools(),
       nullptr,
       "ui_done",
       {{"summary_md", "I ran \u201cUninstall app\u201d: " + removed.substr(0, removed.find('\n'))},
        {"findings", json::array({{{"label", "Uninstall app"}, {"value", "Done"}, {"tone", "good"}}})}}},
      {"a scan that failed",
       then(asked,
            {assistant_call("toolu_scan", "mac_uninstall_app", kNotesScan),
             tool_result_message("toolu_scan", "Error: No installed app called 'Fixture Notes' was found.", true)}),
       uninstall_tools(),
       nullptr,
       "ui_done",
       {{"summary_md",
         "\u201cUninstall app\u201d did not work: Error: No installed app called 'Fixture Notes' was found."},
        {"findings", json::array({{{"label", "Uninstall app"}, {"value", "Failed"}, {"tone", "bad"}}})}}},
      {"a scan with nothing to remove",
       then(asked, {assistant_call("toolu_scan", "mac_uninstall_app", kNotesScan),
                    tool_result_message("toolu_scan",
                                        "Nothing in this scan can be removed, so no scan_id was issued.\n"
                                        "Fixture Notes (com.example.notes) \u2014 1 rows, 4.0 KB, 0 need admin.")}),
       uninstall_tools(), nullptr, "ui_done", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json request = turn_request(c.messages, c.tools);
    if (!c.ui_event.is_null()) request["ui_event"] = c.ui_event;
    const json reply = builtin_reply(request, "chat");
    const json& block = reply["content"].back();
    if (c.tool.empty()) {
      // A text block has no name, hence the default. Another tool or plain text is acceptable
      // here; only a call to the uninstaller is ruled out.
      EXPECT_NE(block.value("name", ""), "mac_uninstall_app");
      continue;
    }
    ASSERT_EQ(block["type"], "tool_use");
    EXPECT_EQ(block["name"], c.tool);
    if (!c.input.is_null()) {
      EXPECT_EQ(block["input"], c.input);
    }
  }
}

// All three kinds of meta call arrive with the same call kind, so the wording of the system prompt
// is what tells title, summary and compression apart.
TEST(BuiltinModel, MetaCallsGetAShortText) {
  struct Case {
    const char* system;
    const char* input;
    std::string reply;
  };
  // Has to outlive the table below, whose rows keep bare pointers into this string.
  const std::string title_prompt = "Generate a short title (max 6 words) for a computer support session";
  // A known problem gives a set title; otherwise the first six words are kept and the first letter
  // is raised, so "help me set up my new mouse..." stops after "new". Blank input still needs a
  // title. In the compression row the two lines of history give the count of 2, and the last of
  // them becomes the current state.
  const std::vector<Case> cases = {
      {title_prompt.c_str(), "My Mac is slow since the update", "Slow Mac performance"},
      {title_prompt.c_str(), "The disk is FULL again", "Low disk space"},
      {title_prompt.c_str(), "Wi-Fi keeps dropping", "Network connection trouble"},
      {title_prompt.c_str(), "help me set up my new mouse and keyboard today please", "Help me set up my new"},
      {title_prompt.c_str(), "   ", "New conversation"},
      {"Summarize this IT support session in 2-3 short bullet points.", "user: the printer jams",
       "- Problem: Printer not working\n- Done: looked into it together in this session\n- Outcome: see the last "
       "message of the session"},
      {"Compress this older IT support session history", "user: slow\nassistant: checked memory\n",
       "## Current state\nassistant: checked memory\n## Actions taken\n2 earlier lines compressed\n## Pending / "
       "watch-outs\nNone noted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    json req = {{"model", "tolk-title"},
                {"max_tokens", 30},
                {"system", json::array({{{"type", "text"}, {"text", c.system}}})},
                {"messages", json::array({user(c.input)})}};
    json r = builtin_reply(req, "meta");
    // Compares the whole content, so an extra block beside the text would fail as well.
    EXPECT_EQ(r["content"], json::array({{{"type", "text"}, {"text", c.reply}}}));
    EXPECT_EQ(r["stop_reason"], "end_turn");
  }
}

}  // namespace
}  // namespace tolk::devserver
