/*
 * Looks up embedded files by key and unpacks them. find does the binary search, get passes the
 * entry it finds to brotli_decompress, and hashes_for joins the global script hashes with those of
 * one page. Both searches rely on the tables being sorted by key.
 */
#include "host/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tolk::host {

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  constexpr std::size_t kStage = 4096;
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(size);
  std::array<std::uint8_t, kStage> in_stage{};
  std::array<std::uint8_t, kStage> out_stage{};
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_stage.data();
  while (true) {
    // Refills only when the staged input is used up, because a full output buffer can end a
    // decoder call with input still waiting.
    if (avail_in == 0 && consumed < size) {
      std::size_t n = std::min(kStage, size - consumed);
      std::copy_n(data + consumed, n, in_stage.begin());
      consumed += n;
      avail_in = n;
      next_in = in_stage.data();
    }
    std::size_t avail_out = kStage;
    std::uint8_t* next_out = out_stage.data();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // Appended before the result is examined, since the final successful call can deliver bytes
    // too.
    out.append(reinterpret_cast<const char*>(out_stage.data()), kStage - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0 || consumed != size) return std::nullopt;  // trailing bytes
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Nothing is left to feed, so the stream was cut short; a `size` of 0 ends here as well.
        if (consumed == size && avail_in == 0) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key.
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decompress(e->data, e->size);
}

std::vector<CspHash> AssetTable::hashes_for(std::string_view key) const {
  std::vector<CspHash> out(global_hashes.begin(), global_hashes.end());
  auto it = std::lower_bound(page_hashes.begin(), page_hashes.end(), key,
                             [](const PageHashes& p, std::string_view k) { return p.key < k; });
  // A page without a list of its own simply gets the global hashes.
  if (it != page_hashes.end() && it->key == key)
    out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

}  // namespace tolk::host
