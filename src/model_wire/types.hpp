#pragma once
// The records that travel between the program and the backend's "/v1/messages" on every
// model call, with their two writers and the reply reader.
//
// Two writers, two key orders:
//  - a turn body (`write_turn_body`) is a JSON tree whose every object keeps its keys sorted,
//    at every depth, with the card interaction under "ui_event";
//  - a meta body (`write_meta_body`) is written directly, keys in declaration order.
// Both are compact UTF-8 with non-ASCII characters written as they are; the bytes they give
// are exactly the bytes whose length and SHA-256 go into the integrity headers.
//
// The reader (`read_response`) is strict: a key twice, a missing `content`, a block without
// "type" or a known block without its required keys makes the whole reply unreadable. Block
// types the program does not know are kept, in place, as `UnknownBlock`.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "machine/machine_context.hpp"
#include "machine/system_snapshot.hpp"

namespace tolk::model_wire {

// ---- System blocks ----

// The prompt-cache marker; its one field is always "ephemeral".
struct CacheControl {
  std::string type = "ephemeral";
  bool operator==(const CacheControl&) const = default;
};

struct SystemBlock {
  std::string text;
  std::string type = "text";  // always "text"
  std::optional<CacheControl> cache_control;
  bool operator==(const SystemBlock&) const = default;
};

// ---- The machine context that travels with a turn ----

// The per-turn part of the machine context: date and uptime.
struct TurnFacts {
  std::optional<std::string> uptime;  // absent when the uptime could not be read
  std::string today;                  // "%Y-%m-%d (%A)"
  bool operator==(const TurnFacts&) const = default;
};

// What started a turn. The one kind is an onboarding scan, written as
// {"kind":"onboarding_scan","findings":…}.
struct OnboardingScanOrigin {
  std::string findings;
  bool operator==(const OnboardingScanOrigin&) const = default;
};

// Written into the request member `machine_context`. A plain value: copies are deep. Absent
// members are left out of the JSON, never written as null.
struct MachineContextPayload {
  std::uint32_t schema = 1;
  machine::MachineFacts machine;
  machine::SnapshotFacts snapshot;
  std::optional<std::string> locale;
  std::optional<OnboardingScanOrigin> origin;
  std::optional<TurnFacts> turn;
  // The playbook catalogue's provenance, as its own JSON object.
  std::optional<json> playbooks;
  bool operator==(const MachineContextPayload&) const = default;
};

// ---- Request ----

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};

struct ToolUseBlock {
  std::string id;
  std::string name;
  json input;
  bool operator==(const ToolUseBlock&) const = default;
};

struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  std::optional<bool> is_error;  // left out of the JSON when not set
  bool operator==(const ToolResultBlock&) const = default;
};

// A request-side content block: "text", "tool_use" or "tool_result".
using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock>;

// Plain text (a JSON string) or a list of blocks (a JSON array); written without a tag.
using MessageContent = std::variant<std::string, std::vector<ContentBlock>>;

struct Message {
  std::string role;  // "user" or "assistant"
  MessageContent content;
  bool operator==(const Message&) const = default;
};

struct ToolDef {
  std::string name;
  std::string description;
  json input_schema;  // a JSON Schema object
  // The definition as a turn body writes it, when `written_once` has written it: a shared
  // list is sent with every turn and never changes. Copies keep it; whoever changes a field
  // of a definition that has it calls `written_once` again. Not part of the value.
  std::shared_ptr<const std::string> written = nullptr;
  bool operator==(const ToolDef& o) const {
    return name == o.name && description == o.description && input_schema == o.input_schema;
  }
};

// `def` with its body text written from its fields as they are now.
[[nodiscard]] ToolDef written_once(ToolDef def);

// A user interaction with a card, carried with a turn under "ui_event".
struct UiEvent {
  std::string type;
  std::optional<std::string> target;
  std::optional<json> value;

  // type "action", neither target nor value.
  static UiEvent action() { return UiEvent{"action", std::nullopt, std::nullopt}; }
  bool operator==(const UiEvent&) const = default;
};

struct ApiRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<SystemBlock> system;     // always written
  std::vector<Message> messages;       // always written
  std::vector<ToolDef> tools;          // left out when empty
  std::optional<MachineContextPayload> machine_context;  // left out when absent
  bool operator==(const ApiRequest&) const = default;
};

// ---- Reply ----

// A reply block of a type the program does not read (for example a thinking block).
struct UnknownBlock {
  bool operator==(const UnknownBlock&) const = default;
};

using ResponseBlock = std::variant<TextBlock, ToolUseBlock, UnknownBlock>;

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct Response {
  std::vector<ResponseBlock> content;
  std::string id;
  std::string type;
  std::string role;
  std::optional<std::string> model;
  std::optional<std::string> stop_reason;
  Usage usage;
  bool operator==(const Response&) const = default;
};

// ---- JSON forms ----
// `json` gives the sorted tree of a turn body; `ojson` gives declaration order (the direct
// writer). Both carry the same members.

void to_json(json& j, const CacheControl& c);
void to_json(ojson& j, const CacheControl& c);
void to_json(json& j, const SystemBlock& b);
void to_json(ojson& j, const SystemBlock& b);
void to_json(json& j, const TurnFacts& t);
void to_json(ojson& j, const TurnFacts& t);
void to_json(json& j, const OnboardingScanOrigin& o);
void to_json(ojson& j, const OnboardingScanOrigin& o);
void to_json(json& j, const MachineContextPayload& p);
void to_json(ojson& j, const MachineContextPayload& p);
void to_json(json& j, const Message& m);
void to_json(ojson& j, const Message& m);
void to_json(json& j, const ToolDef& t);
void to_json(ojson& j, const ToolDef& t);
void to_json(json& j, const UiEvent& e);
void to_json(ojson& j, const UiEvent& e);
void to_json(json& j, const ApiRequest& r);
void to_json(ojson& j, const ApiRequest& r);
// A block as one JSON object ("type" first in `ojson`).
json content_block_json(const ContentBlock& b);
ojson content_block_ojson(const ContentBlock& b);

// The body text of each history message a conversation last sent, by position, so that a
// turn appends what it sent before instead of writing it again. A text is used only for a
// message equal to the one it was written from; any other is written and kept in its place.
class MessageTexts {
 public:
  // `m`'s text as the `at`-th message, appended to `out`.
  void append(std::string& out, std::size_t at, const Message& m);
  // Forgets the positions from `count` on.
  void keep_first(std::size_t count);

 private:
  struct Kept {
    Message message;
    std::string text;
  };
  std::mutex mu_;  // a conversation's turns may be written from several threads
  std::vector<Kept> kept_;
};

// The members of a turn request where the caller already holds them: a turn's history and
// tool list are written from where they are, never copied into an `ApiRequest`.
struct TurnRequestRef {
  std::string_view model;
  std::uint32_t max_tokens = 0;
  const std::vector<SystemBlock>& system;
  const std::vector<Message>& messages;
  const std::vector<ToolDef>& tools;  // left out when empty
  const std::optional<MachineContextPayload>& machine_context;
  MessageTexts* message_texts = nullptr;  // the conversation's, when it keeps them
};

// A turn body: the sorted tree of `request`, with `ui_event` inserted at the top level
// (replacing any member of that name). Written straight to text, record by record, in the
// key order the tree would have. Throws tolk::Error when it cannot be written.
[[nodiscard]] std::string write_turn_body(const TurnRequestRef& request, const std::optional<UiEvent>& ui_event);
[[nodiscard]] std::string write_turn_body(const ApiRequest& request, const std::optional<UiEvent>& ui_event);

// A body and the SHA-256 of exactly those bytes (64 lower-case hex digits).
struct HashedBody {
  std::string bytes;
  std::string sha256_hex;
};
// The same bytes as `write_turn_body`, hashed piece by piece while they are written, so the
// body is not read a second time for its integrity header.
[[nodiscard]] HashedBody write_hashed_turn_body(const TurnRequestRef& request, const std::optional<UiEvent>& ui_event);

// A meta body: `request` written in declaration order. Throws tolk::Error when it cannot be
// written.
[[nodiscard]] std::string write_meta_body(const ApiRequest& request);

// Reads a whole reply body. Throws tolk::Error naming what made it unreadable.
[[nodiscard]] Response read_response(std::string_view body);

// A reply written back out, for traces: keys in reply order, absent `model` and
// `stop_reason` as null, an unknown block as {"type":"Unknown"}.
ojson response_json(const Response& r);
ojson response_block_json(const ResponseBlock& b);
// The compact text of `response_json(r)` read into a `json`, its keys in ascending order,
// written without building either tree: every reply's trace row holds it.
std::string sorted_response_text(const Response& r);

// The system list of a meta call: one text block, no cache control.
std::vector<SystemBlock> system_text(std::string text);

}  // namespace tolk::model_wire
