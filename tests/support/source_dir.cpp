#include "tests/support/source_dir.hpp"

namespace tolk::testing {
const char* source_dir() { return TOLK_SOURCE_DIR_PATH; }
}  // namespace tolk::testing
