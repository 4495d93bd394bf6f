#include "core/sha256.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "core/ids.hpp"

namespace tolk {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"one NUL byte", std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.bytes), c.hex);
    EXPECT_EQ(Sha256().update(c.bytes).finish_hex(), c.hex);
  }
}

// The integrity header's value must not change with the library that computes it: the
// digests match the ones the program sent before, for every way a writer cuts the body.
TEST(Sha256Test, SameDigestAsBeforeHoweverTheBytesAreCut) {
  ASSERT_GE(sodium_init(), 0);
  std::string body;
  for (int i = 0; body.size() < 200'000; ++i)
    body += "{\"role\":\"user\",\"content\":\"caf\u00e9 " + std::to_string(i) + "\"},";
  for (std::size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 4096u, 47'123u, 200'000u}) {
    SCOPED_TRACE(size);
    const std::string_view bytes(body.data(), size);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const std::string before = hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    EXPECT_EQ(sha256_hex(bytes), before);
    for (std::size_t piece : {1u, 7u, 64u, 1000u, 32'768u}) {
      Sha256 hasher;
      for (std::size_t at = 0; at < bytes.size(); at += piece) hasher.update(bytes.substr(at, piece));
      EXPECT_EQ(hasher.finish_hex(), before) << "pieces of " << piece;
    }
  }
}

TEST(Sha256Test, StartsOverAfterFinishing) {
  Sha256 hasher;
  hasher.update("ab");
  (void)hasher.finish_hex();
  EXPECT_EQ(hasher.update("abc").finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace tolk
