#pragma once
// Where the checkout lies, for tests that read fixtures and stand-ins from it. Test code names
// it as TOLK_SOURCE_DIR. The path is compiled into one file only, so that every other test
// file compiles the same in any clone and the compiler cache can share it between them.
// Global and prefixed: this header is read before every test file, and a namespace of ours
// here would shadow `testing::` in the tests' own namespaces.
const char* tolk_test_source_dir();
