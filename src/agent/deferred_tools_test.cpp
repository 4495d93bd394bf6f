/*
 * Moves deferred tools from a Catalog into a LoadedSet along the available routes and checks what
 * the model would be told at each step. Most tests build a catalog, feed the set through
 * find_tools, apply_response or preload, then read statuses, loaded names and the load count. The
 * set carries its state from call to call, so the order of calls within a test is part of what is
 * tested. The last two tests work on traced request and response texts, from which the same set is
 * rebuilt.
 */
#include <gtest/gtest.h>

#include "agent/deferred_tools.hpp"
#include "core/text.hpp"
#include "tests/support/errors.hpp"

namespace tolk::agent {
namespace {

using model::ToolDef;
using model::ToolUseBlock;

// The default description ends in a period on purpose: listings below show it as "Does a thing",
// because a catalog line drops the final period.
ToolDef def(std::string name, std::string description = "Does a thing.") {
  return ToolDef{std::move(name), std::move(description), json{{"type", "object"}}};
}

// Nine deferred tools, enough to meet both limits.
Catalog nine() {
  std::vector<std::string> names;
  std::vector<ToolDef> defs;
  // Nine is one more than the eight tools a conversation may load, and asked for three at a time
  // they fit in the three permitted loads, so the ninth tool is the one refused.
  for (int i = 1; i <= 9; ++i) {
    names.push_back("t" + std::to_string(i));
    defs.push_back(def(names.back()));
  }
  return Catalog::build(names, defs, {});
}

json answer_of(const FindToolsAnswer& a) { return json::parse(a.text); }

std::vector<std::string> statuses(const FindToolsAnswer& a) {
  std::vector<std::string> out;
  // The parsed answer gets its own variable because the loop walks a reference into it; under
  // C++20 rules a temporary would be destroyed before the first step.
  json answer = answer_of(a);
  for (const auto& t : answer["tools"]) out.push_back(t["status"]);
  return out;
}

// Asks the set directly, without the per-reply handling of apply_response. The `loaded` flag is
// thrown away, so tests about the load count use apply_response, preload or rebuild instead.
FindToolsAnswer ask(LoadedSet& set, const Catalog& c, const json& input, bool may_load = true) {
  bool loaded = false;
  return set.find_tools(c, input, may_load, loaded);
}

TEST(DeferredTools, CatalogLine) {
  struct Row {
    std::string description;
    std::string line;
  } rows[] = {
      {"Flush the DNS cache.  Needs admin rights.", "Flush the DNS cache"},
      {"  Lists\tprinters\n on this Mac...", "Lists printers on this Mac"},
      {"Version 1.2.3 of the tool.", "Version 1.2.3 of the tool"},
      {std::string(200, 'w'), std::string(159, 'w') + "\xE2\x80\xA6"},
      {std::string(158, 'w') + " x" + std::string(10, 'y'), std::string(158, 'w') + "\xE2\x80\xA6"},
      {std::string(160, 'w'), std::string(160, 'w')},
  };
  // A line is the first sentence with whitespace runs collapsed and closing dots removed; the dots
  // inside 1.2.3 do not end a sentence. Anything over 160 characters becomes at most 159 plus an
  // ellipsis. In the fifth row the cut falls just after the space that follows 158 letters, so
  // that space goes too and the line is 159 characters long.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.description);
    EXPECT_EQ(catalog_line(r.description), r.line);
  }
  // The limit counts characters, not bytes: 159 letters and the ellipsis make 160 characters but
  // 162 bytes.
  EXPECT_EQ(char_count(catalog_line(std::string(161, 'a'))), 160u);
}

TEST(DeferredTools, CatalogBuildSkipsWhatCannotBeDeferred) {
  std::vector<ToolDef> registered = {def("a"), def("b"), def("ui_info"), def("find_tools"), def("c")};
  // Seven names go in and two come out. "missing" is not registered, the second "b" is a repeat,
  // "c" is excluded by the third argument, and "find_tools" and "ui_info" are left out although
  // registered. The result follows the order of this name list, b before a, not the order of
  // registration.
  Catalog c = Catalog::build({"b", "find_tools", "ui_info", "missing", "a", "b", "c"}, registered, {"c"});
  std::vector<std::string> names;
  for (const auto& e : c.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));

  // Always-on: the catalog's entries leave the turn's definitions, find_tools comes last.
  auto on = c.always_on({def("x"), def("a"), def("b"), def("y")});
  // Four definitions lose a and b and gain find_tools, which makes three. The assertion stops the
  // test on a wrong size, since the indexing below would read past the end.
  ASSERT_EQ(on.size(), 3u);
  EXPECT_EQ(on[0].name, "x");
  EXPECT_EQ(on[1].name, "y");
  EXPECT_EQ(on[2].name, "find_tools");
  // The catalog reaches the model inside the finder's own description, one line per entry in
  // catalog order.
  EXPECT_EQ(on[2].description, std::string(kFindToolsDescription) +
                                   "\n\nTools you can load:\n- b: Does a thing\n- a: Does a thing");
  EXPECT_EQ(on[2].input_schema, find_tools_input_schema());

  // An empty catalog changes nothing and offers no finder, no listing, no answers.
  Catalog empty = Catalog::build({}, registered, {});
  EXPECT_EQ(empty.always_on({def("x")}).size(), 1u);
  LoadedSet set;
  EXPECT_EQ(empty.listing(set), std::nullopt);
  auto answers = set.apply_response(empty, {"find_tools"}, {ToolUseBlock{"1", "find_tools", json{{"names", {"a"}}}}});
  // The expected value is one empty optional: answers keep a slot for each tool call in the reply,
  // also when there is nothing to say.
  EXPECT_EQ(answers, std::vector<std::optional<FindToolsAnswer>>(1));
}

TEST(DeferredTools, InputSchemaAndTool) {
  // Neither property is listed as required, so an empty object satisfies this schema and has to be
  // refused by find_tools itself, as a later test checks.
  EXPECT_EQ(to_compact(find_tools_input_schema()),
            R"({"additionalProperties":false,"properties":{"names":{"description":"Exact tool names from the list in )"
            R"(this tool's description.","items":{"type":"string"},"type":"array"},"query":{"description":"A few )"
            R"(words for what you need, e.g. \"flush dns\".","type":"string"}},"type":"object"})");
  FindToolsTool tool;
  EXPECT_EQ(tool.name(), "find_tools");
  EXPECT_EQ(tool.description(), kFindToolsDescription);
  EXPECT_EQ(tool.safety_tier(), tools::SafetyTier::ReadOnly);
  EXPECT_EQ(tool.ui_resource_uri(), std::nullopt);
  // The tool exists to be declared to the model. Its calls are answered from the LoadedSet, so
  // running it like other tools must fail with this text.
  EXPECT_EQ(testing::error_of([&] { (void)tool.execute(json::object()); }),
            "find_tools is answered by the conversation loop, not run as a tool");
}

TEST(DeferredTools, FindToolsByNamesAndQuery) {
  // The order here matters, because candidates that match a query equally well are returned in
  // catalog order.
  Catalog c = Catalog::build(
      {"dns_flush", "wifi_scan", "printer_reset", "disk_audit", "net_probe"},
      {def("dns_flush", "Flush the DNS resolver cache."), def("wifi_scan", "Scan nearby Wi-Fi networks."),
       def("printer_reset", "Reset the printing system."), def("disk_audit", "Audit disk usage by folder."),
       def("net_probe", "Probe network reachability and DNS.")},
      {});
  // Names are matched with exact case after trimming, while a query is matched without regard to
  // case: the name "DNS_FLUSH" is not found, yet the query "Wifi_Scan" selects wifi_scan.
  struct Row {
    const char* name;
    json input;
    std::vector<std::string> tools;  // names in the answer, in order
  } rows[] = {
      {"names trimmed, repeats once, wrong case not found", {{"names", {"dns_flush", " dns_flush ", "DNS_FLUSH", ""}}},
       {"dns_flush", "DNS_FLUSH"}},
      {"query in capitals is lower-cased", {{"query", "FLUSH DNS"}}, {"dns_flush", "net_probe"}},
      {"query equal to a name selects only it", {{"query", "Wifi_Scan"}}, {"wifi_scan"}},
      {"names first, then candidates, each once", {{"names", {"net_probe"}}, {"query", "dns"}},
       {"net_probe", "dns_flush"}},
      {"stop words and short words select nothing", {{"query", "how can the mac do it"}}, {}},
      {"at most three candidates, ties in catalog order", {{"query", "disk printer wifi network"}},
       {"wifi_scan", "printer_reset", "disk_audit"}},
      {"repeated query words count twice", {{"query", "network network dns"}}, {"net_probe", "wifi_scan", "dns_flush"}},
  };
  // Rank follows how many query words match a tool's name or description. For "network network
  // dns", net_probe matches three times, wifi_scan twice through "networks", and dns_flush once.
  // For "disk printer wifi network", wifi_scan matches two words and the other three tools one
  // each, so net_probe, last in the catalog, falls outside the three places.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh set for each row keeps tools loaded by one row from changing the answer of the next.
    LoadedSet set;
    FindToolsAnswer a = ask(set, c, r.input);
    // An unknown name or a query without matches is still a valid question, so it is not flagged
    // as an error.
    EXPECT_FALSE(a.is_error);
    std::vector<std::string> names;
    json answer = answer_of(a);
    for (const auto& t : answer["tools"]) names.push_back(t["name"]);
    EXPECT_EQ(names, r.tools);
  }

  LoadedSet set;
  // This set is used to the end of the test, so that the last check can show what the failed
  // requests left behind.
  FindToolsAnswer a = ask(set, c, {{"names", {"dns_flush", "nope"}}});
  EXPECT_EQ(a.text,
            R"({"next":"Call the tool directly now: its schema is in your tool list from your next step.","tools":[)"
            R"({"description":"Flush the DNS resolver cache","name":"dns_flush","status":"loaded"},)"
            R"({"name":"nope","status":"not_found"}]})");
  // A query made of stop words is valid but matches nothing, so it gets an empty list with its own
  // advice rather than the invalid_input error.
  EXPECT_EQ(ask(set, c, {{"query", "the mac"}}).text,
            R"({"next":"No tool in the catalog matched. Use the tools you have, or try names from find_tools' )"
            R"(description.","tools":[]})");

  // Each input lacks a usable name or query: nothing given, names as a plain string, a blank
  // query, no object at all, and an array whose two entries are a number and an empty string.
  for (const json& bad : {json::object(), json{{"names", "dns_flush"}}, json{{"query", "   "}}, json("dns"),
                          json{{"names", json::array({1, ""})}}}) {
    SCOPED_TRACE(bad.dump());
    FindToolsAnswer e = ask(set, c, bad);
    EXPECT_TRUE(e.is_error);
    EXPECT_EQ(e.text,
              R"({"error":"invalid_input","next":"Nothing was loaded. Pass {\"names\": [...]} with tool names from )"
              R"(find_tools' description, or {\"query\": \"...\"}."})");
  }
  // Neither the unknown name nor the refused inputs have touched the set.
  EXPECT_EQ(set.loaded_names(), (std::vector<std::string>{"dns_flush"}));
}

TEST(DeferredTools, LoadLimits) {
  Catalog c = nine();
  // These are the tools the model could see in its request; a find_tools call is answered only
  // when find_tools is among them.
  const std::unordered_set<std::string> offered = {"find_tools"};
  // Stands for one model reply with one find_tools call, so each use that loads something new
  // costs one load.
  auto reply = [&](LoadedSet& set, std::vector<std::string> names) {
    return set.apply_response(c, offered, {ToolUseBlock{"1", "find_tools", json{{"names", names}}}});
  };

  // Three replies that each load exhaust the loads; the listing goes with the third.
  LoadedSet set;
  reply(set, {"t1"});
  reply(set, {"t2"});
  // Two of three loads are spent, so there is still something to offer.
  EXPECT_TRUE(c.listing(set));
  reply(set, {"t3"});
  EXPECT_EQ(set.load_count(), 3u);
  EXPECT_EQ(c.listing(set), std::nullopt);
  // Asking for a loaded tool stays possible after the limit: t1 is reported as usable while t4 is
  // refused, with statuses in the order asked.
  auto fourth = reply(set, {"t4", "t1"});
  EXPECT_EQ(statuses(*fourth[0]), (std::vector<std::string>{"limit_reached", "already_loaded"}));
  EXPECT_EQ(answer_of(*fourth[0])["next"],
            "Call a loaded tool directly now. The load limit for this conversation stopped the rest; work with the "
            "tools you have.");
  // With no usable tool in the request, the advice no longer mentions calling one.
  EXPECT_EQ(answer_of(*reply(set, {"t5"})[0])["next"],
            "The load limit for this conversation is reached, so nothing more can be loaded. Work with the tools you "
            "have.");

  // Nine different tools across three replies stop at eight.
  LoadedSet wide;
  reply(wide, {"t1", "t2", "t3"});
  reply(wide, {"t4", "t5", "t6"});
  // Six tools are loaded and two places remain, so the request is granted in part: t7 and t8 get
  // in and t9 does not.
  auto third = reply(wide, {"t7", "t8", "t9"});
  EXPECT_EQ(statuses(*third[0]), (std::vector<std::string>{"loaded", "loaded", "limit_reached"}));
  EXPECT_EQ(wide.loaded_names().size(), 8u);
  EXPECT_EQ(c.listing(wide), std::nullopt);

  // Two find_tools calls in one reply that both load count as one load.
  LoadedSet twice;
  // Loads are counted per reply, not per call, so parallel find_tools calls cost no more than one
  // call with both names.
  auto answers = twice.apply_response(c, offered, {ToolUseBlock{"1", "find_tools", json{{"names", {"t1"}}}},
                                                   ToolUseBlock{"2", "find_tools", json{{"names", {"t2"}}}}});
  EXPECT_TRUE(answers[0] && answers[1]);
  EXPECT_EQ(twice.load_count(), 1u);
  EXPECT_EQ(twice.loaded_names(), (std::vector<std::string>{"t1", "t2"}));
}

TEST(DeferredTools, ReplyCallsAndListing) {
  Catalog c = nine();
  LoadedSet set;
  // A call of a deferred tool that was not offered gets no answer but loads it; other calls
  // and a find_tools that was not offered get none.
  auto answers = set.apply_response(c, {"t2"},
                                    {ToolUseBlock{"1", "t1", json::object()}, ToolUseBlock{"2", "t2", json::object()},
                                     ToolUseBlock{"3", "shell_run", json::object()},
                                     ToolUseBlock{"4", "find_tools", json{{"names", {"t3"}}}}});
  EXPECT_EQ(answers, std::vector<std::optional<FindToolsAnswer>>(4));
  // The call of t2 loads nothing because t2 was already offered, and t3 stays out because its
  // find_tools call was not.
  EXPECT_EQ(set.loaded_names(), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(set.load_count(), 1u);
  EXPECT_TRUE(set.contains("t1"));

  auto listing = c.listing(set);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->starts_with(
      "More tools are available but not loaded. Load one with find_tools before using it.\n- t2: Does a thing\n- t3:"));
  EXPECT_EQ(listing->find("- t1:"), std::string::npos);

  // Loaded tools are appended after the turn's own definitions; unlike always_on, this adds no
  // find_tools.
  auto tools = c.tools_array({def("always")}, set);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1].name, "t1");
}

TEST(DeferredTools, PlaybookPreload) {
  Catalog c = nine();
  LoadedSet set;
  // A name outside the catalog is passed over silently and a repeat is recorded once. However many
  // tools it brings, one preload costs one load.
  Preload first = set.preload(c, {"t1", "not_deferred", "t1", "t2"});
  EXPECT_EQ(first.recorded, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(first.note(), "\n\nTools loaded for this playbook: t1, t2. Call them directly; their schemas are in your "
                          "tool list from your next step.");
  EXPECT_EQ(set.load_count(), 1u);

  // All loaded already: reported as loaded, no load counted.
  Preload again = set.preload(c, {"t2", "t1"});
  EXPECT_EQ(again.loaded, (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(set.load_count(), 1u);

  // These two calls spend the second and third loads, so in the next one t1 is still reported as
  // loaded and the new t5 is refused.
  set.preload(c, {"t3"});
  set.preload(c, {"t4"});
  Preload limited = set.preload(c, {"t1", "t5"});
  EXPECT_EQ(limited.note(), "\n\nTools loaded for this playbook: t1. Call them directly; their schemas are in your "
                            "tool list from your next step.\nNot loaded (this conversation's load limit is "
                            "reached): t5.");
  EXPECT_EQ(set.preload(c, {"t6"}).note(), "\n\nNot loaded (this conversation's load limit is reached): t6.");
  // A name the catalog does not know is neither loaded nor refused, so there is nothing to note
  // even with the limit reached.
  EXPECT_EQ(set.preload(c, {"nothing"}).note(), std::nullopt);
}

TEST(DeferredTools, TracesRebuildTheLoadedSet) {
  Catalog c = nine();
  // Builds a traced request: `tools` is what the model was offered, `deferred` what was deferred
  // at that time.
  auto request = [](std::vector<std::string> tools, std::vector<std::string> deferred) {
    return to_compact(json{{"tools", tools}, {"deferred", deferred}, {"message_count", 1}});
  };
  auto response = [](std::vector<std::pair<std::string, json>> calls) {
    json content = json::array();
    for (auto& [name, input] : calls) content.push_back({{"type", "tool_use"}, {"id", "x"}, {"name", name}, {"input", input}});
    // A text block ends each response to show that content other than tool calls is ignored.
    content.push_back({{"type", "text"}, {"text", "hi"}});
    return to_compact(json{{"content", content}});
  };
  std::vector<std::string> all = {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"};
  std::vector<journal::TraceExchange> traces = {
      {request({"find_tools"}, all), response({{"find_tools", json{{"names", {"t3", "t1"}}}}})},
      {"not json", response({{"find_tools", json{{"names", {"t9"}}}}})},
      {request({"find_tools", "t3", "t1"}, all), response({{"t3", json::object()}, {"t2", json::object()}})},
      {with_preload(request({"find_tools"}, all), {"t5"}), response({{"shell_run", json::object()}})},
      {request({"find_tools"}, {}), response({{"t7", json::object()}})},
  };
  // Replays the exchanges from oldest to newest. The first loads t3 and t1, the second is skipped
  // because its request cannot be parsed, the third loads t2 by a direct call, and the fourth
  // loads t5 from its recorded preload. That makes three loads; the fifth, which lists nothing as
  // deferred, adds none.
  LoadedSet set = LoadedSet::rebuild(c, traces);
  EXPECT_EQ(set.loaded_names(), (std::vector<std::string>{"t3", "t1", "t2", "t5"}));
  EXPECT_EQ(set.load_count(), 3u);

  // A tool no longer deferred gives not found and is not loaded again.
  Catalog fewer = Catalog::build({"t2", "t5"}, {def("t2"), def("t5")}, {});
  EXPECT_EQ(LoadedSet::rebuild(fewer, traces).loaded_names(), (std::vector<std::string>{"t2", "t5"}));
}

TEST(DeferredTools, TraceTexts) {
  // Each preload is added as a list of its own, so separate preloads stay separate loads on
  // replay.
  EXPECT_EQ(with_preload(R"({"tools":["a"]})", {"x", "y"}), R"({"preloads":[["x","y"]],"tools":["a"]})");
  EXPECT_EQ(with_preload(R"({"preloads":[["x"]],"tools":[]})", {"z"}), R"({"preloads":[["x"],["z"]],"tools":[]})");
  // When `preloads` holds anything but an array, null included, or the text is no JSON object, the
  // text comes back unchanged and the preload is not recorded.
  EXPECT_EQ(with_preload(R"({"preloads":"no"})", {"z"}), R"({"preloads":"no"})");
  EXPECT_EQ(with_preload(R"({"preloads":null})", {"z"}), R"({"preloads":null})");
  EXPECT_EQ(with_preload("[1]", {"z"}), "[1]");
  EXPECT_EQ(with_preload("not json", {"z"}), "not json");

  // A trace is usable only if the request has a tools list and the response parses.
  EXPECT_EQ(traced_response(R"({"deferred":["a"]})", "{}"), std::nullopt);
  EXPECT_EQ(traced_response(R"({"tools":[]})", "nope"), std::nullopt);
  // Badly typed entries are dropped one at a time without losing the trace: 1 from the tools, 2
  // from the first preload, and the call named 3. The preload "q" is no list and becomes an empty
  // one, keeping its place.
  auto t = traced_response(R"({"tools":["a",1],"preloads":[["p",2],"q"]})",
                           R"({"content":[{"type":"tool_use","name":"a"},{"type":"tool_use","name":3},{"type":"text"}]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offered, (std::set<std::string>{"a"}));
  EXPECT_TRUE(t->deferred.empty());
  ASSERT_EQ(t->calls.size(), 1u);
  // A call without input is kept, with null as its input.
  EXPECT_EQ(t->calls[0].second, json());
  EXPECT_EQ(t->preloads, (std::vector<std::vector<std::string>>{{"p"}, {}}));
}

}  // namespace
}  // namespace tolk::agent
