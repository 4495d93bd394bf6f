#include "core/stored_secrets.hpp"

#include <sys/stat.h>

#include <map>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace tolk {

namespace fs = std::filesystem;

namespace {

struct Loaded {
  std::mutex mu;
  std::map<fs::path, std::shared_ptr<StoredSecrets>> by_dir;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

// One key per folder however it is spelled ("data", "data/", "./data").
fs::path folder_key(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(dir, ec);
  return (ec ? dir : p).lexically_normal();
}

}  // namespace

std::shared_ptr<StoredSecrets> StoredSecrets::of(const fs::path& data_dir) {
  const fs::path key = folder_key(data_dir);
  auto& l = loaded();
  std::lock_guard lock(l.mu);
  auto& slot = l.by_dir[key];
  if (!slot) slot = std::make_shared<StoredSecrets>(key);
  return slot;
}

void StoredSecrets::forget_loaded() {
  auto& l = loaded();
  std::lock_guard lock(l.mu);
  l.by_dir.clear();
}

StoredSecrets::StoredSecrets(fs::path data_dir) : file_(std::move(data_dir) / kStoredSecretsFile) {
  std::lock_guard lock(mu_);
  refresh_locked();
  if (!scrubber_) rebuild_locked();
}

StoredSecrets::FileMark StoredSecrets::mark_now() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return {};
  return FileMark{true, static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

void StoredSecrets::refresh_locked() const {
  const FileMark now = mark_now();
  if (now == mark_) return;
  mark_ = now;
  if (!now.exists) return;  // a removed file takes nothing back from memory
  const std::optional<std::string> bytes = read_file(file_);
  const std::optional<json> list = bytes ? try_parse_strict(*bytes) : std::nullopt;
  if (!list || !list->is_array()) {
    log_line("warn", "Stored secrets could not be read; only this run's are hidden");
    return;
  }
  const std::size_t before = values_.size();
  for (const auto& v : *list)
    if (v.is_string() && v.get_ref<const std::string&>().size() >= kMinPlainSecretBytes) values_.insert(v);
  if (values_.size() != before || !scrubber_) rebuild_locked();
}

void StoredSecrets::rebuild_locked() const {
  scrubber_ = std::make_shared<const SecretScrubber>(std::vector<std::string>(values_.begin(), values_.end()));
}

void StoredSecrets::add(std::string_view value) {
  if (value.size() < kMinPlainSecretBytes) return;
  std::lock_guard lock(mu_);
  refresh_locked();
  if (!values_.insert(std::string(value)).second) return;
  rebuild_locked();
  json list = json::array();
  for (const auto& v : values_) list.push_back(v);
  if (std::error_code ec = write_atomic_mode(file_, to_compact(list), 0600)) {
    log_line("warn", "Failed to store a secret for hiding in later conversations: " + ec.message());
    return;
  }
  mark_ = mark_now();
}

std::shared_ptr<const SecretScrubber> StoredSecrets::scrubber() const {
  std::lock_guard lock(mu_);
  refresh_locked();
  return scrubber_;
}

std::shared_ptr<const SecretScrubber> StoredSecrets::scrubber_with(const std::vector<std::string>& extra) const {
  std::lock_guard lock(mu_);
  refresh_locked();
  bool all_known = true;
  for (const auto& v : extra) all_known = all_known && (v.size() < kMinPlainSecretBytes || values_.contains(v));
  if (all_known) return scrubber_;
  std::vector<std::string> all(values_.begin(), values_.end());
  all.insert(all.end(), extra.begin(), extra.end());
  return std::make_shared<const SecretScrubber>(all);
}

}  // namespace tolk
