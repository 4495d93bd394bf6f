#pragma once
// Forwarding to a real Messages-API endpoint, for a person who wants the whole program on a
// real model. The endpoint and its key come from the stand-in backend's own environment,
// never from the application; the key goes out only in the "x-api-key" header of the
// forwarded request and is never logged, echoed or stored.
//
// The application's model aliases map to configured model names ("tolk-turn" to the turn
// model; "tolk-title" and "tolk-ping" to the meta model); any other name passes unchanged.
// The members the Messages API does not know are taken out: the machine context travels
// on as one more system text block, a card interaction as another.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/http_client.hpp"
#include "core/json.hpp"

namespace tolk::devserver {

struct UpstreamConfig {
  std::string url;         // the Messages endpoint itself, e.g. ".../v1/messages"
  std::string key;         // secret
  std::string turn_model;  // for "tolk-turn"
  std::string meta_model;  // for "tolk-title" and "tolk-ping"
  std::chrono::seconds timeout{300};
};

// TOLK_DEVSERVER_UPSTREAM_URL, TOLK_DEVSERVER_UPSTREAM_KEY, TOLK_DEVSERVER_MODEL_TURN and
// TOLK_DEVSERVER_MODEL_META (the meta model defaults to the turn model). None without a URL;
// throws tolk::Error naming what is missing when the URL comes without a key or turn model.
std::optional<UpstreamConfig> upstream_from_env();

// The body sent upstream for an application request.
json upstream_request(const json& request, const UpstreamConfig& config);

struct RelayedReply {
  int status = 502;
  std::string content_type = "application/json";
  // The upstream's own body, still on its connection, to be passed on piece by piece as it
  // arrives; none when the stand-in answers with `body` instead.
  std::shared_ptr<HttpResponse> upstream_body;
  std::string body;
};
// Sends the request upstream and gives back its status, with its body to be relayed as it
// comes: the stand-in never holds a reply whole, so however large it is, the application's
// own ceiling decides what it reads (a backend's failure would be retried as one). A request
// that gets no answer gives 502 with {"error":"upstream_unreachable"}; an upstream 401 (the
// key refused) gives 502 with the detail "anthropic_rejected_server_key", as the backend does.
RelayedReply forward(const UpstreamConfig& config, const json& request);

}  // namespace tolk::devserver
