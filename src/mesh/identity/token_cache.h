#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/sharded_map.h"
#include "mesh/identity/revocation.h"
#include "mesh/identity/token.h"

namespace vyx::mesh::identity {

// The permission tokens an identity or node holds, by (subject, channel key) so that the
// publish path finds a usable token without parsing or asking a peer. The channel key is the
// token's channel hash, or 0 for WILDCARD tokens (all wildcard tokens of a subject share one
// list). Bounded: 32 tokens per key, 65,536 keys; a full list or a full cache drops the new
// token silently. Look-ups verify again, so an entry inserted unchecked is never handed out
// unless it is valid now.
class TokenCache {
 public:
  static constexpr std::size_t kMaxTokensPerKey = 32;
  static constexpr std::size_t kMaxKeys = 65'536;

  explicit TokenCache(std::shared_ptr<RevocationRegistry> revocations = std::make_shared<RevocationRegistry>());
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // Stores `token` without verifying it; a token of the same scope under the same key is
  // replaced in place.
  void insert_unchecked(const PermissionToken& token);

  // The first token under exactly (subject, channel_hash) that is valid now: a good
  // signature, not_before <= now < not_after and a lifetime within the maximum. Never the
  // wildcard list, and never a token that is not valid now.
  std::optional<PermissionToken> get(const EntityId& subject, std::uint64_t channel_hash,
                                     UnixSecondsFn now = system_unix_secs) const;

  // What a holder asks for when it wants the token it keeps for a key whatever its state: the
  // token get() would return, else the first one stored under exactly (subject,
  // channel_hash) even if it is not valid now (expired, not yet valid, badly signed), else
  // nothing. The receiver of such a token still checks its window.
  std::optional<PermissionToken> get_or_first(const EntityId& subject, std::uint64_t channel_hash,
                                              UnixSecondsFn now = system_unix_secs) const;

  // A token that lets `subject` publish on `channel_hash` now (checked against the window
  // widened by the skew, the revocation floors, the rights and the channel), looking in the
  // channel's list first and then in the subject's wildcard list.
  std::optional<PermissionToken> get_for_action(const EntityId& subject, std::uint64_t channel_hash,
                                                UnixSecondsFn now = system_unix_secs) const;

  std::size_t len() const;

  const std::shared_ptr<RevocationRegistry>& revocations() const noexcept { return revocations_; }
  std::chrono::seconds clock_skew() const noexcept { return std::chrono::seconds(clock_skew_secs_.load(std::memory_order_relaxed)); }
  void set_clock_skew(std::chrono::seconds skew) noexcept { clock_skew_secs_.store(skew.count() > 0 ? skew.count() : 0, std::memory_order_relaxed); }

 private:
  struct Key {
    EntityId subject;
    std::uint64_t channel_key;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return EntityIdHash{}(k.subject) ^ static_cast<std::size_t>(core::mix_hash(k.channel_key));
    }
  };

  bool passes_for_publish(const PermissionToken& t, const EntityId& subject, std::uint64_t channel_hash,
                          std::uint64_t skew, UnixSecondsFn now) const;

  core::ShardedMap<Key, std::vector<PermissionToken>, KeyHash> tokens_;
  std::shared_ptr<RevocationRegistry> revocations_;
  std::atomic<std::int64_t> clock_skew_secs_{0};
  std::atomic<bool> has_wildcard_{false};
};

}  // namespace vyx::mesh::identity
