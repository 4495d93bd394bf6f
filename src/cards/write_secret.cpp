#include "cards/write_secret.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cards/card_schemas.hpp"
#include "cards/quoted.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tolk::cards {

namespace {

// The filled line lives only here, and is wiped when it goes.
class WipedLine {
 public:
  WipedLine(std::string_view format, std::string_view value) {
    std::size_t count = 0;
    for (std::size_t at = format.find(SECRET_PLACEHOLDER); at != std::string_view::npos;
         at = format.find(SECRET_PLACEHOLDER, at + SECRET_PLACEHOLDER.size()))
      ++count;
    // Reserved once, so no reallocation leaves a copy of the value behind.
    text_.reserve(format.size() - count * SECRET_PLACEHOLDER.size() + count * value.size() + 1);
    std::size_t pos = 0;
    for (std::size_t at = format.find(SECRET_PLACEHOLDER); at != std::string_view::npos;
         at = format.find(SECRET_PLACEHOLDER, pos)) {
      text_.append(format.substr(pos, at - pos));
      text_.append(value);
      pos = at + SECRET_PLACEHOLDER.size();
    }
    text_.append(format.substr(pos));
    text_.push_back('\n');
  }
  ~WipedLine() { sodium_memzero(text_.data(), text_.size()); }
  WipedLine(const WipedLine&) = delete;
  WipedLine& operator=(const WipedLine&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);  // a close error is not reported: the data is synced already
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The value the harness added to the input, never copied: absent when it added none.
const std::string* secret_value(const nlohmann::json& input) {
  if (!input.is_object()) return nullptr;
  const auto it = input.find(SECRET_VALUE_KEY);
  return it != input.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string system_text(int err) { return std::strerror(err); }

[[noreturn]] void fail_open(const std::string& path, const std::string& why) {
  throw Error("Failed to open " + path + ": " + why);
}

// Opens for appending without following a symbolic link at the last component; a new file is
// made 0600. O_NONBLOCK keeps a FIFO from hanging the call before it is refused.
int open_for_append(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  if (fd < 0) {
    int err = errno;
    fail_open(path, err == ELOOP ? "the path is a symbolic link" : system_text(err));
  }
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view WriteSecretTool::description() const {
  return "Write a previously collected secure_input value to a file. The secret value is "
         "substituted by the runtime — you never see it.";
}

nlohmann::json WriteSecretTool::input_schema() const { return write_secret_schema(); }

// No text here ever carries the secret value: only the path the model gave.
std::optional<std::string> WriteSecretTool::input_error(const nlohmann::json& input) const {
  if (!secret_value(input)) return "Secret not found. Was it collected via secure_input?";
  const std::optional<std::string> path = get_string(input, "file_path");
  if (!path) return "missing file_path";
  if (path->find('\0') != std::string::npos) return "file_path must not contain a NUL character";
  // A relative path would land wherever the application happens to run; "~" is not expanded.
  if (path->empty() || path->front() != '/') return "file_path must be an absolute path; got " + quoted_literal(*path);
  const std::optional<std::string> format = get_string(input, "format");
  if (!format) return "missing format";
  if (format->find(SECRET_PLACEHOLDER) == std::string::npos)
    return "format must contain {{value}}, where the secret goes; nothing was written";
  return std::nullopt;
}

tools::ToolResult WriteSecretTool::execute(const nlohmann::json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string* value = secret_value(input);
  const std::optional<std::string> path = get_string(input, "file_path");
  const std::optional<std::string> format = get_string(input, "format");

  WipedLine line(*format, *value);
  Fd fd(open_for_append(*path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_open(*path, system_text(errno));
  if (!S_ISREG(st.st_mode)) fail_open(*path, "not a regular file");

  // Either the whole line lands, or the file is cut back to what it held before.
  if (!write_all(fd.get(), line.text()) || ::fsync(fd.get()) != 0) {
    std::string why = system_text(errno);
    if (::ftruncate(fd.get(), st.st_size) != 0)
      why += "; the partly written line could not be removed (" + system_text(errno) + ")";
    throw Error("Failed to write to " + *path + ": " + why);
  }

  tools::ToolResult result;
  result.output = "Secret written to " + *path + " (value redacted)";
  result.data = nlohmann::json::object({{"written_to", *path}});
  result.changes.push_back({"Appended one line to " + *path + " (value redacted)", "", nullptr});
  return result;
}

}  // namespace tolk::cards
