/*
 * Turns minisign key and signature texts into fixed-size fields and checks them with libsodium,
 * either over a whole buffer or over a stream of pieces. Text first passes through file_text,
 * which undoes an outer base64 layer, and is then split into lines and decoded. Both ways of
 * verifying start libsodium, compare key ids and end in check_signatures, so they fail with the
 * same messages. Every failure leaves as an Error whose prefix tells a bad key, a bad signature
 * file and a failed check apart.
 */
#include "app/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace tolk::app::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::optional<std::string> base64_decode(std::string_view text) {
  // Decoded bytes are fewer than the base64 characters, so a buffer as long as the text is large
  // enough; it is cut to the real length at the end.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium stops at the first character it cannot decode and still
  // reports success, so leftover text has to be refused here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// Lines without their "\n" or "\r\n" ends; a final line feed adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the string behind it must outlive the result.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The file's text, whether it came as text or as base64 of the text.
std::string file_text(std::string_view text) {
  std::string_view t = trim_ascii(text);
  if (starts_with(t, kUntrustedPrefix)) return std::string(t);
  // A bare key line is valid base64 too, but decodes to binary; only a decoded text that opens
  // with the comment prefix is taken as a wrapped file, and the rest falls through unchanged.
  if (auto decoded = base64_decode(t); decoded && starts_with(*decoded, kUntrustedPrefix)) return *decoded;
  return std::string(t);
}

void ensure_sodium() {
  // The static runs sodium_init once, even with several threads arriving together; a result of 1
  // means it was already initialised and also counts as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("signature verification failed: the crypto library could not start");
}

}  // namespace

PublicKey parse_public_key(std::string_view text) {
  std::string file = file_text(text);
  std::string_view key_line = file;
  if (starts_with(file, kUntrustedPrefix)) {
    auto ls = lines_of(file);
    if (ls.size() < 2) throw Error("invalid public key: the key line is missing");
    key_line = ls[1];
  }
  auto raw = base64_decode(trim_ascii(key_line));
  if (!raw) throw Error("invalid public key: the key line is not base64");
  // 2 algorithm bytes + 8 of key id + 32 of key = 42; the exact length is what keeps the copies
  // below within `raw`.
  if (raw->size() != 42) throw Error("invalid public key: wrong length");
  if (raw->compare(0, 2, "Ed") != 0) throw Error("invalid public key: unsupported algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Signature parse_signature(std::string_view text) {
  std::string file = file_text(text);
  auto ls = lines_of(file);
  if (ls.size() < 4) throw Error("invalid signature: expected four lines");
  if (!starts_with(ls[0], kUntrustedPrefix)) throw Error("invalid signature: the untrusted comment is missing");
  if (!starts_with(ls[2], kTrustedPrefix)) throw Error("invalid signature: the trusted comment is missing");
  // Blank lines after the fourth are tolerated, since text decoded from base64 has not been
  // trimmed at its end.
  for (std::size_t i = 4; i < ls.size(); ++i)
    if (!trim_ascii(ls[i]).empty()) throw Error("invalid signature: unexpected text after the global signature");

  auto raw = base64_decode(trim_ascii(ls[1]));
  // 2 algorithm bytes + 8 of key id + 64 of signature = 74.
  if (!raw || raw->size() != 74) throw Error("invalid signature: the signature line is malformed");
  Signature sig;
  if (raw->compare(0, 2, "Ed") == 0) sig.prehashed = false;
  else if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else throw Error("invalid signature: unsupported algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);

  // Kept untrimmed, because the global signature covers these exact bytes; losing a trailing space
  // would make it fail.
  sig.trusted_comment = std::string(ls[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(trim_ascii(ls[3]));
  if (!global || global->size() != 64) throw Error("invalid signature: the global signature is malformed");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::string key_id_text(const KeyId& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The id is stored least significant byte first, so it is walked backwards: bytes 01 02 ... 08
  // print as "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 0xF];
  }
  return out;
}

namespace {

void check_key_id(const PublicKey& key, const Signature& sig) {
  // Matching ids prove nothing by themselves; this check only gives a wrong key a clearer message
  // than a failed signature would.
  if (sig.key_id != key.key_id)
    throw Error("signature verification failed: signed with key " + key_id_text(sig.key_id) +
                ", expected key " + key_id_text(key.key_id));
}

// Both signatures over `signed_bytes`: the file itself (legacy) or its BLAKE2b-512 hash.
void check_signatures(const PublicKey& key, std::string_view signed_bytes, const Signature& sig) {
  if (crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), key.key.data()) != 0)
    throw Error("signature verification failed: the file does not match its signature");

  // The file's signature is part of what is signed here, which ties the trusted comment to this
  // one file: a comment taken from another signature does not pass.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    throw Error("signature verification failed: the trusted comment does not match its signature");
}

}  // namespace

void verify(const PublicKey& key, std::string_view data, const Signature& sig) {
  ensure_sodium();
  check_key_id(key, sig);
  // Declared outside the branch because `data` may be pointed at it and is still read by
  // check_signatures.
  std::string signed_bytes;
  if (sig.prehashed) {
    signed_bytes.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    data = signed_bytes;
  }
  check_signatures(key, data, sig);
}

// key_ is declared before sig_, so a malformed key is reported before a malformed signature.
StreamVerifier::StreamVerifier(std::string_view public_key, std::string_view signature)
    : key_(parse_public_key(public_key)), sig_(parse_signature(signature)) {
  ensure_sodium();
  check_key_id(key_, sig_);
  if (!sig_.prehashed)
    throw Error("signature verification failed: a legacy signature covers the whole file at once; "
                "update archives must be signed prehashed (minisign's default)");
  // BLAKE2b mixes the output length into the hash, so the length given here must equal the one in
  // finish() and in verify().
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void StreamVerifier::update(std::string_view bytes) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void StreamVerifier::finish() {
  // Finalising uses up the state, so a verifier serves one file: call this once, after the last
  // update().
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&state_, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
  check_signatures(key_, hash, sig_);
}

void verify(std::string_view public_key, std::string_view data, std::string_view signature) {
  verify(parse_public_key(public_key), data, parse_signature(signature));
}

}  // namespace tolk::app::minisign
