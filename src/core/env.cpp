#include "core/env.hpp"

#include <cstdlib>
#include <mutex>

#include "core/text.hpp"

namespace tolk {

namespace {
std::mutex g_mu;
std::map<std::string, std::optional<std::string>>& overrides() {
  static std::map<std::string, std::optional<std::string>> m;
  return m;
}
}  // namespace

std::optional<std::string> env_get(const std::string& name) {
  {
    std::lock_guard l(g_mu);
    auto& o = overrides();
    if (auto it = o.find(name); it != o.end()) return it->second;
  }
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_get_text(const std::string& name) {
  auto v = env_get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool env_is_set(const std::string& name) {
  auto v = env_get(name);
  return v && !v->empty();
}

std::string home_dir() { return env_get("HOME").value_or(""); }

std::map<std::string, std::optional<std::string>> env_overrides() {
  std::lock_guard l(g_mu);
  return overrides();
}

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
  std::lock_guard l(g_mu);
  auto& o = overrides();
  for (auto& [k, v] : vars) {
    auto it = o.find(k);
    // Outer level: was there an override at all. Inner level: the override's value.
    std::optional<std::optional<std::string>> before;
    if (it != o.end()) before.emplace(it->second);
    saved_[k] = std::move(before);
    o[k] = std::move(v);
  }
}

ScopedEnv::~ScopedEnv() {
  std::lock_guard l(g_mu);
  auto& o = overrides();
  for (auto& [k, v] : saved_) {
    if (v) o[k] = *v;
    else o.erase(k);
  }
}

}  // namespace tolk
