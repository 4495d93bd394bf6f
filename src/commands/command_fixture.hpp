#pragma once
// Commands called the way the frontend calls them: through the dispatcher and the real
// command table, against an application whose managed state sits on a fresh journal.
#include <future>

#include "app/app_state.hpp"
#include "app/headless_app_handle.hpp"
#include "app/surface_host.hpp"
#include "commands/dispatcher.hpp"
#include "journal/db.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::commands::testing {

class CommandTest : public tolk::testing::TempEnvTest {
 protected:
  CommandTest() {
    std::filesystem::create_directories(data_dir());
    // Creating the schema costs a few hundred milliseconds of syncs; each test starts from
    // a copy of one freshly created file instead.
    std::filesystem::copy_file(template_db(), data_dir() / "journal.db");
    state_->db = std::make_shared<app::SharedDb>(journal::init_db((data_dir() / "journal.db").string()));
    state_->app_data_dir = data_dir();
    app_->state().manage(state_, "AppState");
    app_->state().manage(surface_, "SurfaceHostState");
  }

  static std::filesystem::path template_db() {
    static tolk::testing::TempDir dir;
    static std::filesystem::path path = [] {
      auto p = dir.path() / "journal.db";
      journal::init_db(p.string());
      return p;
    }();
    return path;
  }

  // The answer, or none when the dispatcher did not know the name.
  std::optional<CommandAnswer> call(const std::string& name, json args = json::object()) {
    auto p = std::make_shared<std::promise<CommandAnswer>>();
    auto f = p->get_future();
    app::CommandCall c{name, std::move(args), [p](CommandAnswer a) { p->set_value(std::move(a)); }, app_};
    if (!dispatcher_.dispatch(c)) return std::nullopt;
    return f.get();
  }
  // The value of a call that must succeed.
  ojson ok(const std::string& name, json args = json::object()) {
    auto a = call(name, std::move(args));
    if (!a) {
      ADD_FAILURE() << name << " is not in the table";
      return nullptr;
    }
    EXPECT_TRUE(a->ok) << name << ": " << a->error;
    return a->value;
  }
  // The error text of a call that must fail.
  std::string err(const std::string& name, json args = json::object()) {
    auto a = call(name, std::move(args));
    if (!a) return "<not in the table>";
    EXPECT_FALSE(a->ok) << name;
    return a->error;
  }
  void sql(const std::string& text) {
    auto conn = state_->db->lock();
    conn->exec(text);
  }

  std::shared_ptr<app::HeadlessAppHandle> app_ = std::make_shared<app::HeadlessAppHandle>();
  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();
  std::shared_ptr<app::SurfaceHostState> surface_ = std::make_shared<app::SurfaceHostState>();
  std::shared_ptr<TaskPool> pool_ = std::make_shared<TaskPool>(2);
  Dispatcher dispatcher_{command_table(), pool_};
};

}  // namespace tolk::commands::testing
