// tolk-devserver: the stand-in backend for development runs.
//   tolk-devserver [--port N] [--db PATH]
// Listens on 127.0.0.1 only (port 8788 by default, where the application's development
// origin points) and keeps its state in the SQLite file PATH ("tolk-devserver.db" in the
// current folder by default). Sign-in links are printed here instead of being e-mailed.
// Model requests are answered by the built-in rule-based model, or forwarded to a real
// Messages-API endpoint when TOLK_DEVSERVER_UPSTREAM_URL, TOLK_DEVSERVER_UPSTREAM_KEY and
// TOLK_DEVSERVER_MODEL_TURN (optionally TOLK_DEVSERVER_MODEL_META) are set.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "devserver/server.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tolk-devserver [--port N] [--db PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tolk::devserver::DevServerOptions options;
  options.port = 8788;
  options.db_path = "tolk-devserver.db";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return usage();
      options.port = static_cast<int>(p);
    } else if (arg == "--db" && i + 1 < argc) {
      options.db_path = argv[++i];
    } else {
      return usage();
    }
  }

  // Quit on SIGINT/SIGTERM: the signals are taken by a thread of our own, never by a handler.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  try {
    options.upstream = tolk::devserver::upstream_from_env();
    tolk::devserver::DevServer server(options);
    server.start();
    std::printf("[devserver] listening on %s (state in %s)\n", server.base_url().c_str(),
                options.db_path.string().c_str());
    if (options.upstream) {
      std::printf("[devserver] model requests go to %s (turn model %s, meta model %s)\n",
                  options.upstream->url.c_str(), options.upstream->turn_model.c_str(),
                  options.upstream->meta_model.c_str());
    } else {
      std::printf("[devserver] model requests are answered by the built-in model\n");
    }
    std::printf("[devserver] fleet dashboard admin page: %s/admin/fleet\n", server.base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&quit, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[devserver] %s\n", e.what());
    return 1;
  }
  return 0;
}
