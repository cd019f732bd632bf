// The reply-channel subscription: before a call's request leaves, the caller holds a
// subscription of its reply channel at the target and an inbound callback that feeds the
// channel's frames into the pending-call table. Once per (target, service) until the target
// fails; a refusal for want of authorization is retried after a corrective announcement.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/rt/time.h"
#include "mesh/channel/channel_name.h"
#include "mesh/channel/membership.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/rpc/client_steps.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/node/membership_requests.h"
#include "mesh/node/rpc_client.h"
#include "mesh/rpc/frame.h"
#include "mesh/rpc/pending.h"
#include "transport/session.h"

namespace vyx::mesh::node {

namespace {

constexpr int kReplySubscribeAttempts = 4;
constexpr std::chrono::milliseconds kReplySubscribeBackoff{8};
// The pause after a corrective announcement: the announcement and the next subscribe cross the
// same path, so the subscribe waits at least one and a half of its own round trips (the last
// refusal measured it) for the announcement to land first.
constexpr std::chrono::milliseconds kReplySubscribePauseCap{1000};

rpc::RpcError subscribe_rejected(std::uint64_t target, const NodeError& last) {
  return rpc::RpcError::no_route(
      target, fmt::format("reply-channel subscribe rejected by {:#x} ({}). The reply channel is bound to this node's "
                          "announced identity; if this persists, the target has not pinned our EntityId (no "
                          "signature-verified direct capability announcement has been received from us).",
                          target, bus::message(to_adapter_error(last))));
}

// A target that never answered (the subscribe and its resends lost, the target stopped): the
// message says so instead of pointing at identity pinning.
rpc::RpcError subscribe_unanswered(std::uint64_t target, const NodeError& last) {
  return rpc::RpcError::no_route(target, fmt::format("reply-channel subscribe at {:#x} not answered ({})", target,
                                                     bus::message(to_adapter_error(last))));
}

// A target this node holds no session with was never asked: the message says so instead of
// pointing at identity pinning. A peer declared failed and silent for thirty session time-outs
// is forgotten so, its process gone or frozen meanwhile.
rpc::RpcError subscribe_without_session(std::uint64_t target, const NodeError& last) {
  return rpc::RpcError::no_route(
      target, fmt::format("reply-channel subscribe at {:#x} not sent ({}): this node holds no session with it (never "
                          "connected, or forgotten once declared failed and silent for thirty session time-outs); "
                          "connect to it again",
                          target, bus::message(to_adapter_error(last))));
}

// A target that throttles this node refuses every subscribe for a while, whatever its
// identity: the message says so instead of pointing at identity pinning.
rpc::RpcError subscribe_rate_limited(std::uint64_t target, const NodeError& last) {
  return rpc::RpcError::no_route(
      target, fmt::format("reply-channel subscribe rate limited by {:#x} ({}): it refused too many subscriptions "
                          "from this node lately and refuses more until its throttle period ends.",
                          target, bus::message(to_adapter_error(last))));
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

// An answer in pieces is wanted while its call waits for it: the server stops sending the rest
// of one whose call was given up (its CANCEL), and its first pieces would otherwise hold back
// what follows on the reply stream.
rpc_tables::WantsMessage reply_wanted(std::shared_ptr<rpc::RpcClientPending> pending) {
  return [weak = std::weak_ptr(pending)](ByteView frame_start) {
    auto env = rpc::read_envelope(frame_start);
    if (!env || env->dispatch != static_cast<std::uint8_t>(rpc::Dispatch::Response)) return true;
    auto table = weak.lock();
    return !table || table->contains(env->call_id);
  };
}

}  // namespace

namespace {

using SubscribeResult = std::expected<void, rpc::RpcError>;

// The subscribe itself, after a miss of the registry: the cap, up to four attempts (a refusal
// for want of authorization is retried after a corrective announcement), the inbound callback
// and the registry entry.
rt::awaitable<SubscribeResult> subscribe_reply_channel(std::shared_ptr<const rpc_tables::RpcUses> uses,
                                                       std::uint64_t target, std::string service,
                                                       std::shared_ptr<const std::string> reply_channel,
                                                       std::uint64_t reply_hash, std::uint64_t key_hash) {
  auto& tables = uses->rpc;
  const auto& registry = tables.reply_subscriptions();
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

  const auto generations = uses->liveness.peer_failure_generations();
  std::optional<NodeError> last;
  std::optional<std::uint64_t> accepted;
  bool rate_limited = false;
  bool unanswered = false;
  bool claimed = false;
  // A caller that has broadcast no announcement yet announces itself to the target first: the
  // target would refuse the subscribe until it has pinned the caller's identity.
  bool announced_first = false;
  if (uses->announce_first) {
    auto first = uses->announce_first(target);
    announced_first = co_await std::move(first);
  }
  for (int attempt = 0; attempt < kReplySubscribeAttempts; ++attempt) {
    const std::uint64_t generation = generations->current(target);
    const auto sent_at = std::chrono::steady_clock::now();
    auto op = uses->subscribe(target, *name);
    auto outcome = co_await std::move(op);
    // The latest copy's round trip: a subscribe answered only after a resend would otherwise
    // count the wait for that resend, and the pause below with it.
    const auto round_trip = channels::since_latest_copy(std::chrono::steady_clock::now() - sent_at);
    if (outcome && outcome->accepted) {
      accepted = generation;
      last.reset();
      break;
    }
    bool unauthorized = false;
    if (outcome) {
      unauthorized = outcome->reason == channel::AckReason::Unauthorized;
      rate_limited = outcome->reason == channel::AckReason::RateLimited;
      last = NodeError::membership_rejected(outcome->reason);
    } else {
      rate_limited = false;
      unanswered = outcome.error().code == NodeErrc::kTimeout;
      last = std::move(outcome.error());
    }
    if (!unauthorized || attempt + 1 == kReplySubscribeAttempts) break;
    if (std::exchange(announced_first, false)) {
      // The announcement left before this subscribe, which a reordering path may have let
      // overtake it: by the time the refusal is back the announcement has landed, unless it
      // was lost, and the subscribe goes again at once.
      continue;
    }
    // A back-off before the next of at most four attempts, not a poll: the target says nothing
    // when it has taken the announcement, so the pause follows the round trip the refusal took.
    const auto pause = std::min<std::chrono::steady_clock::duration>(
        std::max<std::chrono::steady_clock::duration>(kReplySubscribeBackoff * (attempt + 1), round_trip * 3 / 2),
        kReplySubscribePauseCap);
    // The target may not have pinned this node's identity yet: announce it once more. The
    // announcement is one datagram and may be lost like any other, and nothing answers it: each
    // refusal of this subscribe sends it twice, at the start and in the middle of the pause,
    // under the claim this subscribe holds (one claim per target at a time; a failed
    // announcement gives it back). One copy a refusal, a path that loses one datagram in ten
    // lost all three in about one call of a thousand, and the call failed.
    const auto first_half = pause / 2;
    if (claimed || uses->claim_corrective_announce(target)) {
      auto reannounce = uses->reannounce_for_authorization(target);
      claimed = static_cast<bool>(co_await std::move(reannounce));
    }
    co_await rt::sleep(first_half);
    if (claimed) {
      auto reannounce = uses->reannounce_for_authorization(target);
      claimed = static_cast<bool>(co_await std::move(reannounce));
    }
    co_await rt::sleep(pause - first_half);
  }
  // The claim ends with this subscribe: a later one whose refusal comes from a lost
  // announcement may announce again.
  if (claimed) uses->release_corrective_announce(target);
  if (!accepted) {
    // Nobody refused anything: this node shut down while it waited.
    if (last->code == NodeErrc::kShutDown) co_return std::unexpected(rpc::RpcError::transport_error(to_adapter_error(*last)));
    co_return std::unexpected(rate_limited                           ? subscribe_rate_limited(target, *last)
                              : unanswered                           ? subscribe_unanswered(target, *last)
                              : last->code == NodeErrc::kNoSession   ? subscribe_without_session(target, *last)
                                                                     : subscribe_rejected(target, *last));
  }

  if (!tables.inbound_registered(reply_hash)) {
    // A concurrent first call may register first; this one's callback is then refused.
    (void)tables.register_inbound(reply_hash, reply_channel_callback(tables.pending()),
                                  reply_wanted(tables.pending()));
  }
  const std::pair key{target, key_hash};
  registry->write(key, [&](auto& m) {
    m.insert_or_assign(key, rpc_tables::ReplySubscription{std::make_shared<const std::string>(service), *accepted});
  });
  if (generations->current(target) == *accepted) co_return SubscribeResult{};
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

// The call that subscribes for a pair while others wait: its flight leaves the table when the
// subscribe ends, however it ends (the call may be dropped at any wait), and only then do the
// waiters see the outcome, or, without one, take the subscribe over.
class FlightLead {
 public:
  FlightLead(std::shared_ptr<rpc_tables::ReplySubscribeFlights> flights, std::pair<std::uint64_t, std::uint64_t> key,
             std::shared_ptr<const std::string> service, rt::WatchSender<rpc_tables::ReplySubscribeOutcome> outcome)
      : flights_(std::move(flights)), key_(key), service_(std::move(service)), outcome_(std::move(outcome)) {}
  FlightLead(const FlightLead&) = delete;
  FlightLead& operator=(const FlightLead&) = delete;
  ~FlightLead() {
    flights_->write(key_, [&](auto& m) {
      auto it = m.find(key_);
      if (it != m.end() && it->second.service == service_) m.erase(it);
    });
    if (result_) outcome_.send(std::move(result_));
  }
  void finish(const SubscribeResult& result) { result_ = std::make_shared<const SubscribeResult>(result); }

 private:
  std::shared_ptr<rpc_tables::ReplySubscribeFlights> flights_;
  std::pair<std::uint64_t, std::uint64_t> key_;
  std::shared_ptr<const std::string> service_;
  rt::WatchSender<rpc_tables::ReplySubscribeOutcome> outcome_;
  rpc_tables::ReplySubscribeOutcome result_;
};

}  // namespace

namespace {

// The subscribe of a pair, or the wait for the one under way.
rt::awaitable<SubscribeResult> subscribe_or_join(std::shared_ptr<const rpc_tables::RpcUses> uses, std::uint64_t target,
                                                 std::string service, std::shared_ptr<const std::string> reply_channel,
                                                 std::uint64_t reply_hash) {
  auto& tables = uses->rpc;
  const auto& flights = tables.reply_subscribe_flights();
  const std::uint64_t key_hash = rpc_client::service_key_hash(service);
  const std::pair key{target, key_hash};
  // Concurrent first calls of a pair share one subscribe: a burst of them would otherwise send
  // one each, and a target that refuses them (it has not pinned this node's identity yet)
  // counts every refusal against this node until it locks it out.
  SubscribeResult result;
  // The loop leaves by break only (g++ 12 miscompiles a co_return inside a loop of waits).
  for (;;) {
    if (tables.reply_subscription_covers(target, key_hash, service)) break;
    std::optional<rt::WatchReceiver<rpc_tables::ReplySubscribeOutcome>> waiting;
    std::optional<FlightLead> lead;
    bool shared = true;
    flights->write(key, [&](auto& m) {
      auto it = m.find(key);
      if (it != m.end()) {
        // Another service whose name hashes alike subscribes on its own.
        if (*it->second.service == service) {
          waiting.emplace(it->second.outcome);
        } else {
          shared = false;
        }
        return;
      }
      auto mine = std::make_shared<const std::string>(service);
      auto [tx, rx] = rt::watch<rpc_tables::ReplySubscribeOutcome>(nullptr);
      m.emplace(key, rpc_tables::ReplySubscribeFlight{mine, std::move(rx)});
      lead.emplace(flights, key, std::move(mine), std::move(tx));
    });
    if (waiting) {
      (void)co_await waiting->changed();
      if (auto outcome = waiting->borrow()) {
        result = *outcome;
        break;
      }
      continue;  // the subscribing call was dropped: the next one subscribes
    }
    auto op = subscribe_reply_channel(uses, target, service, reply_channel, reply_hash, key_hash);
    result = co_await std::move(op);
    if (shared) lead->finish(result);
    break;
  }
  co_return result;
}

}  // namespace

rt::awaitable<std::expected<void, rpc::RpcError>> rpc_client::ensure_reply_subscription(
    std::shared_ptr<const rpc_tables::RpcUses> uses, std::uint64_t target, std::string service,
    std::shared_ptr<const std::string> reply_channel, std::uint64_t reply_hash,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto& tables = uses->rpc;
  if (target == uses->node_id) {
    // A call to this node: its frames never leave it, so there is no roster to join; the reply
    // channel's callback is all the channel needs.
    if (!tables.inbound_registered(reply_hash)) {
      (void)tables.register_inbound(reply_hash, reply_channel_callback(tables.pending()),
                                  reply_wanted(tables.pending()));
    }
    co_return SubscribeResult{};
  }
  if (tables.reply_subscription_covers(target, rpc_client::service_key_hash(service), service)) {
    co_return SubscribeResult{};
  }
  // Only the receive loop takes the subscribe's acknowledgement and the call's answer, and it
  // runs once the node is started: a call before that could only wait out its deadline.
  if (!uses->lifecycle.started()) {
    co_return std::unexpected(rpc::RpcError::no_route(
        target, "this node is not started: nothing takes the answer to a call until start() runs its receive loop"));
  }
  // A target the failure detector has declared failed does not answer a subscribe: the call
  // ends now, saying so, rather than after the acknowledgement's time-out with a text about
  // identity pinning. The mark goes when the target is heard from again. A subscribe under way
  // when the verdict comes ends with it, and says the same.
  const auto declared_failed = [&]() -> std::optional<rpc::RpcError> {
    auto session = uses->peers.session_of(target);
    if (!session || !session->peer_failed()) return std::nullopt;
    return rpc::RpcError::no_route(
        target, fmt::format("node {:#x} was declared failed (no heartbeat within the session time-out); calls to it "
                            "fail until it is heard from again",
                            target));
  };
  if (auto failed = declared_failed()) co_return std::unexpected(std::move(*failed));
  if (!deadline) {
    auto op = subscribe_or_join(uses, target, std::move(service), std::move(reply_channel), reply_hash);
    auto joined = co_await std::move(op);
    if (!joined) {
      if (auto failed = declared_failed()) co_return std::unexpected(std::move(*failed));
    }
    co_return joined;
  }
  // The call's deadline bounds the subscribe as it bounds the rest of the call: a target that
  // stopped answering would otherwise hold the call for the subscribe's own acknowledgement
  // time-outs, far past its deadline. The subscribe is withdrawn then; a call waiting on it
  // takes it over.
  const auto started = std::chrono::steady_clock::now();
  const auto left = std::max(*deadline - started, std::chrono::steady_clock::duration::zero());
  auto op = rt::timeout(left, subscribe_or_join(uses, target, std::move(service), std::move(reply_channel), reply_hash));
  auto bounded = co_await std::move(op);
  if (bounded && !*bounded) {
    if (auto failed = declared_failed()) co_return std::unexpected(std::move(*failed));
  }
  if (bounded) co_return std::move(*bounded);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  co_return std::unexpected(rpc::RpcError::timeout(static_cast<std::uint64_t>(waited.count())));
}

}  // namespace vyx::mesh::node
