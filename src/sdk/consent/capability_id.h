// The identity that every consent decision is keyed by: "provider/capability", canonical in its
// provider, so that a record written under one spelling of a provider (a node id in hexadecimal,
// surrounding white space) is found under every other spelling of the same provider.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vyx::sdk::consent {

// The canonical form of a provider label: Unicode white space trimmed from both ends; then a
// "0x"/"0X" number (optional "+", hexadecimal digits, at most 2^64 - 1) or a plain decimal one
// (optional "+", digits, at most 2^64 - 1) becomes its decimal digits without sign or leading
// zeros. Anything else, "-5" and "0xZZ" included, stays as trimmed; letters are never folded.
std::string canonical_provider(std::string_view label);

enum class CapabilityIdErrc : std::uint8_t {
  MissingSlash,  // "capability id `{input}` must be `provider/capability` (missing `/`)"
  EmptyPart,     // "capability id `{input}` has an empty provider or capability"
};

// A refused text, carried whole and unchanged.
struct CapabilityIdError {
  CapabilityIdErrc code;
  std::string input;
  std::string message() const;
};

// Two texts, provider first. Equality and hashing cover both; the display form is provider,
// "/", capability, without escaping (so two ids built from parts may share a display form).
class CapabilityId {
 public:
  // From parts, checking nothing: the provider is canonicalised, the capability kept as given.
  CapabilityId(std::string_view provider, std::string_view capability);
  // The same for a node's capability: the node id's decimal digits are already canonical.
  static CapabilityId of_node(std::uint64_t node, std::string_view capability);

  // Splits at the first "/": the capability part (not trimmed, possibly holding more "/") must
  // not be empty, nor the provider part once trimmed.
  static std::expected<CapabilityId, CapabilityIdError> parse(std::string_view text);

  const std::string& provider() const noexcept { return provider_; }
  const std::string& capability() const noexcept { return capability_; }
  std::string display() const;

  // SipHash-1-3 under the zero key of the provider's bytes, 0xFF, the capability's bytes, 0xFF:
  // the same value in every process and on every run.
  std::uint64_t stable_hash() const noexcept;

  friend bool operator==(const CapabilityId&, const CapabilityId&) = default;

 private:
  CapabilityId() = default;
  std::string provider_;
  std::string capability_;
};

// The order identities are listed in: ascending by display form, bytewise; ids that share a
// display form follow their provider's bytes, so distinct ids never compare equivalent.
struct DisplayOrder {
  bool operator()(const CapabilityId& a, const CapabilityId& b) const noexcept;
};

struct CapabilityIdHash {
  std::size_t operator()(const CapabilityId& id) const noexcept { return id.stable_hash(); }
};

}  // namespace vyx::sdk::consent
