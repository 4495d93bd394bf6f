#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "core/ids.hpp"

namespace tolk {

namespace {

// Fetched once: naming the digest on every use would look it up among the providers each time.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw std::runtime_error("OpenSSL has no SHA-256");
  return md;
}

std::string hex_of(const unsigned char* digest, unsigned int size) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("SHA-256 could not be started");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256& Sha256::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 could not take the bytes");
  return *this;
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1 || EVP_DigestInit_ex2(ctx_, nullptr, nullptr) != 1)
    throw std::runtime_error("SHA-256 could not be finished");
  return hex_of(digest, size);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256_md(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex_of(digest, size);
}

}  // namespace tolk
