/*
 * Relays an application request to a model endpoint set in the environment. upstream_from_env
 * builds the UpstreamConfig once the URL, key and turn model are all there; forward then rewrites
 * the request with upstream_request, posts it with the key in a header and hands back a
 * RelayedReply. That reply carries either an open upstream response or a short JSON error written
 * here, so a caller has to look at upstream_body first.
 */
#include "devserver/model_upstream.hpp"

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"

namespace tolk::devserver {

namespace {

std::optional<std::string> setting(const char* name) {
  auto v = env_get_text(name);
  // An empty variable counts as unset, so a blank key is reported as missing rather than sent.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<UpstreamConfig> upstream_from_env() {
  auto url = setting("TOLK_DEVSERVER_UPSTREAM_URL");
  if (!url) return std::nullopt;
  UpstreamConfig c;
  c.url = *url;
  auto key = setting("TOLK_DEVSERVER_UPSTREAM_KEY");
  if (!key) throw Error("TOLK_DEVSERVER_UPSTREAM_URL is set but TOLK_DEVSERVER_UPSTREAM_KEY is not");
  c.key = *key;
  auto turn = setting("TOLK_DEVSERVER_MODEL_TURN");
  if (!turn) throw Error("TOLK_DEVSERVER_UPSTREAM_URL is set but TOLK_DEVSERVER_MODEL_TURN is not");
  c.turn_model = *turn;
  c.meta_model = setting("TOLK_DEVSERVER_MODEL_META").value_or(c.turn_model);
  return c;
}

json upstream_request(const json& request, const UpstreamConfig& config) {
  json out = request;
  const std::string model = request.value("model", "");
  if (model == "tolk-turn") {
    out["model"] = config.turn_model;
  } else if (model == "tolk-title" || model == "tolk-ping") {
    out["model"] = config.meta_model;
  }
  // Gathers the system prompt as a list, since only a list can take the extra blocks below: a text
  // prompt becomes one block, a list is kept and added to.
  json system = json::array();
  if (out.contains("system") && out["system"].is_array()) {
    system = out["system"];
  } else if (out.contains("system") && out["system"].is_string()) {
    system.push_back({{"type", "text"}, {"text", out["system"]}});
  }
  if (out.contains("machine_context")) {
    system.push_back({{"type", "text"}, {"text", "Machine context (JSON): " + to_compact(out["machine_context"])}});
    out.erase("machine_context");
  }
  if (out.contains("ui_event")) {
    system.push_back({{"type", "text"}, {"text", "Card interaction (JSON): " + to_compact(out["ui_event"])}});
    out.erase("ui_event");
  }
  // Written back only when there is a block to send, so a request with no system prompt and no
  // extras gets no system member.
  if (!system.empty()) out["system"] = std::move(system);
  return out;
}

RelayedReply forward(const UpstreamConfig& config, const json& request) {
  HttpClientConfig cfg;
  cfg.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.timeout);
  cfg.connect_timeout = std::chrono::seconds(10);
  HttpRequest req = HttpRequest::post(config.url);
  req.header("x-api-key", config.key);
  req.header("anthropic-version", "2023-06-01");
  req.json(to_compact(upstream_request(request, config)));
  RelayedReply out;
  try {
    auto resp = std::make_shared<HttpResponse>(HttpClient(cfg).send(req));
    out.status = resp->status();
    if (out.status == 401) {
      // The upstream refused the stand-in's own key: a fault on the backend's side, not the
      // user's session.
      out.status = 502;
      out.body = to_compact(json{{"error", "upstream_rejected_key"}, {"detail", "anthropic_rejected_server_key"}});
      return out;
    }
    // Read after the 401 branch, which has to keep the default JSON type for its own body.
    if (auto ct = resp->header("content-type")) out.content_type = *ct;
    // The shared pointer keeps the response alive after this function returns, for as long as the
    // relay holds it.
    out.upstream_body = std::move(resp);
  } catch (const std::exception& e) {
    // The message names the URL and the failure, never a header.
    out.status = 502;
    out.content_type = "application/json";
    out.body = to_compact(json{{"error", "upstream_unreachable"}, {"detail", e.what()}});
  }
  return out;
}

}  // namespace tolk::devserver
