/*
 * Both kinds of input, bytes in memory and an open file, go through one template that cuts them
 * into pieces, hashes these through a callback and then hashes the row of 32-byte results. A piece
 * that fails leaves its flag at zero, and one such flag makes the whole answer none.
 */
#include "vault/fingerprint.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include "base/parallel.h"

namespace vault {

namespace {

constexpr std::size_t piece_bytes = std::size_t{4} << 20;

bool sha256(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int length = 0;
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out, &length) == 1 && length == 32;
}

// The SHA-256 of the pieces' SHA-256s, `hash(i, out)` writing piece i's
// into `out` on one of several threads; none when a piece could not be
// hashed.
template <class HashPiece>
std::optional<Digest> of_pieces(std::size_t size, HashPiece hash) try {
  // Rounds up, so 4 MiB and one byte make two pieces, the second of one byte. Empty input still
  // counts as one piece of length zero and so gets a digest.
  const std::size_t pieces = size == 0 ? 1 : (size + piece_bytes - 1) / piece_bytes;
  std::vector<std::uint8_t> digests(pieces * 32);
  // Not a vector of bool, whose packed bits would make threads setting neighbouring flags race.
  std::vector<char> ok(pieces, 0);
  base::in_parts(pieces, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ok[i] = hash(i, digests.data() + i * 32);
  });
  for (char piece : ok)
    if (!piece) return std::nullopt;
  Digest out{};
  if (!sha256(digests, out.data())) return std::nullopt;
  return out;
} catch (const std::exception&) {
  return std::nullopt;
}

}  // namespace

std::optional<Digest> fingerprint(std::span<const std::uint8_t> bytes) {
  return of_pieces(bytes.size(), [&](std::size_t i, std::uint8_t* out) {
    return sha256(bytes.subspan(i * piece_bytes, std::min(piece_bytes, bytes.size() - i * piece_bytes)), out);
  });
}

std::optional<Digest> fingerprint_file(int fd, std::size_t size) {
  return of_pieces(size, [&](std::size_t i, std::uint8_t* out) {
    // Each piece reads into a buffer of its own: the pieces run on several threads.
    const std::size_t at = i * piece_bytes;
    const std::size_t length = std::min(piece_bytes, size - at);
    std::vector<std::uint8_t> piece(length);
    std::size_t got = 0;
    while (got < length) {
      // The offset is passed explicitly, so threads sharing the descriptor do not disturb each
      // other's position.
      const ssize_t n = ::pread(fd, piece.data() + got, length - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      // End of file before the piece is full leaves it short, which the length check below
      // refuses.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got == length && sha256(std::span(piece.data(), length), out);
  });
}

std::optional<Digest> fingerprint(std::string_view text) {
  return fingerprint(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vault
