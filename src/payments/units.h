// Sums of money and the names of networks and assets. An amount is a whole number of an
// asset's smallest units, never fractional, and travels as its decimal digits; networks are
// CAIP-2 chain ids and assets CAIP-19 asset ids, compared byte for byte without normalising.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vyx::payments {

using u128 = unsigned __int128;

struct AmountError {
  enum class Kind : std::uint8_t { Invalid, Overflow };
  Kind kind = Kind::Invalid;
  std::string text;    // the offending input
  std::string_view reason;  // "empty", "non-digit character", "leading zero", "exceeds u128"

  // "amount `<text>` is not an atomic-unit string: <reason>" or "amount arithmetic overflowed".
  std::string message() const;
};

class AtomicAmount {
 public:
  constexpr AtomicAmount() noexcept = default;
  constexpr explicit AtomicAmount(u128 v) noexcept : value_(v) {}

  // Plain digits, no sign, no leading zero ("0" alone is zero), at most 2^128 - 1.
  static std::expected<AtomicAmount, AmountError> parse(std::string_view text);
  std::string to_canonical_string() const;

  u128 value() const noexcept { return value_; }
  std::expected<AtomicAmount, AmountError> checked_add(AtomicAmount o) const noexcept;
  friend constexpr auto operator<=>(AtomicAmount, AtomicAmount) noexcept = default;

 private:
  u128 value_ = 0;
};

struct CaipError {
  enum class Kind : std::uint8_t { ChainId, AssetId };
  Kind kind = Kind::ChainId;
  std::string text;
  std::string_view reason;

  // "CAIP-2 chain id `<text>` is malformed: <reason>" / "CAIP-19 asset id `<text>` is malformed: <reason>".
  std::string message() const;
};

// "<namespace>:<reference>", e.g. "eip155:8453".
class ChainId {
 public:
  static std::expected<ChainId, CaipError> parse(std::string_view text);
  const std::string& text() const noexcept { return text_; }
  std::string_view chain_namespace() const noexcept { return std::string_view(text_).substr(0, ns_len_); }
  std::string_view reference() const noexcept { return std::string_view(text_).substr(ns_len_ + 1); }
  friend bool operator==(const ChainId& a, const ChainId& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::size_t ns_len_ = 0;
};

// "<chain id>/<asset namespace>:<asset reference>[/<token id>]".
class AssetId {
 public:
  static std::expected<AssetId, CaipError> parse(std::string_view text);
  const std::string& text() const noexcept { return text_; }
  const ChainId& chain() const noexcept { return chain_; }
  std::string_view asset_namespace() const noexcept { return slice(ns_at_, ns_len_); }
  std::string_view asset_reference() const noexcept { return slice(ref_at_, ref_len_); }
  std::optional<std::string_view> token_id() const noexcept {
    if (!token_at_) return std::nullopt;
    return std::string_view(text_).substr(*token_at_);
  }
  friend bool operator==(const AssetId& a, const AssetId& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string_view slice(std::size_t at, std::size_t len) const noexcept {
    return std::string_view(text_).substr(at, len);
  }
  std::string text_;
  ChainId chain_;
  std::size_t ns_at_ = 0, ns_len_ = 0, ref_at_ = 0, ref_len_ = 0;
  std::optional<std::size_t> token_at_;
};

}  // namespace vyx::payments
