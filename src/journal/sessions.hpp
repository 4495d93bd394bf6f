#pragma once
// Sessions and their chat messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "journal/db.hpp"

namespace tolk::journal {

struct SessionRecord {
  std::string id;
  std::string created_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> title;
  std::int32_t message_count = 0;
  std::int32_t change_count = 0;
  std::optional<std::string> compressed_summary;
  std::optional<bool> resolved;
  std::optional<std::string> awaiting_since;  // never set by the store
};

struct MessageRecord {
  std::string id;
  std::string session_id;
  std::string role;  // "user", "assistant" or "machine"
  std::string content;
  std::string timestamp;
  bool action_taken = false;
  bool action_confirmation = false;
};

// Objects with every key, in field order; none is written as null.
void to_json(ojson& j, const SessionRecord& r);
void to_json(ojson& j, const MessageRecord& r);

std::optional<SessionRecord> get_session(Db& db, std::string_view session_id);
// Sessions with at least one stored message, newest first.
std::vector<SessionRecord> list_sessions(Db& db);
std::optional<std::string> get_session_mode(Db& db, std::string_view session_id);
std::optional<std::string> get_session_boot_id(Db& db, std::string_view session_id);
// True while no title is stored; an error for an id without a row.
bool session_needs_title(Db& db, std::string_view session_id);

std::optional<MessageRecord> get_message(Db& db, std::string_view session_id,
                                         std::string_view message_id);
std::vector<MessageRecord> get_messages(Db& db, std::string_view session_id);
// The newest `limit` messages, oldest first (a negative limit means all).
std::vector<MessageRecord> get_recent_messages(Db& db, std::string_view session_id,
                                               std::int64_t limit);
// Per session, its newest "user" or "assistant" message.
std::unordered_map<std::string, MessageRecord> latest_turns(Db& db);

// Inserts one message and gives its new id. The session's count is the caller's.
std::string save_message_with_flags(Db& db, std::string_view session_id, std::string_view role,
                                    std::string_view content, bool action_taken,
                                    bool action_confirmation);
// Removes the session's messages, change rows, traces and session row, all or nothing.
void delete_session(Db& db, std::string_view session_id);

}  // namespace tolk::journal
