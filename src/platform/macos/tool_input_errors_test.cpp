// The inputs the tools cannot take: each tool names the error before any decision is made,
// and its run fails with that very text, so a call the harness turns away reads to the model
// exactly as the run would. A good input, and an input the tool answers with an ordinary
// result, names none.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cards/write_secret.hpp"
#include "core/json.hpp"
#include "knowledge/activate_playbook.hpp"
#include "knowledge/knowledge_tools.hpp"
#include "knowledge/web_fetch.hpp"
#include "platform/macos/registry.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

using nlohmann::json;

struct Row {
  std::string_view tool;
  std::string_view input;  // JSON text
  std::string error;       // empty: the input is taken
};

const Row kRows[] = {
    // The move that once opened a dialog over paths it could not read.
    {"mac_move_file", R"({"source": 5, "destination": "/tmp/b"})", "Missing required parameter: source"},
    {"mac_move_file", R"({"source": "/tmp/a", "destination": null})", "Missing required parameter: destination"},
    {"mac_move_file", R"({"destination": "/tmp/b"})", "Missing required parameter: source"},
    {"mac_move_file", R"([1, 2])", "Missing required parameter: source"},
    {"mac_move_file", R"({"source": "/tmp/a", "destination": "/tmp/b", "operation": "Copy"})",
     "operation must be 'move' or 'copy', not 'Copy'"},
    {"mac_move_file", R"({"source": "/tmp/a", "destination": "/tmp/b", "operation": 7})", ""},
    {"mac_move_file", R"({"source": "~/Desktop/todo.txt", "destination": "$HOME/Documents"})", ""},
    // A path that leads nowhere from the root or the home folder.
    {"mac_move_file", R"({"source": "", "destination": "/tmp/b"})",
     "source must be an absolute path or begin with ~/, not ''; nothing was moved."},
    {"mac_move_file", R"({"source": "/tmp/a", "destination": "Documents/a"})",
     "destination must be an absolute path or begin with ~/, not 'Documents/a'; nothing was moved."},

    {"mac_ping", R"({"host": 5})", "Missing required parameter: host"},
    {"mac_ping", R"({"host": "-f"})",
     "Refused host: a value beginning with \"-\" would be read as an option, not as the host; nothing was run."},
    {"mac_ping", R"({"host": "127.0.0.1", "count": "many"})", ""},
    {"mac_ping", R"({"host": " "})", "Refused host: it is empty; nothing was run."},
    {"mac_dns_check", R"({"domain": ""})", "Refused domain: it is empty; nothing was run."},
    {"mac_dns_check", R"({})", "Missing required parameter: domain"},
    {"mac_dns_check", R"({"domain": "@127.0.0.1"})",
     "Refused domain: a value beginning with \"-\" or \"@\" or \"+\" would be read as an option, not as the domain; "
     "nothing was run."},
    {"mac_http_check", R"({"url": null})", "Missing required parameter: url"},
    {"mac_http_check", R"({"url": "ftp://127.0.0.1/"})",
     "Refused url: only http:// and https:// addresses can be checked; nothing was run."},
    {"mac_http_check", R"({"url": "HTTP://127.0.0.1/"})", ""},

    {"mac_kill_process", R"({"pid": "123", "reason": "x"})", "Missing required parameter: pid"},
    {"mac_kill_process", R"({"pid": -4, "reason": "x"})", "Missing required parameter: pid"},
    {"mac_kill_process", R"({"pid": 0, "reason": "x"})",
     "Refused: pid 0 does not name a single process (a pid is a number from 1 to 2147483647). Nothing was sent."},
    {"mac_kill_process", R"({"pid": 2147483648})",
     "Refused: pid 2147483648 does not name a single process (a pid is a number from 1 to 2147483647). Nothing was "
     "sent."},
    {"mac_kill_process", R"({"pid": 1, "signal": "TERM"})", ""},
    {"mac_kill_process", R"({"pid": 1, "signal": 999})",
     "Refused: signal 999 is not a signal number (0 to " + std::to_string(NSIG - 1) + "). Nothing was sent."},

    {"mac_app_logs", R"({"app_name": ["Safari"]})", "Missing required parameter: app_name"},
    {"mac_app_logs", R"({"app_name": "Safari", "duration": "0h"})",
     "duration must be a whole number followed by s, m, h or d, such as '30m', '1h' or '1d' (got '0h')."},
    {"mac_app_logs", R"({"app_name": "Safari", "duration": 5})", ""},
    {"mac_app_support_ls", R"({"app_name": null})", "Missing required parameter: app_name"},
    {"mac_app_support_ls", R"({"app_name": "Foo/../.."})",
     "app_name must name a folder inside ~/Library/Application Support; '..' would leave it (got 'Foo/../..')."},
    {"mac_clear_app_cache", R"({})", "Missing required parameter: app_name"},
    {"mac_clear_app_cache", R"({"app_name": "com.example/sub"})",
     "app_name must be the name of one folder directly inside ~/Library/Caches, not a path: com.example/sub"},
    {"mac_clear_app_cache", R"({"app_name": ".."})",
     "app_name must be the name of one folder directly inside ~/Library/Caches, not a path: .."},
    {"mac_clear_app_cache", R"({"app_name": "com.example.app"})", ""},

    {"mac_move_to_trash", R"({"paths": "/tmp/a"})", "Missing required parameter: paths"},
    {"mac_move_to_trash", R"({"paths": [1, null]})", "`paths` must name at least one path"},
    {"mac_move_to_trash", R"({"paths": [3, "/tmp/a"]})", ""},
    // What the removal rules refuse as written: a home path is not expanded here.
    {"mac_move_to_trash", R"({"paths": ["~/Desktop/todo.txt"]})",
     "Refusing mac_move_to_trash: not an absolute path: ~/Desktop/todo.txt"},
    {"mac_move_to_trash", R"({"paths": ["/tmp/a", "/tmp/../etc/hosts"]})",
     "Refusing mac_move_to_trash: path contains '..': /tmp/../etc/hosts"},
    {"mac_staged_remove", R"({"paths": "/tmp/a"})", "Missing required parameter: paths (array)"},
    {"mac_staged_remove", R"({"paths": ["/tmp/a", 5]})", "every entry in `paths` must be a string"},
    {"mac_staged_remove", R"({"paths": [" ", ""]})", "paths must be a non-empty array of absolute paths"},
    {"mac_staged_remove", R"({"paths": ["/tmp/a"], "dry_run": true})", ""},
    {"mac_staged_remove", R"({"paths": ["~/Desktop/todo.txt"], "dry_run": true})",
     "Refusing mac_staged_remove: not an absolute path: ~/Desktop/todo.txt"},
    {"mac_staged_remove", R"({"paths": ["/tmp/it's"]})",
     "Refusing mac_staged_remove: path contains a single quote (unsafe to elevate): /tmp/it's"},

    {"mac_uninstall_app", R"({"app": "Zoom"})",
     "\"action\" must be \"scan\" or \"remove\"; there is no other way to call this tool"},
    {"mac_uninstall_app", R"({"action": "Scan", "app": "Zoom"})",
     "\"action\" must be \"scan\" or \"remove\"; there is no other way to call this tool"},
    {"mac_uninstall_app", R"({"action": "scan", "app": "  "})",
     "scan needs \"app\": a display name, .app path or bundle id"},
    {"mac_uninstall_app", R"({"action": "scan", "app": "Zoom", "ids": []})",
     "unexpected field(s) ids for this action; allowed: action, app"},
    {"mac_uninstall_app", R"({"action": "remove", "scan_id": 1, "ids": []})", "remove needs \"scan_id\" from a scan"},
    {"mac_uninstall_app", R"({"action": "remove", "scan_id": "s1", "ids": "r1"})",
     "remove needs \"ids\": row and group ids from the scan"},
    {"mac_uninstall_app", R"({"action": "remove", "scan_id": "s1", "ids": ["r1", 2]})",
     "every entry in \"ids\" must be a string"},
    {"mac_uninstall_app", R"({"action": "remove", "scan_id": "s1", "ids": []})", ""},

    {"mac_login_items_disable", R"({"ids": null})", "Missing required parameter: ids (array of item ids)"},
    {"mac_login_items_disable", R"({"ids": [" "]})", "ids must be a non-empty array of item ids"},
    {"mac_login_items_enable", R"({"ids": ["launchagent:2F61", 1]})", "every entry in `ids` must be a string"},
    {"mac_login_items_enable", R"({"ids": ["launchagent:2F61"]})", ""},
    {"mac_login_items_disable", R"({"ids": ["launchagent:2F61", "Dropbox"]})",
     "unrecognized item id: 'Dropbox' \u2014 use the exact ids mac_login_items_list gives; nothing was changed"},

    {"mac_read_file", R"({"path": 7})", "Missing required parameter: path"},
    {"mac_read_log", R"({"predicate": null})", "Missing required parameter: predicate"},
    {"mac_read_log", R"({"predicate": ""})", "Refused predicate: it is empty; nothing was read."},
    {"mac_read_log", R"({"predicate": "process == \"kernel\"", "duration": "forever"})",
     "duration must be a whole number followed by s, m, h or d, such as '30m', '1h' or '1d' (got 'forever')."},
    {"mac_read_log", R"({"predicate": "process == \"kernel\"", "duration": 5})", ""},
    {"shell_run", R"({"reason": "list"})", "Missing required parameter: command"},
    {"shell_run", R"({"command": "ls"})", ""},
    {"crash_log_reader", R"({})", "Either 'app_name' or 'log_path' must be provided."},
    {"crash_log_reader", R"({"app_name": "", "log_path": 3})", "Either 'app_name' or 'log_path' must be provided."},
    {"crash_log_reader", R"({"app_name": "Safari"})", ""},
    // A request the reclaim cannot read is answered with a result that says so.
    {"mac_clear_caches", R"({"categories": "xcode"})", ""},

    // The harness has added the stored value under "__secret_value__" by the time it asks.
    {"write_secret", R"({"file_path": "/tmp/.env", "format": "K={{value}}"})",
     "Secret not found. Was it collected via secure_input?"},
    {"write_secret", R"({"__secret_value__": "s3cret", "file_path": 5, "format": "K={{value}}"})", "missing file_path"},
    {"write_secret", R"({"__secret_value__": "s3cret", "file_path": "app/.env", "format": "K={{value}}"})",
     "file_path must be an absolute path; got \"app/.env\""},
    {"write_secret", R"({"__secret_value__": "s3cret", "file_path": "/tmp/.env"})", "missing format"},
    {"write_secret", R"({"__secret_value__": "s3cret", "file_path": "/tmp/.env", "format": "K=value"})",
     "format must contain {{value}}, where the secret goes; nothing was written"},
    {"write_secret", R"({"__secret_value__": "s3cret", "file_path": "/tmp/.env", "format": "K={{value}}"})", ""},

    {"write_knowledge", R"({"category": "devices", "filename": null, "content": "# A"})", "Missing 'filename'"},
    {"write_knowledge", R"({"category": "devices", "filename": "a"})", "Missing 'content'"},
    {"knowledge_search", R"({})", "Missing 'pattern'"},
    {"knowledge_read", R"({"path": 1})", "Missing 'path'"},
    {"web_fetch", R"({"url": ""})", "Missing required parameter: url"},
    {"web_fetch", R"({"url": null})", "Missing required parameter: url"},
    // Another scheme is refused with a result, not an error.
    {"web_fetch", R"({"url": "ftp://127.0.0.1/"})", ""},
    {"activate_playbook", R"({"name": 3})", "Missing required parameter: name"},
    {"activate_playbook", R"({"name": "../secrets"})", "invalid playbook name '../secrets'"},
    {"activate_playbook", R"({"name": "network-diagnostics"})", ""},
};

class ToolInputErrorsTest : public testing::TempEnvTest {};

TEST_F(ToolInputErrorsTest, EachToolNamesTheErrorItsRunFailsWith) {
  std::vector<std::unique_ptr<tools::Tool>> tools;
  register_tools(tools, std::nullopt);
  const std::filesystem::path knowledge_dir = data_dir() / "knowledge";
  auto seen = std::make_shared<knowledge::KnowledgeSeen>();
  tools.push_back(std::make_unique<cards::WriteSecretTool>());
  tools.push_back(std::make_unique<knowledge::WriteKnowledgeTool>(knowledge_dir, seen, nullptr));
  tools.push_back(std::make_unique<knowledge::KnowledgeSearchTool>(knowledge_dir, nullptr));
  tools.push_back(std::make_unique<knowledge::KnowledgeReadTool>(knowledge_dir, seen));
  tools.push_back(std::make_unique<knowledge::WebFetchTool>());
  tools.push_back(std::make_unique<knowledge::ActivatePlaybookTool>(
      std::make_shared<knowledge::SharedPlaybookRegistry>(knowledge::PlaybookRegistry{})));

  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.tool) + " " + std::string(row.input));
    const auto found = std::find_if(tools.begin(), tools.end(), [&](const auto& t) { return t->name() == row.tool; });
    ASSERT_NE(found, tools.end());
    const tools::Tool& tool = **found;
    const json input = parse_strict(row.input);
    EXPECT_EQ(tool.input_error(input).value_or(""), row.error);
    // Only a refused input is run: it must fail before it does anything at all.
    if (!row.error.empty()) {
      EXPECT_EQ(testing::error_of([&] { (void)tool.execute(input); }), row.error);
    }
  }
}

}  // namespace
}  // namespace tolk::platform::macos
