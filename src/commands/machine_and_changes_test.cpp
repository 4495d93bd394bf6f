// get_machine_context, get_changes and get_start_notices as the frontend calls them.
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "journal/changes.hpp"
#include "machine/machine_context.hpp"

namespace tolk::commands {
namespace {

class MachineAndChangesCommands : public testing::CommandTest {};

TEST_F(MachineAndChangesCommands, MachineContextIsNullUntilGatheredThenTheWholeRecord) {
  // With no record saved yet the command answers null and does not gather one on the spot.
  EXPECT_EQ(ok("get_machine_context"), nullptr);
  machine::MachineContext ctx;
  ctx.platform = "macos";
  ctx.arch = "x86_64";
  ctx.model = "MacBookPro16,1";
  ctx.gathered_at = "2024-05-01T10:00:00+00:00";
  // The command finds the record through the data directory alone; nothing is placed in the state
  // here.
  machine::MachineContext::save(ctx, data_dir());
  ojson got = ok("get_machine_context");
  ASSERT_TRUE(got.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  // The test sets four fields, yet all 16 keys are expected, so an unset value has to travel as
  // null and not be left out. The comparison also fixes the alphabetical key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "build_id", "cpu", "cpu_cores", "disk", "disk_media",
                                            "gathered_at", "gpu", "hardware_id", "machine_id_source", "memory",
                                            "model", "os_version", "platform", "windows_elevation",
                                            "windows_install"}));
  EXPECT_EQ(got["model"], "MacBookPro16,1");
  EXPECT_TRUE(got["gpu"].is_null());
}

TEST_F(MachineAndChangesCommands, ChangesOfOneSessionOldestFirst) {
  // A session without entries gives an empty array, not a failure.
  EXPECT_EQ(ok("get_changes", {{"sessionId", "s1"}}), ojson::array());
  {
    // The inner block hands the connection back before get_changes runs, since that command locks
    // the same database itself.
    auto conn = state_->db->lock();
    // This record carries a tool name and arguments and must come back as undoable; the one below
    // has an empty name and null arguments and must not.
    tools::ChangeRecord first{"Moved a.txt to the Trash", "mac_move_file", {{"source", "/t/a.txt"}}};
    tools::ChangeRecord other{"Elsewhere", "", nullptr};
    journal::record_change_with_outcome(*conn, "s1", "mac_move_to_trash", first, {0, true, {"/a.txt"}, {}, {}});
    // The s2 entry lies between the two of s1, so a result of exactly two shows that the query
    // filters by session.
    journal::record_change_with_outcome(*conn, "s2", "shell_run", other, {});
    // The leading 2 of this outcome is what comes back as exit_code below.
    journal::record_change_with_outcome(*conn, "s1", "shell_run", other, {2, false, {}, {}, {}});
  }
  ojson got = ok("get_changes", {{"sessionId", "s1"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["description"], "Moved a.txt to the Trash");
  EXPECT_EQ(got[0]["undoable"], true);
  EXPECT_EQ(got[1]["tool_name"], "shell_run");
  EXPECT_EQ(got[1]["exit_code"], 2);
  EXPECT_EQ(got[1]["undoable"], false);
  EXPECT_EQ(got[0].begin().key(), "id");  // the entry's own key order
}

TEST_F(MachineAndChangesCommands, ChangesRefuseABadSessionIdAndReportTheQueryFailure) {
  // The snake-case session_id does not count as sessionId, so the required key is reported as
  // missing.
  EXPECT_EQ(err("get_changes", {{"session_id", "s1"}}),
            "invalid args `sessionId` for command `get_changes`: missing required key sessionId");
  // With a value of the wrong type only the start of the message is fixed: rfind with position 0
  // can match at the beginning alone, which makes it a prefix test.
  EXPECT_EQ(err("get_changes", {{"sessionId", 7}}).rfind("invalid args `sessionId` for command `get_changes`", 0),
            0u);
  // Without its table the query cannot even be prepared, which forces the failure path with a
  // well-formed argument.
  sql("DROP TABLE journal");
  EXPECT_EQ(err("get_changes", {{"sessionId", "s1"}}), "Failed to get changes: Failed to prepare get_changes query");
}

TEST_F(MachineAndChangesCommands, StartNoticesAreWhatStartUpFound) {
  EXPECT_EQ(ok("get_start_notices"), ojson::array());
  // Filled in directly, because the command only hands on what this member holds.
  state_->start_notices = json::array({json{{"cleaned", true},
                                            {"kind", "stray_trash_note"},
                                            {"text", "A move to the Trash was interrupted."},
                                            {"where", {"'/h/a.txt' is still at its place."}}}});
  const ojson got = ok("get_start_notices");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "stray_trash_note");
  EXPECT_EQ(got[0]["where"][0], "'/h/a.txt' is still at its place.");
}

}  // namespace
}  // namespace tolk::commands
