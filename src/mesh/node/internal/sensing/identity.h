// Sensing interests and what names them. Consumers, the rendezvous leader, relays and
// providers agree byte for byte on an interest without shipping it with every beat: an
// interest is named by its interest digest, taken over fixed-width little-endian transcripts
// (never over the compact encoding), and every sensing table is keyed by the capability with
// that digest. Pure: no state, no locks.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/codec.h"
#include "crypto/digest.h"

namespace vyx::mesh::node::sensing {

using Digest256 = crypto::Digest256;
// The audience an interest is scoped to.
using AudienceScopeCommitment = std::array<std::uint8_t, 32>;

// The capability a sensing interest is about: sensing's own name for it, distinct from every
// other capability identifier.
struct CapabilityId {
  std::string name;
  friend auto operator<=>(const CapabilityId&, const CapabilityId&) = default;
};

// A duration as the wire carries it: seconds and nanoseconds (below 1,000,000,000).
struct WireDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  unsigned __int128 total_nanos() const noexcept {
    return static_cast<unsigned __int128>(secs) * 1'000'000'000U + nanos;
  }
  friend auto operator<=>(const WireDuration&, const WireDuration&) = default;
};

// One tag condition: a provider's tag splits at its first '=' into key and value.
struct TagMatch {
  std::string key;
  std::string value;
  friend auto operator<=>(const TagMatch&, const TagMatch&) = default;
};

struct ProviderSelector {
  struct Any {
    friend bool operator==(const Any&, const Any&) = default;
  };
  struct Node {
    std::uint64_t id = 0;
    friend bool operator==(const Node&, const Node&) = default;
  };
  struct Nodes {
    std::vector<std::uint64_t> ids;  // as the sender gave them
    friend bool operator==(const Nodes&, const Nodes&) = default;
  };
  struct Entity {
    std::array<std::uint8_t, 32> key{};
    friend bool operator==(const Entity&, const Entity&) = default;
  };
  struct Tags {
    std::vector<TagMatch> matches;  // as the sender gave them
    friend bool operator==(const Tags&, const Tags&) = default;
  };
  std::variant<Any, Node, Nodes, Entity, Tags> v;

  // One tag byte, then the variant's fields little-endian; lists sorted and de-duplicated with
  // a u32 count, so that the same set in another order names the same interest.
  Bytes canonical_bytes() const;
  friend bool operator==(const ProviderSelector&, const ProviderSelector&) = default;
};

struct ResultMode {
  enum class Kind : std::uint8_t { Default = 0, FanOut = 1, All = 2, FanOutStrict = 3 };
  Kind kind = Kind::Default;
  std::uint16_t count = 0;  // FanOut and FanOutStrict
  friend bool operator==(const ResultMode&, const ResultMode&) = default;
};

// Only Standard exists.
enum class DisclosureClass : std::uint8_t { Standard = 0 };

// Constraint names to values, sorted by name in byte order.
struct CanonicalConstraints {
  std::map<std::string, std::string> entries;

  // u32 count, then per entry u32 name length, name, u32 value length, value.
  Bytes canonical_bytes() const;
  // BLAKE3 derive-key "vyx.sensing.constraints.v1" over the canonical bytes alone.
  Digest256 constraints_digest() const;
  friend bool operator==(const CanonicalConstraints&, const CanonicalConstraints&) = default;
};

struct InterestSpec {
  CapabilityId capability;
  CanonicalConstraints constraints;
  std::optional<WireDuration> duration_a;
  std::optional<WireDuration> duration_b;
  ProviderSelector selector;
  ResultMode result_mode;
  DisclosureClass disclosure = DisclosureClass::Standard;
  AudienceScopeCommitment audience{};

  // BLAKE3 derive-key "vyx.sensing.interest.v1" over the length-prefixed capability and
  // canonical constraint bytes, both optional durations (presence byte and 16-byte nanosecond
  // count), the length-prefixed selector bytes, the result mode (3 bytes), the disclosure byte
  // and the audience.
  Digest256 interest_digest() const;
  friend bool operator==(const InterestSpec&, const InterestSpec&) = default;
};

// One interest of one capability, whatever its providers.
struct CapabilityInterestKey {
  CapabilityId capability;
  Digest256 interest{};
  friend auto operator<=>(const CapabilityInterestKey&, const CapabilityInterestKey&) = default;
};

// The beats of one interest from one provider.
struct ProviderInterestKey {
  CapabilityId capability;
  Digest256 interest{};
  std::uint64_t provider = 0;
  friend auto operator<=>(const ProviderInterestKey&, const ProviderInterestKey&) = default;
};

// ---- reading canonical strings ----

enum class ReadStringError : std::uint8_t { Truncated, InvalidUtf8 };

// A cursor over canonical bytes.
struct ByteCursor {
  ByteView rest;
};
// One u32-length-prefixed UTF-8 string; the cursor moves past it.
std::expected<std::string, ReadStringError> read_string(ByteCursor& cursor);

// ---- the compact encoding of the shared fields ----

void write_digest(core::Writer& w, const std::array<std::uint8_t, 32>& d);
core::Reader::Result<std::array<std::uint8_t, 32>> read_digest(core::Reader& r);
void write_duration(core::Writer& w, const WireDuration& d);
core::Reader::Result<WireDuration> read_duration(core::Reader& r);
void write_opt_duration(core::Writer& w, const std::optional<WireDuration>& d);
core::Reader::Result<std::optional<WireDuration>> read_opt_duration(core::Reader& r);
void write_selector(core::Writer& w, const ProviderSelector& s);
core::Reader::Result<ProviderSelector> read_selector(core::Reader& r);
void write_result_mode(core::Writer& w, const ResultMode& m);
core::Reader::Result<ResultMode> read_result_mode(core::Reader& r);
core::Reader::Result<DisclosureClass> read_disclosure(core::Reader& r);

// ---- fixed-width little-endian transcripts ----

void put_u64(Bytes& out, std::uint64_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_u16(Bytes& out, std::uint16_t v);
void put_u128(Bytes& out, unsigned __int128 v);
// Presence byte, then the total nanoseconds in 16 bytes (zero when absent).
void put_opt_duration(Bytes& out, const std::optional<WireDuration>& d);

}  // namespace vyx::mesh::node::sensing
