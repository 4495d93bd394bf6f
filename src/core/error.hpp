#pragma once
// The one error type of the core: a root message plus the context added on the way out.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolk {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // Returns a copy with `context` placed in front: "context: previous".
  [[nodiscard]] Error context(std::string context) const;

  // Outermost context first, root message last.
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
  [[nodiscard]] const std::string& root() const { return chain_.back(); }
  [[nodiscard]] const std::string& message() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error() = default;
  std::vector<std::string> chain_;
  std::string text_;
};

// Runs `f`; any exception leaving it comes out as an Error with `ctx` in front.
template <class F>
decltype(auto) with_context(std::string_view ctx, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const Error& e) {
    throw e.context(std::string(ctx));
  } catch (const std::exception& e) {
    throw Error(e.what()).context(std::string(ctx));
  }
}

}  // namespace tolk
