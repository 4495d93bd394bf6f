#pragma once
#include <functional>
#include <string>

namespace tolk::testing {

// The text of what `f` throws, or "<no error>" when it throws nothing.
std::string error_of(const std::function<void()>& f);

}  // namespace tolk::testing
