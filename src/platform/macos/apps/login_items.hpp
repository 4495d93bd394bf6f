#pragma once
// Everything that starts on its own: login items (as System Events reports them), the user's
// and the system's LaunchAgents, and the system's LaunchDaemons, as one list of rows with
// stable ids. `mac_login_items_list` hands the rows to the review app and the model only a
// count; the switching tools (login_items_switch.hpp) address items by the same ids.
//
// An id is "loginitem:", "launchagent:" or "launchdaemon:" and the lower-case hex of the UTF-8
// bytes it stands for: the name, U+001F and the path of a login item; the plist path of a
// launchd item. It stays the same as long as those stay the same.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos::login_items {

// Deadlines and output caps of the programs the startup-item tools run. The administrator
// prompt has its own (admin_steps.hpp).
struct Limits {
  std::chrono::milliseconds osascript{120'000};  // the first run may wait on the Automation question
  std::chrono::milliseconds plutil{10'000};
  std::chrono::milliseconds mv{60'000};
  std::size_t max_output = 4u << 20;
};
const Limits& limits();
// Tests shorten them; the previous values come back when the object goes.
class ScopedLimits {
 public:
  explicit ScopedLimits(const Limits& limits);
  ~ScopedLimits();
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;

 private:
  Limits saved_;
};

inline constexpr std::size_t kMaxIds = 250;
inline constexpr std::string_view kLoginItemsUri = "ui://tolk/login-items";

struct LoginItemRow {
  std::string id;
  std::string name;
  std::string kind;  // "login_item", "launch_agent" or "launch_daemon"
  std::string path;
  std::string impact = "unknown";
  bool safe_to_disable = true;
  // What System Events printed for the item (its fields with line breaks and tabs made
  // spaces), so a deletion can find the very same item again. Login items only; not shown.
  std::string listed_name;
  std::string listed_path;
};
nlohmann::json to_json(const LoginItemRow& row);

struct Inventory {
  std::vector<LoginItemRow> rows;
  std::vector<std::string> unreadable;
  std::vector<std::string> incomplete;
};

struct LoginItemId {
  std::string name;
  std::string path;
};
struct LaunchdId {
  std::string path;
  std::string_view kind;  // "launch_agent" or "launch_daemon"
};
using ParsedId = std::variant<LoginItemId, LaunchdId>;

// The home folder the startup-item tools use: HOME, or "/tmp" when it is unset or not text.
std::string home_or_tmp();

// The System Events listing script: one "name<TAB>path" line per login item.
std::string_view login_items_script();
// The login items as System Events lists them, or an error text.
std::variant<std::vector<LoginItemRow>, std::string> read_login_items();
// The rows of a listing's output.
std::vector<LoginItemRow> parse_login_items(std::string_view output);

// (folder, kind) for the user's LaunchAgents, the system's LaunchAgents and LaunchDaemons.
std::vector<std::pair<std::string, std::string>> launchd_dirs(const std::string& home);

Inventory collect_rows();

std::string display_name(std::string_view raw);
bool is_apple_owned(std::string_view name, std::optional<std::string_view> program);
std::string hex_encode(std::string_view bytes);
std::string login_item_id(std::string_view name, std::string_view path);
std::string launchd_id(std::string_view kind, std::string_view plist_path);
std::optional<ParsedId> parse_id(std::string_view id);

// The distinct, trimmed ids of a switching tool's input, in input order; throws Error with
// the message for the model, the text `ids_arg_error` gives for the same input.
std::vector<std::string> parse_ids_arg(const nlohmann::json& input);
[[nodiscard]] std::optional<std::string> ids_arg_error(const nlohmann::json& input);
std::map<std::string, std::size_t> id_counts(const std::vector<LoginItemRow>& rows);
nlohmann::json ids_schema(std::string_view verb);

class MacLoginItems final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_login_items_list"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  std::optional<std::string_view> ui_resource_uri() const override { return kLoginItemsUri; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::platform::macos::login_items
