// What one conversation turn costs the program itself: everything `Orchestrator::send_message`
// does around the model request (the turn guard's marker and session_end event, the policy
// and prompt, the machine payload, the tool definitions, the history as it is sent, the
// model client, the trace row, the reply's history entry and the ending). The stand-in
// backend on the loopback answers at once from its script, so the model's time is nil; the
// turn calls no tool. It is measured against a bare libcurl POST of a body of the same size
// to the same endpoint, read into a string and nothing more. The two alternate one by one, so
// each request, the turn's and the bare one, reaches a stand-in that has just been idle for
// the other's local work: run back to back, the bare requests found the loopback path and the
// stand-in's thread still awake, an advantage a turn's own request never has. Drift hits both
// alike; the medians and their ratio come from this one run.
#include <curl/curl.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/orchestrator.hpp"
#include "bench/bare_post.hpp"
#include "consumer/event_outbox.hpp"
#include "core/env.hpp"
#include "devserver/server.hpp"
#include "journal/db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolk;
using Steady = std::chrono::steady_clock;

constexpr int kRounds = 20;
constexpr int kTurnsPerRound = 25;
// The history before the turn's own message; a first argument sets another length, to see
// how the cost grows with it.
int g_messages = 24;
constexpr int kTools = 40;

class BenchTool final : public tools::Tool {
 public:
  explicit BenchTool(int i)
      : name_("tool_" + std::to_string(i)),
        description_("Inspects one part of the machine. " + std::string(260, 'd')) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json input_schema() const override {
    return {{"type", "object"},
            {"properties", {{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}, {"minimum", 1}}}}}};
  }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json&) const override { return {}; }

 private:
  std::string name_;
  std::string description_;
};

// A well-used session: text, tool calls and their results.
std::vector<agent::model::Message> history() {
  using namespace agent::model;
  std::vector<Message> m{Message{"user", std::string("My Mac has been very slow since this morning \u2014 why?")}};
  for (int i = 0; m.size() < static_cast<std::size_t>(g_messages); ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    m.push_back(Message{"assistant", std::vector<ContentBlock>{TextBlock{"Let me look at the memory pressure next."},
                                                               ToolUseBlock{id, "tool_1", json{{"limit", 15}}}}});
    m.push_back(Message{"user", std::vector<ContentBlock>{ToolResultBlock{id, std::string(1500, 'r'), std::nullopt}}});
  }
  m.push_back(Message{"assistant", std::string("The fans spin up when memory runs short.")});
  return m;
}

class NoEvents final : public harness::EventSink {
 public:
  bool emit(std::string_view, const json&) override { return true; }
  void emit_debug(std::string_view, std::string_view, json) override {}
};

// The calling thread's processor time, user and kernel, in microseconds.
double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The medians of one turn and one bare round trip with the data directory under `parent`.
int measure(const fs::path& parent, const char* label) {
  std::string tmpl = (parent / "tolk-turn-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  int code = 0;
  {
    devserver::DevServerOptions options;
    options.db_path = dir / "devserver.db";
    options.console = [](const std::string&) {};
    devserver::DevServer server(options);
    server.start();
    ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"TOLK_CONSUMER_URL", server.base_url()},
                                                                    {"TOLK_API_URL", std::nullopt},
                                                                    {"TOLK_MODEL", std::nullopt},
                                                                    {"TOLK_TIMEOUT", std::nullopt}});

    auto router = std::make_shared<harness::ToolRouter>();
    for (int i = 0; i < kTools; ++i) router->register_tool(std::make_unique<BenchTool>(i));
    auto facts = agent::startup_facts::shared();
    {
      TaskPool pool(1);
      agent::model::MachineContextPayload payload;
      payload.machine.platform = "macos";
      payload.machine.os_version = "macOS 14.5";
      (void)facts->get(pool, [payload] {
        return agent::StartupFacts{"macOS 14.5 on a MacBook Air, 16 GB\n" + std::string(800, 'm'), payload};
      });
    }
    auto db = std::make_shared<journal::SharedDb>(journal::init_db((data / "journal.db").string()));
    agent::Orchestrator orchestrator(
        agent::model::LlmClient::with_auth(consumer::AuthMode::device(server.base_url(), "bench-device", std::nullopt)),
        router, facts, std::make_shared<harness::PendingApprovals>(), db, data / "knowledge");
    const std::string session = orchestrator.create_session();
    const auto base_history = history();
    const std::string answer = R"({"content":[{"type":"text","text":"Safari is using most of the memory."}],)"
                               R"("stop_reason":"end_turn","usage":{"input_tokens":9000,"output_tokens":12}})";
    NoEvents events;
    auto one_turn = [&] {
      orchestrator.find_session(session)->messages = base_history;
      server.model().script({200, answer});
      if (orchestrator.send_message(session, "And the fans are loud too.", events, std::nullopt).empty()) code = 1;
    };
    one_turn();  // fetches and caches the policy, opens the connection
    const auto requests = server.model().requests();
    if (requests.empty()) {
      std::fprintf(stderr, "the turn sent no request\n");
      return 1;
    }
    const std::string body = requests.back().body;
    server.model().clear_requests();
    tolk::bench::BarePost bare(orchestrator.llm().api_url(), body);

    // Besides the time each takes, the processor time of this thread: a turn that waits
    // less than it computes is cut by computing less.
    std::vector<double> turn_us, bare_us, turn_cpu_us, bare_cpu_us;
    std::error_code ec;
    auto timed = [](auto&& f, std::vector<double>& cpu) {
      const double cpu_start = thread_cpu_us();
      auto start = Steady::now();
      f();
      const double took = std::chrono::duration<double, std::micro>(Steady::now() - start).count();
      cpu.push_back(thread_cpu_us() - cpu_start);
      return took;
    };
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kTurnsPerRound; ++i) {
        orchestrator.find_session(session)->messages = base_history;
        // The application's flusher keeps the outbox short; here the turn's own event is the
        // only one waiting.
        fs::remove(data / consumer::event_outbox::kOutboxFile, ec);
        server.model().script({200, answer});
        turn_us.push_back(timed([&] {
          if (orchestrator.send_message(session, "And the fans are loud too.", events, std::nullopt).empty()) code = 1;
        }, turn_cpu_us));
        server.model().script({200, answer});
        bare_us.push_back(timed([&] {
          if (bare.post() != 200) code = 1;
        }, bare_cpu_us));
      }
      server.model().clear_requests();
    }
    const double t = median(turn_us), b = median(bare_us);
    std::printf("%s\nturn: request body %zu bytes, %zu messages, %d tools; %d turns and %d bare round trips\n", label,
                body.size(), base_history.size() + 1, kTools, kRounds * kTurnsPerRound, kRounds * kTurnsPerRound);
    std::printf("one turn (median):                  %9.1f us\n", t);
    std::printf("bare round trip, same size (median): %8.1f us\n", b);
    std::printf("turn's own cost:                    %9.1f us\n", t - b);
    std::printf("ratio turn / bare round trip:       %9.2f\n", t / b);
    std::printf("processor time of this thread (median): turn %.1f us, bare round trip %.1f us\n",
                median(turn_cpu_us), median(bare_cpu_us));
    server.stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (code != 0) std::fprintf(stderr, "some turns or requests failed\n");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_messages = std::max(2, std::atoi(argv[1]));
  // As the application's own entry does: large bodies stay with the process between turns.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // On the disk the turn's durable writes (the trace row, the turn marker, the event outbox)
  // go through the file system's journal; in memory only the program's own work is left.
  int code = measure(fs::temp_directory_path(), "data directory on disk:");
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) code |= measure("/dev/shm", "\ndata directory in memory (/dev/shm):");
  curl_global_cleanup();
  return code;
}
