#pragma once
// The view protocol, version "1": validation and normalisation of `ui_view` input into the
// view payload. The `intent` fixes the card's shape: `complete` and `verify_outcome` go to
// view_outcome.hpp; `inform`, `propose_action` and `request_input` are composed from display
// blocks and up to three action buttons, checked here.
//
// Lenient in shape (unknown keys dropped, fields of other intents ignored, ids filled in),
// strict on meaning: a vocabulary value, a limit or a protocol rule broken ends the call with
// one message written for the model (a tolk::Error without context); no partial payload.
// Every function is pure: the same input gives the same bytes or the same message.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk::cards {

inline constexpr std::string_view VIEW_PROTOCOL_VERSION = "1";

// Vocabulary lists: a value matches only byte for byte; messages list members in this order.
inline constexpr std::array<std::string_view, 5> INTENTS = {
    "inform", "propose_action", "request_input", "verify_outcome", "complete"};
inline constexpr std::array<std::string_view, 5> BLOCK_TYPES = {"markdown", "status", "metric",
                                                                "steps", "choices"};
inline constexpr std::array<std::string_view, 5> STATUS_STATES = {"checking", "healthy", "degraded",
                                                                  "failed", "unknown"};
inline constexpr std::array<std::string_view, 4> TONES = {"good", "warn", "bad", "neutral"};
inline constexpr std::array<std::string_view, 3> STEP_STATUSES = {"pending", "active", "done"};
inline constexpr std::array<std::string_view, 2> ACTION_TYPES = {"run_action", "verify"};
inline constexpr std::array<std::string_view, 2> RUN_MODES = {"RUN_STEP", "WAIT_FOR_USER"};
inline constexpr std::array<std::string_view, 3> RESULTS = {"resolved", "unresolved",
                                                            "not_applicable"};

// The readings the application keeps updating on a card, and the block kind each feeds.
enum class LiveFeeds { Metric, Status };
struct LiveSource {
  std::string_view id;
  std::optional<std::string_view> unit;
  LiveFeeds feeds;
};
inline constexpr std::array<LiveSource, 5> LIVE_SOURCES = {{
    {"cpu.load_pct", "%", LiveFeeds::Metric},
    {"mem.used_pct", "%", LiveFeeds::Metric},
    {"disk.free_pct", "%", LiveFeeds::Metric},
    {"mem.pressure", std::nullopt, LiveFeeds::Status},
    {"disk.health", std::nullopt, LiveFeeds::Status},
}};

// The limits the validator enforces (characters of the trimmed text). Several are looser
// than what the schemas tell the model; these are the ones that hold.
struct ViewLimits {
  static constexpr std::size_t kMaxBlocks = 8;
  static constexpr std::size_t kMaxActions = 3;
  static constexpr std::size_t kMaxSteps = 6;
  static constexpr std::size_t kMinOptions = 2;
  static constexpr std::size_t kMaxOptions = 8;
  static constexpr std::size_t kId = 40;
  static constexpr std::size_t kMarkdownText = 2000;
  static constexpr std::size_t kLabel = 60;  // status, metric, tile, outcome and action labels
  static constexpr std::size_t kValue = 24;
  static constexpr std::size_t kUnit = 8;
  static constexpr std::size_t kSub = 100;
  static constexpr std::size_t kStepLabel = 160;
  static constexpr std::size_t kStepDetail = 200;
  static constexpr std::size_t kQuestion = 320;
  static constexpr std::size_t kOptionLabel = 80;
  static constexpr std::size_t kOptionDescription = 160;
  static constexpr std::size_t kSymptom = 80;
  static constexpr std::size_t kMaxEvidence = 6;
};

// The whole `ui_view` input (HTML references already decoded) to the payload's compact JSON.
[[nodiscard]] std::string view_payload_from_input(const json& input);

// The text rule every free-text field passes: absent or null is "missing {key}" when
// required, else nothing; not a string; trimmed empty ("must not be empty" when required);
// more than `limit` characters; a refused fragment ("javascript:", "<script", "<iframe",
// "data:text/html", in any case). The result is the trimmed text, case unchanged.
[[nodiscard]] std::optional<std::string> text_field(const json& object, std::string_view key,
                                                    std::size_t limit, bool required);

// Throws "{field} must be one of {members}; got {value quoted}" unless `value` is a member.
void one_of(std::string_view value, std::span<const std::string_view> list, std::string_view field);

// One block at `position` (from 0); `ids` is the view's block id list, which it extends.
[[nodiscard]] json validate_block(const json& block, std::size_t position,
                                  std::vector<std::string>& ids);
// The single-key shorthand: {"status":"Wi-Fi","state":"healthy"} reads as a status block
// labelled Wi-Fi. Nothing unless exactly one block-type key holds text (never "steps").
[[nodiscard]] std::optional<json> type_from_key(const json& block);
[[nodiscard]] const LiveSource* find_live_source(std::string_view id);
// One action at `position`; `ids` is the view's action id list (separate from block ids).
[[nodiscard]] json validate_action(const json& action, std::size_t position,
                                   std::vector<std::string>& ids);

// A JSON number's own text ("42", "3.5", "2.0"); shared with the evidence tiles.
[[nodiscard]] std::string number_text(const json& number);

}  // namespace tolk::cards
