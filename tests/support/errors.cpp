/*
 * Turns a std::exception from a callable into its text; other thrown types propagate.
 */
#include "tests/support/errors.hpp"

#include <exception>

namespace tolk::testing {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace tolk::testing
