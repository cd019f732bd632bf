#include <algorithm>

#include <fmt/format.h>

#include "bus/error.h"
#include "compute/runtime/internal/inner.h"
#include "compute/runtime/runtime.h"
#include "core/rt/time.h"
#include "mesh/identity/envelope.h"
#include "mesh/node/migration_hook.h"

namespace vyx::compute::runtime {

using daemon::hex_id;
using migration::MigrationError;
using migration::MigrationFailureReason;
using migration::MigrationMessage;
namespace msg = migration::msg;

namespace {

constexpr auto kCompletePause = std::chrono::milliseconds(50);
constexpr auto kFirstRetryPause = std::chrono::milliseconds(500);
constexpr std::uint8_t kMaxPauseShift = 5;

void abort_record(Inner& inner, std::uint64_t origin, std::string reason) {
  (void)inner.orchestrator->abort_migration_with_reason(origin, MigrationFailureReason::state_failed(std::move(reason)));
}

// With a local source: the orchestrator's chunks, rebuilt from the snapshot with the daemon's
// key pair sealed for the target.
std::expected<std::vector<MigrationMessage>, RuntimeError> maybe_seal_chunked_snapshot(Inner& inner,
                                                                                      std::vector<MigrationMessage> list,
                                                                                      std::uint64_t origin,
                                                                                      std::uint64_t target_node) {
  if (list.empty() || !std::holds_alternative<msg::SnapshotReady>(list.front())) return list;
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::get<msg::SnapshotReady>(a).chunk_index < std::get<msg::SnapshotReady>(b).chunk_index;
  });
  auto seal_error = [&](std::string text) -> std::unexpected<RuntimeError> {
    const RuntimeError e = RuntimeError::from(MigrationError::state_failed(std::move(text)));
    abort_record(inner, origin, "envelope seal failed: " + message(e));
    return std::unexpected(e);
  };
  Bytes joined;
  for (const auto& m : list) {
    const auto& c = std::get<msg::SnapshotReady>(m).snapshot_bytes;
    joined.insert(joined.end(), c.data(), c.data() + c.size());
  }
  auto snap = StateSnapshot::from_bytes(joined);
  if (!snap) return seal_error("failed to decode local snapshot for envelope sealing");
  if (snap->identity_envelope) return list;
  const auto peer = inner.node->migration_peer(target_node);
  if (!peer || peer->static_key == std::array<std::uint8_t, 32>{}) {
    return seal_error(fmt::format(
        "identity transport requested but peer X25519 static for {} is unknown (e.g. NKpsk0-responder side) \u2014 cannot "
        "seal envelope; use `transport_identity: false` to proceed unsealed",
        hex_id(target_node)));
  }
  auto kp = inner.registry->daemon_keypair(origin);
  if (!kp) return seal_error(fmt::format("identity transport requested but daemon {} has no local keypair to seal with", hex_id(origin)));
  auto env = mesh::identity::IdentityEnvelope::create(*kp, peer->static_key, snap->chain_link.to_bytes());
  if (!env) {
    return seal_error(fmt::format("identity envelope seal failed for daemon {}: {}", hex_id(origin),
                                  mesh::identity::message(env.error())));
  }
  snap->identity_envelope = *env;
  auto bytes = snap->try_to_bytes();
  if (!bytes) return seal_error(daemon::message(bytes.error()));
  auto chunks = migration::chunk_snapshot(origin, *bytes, std::get<msg::SnapshotReady>(list.front()).seq_through);
  if (!chunks) {
    abort_record(inner, origin, "rechunk after seal failed: " + migration::message(chunks.error()));
    return std::unexpected(RuntimeError::from(chunks.error()));
  }
  return std::move(*chunks);
}

rt::awaitable<std::expected<void, RuntimeError>> send_one(std::shared_ptr<Inner> inner, std::uint64_t dest,
                                                          const MigrationMessage& m) {
  const auto peer = inner->node->migration_peer(dest);
  if (!peer || !peer->has_session) co_return std::unexpected(RuntimeError::from(MigrationError::target_unavailable(dest)));
  auto bytes = migration::wire::encode(m);
  if (!bytes) co_return std::unexpected(RuntimeError::from(bytes.error()));
  auto sent = co_await inner->node->send_subprotocol_to_node(dest, migration::SUBPROTOCOL_MIGRATION, *bytes);
  if (!sent) {
    co_return std::unexpected(
        RuntimeError::from(MigrationError::state_failed("send_subprotocol failed: " + bus::message(mesh::node::to_adapter_error(sent.error())))));
  }
  co_return std::expected<void, RuntimeError>{};
}

// Messages of the protocol travel as single datagrams: any of them can be lost (or come
// twice). The orchestrator's node therefore sends the message its record's phase waits on
// again while the phase does not move: after a few round trips of the path, then at doubling
// pauses. Every role answers a repeat as it answered the first (the source its kept snapshot,
// the target its restore, replay and activation), so a resend whose first copy arrived costs
// one more answer.
constexpr auto kResendFloor = std::chrono::milliseconds(200);
constexpr auto kResendFirstCap = std::chrono::milliseconds(1000);
constexpr auto kResendCap = std::chrono::milliseconds(3000);
constexpr std::uint64_t kResendBytesPerMs = 1000;  // a snapshot's chunks take their time at 1 MB/s

struct Resend {
  std::uint64_t dest = 0;
  std::vector<MigrationMessage> messages;
  bool arm_handover = false;  // the answer may have the source's outstanding hand-over message sent again
  bool probe_handover = false;  // an answer moving nothing goes to the remote source again
};

// What the record waits on in `phase`, and to whom it goes; nothing where the step runs here.
std::optional<Resend> resend_for(const Inner& inner, migration::MigrationPhase phase, std::uint64_t origin,
                                 std::uint64_t source, std::uint64_t target, const std::vector<MigrationMessage>& first) {
  using P = migration::MigrationPhase;
  const bool local_source = source == inner.local_node;
  Resend r;
  switch (phase) {
    case P::Snapshot:
    case P::Transfer:
      if (local_source) {
        r = {target, first};
      } else {
        r = {source, {msg::TakeSnapshot{origin, target}}};
      }
      break;
    case P::Restore:
    case P::Replay:
      r = {target, {msg::BufferedEvents{origin, {}}}};
      break;
    case P::Cutover:
      // The target is asked where it stands. With the hand-over here, an answer showing the
      // outstanding message unapplied has it sent again; a remote source hears an answer that
      // moved nothing as the last one again, and sends again what went astray after it.
      if (local_source) {
        r = {target, {msg::BufferedEvents{origin, {}}}, true};
      } else {
        r = {target, {msg::BufferedEvents{origin, {}}}, false, true};
      }
      break;
    case P::Complete:
      r = {target, {msg::ActivateTarget{origin}}};
      break;
  }
  return r;
}

std::chrono::milliseconds first_resend_pause(const Inner& inner, const Resend& r) {
  std::chrono::milliseconds pause = kResendFloor;
  if (auto us = inner.node->proximity_rtt_us(r.dest); us && *us > 0) {
    pause = std::clamp(std::chrono::milliseconds(4 * (*us / 1000 + 1)), kResendFloor, kResendFirstCap);
  }
  std::uint64_t bytes = 0;
  for (const auto& m : r.messages) {
    if (const auto* c = std::get_if<msg::SnapshotReady>(&m)) bytes += c->snapshot_bytes.size();
  }
  return pause + std::chrono::milliseconds(bytes / kResendBytesPerMs);
}

// A message for this node goes through the installed handler, its answers as the receive loop
// would send them (those for this node handled here too, at most 32).
rt::awaitable<void> deliver_locally(std::shared_ptr<Inner> inner, Bytes payload) {
  std::shared_ptr<mesh::node::hooks::MigrationSubprotocolHandler> handler;
  {
    std::lock_guard lock(inner->authorization_mutex);
    handler = inner->installed_handler;
  }
  if (!handler) co_return;
  std::vector<mesh::node::hooks::OutboundMigrationMessage> queue = handler->handle_payload(payload, inner->local_node);
  std::size_t local = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto m = std::move(queue[i]);
    if (m.dest != inner->local_node) {
      (void)co_await inner->node->send_subprotocol_to_node(m.dest, migration::SUBPROTOCOL_MIGRATION, m.payload);
      continue;
    }
    if (++local > 32) break;
    auto more = handler->handle_payload(m.payload, inner->local_node);
    for (auto& x : more) queue.push_back(std::move(x));
  }
}

bool drive_current(Inner& inner, std::uint64_t origin, std::uint64_t generation) {
  std::lock_guard lock(inner.drives_mutex);
  auto it = inner.drives.find(origin);
  return it != inner.drives.end() && it->second.generation == generation;
}

// Follows one start of a migration until its record is gone (completed, failed, aborted) or
// a later start replaced it.
rt::awaitable<void> drive_migration(std::shared_ptr<Inner> inner, std::uint64_t origin, std::uint64_t source,
                                    std::uint64_t target, std::uint64_t generation, std::vector<MigrationMessage> first) {
  auto changes = inner->orchestrator->subscribe_changes();
  std::optional<migration::MigrationPhase> phase;
  std::optional<std::uint64_t> handed_over;
  std::chrono::milliseconds pause{0};
  std::chrono::milliseconds cap = kResendCap;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (!drive_current(*inner, origin, generation)) co_return;
    const auto status = inner->orchestrator->status(origin);
    if (!status) break;
    auto plan = resend_for(*inner, *status, origin, source, target, first);
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::uint64_t> progress;
    if (*status == migration::MigrationPhase::Cutover) {
      progress = source == inner->local_node ? inner->source->handed_over(origin)
                                             : inner->orchestrator->handover_answers(origin);
    }
    if (status != phase || progress != handed_over) {
      // The record (or the hand-over) moved: what it waits on now went out with the move.
      phase = status;
      handed_over = progress;
      pause = plan ? first_resend_pause(*inner, *plan) : kResendCap;
      cap = std::max(kResendCap, pause);
      next = now + pause;
    } else if (now >= next && plan) {
      if (plan->arm_handover) inner->source->arm_resend(origin);
      if (plan->probe_handover) inner->orchestrator->note_handover_probe(origin);
      for (const auto& m : plan->messages) {
        if (plan->dest == inner->local_node) {
          auto bytes = migration::wire::encode(m);
          if (bytes) co_await deliver_locally(inner, std::move(*bytes));
        } else {
          (void)co_await send_one(inner, plan->dest, m);
        }
      }
      pause = std::min(pause * 2, cap);
      next = std::chrono::steady_clock::now() + pause;
    }
    const auto left = next - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) (void)co_await rt::timeout(left, changes.changed());
  }
  std::lock_guard lock(inner->drives_mutex);
  if (auto it = inner->drives.find(origin); it != inner->drives.end() && it->second.generation == generation) {
    inner->drives.erase(it);
  }
}

void start_drive(const std::shared_ptr<Inner>& inner, std::uint64_t origin, std::uint64_t source, std::uint64_t target,
                 std::vector<MigrationMessage> first) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(inner->drives_mutex);
    generation = inner->next_drive++;
    inner->drives[origin] = Inner::Drive{generation};
  }
  inner->tasks.spawn(drive_migration(inner, origin, source, target, generation, std::move(first)));
}

// Copies of a MigrationFailed a time-out sends each peer: one lost copy must not leave a
// restored daemon on the target beside the live one on the source.
constexpr int kFailedCopies = 3;

// Ends a migration whose wait ran out, so that exactly one live copy remains: before the
// source gave the daemon up the record goes, the source keeps the daemon and the target is told
// to drop what it restored. Once a remote source may have given it up (phase Cutover), telling
// the target to drop it could leave none: the record goes and the target keeps its copy.
rt::awaitable<void> end_timed_out(std::shared_ptr<Inner> inner, std::uint64_t origin, std::uint64_t source,
                                         std::uint64_t target, migration::MigrationPhase phase) {
  const bool local_source = source == inner->local_node;
  const bool given_up = phase == migration::MigrationPhase::Cutover && (!local_source || !inner->registry->contains(origin));
  abort_record(*inner, origin, "timeout");
  if (given_up) co_return;
  const msg::MigrationFailed failed{origin, MigrationFailureReason::state_failed(
                                                fmt::format("migration timed out in phase {}", migration::to_string(phase)))};
  for (int i = 0; i < kFailedCopies; ++i) {
    if (target != inner->local_node) (void)co_await send_one(inner, target, failed);
    if (!local_source) (void)co_await send_one(inner, source, failed);
  }
}

enum class StartKind : std::uint8_t { First, Retry };

// Steps shared by the first start and the re-starts after NotReady.
rt::awaitable<std::expected<void, RuntimeError>> open_and_send(std::shared_ptr<Inner> inner, std::uint64_t origin,
                                                               std::uint64_t source, std::uint64_t target,
                                                               MigrationOpts opts, StartKind kind) {
  auto list = inner->orchestrator->start_migration(origin, source, target);
  if (!list) co_return std::unexpected(RuntimeError::from(list.error()));
  if (opts.transport_identity) {
    auto sealed = maybe_seal_chunked_snapshot(*inner, std::move(*list), origin, target);
    if (!sealed) co_return std::unexpected(sealed.error());
    list = std::move(*sealed);
  }
  const bool first = kind == StartKind::First;
  // Every target refuses a reassembly past this cap: such a snapshot can never arrive.
  std::uint64_t snapshot_bytes = 0;
  for (const auto& m : *list) {
    if (const auto* c = std::get_if<msg::SnapshotReady>(&m)) snapshot_bytes += c->snapshot_bytes.size();
  }
  if (snapshot_bytes > migration::kMaxReassemblyBytes) {
    const auto too_large = MigrationError::snapshot_too_large(snapshot_bytes, migration::kMaxReassemblyBytes);
    abort_record(*inner, origin, migration::message(too_large));
    co_return std::unexpected(RuntimeError::from(too_large));
  }
  if (list->empty()) {
    abort_record(*inner, origin, first ? "orchestrator returned no messages" : "orchestrator returned no retry messages");
    co_return std::unexpected(RuntimeError::from(MigrationError::state_failed(
        first ? "orchestrator returned no migration messages" : "orchestrator returned no migration messages on retry")));
  }
  std::uint64_t dest = 0;
  if (std::holds_alternative<msg::TakeSnapshot>(list->front())) {
    dest = source;
  } else if (std::holds_alternative<msg::SnapshotReady>(list->front())) {
    dest = target;
  } else {
    abort_record(*inner, origin, first ? "unexpected initial message" : "unexpected retry message");
    co_return std::unexpected(RuntimeError::from(MigrationError::state_failed(
        (first ? "orchestrator returned unexpected initial migration message: " : "unexpected retry initial message: ") +
        migration::debug_string(list->front()))));
  }
  for (const auto& m : *list) {
    auto sent = co_await send_one(inner, dest, m);
    if (!sent) {
      // Nobody follows a record whose first messages did not leave: it would stay for ever
      // (and keep the daemon's deliveries captured on its source).
      abort_record(*inner, origin, (first ? "initial send failed: " : "retry send failed: ") + message(sent.error()));
      co_return sent;
    }
  }
  start_drive(inner, origin, source, target, std::move(*list));
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace

rt::awaitable<std::expected<void, RuntimeError>> DaemonRuntime::send_migration_message(std::uint64_t dest,
                                                                                       MigrationMessage message) {
  co_return co_await send_one(inner_, dest, message);
}

rt::awaitable<std::expected<MigrationHandle, RuntimeError>> DaemonRuntime::start_migration(std::uint64_t origin,
                                                                                          std::uint64_t source_node,
                                                                                          std::uint64_t target_node) {
  co_return co_await start_migration_with(origin, source_node, target_node, MigrationOpts{});
}

rt::awaitable<std::expected<MigrationHandle, RuntimeError>> DaemonRuntime::start_migration_with(std::uint64_t origin,
                                                                                               std::uint64_t source_node,
                                                                                               std::uint64_t target_node,
                                                                                               MigrationOpts opts) {
  if (auto refused = inner_->refuse_unless_ready()) co_return std::unexpected(*refused);
  {
    std::lock_guard lock(inner_->failure_mutex);
    inner_->failure_reasons.erase(origin);
  }
  auto started = co_await open_and_send(inner_, origin, source_node, target_node, opts, StartKind::First);
  if (!started) co_return std::unexpected(started.error());
  co_return MigrationHandle(opts, inner_, origin, source_node, target_node);
}

std::optional<MigrationPhase> MigrationHandle::phase() const { return inner_->orchestrator->status(origin_); }

rt::awaitable<std::optional<MigrationPhase>> MigrationHandle::next_phase(MigrationPhase last) const {
  auto changes = inner_->orchestrator->subscribe_changes();
  for (;;) {
    const auto status = inner_->orchestrator->status(origin_);
    if (!status || *status != last) co_return status;
    if (!co_await changes.changed()) co_return inner_->orchestrator->status(origin_);
  }
}

rt::awaitable<std::expected<std::optional<MigrationFailureReason>, RuntimeError>> MigrationHandle::attempt(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Result = std::expected<std::optional<MigrationFailureReason>, RuntimeError>;
  // Subscribed before each status read: a change after the read wakes the wait.
  auto changes = inner_->orchestrator->subscribe_changes();
  for (;;) {
    const auto status = inner_->orchestrator->status(origin_);
    if (!status) {
      std::lock_guard lock(inner_->failure_mutex);
      auto it = inner_->failure_reasons.find(origin_);
      if (it == inner_->failure_reasons.end()) co_return Result{std::nullopt};
      // Kept until the origin's next start: every wait on this migration reports it.
      co_return Result{it->second};
    }
    if (*status == MigrationPhase::Complete) {
      // The target's ActivateAck removes the record; the pause is a bound, not a wait for it.
      (void)co_await rt::timeout(kCompletePause, changes.changed());
      co_return Result{std::nullopt};
    }
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) {
      co_await end_timed_out(inner_, origin_, source_, target_, *status);
      co_return std::unexpected(RuntimeError::from(MigrationError::state_failed(
          fmt::format("migration timed out in phase Some({})", migration::to_string(*status)))));
    }
    if (deadline) {
      (void)co_await rt::timeout(*deadline - now, changes.changed());
    } else {
      auto woke = co_await changes.changed();
      if (!woke) co_return Result{std::nullopt};
    }
  }
}

rt::awaitable<std::expected<void, RuntimeError>> MigrationHandle::wait_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> retry_deadline;
  if (opts_.retry_not_ready) retry_deadline = start + *opts_.retry_not_ready;
  std::uint8_t attempts = 1;
  for (;;) {
    auto outcome = co_await attempt(deadline);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!outcome->has_value()) co_return std::expected<void, RuntimeError>{};
    const MigrationFailureReason reason = std::move(**outcome);
    if (reason.code != MigrationFailureReason::Code::NotReady) co_return std::unexpected(RuntimeError::failure(reason));
    if (!opts_.retry_not_ready) co_return std::unexpected(RuntimeError::failure(reason));
    const auto now = std::chrono::steady_clock::now();
    if ((deadline && now >= *deadline) || now >= *retry_deadline) {
      co_return std::unexpected(RuntimeError::failure(MigrationFailureReason::not_ready_timeout(attempts)));
    }
    co_await rt::sleep(kFirstRetryPause * (1u << std::min<std::uint8_t>(attempts - 1, kMaxPauseShift)));
    if (attempts < 255) ++attempts;
    {
      std::lock_guard lock(inner_->failure_mutex);
      inner_->failure_reasons.erase(origin_);
    }
    auto restarted = co_await open_and_send(inner_, origin_, source_, target_, opts_, StartKind::Retry);
    if (!restarted) co_return restarted;
  }
}

rt::awaitable<std::expected<void, RuntimeError>> MigrationHandle::wait_with_timeout(std::chrono::milliseconds timeout) {
  co_return co_await wait_until(std::chrono::steady_clock::now() + timeout);
}

rt::awaitable<std::expected<void, RuntimeError>> MigrationHandle::cancel() {
  std::expected<msg::MigrationFailed, MigrationError> failed;
  {
    // The reason is stored with the abort under one lock: a wait that finds the record gone
    // finds the reason too.
    const auto reason = MigrationFailureReason::state_failed("cancel requested");
    std::lock_guard lock(inner_->failure_mutex);
    failed = inner_->orchestrator->abort_migration_with_reason(origin_, reason);
    if (failed) inner_->failure_reasons.insert_or_assign(origin_, reason);
  }
  if (!failed) co_return std::unexpected(RuntimeError::from(failed.error()));
  (void)co_await send_one(inner_, source_, *failed);
  (void)co_await send_one(inner_, target_, *failed);
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace vyx::compute::runtime
