/*
 * Turns interests into bytes in two separate ways. The put_ functions and canonical_bytes build
 * fixed-width little-endian bytes that are only hashed here, ending in constraints_digest and
 * interest_digest; the write_ and read_ pairs move the same kinds of values through core::Writer
 * and core::Reader. The two forms differ on purpose in places: hashing sorts lists and pads absent
 * values, while the compact form keeps lists as given and leaves absent values out. Readers pass
 * the first error up unchanged and return no partial value. Each write_ function must keep the
 * field order of its read_ partner.
 */
#include "mesh/node/internal/sensing/identity.h"

#include <algorithm>
#include <cstring>

#include "core/utf8.h"
#include "crypto/blake3.h"

namespace vyx::mesh::node::sensing {

namespace {

// Each context keys its own BLAKE3 derivation, so equal bytes hashed as constraints and as an
// interest give unrelated digests. Changing a context changes all digests made with it, and nodes
// still using the old one would no longer match.
constexpr std::string_view kInterestContext = "vyx.sensing.interest.v1";
constexpr std::string_view kConstraintsContext = "vyx.sensing.constraints.v1";

void put_bytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void put_string32(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  put_bytes(out, as_bytes(s));
}

// Takes its vector by value, so the selector being hashed is not reordered. The sort must come
// first because std::unique drops only neighbouring duplicates: {7, 3, 7} becomes {3, 3}-free {3,
// 7} only after 7 and 7 stand together.
template <class T>
std::vector<T> sorted_unique(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Pass the reader as it stood before the field was read, so that the reported position is the
// start of the field and not its end.
core::CodecError bad_length(std::size_t got, const core::Reader& r) {
  return core::CodecError{core::CodecErrc::kLengthExceedsInput, got, r.position()};
}

}  // namespace

// Shifting instead of copying memory keeps the bytes the same on hosts of either byte order:
// 0x0102 gives 02 01 and then six zero bytes.
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u128(Bytes& out, unsigned __int128 v) {
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Takes 17 bytes whether or not a duration is present. The leading flag is what tells an absent
// duration from one of zero length.
void put_opt_duration(Bytes& out, const std::optional<WireDuration>& d) {
  out.push_back(d ? 1 : 0);
  put_u128(out, d ? d->total_nanos() : 0);
}

Bytes ProviderSelector::canonical_bytes() const {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(v.index()));
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Node>) {
          put_u64(out, s.id);
        } else if constexpr (std::is_same_v<S, Nodes>) {
          // Order and repeats do not change what is selected, so they must not change the digest.
          // Ids {7, 3, 7} and {3, 7} both give the count 2, then 3, then 7; the count is taken
          // after duplicates are dropped.
          const auto ids = sorted_unique(s.ids);
          put_u32(out, static_cast<std::uint32_t>(ids.size()));
          for (std::uint64_t id : ids) put_u64(out, id);
        } else if constexpr (std::is_same_v<S, Entity>) {
          put_bytes(out, s.key);
        } else if constexpr (std::is_same_v<S, Tags>) {
          const auto matches = sorted_unique(s.matches);
          put_u32(out, static_cast<std::uint32_t>(matches.size()));
          for (const auto& m : matches) {
            put_string32(out, m.key);
            put_string32(out, m.value);
          }
        }
      },
      v);
  return out;
}

// Entries go out in the container's own iteration order, which therefore decides the digest. No
// entries still give four zero bytes, and a single entry "a" = "b" gives 4 + 5 + 5 = 14 bytes.
Bytes CanonicalConstraints::canonical_bytes() const {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [name, value] : entries) {
    put_string32(out, name);
    put_string32(out, value);
  }
  return out;
}

Digest256 CanonicalConstraints::constraints_digest() const {
  return crypto::Blake3Hasher::derive_key(kConstraintsContext).update(canonical_bytes()).finalize();
}

// Variable-length parts carry a 64-bit length, so bytes cannot shift from one field to the next
// and leave the transcript equal. Field order and widths are part of the digest. No interval or
// lease enters it, so registrations that differ only in timing share one digest.
Digest256 InterestSpec::interest_digest() const {
  Bytes t;
  put_u64(t, capability.name.size());
  put_bytes(t, as_bytes(capability.name));
  const Bytes constraint_bytes = constraints.canonical_bytes();
  put_u64(t, constraint_bytes.size());
  put_bytes(t, constraint_bytes);
  put_opt_duration(t, duration_a);
  put_opt_duration(t, duration_b);
  const Bytes selector_bytes = selector.canonical_bytes();
  put_u64(t, selector_bytes.size());
  put_bytes(t, selector_bytes);
  t.push_back(static_cast<std::uint8_t>(result_mode.kind));
  // A count left in a mode that does not use it is hashed as zero, so it cannot split otherwise
  // equal interests.
  const bool counted = result_mode.kind == ResultMode::Kind::FanOut || result_mode.kind == ResultMode::Kind::FanOutStrict;
  put_u16(t, counted ? result_mode.count : 0);
  t.push_back(static_cast<std::uint8_t>(disclosure));
  put_bytes(t, audience);
  return crypto::Blake3Hasher::derive_key(kInterestContext).update(t).finalize();
}

// Moves the cursor past what it has consumed, even when it then fails: bad UTF-8 is reported after
// the whole string has been passed. A caller should stop at the first error.
std::expected<std::string, ReadStringError> read_string(ByteCursor& c) {
  if (c.rest.size() < 4) return std::unexpected(ReadStringError::Truncated);
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= std::uint32_t{c.rest[i]} << (8 * i);
  c.rest = c.rest.subspan(4);
  // The length is compared with the bytes left before the string is built, so a huge claimed
  // length ends as Truncated without an allocation.
  if (c.rest.size() < len) return std::unexpected(ReadStringError::Truncated);
  std::string s(reinterpret_cast<const char*>(c.rest.data()), len);
  c.rest = c.rest.subspan(len);
  if (!core::is_valid_utf8(s)) return std::unexpected(ReadStringError::InvalidUtf8);
  return s;
}

// ---- compact encoding ----

void write_digest(core::Writer& w, const std::array<std::uint8_t, 32>& d) { w.write_bytes(d); }

core::Reader::Result<std::array<std::uint8_t, 32>> read_digest(core::Reader& r) {
  // A copy of the reader, kept because read_bytes moves the original on before the length can be
  // checked.
  const core::Reader at = r;
  auto b = r.read_bytes();
  if (!b) return std::unexpected(b.error());
  if (b->size() != 32) return std::unexpected(bad_length(b->size(), at));
  std::array<std::uint8_t, 32> out;
  std::memcpy(out.data(), b->data(), 32);
  return out;
}

void write_duration(core::Writer& w, const WireDuration& d) {
  w.write_u64(d.secs);
  w.write_u32(d.nanos);
}

core::Reader::Result<WireDuration> read_duration(core::Reader& r) {
  auto s = r.read_u64();
  if (!s) return std::unexpected(s.error());
  auto n = r.read_u32();
  if (!n) return std::unexpected(n.error());
  return WireDuration{*s, *n};
}

void write_opt_duration(core::Writer& w, const std::optional<WireDuration>& d) {
  w.write_option_tag(d.has_value());
  if (d) write_duration(w, *d);
}

core::Reader::Result<std::optional<WireDuration>> read_opt_duration(core::Reader& r) {
  auto present = r.read_option_tag();
  if (!present) return std::unexpected(present.error());
  // An absent value is a successful read of an empty optional, not an error.
  if (!*present) return std::optional<WireDuration>();
  auto d = read_duration(r);
  if (!d) return std::unexpected(d.error());
  return std::optional<WireDuration>(*d);
}

// Ids and tags keep their order and repeats here, unlike in canonical_bytes, and the digest is
// unaffected because hashing sorts its own copy. The index written must agree with the case labels
// in read_selector.
void write_selector(core::Writer& w, const ProviderSelector& s) {
  w.write_variant(static_cast<std::uint32_t>(s.v.index()));
  std::visit(
      [&](const auto& x) {
        using S = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<S, ProviderSelector::Node>) {
          w.write_u64(x.id);
        } else if constexpr (std::is_same_v<S, ProviderSelector::Nodes>) {
          w.write_count(x.ids.size());
          for (std::uint64_t id : x.ids) w.write_u64(id);
        } else if constexpr (std::is_same_v<S, ProviderSelector::Entity>) {
          w.write_bytes(x.key);
        } else if constexpr (std::is_same_v<S, ProviderSelector::Tags>) {
          w.write_count(x.matches.size());
          for (const auto& m : x.matches) {
            w.write_string(m.key);
            w.write_string(m.value);
          }
        }
      },
      s.v);
}

core::Reader::Result<ProviderSelector> read_selector(core::Reader& r) {
  auto index = r.read_variant(5);
  if (!index) return std::unexpected(index.error());
  switch (*index) {
    case 0: return ProviderSelector{ProviderSelector::Any{}};
    case 1: {
      auto id = r.read_u64();
      if (!id) return std::unexpected(id.error());
      return ProviderSelector{ProviderSelector::Node{*id}};
    }
    case 2: {
      auto n = r.read_count();
      if (!n) return std::unexpected(n.error());
      ProviderSelector::Nodes nodes;
      // The count comes from the input, so it is passed through reserve_hint and not reserved
      // directly. The loop still ends at the first id that cannot be read.
      nodes.ids.reserve(r.reserve_hint(*n, sizeof(std::uint64_t)));
      for (std::uint64_t i = 0; i < *n; ++i) {
        auto id = r.read_u64();
        if (!id) return std::unexpected(id.error());
        nodes.ids.push_back(*id);
      }
      return ProviderSelector{std::move(nodes)};
    }
    case 3: {
      auto key = read_digest(r);
      if (!key) return std::unexpected(key.error());
      return ProviderSelector{ProviderSelector::Entity{*key}};
    }
    // Stands for index 4, the tags, and so relies on the bound of 5 given to read_variant.
    default: {
      auto n = r.read_count();
      if (!n) return std::unexpected(n.error());
      ProviderSelector::Tags tags;
      tags.matches.reserve(r.reserve_hint(*n, sizeof(TagMatch), 2));
      for (std::uint64_t i = 0; i < *n; ++i) {
        auto k = r.read_string_owned();
        if (!k) return std::unexpected(k.error());
        auto v = r.read_string_owned();
        if (!v) return std::unexpected(v.error());
        tags.matches.push_back({std::move(*k), std::move(*v)});
      }
      return ProviderSelector{std::move(tags)};
    }
  }
}

// The count is written only for the two fan-out modes. In any other mode a nonzero count is
// dropped and reads back as 0, which matches how interest_digest treats it.
void write_result_mode(core::Writer& w, const ResultMode& m) {
  w.write_variant(static_cast<std::uint32_t>(m.kind));
  if (m.kind == ResultMode::Kind::FanOut || m.kind == ResultMode::Kind::FanOutStrict) w.write_u16(m.count);
}

core::Reader::Result<ResultMode> read_result_mode(core::Reader& r) {
  auto index = r.read_variant(4);
  if (!index) return std::unexpected(index.error());
  ResultMode m{static_cast<ResultMode::Kind>(*index), 0};
  if (m.kind == ResultMode::Kind::FanOut || m.kind == ResultMode::Kind::FanOutStrict) {
    // A u16 varint: at most 3 bytes, and above 65,535 refused.
    auto c = r.read_u16();
    if (!c) return std::unexpected(c.error());
    m.count = *c;
  }
  return m;
}

// The one accepted index maps to Standard. A further class needs both a larger bound and a result
// taken from the index.
core::Reader::Result<DisclosureClass> read_disclosure(core::Reader& r) {
  auto index = r.read_variant(1);
  if (!index) return std::unexpected(index.error());
  return DisclosureClass::Standard;
}

}  // namespace vyx::mesh::node::sensing
