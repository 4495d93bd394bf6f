#pragma once
// Event listeners of the page. The page registers a handler id per subscription through the
// event plugin ("plugin:event|listen"); an emitted event is delivered to each listener of
// its name by calling the page's dispatcher with the handler id and the event.
//
// Used on the main thread only (IPC calls arrive there and emits are posted there).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk::host {

struct Listener {
  std::uint64_t id;       // the event id answered to "listen"
  std::uint64_t handler;  // the page's handler id
};

class EventRegistry {
 public:
  // Registers a handler for `event`; the new event id.
  std::uint64_t listen(const std::string& event, std::uint64_t handler);
  // False when no such listener exists.
  bool unlisten(std::string_view event, std::uint64_t id);
  // Listeners of `event`, oldest first.
  std::vector<Listener> listeners(std::string_view event) const;
  // A new page starts with no listeners.
  void clear();
  std::size_t size() const;

 private:
  std::map<std::string, std::vector<Listener>, std::less<>> by_event_;
  std::uint64_t next_id_ = 1;
};

// Event names are letters, digits, "-", "/", ":" and "_" (e.g. "deep-link://new-url").
bool valid_event_name(std::string_view name);

// The script that hands one event to the page's dispatcher. Every value goes in as JSON.
std::string dispatch_script(std::string_view event, const Listener& listener, const json& payload);

}  // namespace tolk::host
