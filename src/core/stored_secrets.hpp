#pragma once
// Every secret a user has stored (typed into a secure-input card), remembered beyond its
// conversation and beyond this run of the application, so that a later conversation can
// hide it too: a key saved on Monday must not reach the model in Tuesday's `cat .env`.
//
// The values are kept as the application keeps its other credentials: one file in the data
// directory, "stored_secrets.json" (a JSON array of the values), created 0600 from its first
// byte and replaced whole by an atomic write. Only values long enough to be scrubbed are
// kept (kMinPlainSecretBytes); names, sessions and times are not. Nothing reads the file but
// this class, and nothing it keeps is ever logged.
//
// The scrubber is built once per change of the set (a value added here, or the file changed
// by another process of the application) and then shared by every reader until the next
// change. All operations are safe from any thread.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_scrub.hpp"

namespace tolk {

inline constexpr std::string_view kStoredSecretsFile = "stored_secrets.json";

class StoredSecrets {
 public:
  // The one set of that data directory, shared by the whole process; read from its file on
  // first use.
  [[nodiscard]] static std::shared_ptr<StoredSecrets> of(const std::filesystem::path& data_dir);
  // Tests: forgets every set loaded so far, so the next `of` reads its file anew, as the
  // next run of the application would.
  static void forget_loaded();

  explicit StoredSecrets(std::filesystem::path data_dir);

  // Remembers the value, in memory at once and then in the file. A file that cannot be
  // written leaves the value remembered for this run only, with one log line.
  void add(std::string_view value);
  // Hides every stored value.
  [[nodiscard]] std::shared_ptr<const SecretScrubber> scrubber() const;
  // Hides every stored value and `extra` too: the shared scrubber when `extra` holds nothing
  // new, else one built for this call.
  [[nodiscard]] std::shared_ptr<const SecretScrubber> scrubber_with(const std::vector<std::string>& extra) const;

 private:
  // What the file looked like when it was last read or written.
  struct FileMark {
    bool exists = false;
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtime_ns = 0;
    bool operator==(const FileMark&) const = default;
  };
  FileMark mark_now() const;
  // Takes in what another process wrote since; the caller holds `mu_`.
  void refresh_locked() const;
  void rebuild_locked() const;

  std::filesystem::path file_;
  mutable std::mutex mu_;
  mutable std::set<std::string> values_;
  mutable FileMark mark_;
  mutable std::shared_ptr<const SecretScrubber> scrubber_;
};

}  // namespace tolk
