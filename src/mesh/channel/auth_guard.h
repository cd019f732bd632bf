#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/sharded_map.h"
#include "mesh/channel/channel_name.h"

namespace vyx::mesh::channel {

// Who is authorized: a kind tag and a value. Kind 0 is a peer node, the value its node id.
struct AclPrincipal {
  std::uint8_t kind = 0;
  std::uint64_t value = 0;
  static constexpr AclPrincipal node(std::uint64_t node_id) noexcept { return {0, node_id}; }
  friend constexpr bool operator==(AclPrincipal, AclPrincipal) noexcept = default;
};

// Which principals are currently authorized on which channels. The exact set is the record;
// a Bloom filter in front of it answers most "no" questions of the publish path with one
// 17-byte hash and two byte loads, without a lock. Bloom bits are only ever set, so a hit is
// always confirmed against the exact set (hash collisions, revoked pairs). All operations may
// run concurrently from any thread.
class AuthGuard {
 public:
  static constexpr std::size_t kBloomBytes = 4096;
  static constexpr std::uint32_t kBloomMask = 0x7FFF;

  AuthGuard();
  AuthGuard(const AuthGuard&) = delete;
  AuthGuard& operator=(const AuthGuard&) = delete;

  void allow_channel(std::uint64_t node_id, const ChannelName& channel);
  void revoke_channel(std::uint64_t node_id, const ChannelName& channel);

  bool is_authorized_full(AclPrincipal principal, const ChannelName& channel) const;
  // The per-recipient check of the publish path; `channel_hash` must be the hash of `channel`.
  bool is_authorized(std::uint64_t node_id, std::uint64_t channel_hash, const ChannelName& channel);

  std::uint64_t revocation_count() const noexcept { return revocation_count_.load(std::memory_order_relaxed); }

  // XXH3-64 of node id (8 bytes LE), channel hash (8 bytes LE) and the byte 0x01; its bits
  // 0..14 and 15..29 are the two Bloom positions.
  static std::uint64_t bloom_key(std::uint64_t node_id, std::uint64_t channel_hash) noexcept;
  // Both Bloom bits of the pair are set (exposed for tests of the fast path).
  bool bloom_may_contain(std::uint64_t node_id, std::uint64_t channel_hash) const noexcept;

 private:
  struct VerifiedKey {
    AclPrincipal principal;
    std::uint64_t channel_hash;
    friend bool operator==(const VerifiedKey&, const VerifiedKey&) = default;
  };
  struct VerifiedHash {
    std::size_t operator()(const VerifiedKey& k) const noexcept {
      return static_cast<std::size_t>(core::mix_hash(k.principal.value ^ (std::uint64_t{k.principal.kind} << 56)) ^
                                      k.channel_hash);
    }
  };
  // The authorized set, keyed by principal and name; the channel hash is carried along to
  // pick the shard without hashing the name again.
  struct AuthorizedKey {
    AclPrincipal principal;
    std::uint64_t channel_hash;
    ChannelName name;
    friend bool operator==(const AuthorizedKey& a, const AuthorizedKey& b) noexcept {
      return a.principal == b.principal && a.channel_hash == b.channel_hash && a.name == b.name;
    }
  };
  struct AuthorizedHash {
    std::size_t operator()(const AuthorizedKey& k) const noexcept {
      return VerifiedHash{}(VerifiedKey{k.principal, k.channel_hash});
    }
  };
  struct Unit {};

  void set_bloom(std::uint64_t node_id, std::uint64_t channel_hash) noexcept;
  bool is_authorized_full_hashed(AclPrincipal principal, std::uint64_t channel_hash, const ChannelName& channel) const;

  std::array<std::atomic<std::uint8_t>, kBloomBytes> bloom_;
  core::ShardedMap<VerifiedKey, bool, VerifiedHash> verified_;
  core::ShardedMap<AuthorizedKey, Unit, AuthorizedHash> authorized_;
  std::atomic<std::uint64_t> revocation_count_{0};
};

}  // namespace vyx::mesh::channel
