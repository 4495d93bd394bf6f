/*
 * Carries out the frontend's requests about conversations: creating, renaming, deleting, listing,
 * exporting, ending and summarising them. A conversation lives both in the orchestrator's memory
 * and in database rows; a command that holds both locks takes the orchestrator's first. A database
 * failure is the command's answer where the rows are its purpose, and only a logged warning where
 * the change in memory already stands. Ending a session or marking it resolved also hands a report
 * to a background task when a dashboard link is configured. The export turns stored assistant
 * cards into Markdown and scrubs the finished document.
 */
#include "commands/session_records.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent/orchestrator.hpp"
#include "app/app_state.hpp"
#include "app/fleet_tasks.hpp"
#include "commands/assistant_ui.hpp"
#include "commands/settings.hpp"
#include "core/app_info.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/stored_secrets.hpp"
#include "core/text.hpp"
#include "core/tasks.hpp"
#include "core/time.hpp"
#include "fleet/dashboard_config.hpp"
#include "fleet/reports.hpp"
#include "harness/goahead.hpp"
#include "knowledge/playbook_run.hpp"

namespace tolk::commands::session_records {

namespace {

// The summary is asked for a bounded piece of the conversation.
constexpr std::size_t kTranscriptBytes = 2000;

app::AppState& app_state(const Context& ctx) { return ctx.state<app::AppState>(); }

// The count comes from the messages held in memory, not from the row's message_count, which is
// written as 0 at creation and set again at the end.
ojson session_info(const agent::Session& s) {
  ojson j = ojson::object();
  j["id"] = s.id;
  j["created_at"] = rfc3339(s.created_at);
  j["message_count"] = static_cast<std::uint64_t>(s.messages.size());
  return j;
}

// Runs one statement under the database lock; its failure becomes "<prefix>: <context>".
template <class F>
std::optional<CommandAnswer> db_step(const Context& ctx, std::string_view prefix, std::string_view context, F&& f) {
  // An empty result means success, so callers write "if (auto failed = db_step(...)) return
  // *failed". The lock is held for this one step only and is released before the caller goes on.
  try {
    auto conn = app_state(ctx).db->lock();
    with_context(context, [&] { f(*conn); });
  } catch (const std::exception& e) {
    return CommandAnswer::failure(std::string(prefix) + ": " + top_message(e));
  }
  return std::nullopt;
}

std::optional<journal::SessionRecord> listed(journal::Db& db, std::string_view session_id) {
  // Walks the whole listing, so the cost grows with the number of sessions. An id the listing
  // lacks gives an empty result, which export_session follows up with journal::get_session.
  for (auto& r : journal::list_sessions(db))
    if (r.id == session_id) return std::move(r);
  return std::nullopt;
}

// The listing's row of the session; a listing that fails counts as none.
std::optional<journal::SessionRecord> listed_quietly(journal::Db& db, std::string_view session_id) {
  try {
    return listed(db, session_id);
  } catch (const std::exception&) {
    // The callers need the row only to fill in a dashboard report, so a failed read costs the
    // report some fields and does not fail the command.
    return std::nullopt;
  }
}

// Sends the session report, then the run report when there is one, once in the background;
// the command never waits for them.
void report_to_dashboard(fleet::DashboardConfig link, fleet::SessionReport report,
                         std::optional<knowledge::PlaybookRunReport> run, std::string failure) {
  // The task owns everything it uses, moved into the closure, because it can outlive the command
  // that started it.
  spawn_detached("tolk-session-report", [link = std::move(link), report = std::move(report), run = std::move(run),
                                         failure = std::move(failure)] {
    app::push_fleet_reports(link, report, run, failure);
  });
}

// A role not named here is written as it is stored, without emphasis.
std::string speaker(std::string_view role) {
  if (role == "user") return "**You**";
  if (role == "system") return "*System*";
  if (role == "assistant") return "**Tolk**";
  return std::string(role);
}

// ---- The readable form of a card, for the export ----

// A JSON scalar as a person reads it: text as written, numbers without quotes, nothing else.
std::string scalar_text(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  // Booleans, null, arrays and objects become empty text, which the callers treat like a missing
  // part.
  return {};
}

// A missing member, or a value that is not an object at all, reads as empty text. For example
// {"value": 90} gives "90" for "value" and "" for "unit".
std::string member_text(const ojson& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : scalar_text(*it);
}

// One line per tile: "- label: value unit (sub)", the missing parts left out.
std::string tile_line(std::string_view label, std::string_view value, std::string_view unit, std::string_view sub) {
  std::string line = "- " + std::string(label);
  // With label "CPU", value "90", unit "%" and sub "high" the line is "- CPU: 90 % (high)".
  // Without a label the colon goes too: "- 90 % (high)".
  if (!value.empty()) line += (label.empty() ? "" : ": ") + std::string(value);
  if (!unit.empty()) line += " " + std::string(unit);
  if (!sub.empty()) line += " (" + std::string(sub) + ")";
  return line + "\n";
}

// Builds the readable text of one card as a series of blocks. Each adding method turns its input
// into text that ends in a newline and hands it to block(), or adds nothing when the input is
// empty, so callers can pass optional parts without checking them first.
class CardText {
 public:
  // A paragraph of prose; the model sometimes writes line breaks as a literal "\n".
  void paragraph(std::string_view text) {
    std::string t(trim(text));
    // The search resumes at the newline just put in, which cannot match again, so the loop ends.
    // Text that is blank after trimming adds no block.
    for (std::size_t at = 0; (at = t.find("\\n", at)) != std::string::npos;) t.replace(at, 2, "\n");
    if (!t.empty()) block(t + "\n");
  }
  void findings(const std::optional<std::vector<AssistantFinding>>& list) {
    if (!list || list->empty()) return;
    std::string rows;
    // Findings carry no unit, so that part of the line is left empty.
    for (const auto& f : *list) rows += tile_line(f.label, f.value, "", f.sub.value_or(""));
    block(rows);
  }
  void tiles(const std::optional<ojson>& list) {
    // The tiles are raw JSON, not a checked type, so anything but a filled array is ignored.
    if (!list || !list->is_array() || list->empty()) return;
    std::string rows;
    for (const auto& t : *list)
      rows +=
          tile_line(member_text(t, "label"), member_text(t, "value"), member_text(t, "unit"), member_text(t, "sub"));
    block(rows);
  }
  void steps(const std::vector<std::pair<std::string, std::string>>& list) {
    if (list.empty()) return;
    std::string rows;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Numbers start at 1, as in "1. Open the tray — pull gently"; without a detail the dash is
      // left out.
      rows += std::to_string(i + 1) + ". " + list[i].first;
      if (!list[i].second.empty()) rows += " — " + list[i].second;
      rows += "\n";
    }
    block(rows);
  }
  void options(const std::vector<std::string>& labels) {
    if (labels.empty()) return;
    std::string rows;
    for (const auto& l : labels) rows += "- " + l + "\n";
    block(rows);
  }
  void progress(const std::optional<PlaybookProgress>& p) {
    if (!p) return;
    // Step 2 with total 5 and label "Clean" gives "*Step 2 of 5: Clean*". A total of 0 counts as
    // unknown and leaves out the "of" part.
    std::string line = "*Step " + std::to_string(p->step);
    if (p->total > 0) line += " of " + std::to_string(p->total);
    if (!p->label.empty()) line += ": " + p->label;
    block(line + "*\n");
  }
  std::string text() const {
    // Trailing newlines are cut from a copy because export_markdown puts its own blank line after
    // each message. An empty result tells export_content that the card had nothing to show.
    std::string t = out_;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

 private:
  // Each block already ends in a newline, so the one added here makes a blank line between blocks,
  // which keeps Markdown from joining a paragraph to the list after it. The first block gets none.
  void block(const std::string& b) { out_ += (out_.empty() ? "" : "\n") + b; }
  std::string out_;
};

std::string option_label(const AssistantQuestionOption& o) {
  std::string label = o.label;
  // The scan item's name, when it has one, takes the place of the option's own label.
  if (o.scan_item && o.scan_item->name) label = *o.scan_item->name;
  std::string detail = o.description;
  if (o.scan_item) {
    // With a scan item the description is not used at all: the detail is its folder and size. Name
    // "cache", folder "/tmp" and size "2 MB" give "cache — /tmp · 2 MB".
    detail = o.scan_item->folder.value_or("");
    if (o.scan_item->size) detail += (detail.empty() ? "" : " · ") + *o.scan_item->size;
  }
  return detail.empty() ? label : label + " — " + detail;
}

// The counterpart of option_label for choices that arrive as raw JSON. Anything but an array gives
// no labels, and then CardText::options adds no block.
std::vector<std::string> view_choice_labels(const ojson& options) {
  std::vector<std::string> labels;
  if (!options.is_array()) return labels;
  for (const auto& o : options) {
    std::string label = member_text(o, "label");
    std::string detail = member_text(o, "description");
    labels.push_back(detail.empty() ? label : label + " — " + detail);
  }
  return labels;
}

// Writes the blocks in their order. Neighbouring status and metric blocks are gathered first, so
// that a run of them becomes one list and not a separate block for each.
void view_blocks(CardText& t, const ojson& blocks) {
  if (!blocks.is_array()) return;
  ojson tiles = ojson::array();
  auto flush_tiles = [&] {
    if (!tiles.empty()) t.tiles(tiles);
    // Emptied after each write, or the next run would repeat these tiles.
    tiles = ojson::array();
  };
  for (const auto& b : blocks) {
    // A block that is not an object has an empty type here, so it reaches the last branch and adds
    // nothing. The member lookups in the other branches therefore see objects only.
    const std::string type = member_text(b, "type");
    if (type == "status") {
      // Reshaped to the members that CardText::tiles reads: the state takes the place of the
      // value. A metric block is passed on as it is.
      tiles.push_back(ojson{{"label", member_text(b, "label")}, {"value", member_text(b, "state")}});
      continue;
    }
    if (type == "metric") {
      tiles.push_back(b);
      continue;
    }
    // The gathered tiles came before this block, so they must be written before it.
    flush_tiles();
    if (type == "markdown") {
      t.paragraph(member_text(b, "text"));
    } else if (type == "steps" && b.contains("steps") && b["steps"].is_array()) {
      std::vector<std::pair<std::string, std::string>> steps;
      for (const auto& s : b["steps"]) steps.emplace_back(member_text(s, "label"), member_text(s, "detail"));
      t.steps(steps);
    } else if (type == "choices") {
      t.paragraph(member_text(b, "question"));
      if (b.contains("options")) t.options(view_choice_labels(b["options"]));
    } else {
      // Takes any other type, and also a "steps" block whose steps are not an array: its text, or
      // else its label, or nothing when both are empty.
      t.paragraph(member_text(b, "text").empty() ? member_text(b, "label") : member_text(b, "text"));
    }
  }
  // Writes the tiles of a view that ends in them; no later block would.
  flush_tiles();
}

// What a person reads on the card: its title and body, its rows and its choices. The user's
// answer is the conversation's next message, written under its own speaker.
std::string card_text(const AssistantUiPayload& payload) {
  CardText t;
  // Each branch is compiled only for its own card type, so it may use members the other types
  // lack. A type without a branch gives empty text, and the export then falls back to the stored
  // content.
  std::visit(
      [&](const auto& card) {
        using T = std::decay_t<decltype(card)>;
        if constexpr (std::is_same_v<T, SpaUi>) {
          t.progress(card.progress);
          t.paragraph(card.situation);
          t.findings(card.findings);
          // The plan is written only when the card has no list of steps.
          if (card.steps) {
            std::vector<std::pair<std::string, std::string>> steps;
            for (const auto& s : *card.steps) steps.emplace_back(s.label, s.detail.value_or(""));
            t.steps(steps);
          } else if (card.plan) {
            t.paragraph(*card.plan);
          }
        } else if constexpr (std::is_same_v<T, UserQuestionUi>) {
          t.progress(card.progress);
          for (const auto& q : card.questions) {
            if (!q.header.empty()) t.paragraph("**" + q.header + "**");
            t.paragraph(q.question);
            if (q.options) {
              std::vector<std::string> labels;
              for (const auto& o : *q.options) labels.push_back(option_label(o));
              t.options(labels);
            }
          }
        } else if constexpr (std::is_same_v<T, VerifyUi>) {
          t.paragraph(card.prompt);
          std::vector<std::string> labels;
          for (const auto& o : card.outcomes) labels.push_back(o.label);
          t.options(labels);
        } else if constexpr (std::is_same_v<T, DoneUi> || std::is_same_v<T, InfoUi>) {
          t.progress(card.progress);
          t.paragraph(card.summary);
          t.findings(card.findings);
        } else if constexpr (std::is_same_v<T, CtaUi>) {
          // A card without a summary is represented by its label.
          t.paragraph(card.summary.value_or(card.label));
        } else if constexpr (std::is_same_v<T, ViewUi>) {
          if (card.summary) t.paragraph(*card.summary);
          if (card.question) t.paragraph(*card.question);
          if (card.blocks) view_blocks(t, *card.blocks);
          t.tiles(card.evidence);
          // The outcomes come last, after everything the person reads before choosing.
          if (card.outcomes) t.options(view_choice_labels(*card.outcomes));
        } else if constexpr (std::is_same_v<T, AppUi>) {
          // The data of this card has no fixed shape, so each level is checked before it is read.
          // Of the rows only a label is shown, or else a name; a row with neither is left out.
          if (card.data && card.data->is_object() && card.data->contains("rows") && (*card.data)["rows"].is_array()) {
            std::vector<std::string> labels;
            for (const auto& r : (*card.data)["rows"]) {
              std::string label = member_text(r, "label");
              if (label.empty()) label = member_text(r, "name");
              if (!label.empty()) labels.push_back(label);
            }
            t.options(labels);
          }
        }
      },
      payload.card);
  return t.text();
}

// The message as the export writes it: a card as its readable text, anything else as stored.
std::string export_content(const journal::MessageRecord& m) {
  // Only assistant messages are tried as cards. A user's text that happens to look like one is
  // exported as typed.
  if (m.role != "assistant") return m.content;
  auto payload = parse_assistant_ui(m.content);
  if (!payload) return m.content;
  std::string text = card_text(*payload);
  // A card with no readable part keeps its stored form, so the message does not appear blank in
  // the export.
  return text.empty() ? m.content : text;
}

}  // namespace

// ---- Records ----

CommandAnswer create_session(const Context& ctx, const Args&) {
  auto& state = app_state(ctx);
  auto orch = state.orchestrator->lock();
  std::string id = orch->create_session();
  // The pointer leads into the orchestrator's own session, so its lock is held until the answer
  // has been built from it.
  const agent::Session* session = orch->find_session(id);
  if (!session) return CommandAnswer::failure("Failed to retrieve newly created session");
  try {
    auto conn = state.db->lock();
    with_context("Failed to insert session record", [&] {
      conn->prepare("INSERT INTO sessions (id, created_at, message_count) VALUES (?1, ?2, 0)")
          .bind(1, id)
          .bind(2, rfc3339(session->created_at))
          .run();
    });
  } catch (const std::exception& e) {
    // The conversation already exists in memory and can be used, so the command still succeeds.
    // Without a row, though, later updates by id match nothing, and a rename answers "Session not
    // found".
    log_line("warn", "Failed to persist session record: " + top_message(e));
  }
  return CommandAnswer::success(session_info(*session));
}

CommandAnswer get_session(const Context& ctx, const Args& args) {
  const std::string& id = args.text("sessionId");
  // Asks the orchestrator alone. Unlike set_locale, this does not bring a stored conversation back
  // first.
  auto orch = app_state(ctx).orchestrator->lock();
  const agent::Session* session = orch->find_session(id);
  if (!session) return CommandAnswer::failure("Session not found: " + id);
  return CommandAnswer::success(session_info(*session));
}

CommandAnswer rename_session(const Context& ctx, const Args& args) {
  const std::string& id = args.text("sessionId");
  const std::string& title = args.text("title");
  // The limit counts characters, not bytes, and a title of exactly kMaxTitleChars is accepted.
  if (char_count(title) > kMaxTitleChars)
    return CommandAnswer::failure("Failed to rename session: the title is longer than " +
                                  std::to_string(kMaxTitleChars) + " characters");
  bool found = false;
  if (auto failed = db_step(ctx, "Failed to rename session", "Failed to rename session", [&](journal::Db& db) {
        db.prepare("UPDATE sessions SET title = ?1 WHERE id = ?2").bind(1, title).bind(2, id).run();
        // An UPDATE that matches no row is not an error in SQL, so the number of changed rows
        // tells whether the session exists. It is read under the same lock, before another
        // statement can replace it.
        found = db.changes() > 0;
      }))
    return *failed;
  if (!found) return CommandAnswer::failure("Failed to rename session: Session not found: " + id);
  return CommandAnswer::success(nullptr);
}

CommandAnswer delete_session(const Context& ctx, const Args& args) {
  auto& state = app_state(ctx);
  const std::string& id = args.text("sessionId");
  // The orchestrator first (the lock order), so that the rows and the conversation in memory
  // go together: a deleted session must not live on in memory and be written again by its
  // next turn. The rows go in one transaction: all of them, or none.
  auto orch = state.orchestrator->lock();
  try {
    auto conn = state.db->lock();
    journal::delete_session(*conn, id);
  } catch (const std::exception& e) {
    // Returns before the conversation in memory is ended, so after a failure both the rows and the
    // conversation are still there.
    return CommandAnswer::failure("Failed to delete session: " + top_message(e));
  }
  (void)orch->end_session(id);
  // Whether the orchestrator held the session does not matter: one that was only stored has
  // nothing to end in memory.
  return CommandAnswer::success(nullptr);
}

CommandAnswer mark_action_taken(const Context& ctx, const Args& args) {
  if (auto failed = db_step(ctx, "Failed to mark action taken", "Failed to mark action taken by id", [&](journal::Db& db) {
        // The number of changed rows is not checked, so an id that matches no message is also
        // answered with success.
        db.prepare("UPDATE messages SET action_taken = 1 WHERE id = ?1").bind(1, args.text("messageId")).run();
      }))
    return *failed;
  return CommandAnswer::success(nullptr);
}

CommandAnswer record_action_confirmation(const Context& ctx, const Args& args) {
  const std::string& id = args.text("sessionId");
  // Held over both writes, so no other holder of this lock can add a newer assistant message
  // between them and have that one marked instead.
  auto conn = app_state(ctx).db->lock();
  try {
    // Scrubbed before it is saved, so a stored secret typed into the confirmation does not reach
    // the row.
    const std::string message = StoredSecrets::of(app_state(ctx).app_data_dir)->scrubber()->text(args.text("message"));
    (void)journal::save_message_with_flags(*conn, id, "user", message, false, true);
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to save confirmation message: " + top_message(e));
  }
  try {
    // The confirmation just saved has the role "user", so the newest assistant message is still
    // the one it answers. In a session without one the inner SELECT yields NULL, which equals no
    // id, and nothing is updated.
    with_context("Failed to mark last action taken", [&] {
      conn->prepare(
              "UPDATE messages SET action_taken = 1\n"
              "WHERE id = (\n"
              "SELECT id FROM messages\n"
              "WHERE session_id = ?1 AND role = 'assistant'\n"
              "ORDER BY timestamp DESC LIMIT 1\n"
              ")")
          .bind(1, id)
          .run();
    });
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to mark action taken: " + top_message(e));
  }
  return CommandAnswer::success(nullptr);
}

// ---- Listing, messages and export ----

CommandAnswer list_sessions(const Context& ctx, const Args&) {
  std::vector<journal::SessionRecord> rows;
  std::unordered_map<std::string, journal::MessageRecord> latest;
  {
    // Both reads share one lock, so the latest turns belong to the same state as the listing. The
    // block ends before the JSON is built, which lets other commands use the database meanwhile.
    auto conn = app_state(ctx).db->lock();
    try {
      rows = journal::list_sessions(*conn);
    } catch (const std::exception& e) {
      return CommandAnswer::failure("Failed to list sessions: " + top_message(e));
    }
    try {
      latest = journal::latest_turns(*conn);
    } catch (const std::exception& e) {
      // The listing is still of use without the turns: latest stays empty and no row gets its
      // awaiting_since set below.
      log_line("warn", "Failed to read latest turns: " + top_message(e));
    }
  }
  ojson out = ojson::array();
  for (auto& row : rows) {
    auto it = latest.find(row.id);
    // A session waits for the user only if its latest turn is the assistant's, has not been acted
    // on and holds a button that needs the user. The waiting began when that message was written,
    // so its timestamp is used.
    if (it != latest.end() && it->second.role == "assistant" && !it->second.action_taken &&
        harness::payload_button(it->second.content) == harness::PendingButton::WaitForUser)
      row.awaiting_since = it->second.timestamp;
    ojson j;
    to_json(j, row);
    out.push_back(std::move(j));
  }
  return CommandAnswer::success(std::move(out));
}

CommandAnswer get_session_messages(const Context& ctx, const Args& args) {
  auto conn = app_state(ctx).db->lock();
  std::vector<journal::MessageRecord> messages;
  try {
    messages = journal::get_messages(*conn, args.text("sessionId"));
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to load messages: " + top_message(e));
  }
  ojson out = ojson::array();
  for (const auto& m : messages) {
    ojson j;
    to_json(j, m);
    std::optional<AssistantUiPayload> card;
    if (m.role == "assistant") card = parse_assistant_ui(m.content);
    // Always present, so the frontend can test one member: null for other roles and for assistant
    // text that is not a card.
    j["assistant_ui"] = card ? to_ordered_json(*card) : ojson(nullptr);
    out.push_back(std::move(j));
  }
  return CommandAnswer::success(std::move(out));
}

std::string export_markdown(const std::optional<journal::SessionRecord>& session,
                            const std::vector<journal::MessageRecord>& messages,
                            const std::vector<journal::JournalEntry>& changes) {
  // A session without a row and a row without a title get the same heading.
  std::string title = session ? session->title.value_or("Untitled Session") : "Untitled Session";
  std::string date = session ? session->created_at : "Unknown";
  std::string doc = "# " + title + "\n\n**Date:** " + date + "\n\n---\n\n## Conversation\n\n";
  for (const auto& m : messages) doc += speaker(m.role) + ": " + export_content(m) + "\n\n";
  // A session that changed nothing gets no "Changes Made" section. An undone change stays in the
  // list with " (undone)" after its description.
  if (!changes.empty()) {
    doc += "---\n\n## Changes Made\n\n";
    for (const auto& c : changes)
      doc += "- **" + c.tool_name + "**: " + c.description + (c.undone ? " (undone)" : "") + "\n";
    doc += "\n";
  }
  doc += std::string("---\n\n*Exported from Tolk v") + kAppVersion + "*\n";
  return doc;
}

CommandAnswer export_session(const Context& ctx, const Args& args) {
  const std::string& id = args.text("sessionId");
  // One lock covers every read, so the heading, the messages and the changes describe the same
  // moment.
  auto conn = app_state(ctx).db->lock();
  std::optional<journal::SessionRecord> session;
  std::vector<journal::MessageRecord> messages;
  std::vector<journal::JournalEntry> changes;
  bool stored = false;
  try {
    session = listed(*conn, id);
    // A session can be missing from the listing and still be stored. It is then exported under the
    // default title and date, not refused.
    stored = session.has_value() || journal::get_session(*conn, id).has_value();
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to list sessions: " + top_message(e));
  }
  try {
    messages = journal::get_messages(*conn, id);
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to load messages: " + top_message(e));
  }
  // An id that names nothing would export an empty document as if it were a conversation.
  if (!stored && messages.empty()) return CommandAnswer::failure("Session not found: " + id);
  try {
    changes = journal::get_changes(*conn, id);
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to load changes: " + top_message(e));
  }
  // A document leaves the program: nothing ever typed into a secure-input card goes with it,
  // in any form, though a row written before the value was stored may still hold one.
  const auto scrubber = StoredSecrets::of(app_state(ctx).app_data_dir)->scrubber();
  // The scrubber runs over the finished document, so the title and the change descriptions are
  // covered as well as the messages.
  return CommandAnswer::success(scrubber->text(export_markdown(session, messages, changes)));
}

// ---- End, resolution and summary ----

CommandAnswer end_session(const Context& ctx, const Args& args) {
  auto& state = app_state(ctx);
  const std::string& id = args.text("sessionId");
  auto orch = state.orchestrator->lock();
  std::int32_t count = 0;
  std::optional<knowledge::PlaybookRunTracker> run;
  if (agent::Session* session = orch->find_session(id)) {
    // Counted before the orchestrator ends the session, after which this pointer must not be used.
    count = static_cast<std::int32_t>(session->messages.size());
    // The run is finalised at most once: the tracker leaves the session here.
    run = std::move(session->playbook_run);
    // Moving from an optional leaves it holding a moved-from value, so it has to be emptied
    // explicitly.
    session->playbook_run.reset();
  }
  // False means the orchestrator had no such session to end. The row is then left alone and no
  // report is sent.
  if (!orch->end_session(id)) return CommandAnswer::success(false);
  const std::string ended_at = rfc3339(clock().now());
  try {
    auto conn = state.db->lock();
    with_context("Failed to end session record", [&] {
      conn->prepare("UPDATE sessions SET ended_at = ?1, message_count = ?2 WHERE id = ?3")
          .bind(1, ended_at)
          .bind(2, count)
          .bind(3, id)
          .run();
    });
  } catch (const std::exception& e) {
    // The session has already ended in memory and that is not taken back, so a failed write is
    // only logged and the command still answers true.
    log_line("warn", "Failed to persist session end: " + top_message(e));
  }
  std::optional<journal::SessionRecord> entry;
  {
    auto conn = state.db->lock();
    // Read after the update. The row supplies what the session in memory did not give: the title,
    // the summary, the resolution and the start time.
    entry = listed_quietly(*conn, id);
  }
  // Without a dashboard link no run report is made: the tracker goes with the session.
  auto link = fleet::DashboardConfig::load(state.app_data_dir);
  if (!link) return CommandAnswer::success(true);
  fleet::SessionReport report;
  report.session_id = id;
  report.message_count = count;
  report.ended_at = ended_at;
  // Without the row the report still goes out, with only the id, the count and the end time.
  if (entry) {
    report.title = entry->title;
    report.summary = entry->compressed_summary;
    report.resolved = entry->resolved;
    report.started_at = entry->created_at;
  }
  std::optional<knowledge::PlaybookRunReport> run_report;
  // A resolution that was never set counts as not resolved, and so does a missing row; only a
  // stored true finalises the run as resolved.
  if (run) run_report = run->finalize(entry && entry->resolved == true, std::nullopt, id);
  report_to_dashboard(std::move(*link), std::move(report), std::move(run_report), "Failed to push session report");
  return CommandAnswer::success(true);
}

CommandAnswer mark_resolved(const Context& ctx, const Args& args) {
  const std::string& id = args.text("sessionId");
  const bool resolved = args.boolean("resolved");
  std::optional<journal::SessionRecord> entry;
  if (auto failed = db_step(ctx, "Failed to mark session", "Failed to mark session resolved", [&](journal::Db& db) {
        db.prepare("UPDATE sessions SET resolved = ?1 WHERE id = ?2").bind(1, resolved).bind(2, id).run();
        // Read back under the same lock as the update. A failure here is swallowed, so it cannot
        // turn a resolution that was saved into an error.
        entry = listed_quietly(db, id);
      }))
    return *failed;
  auto link = fleet::DashboardConfig::load(app_state(ctx).app_data_dir);
  if (!link) return CommandAnswer::success(nullptr);
  fleet::SessionReport report;
  report.session_id = id;
  // Taken from the argument, so the report carries the new resolution even when the row could not
  // be read.
  report.resolved = resolved;
  if (entry) {
    report.title = entry->title;
    report.summary = entry->compressed_summary;
    // Here the count comes from the row, while end_session takes it from memory.
    report.message_count = entry->message_count;
    report.started_at = entry->created_at;
    report.ended_at = entry->ended_at;
  }
  // No run report goes with this one: the tracker stays with the session until end_session takes
  // it.
  report_to_dashboard(std::move(*link), std::move(report), std::nullopt, "Failed to push session resolved update");
  return CommandAnswer::success(nullptr);
}

std::string summary_transcript(const std::vector<journal::MessageRecord>& messages) {
  std::string t;
  for (const auto& m : messages) {
    // System messages and those of any other role are kept out of what the model is asked to
    // summarise.
    if (m.role != "user" && m.role != "assistant") continue;
    if (!t.empty()) t += "\n";
    t += m.role + ": " + m.content;
  }
  if (t.size() > kTranscriptBytes) {
    // The start of the conversation is kept. The cut moves back to a whole character: if a
    // two-byte character fills bytes 1999 and 2000, counted from 0, the text is cut to 1999 bytes,
    // and the dots bring it to 2002. The limit therefore applies before the dots are added.
    t.resize(floor_char_boundary(t, kTranscriptBytes));
    t += "...";
  }
  return t;
}

CommandAnswer get_session_summary(const Context& ctx, const Args& args) {
  auto& state = app_state(ctx);
  std::vector<journal::MessageRecord> messages;
  try {
    // Released at the end of this block, before the orchestrator's lock is taken. Waiting for that
    // lock while holding this one would reverse the order the other commands use, and the two
    // could block each other for good.
    auto conn = state.db->lock();
    messages = journal::get_messages(*conn, args.text("sessionId"));
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to load messages: " + top_message(e));
  }
  // Answered without asking the model, and without waiting for the orchestrator.
  if (messages.empty()) return CommandAnswer::success("No messages in this session.");
  const std::string transcript = summary_transcript(messages);
  // Held while the model writes the summary, so other commands that need the orchestrator wait
  // until it returns.
  auto orch = state.orchestrator->lock();
  try {
    // Rows stored before a secret was can still hold it; the model is never sent it.
    return CommandAnswer::success(orch->llm().generate_session_summary(orch->secret_scrubber()->text(transcript)));
  } catch (const std::exception& e) {
    // Nothing has been written by this point, so the command can simply be called again.
    return CommandAnswer::failure("Failed to generate summary: " + top_message(e));
  }
}

}  // namespace tolk::commands::session_records
