#pragma once
// A host without a window system: the event loop is a queue of main-thread work on the
// calling thread. Used by headless runs of the executable and by tests, which can call
// commands and scheme requests into it while it runs.
#include <future>
#include <memory>
#include <mutex>

#include "app/builder.hpp"
#include "app/headless_app_handle.hpp"

namespace tolk::app {

class HeadlessHost : public Host {
 public:
  HeadlessHost();
  explicit HeadlessHost(std::shared_ptr<HeadlessAppHandle> app);

  void create_context() override {}
  int run(AppBuilder builder) override;

  const std::shared_ptr<HeadlessAppHandle>& app() const { return app_; }

  // After setup: a command call as the frontend would make it. The host's own
  // unknown-command error when the dispatcher does not know the name.
  std::future<CommandAnswer> call(std::string name, json args);
  // After setup: a request on a registered scheme; 404 for an unknown scheme.
  SchemeResponse request(const std::string& scheme, const std::string& uri);
  // Page-load notification, as a web view would send it.
  void page_loaded();
  // Blocks until setup has finished (true) or the loop ended without it (false).
  bool wait_until_ready();

 private:
  std::shared_ptr<HeadlessAppHandle> app_;
  std::mutex mu_;
  std::condition_variable cv_;
  enum class Phase { Building, Ready, Ended } phase_ = Phase::Building;
  AppBuilder builder_;
};

}  // namespace tolk::app
