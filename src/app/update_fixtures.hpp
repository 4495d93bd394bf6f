#pragma once
// Test material for updates: a minisign key pair made by the minisign tool itself (the
// peer our verification has to agree with), tar archives written entry by entry (so tests
// can also write the unsafe ones no archiver would), archive files holding them, and a
// scripted updater facility.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/archive_install.hpp"
#include "app/updater.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::app::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs a program through the process runner; fails the test when it does not succeed.
inline ProcessResult run_ok(const std::string& program, std::vector<std::string> args,
                            std::optional<std::string> cwd = std::nullopt) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  spec.timeout = std::chrono::seconds(30);
  ProcessResult r = process_runner().run(spec);
  EXPECT_TRUE(r.success()) << program << ": " << r.error << r.err;
  return r;
}

class MinisignKey {
 public:
  MinisignKey() { run_ok("minisign", {"-G", "-W", "-p", pub().string(), "-s", sec().string()}); }

  std::string public_key_file() const { return read_file(pub()).value_or(""); }
  // The form the application configuration carries: base64 of the key file.
  std::string public_key_base64() const { return base64(public_key_file()); }

  // The minisign signature file of `bytes`; prehashed unless `legacy`.
  std::string sign(const std::string& bytes, const std::string& trusted_comment = "timestamp:1700000000",
                   bool legacy = false) const {
    auto file = dir_.path() / ("signed-" + std::to_string(++count_));
    auto sig = dir_.path() / ("signed-" + std::to_string(count_) + ".minisig");
    tolk::testing::write_file(file, bytes);
    std::vector<std::string> args{"-S", "-s", sec().string(), "-m", file.string(), "-x", sig.string(), "-t",
                                  trusted_comment};
    if (legacy) args.push_back("-l");
    run_ok("minisign", args);
    return read_file(sig).value_or("");
  }

 private:
  std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  tolk::testing::TempDir dir_;
  mutable int count_ = 0;
};

// A tar archive written header by header (ustar), for contents no archiver would write.
class TarWriter {
 public:
  TarWriter& file(const std::string& name, const std::string& data, unsigned mode = 0644) {
    return entry(name, '0', data, "", mode);
  }
  TarWriter& dir(const std::string& name, unsigned mode = 0755) { return entry(name, '5', "", "", mode); }
  TarWriter& symlink(const std::string& name, const std::string& target) {
    return entry(name, '2', "", target, 0777);
  }
  TarWriter& entry(const std::string& name, char type, const std::string& data, const std::string& link,
                   unsigned mode = 0644) {
    std::string h(512, '\0');
    auto put = [&](std::size_t at, std::size_t len, const std::string& v) { h.replace(at, std::min(len, v.size()), v.substr(0, len)); };
    auto octal = [&](std::size_t at, std::size_t len, unsigned long long v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1), v);
      put(at, len - 1, buf);
    };
    put(0, 100, name);
    octal(100, 8, mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, data.size());
    octal(136, 12, 1700000000);
    h[156] = type;
    put(157, 100, link);
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(148, 7, sum);
    h[155] = ' ';
    out_ += h;
    out_ += data;
    out_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  // The marker every release carries at its root.
  TarWriter& marker() { return file(std::string(archive_install::kInstallMarker), ""); }
  std::string bytes() const { return out_ + std::string(1024, '\0'); }

 private:
  std::string out_;
};

// `bytes` in an archive file of its own, as a download leaves it.
inline std::shared_ptr<archive_install::ArchiveFile> archive_of(const std::string& bytes) {
  auto file = archive_install::ArchiveFile::create(std::filesystem::temp_directory_path());
  file->append(bytes);
  return file;
}

// An updater facility that answers from a script and records what it was asked.
class ScriptedFacility final : public UpdaterFacility {
 public:
  std::optional<Release> check(const std::string& feed_url) override {
    std::lock_guard l(mu);
    feeds.push_back(feed_url);
    if (check_error) throw Error(*check_error);
    return release;
  }
  ArchivePtr download(const Release& r, const ChunkCallback& on_chunk) override {
    {
      std::lock_guard l(mu);
      downloads.push_back(r.version);
      if (download_error) throw Error(*download_error);
    }
    auto file = archive_of("");
    for (auto size : chunks) {
      file->append(std::string(size, 'x'));
      on_chunk(size, total);
    }
    if (during_download) during_download();
    return file;
  }
  void install(const Release& r, const archive_install::ArchiveFile& archive) override {
    std::lock_guard l(mu);
    installs.emplace_back(r.version, archive.size());
    if (during_install) during_install();
    if (install_error) throw Error(*install_error);
  }

  std::mutex mu;
  // Script.
  std::optional<Release> release;
  std::optional<std::string> check_error, download_error, install_error;
  std::vector<std::uint64_t> chunks{1000};
  std::optional<std::uint64_t> total;
  std::function<void()> during_download;
  std::function<void()> during_install;
  // Record.
  std::vector<std::string> feeds;
  std::vector<std::string> downloads;
  std::vector<std::pair<std::string, std::size_t>> installs;
};

inline Release release_of(const std::string& version) {
  return Release{version, "http://127.0.0.1:9/tolk-" + version + ".tar", "sig"};
}

}  // namespace tolk::app::testing
