// One table of the forms that hand a command on (wrappers, subshells, shell payloads with any
// option cluster carrying `c` or a here-string, eval, find -exec with bare and path-qualified
// programs, xargs), run
// through the protected-resource, trash-route and persistence gates and the effect
// classifiers: each must read the wrapped command like the bare one, and a harmless
// command stays harmless in every form. The one exception is the change test: a form that
// hands code to another reader (`eval`, a shell script that find or xargs fills in from its
// input) is a change whatever it runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tolk-tools/command_effects.hpp"
#include "tolk-tools/persistence_gate.hpp"
#include "tolk-tools/protected_gate.hpp"
#include "tolk-tools/trash_route_gate.hpp"

namespace tolk::tools::safety {
namespace {

constexpr std::string_view kHome = "/Users/u";

// `%` is the inner command; in forms that take arguments from elsewhere its `{}` stays.
struct Form {
  std::string templ;
  bool keeps_braces;
  bool hands_code = false;  // code reaches a reader Tolk cannot check
};

const std::vector<Form> kForms{
    {"%", false},
    {"sudo %", false},
    {"sudo -u root %", false},
    {"env a=1 %", false},
    {"nohup %", false},
    {"command %", false},
    {"LC_ALL=C nice -n 5 %", false},
    {"time %", false},
    {"(%)", false},
    {"{ %; }", false},
    {"bash <<< '%'", false},
    {"zsh <<<'%'", false},
    {"bash -c '%'", false},
    {"sh -lc '%'", false, true},  // a login shell runs its start-up files first
    {"zsh -ec '%'", false},
    {"bash -euxc '%'", false},
    {"bash -ce '%'", false},
    {"bash --norc -c '%'", false},
    {"eval '%'", false, true},
    {"find /tmp -name a.txt -exec %  \\;", true},
    {"find /tmp -name a.txt -execdir /bin/% \\;", true},
    {"find /tmp -name a.txt -exec sudo /usr/bin/% \\;", true},
    {"find /tmp -name a.txt -exec bash -c '%' \\;", true, true},
    // A quoted terminator: the shared cutting cuts at it and must not leave a stray word
    // posing as the command's last operand.
    {"find /tmp -name a.txt -exec % ';'", true},
    {"find /tmp -name a.txt -okdir % \";\" -print", true},
    {"ls | xargs -I{} %", true},
    {"ls | xargs -I{} /usr/bin/%", true},
    {"ls | xargs -0 -I{} env a=1 %", true},
    {"ls | xargs -I{} sh -c '%'", true, true},
};

std::string apply(const Form& f, std::string inner) {
  if (!f.keeps_braces) {
    for (std::size_t at = inner.find("{}"); at != std::string::npos; at = inner.find("{}")) {
      inner.replace(at, 2, "a.txt");
    }
  }
  std::string out = f.templ;
  out.replace(out.find('%'), 1, inner);
  return out;
}

struct Reader {
  std::string name;
  std::function<bool(std::string_view)> objects;  // refuses, holds back, or classifies as the effect
  std::string harmful;
  std::string harmless;
  bool counts_handed_code = false;  // a form that hands code on objects whatever it runs
};

TEST(GatePayloadForms, EveryReaderLooksThroughEveryForm) {
  const std::vector<std::string> no_roots;
  const std::vector<Reader> readers{
      {"protected-resource gate", [](std::string_view c) { return !resource_gate(c, kHome).allowed(); },
       "cp {} ~/.ssh/", "cp {} /tmp/b"},
      {"trash-route gate",
       [&](std::string_view c) { return !trash_route_gate(c, kHome, no_roots).allowed(); },
       "mv {} ~/.Trash/", "mv {} /tmp/b"},
      {"persistence gate", [](std::string_view c) { return !effect_gate(c).allowed(); },
       "cp {} ~/Library/LaunchAgents/", "cp {} /tmp/b"},
      {"state-changing", [](std::string_view c) { return is_state_changing(c); }, "mv {} /tmp/b", "cat {}", true},
      {"kills a process", [](std::string_view c) { return kills_a_process(c); }, "kill {}", "pgrep {}"},
  };
  for (const Reader& r : readers) {
    for (const Form& f : kForms) {
      const std::string harmful = apply(f, r.harmful);
      EXPECT_TRUE(r.objects(harmful)) << r.name << ": " << harmful;
      const std::string harmless = apply(f, r.harmless);
      EXPECT_EQ(r.objects(harmless), r.counts_handed_code && f.hands_code) << r.name << ": " << harmless;
    }
  }
}

}  // namespace
}  // namespace tolk::tools::safety
