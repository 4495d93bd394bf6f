#include "harness/call_context.hpp"

#include "consumer/event_outbox.hpp"
#include "consumer/knowledge_outbox.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/tasks.hpp"

namespace tolk::harness {

namespace {

constexpr std::chrono::seconds kLaunchctlTimeout{30};

// How a write_secret row names its file: "Appended one line to {path} (value redacted)".
constexpr std::string_view kSecretRowStart = "Appended one line to ";
constexpr std::string_view kSecretRowEnd = " (value redacted)";

}  // namespace

HarnessHooks default_hooks() {
  HarnessHooks h;
  // The harness alone knows no Trash folders beyond the one the trash-route gate always adds,
  // and says no volume has one; the orchestrator hands in the Trash mover's answers.
  h.trash_roots = [] { return std::vector<std::string>{}; };
  h.volume_has_trash = [](const std::string&) { return false; };
  h.in_session_scope = [](std::string_view, const std::function<tools::ToolResult()>& run) { return run(); };
  h.content_wants_tcc_notice = [](std::string_view) { return false; };
  h.knowledge_outbox = [](const std::filesystem::path& dir, const json& run_input, const json& data) {
    consumer::knowledge_outbox::queue_written_note(dir, run_input, data);
  };
  h.queue_event = [](const std::filesystem::path& dir, const consumer::LoggedEvent& event) {
    (void)consumer::event_outbox::enqueue(dir, event);
  };
  h.start_event_flush = [](const std::filesystem::path& dir) {
    spawn_detached("tolk-outbox-flush", [dir] { consumer::event_outbox::flush(dir); });
  };
  h.launchctl_load = [](const std::string& path) {
    ProcessSpec spec;
    spec.program = sys_paths::get("launchctl");
    spec.args = {"load", path};
    spec.timeout = kLaunchctlTimeout;
    return process_runner().run(spec).success();
  };
  return h;
}

std::set<std::string> secret_written_files(journal::Db& db) {
  std::set<std::string> out;
  try {
    journal::Stmt st = db.prepare("SELECT description, paths_touched FROM journal WHERE tool_name = 'write_secret'");
    while (st.step()) {
      const std::string description = st.text(0);
      if (description.starts_with(kSecretRowStart) && description.ends_with(kSecretRowEnd)) {
        out.insert(description.substr(kSecretRowStart.size(),
                                      description.size() - kSecretRowStart.size() - kSecretRowEnd.size()));
      }
      if (auto paths = try_parse_strict(st.opt_text(1).value_or(""))) {
        if (paths->is_array()) {
          for (const auto& p : *paths)
            if (p.is_string()) out.insert(p.get<std::string>());
        }
      }
    }
  } catch (const Error& e) {
    log_line("warn", "Failed to read the files secrets were written to: " + e.chain().front());
  }
  return out;
}

}  // namespace tolk::harness
