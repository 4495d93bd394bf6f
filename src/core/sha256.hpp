#pragma once
// SHA-256 in one place, through OpenSSL, which uses the processor's SHA instructions where
// it has them. `Sha256` takes the bytes in pieces as a writer produces them, so a body is
// hashed while it is still in the cache instead of in a second pass over the whole of it;
// `sha256_hex` is the one-call form for bytes that are already whole. Both give the same
// 64 lower-case hexadecimal digits for the same bytes, however they were cut.
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tolk {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits. The hasher
  // starts over afterwards.
  [[nodiscard]] std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;
};

// Lower-case hex of the SHA-256 of the bytes.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tolk
