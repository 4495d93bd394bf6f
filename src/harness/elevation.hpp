#pragma once
// Administrator runs of "shell_run" are the harness's decision, never the model's: the
// model may only declare that a command changes the system or needs administrator rights,
// which can only raise the call to the user's approval. The two reserved input keys that
// make the shell tool elevate are stripped from every input the model sends and set here,
// after the user approved (elevation) or whenever the policy says so (the mechanism).
// Pure functions.
#include <string_view>

#include "core/json.hpp"

namespace tolk::harness {

inline constexpr std::string_view kElevateKey = "__harness_elevate__";
inline constexpr std::string_view kAttributedElevationKey = "__harness_attributed_elevation__";
// The user approved this very call, so the shell tool runs it as it stands; without it the
// tool runs the command in its box. And what that box must hide beyond the lists: the data
// folder and the files a saved secret went into ({"data_dir": …, "private_files": […]}).
inline constexpr std::string_view kApprovedKey = "__harness_approved__";
inline constexpr std::string_view kBoxKey = "__harness_box__";

// "changes_system" or "needs_admin" is the boolean true; anything else declares nothing.
[[nodiscard]] bool declares_effect(const json& input);

// Whether the input asks for an administrator run ("needs_admin" is the boolean true).
[[nodiscard]] bool asks_for_admin(const json& input);

struct ElevationFlags {
  bool elevate_requested = false;     // the routing gate is on and the input needs admin
  bool attributed_elevation = false;  // administrator runs go through the authorization service
};

// The input the tool runs with: the working input, plus "__harness_elevate__" true only when
// the user approved this call and elevation was requested, plus
// "__harness_attributed_elevation__" true whenever that mechanism is on. A non-object input
// is passed through unchanged.
[[nodiscard]] json run_input(const json& working_input, const ElevationFlags& flags, bool approved);

}  // namespace tolk::harness
