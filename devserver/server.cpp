#include "devserver/server.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdio>

#include "core/error.hpp"
#include "devserver/http_util.hpp"

namespace tolk::devserver {

namespace {

// Reaches the loopback interface only: the stand-in never listens beyond this machine.
constexpr const char* kHost = "127.0.0.1";

Console stdout_console() {
  return [](const std::string& line) {
    std::printf("[devserver] %s\n", line.c_str());
    std::fflush(stdout);
  };
}

}  // namespace

const std::vector<RouteModule>& route_modules() {
  static const std::vector<RouteModule> modules{
      register_health_routes,
      register_auth_routes,
      register_device_routes,
      register_event_routes,
      register_update_routes,
      register_policy_routes,
      register_model_routes,
      register_knowledge_routes,
      register_content_routes,
      register_fleet_routes,
      register_playbook_routes,
  };
  return modules;
}

DevServer::DevServer(DevServerOptions options)
    : options_(std::move(options)),
      store_(options_.db_path),
      model_(options_.upstream),
      http_(std::make_unique<httplib::Server>()) {
  if (!options_.console) options_.console = stdout_console();
  // Answers go out at once: without this a small answer written in two pieces waits for the
  // client's delayed acknowledgement (some 40 ms on loopback).
  http_->set_tcp_nodelay(true);
  Console console = options_.console;
  // A failure inside a route answers with a fixed text: what went wrong inside (a database
  // error, a path) is for the console, never for the caller.
  http_->set_exception_handler([console](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    console(req.method + " " + req.path + " failed: " + what);
    reply_error(res, 500, "internal error");
  });
  http_->set_logger([console](const httplib::Request& req, const httplib::Response& res) {
    console(req.method + " " + req.path + " " + std::to_string(res.status));
  });
  Routes routes{*http_, store_, console, model_};
  for (RouteModule m : route_modules()) m(routes);
}

DevServer::~DevServer() { stop(); }

std::string DevServer::base_url() const {
  std::string url = "http://";
  url += kHost;
  url += ':';
  url += std::to_string(port_);
  return url;
}

void DevServer::start() {
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(kHost);
  } else {
    port_ = http_->bind_to_port(kHost, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) throw Error("could not listen on " + std::string(kHost) + ":" + std::to_string(options_.port));
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop that came before the loop started would be lost; wait until it runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!http_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DevServer::stop() {
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolk::devserver
