// Calls addressed to a service: the nodes advertising "vrpc:<service>", less those the
// proximity graph marks unhealthy, less those that do not let this node execute there (or,
// with an admission proof, all but the proof's provider), then one picked by the policy.
#include <fmt/format.h>

#include <algorithm>

#include "mesh/fold/capability_bridge.h"
#include "mesh/fold/credentials.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/frame.h"

namespace vyx::mesh::node {

// The chosen target, or the error that ends the call before it starts.
static std::expected<std::uint64_t, rpc::RpcError> choose_service_target(MeshNode& node,
                                                                         const rpc_tables::RpcUses& uses,
                                                                         std::string_view service,
                                                                         const rpc_client::CallOptions& options) {
  std::vector<std::uint64_t> candidates = node.find_service_nodes(service);
  if (candidates.empty()) {
    return std::unexpected(rpc::RpcError::no_route(
        0, fmt::format("no nodes advertise `vrpc:{}` (have any servers for this service called serve_rpc + "
                       "announce_capabilities?)",
                       service)));
  }
  if (options.health_filter) {
    const auto& graph = *uses.announce.proximity_graph();
    // This runs before the permission step, so an empty result here is reported as a health
    // problem and not as a denial. With the filter off, nodes marked unhealthy stay eligible.
    std::erase_if(candidates, [&](std::uint64_t c) { return discovery::marked_unhealthy(graph, c); });
    if (candidates.empty()) {
      return std::unexpected(rpc::RpcError::no_route(
          0, fmt::format("every node advertising `vrpc:{}` is marked unhealthy by the local proximity graph", service)));
    }
  }
  // Sorting has to come first, because unique drops only adjacent repeats: {9, 4, 9} becomes {4,
  // 9}. It also makes front() the lowest node id, which a denial below reports.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  const std::string tag = rpc::service_tag(service);
  if (!options.org_proof_intent) {
    // Taken before the list is filtered, so that a denial can still name a node when nothing is
    // kept.
    const std::uint64_t smallest = candidates.front();
    const auto allowed = fold::capability_bridge::may_execute_batch(*uses.announce.capability_fold(), candidates, tag,
                                                                    node.node_id(), fold::NoCallerCredentials{});
    std::vector<std::uint64_t> kept;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // Verdicts are matched to candidates by position, so the order must not change between the
      // batch check and this loop. A candidate without a verdict counts as refused: with three
      // candidates and two verdicts, the third is dropped.
      if (i < allowed.size() && allowed[i]) kept.push_back(candidates[i]);
    }
    if (kept.empty()) return std::unexpected(rpc::RpcError::capability_denied(smallest, std::string(service)));
    candidates = std::move(kept);
  } else {
    const auto& provider = options.org_proof_intent->provider_entity_id;
    std::erase_if(candidates, [&](std::uint64_t c) {
      // This node's own identity comes from its key pair, and the peer lookup serves the other
      // candidates. A candidate whose entity is not known is dropped, since it cannot be matched
      // to the provider.
      const auto entity = c == node.node_id() ? std::optional(node.keys().identity->entity_id()) : node.peer_entity_id(c);
      return !entity || entity->bytes() != provider;
    });
    if (candidates.empty()) {
      return std::unexpected(rpc::RpcError::codec(
          rpc::CodecDirection::Encode,
          fmt::format("org admission: no advertising candidate for `vrpc:{}` matches the proof's bound provider",
                      service)));
    }
  }
  // Each filter above returns on an empty list, so the policy has at least one candidate to pick
  // from.
  return node.select_target(candidates, discovery::TargetPolicy{options.selection_policy, options.selection_key});
}

rt::awaitable<std::expected<rpc_client::RpcReply, rpc::RpcError>> MeshNode::call_service(
    std::string service, rpc::SharedBytes body, rpc_client::CallOptions options) {
  // Keeps the node alive while the coroutine is suspended, even if the caller lets go of its own
  // reference.
  auto self = shared_from_this();
  auto target = choose_service_target(*this, rpc_uses(), service, options);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The name and options are moved only now, after the target choice has read them. A failure past
  // this point is returned as it is: no second candidate is tried.
  auto op = call(*target, std::move(service), std::move(body), std::move(options));
  co_return co_await std::move(op);
}

rt::awaitable<std::expected<std::unique_ptr<rpc::RpcStream>, rpc::RpcError>> MeshNode::call_service_streaming(
    std::string service, rpc::SharedBytes body, rpc_client::CallOptions options) {
  // Refused before a target is chosen, so the proof branch of the selection is reached only from
  // the unary call.
  if (options.org_proof_intent) {
    co_return std::unexpected(rpc::RpcError::codec(
        rpc::CodecDirection::Encode,
        "org admission (org_proof_intent) is unary-only; use `call_service` for a protected service"));
  }
  auto self = shared_from_this();
  auto target = choose_service_target(*this, rpc_uses(), service, options);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto op = call_streaming(*target, std::move(service), std::move(body), std::move(options));
  co_return co_await std::move(op);
}

}  // namespace vyx::mesh::node
