/*
 * Turns a named call with JSON arguments into an answer. A Dispatcher looks the name up in a table
 * that is fixed once built, and the row decides the thread: the caller's, a new one or the pool's.
 * On that thread run_command checks the injected states, has read_args turn the declared keys into
 * typed values, and calls the body. Failures on this path come back as a failed CommandAnswer. The
 * dispatcher, its copies and its queued tasks share ownership of the table.
 */
#include "commands/dispatcher.hpp"

#include <stdexcept>
#include <system_error>

namespace tolk::commands {

namespace {

std::string arg_error(const std::string& command, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

const char* expected(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText: return "expected a string";
    case ArgKind::Boolean:
    case ArgKind::OptionalBoolean: return "expected a boolean";
    case ArgKind::OptionalNonNegativeInt: return "expected a non-negative integer";
    case ArgKind::JsonValue: return "expected a JSON value";
    case ArgKind::UserEventType:
      return "expected one of USER_CONFIRM, USER_SKIP_OPTIONAL, USER_ANSWER_QUESTION, USER_VERIFY";
  }
  return "unexpected value";
}

// A kind left out here counts as optional, so read_args would store an absent key as empty instead
// of refusing the call.
bool required(ArgKind kind) {
  return kind == ArgKind::Text || kind == ArgKind::Boolean || kind == ArgKind::JsonValue ||
         kind == ArgKind::UserEventType;
}

// Compares with user_event_type_name, so reading and printing share one spelling, case included:
// user_verify gives nothing. A new enumerator must join this list too, or its name is refused.
std::optional<UserEventType> parse_user_event_type(const std::string& s) {
  for (auto t : {UserEventType::UserConfirm, UserEventType::UserSkipOptional,
                 UserEventType::UserAnswerQuestion, UserEventType::UserVerify}) {
    if (s == user_event_type_name(t)) return t;
  }
  return std::nullopt;
}

// The value of one argument, or nothing when it has the wrong type.
std::optional<Args::Value> read_value(ArgKind kind, const json& v) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
      if (v.is_string()) return Args::Value(v.get<std::string>());
      return std::nullopt;
    case ArgKind::Boolean:
    case ArgKind::OptionalBoolean:
      if (v.is_boolean()) return Args::Value(v.get<bool>());
      return std::nullopt;
    case ArgKind::OptionalNonNegativeInt:
      // A JSON number written with a fraction or exponent ("2.0") is not an integer.
      if (v.is_number_unsigned()) return Args::Value(v.get<std::uint64_t>());
      // For integers held as signed. The sign is tested before the cast, since -1 would wrap to
      // 18446744073709551615.
      if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return Args::Value(static_cast<std::uint64_t>(v.get<std::int64_t>()));
      return std::nullopt;
    case ArgKind::JsonValue: return Args::Value(v);
    case ArgKind::UserEventType:
      if (v.is_string()) {
        if (auto t = parse_user_event_type(v.get<std::string>())) return Args::Value(*t);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

[[noreturn]] void undeclared(std::string_view key) {
  throw std::logic_error("argument `" + std::string(key) + "` read without being declared");
}

// Throws unless the stored alternative is exactly T. An absent optional holds monostate, so
// reading it with text() instead of optional_text() throws as well. The reference points into the
// variant and lives no longer than it.
template <class T>
const T& as(const Args::Value& v, std::string_view key) {
  if (auto p = std::get_if<T>(&v)) return *p;
  undeclared(key);
}

}  // namespace

std::string_view user_event_type_name(UserEventType t) {
  switch (t) {
    case UserEventType::UserConfirm: return "USER_CONFIRM";
    case UserEventType::UserSkipOptional: return "USER_SKIP_OPTIONAL";
    case UserEventType::UserAnswerQuestion: return "USER_ANSWER_QUESTION";
    case UserEventType::UserVerify: return "USER_VERIFY";
  }
  return "";
}

const Args::Value& Args::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) undeclared(key);
  return it->second;
}

const std::string& Args::text(std::string_view key) const { return as<std::string>(get(key), key); }
bool Args::boolean(std::string_view key) const { return as<bool>(get(key), key); }
const json& Args::value(std::string_view key) const { return as<json>(get(key), key); }
UserEventType Args::user_event_type(std::string_view key) const {
  return as<UserEventType>(get(key), key);
}

// Monostate is what read_args stores for an absent or null optional. That keeps "none" apart from
// an undeclared key, for which get() throws.
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const auto& v = get(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return as<std::string>(v, key);
}

std::optional<bool> Args::optional_boolean(std::string_view key) const {
  const auto& v = get(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return as<bool>(v, key);
}

std::optional<std::uint64_t> Args::optional_uint(std::string_view key) const {
  const auto& v = get(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return as<std::uint64_t>(v, key);
}

std::variant<Args, std::string> read_args(const CommandRow& row, const json& args) {
  Args out;
  static const json kEmpty = json::object();
  // Anything but an object reads as having no keys, so [1,2] passes when the row declares only
  // optional arguments.
  const json& obj = args.is_object() ? args : kEmpty;
  // Walks the declared keys, not the sent ones: extra keys are ignored, and the first failure in
  // row order ends the read.
  for (const auto& a : row.args) {
    auto it = obj.find(a.key);
    bool absent = it == obj.end();
    bool null = !absent && it->is_null();
    // Null counts as absent except for JsonValue, where it goes on to read_value and is kept as a
    // JSON null.
    if (absent || (null && a.kind != ArgKind::JsonValue)) {
      if (required(a.kind)) return arg_error(row.name, a.key, "missing required key " + a.key);
      out.set(a.key, std::monostate{});
      continue;
    }
    auto v = read_value(a.kind, *it);
    if (!v) return arg_error(row.name, a.key, expected(a.kind));
    out.set(a.key, std::move(*v));
  }
  return out;
}

CommandAnswer run_command(const CommandRow& row, const app::AppHandlePtr& app, const json& args) {
  try {
    // States come before arguments, so a call that fails on both reports the state.
    for (const auto& inj : row.inject) {
      if (!inj.state) {
        if (!app) return CommandAnswer::failure("command `" + row.name + "` needs the application handle");
        continue;
      }
      if (!app || !app->state().has(*inj.state))
        return CommandAnswer::failure("state `" + inj.name + "` is not registered; command `" +
                                      row.name + "` cannot run");
    }
    auto read = read_args(row, args);
    if (auto* err = std::get_if<std::string>(&read)) return CommandAnswer::failure(*err);
    return row.body(Context(app), std::get<Args>(read));
  } catch (const std::exception& e) {
    return CommandAnswer::failure(e.what());
  } catch (...) {
    return CommandAnswer::failure("command `" + row.name + "` failed");
  }
}

Dispatcher::Dispatcher(std::vector<CommandRow> table, std::shared_ptr<TaskPool> pool)
    : pool_(std::move(pool)) {
  auto map = std::make_shared<std::map<std::string, CommandRow, std::less<>>>();
  for (auto& row : table) {
    // Copied first because the row is moved into emplace, and the error text still needs the name.
    std::string name = row.name;
    if (!map->emplace(name, std::move(row)).second)
      throw std::logic_error("command `" + name + "` is in the table twice");
  }
  // The map is const from here on, so tasks on several threads can look at rows without a lock.
  table_ = std::move(map);
}

const CommandRow* Dispatcher::find(std::string_view name) const {
  auto it = table_->find(name);
  return it == table_->end() ? nullptr : &it->second;
}

bool Dispatcher::knows(std::string_view name) const { return find(name) != nullptr; }

// The name is checked before anything is moved out of call, which leaves an unknown call intact.
// On the two asynchronous routes call.args and call.respond are moved from, and true means
// accepted, not yet answered.
bool Dispatcher::dispatch(app::CommandCall& call) const {
  const CommandRow* row = find(call.name);
  if (!row) return false;
  if (row->runs == Runs::InPlace) {
    auto answer = run_command(*row, call.app, call.args);
    if (call.respond) call.respond(std::move(answer));
    return true;
  }
  if (row->runs == Runs::OwnThread) {
    // Shared because two routes may need it: call has already given up its args and respond, so if
    // no thread starts, the pool must get this same job. The captured table keeps the raw row
    // pointer valid.
    auto job = std::make_shared<std::function<void()>>(
        [table = table_, row, app = call.app, args = std::move(call.args), respond = std::move(call.respond)] {
          auto answer = run_command(*row, app, args);
          if (respond) respond(std::move(answer));
        });
    try {
      spawn_detached("tolk-cmd", [job] { (*job)(); });
    } catch (const std::system_error&) {
      pool_->post([job] { (*job)(); });  // no thread to be had: the pool still answers it
    }
    return true;
  }
  // The table stays alive with the task, whatever happens to the dispatcher meanwhile.
  pool_->post([table = table_, row, app = call.app, args = std::move(call.args),
               respond = std::move(call.respond)]() mutable {
    auto answer = run_command(*row, app, args);
    if (respond) respond(std::move(answer));
  });
  return true;
}

app::CommandHandler Dispatcher::handler() const {
  auto self = *this;  // shares the table and the pool
  return [self](app::CommandCall& call) { return self.dispatch(call); };
}

}  // namespace tolk::commands
