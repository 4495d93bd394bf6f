#pragma once
// Test fixture for the code of this folder: the backend's fixture (its own HOME and data
// directory, a scripted backend on 127.0.0.1, short time limits) with the process-wide state
// of this folder reset around each test too.
#include <gtest/gtest.h>

#include "backend/backend_test_fixture.hpp"
#include "consumer/device_binding.hpp"

namespace tolk::consumer::testing {

using backend::testing::app_headers;
using backend::testing::Headers;
using backend::testing::reply;
using backend::testing::short_limits;
using backend::testing::url_env;

class BackendTest : public backend::testing::BackendTest {
 protected:
  BackendTest() {
    reset_attest_budget();
    set_machine_report_hooks({});
  }
  ~BackendTest() override { set_machine_report_hooks({}); }
};

}  // namespace tolk::consumer::testing
