/*
 * Turns operator commands into events on the supervisor's inbox and answers with a receipt or an
 * error. Ordinary commands go through publish_admin, which signs them when there is an operator
 * registry. Emergency actions take a longer path: issue stamps the time, simulate works out a
 * blast radius from the published snapshot, and commit checks the signatures over action, time and
 * blast hash. Both paths end in queue, which draws commit ids from a counter shared with the
 * awaitables still in flight.
 */
#include "supervisor/deck.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "supervisor/loop.h"

namespace vyx::supervisor {

namespace {

constexpr const char* kLoopClosedKind = "loop_closed";
constexpr const char* kLoopClosedMessage = "ZiveVO loop has exited";

std::vector<std::uint64_t> peer_ids(const ZiveVoSnapshot& s) {
  std::vector<std::uint64_t> out;
  out.reserve(s.peers.size());
  for (const auto& [id, _] : s.peers) out.push_back(id);  // a std::map: ascending
  return out;
}

const ReplicaSnapshot* replica_row(const ZiveVoSnapshot& s, std::uint64_t chain) {
  auto it = s.replicas.find(chain);
  return it == s.replicas.end() ? nullptr : &it->second;
}

bool holds(const ReplicaSnapshot& r, std::uint64_t node) {
  return std::find(r.holders.begin(), r.holders.end(), node) != r.holders.end();
}

}  // namespace

const char* ice_event_kind(const IceActionProposal& action) {
  // Must keep the order of the alternatives in IceActionProposal. The static_assert catches a
  // missing name, but two swapped names would still compile.
  static constexpr const char* kKinds[] = {"freeze_cluster",       "thaw_cluster", "flush_avoid_lists",
                                           "force_evict_replica",  "force_restart_daemon",
                                           "force_cutover",        "kill_migration"};
  static_assert(std::size(kKinds) == std::variant_size_v<IceActionProposal>);
  return kKinds[action.index()];
}

// Depends only on the snapshot and the action. The result is hashed into the payload the operators
// sign, so a change to what is collected here can change that hash for the same action.
BlastRadius simulate_blast_radius(const ZiveVoSnapshot& s, const IceActionProposal& action) {
  BlastRadius b;
  std::visit(
      Overload{
          [&](const admin::FreezeCluster& f) {
            b.affected_nodes = peer_ids(s);
            b.estimated_drain_delay = f.ttl;
            b.warnings.push_back(warn::ClusterFreezeBlocksOperatorActions{});
          },
          [&](const admin::ThawCluster&) {
            if (s.freeze_remaining_ms) {
              b.warnings.push_back(warn::ThawResumesPendingReconciles{});
            } else {
              b.warnings.push_back(warn::ThawHasNoFreezeToCancel{});
            }
          },
          [&](const admin::FlushAvoidLists& f) {
            // A local flush names just its own node. The other two scopes list every peer in the
            // snapshot and differ in the stability delta and the warning.
            std::visit(Overload{[&](const AvoidLocal& l) {
                                  b.affected_nodes = {l.node};
                                  b.warnings.push_back(warn::AvoidFlushLocalToTargetNodeOnly{});
                                },
                                [&](const AvoidOnPeer& p) {
                                  b.affected_nodes = peer_ids(s);
                                  b.placement_stability_delta = 0.05f;
                                  b.warnings.push_back(warn::AvoidFlushRecoversPeer{p.peer});
                                },
                                [&](const AvoidGlobal&) {
                                  b.affected_nodes = peer_ids(s);
                                  b.placement_stability_delta = 0.1f;
                                  b.warnings.push_back(warn::GlobalAvoidFlushMayReEmit{});
                                }},
                       f.scope);
          },
          [&](const admin::ForceEvictReplica& e) {
            b.affected_nodes = {e.victim};
            b.affected_replicas = {e.chain};
            b.placement_stability_delta = 0.15f;
            b.warnings.push_back(warn::ForcedEvictionBypassesCooldown{e.chain, e.victim});
            // The bypass warning is given in any case, and at most one of these two joins it. With
            // chain 7 held by nodes 1 and 2, evicting node 3 adds the non-holder warning; if chain
            // 7 has no row, the unknown-chain warning is added instead.
            const ReplicaSnapshot* row = replica_row(s, e.chain);
            if (row == nullptr) {
              b.warnings.push_back(warn::ForcedEvictionTargetsUnknownChain{e.chain});
            } else if (!holds(*row, e.victim)) {
              b.warnings.push_back(warn::ForcedEvictionTargetsNonHolder{e.chain, e.victim});
            }
          },
          [&](const admin::ForceRestartDaemon& r) {
            const std::uint64_t id = r.daemon.id;
            b.affected_daemons = {r.daemon};
            b.warnings.push_back(warn::ForcedRestartBypassesBackoff{id});
            auto it = s.daemons.find(id);
            if (it == s.daemons.end()) {
              // A daemon that is BackingOff or CrashLooping gets only the bypass warning, because
              // there the restart has a backoff to override.
              b.warnings.push_back(warn::ForcedRestartTargetsUnknownDaemon{id});
            } else if (it->second.restart_state.state == BackoffTracker::State::Idle) {
              b.warnings.push_back(warn::ForcedRestartDaemonNotInBackoff{id});
            }
          },
          [&](const admin::ForceCutover& c) {
            b.affected_nodes = {c.target};
            b.affected_replicas = {c.chain};
            b.placement_stability_delta = 0.15f;
            b.warnings.push_back(warn::ForcedCutoverBypassesPlacementScorer{c.chain, c.target});
            const ReplicaSnapshot* row = replica_row(s, c.chain);
            if (row == nullptr) {
              b.warnings.push_back(warn::ForcedCutoverTargetsUnknownChain{c.chain});
            } else if (holds(*row, c.target)) {
              b.warnings.push_back(warn::ForcedCutoverTargetAlreadyHolder{c.chain, c.target});
            }
          },
          [&](const admin::KillMigration& k) {
            const auto& m = *s.in_flight_migrations;
            // Matched by daemon_origin. With no match affected_daemons stays empty, while the
            // warning below is added either way.
            if (std::any_of(m.begin(), m.end(), [&](const MigrationSnapshot& x) { return x.daemon_origin == k.migration; })) {
              b.affected_daemons = {DaemonRef{k.migration, ""}};
            }
            b.warnings.push_back(warn::KillMigrationDispatcherIntegrationPending{k.migration});
          },
      },
      action);
  return b;
}

DeckClient::DeckClient(Parts parts) : parts_(std::move(parts)) {}

rt::awaitable<DeckResult> DeckClient::queue(ZiveVoEvent event, const char* event_kind) const {
  // Copies: the awaitable outlives nothing of the client.
  rt::Sender<ZiveVoEvent> inbox = parts_.inbox;
  auto seq = commit_seq_;
  const std::uint64_t operator_id = parts_.operator_id;
  // The lambda captures nothing and takes everything by value. Parameters are kept in the
  // coroutine frame, whereas captures would die with the temporary lambda at the end of this
  // return statement, before the awaitable has finished.
  return [](rt::Sender<ZiveVoEvent> inbox, std::shared_ptr<std::atomic<std::uint64_t>> seq, ZiveVoEvent event,
            const char* event_kind, std::uint64_t operator_id) -> rt::awaitable<DeckResult> {
    if (!(co_await inbox.send(std::move(event)))) co_return std::unexpected(DeckError{kLoopClosedKind, kLoopClosedMessage});
    // Drawn only after the inbox took the event, so a failed send uses up no id. fetch_add returns
    // the old value, so the first commit gets 1 and commits() equals the number of ids drawn.
    const std::uint64_t id = seq->fetch_add(1, std::memory_order_relaxed) + 1;
    // The receipt stores the event_kind pointer and not the text, so callers must pass a string
    // that outlives it, such as a literal.
    co_return ChainCommit{event_kind, id, operator_id, wall_ms()};
  }(std::move(inbox), std::move(seq), std::move(event), event_kind, operator_id);
}

// Not a coroutine itself: the checks and the signing run during the call, and only the send is
// left to the awaitable. This is why the awaitable needs no reference to the client.
rt::awaitable<DeckResult> DeckClient::publish_admin(AdminEvent event, const char* event_kind) const {
  if (!parts_.operator_registry) return queue(ZiveVoEvent{ev::Admin{std::move(event)}}, event_kind);
  if (!parts_.identity || parts_.identity->is_read_only()) {
    return [](const char*) -> rt::awaitable<DeckResult> {
      co_return std::unexpected(
          DeckError{"read_only_identity", "the operator key pair is public-only; it cannot sign admin commands"});
    }(event_kind);
  }
  // The same timestamp goes into the signed payload and into the event. Reading the clock twice
  // could give the event a time that its signature does not cover.
  const std::uint64_t issued_at_ms = wall_ms();
  // Must be built before the event is moved into signed_event below.
  const Bytes payload = admin_event_signing_payload(event, issued_at_ms);
  const auto sig = parts_.identity->sign(ByteView(payload));
  ev::SignedAdmin signed_event{std::move(event),
                               OperatorSignature{parts_.identity->origin_hash(), {sig.begin(), sig.end()}},
                               issued_at_ms};
  return queue(ZiveVoEvent{std::move(signed_event)}, event_kind);
}

IceProposal IceProposal::issue(std::shared_ptr<const DeckClient> client, IceActionProposal action) {
  return IceProposal(std::move(client), std::move(action), wall_ms());
}

SimulatedIceProposal IceProposal::simulate() && {
  // Computed first because it reads client_ and action_, which the next statement moves out. The
  // issue time is carried over unchanged, so simulating later does not renew it.
  BlastRadius blast = simulate_blast_radius(*client_->published(), action_);
  return SimulatedIceProposal(std::move(blast), std::move(client_), std::move(action_), issued_at_ms_);
}

rt::awaitable<DeckResult> SimulatedIceProposal::commit(std::vector<OperatorSignature> signatures) && {
  // Moves the whole proposal into a by-value parameter of a static coroutine. A member coroutine
  // would keep only a pointer to this object, which may be a temporary that is gone before the
  // commit finishes.
  return commit_owned(std::move(*this), std::move(signatures));
}

rt::awaitable<DeckResult> SimulatedIceProposal::commit_owned(SimulatedIceProposal p,
                                                             std::vector<OperatorSignature> signatures) {
  // Stays valid across the awaits below because p lives in the coroutine frame and its client_
  // shares ownership of the client.
  const DeckClient& client = *p.client_;
  const std::uint64_t threshold = client.parts_.config.ice_signature_threshold;
  const BlastHash hash = p.blast_hash();
  // Compares the raw count, with or without a registry. Distinct operators are counted further
  // down, once each signature has been verified.
  if (signatures.size() < threshold) {
    co_return std::unexpected(DeckError{"insufficient_signatures",
                                        fmt::format("ICE commit requires {} operator signatures; got {}", threshold,
                                                    signatures.size())});
  }
  const char* kind = ice_event_kind(p.action_);
  const auto& registry = client.parts_.operator_registry;
  if (!registry) co_return co_await client.publish_admin(to_admin_event(p.action_), kind);

  const Bytes payload = ice_proposal_signing_payload(p.action_, p.issued_at_ms_, hash);
  std::set<std::uint64_t> distinct;
  for (const auto& s : signatures) {
    // One signature that fails verification refuses the whole commit, even if the others would
    // reach the threshold.
    if (auto r = registry->verify(s, ByteView(payload)); !r) {
      co_return std::unexpected(DeckError{r.error().kind_word(), r.error().message});
    }
    distinct.insert(s.operator_id);
  }
  // Repeated signatures by one operator count once. With a threshold of 2, two valid signatures
  // from operator 5 pass the first check but leave one entry in the set, so the commit is refused
  // here.
  if (distinct.size() < threshold) {
    co_return std::unexpected(
        DeckError{"insufficient_signatures", fmt::format("ICE commit requires {} distinct operator signatures; got {} distinct",
                                                         threshold, distinct.size())});
  }
  ZiveVoEvent event{ev::IceCommit{}};
  auto& commit = std::get<ev::IceCommit>(event.v);
  // Moved only now, after the loop above has read every signature. The action, time and hash that
  // follow are the same values the verified payload was built from.
  commit.signatures = std::move(signatures);
  commit.proposal = p.action_;
  commit.issued_at_ms = p.issued_at_ms_;
  commit.blast_hash = hash;
  co_return co_await client.queue(std::move(event), kind);
}

}  // namespace vyx::supervisor
