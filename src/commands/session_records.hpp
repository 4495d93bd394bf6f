#pragma once
// The life of a conversation session as the frontend sees it: creating, looking up,
// renaming and deleting it, marking its cards' actions as taken, listing and reloading the
// stored conversations, exporting one as Markdown, and ending, resolving and summarising it.
//
// A session lives in two places: in memory inside the orchestrator (what the model is sent)
// and as a row of `sessions` in journal.db (what lists, exports and reports read). Locks:
// create, get, end and the summary's model call take the orchestrator lock (and so wait for a
// running turn), the first and third taking the database lock inside it; every other command
// takes only the database lock, for one short section, and answers while a turn runs.
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "journal/changes.hpp"
#include "journal/sessions.hpp"

namespace tolk::commands::session_records {

// A title is a line in the sidebar: longer ones are refused, never stored cut.
inline constexpr std::size_t kMaxTitleChars = 200;

// The Markdown document of one stored conversation and the changes made in it. An assistant
// message that carries a card is written as the text a person reads on that card (its body,
// rows and choices), never as the card's JSON; every other message as stored.
[[nodiscard]] std::string export_markdown(const std::optional<journal::SessionRecord>& session,
                                          const std::vector<journal::MessageRecord>& messages,
                                          const std::vector<journal::JournalEntry>& changes);
// "role: content" lines of the user's and the assistant's messages, cut to 2000 bytes (at a
// character boundary) with "..." appended when longer.
[[nodiscard]] std::string summary_transcript(const std::vector<journal::MessageRecord>& messages);

CommandAnswer create_session(const Context& ctx, const Args& args);
CommandAnswer get_session(const Context& ctx, const Args& args);
CommandAnswer rename_session(const Context& ctx, const Args& args);
CommandAnswer delete_session(const Context& ctx, const Args& args);
CommandAnswer mark_action_taken(const Context& ctx, const Args& args);
CommandAnswer record_action_confirmation(const Context& ctx, const Args& args);

CommandAnswer list_sessions(const Context& ctx, const Args& args);
CommandAnswer get_session_messages(const Context& ctx, const Args& args);
CommandAnswer export_session(const Context& ctx, const Args& args);

CommandAnswer end_session(const Context& ctx, const Args& args);
CommandAnswer mark_resolved(const Context& ctx, const Args& args);
CommandAnswer get_session_summary(const Context& ctx, const Args& args);

}  // namespace tolk::commands::session_records
