#pragma once
// Which exact note texts the model has been shown in full, per chat session, so the write
// tool never replaces a note the model has not seen in this conversation. The session is
// the one whose tool call runs on this thread: the tool harness runs every `execute` inside
// `with_session`. Outside such a scope the session id is the empty text.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tolk::knowledge {

// The session id of the tool call running on this thread, if any.
std::optional<std::string> current_session();

// Sets the session id for this thread while it lives; the previous value comes back after.
class SessionScope {
 public:
  explicit SessionScope(std::string session_id);
  ~SessionScope();
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Runs `f` with the session id set (the tool harness wraps every tool's execute in it) and
// gives `f`'s own result.
template <class F>
decltype(auto) with_session(std::string session_id, F&& f) {
  SessionScope scope(std::move(session_id));
  return std::forward<F>(f)();
}

// One shared object for the application, handed to the write and read tools. Sets are never
// pruned: they live until the application quits.
class KnowledgeSeen {
 public:
  // A 64-bit keyed hash (SipHash, zero key) of the text's bytes followed by 0xFF.
  static std::uint64_t hash(std::string_view text);

  // Marks the text as shown in the current session.
  void record(std::string_view text);
  // True when exactly this text was recorded in the current session.
  [[nodiscard]] bool was_shown(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unordered_set<std::uint64_t>> by_session_;
};

}  // namespace tolk::knowledge
