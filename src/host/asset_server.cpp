/*
 * Answers requests for the embedded frontend by turning a URI into table keys, picking the first
 * that exists and wrapping its bytes in a response. serve_asset() drives the steps:
 * asset_path_from_uri() cleans the path, asset_candidates() lists the keys and
 * asset_content_type() picks the type. HTML also passes through apply_page_policy(), which writes
 * nonces into the page and the same nonces into the policy header, so the two must be sent as a
 * pair. No state is kept between requests, and the policy is parsed anew for each HTML answer.
 */
#include "host/asset_server.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "host/app_config.hpp"

namespace tolk::host {

namespace {

std::string key_of(std::string_view candidate) {
  if (candidate.starts_with("/")) return std::string(candidate);
  return "/" + std::string(candidate);
}

// The tag name must be followed by a space or ">", which keeps "<b" from matching "<body" and "<a"
// from matching "<article". Sixteen bytes are enough, as the longest pattern has 14 characters and
// the check needs one more.
bool is_html_signature(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\f' ||
                              bytes[i] == '\r' || bytes[i] == ' '))
    ++i;
  std::string head = ascii_lower(bytes.substr(i, 16));
  static const char* const kPatterns[] = {"<!doctype html", "<html", "<head", "<script", "<iframe",
                                          "<h1",   "<div",  "<font",   "<table",  "<a",
                                          "<style", "<title", "<b",     "<body",   "<br",
                                          "<p",    "<!--"};
  for (const char* p : kPatterns) {
    std::string_view pat(p);
    if (head.starts_with(pat) && head.size() > pat.size()) {
      char next = head[pat.size()];
      if (next == ' ' || next == '>') return true;
    }
  }
  return false;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Undoes csp_text(): "img-src 'self' data:; object-src 'none'" becomes two directives with two
// sources and one. Empty parts and repeated spaces vanish, so a trailing ";" adds nothing.
std::vector<Directive> split_policy(std::string_view csp) {
  std::vector<Directive> out;
  for (std::string_view part : split(csp, ';')) {
    std::vector<std::string> words;
    for (std::string_view w : split(part, ' '))
      if (!w.empty()) words.emplace_back(w);
    if (words.empty()) continue;
    Directive d{words.front(), {words.begin() + 1, words.end()}};
    out.push_back(std::move(d));
  }
  return out;
}

// Replaces every `placeholder` in `page` by its own fresh nonce; the nonces made.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder,
                                     const std::function<std::string()>& make_nonce) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    std::string n = make_nonce();
    page.replace(pos, placeholder.size(), n);
    // Continues behind the inserted nonce, so its own text is not searched for the placeholder.
    pos += n.size();
    nonces.push_back(std::move(n));
  }
  return nonces;
}

void extend_directive(std::vector<Directive>& directives, std::string_view name,
                      const std::vector<std::string>& nonces, const std::vector<std::string>& hashes) {
  // With nothing to add, the directive stays as configured. That matters for 'unsafe-inline' in
  // style-src, which browsers ignore once the directive holds a nonce or hash.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back(Directive{std::string(name), {}});
    it = directives.end() - 1;
  }
  auto& src = it->sources;
  // A directive created above takes over from default-src for its kind of content, so without
  // 'self' the app's own files would be blocked.
  if (std::find(src.begin(), src.end(), "'self'") == src.end()) src.push_back("'self'");
  for (const auto& n : nonces) src.push_back("'nonce-" + n + "'");
  // Hashes go in unchanged, so they must already carry their quotes and "sha256-" prefix, while
  // nonces arrive bare.
  for (const auto& h : hashes) src.push_back(h);
}

}  // namespace

std::string random_nonce() {
  std::string bytes = random_bytes(8);
  if (bytes.size() != 8) {
    // Without randomness the nonce would be predictable, so the process ends instead of serving a
    // page.
    std::cerr << "failed to get random bytes" << std::endl;
    std::abort();
  }
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return std::to_string(n);
}

AssetServeOptions default_serve_options() {
  AssetServeOptions o;
  o.origin_prefix = std::string(kAppOrigin);
  o.window_origin = std::string(kAppOrigin);
  o.csp = configured_csp();
  o.make_nonce = random_nonce;
  return o;
}

std::string asset_path_from_uri(std::string_view uri, std::string_view origin_prefix) {
  std::size_t cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  // A URI without the prefix leaves this empty and so ends up as "index.html".
  std::string_view path;
  if (uri.starts_with(origin_prefix)) path = uri.substr(origin_prefix.size());
  if (path.ends_with("/")) path.remove_suffix(1);
  std::string decoded = decode_lossy(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::vector<std::string> asset_candidates(std::string_view path) {
  std::string p(path);
  // For "settings" the keys are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html". The last one lets a route known only to the frontend load the start page.
  return {key_of(p), key_of(p + ".html"), key_of(p + "/index.html"), key_of("index.html")};
}

std::optional<std::string> sniff_content_type(std::string_view b) {
  auto has = [&](std::string_view sig, std::size_t at = 0) {
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
  };
  if (has(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (has(std::string_view("\xff\xd8\xff", 3))) return "image/jpeg";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  if (has("RIFF") && has("WEBP", 8)) return "image/webp";
  // The length is given because a plain literal would end at its first zero byte, leaving an empty
  // signature that matches everything.
  if (has(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (has("%PDF-")) return "application/pdf";
  if (has("wOFF") || has("wOF2")) return "application/font-woff";
  if (has(std::string_view("\x00\x01\x00\x00\x00", 5))) return "application/font-sfnt";
  if (has("OTTO")) return "application/font-sfnt";
  if (is_html_signature(b)) return "text/html";
  return std::nullopt;
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
  // An SVG may open with a comment, which the sniffer can report as HTML, so here the name
  // decides.
  if (!path.ends_with(".svg")) {
    if (auto sniffed = sniff_content_type(bytes); sniffed && *sniffed != "text/plain") return *sniffed;
  }
  // Only the last path segment is searched for a dot: "v1.2/readme" has no extension and gets
  // application/octet-stream, while an extension not listed below gets text/html.
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : ascii_lower(name.substr(dot + 1));
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  if (ext == "bin" || ext.empty()) return "application/octet-stream";
  return "text/html";
}

PagePolicy apply_page_policy(std::string page, std::string_view csp,
                             const std::vector<CspHash>& hashes,
                             const std::function<std::string()>& make_nonce) {
  std::vector<Directive> directives = split_policy(csp);
  std::vector<std::string> script_hashes, style_hashes;
  for (const auto& h : hashes)
    (h.kind == HashKind::Script ? script_hashes : style_hashes).emplace_back(h.value);
  auto script_nonces = fill_nonces(page, kScriptNoncePlaceholder, make_nonce);
  extend_directive(directives, "script-src", script_nonces, script_hashes);
  auto style_nonces = fill_nonces(page, kStyleNoncePlaceholder, make_nonce);
  extend_directive(directives, "style-src", style_nonces, style_hashes);
  std::string header;
  for (const auto& d : directives) {
    if (!header.empty()) header += "; ";
    header += d.name;
    for (const auto& s : d.sources) header += " " + s;
  }
  return {std::move(page), std::move(header)};
}

app::SchemeResponse serve_asset(const AssetTable& table, std::string_view uri,
                                const AssetServeOptions& options) {
  const std::string path = asset_path_from_uri(uri, options.origin_prefix);
  std::optional<std::string> bytes;
  std::string key;
  for (auto& candidate : asset_candidates(path)) {
    bytes = table.get(candidate);
    if (bytes) {
      key = std::move(candidate);
      break;
    }
  }
  app::SchemeResponse r;
  // Since the start page is the last candidate, this is reached only when the table lacks that
  // page as well.
  if (!bytes) {
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", options.window_origin}};
    r.body = "asset not found: " + path;
    return r;
  }
  std::optional<std::string> policy;
  // Tests the key that matched, not the requested path, so "settings" answered by the start page
  // still gets the policy.
  if (key.ends_with(".html") && options.csp) {
    auto make_nonce = options.make_nonce ? options.make_nonce : std::function<std::string()>(random_nonce);
    PagePolicy p = apply_page_policy(decode_lossy(*bytes), *options.csp, table.hashes_for(key), make_nonce);
    bytes = std::move(p.page);
    policy = std::move(p.header);
  }
  r.status = 200;
  r.headers.emplace_back("Access-Control-Allow-Origin", options.window_origin);
  r.headers.emplace_back("Content-Type", asset_content_type(path, *bytes));
  if (policy) r.headers.emplace_back("Content-Security-Policy", *policy);
  r.body = std::move(*bytes);
  return r;
}

}  // namespace tolk::host
