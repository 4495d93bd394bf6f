#include "core/error.hpp"

namespace tolk {

Error::Error(std::string message) : chain_{std::move(message)}, text_(chain_.front()) {}

Error Error::context(std::string context) const {
  Error e;
  e.chain_.reserve(chain_.size() + 1);
  e.chain_.push_back(std::move(context));
  e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
  e.text_.reserve(e.chain_.front().size() + 2 + text_.size());
  e.text_.append(e.chain_.front()).append(": ").append(text_);
  return e;
}

}  // namespace tolk
