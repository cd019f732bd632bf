/*
 * Turns a daemon's snapshot into its CDS1 bytes and back, and does the same for the bindings
 * ledger that travels inside it. The writer refuses only lengths that do not fit their prefixes;
 * the reader checks the bytes left before it reads a variable part and gives nothing at the first
 * broken rule. The ledger is an opaque run of bytes to the snapshot code, so a snapshot can decode
 * while DaemonBindings::from_bytes still rejects the bindings it carried.
 */
#include "compute/daemon/snapshot.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/endian.h"
#include "core/utf8.h"

namespace vyx::compute::daemon {

namespace {
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
}  // namespace

// Gives both lengths, since either one or both may be over the cap.
std::string message(const SnapshotError& e) {
  return fmt::format("snapshot exceeds wire-format cap (state_len={}, bindings_len={}, max=u32::MAX)", e.state_len,
                     e.bindings_len);
}

// The caller keeps through_seq equal to the chain link's sequence: a mismatch is not noticed here,
// but from_bytes refuses the result.
std::expected<Bytes, SnapshotError> StateSnapshot::try_to_bytes() const {
  const std::size_t s = state.size();
  const std::size_t b = bindings_bytes.size();
  // Must come before the casts to 32 bits below, which would otherwise write a shortened length in
  // front of the full data.
  if (s > kU32Max || b > kU32Max) return std::unexpected(SnapshotError{s, b});
  // With 10 bytes of state and no bindings this is 94 + 10 = 104 bytes, or 313 with an envelope.
  const std::size_t total = cds1::kFixedSize + s + b + (identity_envelope ? cds1::kEnvelopeSize : 0);
  Bytes out(total);
  std::uint8_t* p = out.data();
  std::memcpy(p, cds1::kMagic, 4);
  p[cds1::kVersionAt] = cds1::kVersion;
  std::memcpy(p + cds1::kEntityId, entity_id.bytes().data(), 32);
  core::store_le(p + cds1::kThroughSeq, through_seq);
  const auto link = chain_link.to_bytes();
  std::memcpy(p + cds1::kChainLink, link.data(), link.size());
  core::store_le(p + cds1::kCreatedAt, created_at);
  core::store_le(p + cds1::kStateLen, static_cast<std::uint32_t>(s));
  // From here on positions depend on the state's length, so a running offset replaces the
  // constants.
  std::size_t at = cds1::kHeaderSize;
  // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (s != 0) std::memcpy(p + at, state.data(), s);
  at += s;
  core::store_le(p + at, static_cast<std::uint32_t>(b));
  at += 4;
  if (b != 0) std::memcpy(p + at, bindings_bytes.data(), b);
  at += b;
  p[at++] = identity_envelope ? 1 : 0;
  if (identity_envelope) {
    const auto env = identity_envelope->to_bytes();
    std::memcpy(p + at, env.data(), env.size());
  }
  return out;
}

std::optional<StateSnapshot> StateSnapshot::from_bytes(ByteView bytes) {
  const std::size_t n = bytes.size();
  const std::uint8_t* p = bytes.data();
  // The size tests stand left of the reads they protect; the order matters.
  if (n < 4 || std::memcmp(p, cds1::kMagic, 4) != 0) return std::nullopt;
  if (n < 5 || p[cds1::kVersionAt] != cds1::kVersion) return std::nullopt;
  if (n < cds1::kHeaderSize) return std::nullopt;
  const std::uint64_t s = core::load_le<std::uint32_t>(p + cds1::kStateLen);
  // Compared by subtraction, which cannot wrap because n is at least the header size here. With n
  // = 94, a state length of 6 fails against the 5 bytes left.
  if (s > n - cds1::kHeaderSize) return std::nullopt;
  std::size_t at = cds1::kHeaderSize + s;
  if (n - at < 4) return std::nullopt;
  const std::uint64_t b = core::load_le<std::uint32_t>(p + at);
  at += 4;
  if (b > n - at) return std::nullopt;
  const std::size_t bindings_at = at;
  at += b;
  if (n - at < 1) return std::nullopt;
  const std::uint8_t flag = p[at++];
  std::optional<mesh::identity::IdentityEnvelope> envelope;
  if (flag == 1) {
    // The length test also makes reading the version byte at p[at] valid.
    if (n - at < cds1::kEnvelopeSize || p[at] != mesh::identity::envelope_layout::kVersion) return std::nullopt;
    auto env = mesh::identity::IdentityEnvelope::from_bytes(
        std::span<const std::uint8_t, cds1::kEnvelopeSize>(p + at, cds1::kEnvelopeSize));
    if (!env) return std::nullopt;
    envelope = *env;
    at += cds1::kEnvelopeSize;
  } else if (flag != 0) {
    return std::nullopt;
  }
  // Trailing bytes are refused, so a longer buffer holding a valid snapshot at its start is not
  // accepted.
  if (at != n) return std::nullopt;

  StateSnapshot snap;
  snap.entity_id = mesh::identity::EntityId(std::span<const std::uint8_t, 32>(p + cds1::kEntityId, 32));
  snap.through_seq = core::load_le<std::uint64_t>(p + cds1::kThroughSeq);
  snap.chain_link = CausalLink::from_bytes(p + cds1::kChainLink);
  snap.created_at = core::load_le<std::uint64_t>(p + cds1::kCreatedAt);
  // The sequence is stored twice and the origin hash follows from the entity id; both pairs must
  // agree, so a chain link of another daemon is not accepted with this entity.
  if (snap.through_seq != snap.chain_link.sequence) return std::nullopt;
  if (snap.chain_link.origin_hash != mesh::identity::origin_hash_of(snap.entity_id)) return std::nullopt;
  snap.state = SharedBytes::copy_of(ByteView(p + cds1::kHeaderSize, s));
  snap.bindings_bytes.assign(p + bindings_at, p + bindings_at + b);
  snap.identity_envelope = envelope;
  return snap;
}

namespace DaemonBindings {

// No bindings still give four bytes, a zero count; from_bytes reads that and empty input alike.
Bytes to_bytes(const std::vector<SubscriptionBinding>& bindings) {
  Bytes out;
  core::append_le(out, static_cast<std::uint32_t>(bindings.size()));
  for (const auto& b : bindings) {
    core::append_le(out, b.publisher);
    const std::string_view name = b.channel.str();
    core::append_le(out, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    // The flag keeps a missing token apart from an empty one, which is written as flag 1 and
    // length 0 and comes back as an empty token.
    out.push_back(b.token ? 1 : 0);
    if (b.token) {
      core::append_le(out, static_cast<std::uint16_t>(b.token->size()));
      out.insert(out.end(), b.token->begin(), b.token->end());
    }
  }
  return out;
}

std::optional<std::vector<SubscriptionBinding>> from_bytes(ByteView bytes) {
  // Publisher 8, name length 2 and token flag 1, with an empty name and no token.
  constexpr std::size_t kMinRecord = 11;
  std::vector<SubscriptionBinding> out;
  if (bytes.empty()) return out;
  if (bytes.size() < 4) return std::nullopt;
  const std::uint32_t count = core::load_le<std::uint32_t>(bytes.data());
  ByteView rest = bytes.subspan(4);
  // Bounds the count by the bytes present before reserve allocates for it: 32 bytes hold at most 2
  // records, so a count of 3 is refused.
  if (rest.size() / kMinRecord < count) return std::nullopt;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (rest.size() < 10) return std::nullopt;
    const std::uint64_t publisher = core::load_le<std::uint64_t>(rest.data());
    const std::uint16_t len = core::load_le<std::uint16_t>(rest.data() + 8);
    rest = rest.subspan(10);
    // Equality fails too, because the flag byte must follow the name: a name of 5 needs 6 bytes.
    if (rest.size() <= len) return std::nullopt;
    const std::string_view name = as_text(rest.first(len));
    if (!core::is_valid_utf8(name)) return std::nullopt;
    auto channel = mesh::channel::ChannelName::create(name);
    if (!channel) return std::nullopt;
    const std::uint8_t flag = rest[len];
    rest = rest.subspan(len + 1);
    std::optional<Bytes> token;
    if (flag == 1) {
      if (rest.size() < 2) return std::nullopt;
      const std::uint16_t t = core::load_le<std::uint16_t>(rest.data());
      rest = rest.subspan(2);
      if (rest.size() < t) return std::nullopt;
      token = Bytes(rest.begin(), rest.begin() + t);
      rest = rest.subspan(t);
    } else if (flag != 0) {
      return std::nullopt;
    }
    out.push_back({publisher, std::move(*channel), std::move(token)});
  }
  if (!rest.empty()) return std::nullopt;
  return out;
}

}  // namespace DaemonBindings

}  // namespace vyx::compute::daemon
