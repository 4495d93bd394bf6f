// A private key is known by what the text holds, whatever the file is named.
#include "tolk-tools/key_content.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolk::tools::safety {
namespace {

TEST(KeyContentTest, PrivateKeyHeaders) {
  struct Case {
    const char* head;
    bool key;
  };
  const std::vector<Case> cases = {
      {"-----BEGIN RSA PRIVATE KEY-----\nMII", true},
      {"-----BEGIN EC PRIVATE KEY-----", true},
      {"-----BEGIN DSA PRIVATE KEY-----", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
      {"\xEF\xBB\xBF-----BEGIN PRIVATE KEY-----", true},
      {"Bag Attributes\n    localKeyID: 01\n-----BEGIN PRIVATE KEY-----", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", true},
      {"PuTTY-User-Key-File-3: ssh-ed25519\n", true},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----", true},
      {"-----BEGIN CERTIFICATE-----\nMII", false},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----", false},
      {"ssh-ed25519 AAAAC3Nza user@host", false},
      {"the words -----BEGIN PRIVATE KEY----- inside a line", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(starts_like_private_key(c.head), c.key);
  }
}

}  // namespace
}  // namespace tolk::tools::safety
