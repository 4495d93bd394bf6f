// What hiding secrets by their shape costs a tool result, against what every result already
// paid for the secrets the user stored. Two measurements, one run:
//
// 1. Everyday results of about 16 KiB (a log with ids, `env` and config files, pretty JSON,
//    a base64 blob, a directory listing, a document with a key pasted in): the median time
//    of `hide_secrets` per result, as a ratio to the stored-secret scrubber (eight stored
//    values) over the same text.
// 2. Shapes that a careless scanner reads again and again (runs of backslashes, dashes, END
//    lines, escaped breaks, one long line of settings, unclosed quotes, token prefixes): the
//    time per KiB at 16 KiB and at 1 MiB, and their ratio. A reading that grows linearly
//    with the text keeps that ratio near 1.
//
// Figures are medians, each over a fixed time budget.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/secret_hider.hpp"
#include "core/secret_scrub.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBudgetSeconds = 0.4;
constexpr std::size_t kResultBytes = 16 * 1024;
constexpr std::size_t kLargeBytes = 1024 * 1024;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median time of one call in microseconds, over the budget.
double time_of(const std::function<std::size_t()>& f) {
  std::vector<double> runs;
  std::size_t sink = 0;
  const auto start = Clock::now();
  while (runs.size() < 5 || std::chrono::duration<double>(Clock::now() - start).count() < kBudgetSeconds) {
    const auto t0 = Clock::now();
    sink += f();
    runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (sink == 0) std::puts("");
  return median(runs);
}

std::string repeat_to(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

std::string random_base64(std::mt19937& rng, std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kChars[rng() % 64];
  return out;
}

std::string hex(std::mt19937& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[rng() % 16];
  return out;
}

}  // namespace

int main() {
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  std::mt19937 rng(20240611);

  std::string log;
  while (log.size() < kResultBytes) {
    log += "2024-05-01T10:00:" + std::to_string(rng() % 60) + "Z INFO req=" + hex(rng, 8) + "-" + hex(rng, 4) + "-" +
           hex(rng, 4) + "-" + hex(rng, 12) + " trace=" + hex(rng, 32) + " user=" + std::to_string(rng() % 1000) +
           " path=/Users/me/Library/Caches/com.example.app took=" + std::to_string(rng() % 90) + "ms\n";
  }
  std::string env;
  while (env.size() < kResultBytes) {
    env +=
        "HOME=/Users/me\nPATH=/opt/homebrew/bin:/usr/bin:/bin\nSSH_AUTH_SOCK=/private/tmp/com.apple.launchd/L\n"
        "GITHUB_TOKEN=ghp_" +
        random_base64(rng, 36) + "\npassword_min_length = 8\napi_key = \"" + hex(rng, 24) +
        "\"\nurl = https://me:pw@example.com/x\n[section]\nname = value with spaces\n";
  }
  std::string pretty_json = "{\n";
  while (pretty_json.size() < kResultBytes) {
    pretty_json += "  \"_name\" : \"spairport_" + hex(rng, 6) +
                   "\",\n  \"spairport_security_mode\" : \"wpa2\",\n"
                   "  \"token\" : \"" +
                   hex(rng, 16) + "\",\n  \"list\" : [ 1, 2, 3 ],\n";
  }
  pretty_json += "}\n";
  std::string blob = "data:image/png;base64," + random_base64(rng, kResultBytes);
  std::string listing;
  while (listing.size() < kResultBytes) {
    listing += "-rw-r--r--  1 me  staff  " + std::to_string(rng() % 100000) + " May  1 10:00 report-" + hex(rng, 6) +
               ".pdf\n" + std::to_string(rng() % 900) + "M\t/Users/me/Documents/" + hex(rng, 5) + "\n";
  }
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 25; ++i) pem += random_base64(rng, 64) + "\n";
  pem += "-----END PRIVATE KEY-----\n";
  std::string document = repeat_to("Notes from the handover. The printer is on the second floor.\n", kResultBytes / 2) +
                         pem + "{\"private_key\": \"" + pem.substr(0, 400) + "\"}\n";
  document = repeat_to(document, kResultBytes);

  const tolk::SecretScrubber scrubber({"hunter2-very-secret", "wifi-passphrase-42", "sk-stored-token-0001",
                                       "correct horse battery", "0123456789abcdef", "p\xc3\xa4ss-w\xc3\xb6rd",
                                       "AKIAIOSFODNN7EXAMPL", "my-db-password"});

  std::printf("everyday results of %zu KiB: hide_secrets as a ratio to the stored-secret scrubber\n",
              kResultBytes / 1024);
  const std::vector<std::pair<const char*, std::string*>> everyday = {
      {"log with ids", &log}, {"env and config", &env},        {"pretty JSON", &pretty_json},
      {"base64 blob", &blob}, {"directory listing", &listing}, {"document with keys", &document}};
  for (const auto& [name, text] : everyday) {
    const double hider = time_of([&] { return tolk::hide_secrets(*text).size(); });
    const double floor = time_of([&] { return scrubber.text(*text).size(); });
    std::printf("  %-20s %8.1f us  scrubber %8.1f us  ratio %5.2f\n", name, hider, floor, hider / floor);
  }

  std::printf("\nadversarial shapes: time per KiB at 16 KiB and 1 MiB, and their ratio\n");
  const std::vector<std::pair<const char*, std::string>> shapes = {
      {"backslashes", "\\"},
      {"dashes", "-"},
      {"END lines", "-----END PRIVATE KEY-----\n"},
      {"END markers, no breaks", "-----END PRIVATE KEY-----"},
      {"BEGIN lines", "-----BEGIN PRIVATE KEY-----\n"},
      {"escaped breaks", "\\n"},
      {"settings on one line", "token = $a "},
      {"unclosed quotes", "token=\"$a "},
      {"XML openings", "<password>"},
      {"token prefixes", "ya29.a-"},
      {"JWT starts", "eyJa-"},
      {"base64 lines", random_base64(rng, 64) + "\n"},
      {"key text headers", "Private-Key:\n"},
      {"dump lines", "0000000   a   b\n"},
  };
  for (const auto& [name, unit] : shapes) {
    const std::string small = repeat_to(unit, kResultBytes);
    const std::string large = repeat_to(unit, kLargeBytes);
    const double small_per_kib = time_of([&] { return tolk::hide_secrets(small).size(); }) / (kResultBytes / 1024.0);
    const double large_per_kib = time_of([&] { return tolk::hide_secrets(large).size(); }) / (kLargeBytes / 1024.0);
    std::printf("  %-24s %7.2f us/KiB  %7.2f us/KiB  ratio %5.2f\n", name, small_per_kib, large_per_kib,
                large_per_kib / small_per_kib);
  }
  return 0;
}
