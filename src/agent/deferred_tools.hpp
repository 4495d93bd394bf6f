#pragma once
// Deferred tools: tools the server policy lists by name only. The model sees them as one-line
// entries in the description of the pseudo-tool `find_tools` (and in a listing at the end
// of the dynamic prompt block) and loads one by calling `find_tools`; from the next request
// on the loaded tool is offered with its full definition for the rest of the conversation.
//
// Limits: at most 3 loads and 8 tools per conversation. A load is one model reply (or one
// playbook preload) that added at least one new name. The loaded set is never stored: each
// turn rebuilds it from the conversation's saved model traces, so it survives a restart.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/model/types.hpp"
#include "core/json.hpp"
#include "journal/traces.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::agent {

inline constexpr std::string_view kFindToolsName = "find_tools";
inline constexpr std::uint32_t kMaxLoads = 3;
inline constexpr std::size_t kMaxLoadedTools = 8;

// The find_tools description, also `FindToolsTool::description`.
extern const std::string_view kFindToolsDescription;

// One line of a tool description: white space collapsed, cut at the first ". " (else
// trailing full stops dropped), at most 160 characters (159 and "…" when longer).
std::string catalog_line(std::string_view description);

// The JSON schema of find_tools' input: optional "names" (array of strings) and "query".
json find_tools_input_schema();

enum class LoadStatus { Loaded, AlreadyLoaded, LimitReached, NotFound };
// "loaded", "already_loaded", "limit_reached", "not_found".
std::string_view to_string(LoadStatus s);

// The loop's own answer to one find_tools call; `is_error` only for an unusable input.
struct FindToolsAnswer {
  std::string text;  // compact JSON
  bool is_error = false;
  bool operator==(const FindToolsAnswer&) const = default;
};

// What a playbook preload did with the tools the playbook declares.
struct Preload {
  std::vector<std::string> recorded;  // catalog entries among the requested names, once each
  std::vector<std::string> loaded;    // loaded now or before
  std::vector<std::string> limited;   // stopped by the limits
  // The sentence appended to the activation's result for the model; none when both lists
  // are empty.
  std::optional<std::string> note() const;
};

class LoadedSet;

// The deferred tools of the current turn, in the order of the policy's list.
struct Catalog {
  std::vector<model::ToolDef> entries;

  // Skips "find_tools", card tools ("ui_*"), activated names, repeats and names that no
  // registered tool carries.
  static Catalog build(const std::vector<std::string>& deferred_names,
                       const std::vector<model::ToolDef>& registered,
                       const std::vector<std::string>& activated);

  bool empty() const { return entries.empty(); }
  const model::ToolDef* find(std::string_view name) const;

  // The turn's definitions without the catalog entries, with find_tools last; unchanged
  // (and no find_tools) when the catalog is empty.
  std::vector<model::ToolDef> always_on(std::vector<model::ToolDef> offered) const;
  model::ToolDef find_tools_def() const;
  // The invitation to load what is not loaded yet; none once the limits are reached or
  // nothing is left.
  std::optional<std::string> listing(const LoadedSet& loaded) const;
  // The always-on definitions, then each loaded tool's definition in load order.
  std::vector<model::ToolDef> tools_array(const std::vector<model::ToolDef>& always_on,
                                          const LoadedSet& loaded) const;
};

// What one saved trace says about deferred tools.
struct TracedResponse {
  std::set<std::string> offered;
  std::set<std::string> deferred;
  std::vector<std::pair<std::string, json>> calls;  // (name, input) of each tool call, in order
  std::vector<std::vector<std::string>> preloads;
};

// None when the request is not JSON or has no "tools" array, or the response is not JSON.
std::optional<TracedResponse> traced_response(std::string_view request_trace, std::string_view response_trace);

// Adds the recorded names as one more list under "preloads"; the text is returned unchanged
// when it is not a JSON object or its "preloads" is not an array.
std::string with_preload(std::string_view request_trace, const std::vector<std::string>& recorded);

class LoadedSet {
 public:
  const std::vector<std::string>& loaded_names() const { return loaded_names_; }
  std::uint32_t load_count() const { return load_count_; }
  bool contains(std::string_view name) const;

  // Answers one find_tools input. `may_load` is fixed by the caller for the whole reply;
  // `loaded_something` is set when a name was added.
  FindToolsAnswer find_tools(const Catalog& catalog, const json& input, bool may_load, bool& loaded_something);

  // One reply's tool calls: find_tools calls get answers (when find_tools was offered), a
  // call of a catalog tool that was not offered loads it silently, every other call gets
  // none. The whole reply counts as at most one load.
  std::vector<std::optional<FindToolsAnswer>> apply_response(const Catalog& catalog,
                                                             const std::unordered_set<std::string>& offered,
                                                             const std::vector<model::ToolUseBlock>& calls);

  Preload preload(const Catalog& catalog, const std::vector<std::string>& names);

  // The loaded set after the conversation's saved traces, oldest first, within the same
  // limits and against the current catalog.
  static LoadedSet rebuild(const Catalog& catalog, const std::vector<journal::TraceExchange>& traces);

 private:
  LoadStatus load(const Catalog& catalog, std::string_view name, bool may_load, bool& loaded_something);

  std::vector<std::string> loaded_names_;
  std::uint32_t load_count_ = 0;
};

// Registered in the tool router so the name exists for the policy; never runs.
class FindToolsTool final : public tools::Tool {
 public:
  std::string_view name() const override { return kFindToolsName; }
  std::string_view description() const override { return kFindToolsDescription; }
  nlohmann::json input_schema() const override { return find_tools_input_schema(); }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  // Throws "find_tools is answered by the conversation loop, not run as a tool".
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::agent
