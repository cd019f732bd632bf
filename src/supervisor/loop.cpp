/*
 * Applies one event at a time for the loop task. An operator command goes through the freeze gate
 * (ICE commits skip it), then verification when a verifier is wired, then its audit record, and
 * only then changes state, so a refused command leaves a record and no effect. Daemon lines go to
 * the log ring and its chain without touching the state; the remaining events, Shutdown aside,
 * update desired state where they concern it and then the state itself. After each state change
 * the maintenance phase is compared with the last one seen, and drain notices follow from the
 * difference.
 */
#include "supervisor/loop.h"

#include "core/abort.h"
#include "core/clock.h"
#include "core/utf8.h"

#include <fmt/format.h>

namespace vyx::supervisor {

namespace {

constexpr const char* kFreezeKind = "freeze_in_effect";
constexpr const char* kFreezeMessage =
    "ordinary admin commits are gated during a cluster freeze; thaw via the ICE surface to unblock";
constexpr const char* kShutDownKind = "loop_closed";
constexpr const char* kShutDownMessage = "the supervisor shut down before applying the command";

// `e` as its audit record keeps it: a daemon's name past kAuditTextBytes is cut.
AdminEvent as_audited(const AdminEvent& e) {
  // Only a restart's daemon name is cut; other commands are copied as they are. A 1500-byte ASCII
  // name keeps 1024 bytes and ends in "... (476 bytes cut)", so the kept text runs past the limit
  // by the length of the marker. The count comes from what was really kept, as the cut may fall
  // short of 1024 to spare a character.
  const auto* restart = std::get_if<admin::ForceRestartDaemon>(&e);
  if (!restart || restart->daemon.name.size() <= kAuditTextBytes) return e;
  const std::string& name = restart->daemon.name;
  const std::string_view kept = core::utf8_prefix(name, kAuditTextBytes);
  return admin::ForceRestartDaemon{
      DaemonRef{restart->daemon.id, fmt::format("{}... ({} bytes cut)", kept, name.size() - kept.size())}};
}

// The operators whose signatures an ICE commit carries, in their order.
std::vector<std::uint64_t> signers_of(const ev::IceCommit& c) {
  std::vector<std::uint64_t> ids;
  for (const auto& sig : c.signatures) ids.push_back(sig.operator_id);
  return ids;
}

// Yields only Accepted or Rejected. Unverified is the callers' starting value, which stands when
// no verifier is wired.
VerificationOutcome outcome_of(const std::expected<void, VerifyError>& r) {
  if (r) return {VerificationOutcome::Kind::Accepted, {}, {}};
  return {VerificationOutcome::Kind::Rejected, r.error().kind_word(), r.error().message};
}

}  // namespace

std::uint64_t wall_ms() { return core::unix_ns() / 1'000'000; }

// Commands whose variant index is below kIceIndexOffset are held, so the order of AdminEvent's
// alternatives matters here. Time is the state's clock once set, else `now`, and the comparison is
// strict: at the very instant of frozen_until commands pass again.
bool CommandLoop::freeze_gate(const AdminEvent& e, Instant now) const {
  return state_.frozen_until && state_now(now) < *state_.frozen_until && e.index() < kIceIndexOffset;
}

void CommandLoop::record_admin_audit(const AdminEvent& e, std::vector<std::uint64_t> operator_ids,
                                     VerificationOutcome outcome) {
  if (admin_audit_seq_ == std::numeric_limits<std::uint64_t>::max()) {
    core::fatal("admin_audit_seq overflowed u64 — runaway producer or counter corruption");
  }
  // The counter is raised first, so records are numbered from 1 and 0 is never used.
  AdminAuditRecord r{++admin_audit_seq_, wall_ms(), as_audited(e), std::move(operator_ids), std::move(outcome), false};
  admin_audit_.push_back(r);
  while (admin_audit_.size() > kAuditRingCapacity) admin_audit_.pop_front();
  // The chain receives the record with chain_pending false; only the ring's copy is marked when
  // the append fails. Trimming takes from the front, so back() is still this record.
  if (!parts_.audit_chain->append(r)) admin_audit_.back().chain_pending = true;
}

void CommandLoop::refuse_unapplied(const ZiveVoEvent& event) {
  const VerificationOutcome refused{VerificationOutcome::Kind::Rejected, kShutDownKind, kShutDownMessage};
  if (const auto* a = std::get_if<ev::Admin>(&event.v)) {
    record_admin_audit(a->event, {}, refused);
  } else if (const auto* s = std::get_if<ev::SignedAdmin>(&event.v)) {
    record_admin_audit(s->event, {s->signature.operator_id}, refused);
  } else if (const auto* c = std::get_if<ev::IceCommit>(&event.v)) {
    record_admin_audit(to_admin_event(c->proposal), signers_of(*c), refused);
  }
}

FailureRecord FailureRing::push(std::string source, std::string reason, std::uint64_t recorded_at_ms) {
  FailureRecord r{seq.fetch_add(1) + 1, std::move(source), std::move(reason), recorded_at_ms};
  std::lock_guard lock(mutex);
  if (records.size() >= kFailureRingCapacity) records.pop_front();
  records.push_back(r);
  return r;
}

// The chain is called after push has released the ring's mutex, so a slow append does not hold up
// others using the ring.
void append_failure(FailureRing& ring, FailureChainAppender* chain, std::string source, std::string reason) {
  const FailureRecord r = ring.push(std::move(source), std::move(reason), wall_ms());
  if (chain) (void)chain->append(r);
}

// Without a ring nothing is recorded, even when a failure chain is given.
void CommandLoop::record_runtime_failure(std::string source, std::string reason) {
  if (!parts_.failures) return;
  append_failure(*parts_.failures, parts_.failure_chain.get(), std::move(source), std::move(reason));
}

void CommandLoop::drop_replica_intents(const AdminEvent& e) {
  if (const auto* d = std::get_if<admin::DropReplicas>(&e); d && d->node == config_->this_node) {
    for (std::uint64_t chain : d->chains) desired_.local_replica_intents[chain] = LocalReplicaIntent::Drop;
  }
}

// Signed and ICE commands arrive here as plain AdminEvents, so the state sees one form. The state
// changes before the abort is tried, and a failed abort is recorded as a runtime failure without
// undoing that change.
void CommandLoop::apply_command(const AdminEvent& e, Instant now) {
  state_.apply(ZiveVoEvent{ev::Admin{e}}, config_->this_node, now);
  if (const auto* k = std::get_if<admin::KillMigration>(&e)) {
    const std::string source = "kill-migration:" + std::to_string(k->migration);
    if (parts_.migration_aborter->is_no_op() && parts_.verifier) {
      record_runtime_failure(source,
                             "no-op migration aborter installed while admin verifier is wired — chain commit landed "
                             "but KillMigration is a no-op on this node");
    } else if (auto r = parts_.migration_aborter->abort(k->migration); !r) {
      record_runtime_failure(source, "migration-abort dispatcher error: " + r.error().display());
    }
  }
  emit_maintenance_transitions(now);
}

void CommandLoop::emit_maintenance_transitions(Instant now) {
  const std::size_t p = state_.local_maintenance.index();
  const std::size_t last = last_maintenance_phase_;
  if (!parts_.control_sink) {
    last_maintenance_phase_ = p;
    return;
  }
  // Phases are compared by index alone: a new deadline within the same phase sends no second
  // notice.
  if (p == last) return;
  last_maintenance_phase_ = p;
  if (const auto* entering = std::get_if<phase::EnteringMaintenance>(&state_.local_maintenance)) {
    const Instant deadline = entering->deadline ? *entering->deadline
                                                : add_saturating(state_now(now), config_->default_drain_deadline);
    parts_.control_sink->emit(notice::DrainStart{deadline});
  } else if (last == 1 && (p == 2 || p == 4)) {
    // The numbers are positions in local_maintenance's variant, so reordering its alternatives
    // changes when this notice is sent.
    parts_.control_sink->emit(notice::DrainFinish{});
  }
}

// `l.message` may already have been moved into `message`, so only the level and daemon id are read
// from `l`.
void CommandLoop::append_log(const ev::DaemonLog& l, std::string message) {
  if (log_seq_ == std::numeric_limits<std::uint64_t>::max()) {
    core::fatal("log_seq overflowed u64 — runaway producer or counter corruption");
  }
  log_ring_.push_back(LogRecord{++log_seq_, wall_ms(), l.level, l.daemon_id, config_->this_node, std::move(message), false});
  log_ring_bytes_ += log_ring_.back().message.size();
  // With 8,388,000 bytes held, a 1000-byte line makes 8,389,000, over the limit of 8,388,608, so
  // the oldest lines go until at least 392 bytes are freed. A single 10 MiB line stays while it is
  // alone and goes when the next one arrives.
  while (log_ring_.size() > kLogRingCapacity || (log_ring_bytes_ > kLogRingBytes && log_ring_.size() > 1)) {
    log_ring_bytes_ -= log_ring_.front().message.size();
    log_ring_.pop_front();
  }
  if (!parts_.log_chain->append(log_ring_.back())) log_ring_.back().chain_pending = true;
}

void CommandLoop::apply(ZiveVoEvent&& event, Instant now) {
  if (auto* l = std::get_if<ev::DaemonLog>(&event.v)) {
    append_log(*l, std::move(l->message));
    return;
  }
  apply(static_cast<const ZiveVoEvent&>(event), now);
}

void CommandLoop::apply(const ZiveVoEvent& event, Instant now) {
  const std::uint64_t this_node = config_->this_node;
  std::visit(
      Overload{
          [&](const ev::Admin& a) {
            if (freeze_gate(a.event, now)) {
              record_admin_audit(a.event, {}, {VerificationOutcome::Kind::Rejected, kFreezeKind, kFreezeMessage});
              return;
            }
            record_admin_audit(a.event, {}, {VerificationOutcome::Kind::Unverified, {}, {}});
            drop_replica_intents(a.event);
            apply_command(a.event, now);
          },
          [&](const ev::SignedAdmin& s) {
            const std::vector<std::uint64_t> ids{s.signature.operator_id};
            // Gated before verification, so a command refused by the freeze is not entered in
            // applied_ and its envelope is not used up.
            if (freeze_gate(s.event, now)) {
              record_admin_audit(s.event, ids, {VerificationOutcome::Kind::Rejected, kFreezeKind, kFreezeMessage});
              return;
            }
            VerificationOutcome o{VerificationOutcome::Kind::Unverified, {}, {}};
            if (const auto& v = parts_.verifier) {
              const std::uint64_t now_ms = wall_ms();
              auto r = v->verify_admin(s, now_ms);
              // Admitted only once verified, so a refused envelope takes no place in applied_.
              // Both checks use the same now_ms.
              if (r) r = applied_.admit(admin_envelope_digest(s), s.issued_at_ms, v->fresh_until_ms(s.issued_at_ms), now_ms);
              o = outcome_of(r);
            }
            // Read before `o` is moved into the audit record.
            const bool rejected = o.kind == VerificationOutcome::Kind::Rejected;
            record_admin_audit(s.event, ids, std::move(o));
            if (rejected) return;
            drop_replica_intents(s.event);
            apply_command(s.event, now);
          },
          [&](const ev::IceCommit& c) {
            VerificationOutcome o{VerificationOutcome::Kind::Unverified, {}, {}};
            if (const auto& v = parts_.verifier) {
              // A copy is refused before its cooldown is recorded: a refused commit records none.
              const std::uint64_t now_ms = wall_ms();
              auto r = v->check_ice(c, now_ms);
              if (r) r = applied_.admit(ice_envelope_digest(c), c.issued_at_ms, v->fresh_until_ms(c.issued_at_ms), now_ms);
              if (r) v->record_ice_cooldown(c.proposal, now_ms);
              o = outcome_of(r);
            }
            const AdminEvent cmd = to_admin_event(c.proposal);
            const bool rejected = o.kind == VerificationOutcome::Kind::Rejected;
            record_admin_audit(cmd, signers_of(c), std::move(o));
            if (!rejected) apply_command(cmd, now);
          },
          [&](const ev::DaemonLog& l) { append_log(l, l.message); },
          [&](const ev::Shutdown&) {},
          [&](const auto& other) {
            using T = std::decay_t<decltype(other)>;
            if constexpr (std::is_same_v<T, ev::DesiredReplicaCount>) {
              desired_.replica_counts[other.chain] = other.count;
            } else if constexpr (std::is_same_v<T, ev::SetDaemonIntent>) {
              desired_.daemon_intents[other.daemon] = other.intent;
              // An intent without a pin clears the pin an earlier one set.
              if (other.pin) {
                desired_.daemon_pins[other.daemon] = *other.pin;
              } else {
                desired_.daemon_pins.erase(other.daemon);
              }
            } else if constexpr (std::is_same_v<T, ev::SetLocalReplicaIntent>) {
              desired_.local_replica_intents[other.chain] = other.intent;
            }
            // Desired state is already updated when the state sees the event.
            state_.apply(event, this_node, now);
            emit_maintenance_transitions(now);
          },
      },
      event.v);
}

}  // namespace vyx::supervisor
