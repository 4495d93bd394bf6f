// The startup facts: built from the two machine caches, gathered once per run.
#include <gtest/gtest.h>

#include "agent/startup_facts.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::agent {
namespace {

namespace fs = std::filesystem;
using machine::MachineContext;
using machine::SystemSnapshot;

class StartupFactsTest : public tolk::testing::TempEnvTest {
 protected:
  StartupFactsTest() { fs::create_directories(data_dir()); }

  // Fixed facts, so the expected text can be worked out from the same object that was saved to the
  // cache.
  static MachineContext context() {
    MachineContext c;
    c.platform = "macos";
    c.arch = "x86_64";
    c.model = "MacBook Pro (MacBookPro16,1)";
    c.os_version = "macOS 14.5";
    c.cpu = "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz";
    c.cpu_cores = "12";
    c.memory = "16 GB";
    c.disk = "466Gi";
    c.hardware_id = "3F2A9C10-0000-4000-8000-000000000001";  // never leaves through the facts
    c.gathered_at = "2024-05-01T10:00:00+00:00";
    return c;
  }
};

// Runs the same gather over two saved snapshots, one with text and one without, and compares the
// joined prompt and the payload.
TEST_F(StartupFactsTest, PromptTextJoinsTheSnapshotOnlyWhenItHasText) {
  struct Case {
    const char* name;
    SystemSnapshot snapshot;
    std::string expected_tail;
  };
  const std::string machine_text = context().to_prompt_string();
  SystemSnapshot with_facts{"Time Machine: Backup Disk, last backup 3 hours ago", "FileVault on", "", "", "",
                            "2024-05-01T10:00:00+00:00"};
  SystemSnapshot empty{"", "", "", "", "", "2024-05-01T10:00:00+00:00"};
  for (const auto& c : {Case{"snapshot with facts", with_facts, "\n" + with_facts.to_prompt_string()},
                        Case{"empty snapshot", empty, ""}}) {
    SCOPED_TRACE(c.name);
    // Both caches are written before the gather, which then loads these values instead of
    // examining the machine running the test.
    MachineContext::save(context(), data_dir());
    SystemSnapshot::save(c.snapshot, data_dir());
    StartupFacts f = startup_facts::gather(data_dir());
    // With the empty snapshot the tail is "", so even a lone line break after the machine text
    // would fail here.
    EXPECT_EQ(f.prompt_text, machine_text + c.expected_tail);
    EXPECT_EQ(f.payload.schema, 1u);
    EXPECT_EQ(f.payload.machine, context().wire_facts());
    EXPECT_EQ(f.payload.snapshot.backup_status, c.snapshot.wire_facts().backup_status);
    EXPECT_EQ(f.payload.snapshot.security_posture, c.snapshot.wire_facts().security_posture);
    // What the snapshot does not tell is absent from the payload, not sent as an empty string.
    EXPECT_EQ(f.payload.snapshot.disk_free, std::nullopt);
  }
  // Keeps the comparisons above meaningful: an empty machine text would let a gather that dropped
  // it pass.
  EXPECT_FALSE(machine_text.empty());
  // The machine text brings no line break of its own, so the one added in joining is the only one
  // between the two parts.
  EXPECT_NE(machine_text.back(), '\n');
}

TEST_F(StartupFactsTest, EveryCallerGetsTheOneGatheredFacts) {
  MachineContext::save(context(), data_dir());
  SystemSnapshot::save({"", "", "", "", "", "2024-05-01T10:00:00+00:00"}, data_dir());
  TaskPool pool(2);
  auto shared = startup_facts::shared();
  // Making the cell gathers nothing; the first get does.
  EXPECT_FALSE(shared->peek());
  auto first = startup_facts::get(shared, data_dir(), pool);
  // The saved snapshot is empty, so the prompt is the machine text alone.
  EXPECT_EQ(first->prompt_text, context().to_prompt_string());
  // A cache changed later does not change the facts of this run.
  auto other = context();
  other.model = "iMac";
  MachineContext::save(other, data_dir());
  // Compares pointers, so the second caller must receive the very same object, not an equal one
  // gathered again.
  EXPECT_EQ(startup_facts::get(shared, data_dir(), pool), first);
  EXPECT_EQ(shared->peek(), first);
}

}  // namespace
}  // namespace tolk::agent
