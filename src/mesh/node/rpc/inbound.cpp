#include "mesh/node/rpc/inbound.h"

#include "mesh/node/node_state.h"

#include <algorithm>

namespace vyx::mesh::node::rpc_inbound {

namespace {
constexpr std::uint16_t inbound_hint_of(std::uint64_t channel_hash) noexcept {
  return static_cast<std::uint16_t>(channel_hash & 0xFFFF);
}
}  // namespace

std::optional<std::uint64_t> register_inbound(rpc_tables::RpcTables& tables, std::uint64_t channel_hash,
                                              rpc_tables::InboundHandler callback) {
  const std::uint16_t hint = inbound_hint_of(channel_hash);
  auto shared = std::make_shared<const rpc_tables::InboundHandler>(std::move(callback));
  const auto id = tables.inbound_handlers->write(hint, [&](auto& m) -> std::optional<std::uint64_t> {
    auto& list = m[hint];
    const bool taken = std::any_of(list.begin(), list.end(),
                                   [&](const rpc_tables::InboundRegistration& r) { return r.channel_hash == channel_hash; });
    if (taken) return std::nullopt;
    const std::uint64_t next = tables.inbound_next_id->fetch_add(1, std::memory_order_relaxed) + 1;
    list.push_back(rpc_tables::InboundRegistration{next, channel_hash, shared});
    return next;
  });
  // A refused callback is released here, outside the shard lock.
  return id;
}

Callback unregister_inbound(rpc_tables::RpcTables& tables, std::uint64_t channel_hash, std::uint64_t registration_id) {
  const std::uint16_t hint = inbound_hint_of(channel_hash);
  Callback removed;
  tables.inbound_handlers->write(hint, [&](auto& m) {
    auto it = m.find(hint);
    if (it == m.end()) return;
    auto& list = it->second;
    auto reg = std::find_if(list.begin(), list.end(), [&](const rpc_tables::InboundRegistration& r) {
      return r.channel_hash == channel_hash && r.handler_id == registration_id;
    });
    if (reg == list.end()) return;
    removed = std::move(reg->handler);
    list.erase(reg);
  });
  if (!removed) return nullptr;
  // A second section: a registration that joined the hint in between keeps its list.
  tables.inbound_handlers->write(hint, [&](auto& m) {
    auto it = m.find(hint);
    if (it != m.end() && it->second.empty()) m.erase(it);
  });
  return removed;
}

bool hint_registered(const rpc_tables::RpcTables& tables, std::uint64_t channel_hash) {
  return tables.inbound_handlers->contains(inbound_hint_of(channel_hash));
}

}  // namespace vyx::mesh::node::rpc_inbound

namespace vyx::mesh::node {

std::optional<std::uint64_t> MeshNode::register_rpc_inbound(std::uint64_t channel_hash,
                                                            rpc_tables::InboundHandler callback) {
  return rpc_inbound::register_inbound(state_->rpc, channel_hash, std::move(callback));
}

std::shared_ptr<const rpc_tables::InboundHandler> MeshNode::unregister_rpc_inbound(std::uint64_t channel_hash,
                                                                                   std::uint64_t registration_id) {
  return rpc_inbound::unregister_inbound(state_->rpc, channel_hash, registration_id);
}

}  // namespace vyx::mesh::node
