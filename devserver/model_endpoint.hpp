#pragma once
// The model endpoint of the stand-in backend, "POST /v1/messages".
//
// Every request is recorded first (headers and body, for tests). Then, like the other
// routes, the caller must be a live session or a device (401 otherwise); a body whose
// "x-tolk-body-len" or "x-tolk-body-sha256" does not match the bytes received is refused
// with 400 {"error":"body_integrity_mismatch"}. The answer then comes from, in this order:
//  1. the script: answers queued by a test, used once each (status, body, a delay, or a
//     connection dropped without any answer);
//  2. the upstream endpoint, when one is configured (model_upstream.hpp);
//  3. the built-in model (model_builtin.hpp); a body that is not a JSON object gets 400
//     {"error":"malformed_request_body"}.
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devserver/model_upstream.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tolk::devserver {

class Store;

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering (or dropping)
  bool drop = false;                   // close the connection without any answer
};

struct ModelRequest {
  std::vector<std::pair<std::string, std::string>> headers;  // names as the server keeps them
  std::string body;
  // The first header of that name (case-insensitive); empty when missing.
  std::string header(const std::string& name) const;
};

class ModelEndpoint {
 public:
  explicit ModelEndpoint(std::optional<UpstreamConfig> upstream = std::nullopt);

  void script(ScriptedAnswer answer);
  void clear_script();
  std::vector<ModelRequest> requests() const;
  void clear_requests();
  bool forwards_upstream() const { return upstream_.has_value(); }

  // `body` and `body_sha256` are the request's body and its digest, taken as it arrived.
  void handle(const httplib::Request& req, std::string body, const std::string& body_sha256, httplib::Response& res,
              Store& store);

 private:
  std::optional<ScriptedAnswer> next_scripted();

  std::optional<UpstreamConfig> upstream_;
  mutable std::mutex mu_;
  std::deque<ScriptedAnswer> script_;
  std::vector<ModelRequest> requests_;
};

}  // namespace tolk::devserver
