#pragma once

// What a caller has proven about its subnets and groups. Execution checks take a caller's
// audience from here, never from tags the caller announced itself: any node can announce any
// "subnet:" or "group:" tag, but only the holder of a verified credential is placed in one.

#include <cstdint>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "mesh/capability/scope_list.h"
#include "mesh/fold/hash.h"
#include "mesh/identity/entity_id.h"
#include "mesh/subnet/grant.h"

namespace vyx::mesh::fold {

struct VerifiedCallerAxes {
  std::vector<capability::SubnetId> subnets;  // distinct, each backed by a credential
  std::vector<capability::GroupId> groups;
};

// Implemented by the node over its authenticated sessions (subnet grants now, organisation
// membership once organisation trust is in place). Called under a fold's read lock: it must
// not wait.
class CallerCredentials {
 public:
  virtual ~CallerCredentials() = default;
  virtual VerifiedCallerAxes verified_axes(std::uint64_t caller_node_id) const = 0;
};

// Nobody is placed in any subnet or group.
class NoCallerCredentials final : public CallerCredentials {
 public:
  VerifiedCallerAxes verified_axes(std::uint64_t) const override { return {}; }
};

// Which 16-byte audience id a subnet of a trusted authority is listed as in announcements,
// and whose signatures on its grants count.
struct SubnetAudienceBinding {
  subnet::Key32 authority{};
  subnet::SubnetId scope;
  capability::SubnetId listed_as;
  std::vector<subnet::Key32> signers;
};

enum class CredentialRefusal : std::uint8_t {
  Unbound,        // "grant names no trusted subnet"
  BadSignature,   // "grant signature or window invalid"
  NotMember,      // "grant carries no membership right"
  WrongSubject,   // "grant subject is not the presenting caller"
  OutsideWindow,  // "grant is not valid now"
};
std::string_view message(CredentialRefusal r) noexcept;

// Subnet membership proven by grants that callers presented over authenticated sessions.
class SubnetGrantCredentials final : public CallerCredentials {
 public:
  explicit SubnetGrantCredentials(std::vector<SubnetAudienceBinding> bindings)
      : bindings_(std::move(bindings)) {}

  // Keeps the grant for `caller` when it verifies: bound authority and scope, a trusted signer
  // and a valid signature, the membership right, `caller` as subject, and `now_secs` inside
  // its window.
  std::expected<void, CredentialRefusal> present(const identity::EntityId& caller,
                                                 const subnet::SubnetGrant& grant,
                                                 std::uint64_t now_secs);

  VerifiedCallerAxes verified_axes(std::uint64_t caller_node_id) const override;
  // The same at a given time: grants whose window has ended no longer count.
  VerifiedCallerAxes verified_axes_at(std::uint64_t caller_node_id, std::uint64_t now_secs) const;

 private:
  struct Held {
    capability::SubnetId listed_as;
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
  };
  std::vector<SubnetAudienceBinding> bindings_;
  mutable std::shared_mutex mu_;
  boost::unordered_flat_map<std::uint64_t, std::vector<Held>, SeededHash> held_;
};

}  // namespace vyx::mesh::fold
