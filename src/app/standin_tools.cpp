#include "app/standin_tools.hpp"

#include <filesystem>

#include "core/env.hpp"
#include "core/sys_paths.hpp"
#include "diagnosis/probe.hpp"

namespace tolk::app {

void use_standin_tools() {
#if defined(__linux__)
  auto dir = env_get("TOLK_STANDIN_DIR");
  if (!dir || dir->empty()) return;
  for (const auto& [key, path] : sys_paths::defaults()) {
    if (key.rfind("dir:", 0) == 0) continue;
    auto standin = std::filesystem::path(*dir) / std::filesystem::path(path).filename();
    std::error_code ec;
    if (std::filesystem::is_regular_file(standin, ec)) sys_paths::set(key, standin.string());
  }
  // The malware definitions bundle the security scan looks for.
  auto xprotect = std::filesystem::path(*dir) / "XProtect.bundle";
  std::error_code ec;
  if (std::filesystem::is_directory(xprotect, ec)) sys_paths::set("dir:xprotect_bundle", xprotect.string());
  // The network probes look past the router at names of this machine, so a stand-in run
  // never reaches the internet even where a real network tool answers.
  diagnosis::probe::set_public_targets({"localhost", "127.0.0.1"});
#endif
}

}  // namespace tolk::app
