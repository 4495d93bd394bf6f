#pragma once
// The values users typed into secure-input cards, remembered (in memory only, behind their
// own lock) so that text leaving the program as a document never carries one: an exported
// conversation shows "[redacted]" where a stored secret stood. The orchestrator keeps the
// secrets themselves; this only lets readers that must not wait for a running turn (the
// export takes only the database lock) know what to hide.
#include <string>
#include <string_view>

namespace tolk::commands::secret_redaction {

inline constexpr std::string_view kRedacted = "[redacted]";

void remember(std::string_view session_id, std::string value);
// The session ended: its secrets are gone from memory, and from here.
void forget_session(std::string_view session_id);
// `text` with every remembered secret of any session replaced.
[[nodiscard]] std::string redact(std::string text);

}  // namespace tolk::commands::secret_redaction
