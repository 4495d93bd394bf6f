#pragma once
// A turn request sent by hand, for the benchmarks that compare the program's own cost with a
// bare round trip: one libcurl easy handle, kept between requests, posting fixed bytes with
// the headers a turn request carries and reading the reply into a string, nothing more.
#include <curl/curl.h>

#include <string>

#include "agent/model/llm_client.hpp"
#include "core/ids.hpp"

namespace tolk::bench {

inline size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The same request by hand: one easy handle, kept between requests.
class BarePost {
 public:
  BarePost(const std::string& url, const std::string& body) : body_(body) {
    easy_ = curl_easy_init();
    const std::string hash = tolk::sha256_hex(body_);
    for (std::string h :
         {std::string("anthropic-version: 2023-06-01"), std::string("content-type: application/json"),
          std::string("x-tolk-call-kind: chat"), "x-tolk-body-len: " + std::to_string(body_.size()),
          "x-tolk-body-sha256: " + hash, std::string("x-tolk-send-rung: 0"), "x-tolk-turn-id: " + tolk::uuid_v4(),
          std::string("x-tolk-attempt: 1"), std::string("X-Device-Id: bench-device"), std::string("Expect:")})
      headers_ = curl_slist_append(headers_, h.c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent::model::user_agent().c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  }
  ~BarePost() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  // The status of one request.
  long post() {
    reply_.clear();
    if (curl_easy_perform(easy_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  std::string body_;
  std::string reply_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

}  // namespace tolk::bench
