#pragma once
// Redaction of machine texts before they go into telemetry: home-folder paths with the
// user's name become "~", and e-mail-like words become "[redacted]".
//
//   "/Users/alice/Library/Logs/x.log"  ->  "~/Library/Logs/x.log"
//   "/Users/alice bob/x"               ->  "~ bob/x"        (the name stops at white space)
//   "/Users//x"                        ->  "~/x"            (an empty name)
//   "/home/bob/.config"                ->  "~/.config"
//   "cd /var/root/tmp" with HOME=/var/root  ->  "cd ~/tmp"
//   "mail me at a@b.io now"            ->  "mail me at [redacted] now"
//
// Applied to panic descriptions, to texts taken from crash reports (image names aside) and
// to the previous run's exit detail, and, through the outbox, to every text an event carries.
#include <string>
#include <string_view>

namespace tolk::consumer::app_session {

// A new text; reads HOME on every call and never fails.
std::string redact(std::string_view text);

}  // namespace tolk::consumer::app_session
