/*
 * Runs the tool against real files in a temporary knowledge folder and compares the returned text,
 * the log lines and the error messages. The fixture creates the registry before a test writes its
 * files, which works because the tool reads the folder on every call. Log lines are captured for
 * the whole life of the fixture.
 */
#include "knowledge/activate_playbook.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "knowledge/knowledge_test_util.hpp"

namespace tolk::knowledge {
namespace {

using tolk::testing::write_file;

// An empty source leaves the source line out altogether, which tests the default origin and not an
// empty value.
std::string pb(const std::string& name, const std::string& source, const std::string& body) {
  return "---\nname: " + name + "\ndescription: d\n" + (source.empty() ? "" : "source: " + source + "\n") +
         "---\n" + body;
}

class ActivatePlaybookTest : public test::KnowledgeTest {
 protected:
  ActivatePlaybookTest()
      : registry_(std::make_shared<SharedPlaybookRegistry>(PlaybookRegistry::init(kd, root() / "none"))),
        tool_(registry_),
        sink_([this](const std::string& l) { logs.push_back(l); }) {}

  void put(const std::string& rel, const std::string& text) const { write_file(kd / "playbooks" / rel, text); }
  std::string load(const std::string& name) const { return tool_.execute({{"name", name}}).output; }
  // If nothing is thrown, the marker text makes the comparison fail with a readable message.
  std::string error_of(const nlohmann::json& input) const {
    try {
      tool_.execute(input);
    } catch (const Error& e) {
      return e.what();
    }
    return "<no error>";
  }

  // Declared before sink_, which writes into it, so it is destroyed after the sink. In the same
  // way registry_ must precede tool_, which is built from it.
  std::vector<std::string> logs;

 private:
  std::shared_ptr<SharedPlaybookRegistry> registry_;
  ActivatePlaybookTool tool_;
  ScopedLogSink sink_;
};

TEST_F(ActivatePlaybookTest, TheHighestOriginWinsAndIsReported) {
  put("wifi.md", pb("wifi", "", "bundled text"));
  put("wifi/playbook.md", pb("wifi", "local", "local text"));
  EXPECT_EQ(load("wifi"), pb("wifi", "local", "local text"));
  // Two files match, the flat one and the folder entry, so one is reported as shadowed.
  EXPECT_EQ(logs, (std::vector<std::string>{"[playbooks] 'wifi': returning local version, shadowing 1 other source(s)"}));

  put("printer.md", pb("printer", "", "bundled"));
  // A near miss: its stem is "printer-mine" and it has no front matter name, so it must not match
  // "printer". The folder entry then wins because text without front matter ranks as local.
  put("printer-mine.md", "# no front matter");
  put("printer/playbook.md", "# my own, without front matter");
  EXPECT_EQ(load("printer"), "# my own, without front matter");
}

TEST_F(ActivatePlaybookTest, FindsByFrontMatterNameOrFileName) {
  put("wifi-new.md", pb("wifi", "server", "new"));
  EXPECT_EQ(load("wifi"), pb("wifi", "server", "new"));
  EXPECT_EQ(load("wifi-new"), pb("wifi", "server", "new"));
  // Calls the tool directly because load() keeps only the output. The data must repeat the
  // requested name, not the front matter name "wifi".
  auto r = ActivatePlaybookTool(std::make_shared<SharedPlaybookRegistry>(PlaybookRegistry::init(kd, root())))
               .execute({{"name", "wifi-new"}});
  EXPECT_EQ(r.data, (nlohmann::json{{"playbook", "wifi-new"}, {"loaded", true}}));
}

TEST_F(ActivatePlaybookTest, ModulePathsPreferTheFlatModule) {
  put("setup/playbook.md", pb("setup", "", "main"));
  put("setup/step-2.md", "module file");
  put("setup/step-2/playbook.md", "module folder");
  put("setup/step-3/playbook.md", "module folder 3");
  EXPECT_EQ(load("setup/step-2"), "module file");
  EXPECT_EQ(load("setup/step-3"), "module folder 3");
  EXPECT_EQ(error_of({{"name", "setup/missing"}}),
            "Playbook module 'setup/missing' not found. Check the available modules in the parent playbook.");
}

TEST_F(ActivatePlaybookTest, RefusesUnsafeAndMissingNames) {
  for (const char* bad : {"../secrets", "/etc/hosts", "C:x", "\\x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of({{"name", bad}}), std::string("invalid playbook name '") + bad + "'");
  }
  // A backslash is refused only at the start, so this name passes the check and fails in the
  // lookup instead.
  EXPECT_EQ(error_of({{"name", "x\\y"}}),
            "Playbook 'x\\y' not found. Use `list_knowledge` with category 'playbooks' to see what's available.");
  EXPECT_EQ(error_of(nlohmann::json::object()), "Missing required parameter: name");
  // A value that is not a string is reported like a missing one.
  EXPECT_EQ(error_of({{"name", 3}}), "Missing required parameter: name");
  put("playbook.md", "top-level main file");
  // An empty name passes the check too, and its folder path collapses to playbook.md at the top
  // level.
  EXPECT_EQ(load(""), "top-level main file");
}

}  // namespace
}  // namespace tolk::knowledge
