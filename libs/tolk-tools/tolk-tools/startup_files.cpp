#include "tolk-tools/startup_files.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "core/env.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {

namespace {

std::string real_path_of(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool lies_in(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (folder == "/") return path.starts_with("/");
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// At most kMaxStartupFileBytes of a regular file, looked at before it is opened and again after,
// so that a FIFO or a device put in a file's place is never read or waited on.
std::optional<std::string> read_start_up_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(kMaxStartupFileBytes);
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return text;
}

std::vector<std::string> pattern_matches(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc && out.size() < kMaxSourcedPatternMatches; ++i)
      out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// zsh's start-up files, read in this order from $ZDOTDIR (or the home); bash's, from the home.
constexpr std::string_view kZshFiles[] = {".zshenv", ".zprofile", ".zshrc", ".zlogin", ".zlogout"};
constexpr std::string_view kBashFiles[] = {".bash_profile", ".bash_login", ".profile", ".bashrc", ".bash_logout"};

// The spellings of "$ZDOTDIR, else the home" that start-up files use, read as $ZDOTDIR (which
// the search always knows).
constexpr std::string_view kZdotOrHome[] = {"${ZDOTDIR:-$HOME}", "${ZDOTDIR:-${HOME}}", "${ZDOTDIR:-~}",
                                            "${ZDOTDIR-$HOME}", "${ZDOTDIR-~}"};
// zsh sets ZDOTDIR itself, so a reading of words takes it for unknown; the search knows it, and
// reads it (and the files' assignments to it) under this name.
constexpr std::string_view kZdotName = "TOLK_STARTUP_ZDOTDIR";

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The text with "$ZDOTDIR, else the home" read as $ZDOTDIR, and ZDOTDIR under the search's name.
std::string with_zdot_known(std::string text) {
  for (std::string_view spelling : kZdotOrHome) {
    for (std::size_t at = text.find(spelling); at != std::string::npos; at = text.find(spelling, at))
      text.replace(at, spelling.size(), "${ZDOTDIR}");
  }
  constexpr std::string_view kName = "ZDOTDIR";
  for (std::size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at)) {
    const bool whole = (at == 0 || !name_char(text[at - 1])) &&
                       (at + kName.size() >= text.size() || !name_char(text[at + kName.size()]));
    if (!whole) {
      at += kName.size();
      continue;
    }
    text.replace(at, kName.size(), kZdotName);
    at += kZdotName.size();
  }
  return text;
}

class StartupSearch {
 public:
  StartupSearch(std::string_view home, const Environment& environment)
      : home_(home), environment_(environment), home_real_(real_path_of(home_)) {}

  ShellStartup run() {
    if (home_.empty() || home_real_.empty() || home_real_ == "/") return {};
    // zsh: `.zshenv` from $ZDOTDIR as the application was started (else the home), then the
    // rest from wherever `.zshenv` left $ZDOTDIR.
    std::string zdot = environment_ ? environment_("ZDOTDIR").value_or(std::string()) : std::string();
    if (zdot.empty() || zdot.front() != '/') zdot = home_;
    set_zdot(zdot);
    ShellVariables zsh = variables();
    start(zdot + "/.zshenv", zsh);
    if (const auto set = zsh.values(std::string(kZdotName)); set && !set->empty() && set->back().starts_with("/"))
      set_zdot(set->back());
    for (std::string_view name : kZshFiles) {
      if (name != ".zshenv") start(zdot_ + "/" + std::string(name), zsh);
    }
    // The home's own, read by a shell started without that $ZDOTDIR.
    if (zdot_ != home_) {
      for (std::string_view name : kZshFiles) start(home_ + "/" + std::string(name), zsh);
    }
    ShellVariables bash = variables();
    for (std::string_view name : kBashFiles) start(home_ + "/" + std::string(name), bash);
    if (environment_) {
      if (auto custom = environment_("ZSH_CUSTOM"); custom && custom->starts_with("/")) add_folder(*custom);
    }
    return std::move(out_);
  }

 private:
  void set_zdot(const std::string& zdot) {
    zdot_ = zdot;
    zdot_real_ = real_path_of(zdot);
  }

  ShellVariables variables() {
    const std::string home = home_;
    const std::string zdot = zdot_;
    const Environment outer = environment_;
    return ShellVariables(home_, [home, zdot, outer](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == kZdotName) return zdot;
      return outer ? outer(name) : std::nullopt;
    });
  }

  bool counts(const std::string& real) const {
    return lies_in(real, home_real_) || (!zdot_real_.empty() && zdot_real_ != "/" && lies_in(real, zdot_real_));
  }

  void add_folder(const std::string& folder) {
    const std::string real = real_path_of(folder);
    if (real.empty() || !counts(real)) return;
    if (std::find(out_.folders.begin(), out_.folders.end(), real) == out_.folders.end()) out_.folders.push_back(real);
  }

  // A start-up file of the shell itself: found, and read for what it loads.
  void start(const std::string& path, ShellVariables& vars) { take(path, vars, 0); }

  void take(const std::string& path, ShellVariables& vars, int depth) {
    if (out_.files.size() >= kMaxStartupFilesFound) return;
    const std::string real = real_path_of(path);
    if (real.empty() || !counts(real)) return;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // oh-my-zsh loads every file of its custom folder; its own code is software, not settings.
    if (real.ends_with("/oh-my-zsh.sh")) {
      const auto custom = vars.values("ZSH_CUSTOM");
      const bool set = custom && !custom->empty() && custom->back().starts_with("/");
      add_folder(set ? custom->back() : real.substr(0, real.rfind('/')) + "/custom");
      return;
    }
    if (!read_.insert(real).second) return;
    out_.files.push_back(real);
    if (depth < kMaxSourceDepth) read_file(real, vars, depth);
  }

  void load(const std::string& word, bool pattern, ShellVariables& vars, int depth) {
    if (word.empty()) return;
    const std::string path = word.front() == '/' ? word : home_ + "/" + word;
    if (!pattern) return take(path, vars, depth + 1);
    for (const std::string& match : pattern_matches(path)) take(match, vars, depth + 1);
  }

  void read_file(const std::string& path, ShellVariables& vars, int depth) {
    std::optional<std::string> read = read_start_up_text(path);
    if (!read) return;
    const std::string text = with_zdot_known(unfold_continuations(*read));
    // What each loop variable of the file runs through: `for f in ~/.{exports,extra}`.
    std::map<std::string, std::vector<ExpandedWord>> loops;
    for (const SimpleCommand& sc : shell_commands(text).commands) {
      if (sc.in_substitution) continue;
      const std::vector<ExpandedWord> words = vars.expand(sc.text);
      std::vector<const ExpandedWord*> args;
      Tokens texts;
      for (const ExpandedWord& w : words) {
        if (w.redirect) continue;
        args.push_back(&w);
        texts.push_back(w.unknown || w.texts.size() != 1 ? std::string("$") : w.texts.front());
      }
      const std::size_t i = skip_command_prefixes(texts, 0);
      if (i >= texts.size()) continue;
      const std::string& leader = texts[i];
      if ((leader == "for" || leader == "foreach") && i + 2 < texts.size() && texts[i + 2] == "in") {
        std::vector<ExpandedWord>& through = loops[texts[i + 1]];
        through.clear();
        for (std::size_t k = i + 3; k < args.size() && texts[k] != "do"; ++k) through.push_back(*args[k]);
        continue;
      }
      if ((leader != "source" && leader != ".") || i + 1 >= args.size()) continue;
      const ExpandedWord& loaded = *args[i + 1];
      if (!loaded.unknown) {
        for (const std::string& t : loaded.texts) load(t, loaded.pattern, vars, depth);
        continue;
      }
      // `source "$f"` in a loop over files: each of the loop's words is loaded.
      const std::vector<std::string> names = expanded_names(sc.text);
      if (names.size() != 1) continue;
      const auto loop = loops.find(names.front());
      if (loop == loops.end()) continue;
      for (const ExpandedWord& w : loop->second) {
        if (w.unknown) continue;
        for (const std::string& t : w.texts) load(t, w.pattern, vars, depth);
      }
    }
  }

  std::string home_;
  Environment environment_;
  std::string home_real_;
  std::string zdot_;
  std::string zdot_real_;
  std::set<std::string> read_;
  ShellStartup out_;
};

}  // namespace

ShellStartup shell_startup_files(std::string_view home, const Environment& environment) {
  std::string given(home);
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  return StartupSearch(given, environment).run();
}

ShellStartup shell_startup_files(std::string_view home) {
  return shell_startup_files(home, [](std::string_view name) { return env_get(std::string(name)); });
}

}  // namespace tolk::tools::safety
