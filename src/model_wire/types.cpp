/*
 * Turns requests for the model into JSON text and replies back into records. There are two ways to
 * write: templates that build a tree, sorted or in insertion order, and `TurnWriter`, which
 * appends sorted text straight to a string and can hash it on the way. The turn body takes the
 * second path and may reuse message texts kept from earlier turns; the meta body takes the ordered
 * tree. Replies are parsed whole and then checked field by field, with `Error` for a wrong shape.
 * Both ways of writing must agree on keys and on which members are left out, so a change to a
 * record belongs in both.
 */
#include "model_wire/types.hpp"

#include <exception>
#include <limits>
#include <map>
#include <type_traits>

#include "core/error.hpp"
#include "core/sha256.hpp"

namespace tolk::model_wire {

namespace {

// One builder per record for both key orders: a `json` object sorts what is added, an
// `ojson` object keeps the order of the `push` calls.
template <class J>
J object() {
  return J::object();
}

// Callers name `J` explicitly, so strings, numbers and booleans convert to it at the call. A key
// pushed twice takes the later value.
template <class J>
void push(J& j, const char* key, J value) {
  j[key] = std::move(value);
}

// The type of `out` picks the `json` or the `ojson` overload, and that overload leads back into
// the templates here, so nested records keep the same key order as their parent.
template <class J, class T>
J to_j(const T& v) {
  J out;
  to_json(out, v);
  return out;
}

template <class J>
J block_j(const ContentBlock& b) {
  J j = object<J>();
  if (const auto* t = std::get_if<TextBlock>(&b)) {
    push<J>(j, "type", "text");
    push<J>(j, "text", t->text);
  } else if (const auto* u = std::get_if<ToolUseBlock>(&b)) {
    push<J>(j, "type", "tool_use");
    push<J>(j, "id", u->id);
    push<J>(j, "name", u->name);
    push<J>(j, "input", J(u->input));
  } else {
    const auto& r = std::get<ToolResultBlock>(b);
    push<J>(j, "type", "tool_result");
    push<J>(j, "tool_use_id", r.tool_use_id);
    push<J>(j, "content", r.content);
    // An absent flag leaves the key out, while a stored false is written, so the two give
    // different bytes.
    if (r.is_error) push<J>(j, "is_error", *r.is_error);
  }
  return j;
}

template <class J>
void cache_control_j(J& j, const CacheControl& c) {
  j = object<J>();
  push<J>(j, "type", c.type);
}

template <class J>
void system_block_j(J& j, const SystemBlock& b) {
  j = object<J>();
  push<J>(j, "type", b.type);
  push<J>(j, "text", b.text);
  if (b.cache_control) push<J>(j, "cache_control", to_j<J>(*b.cache_control));
}

template <class J>
void turn_facts_j(J& j, const TurnFacts& t) {
  j = object<J>();
  if (t.uptime) push<J>(j, "uptime", *t.uptime);
  push<J>(j, "today", t.today);
}

template <class J>
void origin_j(J& j, const OnboardingScanOrigin& o) {
  j = object<J>();
  push<J>(j, "kind", "onboarding_scan");
  push<J>(j, "findings", o.findings);
}

// Absent optional members are left out and not written as null; `schema`, `machine` and `snapshot`
// are always there.
template <class J>
void payload_j(J& j, const MachineContextPayload& p) {
  j = object<J>();
  push<J>(j, "schema", p.schema);
  push<J>(j, "machine", to_j<J>(p.machine));
  push<J>(j, "snapshot", to_j<J>(p.snapshot));
  if (p.locale) push<J>(j, "locale", *p.locale);
  if (p.origin) push<J>(j, "origin", to_j<J>(*p.origin));
  if (p.turn) push<J>(j, "turn", to_j<J>(*p.turn));
  if (p.playbooks) push<J>(j, "playbooks", J(*p.playbooks));
}

template <class J>
void message_j(J& j, const Message& m) {
  j = object<J>();
  push<J>(j, "role", m.role);
  if (const auto* text = std::get_if<std::string>(&m.content)) {
    push<J>(j, "content", *text);
  } else {
    J blocks = J::array();
    for (const auto& b : std::get<std::vector<ContentBlock>>(m.content)) blocks.push_back(block_j<J>(b));
    push<J>(j, "content", std::move(blocks));
  }
}

template <class J>
void tool_def_j(J& j, const ToolDef& t) {
  j = object<J>();
  push<J>(j, "name", t.name);
  push<J>(j, "description", t.description);
  push<J>(j, "input_schema", J(t.input_schema));
}

template <class J>
void ui_event_j(J& j, const UiEvent& e) {
  j = object<J>();
  push<J>(j, "type", e.type);
  if (e.target) push<J>(j, "target", *e.target);
  if (e.value) push<J>(j, "value", J(*e.value));
}

// Starting from an array makes an empty list come out as [] and not as null.
template <class J, class T>
J list_j(const std::vector<T>& items) {
  J out = J::array();
  for (const auto& item : items) out.push_back(to_j<J>(item));
  return out;
}

template <class J>
void request_j(J& j, const ApiRequest& r) {
  j = object<J>();
  push<J>(j, "model", r.model);
  push<J>(j, "max_tokens", r.max_tokens);
  push<J>(j, "system", list_j<J>(r.system));
  push<J>(j, "messages", list_j<J>(r.messages));
  // Only the tool list disappears when empty; `system` and `messages` are written even as [].
  // `TurnWriter::request` makes the same choice.
  if (!r.tools.empty()) push<J>(j, "tools", list_j<J>(r.tools));
  if (r.machine_context) push<J>(j, "machine_context", to_j<J>(*r.machine_context));
}

// Compact UTF-8, non-ASCII as it is. Text reaching here is UTF-8 already (child output is
// decoded lossily); a stray invalid byte is replaced rather than failing the whole turn, and
// the hash is taken over the replaced bytes, so integrity still holds.
template <class J>
std::string write_compact(const J& v) {
  try {
    return to_compact(v);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

// ---- Reading ----

const json& required(const json& obj, const char* key, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(std::string(where) + " without \"" + key + "\"");
  return *it;
}

std::string text_of(const json& v, const char* key) {
  if (!v.is_string()) throw Error(std::string("\"") + key + "\" is not a string");
  return v.get<std::string>();
}

// A missing key gives empty text, but an explicit null throws, because `text_of` accepts strings
// only. Fields that may be null go through `nullable_text`.
std::string optional_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return text_of(*it, key);
}

std::optional<std::string> nullable_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return text_of(*it, key);
}

// A missing key counts as 0. The range is checked in 64 bits before narrowing, so 4294967296
// throws and does not wrap to 0; negative and fractional numbers throw too.
std::uint32_t count_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw Error(std::string("\"") + key + "\" is not an unsigned 32-bit count");
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// The type is read first, since it decides which members are required. An unfamiliar type is no
// error: its members are dropped and an `UnknownBlock` keeps its place in the list. A tool's
// `input` may be any JSON value.
ResponseBlock read_block(const json& b) {
  if (!b.is_object()) throw Error("a content block is not an object");
  const std::string type = text_of(required(b, "type", "a content block"), "type");
  if (type == "text") return TextBlock{text_of(required(b, "text", "a text block"), "text")};
  if (type == "tool_use") {
    ToolUseBlock u;
    u.id = text_of(required(b, "id", "a tool_use block"), "id");
    u.name = text_of(required(b, "name", "a tool_use block"), "name");
    u.input = required(b, "input", "a tool_use block");
    return u;
  }
  return UnknownBlock{};
}

}  // namespace

// The JSON library finds these by argument-dependent lookup, so they stay in the records'
// namespace and outside the unnamed ones. Each record needs both overloads to be usable in both
// trees.
void to_json(json& j, const CacheControl& c) { cache_control_j(j, c); }
void to_json(ojson& j, const CacheControl& c) { cache_control_j(j, c); }
void to_json(json& j, const SystemBlock& b) { system_block_j(j, b); }
void to_json(ojson& j, const SystemBlock& b) { system_block_j(j, b); }
void to_json(json& j, const TurnFacts& t) { turn_facts_j(j, t); }
void to_json(ojson& j, const TurnFacts& t) { turn_facts_j(j, t); }
void to_json(json& j, const OnboardingScanOrigin& o) { origin_j(j, o); }
void to_json(ojson& j, const OnboardingScanOrigin& o) { origin_j(j, o); }
void to_json(json& j, const MachineContextPayload& p) { payload_j(j, p); }
void to_json(ojson& j, const MachineContextPayload& p) { payload_j(j, p); }
void to_json(json& j, const Message& m) { message_j(j, m); }
void to_json(ojson& j, const Message& m) { message_j(j, m); }
void to_json(json& j, const ToolDef& t) { tool_def_j(j, t); }
void to_json(ojson& j, const ToolDef& t) { tool_def_j(j, t); }
void to_json(json& j, const UiEvent& e) { ui_event_j(j, e); }
void to_json(ojson& j, const UiEvent& e) { ui_event_j(j, e); }
void to_json(json& j, const ApiRequest& r) { request_j(j, r); }
void to_json(ojson& j, const ApiRequest& r) { request_j(j, r); }
json content_block_json(const ContentBlock& b) { return block_j<json>(b); }
ojson content_block_ojson(const ContentBlock& b) { return block_j<ojson>(b); }

namespace {

// The turn body's writer. Each record writes its members in sorted key order, as a `json`
// object would hold them; the tests compare it byte for byte with the tree's text.
class TurnWriter {
 public:
  // With a hasher, the text is handed to it in pieces of about kHashPiece bytes as it is
  // written, while they are still in the cache.
  TurnWriter(std::string& out, Sha256* hasher) : out_(out), hasher_(hasher) {}

  // Hands the rest of the text to the hasher; once, after `request`.
  void finish_hashing() { hash_from(hashed_); }

  // The sorted order comes only from the order of these statements, so a new member must go in at
  // its alphabetical place: `machine_context` precedes `max_tokens` because c sorts before x.
  void request(const TurnRequestRef& r, const std::optional<UiEvent>& ui_event) {
    out_ += '{';
    if (r.machine_context) {
      key("machine_context");
      // The context goes through the sorted tree, which orders nested keys itself, so the writer
      // has no methods for its records.
      append_compact(out_, to_j<json>(*r.machine_context));
    }
    key("max_tokens");
    out_ += std::to_string(r.max_tokens);
    key("messages");
    std::size_t at = 0;
    list(r.messages, [&](const Message& m) {
      // `list` calls this once per message, in order, so `at` is the message's place in the
      // history and also its slot among the kept texts. Without a store, each message is written
      // afresh.
      if (r.message_texts) r.message_texts->append(out_, at++, m);
      else message(m);
      // Hashing happens between whole messages, so one long message can make a piece much larger
      // than `kHashPiece`.
      hash_written();
    });
    // Drops slots past the end of this history: 3 messages after a turn of 8 leave slots 0 to 2.
    if (r.message_texts) r.message_texts->keep_first(r.messages.size());
    key("model");
    append_json_string(out_, r.model);
    key("system");
    list(r.system, [this](const SystemBlock& b) { system_block(b); });
    if (!r.tools.empty()) {
      key("tools");
      list(r.tools, [this](const ToolDef& t) {
        tool(t);
        hash_written();
      });
    }
    if (ui_event) {
      key("ui_event");
      append_compact(out_, to_j<json>(*ui_event));
    }
    out_ += '}';
  }

  // One tool definition; the text a shared list keeps is written here too.
  void tool(const ToolDef& t) {
    // The stored text is used without comparing it with the fields, so a definition changed later
    // needs `written_once` again for the change to show.
    if (t.written) {
      out_ += *t.written;
      return;
    }
    out_ += '{';
    text("description", t.description);
    key("input_schema");
    append_compact(out_, t.input_schema);
    text("name", t.name);
    out_ += '}';
  }

  // One history message.
  void message(const Message& m) {
    out_ += '{';
    key("content");
    if (const auto* plain = std::get_if<std::string>(&m.content)) {
      append_json_string(out_, *plain);
    } else {
      list(std::get<std::vector<ContentBlock>>(m.content), [this](const ContentBlock& b) { block(b); });
    }
    text("role", m.role);
    out_ += '}';
  }

  // A reply as the sorted tree of `response_json` holds it.
  void response(const Response& r) {
    out_ += '{';
    key("content");
    list(r.content, [this](const ResponseBlock& b) {
      // The kinds are tested one by one because `UnknownBlock` has no `block` overload. The last
      // branch must match what `response_block_json` builds.
      if (const auto* t = std::get_if<TextBlock>(&b)) block(*t);
      else if (const auto* u = std::get_if<ToolUseBlock>(&b)) block(*u);
      else out_ += R"({"type":"Unknown"})";
    });
    text("id", r.id);
    nullable_text("model", r.model);
    text("role", r.role);
    nullable_text("stop_reason", r.stop_reason);
    text("type", r.type);
    key("usage");
    out_ += '{';
    key("input_tokens");
    out_ += std::to_string(r.usage.input_tokens);
    key("output_tokens");
    out_ += std::to_string(r.usage.output_tokens);
    out_ += "}}";
  }

 private:
  // Small enough to stay in the first-level caches between writing and hashing; large
  // enough that the hasher is called rarely.
  static constexpr std::size_t kHashPiece = 16 * 1024;

  // With 10,000 bytes hashed and 20,000 written, the 10,000 waiting are below 16,384 and stay; at
  // 30,000 written, 20,000 go to the hasher at once.
  void hash_written() {
    if (hasher_ && out_.size() - hashed_ >= kHashPiece) hash_from(hashed_);
  }
  // Each byte is hashed exactly once because the writer only appends and both callers pass
  // `hashed_`. Text behind that mark must not be changed any more. The mark is an offset, since
  // `out_` may move its bytes as it grows.
  void hash_from(std::size_t from) {
    if (!hasher_) return;
    hasher_->update(std::string_view(out_).substr(from));
    hashed_ = out_.size();
  }

  // `name` is a plain ASCII key; the comma goes before every member but an object's first.
  void key(std::string_view name) {
    // The last byte shows whether a member came before. A finished value never ends in an opening
    // brace: strings end in a quote, objects in a closing brace. The brace must be written before
    // the first key, as `back` needs a non-empty string.
    if (out_.back() != '{') out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  // Elements have no key to place their commas, so the index does it; an empty list gives [].
  template <class T, class F>
  void list(const std::vector<T>& items, F&& write) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out_ += ',';
      write(items[i]);
    }
    out_ += ']';
  }

  void text(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
  }

  // Writes null for an absent value, as `response_json` does, where absent request members are
  // left out.
  void nullable_text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value) append_json_string(out_, *value);
    else out_ += "null";
  }

  // The visitor passes the concrete type, so overload resolution picks one of the methods below. A
  // new kind of block needs its own overload: without one it would convert back to `ContentBlock`
  // and this method would call itself without end.
  void block(const ContentBlock& b) {
    std::visit([this](const auto& one) { block(one); }, b);
  }
  void block(const TextBlock& t) {
    out_ += '{';
    text("text", t.text);
    text("type", "text");
    out_ += '}';
  }
  void block(const ToolUseBlock& u) {
    out_ += '{';
    text("id", u.id);
    key("input");
    append_compact(out_, u.input);
    text("name", u.name);
    text("type", "tool_use");
    out_ += '}';
  }
  // `is_error` sits between `content` and `tool_use_id` to keep the sorted order, and is skipped
  // when absent, as in `block_j`.
  void block(const ToolResultBlock& r) {
    out_ += '{';
    text("content", r.content);
    if (r.is_error) {
      key("is_error");
      out_ += *r.is_error ? "true" : "false";
    }
    text("tool_use_id", r.tool_use_id);
    text("type", "tool_result");
    out_ += '}';
  }

  void system_block(const SystemBlock& b) {
    out_ += '{';
    if (b.cache_control) {
      key("cache_control");
      out_ += '{';
      text("type", b.cache_control->type);
      out_ += '}';
    }
    text("text", b.text);
    text("type", b.type);
    out_ += '}';
  }

  std::string& out_;
  Sha256* hasher_;
  std::size_t hashed_ = 0;  // how much of `out_` the hasher has had
};

// What the members hold besides their text, so the body is allocated once.
std::size_t estimated_size(const TurnRequestRef& r) {
  std::size_t n = 256;
  for (const auto& b : r.system) n += b.text.size() + 64;
  for (const auto& m : r.messages) {
    if (const auto* plain = std::get_if<std::string>(&m.content)) {
      n += plain->size() + 48;
      continue;
    }
    for (const auto& b : std::get<std::vector<ContentBlock>>(m.content)) {
      if (const auto* t = std::get_if<TextBlock>(&b)) n += t->text.size() + 32;
      else if (const auto* u = std::get_if<ToolUseBlock>(&b)) n += u->id.size() + u->name.size() + 128;
      else n += std::get<ToolResultBlock>(b).content.size() + 96;
    }
  }
  for (const auto& t : r.tools) n += t.name.size() + t.description.size() + 256;
  return n + n / 8;
}

}  // namespace

// Any earlier text is cleared first, because `tool` would otherwise copy it back and ignore the
// current fields. Copies of the returned definition share the one constant string.
ToolDef written_once(ToolDef def) {
  def.written.reset();
  std::string text;
  text.reserve(def.name.size() + def.description.size() + 256);
  TurnWriter(text, nullptr).tool(def);
  def.written = std::make_shared<const std::string>(std::move(text));
  return def;
}

// A kept text is reused only if the whole message at that place is equal, so an edited message is
// written again and replaces its slot. A place just past the end adds a slot; one further on is
// written but not kept, so the slots have no gaps. The lock is held while writing, so callers
// sharing a store take turns.
void MessageTexts::append(std::string& out, std::size_t at, const Message& m) {
  std::lock_guard lock(mu_);
  if (at < kept_.size() && kept_[at].message == m) {
    out += kept_[at].text;
    return;
  }
  // `out` already holds the earlier part of the body, so the length before writing marks where
  // this message's text begins.
  const std::size_t from = out.size();
  TurnWriter(out, nullptr).message(m);
  Kept k{m, out.substr(from)};
  if (at < kept_.size()) kept_[at] = std::move(k);
  else if (at == kept_.size()) kept_.push_back(std::move(k));
}

// Only ever shortens the store; a count at or above its size changes nothing.
void MessageTexts::keep_first(std::size_t count) {
  std::lock_guard lock(mu_);
  if (kept_.size() > count) kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(count), kept_.end());
}

std::string write_turn_body(const TurnRequestRef& request, const std::optional<UiEvent>& ui_event) {
  std::string out;
  try {
    out.reserve(estimated_size(request));
    TurnWriter(out, nullptr).request(request, ui_event);
  } catch (const std::exception& e) {
    // Library and allocation failures reach the caller as `Error` with their own message, and the
    // half-written text is discarded.
    throw Error(e.what());
  }
  return out;
}

HashedBody write_hashed_turn_body(const TurnRequestRef& request, const std::optional<UiEvent>& ui_event) {
  HashedBody body;
  try {
    body.bytes.reserve(estimated_size(request));
    Sha256 hasher;
    TurnWriter writer(body.bytes, &hasher);
    writer.request(request, ui_event);
    // This must come after `request` and before `finish_hex`. The last stretch, such as the model
    // and system text, is usually too short to have been handed over, and a body whose pieces all
    // stayed under `kHashPiece` would otherwise be hashed as empty text.
    writer.finish_hashing();
    body.sha256_hex = hasher.finish_hex();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  return body;
}

std::string write_turn_body(const ApiRequest& request, const std::optional<UiEvent>& ui_event) {
  // The fields are matched by position, so their order must follow `TurnRequestRef`. No message
  // store is passed.
  return write_turn_body(TurnRequestRef{request.model, request.max_tokens, request.system, request.messages,
                                        request.tools, request.machine_context},
                         ui_event);
}

// Uses the ordered tree, so the members appear in the order `request_j` pushes them, beginning
// with `model`, and not sorted as in a turn body.
std::string write_meta_body(const ApiRequest& request) { return write_compact(to_j<ojson>(request)); }

Response read_response(std::string_view body) {
  const json v = parse_strict(body);
  if (!v.is_object()) throw Error("the reply is not a JSON object");
  // `content` is the only member a reply must have. The reference points into `v`, which stays
  // alive until the blocks are read.
  const json& content = required(v, "content", "a reply");
  if (!content.is_array()) throw Error("\"content\" is not an array");
  Response r;
  r.content.reserve(content.size());
  for (const auto& b : content) r.content.push_back(read_block(b));
  r.id = optional_text(v, "id");
  r.type = optional_text(v, "type");
  r.role = optional_text(v, "role");
  r.model = nullable_text(v, "model");
  r.stop_reason = nullable_text(v, "stop_reason");
  // A reply without `usage` keeps the record's default counts, but a null `usage` is an error
  // because it is not an object.
  if (auto it = v.find("usage"); it != v.end()) {
    if (!it->is_object()) throw Error("\"usage\" is not an object");
    r.usage.input_tokens = count_of(*it, "input_tokens");
    r.usage.output_tokens = count_of(*it, "output_tokens");
  }
  return r;
}

// Known blocks go through the same template as request blocks, so a tool call in a reply looks the
// same as one in the history.
ojson response_block_json(const ResponseBlock& b) {
  if (const auto* t = std::get_if<TextBlock>(&b)) return content_block_ojson(*t);
  if (const auto* u = std::get_if<ToolUseBlock>(&b)) return content_block_ojson(*u);
  // The single inner pair, beginning with a string, makes the library build an object and not an
  // array.
  return ojson{{"type", "Unknown"}};
}

// Keys keep the order of these statements, with `type` before `role` and `model`. An absent model
// or stop reason is written as null, so the keys are always present.
ojson response_json(const Response& r) {
  ojson j = ojson::object();
  ojson blocks = ojson::array();
  for (const auto& b : r.content) blocks.push_back(response_block_json(b));
  j["content"] = std::move(blocks);
  j["id"] = r.id;
  j["type"] = r.type;
  j["role"] = r.role;
  j["model"] = r.model ? ojson(*r.model) : ojson(nullptr);
  j["stop_reason"] = r.stop_reason ? ojson(*r.stop_reason) : ojson(nullptr);
  ojson usage = ojson::object();
  usage["input_tokens"] = r.usage.input_tokens;
  usage["output_tokens"] = r.usage.output_tokens;
  j["usage"] = std::move(usage);
  return j;
}

// Holds the same members as `response_json` but in sorted order, so a member added to one belongs
// in the other. The reserved 160 bytes are only a starting size.
std::string sorted_response_text(const Response& r) {
  std::string out;
  out.reserve(160);
  TurnWriter(out, nullptr).response(r);
  return out;
}

// Gives one block without a cache mark, so `cache_control` is left out when it is written.
std::vector<SystemBlock> system_text(std::string text) {
  return {SystemBlock{std::move(text), "text", std::nullopt}};
}

}  // namespace tolk::model_wire
