/*
 * Keeps the channel authorizations of nodes and answers whether a node may use a channel. Allowing
 * a pair writes the exact set, the Bloom bits and the verified map; revoking erases from the two
 * maps and leaves the bits. The publish check asks the Bloom filter first and then the exact set,
 * which alone can grant. The verified map is only repaired along the way and never decides an
 * answer.
 */
#include "mesh/channel/auth_guard.h"

#include "core/endian.h"
#include "crypto/xxh3.h"

namespace vyx::mesh::channel {

AuthGuard::AuthGuard() {
  for (auto& b : bloom_) b.store(0, std::memory_order_relaxed);
}

std::uint64_t AuthGuard::bloom_key(std::uint64_t node_id, std::uint64_t channel_hash) noexcept {
  std::uint8_t buf[17];
  core::store_le<std::uint64_t>(buf, node_id);
  core::store_le<std::uint64_t>(buf + 8, channel_hash);
  buf[16] = 0x01;
  return crypto::xxh3_64(ByteView(buf, sizeof buf));
}

void AuthGuard::set_bloom(std::uint64_t node_id, std::uint64_t channel_hash) noexcept {
  const std::uint64_t k = bloom_key(node_id, channel_hash);
  // The mask keeps 15 bits, one position among the 32768 bits of the 4096 bytes. Position 10 is
  // byte 1, bit 2.
  const std::uint32_t p1 = static_cast<std::uint32_t>(k) & kBloomMask;
  const std::uint32_t p2 = static_cast<std::uint32_t>(k >> 15) & kBloomMask;
  bloom_[p1 / 8].fetch_or(static_cast<std::uint8_t>(1u << (p1 % 8)), std::memory_order_relaxed);
  bloom_[p2 / 8].fetch_or(static_cast<std::uint8_t>(1u << (p2 % 8)), std::memory_order_relaxed);
}

bool AuthGuard::bloom_may_contain(std::uint64_t node_id, std::uint64_t channel_hash) const noexcept {
  // The positions must be derived exactly as in set_bloom; otherwise allowed pairs would be
  // refused without a look at the exact set.
  const std::uint64_t k = bloom_key(node_id, channel_hash);
  const std::uint32_t p1 = static_cast<std::uint32_t>(k) & kBloomMask;
  const std::uint32_t p2 = static_cast<std::uint32_t>(k >> 15) & kBloomMask;
  return (bloom_[p1 / 8].load(std::memory_order_relaxed) >> (p1 % 8) & 1) &&
         (bloom_[p2 / 8].load(std::memory_order_relaxed) >> (p2 % 8) & 1);
}

void AuthGuard::allow_channel(std::uint64_t node_id, const ChannelName& channel) {
  const AclPrincipal principal = AclPrincipal::node(node_id);
  const std::uint64_t h = channel_hash(channel.str());
  const AuthorizedKey key{principal, h, channel};
  // Allowing a pair twice keeps the existing entry. Until the bits are set below, is_authorized
  // can still refuse a pair that is_authorized_full already accepts.
  authorized_.write(key, [&](auto& map) { map.try_emplace(key); });
  set_bloom(node_id, h);
  const VerifiedKey vkey{principal, h};
  verified_.write(vkey, [&](auto& map) { map.insert_or_assign(vkey, true); });
}

void AuthGuard::revoke_channel(std::uint64_t node_id, const ChannelName& channel) {
  const AclPrincipal principal = AclPrincipal::node(node_id);
  const std::uint64_t h = channel_hash(channel.str());
  authorized_.erase(AuthorizedKey{principal, h, channel});
  verified_.erase(VerifiedKey{principal, h});
  // Counts calls, including those for a pair that was not authorized.
  revocation_count_.fetch_add(1, std::memory_order_relaxed);
}

bool AuthGuard::is_authorized_full_hashed(AclPrincipal principal, std::uint64_t h, const ChannelName& channel) const {
  return authorized_.contains(AuthorizedKey{principal, h, channel});
}

bool AuthGuard::is_authorized_full(AclPrincipal principal, const ChannelName& channel) const {
  return is_authorized_full_hashed(principal, channel_hash(channel.str()), channel);
}

bool AuthGuard::is_authorized(std::uint64_t node_id, std::uint64_t h, const ChannelName& channel) {
  // A clear bit ends the check here, before any sharded map is touched.
  if (!bloom_may_contain(node_id, h)) return false;
  const AclPrincipal principal = AclPrincipal::node(node_id);
  if (!is_authorized_full_hashed(principal, h, channel)) return false;
  // A pair whose verified entry went missing (a revoke raced an allow) gets it back. Only that
  // entry: re-adding to the exact set here could undo a revoke that lands between the two
  // look-ups, and the exact set is the record.
  const VerifiedKey vkey{principal, h};
  if (!verified_.contains(vkey)) {
    set_bloom(node_id, h);
    verified_.write(vkey, [&](auto& map) { map.insert_or_assign(vkey, true); });
  }
  return true;
}

}  // namespace vyx::mesh::channel
