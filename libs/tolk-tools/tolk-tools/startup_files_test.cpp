#include "tolk-tools/startup_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/support/temp_env.hpp"

namespace tolk::tools::safety {
namespace {

namespace fs = std::filesystem;
using tolk::testing::write_file;

class StartupFiles : public tolk::testing::TempEnvTest {
 protected:
  // The search with this environment (HOME aside).
  ShellStartup search(std::map<std::string, std::string> env = {}) const {
    return shell_startup_files(home().string(), [env](std::string_view name) -> std::optional<std::string> {
      const auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  }
  static bool has(const std::vector<std::string>& list, const fs::path& p) {
    return std::find(list.begin(), list.end(), fs::weakly_canonical(p).string()) != list.end();
  }
};

// The ways start-up files load others, each followed as zsh would, and what is not followed.
TEST_F(StartupFiles, WhatTheStartUpFilesLoadIsFound) {
  const fs::path h = home();
  write_file(h / ".zshrc",
             "export ZSH=\"$HOME/.oh-my-zsh\"\n"
             "source $ZSH/oh-my-zsh.sh\n"
             "[ -f ~/.zshrc.local ] && source ~/.zshrc.local\n"
             "if [[ -r \"${ZDOTDIR:-$HOME}/.aliases\" ]]; then . \"${ZDOTDIR:-$HOME}/.aliases\"; fi\n"
             "for file in ~/.{path,exports,extra}; do\n  [ -r \"$file\" ] && source \"$file\"\ndone\n"
             "source ~/.zsh.d/*.zsh\n"
             "source .relative-rc\n"
             "source \"$(brew --prefix)/share/x.zsh\"\n"
             "source /usr/share/doc/not-the-users.zsh\n"
             "source ~/missing.zsh\n"
             "echo source ~/.not-loaded\n");
  write_file(h / ".oh-my-zsh/oh-my-zsh.sh", "source $ZSH_CUSTOM/never-read.zsh\n");
  write_file(h / ".zshrc.local", "source ~/.dotfiles/secrets.zsh\n");
  write_file(h / ".dotfiles/secrets.zsh", "export TOKEN=1\nsource ~/.zshrc\n");
  for (const char* rel :
       {".aliases", ".path", ".exports", ".extra", ".zsh.d/a.zsh", ".zsh.d/b.zsh", ".relative-rc", ".not-loaded"})
    write_file(h / rel, "x=1\n");
  write_file(h / ".bashrc", "if [ -f ~/.bash_aliases ]; then\n    . ~/.bash_aliases\nfi\n");
  write_file(h / ".bash_aliases", "alias ll='ls -l'\n");
  fs::create_directories(h / ".oh-my-zsh/custom");

  const ShellStartup found = search();
  for (const char* rel : {".zshrc", ".zshrc.local", ".dotfiles/secrets.zsh", ".aliases", ".path", ".exports", ".extra",
                          ".zsh.d/a.zsh", ".zsh.d/b.zsh", ".relative-rc", ".bashrc", ".bash_aliases"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(has(found.files, h / rel));
  }
  for (const char* rel : {".not-loaded", ".oh-my-zsh/oh-my-zsh.sh", "missing.zsh"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(has(found.files, h / rel));
  }
  EXPECT_TRUE(has(found.folders, h / ".oh-my-zsh/custom"));
  EXPECT_EQ(std::count_if(found.files.begin(), found.files.end(),
                          [&](const std::string& f) { return !f.starts_with(fs::canonical(h).string()); }),
            0);
}

// zsh reads its files from $ZDOTDIR: as the application was started, or as `.zshenv` sets it.
TEST_F(StartupFiles, ZdotdirFromTheEnvironmentOrZshenv) {
  const fs::path h = home();
  const fs::path config = h / ".config/zsh";
  write_file(config / ".zshrc", "source $ZDOTDIR/aliases.zsh\n");
  write_file(config / "aliases.zsh", "export TOKEN=1\n");
  write_file(h / ".zshrc", "# not read when ZDOTDIR is elsewhere, but a start-up file all the same\n");

  struct Case {
    const char* name;
    std::string zshenv;  // empty: none
    std::map<std::string, std::string> env;
  } cases[] = {
      {"set in .zshenv", "export ZDOTDIR=\"$HOME/.config/zsh\"\n", {}},
      {"set when the application started", "", {{"ZDOTDIR", config.string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(h / ".zshenv");
    if (!c.zshenv.empty()) write_file(h / ".zshenv", c.zshenv);
    const ShellStartup found = search(c.env);
    EXPECT_TRUE(has(found.files, config / ".zshrc"));
    EXPECT_TRUE(has(found.files, config / "aliases.zsh"));
  }
}

// A FIFO or a loop of files loading each other holds nothing up.
TEST_F(StartupFiles, FifosAndLoopsAreHarmless) {
  const fs::path h = home();
  write_file(h / ".zshrc", "source ~/.a\nsource ~/.fifo\n");
  write_file(h / ".a", "source ~/.zshrc\nsource ~/.a\n");
  ASSERT_EQ(::mkfifo((h / ".fifo").c_str(), 0600), 0);
  const ShellStartup found = search();
  EXPECT_TRUE(has(found.files, h / ".a"));
  EXPECT_FALSE(has(found.files, h / ".fifo"));
}

}  // namespace
}  // namespace tolk::tools::safety
