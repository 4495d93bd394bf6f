/*
 * Keeps the page's event subscriptions and builds the script that delivers an event. listen hands
 * out the id that unlisten needs, and dispatch_script is run once for each entry that listeners
 * returns.
 */
#include "host/events.hpp"

#include <algorithm>
#include <cctype>

namespace tolk::host {

std::uint64_t EventRegistry::listen(const std::string& event, std::uint64_t handler) {
  // clear does not reset the counter, so an id from an earlier page never matches a new listener.
  std::uint64_t id = next_id_++;
  by_event_[event].push_back(Listener{id, handler});
  return id;
}

bool EventRegistry::unlisten(std::string_view event, std::uint64_t id) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return false;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [&](const Listener& l) { return l.id == id; });
  if (pos == list.end()) return false;
  list.erase(pos);
  if (list.empty()) by_event_.erase(it);
  return true;
}

std::vector<Listener> EventRegistry::listeners(std::string_view event) const {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return {};
  // Returns a copy, so the caller can go on iterating if the registry changes.
  return it->second;
}

void EventRegistry::clear() { by_event_.clear(); }

std::size_t EventRegistry::size() const {
  std::size_t n = 0;
  for (const auto& [_, list] : by_event_) n += list.size();
  return n;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // isalnum is undefined for negative values, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::string dispatch_script(std::string_view event, const Listener& listener, const json& payload) {
  json e = {{"event", std::string(event)}, {"id", listener.id}, {"payload", payload}};
  // Invalid UTF-8 is replaced here; the default handler would throw.
  std::string body = e.dump(-1, ' ', false, json::error_handler_t::replace);
  // The "&&" makes the script do nothing on a page without a dispatcher.
  return "window.__TOLK_EVENTS__&&window.__TOLK_EVENTS__.dispatch(" + std::to_string(listener.handler) +
         "," + body + ");";
}

}  // namespace tolk::host
