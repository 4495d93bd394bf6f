#pragma once
// The application's managed state: one shared object per type, registered once by the
// setup sequence and looked up by type afterwards (by the dispatcher and by commands that
// fetch state through the application handle).
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tolk::app {

class StateRegistry {
 public:
  // Registers `value` under its type. A second registration of the same type is refused
  // (returns false) and leaves the first in place. `name` is what `names()` reports.
  template <class T>
  bool manage(std::shared_ptr<T> value, std::string name) {
    std::unique_lock l(mu_);
    auto [it, inserted] = by_type_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(value));
    if (inserted) order_.push_back(std::move(name));
    return inserted;
  }

  // The registered object, or null while none of that type is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock l(mu_);
    auto it = by_type_.find(std::type_index(typeid(T)));
    if (it == by_type_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  bool has(std::type_index type) const {
    std::shared_lock l(mu_);
    return by_type_.count(type) != 0;
  }

  // Names in registration order.
  std::vector<std::string> names() const {
    std::shared_lock l(mu_);
    return order_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> by_type_;
  std::vector<std::string> order_;
};

}  // namespace tolk::app
