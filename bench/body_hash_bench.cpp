// The integrity hash of a turn body, in one run: libsodium's SHA-256 (what the program used
// before) against OpenSSL's, over a normal turn's body (47 KB) and a long session's (907 KB);
// and a turn body written and then hashed in a second pass against one hashed as it is
// written. Prints the medians and their ratios.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "model_wire/types.hpp"

namespace {

using namespace tolk;
using namespace tolk::model_wire;

double median_micros(const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  const auto end = Clock::now() + std::chrono::milliseconds(400);
  while (times.size() < 20 || (Clock::now() < end && times.size() < 20'000)) {
    const auto t0 = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A session of `messages` messages with tool calls and results, and 40 tools.
ApiRequest turn(int messages) {
  ApiRequest r;
  r.model = "tolk-turn";
  r.max_tokens = 16384;
  r.system = {SystemBlock{std::string(6000, 's'), "text", CacheControl{"ephemeral"}}};
  r.messages.push_back(Message{"user", std::string("My Mac has been very slow since this morning \u2014 why?")});
  for (int i = 0; static_cast<int>(r.messages.size()) < messages; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    r.messages.push_back(
        Message{"assistant", std::vector<ContentBlock>{TextBlock{"Let me look at the memory next."},
                                                       ToolUseBlock{id, "tool_1", json{{"limit", 15}}}}});
    r.messages.push_back(
        Message{"user", std::vector<ContentBlock>{ToolResultBlock{id, std::string(1500, 'r'), std::nullopt}}});
  }
  for (int i = 0; i < 40; ++i)
    r.tools.push_back(ToolDef{"tool_" + std::to_string(i), std::string(300, 'd'),
                              json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}});
  return r;
}

std::string sodium_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  for (int messages : {25, 600}) {
    const ApiRequest r = turn(messages);
    const TurnRequestRef ref{r.model, r.max_tokens, r.system, r.messages, r.tools, r.machine_context};
    const std::string body = write_turn_body(r, std::nullopt);
    std::string sink;
    const double sodium = median_micros([&] { sink = sodium_hex(body); });
    const double openssl = median_micros([&] { sink = sha256_hex(body); });
    const double two_passes = median_micros([&] {
      const std::string b = write_turn_body(ref, std::nullopt);
      sink = sodium_hex(b);
    });
    const double one_pass = median_micros([&] { sink = write_hashed_turn_body(ref, std::nullopt).sha256_hex; });
    std::printf("body of %zu bytes (%d messages)\n", body.size(), messages);
    std::printf("  SHA-256, libsodium %9.1f us, OpenSSL %9.1f us, libsodium / OpenSSL %5.2f\n", sodium, openssl,
                sodium / openssl);
    std::printf("  written, then hashed by libsodium %9.1f us; hashed while written %9.1f us; ratio %5.2f\n",
                two_passes, one_pass, two_passes / one_pass);
  }
  return 0;
}
