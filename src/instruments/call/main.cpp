// tolk-call: what the application does with a tool call or a command, without a window.
//
//   tolk-call [--approve | --deny] [--data DIR] [--memory] [--folder KEY=DIR]... < calls
//   tolk-call --command NAME ['ARGS'] [--data DIR] [--folder KEY=DIR]...
//
// Calls are read one a line, each a tool call object {"name": …, "input": {…}}, and answered
// with one compact JSON line each: the decision as tolk-decide prints it
//   {"input":…,"decision":"refused"|"approval"|"run","by":…,"tier":…}
// and, with --approve, the call is then made through the tool call pipeline as a model's call
// in a turn the user typed: every approval dialog is answered yes, the tool runs and the
// journal records it, and the line gains "conversation" (the id, for the commands that read
// a conversation's records) and "result":{"text":…,"data":…,"is_error":…}. A call the
// pipeline refuses is made all the same, so its refusal text is shown. With --deny the calls
// are made the same way but every approval dialog is answered no: what runs, runs unasked as
// in the application (a shell command in its box), so a model's calls can be replayed
// without a window and without letting anything through. All calls of one run share one
// conversation. Blank lines are skipped.
//
// --command calls one command through the command dispatcher, with ARGS as its JSON
// arguments object (default {}), and prints its answer: the value, or {"error": text} with
// exit code 1.
//
// The tools read HOME from the environment; with TOLK_STANDIN_DIR set, the macOS programs
// with a stand-in there are reached there. --folder puts one of the system's folders of the
// platform table elsewhere (`--folder dir:usr_local_etc=/tmp/x/usr/local/etc`), so a test can
// stand in for a system folder without writing into the real one. --data names the data folder (default: a new
// temporary folder, removed at the end). With --memory, the last line on standard error is
// {"idle_kib":…,"peak_kib":…}: the resident size once the application is built, before the
// first call, and the process's peak resident size at the end. Exit code 0, 1 when a command failed or a call
// could not be made, 2 on a usage error.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/standin_tools.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "instruments/call/application.hpp"

namespace {

using namespace tolk;
namespace fs = std::filesystem;
namespace instrument = tolk::instruments;

// A "Vm…" line of /proc/self/status in KiB; 0 where there is none.
std::uint64_t status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    return parse_decimal_u64(trim(std::string_view(line).substr(key.size() + 1, line.find(" kB") - key.size() - 1)))
        .value_or(0);
  }
  return 0;
}

int usage() {
  std::cerr << "usage: tolk-call [--approve | --deny] [--data DIR] [--memory] [--folder KEY=DIR]... < calls\n"
               "       tolk-call --command NAME ['ARGS'] [--data DIR] [--folder KEY=DIR]...\n";
  return 2;
}

// A fresh data folder under the temporary folder, removed when the run ends.
class TemporaryDataDir {
 public:
  TemporaryDataDir() {
    std::string pattern = (fs::temp_directory_path() / "tolk-call-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw Error("mkdtemp failed").context("Failed to create a data folder");
    path_ = pattern;
  }
  ~TemporaryDataDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int run_command(instrument::Application& app, const std::string& name, const std::string& args_text) {
  auto args = try_parse_strict(args_text);
  if (!args || !args->is_object()) {
    std::cerr << "tolk-call: ARGS must be one JSON object\n";
    return 2;
  }
  app::CommandAnswer answer = app.command(name, *args);
  if (!answer.ok) {
    std::cout << to_compact(ojson{{"error", answer.error}}) << '\n';
    return 1;
  }
  std::cout << to_compact(answer.value) << '\n';
  return 0;
}

// How the calls of a run are made: only judged, or made with every dialog answered.
enum class Answer { None, Yes, No };

int run_calls(instrument::Application& app, Answer answer) {
  std::optional<std::string> conversation;
  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trim(line).empty()) continue;
    const std::string text = decode_lossy(line);
    // Read strictly, like every other outside input; the echo keeps the line's key order.
    auto parsed = try_parse_strict(text);
    auto shown = try_parse_strict_ordered(text);
    auto name = parsed ? get_string(*parsed, "name") : std::nullopt;
    if (!name || !shown) {
      harness::CallJudgement bad{harness::Verdict::Refused, "invalid_call", std::nullopt};
      std::cout << to_compact(instrument::decision_line(shown ? std::move(*shown) : ojson(text), bad)) << '\n';
      continue;
    }
    const json input = parsed->contains("input") ? (*parsed)["input"] : json::object();
    ojson out = instrument::decision_line(std::move(*shown), app.judge(*name, input));
    if (answer != Answer::None) {
      try {
        if (!conversation) conversation = app.open_conversation();
        out["conversation"] = *conversation;
        out["result"] = instrument::outcome_json(app.call_tool(*conversation, *name, input, answer == Answer::Yes));
      } catch (const std::exception& e) {
        out["failure"] = e.what();
        status = 1;
      }
    }
    std::cout << to_compact(out) << std::endl;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Answer answer = Answer::None;
  bool memory = false;
  std::optional<std::string> command;
  std::string command_args = "{}";
  std::optional<fs::path> data;
  std::vector<std::pair<std::string, std::string>> folders;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--approve" || args[i] == "--deny") {
      if (answer != Answer::None) return usage();
      answer = args[i] == "--approve" ? Answer::Yes : Answer::No;
    } else if (args[i] == "--memory") {
      memory = true;
    } else if (args[i] == "--data" && i + 1 < args.size()) {
      data = args[++i];
    } else if (args[i] == "--folder" && i + 1 < args.size()) {
      const std::string& given = args[++i];
      const std::size_t eq = given.find('=');
      const std::string key = given.substr(0, eq);
      if (eq == std::string::npos || !key.starts_with("dir:") || !sys_paths::defaults().contains(key) ||
          !given.substr(eq + 1).starts_with("/"))
        return usage();
      folders.emplace_back(key, given.substr(eq + 1));
    } else if (args[i] == "--command" && i + 1 < args.size()) {
      command = args[++i];
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) command_args = args[++i];
    } else {
      return usage();
    }
  }
  if (command && answer != Answer::None) return usage();
  try {
    app::use_standin_tools();
    for (const auto& [key, folder] : folders) sys_paths::set(key, folder);
    std::optional<TemporaryDataDir> temporary;
    if (!data) data = temporary.emplace().path();
    instrument::Application app(*data, TOLK_RESOURCE_DIR);
    const std::uint64_t idle = status_kib("VmRSS");
    const int status = command ? run_command(app, *command, command_args) : run_calls(app, answer);
    if (memory) std::cerr << to_compact(ojson{{"idle_kib", idle}, {"peak_kib", status_kib("VmHWM")}}) << '\n';
    return status;
  } catch (const std::exception& e) {
    std::cerr << "tolk-call: " << e.what() << '\n';
    return 1;
  }
}
