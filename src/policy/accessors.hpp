#pragma once
// The policy as the rest of the program reads it. Every call looks at "policy.json" afresh
// (a parsed copy is kept only for as long as the file is the same file, see
// `load_cached_shared`) and checks its artifact against this application and the given
// capabilities (`validate`). An artifact that fails the check counts as no policy at all,
// and each accessor then answers its neutral value. No accessor fails or takes a lock; the
// file is only ever replaced whole, so each call sees one complete version.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "policy/fetch.hpp"

namespace tolk::policy {

// True when "policy.json" holds an artifact that passes `validate`.
bool cached_is_valid(const std::filesystem::path& data_dir, const Caps& caps);

// The valid artifact's static prompt when it is not blank, followed by "\n\n" and the local
// override's `static_prompt_append` when it has one; none otherwise. An artifact that fails
// the check is logged ("[policy] ignoring cached artifact v{} ...") on every call.
std::optional<std::string> static_prompt(const std::filesystem::path& data_dir, const Caps& caps);
// The valid artifact's learn prompt when it is not blank, as stored.
std::optional<std::string> learn_prompt(const std::filesystem::path& data_dir, const Caps& caps);
// The valid artifact's flags; none without a valid artifact or without flags.
std::optional<std::map<std::string, bool>> remote_flags(const std::filesystem::path& data_dir, const Caps& caps);
// The valid artifact's translation bundles, unread; none without them.
std::optional<json> i18n_bundles(const std::filesystem::path& data_dir, const Caps& caps);
// The valid artifact's deferred tools in its order; empty without a valid artifact.
std::vector<std::string> deferred_tools(const std::filesystem::path& data_dir, const Caps& caps);
// The valid artifact's required tools (in order, repeats kept), then the override's added
// tools that are capabilities and not listed yet. Without a valid artifact: the additions.
std::vector<std::string> activated_tools(const std::filesystem::path& data_dir, const Caps& caps);
// The two harness switches of the valid artifact; false without one.
bool needs_admin_routing_gate(const std::filesystem::path& data_dir, const Caps& caps);
bool tolk_attributed_elevation_gate(const std::filesystem::path& data_dir, const Caps& caps);

}  // namespace tolk::policy
