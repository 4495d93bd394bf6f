/*
 * Keeps the secrets of each session in one process-wide table and replaces them in outgoing text.
 * Each function takes the table's own lock for its whole work, so they can be called from
 * different threads.
 */
#include "commands/secret_redaction.hpp"

#include <map>
#include <mutex>
#include <set>

namespace tolk::commands::secret_redaction {

namespace {

struct Remembered {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::set<std::string>, std::less<>> by_session;
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

}  // namespace

void remember(std::string_view session_id, std::string value) {
  // An empty secret would match at every position, and the loop in redact would insert markers
  // without end.
  if (value.empty()) return;
  auto& r = remembered();
  std::lock_guard lock(r.mu);
  r.by_session[std::string(session_id)].insert(std::move(value));
}

void forget_session(std::string_view session_id) {
  auto& r = remembered();
  std::lock_guard lock(r.mu);
  if (auto it = r.by_session.find(session_id); it != r.by_session.end()) r.by_session.erase(it);
}

std::string redact(std::string text) {
  auto& r = remembered();
  std::lock_guard lock(r.mu);
  // Longest first, so a secret that contains another is hidden whole.
  std::multimap<std::size_t, const std::string*, std::greater<>> secrets;
  // The pointers lead into the sets, which cannot change while the lock is held.
  for (const auto& [id, values] : r.by_session)
    for (const auto& v : values) secrets.emplace(v.size(), &v);
  for (const auto& [size, secret] : secrets) {
    // The search resumes behind the marker. A secret such as "act" would otherwise be found again
    // inside its own "[redacted]" and the loop would not end.
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + kRedacted.size()))
      text.replace(at, size, kRedacted);
  }
  return text;
}

}  // namespace tolk::commands::secret_redaction
