// The reply-channel subscription: before a call's request leaves, the caller holds a
// subscription of its reply channel at the target and an inbound callback that feeds the
// channel's frames into the pending-call table. Once per (target, service) until the target
// fails; a refusal for want of authorization is retried after a corrective announcement.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/rt/time.h"
#include "mesh/channel/membership.h"
#include "mesh/node/announce/cycle.h"
#include "mesh/node/node_state.h"
#include "mesh/node/rpc/client.h"
#include "mesh/node/rpc/client_steps.h"
#include "mesh/rpc/pending.h"

namespace vyx::mesh::node {

namespace {

constexpr int kReplySubscribeAttempts = 3;
constexpr std::chrono::milliseconds kReplySubscribeBackoff{8};

rpc::RpcError subscribe_rejected(std::uint64_t target, const bus::AdapterError& last) {
  return rpc::RpcError::no_route(
      target, fmt::format("reply-channel subscribe rejected by {:#x} ({}). The reply channel is bound to this node's "
                          "announced identity; if this persists, the target has not pinned our EntityId (no "
                          "signature-verified direct capability announcement has been received from us).",
                          target, bus::message(last)));
}

// The callback of one reply channel, shared by every target the caller subscribed it at.
rpc_tables::InboundHandler reply_channel_callback(std::shared_ptr<rpc::RpcClientPending> pending) {
  struct GuardedFold {
    explicit GuardedFold(std::shared_ptr<rpc::RpcClientPending> p) : fold(std::move(p)) {}
    std::mutex mu;
    rpc::RpcClientFold fold;
  };
  auto guarded = std::make_shared<GuardedFold>(std::move(pending));
  return [guarded](const rpc::RpcInboundEvent& event) {
    std::lock_guard lock(guarded->mu);
    guarded->fold.apply_inbound(event.payload, event.from_node);
  };
}

bool reply_callback_registered(const rpc_tables::RpcTables& tables, std::uint64_t reply_hash) {
  const auto hint = static_cast<std::uint16_t>(reply_hash & 0xFFFF);
  return tables.inbound_handlers->read(hint, [&](const std::vector<rpc_tables::InboundRegistration>* list) {
    return list && std::any_of(list->begin(), list->end(), [&](const rpc_tables::InboundRegistration& r) {
             return r.channel_hash == reply_hash;
           });
  });
}

}  // namespace

rt::awaitable<std::expected<void, rpc::RpcError>> MeshNode::ensure_reply_subscription(
    std::uint64_t target, std::string service, std::shared_ptr<const std::string> reply_channel,
    std::uint64_t reply_hash) {
  auto self = shared_from_this();
  auto registry = state_->rpc.reply_subscriptions;
  const std::uint64_t key_hash = rpc_client::service_key_hash(service);
  if (rpc_client::reply_subscription_covers(*registry, target, key_hash, service)) {
    co_return std::expected<void, rpc::RpcError>{};
  }
  if (registry->size() >= rpc_tables::kReplySubscriptionCap) {
    co_return std::unexpected(rpc::RpcError::no_route(
        target, fmt::format("reply-subscription registry at cap ({} entries); refusing new (target={:#x}, "
                            "service=\"{}\"). Caller should reuse an existing target+service pair or shrink the "
                            "active set.",
                            rpc_tables::kReplySubscriptionCap, target, service)));
  }
  auto name = channel::ChannelName::create(*reply_channel);
  if (!name) {
    co_return std::unexpected(rpc::RpcError::no_route(
        target, fmt::format("invalid reply channel name: {}", channel::message(name.error()))));
  }

  const auto generations = state_->liveness.peer_failure_generations;
  std::optional<bus::AdapterError> last;
  std::optional<std::uint64_t> accepted;
  for (int attempt = 0; attempt < kReplySubscribeAttempts; ++attempt) {
    const std::uint64_t generation = generations->current(target);
    auto op = subscribe_channel_reporting_reason(target, *name);
    auto outcome = co_await std::move(op);
    if (outcome && outcome->accepted) {
      accepted = generation;
      last.reset();
      break;
    }
    bool unauthorized = false;
    if (outcome) {
      unauthorized = outcome->reason == channel::AckReason::Unauthorized;
      last = to_adapter_error(NodeError::membership_rejected(outcome->reason));
    } else {
      last = std::move(outcome.error());
    }
    if (!unauthorized || attempt + 1 == kReplySubscribeAttempts) break;
    // The target may not have pinned this node's identity yet: announce it once more (at
    // most one claim per target until it fails; a failed announcement gives the claim back).
    if (announce::claim_corrective_announce(*this, target)) {
      auto reannounce = announce::reannounce_for_authorization(self, target);
      (void)co_await std::move(reannounce);
    }
    co_await rt::sleep(kReplySubscribeBackoff * (attempt + 1));
  }
  if (!accepted) co_return std::unexpected(subscribe_rejected(target, *last));

  if (!reply_callback_registered(state_->rpc, reply_hash)) {
    // A concurrent first call may register first; this one's callback is then refused.
    (void)register_rpc_inbound(reply_hash, reply_channel_callback(state_->rpc.pending));
  }
  const std::pair key{target, key_hash};
  registry->write(key, [&](auto& m) {
    m.insert_or_assign(key, rpc_tables::ReplySubscription{std::make_shared<const std::string>(service), *accepted});
  });
  if (generations->current(target) == *accepted) co_return std::expected<void, rpc::RpcError>{};
  // The target failed meanwhile and its roster forgot this node: drop the entry unless a
  // newer subscription replaced it.
  registry->write(key, [&](auto& m) {
    auto it = m.find(key);
    if (it != m.end() && it->second.generation == *accepted) m.erase(it);
  });
  co_return std::unexpected(rpc::RpcError::no_route(
      target, fmt::format("session with {:#x} failed while subscribing to the reply channel; the target dropped our "
                          "roster entry, so the subscribe did not survive. Retry \u2014 the next call re-subscribes.",
                          target)));
}

}  // namespace vyx::mesh::node
