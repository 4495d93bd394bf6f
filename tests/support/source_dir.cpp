/*
 * Returns the path that the TOLK_SOURCE_DIR_PATH macro supplies at compile time.
 */
#include "tests/support/source_dir.hpp"

const char* tolk_test_source_dir() { return TOLK_SOURCE_DIR_PATH; }
