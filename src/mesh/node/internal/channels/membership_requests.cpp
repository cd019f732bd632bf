/*
 * Asks a publisher over the mesh to add this node to a channel or take it out, and waits for the
 * answer. The public calls only choose the direction and the credential; they all end in one typed
 * request, which registers a waiter under a random nonce, sends the encoded message and resends it
 * until an ack or the deadline. A refusal by the publisher is a normal outcome of the typed
 * request, and becomes an error only in the plain wrapper.
 */
#include "mesh/node/membership_requests.h"

#include <algorithm>
#include <cstdio>

#include "core/random.h"
#include "core/rt/time.h"
#include "mesh/node/internal/node_state.h"

namespace vyx::mesh::node {

// Returns an error only when no answer was obtained; an ack that refuses comes back as a value
// with `accepted` false.
rt::awaitable<std::expected<channels::MembershipOutcome, NodeError>> MeshNode::send_membership_request_typed(
    std::uint64_t publisher, channel::ChannelName channel, bool subscribe, std::optional<Bytes> token,
    std::optional<std::string> queue_group) {
  using Outcome = std::expected<channels::MembershipOutcome, NodeError>;
  if (!state_->peers.connected(publisher)) {
    co_return std::unexpected(NodeError::no_session("no session to publisher " + sends::hex_id(publisher)));
  }
  std::uint64_t nonce = 0;
  std::array<std::uint8_t, 8> raw{};
  if (auto drawn = core::fill_random(raw); !drawn) {
    co_return std::unexpected(
        NodeError::connection("membership nonce generation failed: " + drawn.error().message()));
  }
  std::memcpy(&nonce, raw.data(), raw.size());

  // An unsubscribe carries neither token nor queue group, so both are dropped if given. The
  // channel is copied, as the timeout text still needs it.
  channel::MembershipMsg msg = subscribe ? channel::MembershipMsg(channel::Subscribe{channel, nonce, std::move(token),
                                                                                    std::move(queue_group)})
                                         : channel::MembershipMsg(channel::Unsubscribe{channel, nonce});
  // Encoded before the waiter is registered, so a failure here leaves no entry to erase. Resends
  // reuse these bytes, and with them the nonce the waiter is filed under.
  auto encoded = channel::encode(msg);
  if (!encoded) co_return std::unexpected(NodeError::invalid_argument("channel: " + channel::message(encoded.error())));

  auto [sender, receiver] = rt::oneshot<channels::MembershipAck>();
  const auto& waiters = state_->channels.membership_ack_waiters();
  // Registered before the send, since the ack may arrive before the send returns. The publisher is
  // stored beside the sender.
  waiters->write(nonce, [&](auto& m) { m.insert_or_assign(nonce, std::pair{publisher, std::move(sender)}); });

  // A failure of this first send ends the request, while a failed resend is ignored and the wait
  // goes on.
  auto sent = co_await send_subprotocol_to_node(publisher, intake::SUBPROTOCOL_CHANNEL_MEMBERSHIP, *encoded);
  if (!sent) {
    waiters->erase(nonce);
    co_return std::unexpected(std::move(sent.error()));
  }

  // Until the ack comes, the same request again now and then: a lost request, or a lost ack,
  // is made good by the next one, which the publisher answers as it answered the first.
  const Duration limit = state_->config.membership_ack_timeout;
  const auto deadline = rt::deadline_after(limit);
  Duration gap = channels::kMembershipResendFirst;
  auto got = co_await rt::timeout(std::min(gap, limit), receiver.recv());
  while (!got) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    (void)co_await send_subprotocol_to_node(publisher, intake::SUBPROTOCOL_CHANNEL_MEMBERSHIP, *encoded);
    gap *= 2;
    // Doubling waits are cut to the time left: a first gap of 1 s and a limit of 5 s give waits of
    // about 1, 2 and 2 s.
    got = co_await rt::timeout(std::min<Duration>(gap, deadline - now), receiver.recv());
  }
  if (!got) {
    waiters->erase(nonce);
    co_return std::unexpected(NodeError::timeout(
        "membership ack timeout (" + sends::short_duration(std::chrono::duration_cast<std::chrono::milliseconds>(limit)) +
        ") for channel " + std::string(channel.str())));
  }
  // The wait ended in time but brought no ack: the sending half went away without a value.
  if (!*got) {
    waiters->erase(nonce);
    co_return std::unexpected(NodeError::connection("membership ack channel closed"));
  }
  const channels::MembershipAck& ack = **got;
  channels::MembershipOutcome out{ack.admitted, std::nullopt};
  // Zero means the ack gave no reason, so `reason` stays empty.
  if (ack.reason != 0) out.reason = static_cast<channel::AckReason>(ack.reason);
  co_return Outcome{out};
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::send_membership_request(
    std::uint64_t publisher, channel::ChannelName channel, bool subscribe, std::optional<Bytes> token,
    std::optional<std::string> queue_group) {
  auto outcome = co_await send_membership_request_typed(publisher, std::move(channel), subscribe, std::move(token),
                                                        std::move(queue_group));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (outcome->accepted) co_return std::expected<void, NodeError>{};
  co_return std::unexpected(NodeError::membership_rejected(outcome->reason));
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::subscribe_channel(std::uint64_t publisher,
                                                                                  channel::ChannelName channel) {
  return send_membership_request(publisher, std::move(channel), true, std::nullopt, std::nullopt);
}

rt::awaitable<std::expected<channels::MembershipOutcome, NodeError>>
MeshNode::subscribe_channel_reporting_reason(std::uint64_t publisher, channel::ChannelName channel) {
  return send_membership_request_typed(publisher, std::move(channel), true, std::nullopt, std::nullopt);
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::subscribe_channel_with_chain(
    std::uint64_t publisher, channel::ChannelName channel, const identity::TokenChain& chain) {
  // The chain is serialized during this call, before the awaitable is returned, so it need not
  // outlive the wait.
  return send_membership_request(publisher, std::move(channel), true, chain.to_bytes(), std::nullopt);
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::subscribe_channel_with_token(
    std::uint64_t publisher, channel::ChannelName channel, const identity::PermissionToken& token) {
  // The temporary chain dies when this statement ends, which works because the callee is no
  // coroutine and reads it at once.
  return subscribe_channel_with_chain(publisher, std::move(channel), identity::TokenChain::single(token));
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::unsubscribe_channel(std::uint64_t publisher,
                                                                                    channel::ChannelName channel) {
  return send_membership_request(publisher, std::move(channel), false, std::nullopt, std::nullopt);
}

}  // namespace vyx::mesh::node
