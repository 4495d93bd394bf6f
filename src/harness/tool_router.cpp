/*
 * Registration fills two parallel lists, the tools and their definitions. Each model request then
 * filters the definitions by the activated names, and the filtered list is cached for later
 * requests with the same key. OfferedTools copies the names from such a list and sorts a called
 * name into offered, catalogued or neither. The mutex guards only the cache, so registration must
 * be over before other threads use the router.
 */
#include "harness/tool_router.hpp"

#include <algorithm>
#include <array>

namespace tolk::harness {

namespace {

// Offered only when the server policy activates them by name.
constexpr std::array<std::string_view, 16> kGatedTools = {
    "ui_view",           "ui_verify",           "open_loop",          "mac_print_queue",
    "mac_printer_list",  "mac_restart_cups",    "mac_move_to_trash",  "product_knowledge",
    "mac_uninstall_app", "mac_staged_remove",   "browser_extensions", "mac_process_snapshot",
    "mac_login_items_list", "mac_cancel_print_jobs", "mac_login_items_enable", "mac_login_items_disable",
};

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

model_wire::ToolDef tool_def(const tools::Tool& tool) {
  return model_wire::written_once(
      model_wire::ToolDef{std::string(tool.name()), std::string(tool.description()), tool.input_schema()});
}

void ToolRouter::register_tool(std::unique_ptr<tools::Tool> tool) {
  // The definition is read first, because the move on the next line leaves the pointer null.
  defs_.push_back(tool_def(*tool));
  tools_.push_back(std::move(tool));
  std::lock_guard lock(offered_->mutex);
  // Cached lists lack the new tool, so they are dropped. Callers still holding one keep it alive
  // through their shared pointer.
  offered_->by_activation.clear();
}

std::vector<std::string> ToolRouter::policy_caps() const {
  std::vector<std::string> caps;
  caps.reserve(tools_.size() + 1);
  for (const auto& t : tools_) caps.emplace_back(t->name());
  caps.emplace_back(kDoneCtaCapability);
  return caps;
}

std::shared_ptr<const std::vector<model_wire::ToolDef>> ToolRouter::model_tool_definitions(
    const std::vector<std::string>& activated) const {
  const bool one_tap = contains(activated, kDoneCtaCapability);
  // What the list depends on: the one-tap capability and which gated tools are activated.
  std::string key = one_tap ? "1" : "0";
  // Walking the fixed array, not the request, makes order, repeats and unknown names irrelevant:
  // {"ui_view", "x"} and {"ui_view"} both give "0\nui_view".
  for (std::string_view gated : kGatedTools) {
    if (contains(activated, gated)) {
      key += '\n';
      key += gated;
    }
  }
  // Held through the build, so two threads asking for the same new key build it once.
  std::lock_guard lock(offered_->mutex);
  // A new key starts as a null pointer, which is filled at the end through this reference.
  auto& shared = offered_->by_activation[key];
  if (shared) return shared;
  std::vector<model_wire::ToolDef> defs;
  defs.reserve(defs_.size());
  for (const auto& registered : defs_) {
    if (registered.name == "find_tools") continue;
    bool gated = std::find(kGatedTools.begin(), kGatedTools.end(), registered.name) != kGatedTools.end();
    if (gated && !contains(activated, registered.name)) continue;
    // A copy, so removing "cta" below leaves the registered definition whole for other
    // activations.
    model_wire::ToolDef def = registered;
    if (def.name == "ui_done" && !one_tap) {
      auto props = def.input_schema.find("properties");
      if (props != def.input_schema.end() && props->is_object()) props->erase("cta");
      // The text kept with the definition still contains "cta", so it has to be written again.
      def = model_wire::written_once(std::move(def));
    }
    defs.push_back(std::move(def));
  }
  shared = std::make_shared<const std::vector<model_wire::ToolDef>>(std::move(defs));
  return shared;
}

const tools::Tool* ToolRouter::find(std::string_view name) const {
  for (const auto& t : tools_)
    if (t->name() == name) return t.get();
  return nullptr;
}

OfferedTools OfferedTools::from_defs(const std::vector<model_wire::ToolDef>& defs) {
  OfferedTools o;
  o.offered_.reserve(defs.size());  // built for every pass
  for (const auto& d : defs) o.offered_.insert(d.name);
  return o;
}

// Consumes the object, so it is chained onto from_defs, whose names must already be in place for
// the filter to work.
OfferedTools OfferedTools::with_catalog(const std::vector<model_wire::ToolDef>& catalog) && {
  catalogued_.clear();
  for (const auto& d : catalog)
    if (!offered_.count(d.name)) catalogued_.insert(d.name);
  return std::move(*this);
}

OfferStatus OfferedTools::offer(std::string_view name) const {
  std::string key(name);
  if (offered_.count(key)) return OfferStatus::Offered;
  if (catalogued_.count(key)) return OfferStatus::Catalogued;
  return OfferStatus::NotOffered;
}

}  // namespace tolk::harness
