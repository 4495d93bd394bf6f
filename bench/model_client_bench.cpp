// What the model client itself costs per turn request: writing the sorted body, hashing it,
// the headers, sending, and reading the reply into a Response. It is measured against a bare
// libcurl POST of the same bytes, with the same headers, to the same loopback stand-in
// backend (the devserver, in this process), reading the reply into a string and nothing
// more. Both keep their connection between requests. Rounds alternate between the two so
// drift hits both alike; the medians and their ratio come from this one run.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/model/llm_client.hpp"
#include "bench/bare_post.hpp"
#include "core/env.hpp"
#include "core/ids.hpp"
#include "devserver/server.hpp"

namespace {

namespace fs = std::filesystem;
using tolk::bench::BarePost;
using namespace tolk;
using namespace tolk::agent::model;
using Steady = std::chrono::steady_clock;

constexpr int kRounds = 20;
constexpr int kRequestsPerRound = 50;
constexpr int kMessages = 24;
constexpr int kTools = 40;

// A turn of a well-used session: a long static prompt, a history of text, tool calls and
// tool results, the tool list and the machine context.
struct Turn {
  std::vector<SystemBlock> system;
  std::vector<Message> messages;
  std::vector<ToolDef> tools;
  MachineContextPayload machine;
};

Turn realistic_turn() {
  Turn t;
  t.system = {SystemBlock{std::string(8000, 'p'), "text", CacheControl{}},
              SystemBlock{"\n\n## Current System\nmacOS 14.5, 16 GB, Apple M2\nToday: 2024-06-11 (Tuesday)", "text",
                          std::nullopt}};
  for (int i = 0; i < kMessages / 2; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    t.messages.push_back(Message{"user", std::vector<ContentBlock>{
                                             ToolResultBlock{id, std::string(1500, 'r'), std::nullopt}}});
    t.messages.push_back(Message{"assistant", std::vector<ContentBlock>{
                                                  TextBlock{"Let me look at the memory pressure next."},
                                                  ToolUseBlock{id, "mac_process_list",
                                                               json{{"sort_by", "memory"}, {"limit", 15}}}}});
  }
  t.messages.front() = Message{"user", std::string("My Mac has been very slow since this morning \u2014 why?")};
  t.messages.push_back(Message{"user", std::string("And the fans are loud too.")});
  for (int i = 0; i < kTools; ++i) {
    t.tools.push_back(ToolDef{"tool_" + std::to_string(i), std::string(300, 'd'),
                              json{{"type", "object"},
                                   {"properties", {{"path", {{"type", "string"}, {"description", "A path."}}},
                                                   {"limit", {{"type", "integer"}, {"minimum", 1}}}}},
                                   {"required", json::array()}}});
  }
  t.machine.machine.platform = "macos";
  t.machine.machine.arch = "aarch64";
  t.machine.machine.os_version = "macOS 14.5";
  t.machine.snapshot.uptime = "3 days";
  t.machine.turn = TurnFacts{"3 days", "2024-06-11 (Tuesday)"};
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string tmpl = (fs::temp_directory_path() / "tolk-model-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  int code = 0;
  {
    ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"TOLK_API_URL", std::nullopt}, {"TOLK_MODEL", std::nullopt}, {"TOLK_TEST", std::nullopt},
                   {"TOLK_TIMEOUT", std::nullopt}});
    devserver::DevServerOptions options;
    options.db_path = dir / "devserver.db";
    options.console = [](const std::string&) {};
    devserver::DevServer server(options);
    server.start();

    const Turn turn = realistic_turn();
    auto client = LlmClient::with_auth(AuthMode::device(server.base_url(), "bench-device", std::nullopt));
    ApiRequest same;
    same.model = effective_model();
    same.max_tokens = kTurnMaxTokens;
    same.system = turn.system;
    same.messages = turn.messages;
    same.tools = turn.tools;
    same.machine_context = turn.machine;
    const std::string body = write_turn_body(same, std::nullopt);
    BarePost bare(client.api_url(), body);

    std::vector<double> client_us, bare_us;
    auto timed = [](auto&& f) {
      auto start = Steady::now();
      f();
      return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
    };
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kRequestsPerRound; ++i) {
        client_us.push_back(timed([&] {
          Response r = client.send_message(turn.system, turn.messages, turn.tools, "bench", std::nullopt,
                                           std::nullopt, turn.machine);
          if (r.content.empty()) code = 1;
        }));
      }
      for (int i = 0; i < kRequestsPerRound; ++i) {
        bare_us.push_back(timed([&] {
          if (bare.post() != 200) code = 1;
        }));
      }
    }
    // The body's share of the client's cost: the sorted tree, its text and its hash.
    std::vector<double> body_us;
    for (int i = 0; i < kRounds * kRequestsPerRound; ++i) {
      body_us.push_back(timed([&] {
        std::string written = write_turn_body(same, std::nullopt);
        if (body_sha256_hex(written).size() != 64) code = 1;
      }));
    }
    const double c = median(client_us), b = median(bare_us);
    std::printf("turn body: %zu bytes, %d messages, %d tools; %d requests each\n", body.size(), kMessages + 1,
                kTools, kRounds * kRequestsPerRound);
    std::printf("model client, per request (median):    %9.1f us\n", c);
    std::printf("bare libcurl POST, per request (median): %7.1f us\n", b);
    std::printf("client's own cost per request:          %8.1f us\n", c - b);
    std::printf("  of which body writing and hashing:    %8.1f us\n", median(body_us));
    std::printf("ratio client / bare:                    %8.2f\n", c / b);
    server.stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  curl_global_cleanup();
  if (code != 0) std::fprintf(stderr, "some requests failed\n");
  return code;
}
