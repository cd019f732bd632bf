/*
 * Parses and prints atomic amounts, CAIP-2 chain ids and CAIP-19 asset ids. Each parser checks the
 * text fully before it builds a value, and a failure carries a copy of the input with a short
 * reason that message() puts into words. Ids keep their original text and record positions in it,
 * which the accessors use to cut out the parts. AssetId::parse hands the part before the first
 * slash to ChainId::parse and keeps the result.
 */
#include "payments/units.h"

#include <algorithm>

#include <fmt/format.h>

namespace vyx::payments {

std::string AmountError::message() const {
  if (kind == Kind::Overflow) return "amount arithmetic overflowed";
  return fmt::format("amount `{}` is not an atomic-unit string: {}", text, reason);
}

std::expected<AtomicAmount, AmountError> AtomicAmount::parse(std::string_view text) {
  // The error holds the reason as a view, so pass only string literals here; the input is copied
  // because the caller's buffer may go away.
  auto fail = [&](std::string_view reason) {
    return std::unexpected(AmountError{AmountError::Kind::Invalid, std::string(text), reason});
  };
  // Must come first, since all_of is true for an empty range and "" would otherwise parse as zero.
  if (text.empty()) return fail("empty");
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("non-digit character");
  }
  if (text.size() >= 2 && text.front() == '0') return fail("leading zero");
  constexpr u128 kMax = ~u128{0};
  u128 v = 0;
  for (char c : text) {
    const auto d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, because unsigned arithmetic wraps silently. With a maximum of 255
    // and v = 25, digit 5 gives 250 / 10 = 25 and passes, while digit 6 gives 249 / 10 = 24 and
    // fails.
    if (v > (kMax - d) / 10) return fail("exceeds u128");
    v = v * 10 + d;
  }
  return AtomicAmount(v);
}

std::string AtomicAmount::to_canonical_string() const {
  // The loop below writes nothing for zero, and parse rejects an empty string.
  if (value_ == 0) return "0";
  // The largest u128 has 39 digits, so 40 bytes are enough; digits are filled in from the end.
  char buf[40];
  std::size_t i = sizeof buf;
  for (u128 v = value_; v != 0; v /= 10) buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
  return std::string(buf + i, sizeof buf - i);
}

std::expected<AtomicAmount, AmountError> AtomicAmount::checked_add(AtomicAmount o) const noexcept {
  if (value_ > ~u128{0} - o.value_) return std::unexpected(AmountError{AmountError::Kind::Overflow});
  return AtomicAmount(value_ + o.value_);
}

std::string CaipError::message() const {
  return fmt::format("{} `{}` is malformed: {}",
                     kind == Kind::ChainId ? "CAIP-2 chain id" : "CAIP-19 asset id", text, reason);
}

namespace {

// Explicit ASCII ranges keep these tests independent of the locale.
bool ns_char(char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool chain_ref_char(char c) { return c == '-' || c == '_' || alnum(c); }
bool asset_ref_char(char c) { return c == '-' || c == '.' || c == '%' || alnum(c); }

template <class P>
bool all(std::string_view s, P p) {
  // True for an empty view, so callers check the length themselves.
  return std::all_of(s.begin(), s.end(), p);
}

}  // namespace

std::expected<ChainId, CaipError> ChainId::parse(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(CaipError{CaipError::Kind::ChainId, std::string(text), reason});
  };
  // Splits at the first colon; a second one lands in the reference and is refused there. For
  // "eip155:8453" ns_len_ is 6 and the reference starts at 7.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail("missing `:`");
  const auto ns = text.substr(0, colon);
  const auto ref = text.substr(colon + 1);
  if (ns.size() < 3 || ns.size() > 8) return fail("namespace must be 3-8 chars");
  if (!all(ns, ns_char)) return fail("namespace chars must be [-a-z0-9]");
  if (ref.empty() || ref.size() > 32) return fail("reference must be 1-32 chars");
  if (!all(ref, chain_ref_char)) return fail("reference chars must be [-_a-zA-Z0-9]");
  ChainId id;
  id.text_ = std::string(text);
  id.ns_len_ = colon;
  return id;
}

std::expected<AssetId, CaipError> AssetId::parse(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(CaipError{CaipError::Kind::AssetId, std::string(text), reason});
  };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail("missing `/` between chain and asset");
  auto chain = ChainId::parse(text.substr(0, slash));
  // The chain's own reason is dropped; the error quotes the whole asset id.
  if (!chain) return fail("chain segment is not valid CAIP-2");
  const auto rest = text.substr(slash + 1);
  const auto second = rest.find('/');
  // Without a second slash the count is npos and substr takes all of rest.
  const auto asset = rest.substr(0, second);
  const auto colon = asset.find(':');
  if (colon == std::string_view::npos) return fail("missing `:` in asset segment");
  const auto ns = asset.substr(0, colon);
  const auto ref = asset.substr(colon + 1);
  if (ns.size() < 3 || ns.size() > 8) return fail("asset namespace must be 3-8 chars");
  if (!all(ns, ns_char)) return fail("asset namespace chars must be [-a-z0-9]");
  if (ref.empty() || ref.size() > 128) return fail("asset reference must be 1-128 chars");
  if (!all(ref, asset_ref_char)) return fail("asset reference chars must be [-.%a-zA-Z0-9]");
  AssetId id;
  if (second != std::string_view::npos) {
    const auto token = rest.substr(second + 1);
    if (token.empty() || token.size() > 78) return fail("token id must be 1-78 chars");
    if (!all(token, asset_ref_char)) return fail("token id chars must be [-.%a-zA-Z0-9]");
    // Offsets count from the start of the full text, and stay valid when the id is copied or
    // moved. In "eip155:1/erc721:0xab/7" slash is 8 and second is 11, so the token starts at 21
    // and the reference at 16.
    id.token_at_ = slash + 1 + second + 1;
  }
  id.text_ = std::string(text);
  id.chain_ = std::move(*chain);
  id.ns_at_ = slash + 1;
  id.ns_len_ = ns.size();
  id.ref_at_ = slash + 1 + colon + 1;
  id.ref_len_ = ref.size();
  return id;
}

}  // namespace vyx::payments
