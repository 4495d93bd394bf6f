#pragma once
// The command dispatcher: finds a frontend command by its exact name, reads its arguments
// by kind, supplies the managed state and the application handle it needs, and runs it
// either in place (on the calling thread) or as a task on the shared pool.
//
// Adding a command: write its body (a function of `const Context&, const Args&` returning
// a CommandAnswer) in the area's file under src/commands/, and add one row to the table in
// command_table.cpp. A name without a row is answered as an unknown command.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "app/app_handle.hpp"
#include "app/builder.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"

namespace tolk::commands {

using app::CommandAnswer;

// How an argument is read from the arguments object.
enum class ArgKind {
  Text,                    // a string; absent or null is an error
  Boolean,                 // true or false; absent or null is an error
  OptionalText,            // a string; absent or null is none
  OptionalBoolean,         // true or false; absent or null is none
  OptionalNonNegativeInt,  // an integer >= 0 (not 2.0, not -1); absent or null is none
  JsonValue,               // any value, null included; absent is an error
  UserEventType,           // one of the four names below, exactly
};

enum class UserEventType { UserConfirm, UserSkipOptional, UserAnswerQuestion, UserVerify };
// "USER_CONFIRM", ...
std::string_view user_event_type_name(UserEventType t);

struct ArgSpec {
  std::string key;  // camelCase, exactly as the frontend sends it
  ArgKind kind;
};

// Task: on the shared pool. OwnThread: a task on a thread of its own, for a command that
// can wait for long on child processes and must not hold a pool worker from its neighbours.
enum class Runs { InPlace, Task, OwnThread };

// A value supplied by the shell rather than read from the arguments: the application
// handle, or a managed state by its type.
struct Inject {
  std::string name;                      // "AppState", "application handle"
  std::optional<std::type_index> state;  // absent: the application handle
};
inline Inject app_handle() { return {"application handle", std::nullopt}; }
template <class T>
Inject state(std::string name) {
  return {std::move(name), std::type_index(typeid(T))};
}

// The arguments of one call, read and checked by kind before the body runs. Asking for a
// key the command's row does not declare (or with another kind) throws std::logic_error.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, json, UserEventType>;

  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  std::optional<std::uint64_t> optional_uint(std::string_view key) const;
  const json& value(std::string_view key) const;
  UserEventType user_event_type(std::string_view key) const;

  void set(std::string key, Value v) { values_.insert_or_assign(std::move(key), std::move(v)); }

 private:
  const Value& get(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

// What a body can reach besides its arguments. The states a row declares are checked to
// be registered before the body runs.
class Context {
 public:
  explicit Context(app::AppHandlePtr app) : app_(std::move(app)) {}
  const app::AppHandlePtr& app() const { return app_; }
  template <class T>
  T& state() const {
    auto p = app_->state().try_get<T>();
    if (!p) throw std::logic_error("managed state read before it was registered");
    return *p;
  }

 private:
  app::AppHandlePtr app_;
};

using Body = std::function<CommandAnswer(const Context&, const Args&)>;

struct CommandRow {
  std::string name;
  Runs runs;
  std::vector<Inject> inject;  // in the order the row lists them
  std::vector<ArgSpec> args;   // in the order the row lists them
  Body body;
};

// The table of every command whose body is built (command_table.cpp).
std::vector<CommandRow> command_table();

// Reads `row`'s arguments out of `args`; the error text of the first that fails.
std::variant<Args, std::string> read_args(const CommandRow& row, const json& args);

class Dispatcher {
 public:
  // Task commands run on `pool`, which must outlive every task handed to it.
  Dispatcher(std::vector<CommandRow> table, std::shared_ptr<TaskPool> pool);

  // The handler given to the builder: false (call untouched) for an unknown name.
  bool dispatch(app::CommandCall& call) const;
  app::CommandHandler handler() const;

  bool knows(std::string_view name) const;
  const CommandRow* find(std::string_view name) const;

 private:
  std::shared_ptr<const std::map<std::string, CommandRow, std::less<>>> table_;
  std::shared_ptr<TaskPool> pool_;
};

// Runs one call to completion on the calling thread (what a task does): injected values,
// then arguments, then the body. Never throws; a body's exception becomes its text.
CommandAnswer run_command(const CommandRow& row, const app::AppHandlePtr& app, const json& args);

}  // namespace tolk::commands
