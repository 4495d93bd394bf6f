/*
 * Tests how frontend files are looked up, decompressed and answered, including the policy header
 * and per-load nonces of pages. Fixture compresses a few small files into a table of its own, so
 * serve_asset goes through the same binary search and brotli decoding as with the built-in table.
 * The helpers then pull headers and nonces out of an answer so that header and body can be
 * compared. The last test leaves the fixture aside and recomputes the script hashes of the
 * embedded table from its decompressed files.
 */
#include "host/asset_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include <sodium.h>

#include "host/app_config.hpp"

namespace tolk::host {
namespace {

// `size` goes into the encoder as the buffer's capacity and comes back as the number of bytes
// written, so the string has to be cut to it; left at full length, the padding would count as
// trailing bytes and the decoder would reject the stream.
std::string brotli(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Holds one style placeholder and no script placeholder, so a correctly served copy differs from
// this text in a single nonce.
const std::string kIndex =
    "<!doctype html><html><head><style nonce=\"__TOLK_STYLE_NONCE__\">#s{}</style>"
    "<script src=\"/theme-init.js\"></script></head><body><div id=\"root\"></div></body></html>";
// The leading four bytes are the signature that content sniffing looks for; the rest is filler.
// Two keys get these same bytes to exercise stream sharing.
const std::string kFont = std::string("wOF2") + std::string(40, '\x01');
// Just the eight signature bytes matter here; what follows is not image data.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";

// A small table in the shape the build generates: sorted keys, shared streams.
class Fixture {
 public:
  // The add calls must stay in ascending key order, because AssetTable::find does a binary search
  // and nothing here sorts. Passing false leaves out "/index.html", the last fallback, so that a
  // lookup can miss completely.
  explicit Fixture(bool with_index = true) {
    add("/about.html", "<html><body>about</body></html>");
    add("/assets/index-abc.css", "body{color:red}");
    add("/assets/index-abc.js", "export const x = 1;");
    add("/docs/index.html", "<html><body>docs</body></html>");
    add("/fonts/sans-600.woff2", kFont);
    add("/fonts/sans-800.woff2", kFont);
    add("/icon.png", kPng);
    if (with_index) add("/index.html", kIndex);
    add("/theme-init.js", "document.documentElement.classList.add('x');");
    add("/weird.svg", "<html> not really svg");
    // Runs after the last add, since the entries hold raw pointers into streams_ and views into
    // keys_; growing either vector later could move the strings and leave them dangling.
    for (const auto& [key, idx] : keys_)
      entries_.push_back(AssetEntry{key, reinterpret_cast<const unsigned char*>(streams_[idx].data()),
                                    streams_[idx].size()});
    // The table only views this object's members, so the Fixture has to outlive every use of its
    // table.
    table.entries = entries_;
    table.global_hashes = hashes_;
    table.page_hashes = pages_;
  }

  // Halves the recorded length of one entry, so the decoder runs out of input and get returns
  // nothing. The table sees the change because its span covers entries_ itself, while another key
  // sharing the stream keeps its own full size.
  void corrupt(std::string_view key) {
    for (auto& e : entries_)
      if (e.key == key) e.size = e.size / 2;
  }

  AssetTable table;
  std::size_t stream_count() const { return streams_.size(); }

 private:
  // Stores equal contents once. contents_ and streams_ grow in step, so a position in one is valid
  // in the other: the first font lands at index 4, the second font finds it there and reuses 4,
  // and the icon after it gets 5.
  void add(std::string key, const std::string& bytes) {
    auto it = std::find(contents_.begin(), contents_.end(), bytes);
    std::size_t idx;
    if (it == contents_.end()) {
      contents_.push_back(bytes);
      streams_.push_back(brotli(bytes));
      idx = streams_.size() - 1;
    } else {
      idx = static_cast<std::size_t>(it - contents_.begin());
    }
    // An index stays right when streams_ reallocates, which a pointer taken here would not.
    keys_.emplace_back(std::move(key), idx);
  }

  // The uncompressed bytes, kept to recognise duplicates.
  std::vector<std::string> contents_;
  std::vector<std::string> streams_;
  std::vector<std::pair<std::string, std::size_t>> keys_;
  std::vector<AssetEntry> entries_;
  // The nonce test expects these two in script-src in this order.
  std::vector<CspHash> hashes_ = {{HashKind::Script, "'sha256-AAA='"}, {HashKind::Script, "'sha256-BBB='"}};
  // The start page has an empty list of its own, so hashes_for gives it the global hashes alone.
  std::vector<PageHashes> pages_ = {{"/index.html", {}}};
};

// Gives the first match, comparing names case-sensitively. An absent header and an empty one both
// come back as "", which is why has_header exists beside it.
std::string header(const app::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}
bool has_header(const app::SchemeResponse& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
}

// The "[^;]*" keeps the match inside the style-src directive, so a script nonce is not picked up
// by mistake. "style-src 'self' 'nonce-42'" gives "42"; no match gives "".
std::string style_nonce_in_header(const std::string& csp) {
  std::smatch m;
  std::regex re("style-src [^;]*'nonce-([0-9]+)'");
  return std::regex_search(csp, m, re) ? m[1].str() : "";
}
// Accepts anything between the quotes, so a placeholder left unfilled is returned as it stands and
// fails the comparison with the header.
std::string style_nonce_in_page(const std::string& page) {
  std::smatch m;
  std::regex re("<style nonce=\"([^\"]*)\"");
  return std::regex_search(page, m, re) ? m[1].str() : "";
}

// One address and the answer expected for it; `csp` tells whether the policy header must be
// present, which holds for the pages and not for the other files.
struct ServeCase {
  std::string uri;
  std::string served_key;  // whose bytes come back
  std::string content_type;
  bool csp;
};

TEST(AssetServer, AddressesResolveToKeysWithTypeAndPolicy) {
  Fixture f;
  auto opts = default_serve_options();
  // Addresses without a file of their own walk the candidate list. "/settings" tries "/settings",
  // "/settings.html" and "/settings/index.html" before ending at "/index.html"; "/docs/" loses its
  // slash and is found at the third try. "%69" decodes to "i".
  const std::vector<ServeCase> cases = {
      {"tolkapp://localhost", "/index.html", "text/html", true},
      {"tolkapp://localhost/", "/index.html", "text/html", true},
      {"tolkapp://localhost/index.html", "/index.html", "text/html", true},
      {"tolkapp://localhost/%69ndex.html", "/index.html", "text/html", true},
      {"tolkapp://localhost/settings", "/index.html", "text/html", true},
      // The fallback page sniffs as HTML, whatever the asked extension says.
      {"tolkapp://localhost/missing.css", "/index.html", "text/html", true},
      {"tolkapp://localhost/assets/index-abc.js?v=2#frag", "/assets/index-abc.js", "text/javascript", false},
      {"tolkapp://localhost/assets/index-abc.css", "/assets/index-abc.css", "text/css", false},
      {"tolkapp://localhost/theme-init.js", "/theme-init.js", "text/javascript", false},
      {"tolkapp://localhost/about", "/about.html", "text/html", true},
      {"tolkapp://localhost/docs/", "/docs/index.html", "text/html", true},
      {"tolkapp://localhost/fonts/sans-800.woff2", "/fonts/sans-800.woff2", "application/font-woff", false},
      {"tolkapp://localhost/icon.png", "/icon.png", "image/png", false},
      // ".svg" skips the signature check.
      {"tolkapp://localhost/weird.svg", "/weird.svg", "image/svg+xml", false},
      // Another origin names no path: the start page.
      {"https://elsewhere.example/x.js", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = serve_asset(f.table, c.uri, opts);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), c.content_type);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "tolkapp://localhost");
    EXPECT_EQ(has_header(r, "Content-Security-Policy"), c.csp);
    // Dereferenced without a check, so each served_key above must be a key of the fixture.
    std::string expected = *f.table.get(c.served_key);
    if (c.csp) {
      // Pages come back with their placeholders filled in, nothing else changed.
      std::string nonce = style_nonce_in_page(r.body);
      // The nonce differs on each load, so it is read from the answer and put into the expected
      // text. The about and docs pages have no placeholder and are compared as they are.
      auto pos = expected.find(kStyleNoncePlaceholder);
      if (pos != std::string::npos) expected.replace(pos, kStyleNoncePlaceholder.size(), nonce);
    }
    EXPECT_EQ(r.body, expected);
  }
}

TEST(AssetServer, IdenticalFilesShareOneStreamAndServeTheSameBytes) {
  Fixture f;
  // Equal pointers, not just equal bytes, show that the two keys share one stream.
  EXPECT_EQ(f.table.find("/fonts/sans-600.woff2")->data, f.table.find("/fonts/sans-800.woff2")->data);
  auto opts = default_serve_options();
  auto a = serve_asset(f.table, "tolkapp://localhost/fonts/sans-600.woff2", opts);
  auto b = serve_asset(f.table, "tolkapp://localhost/fonts/sans-800.woff2", opts);
  EXPECT_EQ(a.body, kFont);
  EXPECT_EQ(a.body, b.body);
}

TEST(AssetServer, EveryPageLoadGetsAFreshNonceThatMatchesItsHeader) {
  Fixture f;
  auto opts = default_serve_options();
  auto first = serve_asset(f.table, "tolkapp://localhost/", opts);
  auto second = serve_asset(f.table, "tolkapp://localhost/index.html", opts);
  std::string n1 = style_nonce_in_header(header(first, "Content-Security-Policy"));
  std::string n2 = style_nonce_in_header(header(second, "Content-Security-Policy"));
  // Stops here on an empty nonce: the page helper also gives "" when it finds nothing, and two
  // empty strings would pass the comparisons below.
  ASSERT_FALSE(n1.empty());
  ASSERT_FALSE(n2.empty());
  EXPECT_EQ(n1, style_nonce_in_page(first.body));
  EXPECT_EQ(n2, style_nonce_in_page(second.body));
  EXPECT_NE(n1, n2);
  EXPECT_EQ(first.body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_TRUE(std::all_of(n1.begin(), n1.end(), ::isdigit));

  // script-src gets 'self' once and the hashes; style-src keeps its sources and adds the nonce.
  std::string csp = header(first, "Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self' 'sha256-AAA=' 'sha256-BBB='"), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline' 'nonce-" + n1 + "'"), std::string::npos) << csp;
  // Position 0 means the policy opens with default-src.
  EXPECT_EQ(csp.find("default-src 'self'"), 0u);
}

TEST(AssetServer, PagePolicyFillsEveryPlaceholderWithItsOwnNonce) {
  int counter = 0;
  // A counting generator replaces random nonces, which makes the exact output predictable.
  auto next = [&] { return std::to_string(++counter); };
  auto p = apply_page_policy("a __TOLK_SCRIPT_NONCE__ b __TOLK_SCRIPT_NONCE__ c __TOLK_STYLE_NONCE__",
                             "default-src 'none'; script-src 'self'", {}, next);
  // Each occurrence takes a new number, so the two script placeholders become 1 and 2 and the
  // style one 3.
  EXPECT_EQ(p.page, "a 1 b 2 c 3");
  // The given policy has no style-src, so one is appended with 'self' and the nonce, while the
  // existing script-src is extended in place.
  EXPECT_EQ(p.header, "default-src 'none'; script-src 'self' 'nonce-1' 'nonce-2'; style-src 'self' 'nonce-3'");
  // Nothing to add: the policy stays as configured.
  auto q = apply_page_policy("<p>", "default-src 'self'", {}, next);
  EXPECT_EQ(q.header, "default-src 'self'");
}

// With no policy configured the placeholder stays in the page as well, hence the comparison with
// the raw kIndex.
TEST(AssetServer, WithoutAPolicyPagesGoOutUnchanged) {
  Fixture f;
  auto opts = default_serve_options();
  opts.csp.reset();
  auto r = serve_asset(f.table, "tolkapp://localhost/", opts);
  EXPECT_EQ(r.body, kIndex);
  EXPECT_FALSE(has_header(r, "Content-Security-Policy"));
}

TEST(AssetServer, ABrokenStreamFallsBackAndATotalMissAnswers500) {
  Fixture f;
  f.corrupt("/about.html");
  auto opts = default_serve_options();
  auto r = serve_asset(f.table, "tolkapp://localhost/about.html", opts);
  EXPECT_EQ(r.status, 200);
  // The about page has no style tag, so a nonce found in the body can only come from the start
  // page.
  EXPECT_EQ(style_nonce_in_page(r.body).empty(), false);  // the start page

  // Without an index page all four candidates for "nothing" miss. The message carries the cleaned
  // path, with both slashes gone.
  Fixture no_index(false);
  auto miss = serve_asset(no_index.table, "tolkapp://localhost/nothing/", opts);
  EXPECT_EQ(miss.status, 500);
  EXPECT_EQ(miss.body, "asset not found: nothing");
  EXPECT_EQ(header(miss, "Content-Type"), "text/plain");
  EXPECT_EQ(header(miss, "Access-Control-Allow-Origin"), "tolkapp://localhost");
}

// Pins the cleaning rules: query and one slash at each end are dropped, an escape that is not hex
// stays as written, and a byte that is not valid UTF-8 becomes the replacement character. In "//x"
// one leading slash goes and the other remains.
TEST(AssetServer, PathCleaning) {
  const std::string o = "tolkapp://localhost";
  EXPECT_EQ(asset_path_from_uri("tolkapp://localhost", o), "index.html");
  EXPECT_EQ(asset_path_from_uri("tolkapp://localhost/", o), "index.html");
  EXPECT_EQ(asset_path_from_uri("tolkapp://localhost/?q=1", o), "index.html");
  EXPECT_EQ(asset_path_from_uri("tolkapp://localhost/a/b/", o), "a/b");
  EXPECT_EQ(asset_path_from_uri("tolkapp://localhost/a%20b", o), "a b");
  EXPECT_EQ(asset_path_from_uri("tolkapp://localhost/%zz", o), "%zz");
  EXPECT_EQ(asset_path_from_uri("tolkapp://localhost/%ff", o), "\xEF\xBF\xBD");  // U+FFFD
  EXPECT_EQ(asset_path_from_uri("tolkapp://localhost//x", o), "/x");
  EXPECT_EQ(asset_candidates("a"),
            (std::vector<std::string>{"/a", "/a.html", "/a/index.html", "/index.html"}));
}

TEST(AssetServer, ContentTypeByExtensionWhenTheBytesSayNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.css", "text/css"},       {"a.less", "text/css"},        {"a.csv", "text/csv"},
      {"a.html", "text/html"},     {"a.ico", "image/vnd.microsoft.icon"},
      {"a.js", "text/javascript"}, {"a.mjs", "text/javascript"},  {"a.json", "application/json"},
      {"a.jsonld", "application/ld+json"}, {"a.mp4", "video/mp4"}, {"a.rtf", "application/rtf"},
      {"a.svg", "image/svg+xml"},  {"a.txt", "text/plain"},       {"a.bin", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {"a.weird", "text/html"}, {"dir.v1/file", "application/octet-stream"},
  };
  // "plain words" matches no signature, so the extension decides. An unknown extension gives
  // text/html but a missing one octet-stream, and the dot in "dir.v1" belongs to a folder, so it
  // does not count as an extension.
  for (const auto& [path, type] : cases) EXPECT_EQ(asset_content_type(path, "plain words"), type) << path;
  // A recognised signature wins over the extension, even after leading blanks; ".svg" is the
  // exception.
  EXPECT_EQ(asset_content_type("x.js", "  <!DOCTYPE html>"), "text/html");
  EXPECT_EQ(asset_content_type("x.txt", kPng), "image/png");
  EXPECT_EQ(asset_content_type("x.svg", kPng), "image/svg+xml");
  EXPECT_EQ(asset_content_type("x.woff", "wOFF...."), "application/font-woff");
}

// The table the build generated from the real frontend.
TEST(EmbeddedAssets, StartPageAndScriptHashesMatchTheBuild) {
  const AssetTable& t = embedded_assets();
  auto index = t.get("/index.html");
  ASSERT_TRUE(index);
  // One style placeholder (the splash), no script placeholder, no inline script.
  std::size_t first = index->find(kStyleNoncePlaceholder);
  // Must stop the test on a miss, since npos + 1 wraps to 0 and the next search would start over.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(index->find(kStyleNoncePlaceholder, first + 1), std::string::npos);
  EXPECT_EQ(index->find(kScriptNoncePlaceholder), std::string::npos);
  // Equal counts mean the page adds no inline-script hashes to the global ones.
  EXPECT_TRUE(t.hashes_for("/index.html").size() == t.global_hashes.size());
  // The page's own policy is the configured one.
  EXPECT_NE(index->find("content=\"" + configured_csp() + "\""), std::string::npos);
  // The version is written out here, so this line has to follow when the page's version changes.
  EXPECT_NE(index->find("<meta name=\"tolk-version\" content=\"1.55.0\""), std::string::npos);
  for (std::string key : {"/theme-init.js", "/splash.js", "/icon-32.png", "/tolk-icon.png", "/tolk-icon-light.png"})
    EXPECT_NE(t.find(key), nullptr) << key;

  // One hash per script file: "'sha256-" + padded Base64 of the file's SHA-256 + "'".
  std::set<std::string> expected, actual;
  for (const auto& e : t.entries) {
    if (!e.key.ends_with(".js")) continue;
    auto bytes = t.get(e.key);
    ASSERT_TRUE(bytes);
    unsigned char digest[crypto_hash_sha256_BYTES];
    // Hashes the decompressed bytes, because a browser checks a script as it receives it, not as
    // it is stored.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    // The length macro counts the terminating zero: 32 digest bytes give 44 Base64 characters, so
    // the buffer has 45.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    expected.insert("'sha256-" + std::string(b64) + "'");
  }
  for (const auto& h : t.global_hashes) {
    EXPECT_EQ(h.kind, HashKind::Script);
    actual.emplace(h.value);
  }
  EXPECT_EQ(actual, expected);
  // The sets drop repeats, so this count is what notices a hash listed twice.
  EXPECT_EQ(t.global_hashes.size(), expected.size());
  // Lookups by binary search depend on this order.
  EXPECT_TRUE(std::is_sorted(t.entries.begin(), t.entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
}

}  // namespace
}  // namespace tolk::host
