/*
 * Reads the model's declarations as strict booleans and builds the shell tool's input by adding
 * reserved keys to a copy.
 */
#include "harness/elevation.hpp"

#include "core/text.hpp"

namespace tolk::harness {

namespace {

bool is_true(const json& input, std::string_view key) { return get_bool(input, key) == true; }

}  // namespace

bool declares_effect(const json& input) { return is_true(input, "changes_system") || is_true(input, "needs_admin"); }

bool asks_for_admin(const json& input) { return is_true(input, "needs_admin"); }

json run_input(const json& working_input, const ElevationFlags& flags, bool approved) {
  json out = working_input;
  if (!out.is_object()) return out;
  // Approval alone adds nothing: without a requested elevation, an approved call keeps its input
  // as it was.
  if (approved && flags.elevate_requested) out[std::string(kElevateKey)] = true;
  if (flags.attributed_elevation) out[std::string(kAttributedElevationKey)] = true;
  return out;
}

}  // namespace tolk::harness
