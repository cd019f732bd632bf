#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/ct_equal.h"

namespace vyx::crypto {

// Overwrites memory in a way the optimiser cannot drop (sodium_memzero).
void secure_wipe(std::span<std::uint8_t> bytes) noexcept;

// Compares two equally long byte strings in time independent of their contents
// (sodium_memcmp). Unequal lengths compare unequal; lengths are not secret.
using core::ct_equal;

// A fixed-size secret (a seed, a symmetric key, a shared secret). It is wiped when destroyed
// and when moved from, so a key lives in exactly one place at a time; copies are made only
// on purpose with clone(). Comparison is constant-time.
template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t kSize = N;

  SecretBytes() noexcept { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  // Empty when the view does not hold exactly N bytes.
  static std::optional<SecretBytes> from(ByteView bytes) noexcept {
    if (bytes.size() != N) return std::nullopt;
    return SecretBytes(bytes.template first<N>());
  }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const noexcept { return SecretBytes(view()); }

  std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> mutable_view() noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }

  void wipe() noexcept { secure_wipe(bytes_); }

  bool operator==(const SecretBytes& other) const noexcept { return ct_equal(view(), other.view()); }
  bool ct_equals(ByteView other) const noexcept { return ct_equal(view(), other); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// The 32-byte secret every symmetric primitive here takes.
using SecretKey = SecretBytes<32>;

}  // namespace vyx::crypto
