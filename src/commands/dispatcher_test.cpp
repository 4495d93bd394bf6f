/*
 * Checks argument reading, dispatching and the real command table. The argument tests call
 * run_command directly on hand-made rows, so no pool or thread is involved. The fixture tests go
 * through Dispatcher::dispatch and wait on a future that the respond callback fills, which covers
 * name lookup, choice of thread, state checks and errors thrown by a body. The last tests build
 * the table from command_table() and hold it to unique names and a fixed list of in-place
 * commands.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/headless_app_handle.hpp"
#include "commands/dispatcher.hpp"

namespace tolk::commands {
namespace {

// A state type that only these tests register. Its 7 shows up in the answer of needs_marker.
struct Marker {
  int value = 7;
};

// One probe command per argument kind: it answers what it read, or "none".
CommandRow probe(ArgKind kind) {
  // The lambda captures the kind so that it can pick the matching getter; another getter would
  // throw logic_error and the case would fail. The single key is v, which the expected error
  // prefix relies on.
  return {"probe", Runs::InPlace, {}, {{"v", kind}}, [kind](const Context&, const Args& a) -> CommandAnswer {
            switch (kind) {
              case ArgKind::Text: return CommandAnswer::success(a.text("v"));
              case ArgKind::Boolean: return CommandAnswer::success(a.boolean("v"));
              case ArgKind::OptionalText: {
                auto v = a.optional_text("v");
                return CommandAnswer::success(v ? ojson(*v) : ojson("none"));
              }
              case ArgKind::OptionalBoolean: {
                auto v = a.optional_boolean("v");
                return CommandAnswer::success(v ? ojson(*v) : ojson("none"));
              }
              case ArgKind::OptionalNonNegativeInt: {
                auto v = a.optional_uint("v");
                return CommandAnswer::success(v ? ojson(*v) : ojson("none"));
              }
              // Answers hold ojson while arguments hold json, so the value crosses over as text.
              case ArgKind::JsonValue: return CommandAnswer::success(ojson::parse(a.value("v").dump()));
              case ArgKind::UserEventType:
                return CommandAnswer::success(std::string(user_event_type_name(a.user_event_type("v"))));
            }
            return CommandAnswer::failure("unreachable");
          }};
}

struct KindCase {
  const char* name;
  ArgKind kind;
  const char* args;      // the arguments object as JSON text
  const char* expected;  // the answer as JSON text, or nullptr for an argument error
};

TEST(ArgumentKinds, ReadOrRefuseEachInput) {
  // Each row runs on its own. The large integer is 2^64 - 1, the top of uint64_t, and shows that
  // the value does not pass through a signed type. 2.0 and 1e2 are whole numbers in value but are
  // parsed as floating point, so they are refused.
  const KindCase cases[] = {
      // text
      {"text", ArgKind::Text, R"({"v":"hi"})", R"("hi")"},
      {"text empty string", ArgKind::Text, R"({"v":""})", R"("")"},
      {"text absent", ArgKind::Text, R"({})", nullptr},
      {"text null", ArgKind::Text, R"({"v":null})", nullptr},
      {"text number", ArgKind::Text, R"({"v":5})", nullptr},
      // boolean
      {"bool", ArgKind::Boolean, R"({"v":false})", "false"},
      {"bool absent", ArgKind::Boolean, R"({})", nullptr},
      {"bool null", ArgKind::Boolean, R"({"v":null})", nullptr},
      {"bool as string", ArgKind::Boolean, R"({"v":"true"})", nullptr},
      {"bool as number", ArgKind::Boolean, R"({"v":1})", nullptr},
      // optional text
      {"opt text", ArgKind::OptionalText, R"({"v":"x"})", R"("x")"},
      {"opt text absent", ArgKind::OptionalText, R"({})", R"("none")"},
      {"opt text null", ArgKind::OptionalText, R"({"v":null})", R"("none")"},
      {"opt text bool", ArgKind::OptionalText, R"({"v":true})", nullptr},
      // optional boolean
      {"opt bool", ArgKind::OptionalBoolean, R"({"v":true})", "true"},
      {"opt bool absent", ArgKind::OptionalBoolean, R"({})", R"("none")"},
      {"opt bool null", ArgKind::OptionalBoolean, R"({"v":null})", R"("none")"},
      {"opt bool string", ArgKind::OptionalBoolean, R"({"v":"true"})", nullptr},
      // optional non-negative integer
      {"int", ArgKind::OptionalNonNegativeInt, R"({"v":2})", "2"},
      {"int zero", ArgKind::OptionalNonNegativeInt, R"({"v":0})", "0"},
      {"int large", ArgKind::OptionalNonNegativeInt, R"({"v":18446744073709551615})", "18446744073709551615"},
      {"int absent", ArgKind::OptionalNonNegativeInt, R"({})", R"("none")"},
      {"int null", ArgKind::OptionalNonNegativeInt, R"({"v":null})", R"("none")"},
      {"int 2.0", ArgKind::OptionalNonNegativeInt, R"({"v":2.0})", nullptr},
      {"int 2.5", ArgKind::OptionalNonNegativeInt, R"({"v":2.5})", nullptr},
      {"int -1", ArgKind::OptionalNonNegativeInt, R"({"v":-1})", nullptr},
      {"int 1e2", ArgKind::OptionalNonNegativeInt, R"({"v":1e2})", nullptr},
      {"int string", ArgKind::OptionalNonNegativeInt, R"({"v":"2"})", nullptr},
      // JSON value: null is a value here
      {"json object", ArgKind::JsonValue, R"({"v":{"a":[1]}})", R"({"a":[1]})"},
      {"json null", ArgKind::JsonValue, R"({"v":null})", "null"},
      {"json absent", ArgKind::JsonValue, R"({})", nullptr},
      // user event type
      {"event", ArgKind::UserEventType, R"({"v":"USER_VERIFY"})", R"("USER_VERIFY")"},
      {"event skip", ArgKind::UserEventType, R"({"v":"USER_SKIP_OPTIONAL"})", R"("USER_SKIP_OPTIONAL")"},
      {"event lower case", ArgKind::UserEventType, R"({"v":"user_verify"})", nullptr},
      {"event unknown", ArgKind::UserEventType, R"({"v":"USER_CANCEL"})", nullptr},
      {"event absent", ArgKind::UserEventType, R"({})", nullptr},
      {"event null", ArgKind::UserEventType, R"({"v":null})", nullptr},
      // extra keys are ignored; a non-object reads as no keys
      {"extra keys", ArgKind::Text, R"({"v":"a","w":1})", R"("a")"},
      {"arguments not an object", ArgKind::OptionalText, R"([1,2])", R"("none")"},
  };
  auto app = std::make_shared<app::HeadlessAppHandle>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run_command(probe(c.kind), app, json::parse(c.args));
    if (c.expected) {
      ASSERT_TRUE(answer.ok) << answer.error;
      // Both sides are compared as parsed JSON, so spacing in the expected text does not matter,
      // but the string "2" and the number 2 stay different.
      EXPECT_EQ(answer.value, ojson::parse(c.expected));
    } else {
      ASSERT_FALSE(answer.ok);
      // rfind with position 0 can match only at the start, so a result of 0 means the error begins
      // with this prefix. The reason after it is not compared here.
      EXPECT_EQ(answer.error.rfind("invalid args `v` for command `probe`", 0), 0u) << answer.error;
    }
  }
}

// Both arguments are bad: session_id is not the declared sessionId, and locale is a number. The
// error names sessionId because it comes first in the row.
TEST(ArgumentKinds, TheFirstFailingArgumentIsNamedAndTheBodyDoesNotRun) {
  bool ran = false;
  CommandRow row{"set_locale", Runs::InPlace, {}, {{"sessionId", ArgKind::Text}, {"locale", ArgKind::Text}},
                   [&](const Context&, const Args&) {
                     ran = true;
                     return CommandAnswer::success(nullptr);
                   }};
  // A null handle is accepted because the row injects nothing.
  auto a = run_command(row, nullptr, json::parse(R"({"session_id":"s","locale":5})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "invalid args `sessionId` for command `set_locale`: missing required key sessionId");
  EXPECT_FALSE(ran);
}

// Builds a small table with one row per behaviour under test. The member initialisers have already
// made app_ and pool_ when the constructor body runs, so the dispatcher can be given the pool
// there.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    std::vector<CommandRow> table;
    table.push_back({"where_in_place", Runs::InPlace, {}, {}, [](const Context&, const Args&) {
                       return CommandAnswer::success(std::this_thread::get_id() == caller_ ? "caller" : "other");
                     }});
    table.push_back({"where_task", Runs::Task, {}, {}, [](const Context&, const Args&) {
                       return CommandAnswer::success(std::this_thread::get_id() == caller_ ? "caller" : "other");
                     }});
    table.push_back({"needs_marker", Runs::Task, {app_handle(), state<Marker>("Marker")}, {},
                     [](const Context& ctx, const Args&) {
                       // Gives 7 + 1 = 8 when both the state and the handle reach the body.
                       return CommandAnswer::success(ctx.state<Marker>().value + (ctx.app() ? 1 : 0));
                     }});
    table.push_back({"throws", Runs::Task, {}, {}, [](const Context&, const Args&) -> CommandAnswer {
                       throw Error("Failed to do it");
                     }});
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table), pool_);
    // Set before any call is dispatched, as the bodies compare their own thread with it.
    caller_ = std::this_thread::get_id();
  }

  // Dispatches like the host: false means "not handled" (no answer will come).
  std::optional<CommandAnswer> call(const std::string& name, json args = json::object()) {
    // The promise is shared because respond is stored in a copyable callback, and a promise cannot
    // be copied.
    auto p = std::make_shared<std::promise<CommandAnswer>>();
    auto f = p->get_future();
    app::CommandCall c{name, std::move(args), [p](CommandAnswer a) { p->set_value(std::move(a)); }, app_};
    // Returns before waiting: c still holds the promise and nobody will fill it, so get() would
    // block forever.
    if (!dispatcher_->dispatch(c)) return std::nullopt;
    return f.get();
  }

  // Static so that the bodies, which capture nothing, can read it.
  static inline std::thread::id caller_;
  std::shared_ptr<app::HeadlessAppHandle> app_ = std::make_shared<app::HeadlessAppHandle>();
  std::shared_ptr<TaskPool> pool_ = std::make_shared<TaskPool>(2);
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, NamesMatchExactlyOrAreNotHandled) {
  // Tests that the optional holds an answer, that is, that the name was handled; it does not look
  // at ok.
  EXPECT_TRUE(call("where_task"));
  for (const char* name : {"Where_task", "WHERE_TASK", " where_task", "where_task ", "where", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name));
  }
}

TEST_F(DispatcherTest, InPlaceRunsOnTheCallingThreadAndTasksDoNot) {
  EXPECT_EQ(call("where_in_place")->value, "caller");
  EXPECT_EQ(call("where_task")->value, "other");
}

// The state is looked up on every call, not when the dispatcher is built. The same dispatcher
// therefore refuses the first call and answers 8 once Marker is registered.
TEST_F(DispatcherTest, MissingStateIsAnsweredWithoutRunningTheBody) {
  auto a = call("needs_marker");
  ASSERT_FALSE(a->ok);
  EXPECT_EQ(a->error, "state `Marker` is not registered; command `needs_marker` cannot run");
  app_->state().manage(std::make_shared<Marker>(), "Marker");
  EXPECT_EQ(call("needs_marker")->value, 8);
}

// The exception is thrown inside a pool task and caught in run_command, so the waiting caller gets
// a failed answer instead of hanging.
TEST_F(DispatcherTest, ABodyErrorIsAnsweredAsItsText) {
  auto a = call("throws");
  ASSERT_FALSE(a->ok);
  EXPECT_EQ(a->error, "Failed to do it");
}

TEST_F(DispatcherTest, ConcurrentCallsAllGetTheirOwnAnswer) {
  // All calls are dispatched before the first wait, so many can be pending together. Each has its
  // own promise, and get() returns only once that call's respond has run.
  std::vector<std::future<CommandAnswer>> futures;
  for (int i = 0; i < 20; ++i) {
    auto p = std::make_shared<std::promise<CommandAnswer>>();
    futures.push_back(p->get_future());
    // c ends with each pass of the loop while its task may still be waiting. The task has taken
    // over the callback, and with it the promise.
    app::CommandCall c{"where_task", json::object(), [p](CommandAnswer a) { p->set_value(std::move(a)); }, app_};
    ASSERT_TRUE(dispatcher_->dispatch(c));
  }
  for (auto& f : futures) EXPECT_EQ(f.get().value, "other");
}

TEST(CommandTable, NamesAreUniqueAndTheTableBuilds) {
  auto pool = std::make_shared<TaskPool>(1);
  // The constructor throws on a repeated name, so building it without an exception proves the
  // names unique.
  EXPECT_NO_THROW(Dispatcher(command_table(), pool));
  std::vector<CommandRow> twice;
  // A null body is enough, since the constructor stores rows without running them.
  twice.push_back({"x", Runs::Task, {}, {}, nullptr});
  twice.push_back({"x", Runs::Task, {}, {}, nullptr});
  EXPECT_THROW(Dispatcher(std::move(twice), pool), std::logic_error);
}

TEST(CommandTable, OnlyTheFourDocumentedCommandsRunInPlace) {
  for (const auto& row : command_table()) {
    SCOPED_TRACE(row.name);
    // The comparison works both ways: a listed row that leaves the calling thread fails, and so
    // does an unlisted one that runs in place. Changing how a command runs may mean changing this
    // list.
    bool in_place = row.name == "policy_remote_flags" || row.name == "policy_i18n_bundles" ||
                    row.name == "surface_document_stage" || row.name == "surface_document_clear";
    EXPECT_EQ(row.runs == Runs::InPlace, in_place);
  }
}

}  // namespace
}  // namespace tolk::commands
