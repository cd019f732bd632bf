// Checks every inbound frame of a served service passes before its state machine sees it:
// the origin check, the callee-side capability gate of public services (with the removal of
// organisation admission headers), and the refusal of relayed flow-controlled requests.
#pragma once

#include "mesh/rpc/frame.h"
#include "mesh/rpc/inbound.h"
#include "mesh/rpc/metrics.h"
#include "mesh/rpc/node.h"
#include "mesh/rpc/reply.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vyx::mesh::rpc {

// One capability entry a node published, as the callee-side gate reads it.
struct PublishedCapability {
  std::vector<std::string> tags;
  std::vector<std::uint64_t> allowed_nodes;
  bool restricted_to_subnets = false;  // a non-empty allowed-subnet list
  bool restricted_to_groups = false;   // a non-empty allowed-group list
};

// What a publisher's entries, taken together, say of one tag and one caller: whether an entry
// carries the tag, whether any is restricted by subnets or groups, whether any lists allowed
// nodes, and whether one lists the caller.
struct GateFacts {
  bool tagged = false;
  bool restricted = false;
  bool any_allowed = false;
  bool listed = false;

  // Takes in one entry.
  void add(std::span<const std::string> tags, std::span<const std::uint64_t> allowed_nodes, bool restricted_to_subnets,
           bool restricted_to_groups, std::string_view tag, std::uint64_t caller);
};

// What the gate needs of the node's capability index. The capability index implements it.
class CapabilityGateIndex {
 public:
  virtual ~CapabilityGateIndex() = default;
  // The entries `publisher` published; one consistent read.
  virtual std::vector<PublishedCapability> published_by(std::uint64_t publisher) const = 0;
  // The facts of `publisher`'s entries for `tag` and `caller`; one consistent read. The gate
  // asks this for every inbound request of a public service: this form reads published_by's
  // copies, an index that holds the entries reads them where they are.
  virtual GateFacts gate_facts(std::uint64_t publisher, std::string_view tag, std::uint64_t caller) const;
  // Per candidate, whether its announcement lets `caller` execute under `tag`, by its
  // allowed nodes, subnets and groups.
  virtual std::vector<bool> may_execute_batch(std::span<const std::uint64_t> candidates, std::string_view tag,
                                              std::uint64_t caller) const = 0;
};

// Whether the node's own announcement lets `caller` call under `tag`. A service restricted
// by subnets or groups asks the index whether the caller belongs, rather than refusing all.
bool callee_capability_allows(const CapabilityGateIndex& index, std::uint64_t self, std::string_view tag,
                              std::uint64_t caller);

// The frame's envelope, or nullopt to drop it: shorter than 24 bytes, a REQUEST naming another
// service, or (for a known sender) a claimed origin that is not the packet's (counted).
std::optional<Envelope> bridge_origin_check(const RpcInboundEvent& event, std::string_view service,
                                            ServiceMetricsAtomic* metrics);

// Records (sender, origin, call id) -> sender for a REQUEST whose origin is the identity of the
// directly connected node that delivered it.
void cache_authenticated_response_destination(const RpcNode& node, AuthenticatedDestinations& cache,
                                              const RpcInboundEvent& event);

struct PreflightDispatch {
  RpcInboundEvent event;  // its frame possibly rewritten
};
struct PreflightDrop {};
struct PreflightDenied {
  std::uint64_t caller_origin, call_id, caller_node;
};
using PreflightOutcome = std::variant<PreflightDispatch, PreflightDrop, PreflightDenied>;

// The pre-check of a public service's frame.
PreflightOutcome bridge_preflight(const RpcNode& node, const CapabilityGateIndex& index,
                                  AuthenticatedDestinations& cache, const RpcInboundEvent& event,
                                  std::string_view service, std::string_view tag, ServiceMetricsAtomic* metrics);

// True when a flow-controlled request did not come straight from its caller (counted); the
// request loop then drops it without reply.
bool reject_relayed_flow_controlled_request(const RpcNode& node, ServiceMetricsAtomic* metrics,
                                            const RpcInboundEvent& event);

// The status-8 denial: "callee-side capability-auth gate denied vrpc:<service>".
RpcResponsePayload capability_denial(std::string_view service);

}  // namespace vyx::mesh::rpc
