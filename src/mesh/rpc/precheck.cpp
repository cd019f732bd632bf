/*
 * Judges one inbound frame at a time and keeps no state of its own; what it leaves behind goes
 * into the metrics counters and destination cache it is handed. bridge_preflight chains the steps:
 * origin check, capability gate, recording where the answer goes, then removal of admission
 * headers, and its variant tells the caller to dispatch, drop or deny. The gate folds a
 * publisher's entries into four flags and asks the index a second question only when those cannot
 * decide. The relayed-request refusal stands apart and decodes the request itself.
 */
#include "mesh/rpc/precheck.h"

#include "core/utf8.h"

#include <algorithm>
#include <array>

namespace vyx::mesh::rpc {

// Each flag is only ever raised, so the order of entries does not matter. Only `tagged` depends on
// the tag; the other three take in every entry.
void GateFacts::add(std::span<const std::string> tags, std::span<const std::uint64_t> allowed_nodes,
                    bool restricted_to_subnets, bool restricted_to_groups, std::string_view tag, std::uint64_t caller) {
  tagged = tagged || std::find(tags.begin(), tags.end(), tag) != tags.end();
  restricted = restricted || restricted_to_subnets || restricted_to_groups;
  any_allowed = any_allowed || !allowed_nodes.empty();
  listed = listed || std::find(allowed_nodes.begin(), allowed_nodes.end(), caller) != allowed_nodes.end();
}

GateFacts CapabilityGateIndex::gate_facts(std::uint64_t publisher, std::string_view tag, std::uint64_t caller) const {
  GateFacts facts;
  for (const auto& e : published_by(publisher)) {
    facts.add(e.tags, e.allowed_nodes, e.restricted_to_subnets, e.restricted_to_groups, tag, caller);
  }
  return facts;
}

bool callee_capability_allows(const CapabilityGateIndex& index, std::uint64_t self, std::string_view tag,
                              std::uint64_t caller) {
  // The names bind by position to the fields of GateFacts. All four are bool, so reordering the
  // fields there would swap meanings here without a compile error.
  const auto [tagged, restricted, any_allowed, listed] = index.gate_facts(self, tag, caller);
  if (!tagged) return false;
  if (!any_allowed && !restricted) return true;
  if (listed) return true;
  // Here the caller is on no list. With allowed nodes {7, 9}, caller 5 and no subnet or group
  // limits this refuses at once; with such a limit the index decides.
  if (!restricted) return false;
  const std::array<std::uint64_t, 1> candidates{self};
  const auto verdict = index.may_execute_batch(candidates, tag, caller);
  // An empty answer from the index counts as a refusal.
  return !verdict.empty() && verdict.front();
}

std::optional<Envelope> bridge_origin_check(const RpcInboundEvent& event, std::string_view service,
                                            ServiceMetricsAtomic* metrics) {
  const ByteView frame = event.payload.view();
  auto env = read_envelope(frame);
  if (!env) return std::nullopt;
  if (env->dispatch == static_cast<std::uint8_t>(Dispatch::Request) && frame.size() >= off::kPayload + 1) {
    const std::size_t len = frame[off::kPayload];
    // The size test above keeps this subtraction from wrapping. With 5 bytes after the length
    // byte, a length of 6 is not compared, and neither is an empty or non-UTF-8 name.
    if (len != 0 && frame.size() - off::kPayload - 1 >= len) {
      const std::string_view name = as_text(frame.subspan(off::kPayload + 1, len));
      if (core::is_valid_utf8(name) && name != service) return std::nullopt;
    }
  }
  if (event.from_node != 0 && event.origin_hash != env->origin) {
    if (metrics) metrics->origin_mismatches.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return env;
}

void cache_authenticated_response_destination(const RpcNode& node, AuthenticatedDestinations& cache,
                                              const RpcInboundEvent& event) {
  auto env = read_envelope(event.payload.view());
  if (!env || env->dispatch != static_cast<std::uint8_t>(Dispatch::Request) || event.from_node == 0) return;
  auto origin = node.peer_origin(event.from_node);
  if (!origin || *origin != event.origin_hash) return;
  // The reply paths build their lookup key from the same three values in this order.
  cache.insert(CallKey{event.from_node, *origin, env->call_id}, event.from_node);
}

namespace {

bool contains_admission_bytes(ByteView frame) {
  const ByteView needle = as_bytes(kHeaderOrgAdmission);
  return std::search(frame.begin(), frame.end(), needle.begin(), needle.end()) != frame.end();
}

}  // namespace

PreflightOutcome bridge_preflight(const RpcNode& node, const CapabilityGateIndex& index,
                                  AuthenticatedDestinations& cache, const RpcInboundEvent& event,
                                  std::string_view service, std::string_view tag, ServiceMetricsAtomic* metrics) {
  auto env = bridge_origin_check(event, service, metrics);
  if (!env) return PreflightDrop{};
  // Runs before the destination is recorded, so a denied call leaves no cache entry.
  if (event.from_node != 0 && !callee_capability_allows(index, node.node_id(), tag, event.from_node)) {
    return PreflightDenied{event.origin_hash, env->call_id, event.from_node};
  }
  cache_authenticated_response_destination(node, cache, event);
  const SharedBytes& frame = event.payload;
  // The byte search spares most frames a decode. It can also match inside a body, so the decoded
  // header names decide.
  if (env->dispatch == static_cast<std::uint8_t>(Dispatch::Request) && frame.size() >= kFrameHeaderSize &&
      contains_admission_bytes(frame.view())) {
    auto request = RpcRequestPayload::decode(frame.slice(off::kPayload, frame.size() - off::kPayload));
    if (request && std::any_of(request->headers.begin(), request->headers.end(),
                               [](const Header& h) { return h.name == kHeaderOrgAdmission; })) {
      std::erase_if(request->headers, [](const Header& h) { return h.name == kHeaderOrgAdmission; });
      // The payload is shared, so a new frame is built: header bytes copied unchanged, request
      // encoded again.
      Bytes rewritten(frame.data(), frame.data() + kFrameHeaderSize);
      request->encode_into(rewritten);
      return PreflightDispatch{RpcInboundEvent{shared_copy(rewritten), event.channel_hash, event.origin_hash,
                                               event.from_node}};
    }
  }
  return PreflightDispatch{event};
}

bool reject_relayed_flow_controlled_request(const RpcNode& node, ServiceMetricsAtomic* metrics,
                                            const RpcInboundEvent& event) {
  const SharedBytes& frame = event.payload;
  if (frame.size() < kFrameHeaderSize || frame.view()[0] != static_cast<std::uint8_t>(Dispatch::Request)) return false;
  auto request = RpcRequestPayload::decode(frame.slice(off::kPayload, frame.size() - off::kPayload));
  if (!request || !parse_request_window_initial(request->headers) || event.from_node == 0) return false;
  auto origin = node.peer_origin(event.from_node);
  // A sender whose origin the node does not know counts as relayed too.
  if (origin && *origin == event.origin_hash) return false;
  if (metrics) metrics->relayed_flow_control_rejections.fetch_add(1, std::memory_order_relaxed);
  return true;
}

RpcResponsePayload capability_denial(std::string_view service) {
  return RpcResponsePayload::with_text(RpcStatus::Fixed::CapabilityDenied,
                                       "callee-side capability-auth gate denied vrpc:" + std::string(service));
}

}  // namespace vyx::mesh::rpc
