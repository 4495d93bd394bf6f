#pragma once
// The frontend's files, compressed into the program at build time. Each key ("/index.html",
// "/assets/index-XXXX.js") names one brotli stream; identical files share a stream. The
// table also carries the CSP hashes of the scripts. Lookups run on constant data.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::host {

// The nonce placeholders the build writes into pages and the server fills per answer.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TOLK_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TOLK_STYLE_NONCE__";

enum class HashKind { Script, Style };

struct CspHash {
  HashKind kind;
  std::string_view value;  // "'sha256-<base64>'"
};

struct AssetEntry {
  std::string_view key;  // "/" + path inside the build folder
  const unsigned char* data;  // one complete brotli stream
  std::size_t size;
};

struct PageHashes {
  std::string_view key;
  std::span<const CspHash> hashes;  // of the page's inline scripts
};

struct AssetTable {
  std::span<const AssetEntry> entries;    // sorted by key
  std::span<const CspHash> global_hashes;  // one per script file
  std::span<const PageHashes> page_hashes; // sorted by key

  const AssetEntry* find(std::string_view key) const;
  // The decompressed bytes of `key`; absent when there is no such key or its stream does
  // not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // The global hashes followed by the key's own list.
  std::vector<CspHash> hashes_for(std::string_view key) const;
};

// The table generated from the frontend build.
const AssetTable& embedded_assets();

// Decompresses one brotli stream through 4 KiB staging buffers; absent when it is not a
// complete valid stream.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace tolk::host
