/*
 * Runs the router with stub tools that differ only in name and schema. The first test follows one
 * router from registration through filtering, caching and a late registration, so its steps depend
 * on their order. The second checks how a called name is classified against an offered list and a
 * catalog.
 */
#include <gtest/gtest.h>

#include "harness/tool_router.hpp"

namespace tolk::harness {
namespace {

class NamedTool final : public tools::Tool {
 public:
  // The default schema has no "properties", so such a tool also passes through the router without
  // that key.
  explicit NamedTool(std::string name, nlohmann::json schema = {{"type", "object"}})
      : name_(std::move(name)), schema_(std::move(schema)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json input_schema() const override { return schema_; }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json&) const override { return {}; }

 private:
  std::string name_;
  std::string description_ = "A tool.";
  nlohmann::json schema_;
};

// Registers in the order given and keeps repeats, which the order checks below rely on.
ToolRouter router_of(std::vector<std::string> names) {
  ToolRouter r;
  for (auto& n : names) {
    nlohmann::json schema = {{"type", "object"}};
    // Two properties, so the test can see that "cta" goes while "summary" stays.
    if (n == "ui_done") schema["properties"] = {{"summary", {{"type", "string"}}}, {"cta", {{"type", "object"}}}};
    r.register_tool(std::make_unique<NamedTool>(n, schema));
  }
  // Returning by value needs a movable router. It is movable because its mutex sits behind a
  // unique_ptr.
  return r;
}

std::vector<std::string> names_of(const std::vector<model_wire::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(ToolRouter, CapabilitiesAndDefinitions) {
  // The mix covers a repeated name, two gated tools, the tool whose schema is trimmed and the one
  // that is held back.
  ToolRouter r = router_of({"shell_run", "mac_print_queue", "ui_done", "find_tools", "ui_view", "shell_run"});
  EXPECT_EQ(r.policy_caps(), (std::vector<std::string>{"shell_run", "mac_print_queue", "ui_done", "find_tools", "ui_view",
                                                       "shell_run", "ui_done_cta"}));
  EXPECT_EQ(ToolRouter().policy_caps(), (std::vector<std::string>{"ui_done_cta"}));

  struct Row {
    const char* name;
    std::vector<std::string> activated;
    std::vector<std::string> offered;
    // Whether "ui_done" should still have its "cta" property.
    bool cta;
  } rows[] = {
      {"nothing activated", {}, {"shell_run", "ui_done", "shell_run"}, false},
      {"the one-tap capability keeps the cta", {"ui_done_cta"}, {"shell_run", "ui_done", "shell_run"}, true},
      {"gated tools by name", {"ui_view", "mac_print_queue", "no_such_tool", "find_tools"},
       {"shell_run", "mac_print_queue", "ui_done", "ui_view", "shell_run"}, false},
      {"names are case-sensitive", {"UI_VIEW", "ui_done_cta "}, {"shell_run", "ui_done", "shell_run"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The returned pointer is gone after this statement, but the router's cache still owns the
    // list, so the reference holds until a tool is registered.
    const auto& defs = *r.model_tool_definitions(row.activated);
    EXPECT_EQ(names_of(defs), row.offered);
    auto done = std::find_if(defs.begin(), defs.end(), [](const auto& d) { return d.name == "ui_done"; });
    // Stops the test here if the tool is absent, because the next lines dereference the iterator.
    ASSERT_NE(done, defs.end());
    EXPECT_EQ(done->input_schema["properties"].contains("cta"), row.cta);
    EXPECT_TRUE(done->input_schema["properties"].contains("summary"));
    // Each turn sends the text kept with a definition: it must be the definition as it now
    // stands, the "cta" property included or left out alike.
    for (const auto& def : defs) {
      ASSERT_NE(def.written, nullptr) << def.name;
      EXPECT_EQ(*def.written, to_compact(nlohmann::json(def))) << def.name;
      EXPECT_EQ(def.written->find("\"cta\"") != std::string::npos, def.name == "ui_done" && row.cta) << def.name;
    }
  }
  // Built once per set of activated gated tools; a tool registered later is in the next list.
  EXPECT_EQ(r.model_tool_definitions({"ui_view", "x"}), r.model_tool_definitions({"ui_view"}));
  // Shared pointers compare by address, so this checks for separate lists: the keys are
  // "0\nui_view" and "1\nui_view".
  EXPECT_NE(r.model_tool_definitions({"ui_view"}), r.model_tool_definitions({"ui_view", "ui_done_cta"}));
  // Keeps the old list alive while the registration below empties the cache, to show that a list
  // already handed out does not change.
  const auto before = r.model_tool_definitions({});
  r.register_tool(std::make_unique<NamedTool>("late_tool"));
  EXPECT_EQ(names_of(*r.model_tool_definitions({})),
            (std::vector<std::string>{"shell_run", "ui_done", "shell_run", "late_tool"}));
  EXPECT_EQ(names_of(*before), (std::vector<std::string>{"shell_run", "ui_done", "shell_run"}));
  EXPECT_EQ(r.find("ui_view")->name(), "ui_view");
  EXPECT_EQ(r.find("nope"), nullptr);
}

TEST(ToolRouter, OfferedTools) {
  // "b" is in both lists, to show that being offered wins over being catalogued.
  std::vector<model_wire::ToolDef> offered = {{"a", "", json::object()}, {"b", "", json::object()}};
  std::vector<model_wire::ToolDef> catalog = {{"b", "", json::object()}, {"c", "", json::object()}};
  OfferedTools o = OfferedTools::from_defs(offered).with_catalog(catalog);
  EXPECT_EQ(o.offer("a"), OfferStatus::Offered);
  EXPECT_EQ(o.offer("b"), OfferStatus::Offered);
  EXPECT_EQ(o.offer("c"), OfferStatus::Catalogued);
  EXPECT_EQ(o.offer("d"), OfferStatus::NotOffered);
  // With an empty catalog, "c" is no longer known as deferred and counts as not offered.
  EXPECT_EQ(OfferedTools::from_defs(offered).with_catalog({}).offer("c"), OfferStatus::NotOffered);
  // Pins the numeric value, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(OfferStatus::NotOffered), 2);
}

}  // namespace
}  // namespace tolk::harness
