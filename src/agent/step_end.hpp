#pragma once
// How one tool call ended for the person, in the word the receipt reads from the call's
// "tool_result" step. The harness says when a call did not do its work (declined, left
// unanswered, stopped by the box, held back, a change that failed); a call it let run is read
// further from its own result, so a step is told as done only when its result shows it was:
//
//   "done"           it ran and did its work; a read that found nothing (grep exiting 1
//                    without output, find printing nothing) did its work too
//   "declined"       the person said no (the approval dialog, or the administrator prompt)
//   "unanswered"     nobody answered the dialog in time
//   "stopped"        the box stopped what a read-only check tried
//   "held_back"      it did not run: held back by the harness, refused by the tool, a
//                    command shape that is never run, or no box to run it in
//   "failed"         it ran and did not work: a change exiting with an error, a time-out, a
//                    tool reporting an error, a command killed before its end
//   "not_found"      a command that could not run: no such command (exit 127)
//   "not_permitted"  a command that could not run: not allowed (exit 126, or a permission
//                    error with a failing exit)
#include <string_view>

#include "core/json.hpp"
#include "harness/tool_outcome.hpp"

namespace tolk::agent {

[[nodiscard]] std::string_view step_end(std::string_view tool, harness::CallEnd end, const json& data,
                                        std::string_view text);

}  // namespace tolk::agent
