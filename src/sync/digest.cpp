/*
 * Computes SHA-256 through OpenSSL's EVP interface; the text overload passes its bytes to the span
 * one.
 */
#include "sync/digest.h"

#include <openssl/evp.h>

#include <memory>

namespace vellamor::sync {

std::optional<Digest> sha256(std::span<const std::uint8_t> bytes) {
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Digest out{};
  unsigned int length = 0;
  // The null context is caught before its first use, and a failure at any step gives none rather
  // than a partly filled digest.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size())
    return std::nullopt;
  return out;
}

std::optional<Digest> sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vellamor::sync
