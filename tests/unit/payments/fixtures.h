/*
 * Supplies the payment tests with repeatable inputs: key pairs, two payment requirement texts, and
 * helpers that turn text into bytes, carries or JSON.
 */
#pragma once

#include <boost/json/parse.hpp>

#include <array>
#include <string>

#include "core/hex.h"
#include "payments/canonical.h"
#include "payments/x402.h"

namespace vyx::payments::test {

// Key pairs of fixed seeds: 0x00..0x1f for the provider, 0x20..0x3f for the caller.
inline EntityKeypair keypair(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  // The cast wraps past 0xff, so a `first` above 0xe0 continues from 0x00.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return EntityKeypair::from_bytes(seed);
}
inline const EntityKeypair& provider_key() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const EntityKeypair k = keypair(0x00);
  return k;
}
inline const EntityKeypair& caller_key() {
  static const EntityKeypair k = keypair(0x20);
  return k;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `evm_payloads` pastes this into a single-quoted Python literal, so it must contain no single
// quote or backslash.
inline constexpr std::string_view kBaseUsdc =
    R"({"scheme":"exact","network":"eip155:8453","amount":"1000","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","payTo":"0x1111111111111111111111111111111111111111","maxTimeoutSeconds":60,"extra":{"name":"USDC","version":"2"}})";
inline constexpr std::string_view kMock =
    R"({"scheme":"mock","network":"mock:vyx","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})";

inline RequirementsCarry requirements(std::string_view text = kMock) {
  // Dereferenced unchecked: `text` must parse as valid requirements.
  return *RequirementsCarry::from_bytes(bytes_of(text));
}

// Malformed text throws.
inline boost::json::value json(std::string_view text) { return boost::json::parse(text); }

}  // namespace vyx::payments::test
