// The node's channel operations: the publish fan-out (see channels/publish.h), and the
// membership requests a subscriber sends to a channel's publisher.
#include <algorithm>
#include <cstdio>

#include "core/random.h"
#include "core/rt/semaphore.h"
#include "core/rt/time.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/channel_view.h"
#include "mesh/node/internal/node_state.h"
#include "mesh/node/membership_requests.h"

namespace vyx::mesh::node {

namespace {

using channels::Events;
using channels::OnFailure;
using channels::PublishReport;
using channels::PublishResult;

// A agrees with B on B's levels.
bool agrees_on_levels(std::uint32_t a, std::uint32_t b) {
  // The lowest non-zero byte of b sets how many leading bytes must match, so the test isn't
  // symmetric. With b = 0x01020000 the mask is 0xFFFF0000: a = 0x01020304 agrees and a =
  // 0x01030000 doesn't. A zero byte above a non-zero one is still compared, and b = 0 compares the
  // top byte alone.
  const std::uint32_t mask = (b & 0xFFu)       ? 0xFFFFFFFFu
                             : (b & 0xFF00u)   ? 0xFFFFFF00u
                             : (b & 0xFF0000u) ? 0xFFFF0000u
                                               : 0xFF000000u;
  return ((a ^ b) & mask) == 0;
}

// A peer whose subnet isn't known passes levels 0 and 1 just when the local subnet is 0, and never
// passes level 2.
bool visible(std::uint8_t visibility, std::optional<std::uint32_t> peer_subnet, std::uint32_t local,
             const std::optional<std::vector<subnet::SubnetId>>& targets) {
  switch (visibility) {
    case 0:
      return peer_subnet ? *peer_subnet == local : local == 0;
    // The peer's subnet is the second argument, so the local subnet must lie at or below it. Local
    // 0x01020300 passes for a peer at 0x01020000, but local 0x01020000 fails for a peer at
    // 0x01020300.
    case 1:
      return peer_subnet ? (*peer_subnet == 0 || agrees_on_levels(local, *peer_subnet)) : local == 0;
    case 2:
      // Without a target list nobody passes; an empty list gives the same result through the loop.
      if (!peer_subnet || !targets) return false;
      for (const auto& t : *targets) {
        // Here the peer must lie at or below the target, and a target of 0 takes in every peer
        // whose subnet is known.
        if (t.raw() == 0 || agrees_on_levels(*peer_subnet, t.raw())) return true;
      }
      return false;
    default:
      return true;
  }
}

}  // namespace

void MeshNode::set_channel_configs(std::shared_ptr<channel::ChannelConfigRegistry> registry) {
  state_->channels.install_configs(std::move(registry), state_->subnets.local_subnet());
}

channels::DeliveryTables MeshNode::delivery_tables() const {
  // A subscriber passes for silent as a stream's receiver does.
  return channels::DeliveryTables{state_->peers, state_->transport.socket(), state_->transport.routing_table(),
                                  state_->keys.identity->origin_hash(),
                                  state_->liveness.retransmit_wake(), state_->channels.tasks().ref(),
                                  state_->announce.capability_fold(), state_->config.large_event_pieces,
                                  silence()};
}

rt::awaitable<channels::TryPublishOutcome> MeshNode::try_publish_to_peer(Events events, std::uint64_t node_id,
                                                                         std::uint64_t channel_hint,
                                                                         std::uint64_t stream_id,
                                                                         std::uint8_t reliability) {
  // This function isn't a coroutine itself, so the tables are gathered at the call and not when
  // the result is first awaited. The same holds for publish_to_peer and send_to_peer.
  auto t = delivery_tables();
  return channels::try_publish_to_peer(std::move(t), std::move(events), node_id, channel_hint, stream_id, reliability);
}

channels::TryPublishOutcome MeshNode::try_publish_to_peer_now(Events events, std::uint64_t node_id,
                                                             std::uint64_t channel_hint, std::uint64_t stream_id,
                                                             std::uint8_t reliability) {
  return channels::try_publish_to_peer_now(delivery_tables(), std::move(events), node_id, channel_hint, stream_id,
                                           reliability);
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::publish_to_peer(Events events, std::uint64_t node_id,
                                                                        std::uint64_t channel_hint,
                                                                        std::uint64_t stream_id,
                                                                        std::uint8_t reliability) {
  auto t = delivery_tables();
  return channels::publish_to_peer(std::move(t), std::move(events), node_id, channel_hint, stream_id, reliability);
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::send_to_peer(transport::SocketAddress addr,
                                                                     bus::SharedBatch batch) {
  auto t = delivery_tables();
  return channels::send_to_peer(std::move(t), addr, std::move(batch));
}

rt::awaitable<PublishResult> MeshNode::publish(const channels::ChannelPublisher& publisher,
                                               transport::SharedBytes payload) {
  // The publisher goes on by reference into the publish_many coroutine, so it must outlive the
  // returned awaitable; the payload is moved in.
  Events events{std::move(payload)};
  return publish_many(publisher, std::move(events));
}

// Returns a copy, which stays valid whatever later happens to the registry. A missing registry and
// an unknown name look the same to the caller: no config, hence no publish ACL and no token
// requirement.
std::optional<channel::ChannelConfig> MeshNode::channel_config_for(std::string_view name) const {
  const auto registry = state_->channels.installed().registry;
  if (!registry) return std::nullopt;
  auto ref = registry->get_by_name(name);
  if (!ref) return std::nullopt;
  return *ref;
}

// Filters the roster by visibility, then authorization, then token, and keeps the roster's order,
// which later decides who is sent to first. It isn't a pure query: it moves the gateway's counters
// and evicts subscribers whose token check fails.
std::vector<std::uint64_t> MeshNode::publish_recipients(const channel::ChannelId& channel,
                                                        const std::optional<channel::ChannelConfig>& config) {
  const std::uint64_t hash = channel.hash();
  const std::uint8_t visibility =
      config ? static_cast<std::uint8_t>(config->visibility) : state_->config.default_visibility;
  const bool token_required = config && config->token_enforced();
  const std::shared_ptr<subnet::SubnetGateway> gateway = state_->channels.installed().gateway;
  std::optional<std::vector<subnet::SubnetId>> targets;
  // Export targets matter at level 2 alone. With no gateway they stay unset, and visible() then
  // turns away every peer at that level.
  if (visibility == 2 && gateway) targets = gateway->export_targets(hash);
  const std::uint32_t local = state_->subnets.local_subnet().raw();
  const auto& token_cache = state_->channels.token_cache();

  std::vector<std::uint64_t> kept;
  for (const std::uint64_t r : state_->channels.roster()->dispatch_recipients(channel)) {
    if (visibility != 3) {
      // The raw value is copied out inside the read callback, so no pointer into the table is
      // kept; a peer with no entry gives an empty optional.
      const auto s = state_->peers.peer_subnets()->read(
          r, [](const subnet::SubnetId* id) { return id ? std::optional(id->raw()) : std::nullopt; });
      const bool pass = visible(visibility, s, local, targets);
      // The counters record the visibility decision alone: a peer counted as passed here can still
      // be dropped by the authorization or token check below.
      if (gateway) (pass ? gateway->visibility_passed() : gateway->visibility_blocked()).fetch_add(1);
      if (!pass) continue;
    } else if (gateway) {
      // Level 3 needs no subnet lookup, yet it counts as passed so that the gateway's totals
      // include these recipients too.
      gateway->visibility_passed().fetch_add(1);
    }
    // An unauthorized peer is skipped for this publish but stays on the roster, unlike one that
    // fails the token check.
    if (!state_->channels.auth_guard()->is_authorized(r, hash, channel.name())) continue;
    if (token_required) {
      const auto entity = state_->peers.entity_of(r);
      // Starts as refused, so a peer with no known entity, a node with no token cache and a
      // subscriber with no retained chain all end in eviction.
      bool ok = false;
      if (entity && token_cache) {
        ok = state_->channels.retained_chains()->read(std::pair{r, hash}, [&](const channels::RetainedChain* rc) {
          if (!rc || !rc->chain) return false;
          // Signatures are checked until they have passed once for this retained chain. Later
          // publishes still run verify_inner with the current roots, revocations and clock skew,
          // so a chain that passed before can fail now.
          const bool sigs = !rc->signatures_verified->load();
          const bool verified =
              rc->chain
                  ->verify_inner(identity::TokenScope::SUBSCRIBE, rc->channel_hash, *entity, config->token_roots,
                                 *token_cache->revocations(), token_cache->clock_skew(), sigs)
                  .has_value();
          // The mark is set after a success that included the signatures. Setting it on a failure
          // would let the next publish skip signatures that were never found good.
          if (verified && sigs) rc->signatures_verified->store(true);
          return verified;
        });
      }
      if (!ok) {
        state_->channels.evict(r, channel, hash);
        continue;
      }
    }
    kept.push_back(r);
  }
  return kept;
}

// Two independent gates, capabilities and token; when a config sets both, both must pass.
bool MeshNode::publish_allowed(const channel::ChannelId& channel, const channel::ChannelConfig& config) const {
  if (!config.publish_caps && !config.token_enforced()) return true;
  if (config.publish_caps) {
    // Matched against the capability set of the node's current emission; an empty set until the
    // node has announced.
    const auto emission = state_->announce.current_emission();
    // Both this empty set and the emission are locals of the block because caps is a reference to
    // one of them and must stay valid through the match.
    const capability::CapabilitySet none;
    const capability::CapabilitySet& caps = emission ? emission->announcement.capabilities : none;
    if (!config.publish_caps->matches(capability::ChannelCapabilityView(caps))) return false;
  }
  if (!config.token_enforced()) return true;
  const auto& cache = state_->channels.token_cache();
  // Token enforcement with no cache or no roots denies the publish, since there is nothing to
  // verify a token against.
  if (!cache || config.token_roots.empty()) return false;
  const auto& self = state_->keys.identity->entity_id();
  auto token = cache->get_for_action(self, channel.hash());
  if (!token) return false;
  const auto chain = identity::TokenChain::single(*token);
  // The node's own token is treated as a chain of one link. The final true asks for the signature
  // check on every call; no result is remembered, as it is for subscribers' chains.
  return chain
      .verify_inner(identity::TokenScope::PUBLISH, channel.hash(), self, config.token_roots, *cache->revocations(),
                    cache->clock_skew(), true)
      .has_value();
}

std::expected<std::vector<std::uint64_t>, NodeError> MeshNode::publish_checked_recipients(
    const channel::ChannelId& channel) {
  // One copy of the config serves both the ACL check and the recipient filter, so a registry
  // change between the two can't mix rules. A denial returns before the filter runs, so it counts
  // and evicts nobody.
  const auto config = channel_config_for(channel.name().str());
  if (config && !publish_allowed(channel, *config)) {
    return std::unexpected(NodeError::denied("channel: publish denied by channel ACL"));
  }
  return publish_recipients(channel, config);
}

namespace {
// The report of the sends to `recipients` (in their order) that did not fail fast: a best-effort
// publish fails when none of them was delivered.
PublishResult settle_report(const channels::ChannelPublisher& publisher, const std::vector<std::uint64_t>& recipients,
                            std::vector<std::expected<void, NodeError>> outcomes, PublishReport report) {
  // outcomes[i] must belong to recipients[i]; callers keep the two lists in step.
  std::optional<std::pair<std::uint64_t, NodeError>> first_error;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto& outcome = outcomes[i];
    if (outcome) {
      ++report.delivered;
    } else {
      // The error is copied here before the next statement moves it into the report; in the other
      // order the summary text would be built from a moved-from error.
      if (!first_error) first_error.emplace(recipients[i], outcome.error());
      report.errors.emplace_back(recipients[i], std::move(outcome.error()));
    }
  }
  // Callers return early when there are no recipients, so zero deliveries means at least one
  // failure and first_error is set. With three recipients of which one succeeds, the report itself
  // is returned with delivered 1 and two errors.
  if (publisher.config.on_failure == OnFailure::kBestEffort && report.delivered == 0) {
    return std::unexpected(NodeError::connection("all " + std::to_string(report.attempted) +
                                                 " peers failed (first: " + sends::hex_id(first_error->first) +
                                                 ": " + bus::message(to_adapter_error(first_error->second)) + ")"));
  }
  return report;
}
}  // namespace

// Publishes without suspending. An empty optional isn't a delivery failure: it means that nothing
// was checked or sent because the payload is over the piece limit, a size publish_many refuses
// with an error.
std::optional<PublishResult> MeshNode::publish_now(const channels::ChannelPublisher& publisher,
                                                   transport::SharedBytes payload) {
  // One event past one packet goes in pieces to each recipient that takes them (and is refused
  // for the others), as publish_many sends it; the pieces that have room leave from here.
  if (payload.size() > sends::kMaxPiecedEventSize) return std::nullopt;
  const auto& channel = publisher.channel;
  auto recipients = publish_checked_recipients(channel);
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  PublishReport report;
  report.attempted = recipients->size();
  // No recipients is a success with attempted 0 under every failure policy.
  if (recipients->empty()) return report;

  const std::uint64_t stream_id = channels::publish_stream_id(channel.hash());
  const std::uint8_t reliability = publisher.config.reliable ? 1 : 0;
  const auto tables = delivery_tables();
  const Events events{std::move(payload)};
  if (publisher.config.on_failure == OnFailure::kFailFast) {
    for (const std::uint64_t r : *recipients) {
      auto sent = channels::publish_to_peer_now(tables, events, r, channel.hash(), stream_id, reliability);
      if (!sent) {
        report.errors.emplace_back(r, std::move(sent.error()));
        // attempted keeps the full count while the rest go untried. If the second of four
        // recipients fails, the report says attempted 4, delivered 1 and one error, and it is
        // still returned as a value.
        break;
      }
      ++report.delivered;
    }
    return report;
  }
  // No send waits here: one after the other, they leave as soon as concurrent ones would.
  std::vector<std::expected<void, NodeError>> outcomes;
  outcomes.reserve(recipients->size());
  for (const std::uint64_t r : *recipients) {
    outcomes.push_back(channels::publish_to_peer_now(tables, events, r, channel.hash(), stream_id, reliability));
  }
  return settle_report(publisher, *recipients, std::move(outcomes), std::move(report));
}

// The publisher is read after suspensions, up to settle_report, so the caller must keep it alive
// until the publish ends. The events are owned by the coroutine.
rt::awaitable<PublishResult> MeshNode::publish_many(const channels::ChannelPublisher& publisher, Events events) {
  const auto& channel = publisher.channel;
  // Receivers drop packets whose events do not fit one payload: refuse before any recipient.
  // One event past one packet goes in pieces to each recipient that takes them (and is refused
  // for the others).
  std::size_t framed = 0;
  // Each event counts four bytes beyond its own size: three events of 100 bytes make 312.
  for (const auto& e : events) framed += 4 + e.size();
  if (events.size() == 1 && events.front().size() > sends::kMaxPiecedEventSize) {
    co_return std::unexpected(sends::payload_too_large("publish: ", events.front().size(), sends::kMaxPiecedEventSize));
  }
  // A single event is exempt because it can travel in pieces; several events must share one packet
  // and are refused together.
  if (framed > transport::MAX_PAYLOAD_SIZE && events.size() != 1) {
    co_return std::unexpected(NodeError::invalid_argument(
        "publish: " + std::to_string(framed) + " bytes of events exceed the " +
        std::to_string(transport::MAX_PAYLOAD_SIZE) + "-byte payload of one packet"));
  }
  // Permissions and recipients are settled once, before the first send. A subscriber that joins or
  // leaves while sends are waiting doesn't change this publish.
  auto checked = publish_checked_recipients(channel);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const auto recipients = std::move(*checked);
  PublishReport report;
  report.attempted = recipients.size();
  if (recipients.empty()) co_return report;

  const std::uint64_t stream_id = channels::publish_stream_id(channel.hash());
  const std::uint8_t reliability = publisher.config.reliable ? 1 : 0;
  const auto tables = delivery_tables();
  // Shared ownership lets each spawned send keep the events alive by itself, even if this
  // coroutine's frame goes away first.
  const auto shared = std::make_shared<const Events>(std::move(events));

  if (publisher.config.on_failure == OnFailure::kFailFast) {
    for (const std::uint64_t r : recipients) {
      // Each send is awaited before the next begins, so after a failure no later recipient has
      // been sent anything.
      auto sent = co_await channels::publish_to_peer(tables, *shared, r, channel.hash(), stream_id, reliability);
      if (!sent) {
        report.errors.emplace_back(r, std::move(sent.error()));
        break;
      }
      ++report.delivered;
    }
    co_return report;
  }

  std::vector<std::expected<void, NodeError>> outcomes;
  outcomes.reserve(recipients.size());
  if (recipients.size() == 1) {
    // A single recipient's send runs here: a task for it would only add a worker's wake-up
    // before the send and another before this publish learns how it went. (The answer of a
    // call to a caller reached over its reply channel goes this way.)
    auto sent =
        co_await channels::publish_to_peer(tables, *shared, recipients.front(), channel.hash(), stream_id, reliability);
    outcomes.push_back(std::move(sent));
  } else {
    // Concurrent sends: permits are taken in recipient order before each send starts, so at
    // most max_inflight run at once and the first recipients go first.
    const std::size_t permits = std::clamp<std::size_t>(publisher.config.max_inflight, 1, channels::kMaxInflightPermits);
    auto semaphore = std::make_shared<rt::Semaphore>(permits);
    // Falls back to the node's own runtime when the caller isn't running on one.
    const rt::Handle runtime = rt::Runtime::current().value_or(state_->lifecycle.runtime());
    std::vector<rt::JoinHandle<std::expected<void, NodeError>>> sends;
    sends.reserve(recipients.size());
    for (const std::uint64_t r : recipients) {
      auto permit = co_await semaphore->acquire();
      // The lambda captures nothing on purpose: its object dies at the end of this loop pass,
      // while parameters are copied into the coroutine's frame and last as long as the send. The
      // permit lives there too, so it is held throughout the send. With 2 permits and 5
      // recipients, the third send isn't spawned until one of the first two has given its permit
      // back.
      auto one = [](channels::DeliveryTables t, std::shared_ptr<const Events> ev, std::uint64_t to, std::uint64_t hint,
                    std::uint64_t stream, std::uint8_t rel,
                    rt::SemaphorePermit held) -> rt::awaitable<std::expected<void, NodeError>> {
        auto result = co_await channels::publish_to_peer(std::move(t), *ev, to, hint, stream, rel);
        (void)held;
        co_return result;
      };
      sends.push_back(runtime.spawn(one(tables, shared, r, channel.hash(), stream_id, reliability, std::move(permit))));
    }
    // Joined in spawn order, not in order of completion, so the outcomes line up with the
    // recipients.
    for (auto& send : sends) {
      auto joined = co_await send.result();
      // A task that ended without a result still fills its slot with an error; leaving it out
      // would shift every later outcome onto the wrong recipient.
      outcomes.push_back(joined ? std::move(*joined)
                                : std::unexpected(NodeError::connection("publish: send abandoned")));
    }
  }
  co_return settle_report(publisher, recipients, std::move(outcomes), std::move(report));
}

// ---- membership requests ----

rt::awaitable<std::expected<channels::MembershipOutcome, NodeError>> MeshNode::send_membership_request_typed(
    std::uint64_t publisher, channel::ChannelName channel, bool subscribe, std::optional<Bytes> token,
    std::optional<std::string> queue_group) {
  using Outcome = std::expected<channels::MembershipOutcome, NodeError>;
  if (!state_->peers.connected(publisher)) {
    co_return std::unexpected(NodeError::no_session("no session to publisher " + sends::hex_id(publisher)));
  }
  // Only the receive loop takes the publisher's acknowledgement, and it runs once the node is
  // started: a request before that could only wait out its time-out.
  if (!state_->lifecycle.started()) {
    co_return std::unexpected(NodeError::connection(
        "this node is not started: nothing takes the publisher's acknowledgement until start() runs its receive loop"));
  }
  // The nonce is the key under which the waiter below is registered, and every resend carries the
  // same one, so an answer to any copy of the request can complete this wait.
  std::uint64_t nonce = 0;
  std::array<std::uint8_t, 8> raw{};
  if (auto drawn = core::fill_random(raw); !drawn) {
    co_return std::unexpected(
        NodeError::connection("membership nonce generation failed: " + drawn.error().message()));
  }
  std::memcpy(&nonce, raw.data(), raw.size());

  // The token and queue group travel with a subscribe alone; for an unsubscribe they are ignored.
  channel::MembershipMsg msg = subscribe ? channel::MembershipMsg(channel::Subscribe{channel, nonce, std::move(token),
                                                                                    std::move(queue_group)})
                                         : channel::MembershipMsg(channel::Unsubscribe{channel, nonce});
  // Encoding comes before the waiter is registered, so a failure here leaves nothing to clean up.
  auto encoded = channel::encode(msg);
  if (!encoded) co_return std::unexpected(NodeError::invalid_argument("channel: " + channel::message(encoded.error())));

  auto [sender, receiver] = rt::oneshot<channels::MembershipAck>();
  const auto& waiters = state_->channels.membership_ack_waiters();
  // Registered before the request is sent, since an acknowledgement could arrive before the send
  // returns and would find no waiter. Every path below that ends without an acknowledgement must
  // erase this entry, or it would stay in the table.
  waiters->write(nonce, [&](auto& m) { m.insert_or_assign(nonce, std::pair{publisher, std::move(sender)}); });

  auto sent = co_await send_subprotocol_to_node(publisher, intake::SUBPROTOCOL_CHANNEL_MEMBERSHIP, *encoded);
  // A failure of the first send ends the request at once, whereas failures of the resends below
  // are ignored and the wait goes on.
  if (!sent) {
    waiters->erase(nonce);
    co_return std::unexpected(std::move(sent.error()));
  }

  // Until the ack comes, the same request again now and then: a lost request, or a lost ack,
  // is made good by the next one, which the publisher answers as it answered the first.
  // The node's shutdown ends the wait: no ack can reach it any more.
  const Duration limit = state_->config.membership_ack_timeout;
  const auto deadline = rt::deadline_after(limit);
  const rt::StopSignal stop = state_->lifecycle.signal();
  Duration gap = channels::kMembershipResendFirst;
  // The result has three layers: the outer is empty when the node stopped, the middle when the
  // time ran out, and the inner when the sender was dropped without an answer. They must be tested
  // in that order.
  auto waited = co_await stop.until_stopped(rt::timeout(std::min(gap, limit), receiver.recv()));
  // Loops on a time-out alone; a stop, an acknowledgement or a dropped sender leaves the loop. The
  // same receiver is awaited again on each pass.
  while (waited && !*waited) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    (void)co_await send_subprotocol_to_node(publisher, intake::SUBPROTOCOL_CHANNEL_MEMBERSHIP, *encoded);
    gap = std::chrono::duration_cast<Duration>(channels::next_membership_gap(gap));
    // The wait is cut to what the deadline leaves: with a gap of 1 s and 300 ms to go it lasts 300
    // ms, and the next pass then breaks out as timed out.
    waited = co_await stop.until_stopped(rt::timeout(std::min<Duration>(gap, deadline - now), receiver.recv()));
  }
  if (!waited) {
    waiters->erase(nonce);
    co_return std::unexpected(NodeError::shut_down());
  }
  auto& got = *waited;
  if (!got) {
    waiters->erase(nonce);
    co_return std::unexpected(NodeError::timeout(
        "membership ack timeout (" + sends::short_duration(std::chrono::duration_cast<std::chrono::milliseconds>(limit)) +
        ") for channel " + std::string(channel.str())));
  }
  if (!*got) {
    waiters->erase(nonce);
    // The sender was dropped unanswered. The session's failure mark decides whether the text
    // blames a publisher declared failed or just reports a closed channel.
    if (auto session = state_->peers.session_of(publisher); session && session->peer_failed()) {
      co_return std::unexpected(NodeError::connection(
          "publisher " + sends::hex_id(publisher) +
          " was declared failed (no heartbeat within the session time-out) before it acknowledged"));
    }
    co_return std::unexpected(NodeError::connection("membership ack channel closed"));
  }
  const channels::MembershipAck& ack = **got;
  // A refusal by the publisher is a successful outcome here, with accepted false. Reason 0 stands
  // for no reason given and leaves the optional empty.
  channels::MembershipOutcome out{ack.admitted, std::nullopt};
  if (ack.reason != 0) out.reason = static_cast<channel::AckReason>(ack.reason);
  co_return Outcome{out};
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::send_membership_request(
    std::uint64_t publisher, channel::ChannelName channel, bool subscribe, std::optional<Bytes> token,
    std::optional<std::string> queue_group) {
  auto outcome = co_await send_membership_request_typed(publisher, std::move(channel), subscribe, std::move(token),
                                                        std::move(queue_group));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // Here a refusal does become an error: accepted false with no reason turns into
  // kMembershipRejected, whose text ends in None.
  if (outcome->accepted) co_return std::expected<void, NodeError>{};
  co_return std::unexpected(NodeError::membership_rejected(outcome->reason));
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::subscribe_channel(std::uint64_t publisher,
                                                                                  channel::ChannelName channel) {
  return send_membership_request(publisher, std::move(channel), true, std::nullopt, std::nullopt);
}

rt::awaitable<std::expected<channels::MembershipOutcome, NodeError>>
MeshNode::subscribe_channel_reporting_reason(std::uint64_t publisher, channel::ChannelName channel) {
  // Uses the typed request so that a refusal reaches the caller as a value with its reason, where
  // subscribe_channel would return an error.
  return send_membership_request_typed(publisher, std::move(channel), true, std::nullopt, std::nullopt);
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::subscribe_channel_with_chain(
    std::uint64_t publisher, channel::ChannelName channel, const identity::TokenChain& chain) {
  // The chain is serialized during the call, before anything is awaited, so the caller's chain
  // need not outlive it.
  return send_membership_request(publisher, std::move(channel), true, chain.to_bytes(), std::nullopt);
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::subscribe_channel_with_token(
    std::uint64_t publisher, channel::ChannelName channel, const identity::PermissionToken& token) {
  // The temporary one-link chain lasts just to the end of this statement, which is enough because
  // the callee turns it into bytes before returning.
  return subscribe_channel_with_chain(publisher, std::move(channel), identity::TokenChain::single(token));
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::unsubscribe_channel(std::uint64_t publisher,
                                                                                    channel::ChannelName channel) {
  // An unsubscribe waits for the publisher's acknowledgement, with the same resends and time-out
  // as a subscribe.
  return send_membership_request(publisher, std::move(channel), false, std::nullopt, std::nullopt);
}

}  // namespace vyx::mesh::node
