// Build step: packs the frontend's build folder into the C++ source of the asset table.
//   asset_pack <build folder> <output .cpp>
// Every file becomes one brotli stream (identical files share one), HTML pages get the
// style-nonce placeholder on their inline style elements, and every script file is hashed
// (SHA-256, padded Base64) for the page policy.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "host/asset_table.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string bytes;
};

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string sha256_base64(const std::string& bytes) {
  std::string hex = tolk::sha256_hex(bytes);
  unsigned char digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, 32, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The end of the opening tag that starts at `lt` ("<style ...>"), or npos.
std::size_t tag_end(const std::string& page, std::size_t lt) {
  char quote = 0;
  for (std::size_t i = lt; i < page.size(); ++i) {
    char c = page[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string::npos;
}

// Positions of opening tags named `name` ("<style", "<script"), case-insensitive.
std::vector<std::size_t> find_tags(const std::string& page, std::string_view name) {
  std::vector<std::size_t> out;
  std::string low = lower(page);
  std::string needle = "<" + std::string(name);
  for (std::size_t pos = low.find(needle); pos != std::string::npos; pos = low.find(needle, pos + 1)) {
    std::size_t after = pos + needle.size();
    if (after < low.size() && (low[after] == '>' || std::isspace(static_cast<unsigned char>(low[after]))))
      out.push_back(pos);
  }
  return out;
}

bool has_attribute(const std::string& tag, std::string_view attr) {
  std::string low = lower(tag);
  for (std::size_t pos = low.find(attr); pos != std::string::npos; pos = low.find(attr, pos + 1)) {
    bool before_ok = pos > 0 && std::isspace(static_cast<unsigned char>(low[pos - 1]));
    std::size_t after = pos + attr.size();
    bool after_ok = after < low.size() && (low[after] == '=' || low[after] == '>' ||
                                           std::isspace(static_cast<unsigned char>(low[after])));
    if (before_ok && after_ok) return true;
  }
  return false;
}

// Writes the style-nonce placeholder onto every inline style element without a nonce.
std::string stamp_style_nonces(std::string page) {
  auto tags = find_tags(page, "style");
  std::reverse(tags.begin(), tags.end());
  for (std::size_t lt : tags) {
    std::size_t gt = tag_end(page, lt);
    if (gt == std::string::npos) continue;
    if (has_attribute(page.substr(lt, gt - lt), "nonce")) continue;
    std::size_t insert_at = gt;
    if (page[gt - 1] == '/') --insert_at;
    page.insert(insert_at, " nonce=\"" + std::string(tolk::host::kStyleNoncePlaceholder) + "\"");
  }
  return page;
}

// Hashes of the inline scripts (script elements without "src") of a page.
std::vector<std::string> inline_script_hashes(const std::string& page) {
  std::vector<std::string> out;
  std::string low = lower(page);
  for (std::size_t lt : find_tags(page, "script")) {
    std::size_t gt = tag_end(page, lt);
    if (gt == std::string::npos) continue;
    if (has_attribute(page.substr(lt, gt - lt), "src")) continue;
    std::size_t close = low.find("</script", gt + 1);
    if (close == std::string::npos) continue;
    out.push_back(sha256_base64(page.substr(gt + 1, close - gt - 1)));
  }
  return out;
}

std::string compress(const std::string& bytes) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (out_size == 0) out_size = bytes.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<File> read_folder(const fs::path& root) {
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    // Only plain files: a link could pull in something outside the build folder.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    auto bytes = tolk::read_file(it->path());
    if (!bytes) throw std::runtime_error("cannot read " + it->path().string());
    files.push_back(File{"/" + rel, std::move(*bytes)});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

std::string generate(std::vector<File> files) {
  std::map<std::string, std::size_t> stream_of_content;  // content -> stream index
  std::vector<std::string> streams;
  std::vector<std::pair<std::string, std::size_t>> entries;
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;

  for (auto& f : files) {
    if (ends_with(lower(f.key), ".html")) {
      f.bytes = stamp_style_nonces(std::move(f.bytes));
      pages.emplace_back(f.key, inline_script_hashes(f.bytes));
    }
    if (ends_with(lower(f.key), ".js")) script_hashes.push_back(sha256_base64(f.bytes));
    auto [it, inserted] = stream_of_content.emplace(f.bytes, streams.size());
    if (inserted) streams.push_back(compress(f.bytes));
    entries.emplace_back(f.key, it->second);
  }

  std::ostringstream o;
  o << "// Generated by asset_pack from the frontend build. Do not edit.\n"
       "#include \"host/asset_table.hpp\"\n\n"
       "namespace tolk::host {\nnamespace {\n\n";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    o << "const unsigned char kStream" << i << "[] = {";
    const std::string& s = streams[i];
    for (std::size_t j = 0; j < s.size(); ++j) {
      if (j % 24 == 0) o << "\n ";
      o << static_cast<unsigned>(static_cast<unsigned char>(s[j])) << ',';
    }
    o << "\n};\n";
  }
  o << "\nconst AssetEntry kEntries[] = {\n";
  for (const auto& [key, idx] : entries)
    o << "    {" << c_string(key) << ", kStream" << idx << ", sizeof kStream" << idx << "},\n";
  o << "};\n\n";

  auto hash_array = [&](const std::string& name, const std::vector<std::string>& hashes) {
    if (hashes.empty()) return;
    o << "const CspHash " << name << "[] = {\n";
    for (const auto& h : hashes) o << "    {HashKind::Script, " << c_string(h) << "},\n";
    o << "};\n";
  };
  hash_array("kGlobalHashes", script_hashes);
  for (std::size_t i = 0; i < pages.size(); ++i) hash_array("kPageHashes" + std::to_string(i), pages[i].second);
  auto span_of = [](const std::string& name, bool empty) {
    return empty ? std::string("std::span<const CspHash>{}") : "std::span<const CspHash>(" + name + ")";
  };
  if (!pages.empty()) {
    o << "\nconst PageHashes kPages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i)
      o << "    {" << c_string(pages[i].first) << ", "
        << span_of("kPageHashes" + std::to_string(i), pages[i].second.empty()) << "},\n";
    o << "};\n";
  }
  o << "\nconst AssetTable kTable{std::span<const AssetEntry>(kEntries), "
    << span_of("kGlobalHashes", script_hashes.empty()) << ", "
    << (pages.empty() ? "std::span<const PageHashes>{}" : "std::span<const PageHashes>(kPages)")
    << "};\n\n}  // namespace\n\nconst AssetTable& embedded_assets() { return kTable; }\n\n"
       "}  // namespace tolk::host\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: asset_pack <frontend build folder> <output .cpp>\n";
    return 2;
  }
  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    fs::path root = argv[1];
    if (!fs::is_regular_file(root / "index.html"))
      throw std::runtime_error(root.string() + " holds no index.html: the frontend build did not run");
    std::string source = generate(read_folder(root));
    auto old = tolk::read_file(argv[2]);
    if (old && *old == source) return 0;  // unchanged: keep the timestamp
    if (auto ec = tolk::write_atomic(argv[2], source))
      throw std::runtime_error("cannot write " + std::string(argv[2]) + ": " + ec.message());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "[asset_pack] " << e.what() << "\n";
    return 1;
  }
}
