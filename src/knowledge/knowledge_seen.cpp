/*
 * Remembers which texts each chat session was shown, as hashes filed under the session id of the
 * calling thread. SessionScope sets that id, and record and was_shown both read it, so a text is
 * found again only under the same id.
 */
#include "knowledge/knowledge_seen.hpp"

#include <sodium.h>

#include <cstring>

namespace tolk::knowledge {

namespace {

thread_local std::optional<std::string> t_session;

}  // namespace

std::optional<std::string> current_session() { return t_session; }

// Scopes may nest on one thread, each keeping the id it replaced, and must end there in reverse
// order.
SessionScope::SessionScope(std::string session_id) : previous_(std::move(t_session)) {
  t_session = std::move(session_id);
}

SessionScope::~SessionScope() { t_session = std::move(previous_); }

std::uint64_t KnowledgeSeen::hash(std::string_view text) {
  static const unsigned char kZeroKey[crypto_shorthash_KEYBYTES] = {};
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kZeroKey);
  std::uint64_t h = 0;
  std::memcpy(&h, out, sizeof h);
  return h;
}

void KnowledgeSeen::record(std::string_view text) {
  std::uint64_t h = hash(text);
  std::string session = current_session().value_or("");
  std::lock_guard lock(mu_);
  by_session_[session].insert(h);
}

bool KnowledgeSeen::was_shown(std::string_view text) const {
  std::uint64_t h = hash(text);
  std::string session = current_session().value_or("");
  std::lock_guard lock(mu_);
  // Uses find, so asking about an unknown session adds no entry.
  auto it = by_session_.find(session);
  return it != by_session_.end() && it->second.contains(h);
}

}  // namespace tolk::knowledge
