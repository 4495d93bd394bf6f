#pragma once
// A scripted ProcessRunner for unit tests: answers by argv, records every call.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace tolk::testing {

// Fields left out of an initializer keep their defaults (so `{.hang = true}` or `{"text"}`
// reads as meant).
struct FakeAnswer {
  std::string out{};
  std::string err{};
  int exit_code = 0;
  int signal = 0;          // non-zero: ended by this signal
  bool spawn_error = false;  // the program could not be started
  bool hang = false;       // never ends: TimedOut when a deadline is set
};

class FakeProcessRunner final : public ProcessRunner {
 public:
  // Matches program and args exactly. The program matches by full text or by basename,
  // so "/usr/sbin/sysctl" and "sysctl" both answer a rule for "sysctl".
  void on(std::string program, std::vector<std::string> args, FakeAnswer answer);
  // Matches any arguments.
  void on_any(std::string program, FakeAnswer answer);
  // Output text from a fixture file under tests/fixtures.
  static std::string fixture(const std::string& relative_path);

  ProcessResult run(const ProcessSpec& spec) override;
  std::vector<ProcessSpec> calls() const;
  // Calls joined as "program arg1 arg2".
  std::vector<std::string> call_lines() const;

 private:
  struct Rule {
    std::string program;
    std::vector<std::string> args;
    bool any_args;
    FakeAnswer answer;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<ProcessSpec> calls_;
};

}  // namespace tolk::testing
