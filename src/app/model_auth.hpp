#pragma once
// The credentials the model client starts with.
#include <filesystem>

#include "consumer/auth_mode.hpp"

namespace tolk::app {

// Deletes the legacy "proxy.json" and "api_key.txt" (failures ignored), then chooses: the
// account session when a session token is stored; else the device identity (creating the
// device id when missing, with the device token when one is stored); else none. Never
// fails: every read error counts as "not there".
consumer::AuthMode load_auth(const std::filesystem::path& data_dir);

}  // namespace tolk::app
