// The stand-in playbook catalogue: the application's own shipped set (the flat playbooks of
// resources/playbooks, read afresh at each request) plus one playbook only the server has,
// so a sync visibly adds something. Entries carry the short content hash the application
// checks; the ETag is the hash of the body, so an unchanged catalogue answers 304.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "devserver/http_util.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServerOnly = R"(---
name: bluetooth-pairing
description: Pair a Bluetooth keyboard, mouse or headset that will not connect.
platform: macos
tools: mac_system_info
emoji: 🎧
---
# A Bluetooth device that will not pair

## Step 1: Charge and wake the device
Ask the user to charge the device and put it in pairing mode (usually a long press on its
power or pairing button until a light blinks).

## Step 2: Remove the old pairing
In the Bluetooth settings, remove the device if it is listed, then turn Bluetooth off and
on again.

## Step 3: Pair again
Pair the device while it blinks, close to the Mac. Ask the user to try it.
)";

// The value of a front-matter key of a playbook text; empty when missing.
std::string front_value(std::string_view text, std::string_view key) {
  text = trim_start(text);
  if (!text.starts_with("---")) return {};
  auto end = text.find("\n---", 3);
  std::string_view block = text.substr(3, end == std::string_view::npos ? 0 : end - 3);
  for (std::string_view line : split(block, '\n')) {
    line = trim(line);
    if (line.starts_with(key) && line.substr(key.size()).starts_with(":")) return std::string(trim(line.substr(key.size() + 1)));
  }
  return {};
}

ojson entry_for(const std::string& name, const std::string& content) {
  ojson e = ojson::object();
  e["name"] = name;
  e["platform"] = front_value(content, "platform").empty() ? "all" : front_value(content, "platform");
  e["description"] = front_value(content, "description");
  e["content"] = content;
  e["content_hash"] = sha256_hex(content).substr(0, 12);
  e["retired"] = false;
  return e;
}

ojson catalogue(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> flat;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string file = p.filename().string();
    if (!it->is_regular_file() || p.extension() != ".md" || file == "TEMPLATE.md" || file.starts_with("TODO-") ||
        file.starts_with("_"))
      continue;
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    flat.emplace_back(p.stem().string(), ss.str());
  }
  std::sort(flat.begin(), flat.end());
  ojson list = ojson::array();
  for (const auto& [name, content] : flat) list.push_back(entry_for(name, content));
  list.push_back(entry_for("bluetooth-pairing", std::string(kServerOnly)));
  ojson body = ojson::object();
  body["version"] = "dev-" + sha256_hex(to_compact(list)).substr(0, 8);
  body["playbooks"] = std::move(list);
  return body;
}

}  // namespace

fs::path shipped_playbooks_dir() { return TOLK_DEVSERVER_PLAYBOOKS_DIR; }

void register_playbook_routes(Routes& routes) {
  Store& store = routes.store;
  routes.http.Get("/playbooks", [&store](const httplib::Request& req, httplib::Response& res) {
    if (!known_caller(req, res, store)) return;
    const std::string body = to_compact(catalogue(shipped_playbooks_dir()));
    reply_with_etag(req, res, body);
  });
}

}  // namespace tolk::devserver
