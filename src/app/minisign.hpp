#pragma once
// Checking minisign signatures of update archives against the configured public key.
//
// A public key is "Ed" + an 8-byte key id + the 32-byte Ed25519 key. A signature file has
// four lines: an untrusted comment, the signature ("Ed" over the file itself, or "ED" over
// the file's BLAKE2b-512 hash, + the key id + 64 signature bytes), the trusted comment, and
// the global signature over the signature bytes followed by the trusted comment's text.
// A file verifies only when the key ids agree and both signatures hold.
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace tolk::app::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": signed over BLAKE2b-512 of the file
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// Accepts the key line ("RW..."), the whole key file, or base64 of the whole key file (the
// form the application configuration carries). Throws tolk::Error "invalid public key: ...".
PublicKey parse_public_key(std::string_view text);

// Accepts the signature file's text or base64 of it (the form the update feed carries).
// Throws tolk::Error "invalid signature: ...".
Signature parse_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const KeyId& id);

// Throws tolk::Error "signature verification failed: ..." unless `data` verifies.
void verify(const PublicKey& key, std::string_view data, const Signature& sig);
// The same from the texts; parse errors are thrown as above.
void verify(std::string_view public_key, std::string_view data, std::string_view signature);

// Verifies a file as it streams past, never holding it whole: the hash of a prehashed ("ED")
// signature is computed piece by piece. A legacy ("Ed") signature covers the file itself and
// would need all of it at once, so it is refused here.
class StreamVerifier {
 public:
  // Throws the parse errors above, or "signature verification failed: ..." for a legacy
  // signature or another key.
  StreamVerifier(std::string_view public_key, std::string_view signature);
  void update(std::string_view bytes);
  // Throws as verify() does unless everything passed to update() verifies.
  void finish();

 private:
  PublicKey key_;
  Signature sig_;
  crypto_generichash_state state_{};
};

}  // namespace tolk::app::minisign
