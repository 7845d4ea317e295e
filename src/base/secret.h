// Buffers for keys, passwords and decrypted plaintexts.
//
// A secret buffer overwrites its memory with zeros before that memory goes
// back to the allocator: on destruction, on `clear`, and whenever it grows
// into a new allocation. The whole allocated capacity is wiped, not only the
// bytes in use, with writes the optimiser may not remove. Copies are never
// implicit; a moved-from buffer is empty and its old storage already wiped.
//
// The contents never appear in a message or a log: nothing here formats them.
// A buffer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Overwrites n bytes at p with zeros; the writes are never optimised away.
void wipe(void* p, std::size_t n);

// Overwrites the whole capacity of a string (the inline buffer of a short
// string included) and empties it.
void wipe(std::string& s);

// An allocator that wipes every block before it frees it, so that a growing
// vector leaves no copy of its old contents behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Secret bytes: a key, a decrypted plaintext.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  // A copy of `bytes`; the caller still owns (and wipes) the original.
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  // The bytes seen as text (a decrypted JSON record, for instance).
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  // Changes the length; new bytes are zero. The allocation is kept, so bytes
  // cut off stay in it until it is wiped and released.
  void resize(std::size_t size) { bytes_.resize(size); }
  // Wipes everything and releases the allocation.
  void clear();
  // An explicit copy.
  SecretBytes clone() const { return SecretBytes(span()); }

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

// Secret text: a password, a token, a JSON plaintext being written.
class SecretString {
 public:
  SecretString() = default;
  // A copy of `text`; the caller still owns (and wipes) the original.
  explicit SecretString(std::string_view text) { append(text); }
  ~SecretString() { wipe(s_); }
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  std::string_view view() const { return s_; }
  const char* data() const { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(s_.data()), s_.size()};
  }

  // Makes room for at least `capacity` bytes; a move to a larger allocation
  // wipes the old one.
  void reserve(std::size_t capacity);
  // Appends text, growing as `reserve` does.
  void append(std::string_view text);
  // Wipes everything and releases the allocation.
  void clear() { wipe(s_); s_.shrink_to_fit(); }

  // The underlying string, for a writer that appends to a std::string in
  // place. Reserve the final size first: growth through this reference
  // reallocates without wiping the block it leaves.
  std::string& buffer() { return s_; }

 private:
  std::string s_;
};

}  // namespace base
