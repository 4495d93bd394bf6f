/*
 * Keeps the dashboard link in two places: a JSON file for the address, ids, name and categories,
 * and the credential store for the token. load joins the two and gives nothing when the file is
 * unreadable or malformed or no token is found. save writes the token first and then the file, and
 * remove deletes both, ignoring failures.
 */
#include "fleet/dashboard_config.hpp"

#include "backend/credentials.hpp"
#include "backend/received_token.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fleet/wire.hpp"
#include "policy/record_reader.hpp"

namespace tolk::fleet {

namespace fs = std::filesystem;

namespace {

// The token from the credential store, else the one an earlier version kept in the file.
std::optional<std::string> stored_token(const fs::path& data_dir, const json& doc) {
  std::optional<std::string> token;
  if (auto it = doc.find("device_token"); it != doc.end()) {
    // Throws even when the store holds a good token, and load then reports no link.
    if (!it->is_string()) throw Error("invalid \"device_token\": expected a text");
    token = it->get<std::string>();
  }
  try {
    // The store wins over the file when both have a token.
    if (auto kept = backend::get_fleet_token(data_dir)) token = std::move(kept);
  } catch (const std::exception&) {
    // An unreadable store entry counts as none; the file may still carry one.
  }
  if (!token) return std::nullopt;
  std::string checked = backend::checked_token(*token, "fleet device token");
  if (checked.empty()) return std::nullopt;
  return checked;
}

}  // namespace

// The token is left out, so saving a link that was loaded from an older file also drops the token
// from that file. Keys keep the order written here.
std::string dashboard_file_text(const DashboardConfig& c) {
  ojson o = ojson::object();
  o["dashboard_url"] = c.dashboard_url;
  o["device_id"] = c.device_id;
  o["fleet_name"] = c.fleet_name;
  o["linked_at"] = c.linked_at;
  // Null stands for "no list given" and differs from an empty list, a difference load preserves.
  o["enabled_categories"] = c.enabled_categories ? ojson(*c.enabled_categories) : ojson(nullptr);
  return to_pretty(o);
}

std::optional<DashboardConfig> DashboardConfig::load(const fs::path& data_dir) {
  auto bytes = read_file(data_dir / kDashboardFile);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  try {
    json doc = parse_strict_record(*bytes, {""});
    policy::RecordReader r(doc, "dashboard link");
    DashboardConfig c;
    c.dashboard_url = r.required_text("dashboard_url");
    c.device_id = r.required_text("device_id");
    c.fleet_name = r.text_or("fleet_name", kDefaultFleetName);
    c.linked_at = r.required_text("linked_at");
    c.enabled_categories = optional_member<std::vector<std::string>>(doc, "enabled_categories");
    auto token = stored_token(data_dir, doc);
    if (!token) return std::nullopt;
    c.device_token = std::move(*token);
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void DashboardConfig::save(const fs::path& data_dir) const {
  with_context("Failed to save dashboard config", [&] {
    // Comes first, so a failure here leaves the link file untouched.
    backend::set_fleet_token(data_dir, device_token);
    if (auto ec = write_atomic(data_dir / kDashboardFile, dashboard_file_text(*this))) throw Error(ec.message());
  });
}

void DashboardConfig::remove(const fs::path& data_dir) {
  std::error_code ec;
  // Without this file load gives nothing, so the link is gone even if deleting the token fails.
  fs::remove(data_dir / kDashboardFile, ec);
  try {
    backend::delete_fleet_token(data_dir);
  } catch (const std::exception&) {
  }
}

}  // namespace tolk::fleet
