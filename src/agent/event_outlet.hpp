#pragma once
// What the agent needs of the application to reach the frontend: one event to every window.
// The application handle provides it in a run; tests record what arrives.
#include <string_view>

#include "core/json.hpp"

namespace tolk::agent {

class EventOutlet {
 public:
  virtual ~EventOutlet() = default;
  // Emits `event` with `payload` to every listener of every web view. False on failure.
  virtual bool emit(std::string_view event, const json& payload) = 0;
};

}  // namespace tolk::agent
