#pragma once
// A fake computer for uninstall scans, built in a temporary root: the home folder, /Library,
// the application folders and the system folders all lie under one folder, `Roots` point at
// them, and the platform-path table follows for the removal rules. Property-list values are
// answered by an in-process runner (what "plutil -extract KEY raw" would print), receipts and
// signatures by scripted probes. Used by the uninstaller's tests and its benchmark only.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "platform/macos/uninstall/model.hpp"
#include "platform/macos/uninstall/probe.hpp"

namespace tolk::uninstall::fixture {

namespace fs = std::filesystem;

// Answers "plutil -extract KEY raw -o - FILE" from a table; every other command fails to start.
class PlistRunner final : public ProcessRunner {
 public:
  void set(const fs::path& file, const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    values_[{file.string(), key}] = value;
  }
  std::size_t calls() const { return calls_; }

  ProcessResult run(const ProcessSpec& spec) override {
    ++calls_;
    ProcessResult r;
    const bool extract = fs::path(spec.program).filename() == "plutil" && spec.args.size() == 6 &&
                         spec.args[0] == "-extract";
    std::optional<std::string> value;
    if (extract) {
      std::lock_guard lock(mu_);
      auto it = values_.find({spec.args[5], spec.args[1]});
      if (it != values_.end()) value = it->second;
    }
    if (!extract) {
      r.outcome = ProcessOutcome::SpawnFailed;
      r.error = spec.program + ": not scripted";
      return r;
    }
    r.outcome = ProcessOutcome::Exited;
    r.exit_code = value ? 0 : 1;
    if (value) r.out = *value + "\n";
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
  std::atomic<std::size_t> calls_{0};
};

class FakePkgUtil final : public PkgUtil {
 public:
  std::optional<std::vector<std::string>> all = std::vector<std::string>{};
  std::map<std::string, std::vector<std::string>> owners;
  std::map<std::string, std::vector<std::string>> payloads;  // missing: the payload is unknown

  std::optional<std::vector<std::string>> pkgs() const override { return all; }
  std::optional<std::vector<std::string>> owners_of(const std::string& path) const override {
    auto it = owners.find(path);
    return it == owners.end() ? std::vector<std::string>{} : it->second;
  }
  std::optional<std::vector<std::string>> payload(const std::string& id) const override {
    auto it = payloads.find(id);
    if (it == payloads.end()) return std::nullopt;
    return it->second;
  }
};

// Safe to ask from several threads, as the same-team workers do.
class FakeBundleProbe final : public BundleProbe {
 public:
  std::map<std::string, std::string> teams;                // bundle path -> team id
  std::map<std::string, std::vector<std::string>> groups;  // bundle path -> app groups
  std::set<std::string> running_apps;
  std::optional<std::string> fail_on;  // a bundle whose signature check throws
  mutable std::atomic<int> team_questions{0};

  std::optional<std::string> team_id(const std::string& bundle) const override {
    ++team_questions;
    if (fail_on && *fail_on == bundle) throw std::runtime_error("codesign crashed on " + bundle);
    auto it = teams.find(bundle);
    if (it == teams.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> app_groups(const std::string& bundle) const override {
    auto it = groups.find(bundle);
    return it == groups.end() ? std::vector<std::string>{} : it->second;
  }
  bool running(const std::string& bundle) const override { return running_apps.contains(bundle); }
};

inline void write(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The fake computer under `root`. Keep it alive while the scan runs: it holds the runner and
// the platform-path table in place.
class Computer {
 public:
  explicit Computer(const fs::path& root) : root_(root), runner_scope_(plists) {
    roots.home = root / "Users/u";
    roots.library = root / "Library";
    roots.apps = {root / "Applications", roots.home / "Applications"};
    roots.system_apps = root / "System/Applications";
    roots.system_extensions = root / "Library/SystemExtensions";
    roots.caskrooms = {root / "opt/homebrew/Caskroom", root / "usr/local/Caskroom"};
    for (const fs::path& p : {roots.home / "Library", roots.library, roots.apps[0], roots.system_apps})
      fs::create_directories(p);
    sys_paths::set("dir:library", roots.library.string());
    sys_paths::set("dir:applications", roots.apps[0].string());
    sys_paths::set("dir:users", (root / "Users").string());
    sys_paths::set("dir:private_etc", (root / "private/etc").string());
  }

  // An app bundle with its Info.plist (which names its id, as a real one does).
  fs::path app(const fs::path& bundle, const std::string& id, std::optional<std::string> team = std::nullopt) {
    const fs::path info = bundle / "Contents/Info.plist";
    write(info, "<plist><key>CFBundleIdentifier</key><string>" + id + "</string></plist>");
    plists.set(info, "CFBundleIdentifier", id);
    if (team) probe.teams[bundle.string()] = *team;
    return bundle;
  }
  // A launchd job property list naming `label` and running `program`.
  fs::path job(const fs::path& plist, const std::string& label, const std::string& program) {
    write(plist, "<plist><string>" + label + "</string><string>" + program + "</string></plist>");
    plists.set(plist, "Label", label);
    plists.set(plist, "Program", program);
    return plist;
  }
  fs::path home(const std::string& rel) const { return roots.home / rel; }
  fs::path lib(const std::string& rel) const { return roots.library / rel; }
  fs::path apps(const std::string& rel) const { return roots.apps[0] / rel; }

  Roots roots;
  PlistRunner plists;
  FakePkgUtil pkgutil;
  FakeBundleProbe probe;

 private:
  fs::path root_;
  sys_paths::Scoped paths_;
  ScopedProcessRunner runner_scope_;
};

}  // namespace tolk::uninstall::fixture
