// The uninstall scan over a fake computer of 200 apps and 20,000 Library entries, against
// `find` walking the same folders: how much the scan's targeted search costs next to one
// plain walk of everything it could have looked at. Property-list values and signatures are
// answered in-process (the scan's own work is measured, not the tools it would start).
// Prints the times and their ratio from one run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "core/process.hpp"
#include "platform/macos/uninstall/scan.hpp"
#include "platform/macos/uninstall/scan_fixture.hpp"

namespace fs = std::filesystem;
using namespace tolk;
using namespace tolk::uninstall;

namespace {

constexpr int kApps = 200;
constexpr int kLibraryEntries = 20'000;

const char* const kFolders[] = {"Library/Caches", "Library/Preferences", "Library/Application Support",
                                "Library/Logs", "Library/Containers", "Library/Saved Application State",
                                "Library/HTTPStorages", "Library/WebKit"};

void build(fixture::Computer& pc) {
  for (int i = 0; i < kApps; ++i) {
    const std::string n = std::to_string(i);
    pc.app(pc.apps("App" + n + ".app"), "com.vendor" + n + ".app" + n, i % 10 == 0 ? std::optional("TEAMV") : std::nullopt);
  }
  int written = 0;
  for (int i = 0; written < kLibraryEntries; ++i) {
    const std::string id = "com.vendor" + std::to_string(i % kApps) + ".app" + std::to_string(i % kApps);
    const std::string folder = kFolders[i % std::size(kFolders)];
    const std::string name = id + (i >= kApps * static_cast<int>(std::size(kFolders)) ? "." + std::to_string(i) : "");
    // Most entries are plain files; every tenth is a folder with one file, as caches are.
    if (i % 10 == 0) {
      fixture::write(pc.home(folder + "/" + name + "/data"), "x");
      written += 2;
    } else {
      fixture::write(pc.home(folder + "/" + name), "x");
      written += 1;
    }
  }
  fixture::write(pc.home("Library/Group Containers/TEAMV.com.vendor0.app0/x"));
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tolk-uninstall-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  double scan_s = 0;
  double find_s = 0;
  std::size_t rows = 0;
  {
    fixture::Computer pc(root);
    build(pc);

    const auto t0 = std::chrono::steady_clock::now();
    ScanResult r = scan("App0", pc.roots, pc.pkgutil, pc.probe, std::chrono::seconds(60));
    scan_s = seconds_since(t0);
    if (auto* err = std::get_if<std::string>(&r)) {
      std::fprintf(stderr, "scan failed: %s\n", err->c_str());
      return 1;
    }
    rows = std::get<Scan>(r).rows.size();

    RealProcessRunner runner;
    ProcessSpec find;
    find.program = "find";
    find.args = {pc.roots.home.string(), pc.roots.library.string(), pc.roots.apps[0].string()};
    find.capture_stdout = false;
    const auto t1 = std::chrono::steady_clock::now();
    ProcessResult fr = runner.run(find);
    find_s = seconds_since(t1);
    if (!fr.success()) {
      std::fprintf(stderr, "find failed: %s\n", fr.error.c_str());
      return 1;
    }
  }
  fs::remove_all(root);
  std::printf("uninstall scan of one app over %d apps and %d Library entries: %.3f s (%zu rows)\n", kApps,
              kLibraryEntries, scan_s, rows);
  std::printf("find over the same folders: %.3f s\n", find_s);
  std::printf("ratio scan / find: %.2f\n", scan_s / find_s);
  return 0;
}
