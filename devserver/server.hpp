#pragma once
// The stand-in backend: an HTTP server on 127.0.0.1 that answers the backend endpoints the
// application calls, with state in its own SQLite file. The sign-in link that the real
// backend would e-mail is printed on the server's console instead.
//
// Endpoints come in route modules (health, auth, device, events, update, model, fleet); a new area
// adds a `register_*_routes` function and one line in `route_modules()`.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "devserver/model_endpoint.hpp"
#include "devserver/store.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tolk::devserver {

// Lines for the person running the server ("[devserver] sign-in link for ...").
using Console = std::function<void(const std::string& line)>;

struct DevServerOptions {
  std::filesystem::path db_path;
  int port = 0;     // 0: any free port
  Console console;  // default: standard output
  // Where model requests are forwarded; none: the built-in model answers them.
  std::optional<UpstreamConfig> upstream;
};

// What a route module gets to register its endpoints.
struct Routes {
  httplib::Server& http;
  Store& store;
  Console console;
  ModelEndpoint& model;
};
using RouteModule = void (*)(Routes&);
const std::vector<RouteModule>& route_modules();

void register_health_routes(Routes& routes);
void register_auth_routes(Routes& routes);
void register_device_routes(Routes& routes);
void register_event_routes(Routes& routes);
void register_update_routes(Routes& routes);
void register_policy_routes(Routes& routes);
void register_model_routes(Routes& routes);
void register_knowledge_routes(Routes& routes);
void register_content_routes(Routes& routes);
void register_fleet_routes(Routes& routes);
void register_playbook_routes(Routes& routes);

// The application's shipped playbooks, which the stand-in catalogue serves.
std::filesystem::path shipped_playbooks_dir();

// The policy artifact shipped with the stand-in (devserver/policy/policy.json, built in).
std::string_view shipped_policy_text();
// That artifact with its tool lists cut down to the capabilities a build announced
// ("a,b,c"), keeping the file's order.
ojson tailored_policy(const std::string& caps_csv);

class DevServer {
 public:
  explicit DevServer(DevServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; returns once requests are taken.
  // Throws tolk::Error when the port cannot be bound.
  void start();
  void stop();

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  Store& store() { return store_; }
  // The model endpoint: its script and the requests it received.
  ModelEndpoint& model() { return model_; }

 private:
  DevServerOptions options_;
  Store store_;
  ModelEndpoint model_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tolk::devserver
