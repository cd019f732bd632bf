#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/sharded_map.h"
#include "crypto/digest.h"
#include "mesh/subnet/auth_error.h"
#include "mesh/subnet/grant.h"
#include "mesh/subnet/subnet_id.h"

namespace vyx::mesh::subnet {

// One installed credential set of this node as a gateway.
struct VerifiedGatewayContext {
  Key32 authority{};
  Key32 subject{};  // this node's entity id
  crypto::Digest256 credential_set_hash{};
  std::uint64_t authorization_epoch = 0;
  std::uint64_t not_after = 0;  // Unix seconds
  SubnetId own_subnet;          // the node's subnet at installation
  SubnetId scope;
  std::uint32_t topology_epoch = 0;
  std::uint32_t serial = 0;
  SubnetRights rights;
  friend bool operator==(const VerifiedGatewayContext&, const VerifiedGatewayContext&) = default;
};

struct GatewayScopeEntry {
  SubnetId subnet;
  SubnetRights rights;
  friend bool operator==(const GatewayScopeEntry&, const GatewayScopeEntry&) = default;
};

enum class TransitionDenial : std::uint8_t {
  StaleContext = 0,           // authority, epochs or expiry do not match
  NotMember = 1,              // ingress or egress context lacks MEMBER
  BoundaryNotAuthorized = 2,  // a declared boundary on the path lacks BOUNDARY
  NoTransitRight = 3,         // no boundary crossed and no TRANSIT at the common ancestor or above
};

// A peer's subnet membership as verified on one session.
struct VerifiedSubnetContext {
  Key32 authority{};
  std::uint64_t session_id = 0;
  std::uint64_t authorization_epoch = 0;
  std::uint64_t expires_at = 0;  // Unix seconds
  SubnetId subnet;
  std::uint32_t topology_epoch = 0;
  SubnetRights rights;
  // What the admission exchange proved (its own business; nothing here reads it).
  Bytes proof;
  friend bool operator==(const VerifiedSubnetContext&, const VerifiedSubnetContext&) = default;
};

// The authority's declared boundary subnets of one topology epoch, sorted ascending.
struct SubnetBoundarySet {
  std::vector<SubnetId> boundaries;
  Key32 authority{};
  std::uint32_t topology_epoch = 0;

  // Sorts and removes duplicates.
  static SubnetBoundarySet create(Key32 authority, std::uint32_t topology_epoch, std::vector<SubnetId> boundaries);
  bool is_boundary(SubnetId s) const noexcept;
};

// The gateway's verified contexts merged per scope: immutable once built, shared by
// reference counting, and read without locks.
class VerifiedGatewayContextSet {
 public:
  static constexpr std::size_t kMaxContexts = 32;

  // Merges contexts of the same scope (rights OR-ed, the earlier not_after). All contexts must
  // share the authority (else WrongAuthority) and both epochs (else MixedGatewayEpochs);
  // more than 32 distinct scopes is TooManyGatewayContexts; an empty list is InvalidFormat.
  static std::expected<std::shared_ptr<const VerifiedGatewayContextSet>, SubnetAuthError> build(
      std::span<const VerifiedGatewayContext> contexts);

  const std::vector<VerifiedGatewayContext>& contexts() const noexcept { return contexts_; }
  const std::vector<GatewayScopeEntry>& scope_index() const noexcept { return scope_index_; }
  const Key32& authority() const noexcept { return authority_; }
  std::uint64_t authorization_epoch() const noexcept { return authorization_epoch_; }
  std::uint64_t expires_at() const noexcept { return expires_at_; }
  std::uint32_t topology_epoch() const noexcept { return topology_epoch_; }

  // The rights held at exactly `subnet` (binary search), if it is a scope of the set.
  std::optional<SubnetRights> rights_at(SubnetId subnet) const noexcept;

  // May a protected hop pass from the ingress peer's subnet to the egress peer's? Checks, the
  // first failure deciding: the boundary set and both contexts against the authority and
  // epochs and the clock, both memberships, then every declared boundary crossed below the
  // common ancestor needs BOUNDARY exactly there; with no boundary crossed the hop needs
  // TRANSIT at the common ancestor or above. No side effects, no allocation.
  std::expected<void, TransitionDenial> authorize_transition_counted(
      const VerifiedSubnetContext& ingress, const VerifiedSubnetContext& egress, const SubnetBoundarySet& boundaries,
      std::uint32_t topology_epoch, std::uint64_t authorization_epoch, std::uint64_t now_secs) const noexcept;

 private:
  VerifiedGatewayContextSet() = default;

  std::vector<VerifiedGatewayContext> contexts_;
  std::vector<GatewayScopeEntry> scope_index_;
  Key32 authority_{};
  std::uint64_t authorization_epoch_ = 0;
  std::uint64_t expires_at_ = 0;
  std::uint32_t topology_epoch_ = 0;
};

// The node's current gateway contexts and boundary declaration, replaced only as a whole
// (behind an atomically swappable pointer); its address tells whether anything changed.
struct SubnetGatewayAuthorityState {
  std::shared_ptr<const VerifiedGatewayContextSet> contexts;
  std::shared_ptr<const SubnetBoundarySet> boundaries;
};

// Verified subnet contexts of peers, by peer node id.
class SubnetContextStore {
 public:
  void insert(std::uint64_t peer, VerifiedSubnetContext context);
  // A copy of the peer's context when it was proven on `session_id`; a context of an earlier
  // session of the same peer is not returned.
  std::optional<VerifiedSubnetContext> get_for_session(std::uint64_t peer, std::uint64_t session_id) const;
  void remove(std::uint64_t peer);
  // Removes every context of `authority` whose authorization epoch is below `epoch` (after a
  // floor raise); keys are collected in one pass and removed afterwards. Returns how many.
  std::size_t remove_stale(const Key32& authority, std::uint64_t epoch);
  std::size_t size() const { return contexts_.size(); }

 private:
  core::ShardedMap<std::uint64_t, VerifiedSubnetContext, std::hash<std::uint64_t>> contexts_;
};

// The admission challenge pending for a peer.
struct PendingSubnetChallenge {
  std::uint64_t session_id = 0;
  Bytes challenge;
  std::uint64_t issued_at_secs = 0;
};

class SubnetChallengeStore {
 public:
  SubnetChallengeStore() = default;
  void insert(std::uint64_t peer, PendingSubnetChallenge challenge);
  // Removes and returns the peer's pending challenge.
  std::optional<PendingSubnetChallenge> take(std::uint64_t peer);
  // Removes and frees the peer's pending challenge, if any.
  void forget_peer(std::uint64_t peer);
  bool contains(std::uint64_t peer) const { return challenges_.contains(peer); }

 private:
  core::ShardedMap<std::uint64_t, PendingSubnetChallenge, std::hash<std::uint64_t>> challenges_;
};

}  // namespace vyx::mesh::subnet
