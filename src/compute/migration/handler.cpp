#include "compute/migration/handler.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace vyx::compute::migration {

using daemon::hex_id;

std::expected<OutboundMigrationMessage, MigrationError> outbound(std::uint64_t dest, const MigrationMessage& m) {
  auto bytes = wire::encode(m);
  if (!bytes) return std::unexpected(bytes.error());
  return OutboundMigrationMessage{std::move(*bytes), dest};
}

namespace {

// A copy orphaned by the loss of the third node that ordered its migration: the source, whose
// snapshot it restored, can still say whether it kept the daemon.
bool orphaned_by_third_node(const TargetMigrationState& s, std::uint64_t local) {
  return s.orphaned && s.orchestrator_lost && s.phase != MigrationPhase::Cutover && s.snapshot_from != 0 &&
         s.snapshot_from != s.orchestrator_node && s.snapshot_from != local;
}

std::expected<Outbound, MigrationError> reply(std::uint64_t dest, const MigrationMessage& m) {
  auto one = outbound(dest, m);
  if (!one) return std::unexpected(one.error());
  Outbound out;
  out.push_back(std::move(*one));
  return out;
}

}  // namespace

MigrationSubprotocolHandler::MigrationSubprotocolHandler(OrchestratorAuthorization authorization,
                                                         std::shared_ptr<MigrationOrchestrator> orchestrator,
                                                         std::shared_ptr<MigrationSourceHandler> source,
                                                         std::shared_ptr<MigrationTargetHandler> target,
                                                         std::uint64_t local_node,
                                                         std::optional<MigrationIdentityContext> identity,
                                                         MigrationHooks hooks)
    : authorization_(std::move(authorization)),
      orchestrator_(std::move(orchestrator)),
      source_(std::move(source)),
      target_(std::move(target)),
      local_node_(local_node),
      identity_(std::move(identity)),
      hooks_(std::move(hooks)) {}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::handle_message(ByteView payload, std::uint64_t from) {
  auto decoded = wire::decode(payload);
  if (!decoded) return std::unexpected(decoded.error());
  return std::visit(Overload{
                        [&](const msg::TakeSnapshot& m) { return on_take_snapshot(m, from); },
                        [&](const msg::SnapshotReady& m) { return on_snapshot_ready(m, from); },
                        [&](const msg::RestoreComplete& m) { return on_restore_complete(m, from); },
                        [&](const msg::ReplayComplete& m) { return on_replay_complete(m, from); },
                        [&](const msg::CutoverNotify& m) { return on_cutover_notify(m, from); },
                        [&](const msg::CleanupComplete& m) { return on_cleanup_complete(m, from); },
                        [&](const msg::MigrationFailed& m) { return on_migration_failed(m, from); },
                        [&](msg::BufferedEvents& m) { return on_buffered_events(std::move(m), from); },
                        [&](const msg::ActivateTarget& m) { return on_activate_target(m, from); },
                        [&](const msg::ActivateAck& m) { return on_activate_ack(m, from); },
                    },
                    *decoded);
}

bool MigrationSubprotocolHandler::authorized(std::uint64_t from) const {
  switch (authorization_.kind) {
    case OrchestratorAuthorization::Kind::LocalOnly: return false;
    case OrchestratorAuthorization::Kind::AllowList:
      return authorization_.allowed && authorization_.allowed->contains(from);
    case OrchestratorAuthorization::Kind::AllowAny: return true;
  }
  return false;
}

std::optional<std::uint64_t> MigrationSubprotocolHandler::named_source(std::uint64_t origin) const {
  auto entry = target_->factories()->get(origin);
  if (!entry) return std::nullopt;
  return entry->expected_source;
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_take_snapshot(const msg::TakeSnapshot& m,
                                                                                      std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  if (from != local_node_ && !authorized(from)) {
    return reply(from, msg::MigrationFailed{o, MigrationFailureReason::state_failed(fmt::format(
                                                   "migration refused: node {} is not an authorized orchestrator for this node",
                                                   hex_id(from)))});
  }
  auto chunks_for = [&](ByteView bytes, std::uint64_t through) -> std::expected<Outbound, MigrationError> {
    auto chunks = chunk_snapshot(o, bytes, through);
    if (!chunks) return std::unexpected(chunks.error());
    const std::uint64_t orchestrator = source_->orchestrator_node(o).value_or(from);
    // Sent to the target itself, each chunk names the orchestrator the target answers.
    const auto to_target = source_->chunks_to_target(o);
    const std::uint64_t dest = to_target.value_or(orchestrator);
    Outbound out;
    out.reserve(chunks->size());
    for (auto& c : *chunks) {
      if (to_target) std::get<msg::SnapshotReady>(c).orchestrator = orchestrator;
      auto one = outbound(dest, c);
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  };
  // The same orchestrator asking again: a chunk or the request itself was lost on the way.
  if (auto again = source_->resend(o, from)) return chunks_for(again->first, again->second);
  auto snap = source_->start_snapshot(o, from, m.to_target ? std::optional(m.target_node) : std::nullopt, m.target_node);
  // A daemon that gives no state (its snapshot failed, or it keeps none) is refused to the
  // ordering node, which would otherwise wait for chunks that never come. Nothing was recorded.
  if (!snap && snap.error().kind == MigrationError::Kind::StateFailed) {
    return reply(from, msg::MigrationFailed{o, MigrationFailureReason::state_failed(snap.error().text)});
  }
  if (!snap) return std::unexpected(snap.error());
  if (identity_ && !snap->identity_envelope && identity_->peer_static_key) {
    if (auto key = identity_->peer_static_key(m.target_node)) {
      if (auto kp = target_->registry()->daemon_keypair(o)) {
        auto env = mesh::identity::IdentityEnvelope::create(*kp, *key, snap->chain_link.to_bytes());
        if (!env) {
          source_->abort(o);
          const auto inner = MigrationError::state_failed(
              fmt::format("identity envelope seal failed for daemon {}: {}", hex_id(o), mesh::identity::message(env.error())));
          return reply(from, msg::MigrationFailed{o, MigrationFailureReason::state_failed(
                                                          "identity envelope seal failed: " + message(inner))});
        }
        snap->identity_envelope = *env;
      }
    }
  }
  auto bytes = snap->try_to_bytes();
  if (!bytes) {
    source_->abort(o);
    return reply(from, msg::MigrationFailed{o, MigrationFailureReason::state_failed(
                                                   "snapshot serialization failed: " + daemon::message(bytes.error()))});
  }
  if (bytes->size() > kMaxReassemblyBytes) {
    // No target takes it: the orchestrator learns now instead of waiting for ever.
    source_->abort(o);
    return reply(from, msg::MigrationFailed{o, MigrationFailureReason::state_failed(message(
                                                   MigrationError::snapshot_too_large(bytes->size(), kMaxReassemblyBytes)))});
  }
  source_->remember_sent(o, *bytes, snap->through_seq);
  return chunks_for(*bytes, snap->through_seq);
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_snapshot_ready(const msg::SnapshotReady& m,
                                                                                       std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  std::optional<std::uint64_t> expected = orchestrator_->source_node(o);
  if (!expected) expected = target_->snapshot_from(o);
  if (expected && *expected != from) return std::unexpected(MigrationError::wrong_peer(o, from, *expected));
  if (!expected) {
    // Only the target here, and the first word from anyone about this origin: the factory
    // entry says whose snapshot is wanted.
    if (auto source = named_source(o); source && *source != from) {
      return std::unexpected(MigrationError::wrong_peer(o, from, *source));
    }
  }
  const auto target_node = orchestrator_->target_node(o);
  if (!target_node) return restore_on_target(m, from);
  if (*target_node == local_node_) {
    (void)orchestrator_->on_snapshot_ready(m);
    return restore_on_target(m, from);
  }
  auto forwarded = orchestrator_->on_snapshot_ready(m);
  if (!forwarded) return std::unexpected(forwarded.error());
  return reply(*target_node, *forwarded);
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::restore_on_target(const msg::SnapshotReady& m,
                                                                                       std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  // Whom the target answers: itself when it orchestrates, the orchestrator the source's own
  // chunks name, else the node that relayed them.
  const auto own_target = orchestrator_->target_node(o);
  const std::uint64_t orchestrator =
      own_target && *own_target == local_node_ ? local_node_ : m.orchestrator.value_or(from);
  // A snapshot of an origin this node has no factory for, nor a restored copy of, can only end
  // in FactoryNotFound: said at its first chunk, rather than after holding up to the largest
  // snapshot for it (for as many origins as a sender cares to name).
  if (!target_->factories()->get(o) && !target_->find(o)) {
    return fail_migration_with_reason(o, orchestrator,
                                      MigrationFailureReason::of(MigrationFailureReason::Code::FactoryNotFound));
  }
  // A source's chunks naming a third node reported gone (sent before the source heard of it):
  // that migration cannot complete, and the source keeps the daemon once it hears.
  if (orchestrator != local_node_ && orchestrator != from && declared_failed(orchestrator)) {
    drop_reassembler(o);
    return std::unexpected(MigrationError::state_failed(
        fmt::format("snapshot of daemon {} names orchestrator {}, reported failed", hex_id(o), hex_id(orchestrator))));
  }
  std::optional<Bytes> whole;
  {
    auto cell = reassemblers_.write(o, [&](auto& map) {
      auto& c = map[o];
      if (!c) c = std::make_shared<Reassembly>();
      return c;
    });
    std::lock_guard lock(cell->mutex);
    cell->sender = from;
    cell->orchestrator = orchestrator;
    auto fed = cell->reassembler.feed(o, m.seq_through, m.chunk_index, m.total_chunks, m.snapshot_bytes.view());
    if (!fed) {
      return std::unexpected(MigrationError::state_failed("snapshot reassembly failed: " + debug_string(fed.error())));
    }
    if (!fed->has_value()) return Outbound{};
    whole = std::move(**fed);
  }
  drop_reassembler(o);

  auto snap = StateSnapshot::from_bytes(*whole);
  if (!snap) {
    return fail_migration_with_reason(o, orchestrator,
                                      MigrationFailureReason::state_failed("failed to parse snapshot bytes on target"));
  }
  if (auto state = target_->find(o)) {
    bool repeat = false;
    std::uint64_t recorded = 0;
    {
      std::lock_guard lock(state->first);
      auto& s = state->second;
      repeat = !s.orphaned && s.restored_seq == m.seq_through;
      if (repeat) ++s.answered;
      if (!repeat) s.orphaned = true;
      recorded = s.orchestrator_node;
    }
    target_->bump();
    if (repeat) return reply(recorded, msg::RestoreComplete{o, m.seq_through});
    // Another snapshot while a restored daemon waits: the earlier migration cannot go on, and
    // what it restored is the host's to keep or discard. The orchestrator is told it must wait.
    return reply(orchestrator,
                 msg::MigrationFailed{o, MigrationFailureReason::of(MigrationFailureReason::Code::AlreadyMigrating)});
  }
  if (hooks_.target_ready && !hooks_.target_ready()) {
    return fail_migration_with_reason(o, orchestrator, MigrationFailureReason::of(MigrationFailureReason::Code::NotReady));
  }
  auto entry = target_->factories()->get(o);
  if (!entry || !entry->constructor) {
    return fail_migration_with_reason(o, orchestrator,
                                      MigrationFailureReason::of(MigrationFailureReason::Code::FactoryNotFound));
  }
  auto daemon = (*entry->constructor)();
  std::optional<mesh::identity::EntityKeypair> keypair;
  std::optional<std::string> identity_error;
  if (identity_ && identity_->unseal_snapshot && snap->identity_envelope) {
    auto opened = identity_->unseal_snapshot(*snap);
    if (!opened) {
      identity_error = mesh::identity::message(opened.error());
    } else if (!opened->has_value()) {
      identity_error =
          "identity envelope present on snapshot but `unseal_snapshot` returned Ok(None) \u2014 refusing to fall back to "
          "the pre-provisioned keypair; a present envelope mandates envelope-sourced identity transport";
    } else {
      keypair = std::move(**opened);
    }
  } else if (entry->keypair) {
    keypair = entry->keypair;
  } else {
    identity_error = "placeholder factory registered but snapshot has no identity envelope (and no local fallback keypair available)";
  }
  if (identity_error) return fail_migration(o, orchestrator, "identity envelope open failed: " + *identity_error);

  auto restored =
      target_->restore_snapshot(o, *snap, orchestrator, std::move(*keypair), std::move(daemon), entry->config, from);
  if (!restored) return fail_migration(o, orchestrator, "restore_snapshot failed: " + debug_string(restored.error()));
  // The restore runs off the receive path, and the detector may have reported the orchestrator
  // failed while it ran (on_peer_failed then found no copy to orphan): the copy is orphaned now.
  if (orchestrator != local_node_ && declared_failed(orchestrator)) (void)target_->orphan_by_orchestrator(orchestrator);
  if (hooks_.on_target_restored) hooks_.on_target_restored(o);
  return reply(orchestrator, msg::RestoreComplete{o, m.seq_through});
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_chunk_question(const msg::RestoreComplete& m,
                                                                                       std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  // The answer of this migration's target, to the question this node sent.
  if (orchestrator_->note_wanted(o, from, m.restored_seq, *m.wanted)) return Outbound{};
  // Or of the target this node, the source, sends its chunks to itself.
  if (source_->note_wanted(o, from, m.restored_seq, *m.wanted)) return Outbound{};
  if (!m.wanted->ranges.empty()) return std::unexpected(MigrationError::daemon_not_found(o));  // an answer, not ours
  // Restored already: answered as a repeated snapshot is, to the orchestrator it answered (the
  // asker may be the source, which takes a plain RestoreComplete for a target that ignores the
  // orchestrator its chunks name). Where that orchestrator is this node, it has its answer, and
  // the source, left unanswered, stops asking.
  if (auto state = target_->find(o)) {
    std::uint64_t recorded = 0;
    {
      std::lock_guard lock(state->first);
      recorded = state->second.orchestrator_node;
    }
    if (recorded == local_node_) return Outbound{};
    return reply(recorded != 0 ? recorded : from, msg::RestoreComplete{o, m.restored_seq});
  }
  if (!target_->factories()->get(o)) return std::unexpected(MigrationError::daemon_not_found(o));
  const std::uint32_t total = m.wanted->total_chunks;
  if (total == 0 || total > MAX_TOTAL_CHUNKS) return std::unexpected(MigrationError::state_failed("chunk question: bad total"));
  std::vector<msg::ChunkRange> missing;
  std::shared_ptr<Reassembly> cell;
  reassemblers_.read(o, [&](const ReassemblyCell* c) {
    if (c) cell = *c;
  });
  if (cell) {
    std::lock_guard lock(cell->mutex);
    missing = cell->reassembler.missing(o, m.restored_seq, total, kMaxWantedRanges * kMaxWantedAnswers);
  } else {
    missing.push_back({0, total});
  }
  // Nothing missing yet no restore: the last chunk's restore failed, and said so.
  Outbound out;
  const auto parts = static_cast<std::uint8_t>((missing.size() + kMaxWantedRanges - 1) / kMaxWantedRanges);
  for (std::size_t at = 0; at < missing.size(); at += kMaxWantedRanges) {
    const auto end = missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), at + kMaxWantedRanges));
    msg::ChunksWanted w{total, std::vector<msg::ChunkRange>(missing.begin() + static_cast<std::ptrdiff_t>(at), end),
                        parts, static_cast<std::uint8_t>(at / kMaxWantedRanges)};
    auto one = reply(from, msg::RestoreComplete{o, m.restored_seq, std::move(w)});
    if (!one) return one;
    for (auto& x : *one) out.push_back(std::move(x));
  }
  return out;
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_restore_complete(const msg::RestoreComplete& m,
                                                                                         std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  if (m.wanted) return on_chunk_question(m, from);
  const auto target = orchestrator_->target_node(o);
  if (!target) {
    // The source here sent its chunks to the target itself, and the target answers this node
    // instead of the orchestrator the chunks name (a build that does not read that field): the
    // migration cannot go on. Both are told, the target drops what it restored, the daemon stays.
    // A target asked which chunks it lacks may have answered so once restored (a build that
    // answered the asker): that is no such target.
    const auto orchestrator = source_->orchestrator_node(o);
    if (orchestrator && source_->chunks_to_target(o) == from && !source_->question_out_to(o, from)) {
      const msg::MigrationFailed failed{o, MigrationFailureReason::state_failed(fmt::format(
                                          "target node {} answers the source, not the orchestrator", hex_id(from)))};
      source_->abort(o);
      Outbound out;
      for (const std::uint64_t dest : {from, *orchestrator}) {
        auto one = outbound(dest, failed);
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
      }
      return out;
    }
    if (auto answer = answer_without_record(o, from)) return std::move(*answer);
    return std::unexpected(MigrationError::daemon_not_found(o));
  }
  if (*target != from) return std::unexpected(MigrationError::wrong_peer(o, from, *target));
  // The source sent its chunks to the target itself: this record saw no chunk.
  if (orchestrator_->chunks_to_target(o)) orchestrator_->advance(o, MigrationPhase::Snapshot, MigrationPhase::Transfer);
  orchestrator_->advance(o, MigrationPhase::Transfer, MigrationPhase::Restore);
  orchestrator_->advance(o, MigrationPhase::Restore, MigrationPhase::Replay);
  return reply(from, msg::BufferedEvents{o, {}});
}

std::optional<Outbound> MigrationSubprotocolHandler::drop_stale_target(std::uint64_t o, std::uint64_t from) {
  // The migration ended here without the target (its node was declared failed: frozen, or cut
  // off longer than the detector waits) and the daemon stayed. The target, back, still holds
  // what it restored, registered beside the live daemon and never to be activated.
  // A source state this node ordered outlives the record only while the record's end tears it
  // down (another thread may be between the two): that migration is over too.
  const auto ordered_by = source_->orchestrator_node(o);
  if (from == local_node_ || (ordered_by && *ordered_by != local_node_) || target_->find(o) ||
      !target_->registry()->contains(o)) {
    return std::nullopt;
  }
  const msg::MigrationFailed failed{
      o, MigrationFailureReason::state_failed(fmt::format("migration of daemon {} ended on node {}, which keeps it",
                                                          hex_id(o), hex_id(local_node_)))};
  Outbound out;
  for (int i = 0; i < kFailedCopies; ++i) {
    auto one = outbound(from, failed);
    if (!one) return std::nullopt;
    out.push_back(std::move(*one));
  }
  return out;
}

std::optional<Outbound> MigrationSubprotocolHandler::tell_ended(std::uint64_t o, std::uint64_t from) {
  const auto ended = orchestrator_->ended(o);
  if (!ended || ended->target_node != from) return std::nullopt;
  const MigrationMessage told = ended->failed ? MigrationMessage{msg::MigrationFailed{o, *ended->failed}}
                                              : MigrationMessage{msg::ActivateTarget{o}};
  Outbound out;
  for (int i = 0; i < (ended->failed ? kFailedCopies : 1); ++i) {
    auto one = outbound(from, told);
    if (!one) return std::nullopt;
    out.push_back(std::move(*one));
  }
  return out;
}

bool MigrationSubprotocolHandler::take_source_answer(std::uint64_t o, std::uint64_t from, bool kept) {
  auto cell = target_->find(o);
  if (!cell) return false;
  {
    std::lock_guard lock(cell->first);
    auto& s = cell->second;
    if (!orphaned_by_third_node(s, local_node_) || s.snapshot_from != from || s.source_asks == 0) return false;
    if (!kept) s.source_gave_up = true;
  }
  if (kept) {
    drop_reassembler(o);
    target_->abort(o);
  }
  target_->bump();
  return true;
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_replay_complete(const msg::ReplayComplete& m,
                                                                                        std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  const auto target = orchestrator_->target_node(o);
  if (!target) {
    if (auto answer = answer_without_record(o, from)) return std::move(*answer);
    return std::unexpected(MigrationError::daemon_not_found(o));
  }
  if (*target != from) return std::unexpected(MigrationError::wrong_peer(o, from, *target));
  orchestrator_->advance(o, MigrationPhase::Replay, MigrationPhase::Cutover);
  if (orchestrator_->status(o) != MigrationPhase::Cutover) return Outbound{};
  // Ending: the source is asked what it did, and told nothing more that could move it on.
  if (orchestrator_->settling(o)) return Outbound{};
  const std::uint64_t source = orchestrator_->source_node(o).value_or(from);
  // The source here takes the target's position itself; a remote one hears of an answer only
  // when the position moved (a repeated answer would move its hand-over on).
  if (source == local_node_) return hand_over(o, source_->handover_answer(o, m.replayed_seq), *target, local_node_);
  if (auto answer = orchestrator_->note_handover_position(o, m.replayed_seq)) {
    return reply(source, msg::CutoverNotify{o, *target, answer});
  }
  // Asked where it stands, the target shows nothing moved: the source hears the last answer
  // again and sends what went astray after it (or, having given the daemon up, says so again).
  if (auto again = orchestrator_->take_handover_probe(o)) {
    return reply(source, msg::CutoverNotify{o, *target, again->first, again->second});
  }
  return Outbound{};
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_cutover_notify(const msg::CutoverNotify& m,
                                                                                       std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  const auto known = source_->orchestrator_node(o);
  if (known && *known != from) return std::unexpected(MigrationError::wrong_peer(o, from, *known));
  // The target answers each BufferedEvents message through the orchestrator, which notifies
  // the cutover again: the next message goes then, and the daemon is given up only once the
  // target has answered the last one. A numbered notice counts only as the next answer.
  return hand_over(o, source_->cutover_step(o, m.answer, m.asked), m.target_node, known.value_or(from));
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::hand_over(std::uint64_t o, CutoverStep step,
                                                                               std::uint64_t target,
                                                                               std::uint64_t orchestrator) {
  using Kind = CutoverStep::Kind;
  if (step.kind == Kind::Wait) return Outbound{};
  if (step.kind == Kind::Send) {
    Outbound out;
    if (step.mark_new) {
      auto mark = outbound(target, msg::BufferedEvents{o, {}});
      if (!mark) return std::unexpected(mark.error());
      out.push_back(std::move(*mark));
    }
    auto batch = outbound(target, msg::BufferedEvents{o, std::move(step.events)});
    if (!batch) return std::unexpected(batch.error());
    out.push_back(std::move(*batch));
    return out;
  }
  // A daemon still here without a migration (it was aborted, or never started) is not given
  // up: a CleanupComplete now would have the target activated beside it.
  const auto no_migration = [&] {
    return std::unexpected(MigrationError::state_failed(fmt::format("no migration of daemon {} is going on here", hex_id(o))));
  };
  if (step.kind == Kind::NoMigration && source_->hosts(o)) return no_migration();
  if (step.kind == Kind::GiveUp) {
    // The migration may have been ended meanwhile (settled): then the daemon stays.
    if (!source_->claim_give_up(o)) return no_migration();
    if (hooks_.on_source_cutover) hooks_.on_source_cutover(o);
    (void)source_->cleanup(o);
  }
  orchestrator_->advance(o, MigrationPhase::Cutover, MigrationPhase::Complete);
  return reply(orchestrator, msg::CleanupComplete{o});
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_cleanup_complete(const msg::CleanupComplete& m,
                                                                                         std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  if (auto source = orchestrator_->source_node(o); source && *source != from) {
    return std::unexpected(MigrationError::wrong_peer(o, from, *source));
  }
  // The source an orphaned copy here asked gave the daemon up: the copy is the one left.
  if (!orchestrator_->status(o) && take_source_answer(o, from, false)) return Outbound{};
  if (!orchestrator_->advance(o, MigrationPhase::Cutover, MigrationPhase::Complete)) {
    return std::unexpected(MigrationError::daemon_not_found(o));
  }
  auto activate = reply(orchestrator_->target_node(o).value_or(from), msg::ActivateTarget{o});
  // The target was declared failed: the record ends rather than resend to it for ever. Back, its
  // copy asks, and is activated (tell_ended).
  if (orchestrator_->target_failed(o)) {
    (void)orchestrator_->abort_migration_with_reason(o, MigrationFailureReason::state_failed("target declared failed"));
  }
  return activate;
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_migration_failed(const msg::MigrationFailed& m,
                                                                                         std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  // The source an orphaned copy here asked kept the daemon: the copy goes.
  if (m.settle == msg::Settle::Kept && !orchestrator_->status(o) && take_source_answer(o, from, true)) {
    return Outbound{};
  }
  const std::optional<std::uint64_t> peers[] = {orchestrator_->source_node(o), orchestrator_->target_node(o),
                                                source_->orchestrator_node(o), target_->orchestrator_node(o)};
  std::optional<std::uint64_t> first;
  bool matched = false;
  for (const auto& p : peers) {
    if (!p) continue;
    if (!first) first = p;
    if (*p == from) matched = true;
  }
  if (first && !matched) return std::unexpected(MigrationError::wrong_peer(o, from, *first));
  if (m.settle == msg::Settle::Kept && orchestrator_->source_node(o) == from) orchestrator_->note_source_kept(o);
  if (m.settle == msg::Settle::Ask) {
    // The orchestrator ends the migration without knowing whether the hand-over gave the daemon
    // up: the answer says where it lives on.
    if (source_->settle(o)) return reply(from, msg::MigrationFailed{o, m.reason, msg::Settle::Kept});
    return reply(from, msg::CleanupComplete{o});
  }
  if (hooks_.on_migration_failed) hooks_.on_migration_failed(o, m.reason);
  // Orchestrated here: what one peer reports reaches the other, so that a target drops what it
  // restored for a source that keeps the daemon, and a source stops capturing for a target that
  // refused it.
  Outbound out;
  const auto source = orchestrator_->source_node(o);
  const auto target = orchestrator_->target_node(o);
  std::optional<std::uint64_t> other;
  if (source && target && from == *source) other = *target;
  if (source && target && from == *target) other = *source;
  if (other && *other != local_node_ && *other != from) {
    const int copies = m.settle == msg::Settle::Kept ? kFailedCopies : 1;
    for (int i = 0; i < copies; ++i) {
      auto one = outbound(*other, msg::MigrationFailed{o, m.reason});
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
    }
  }
  source_->abort(o);
  target_->abort(o);
  (void)orchestrator_->abort_migration_with_reason(o, m.reason);
  drop_reassembler(o);
  return out;
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_buffered_events(msg::BufferedEvents m,
                                                                                        std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  auto cell = target_->find(o);
  if (!cell) return std::unexpected(MigrationError::daemon_not_found(o));
  std::uint64_t replayed = 0;
  std::uint64_t orchestrator = 0;
  std::optional<MigrationError> replay_failed;
  {
    std::lock_guard lock(cell->first);
    auto& s = cell->second;
    orchestrator = s.orchestrator_node;
    if (from != s.orchestrator_node && from != s.snapshot_from) {
      const auto source = named_source(o);
      if (!source || *source != from) return std::unexpected(MigrationError::wrong_peer(o, from, s.orchestrator_node));
    }
    if (s.phase != MigrationPhase::Cutover) {
      s.phase = MigrationPhase::Replay;
      if (s.repeats_last_batch(m.events, from)) m.events.clear();  // a second copy: answered, not replayed
      for (auto& e : m.events) {
        const std::size_t len = e.payload.size();
        const std::size_t after = len > SIZE_MAX - s.pending_bytes ? SIZE_MAX : s.pending_bytes + len;
        if (s.pending.size() >= kMaxBufferedEvents || after > kMaxReassemblyBytes) {
          replay_failed = MigrationError::buffer_full(s.pending.size(), s.pending_bytes);
          break;
        }
        s.append_pending(std::move(e));
      }
      if (!replay_failed) {
        if (auto drained = target_->drain_pending(s); !drained) replay_failed = drained.error();
      }
    }
    replayed = s.replayed_seq;
    ++s.answered;
  }
  // A copy that cannot take what the source's daemon took (its daemon refused an event the source
  // processed, or the events do not fit) is behind the source for good, and an answer would never
  // come: the copy goes and the orchestrator hears why, while the source still holds the daemon
  // (it gives it up only once the last of its events is answered).
  if (replay_failed) return fail_migration(o, orchestrator, "replay failed: " + message(*replay_failed));
  target_->bump();
  auto head = target_->registry()->host_head_link(o);
  if (!head) {
    return std::unexpected(
        MigrationError::state_failed(fmt::format("host_head_link({}): {}", hex_id(o), daemon::debug_string(head.error()))));
  }
  return reply(orchestrator, msg::ReplayComplete{o, replayed, *head});
}

MigrationSubprotocolHandler::AwaitedOutcome MigrationSubprotocolHandler::awaited_outcome(
    std::uint64_t o, const MigrationTargetHandler::Cell& cell) const {
  if (!cell || target_->find(o) != cell) return {};
  std::lock_guard lock(cell->first);
  const auto& s = cell->second;
  // An orchestrator here ends its own migrations; an activated copy has its outcome; a copy
  // orphaned by a second snapshot is the host's, and so is one whose source said it gave the
  // daemon up.
  const bool waiting = s.orchestrator_node != local_node_ && s.phase != MigrationPhase::Cutover &&
                       (!s.orphaned || s.orchestrator_lost) && !s.source_gave_up;
  const bool asks_source = waiting && orphaned_by_third_node(s, local_node_) && s.source_asks < kMaxSettleAsks;
  return {waiting, s.orphaned, s.answered, s.heard_again, asks_source};
}

std::optional<OutboundMigrationMessage> MigrationSubprotocolHandler::outcome_question(
    std::uint64_t o, const MigrationTargetHandler::Cell& cell) {
  const auto awaited = awaited_outcome(o, cell);
  if (!awaited.waiting) return std::nullopt;
  std::uint64_t orchestrator = 0;
  std::optional<std::uint64_t> replayed;
  std::uint64_t restored = 0;
  std::optional<std::pair<std::uint64_t, MigrationPhase>> ask_source;
  {
    std::lock_guard lock(cell->first);
    auto& s = cell->second;
    if (awaited.asks_source) {
      ++s.source_asks;
      ask_source = {s.snapshot_from, s.phase};
    }
    orchestrator = s.orchestrator_node;
    restored = s.restored_seq;
    if (s.phase == MigrationPhase::Replay) replayed = s.replayed_seq;
  }
  if (ask_source) {
    const auto reason = MigrationFailureReason::state_failed(
        fmt::format("orchestrator node {} failed in phase {}", hex_id(orchestrator), to_string(ask_source->second)));
    auto one = outbound(ask_source->first, msg::MigrationFailed{o, reason, msg::Settle::Ask});
    return one ? std::optional(std::move(*one)) : std::nullopt;
  }
  if (!replayed) {
    auto one = outbound(orchestrator, msg::RestoreComplete{o, restored});
    return one ? std::optional(std::move(*one)) : std::nullopt;
  }
  auto head = target_->registry()->host_head_link(o);
  if (!head) return std::nullopt;
  auto one = outbound(orchestrator, msg::ReplayComplete{o, *replayed, *head});
  return one ? std::optional(std::move(*one)) : std::nullopt;
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_activate_target(const msg::ActivateTarget& m,
                                                                                        std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  const auto known = target_->orchestrator_node(o);
  if (known && *known != from) return std::unexpected(MigrationError::wrong_peer(o, from, *known));
  std::uint64_t replayed = 0;
  if (auto cell = target_->find(o)) {
    std::lock_guard lock(cell->first);
    if (auto drained = target_->drain_pending(cell->second); !drained) return std::unexpected(drained.error());
    cell->second.phase = MigrationPhase::Cutover;
    cell->second.orphaned = false;
    replayed = cell->second.replayed_seq;
  } else if (auto done = target_->completed_replayed_seq(o)) {
    replayed = *done;
  } else {
    return std::unexpected(MigrationError::daemon_not_found(o));
  }
  auto out = reply(known.value_or(from), msg::ActivateAck{o, replayed});
  (void)target_->complete(o);
  return out;
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::on_activate_ack(const msg::ActivateAck& m,
                                                                                     std::uint64_t from) {
  const std::uint64_t o = m.daemon_origin;
  const auto target = orchestrator_->target_node(o);
  if (!target) return std::unexpected(MigrationError::daemon_not_found(o));
  if (*target != from) return std::unexpected(MigrationError::wrong_peer(o, from, *target));
  orchestrator_->remove(o);
  return Outbound{};
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::fail_migration_with_reason(
    std::uint64_t o, std::uint64_t dest, MigrationFailureReason reason) {
  drop_reassembler(o);
  target_->abort(o);
  return reply(dest, msg::MigrationFailed{o, std::move(reason)});
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::fail_migration(std::uint64_t o, std::uint64_t dest,
                                                                                    std::string text) {
  return fail_migration_with_reason(o, dest, MigrationFailureReason::state_failed(std::move(text)));
}

std::expected<Outbound, MigrationError> MigrationSubprotocolHandler::end_migration(std::uint64_t o,
                                                                                  MigrationFailureReason reason) {
  const auto phase = orchestrator_->status(o);
  if (!phase) return std::unexpected(MigrationError::daemon_not_found(o));
  const std::uint64_t source = orchestrator_->source_node(o).value_or(local_node_);
  const std::uint64_t target = orchestrator_->target_node(o).value_or(local_node_);
  // The source gave the daemon up: the target is being activated.
  if (*phase == MigrationPhase::Complete) return Outbound{};
  if (*phase == MigrationPhase::Cutover) {
    if (source != local_node_) {
      if (!orchestrator_->begin_settling(o, reason)) return Outbound{};
      auto question = orchestrator_->settle_question(o, kMaxSettleAsks);
      if (!question) return Outbound{};
      return reply(source, msg::MigrationFailed{o, std::move(*question), msg::Settle::Ask});
    }
    // The daemon left this node first (the hand-over here gave it up, or the host stopped it):
    // the target's copy is the one, and is activated.
    if (!source_->settle(o)) {
      orchestrator_->advance(o, MigrationPhase::Cutover, MigrationPhase::Complete);
      return reply(target, msg::ActivateTarget{o});
    }
  }
  // The source keeps the daemon: whatever the target restored goes.
  (void)orchestrator_->abort_migration_with_reason(o, reason);
  drop_reassembler(o);
  Outbound out;
  for (const std::uint64_t peer : {target, source}) {
    if (peer == local_node_) continue;
    for (int i = 0; i < kFailedCopies; ++i) {
      auto one = outbound(peer, msg::MigrationFailed{o, reason});
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
    }
  }
  if (target == local_node_) target_->abort(o);
  return out;
}

void MigrationSubprotocolHandler::on_peer_recovered(std::uint64_t node) {
  {
    std::lock_guard lock(failed_mutex_);
    failed_.erase(node);
  }
  target_->heard_again(node);
}

Outbound MigrationSubprotocolHandler::on_peer_failed(std::uint64_t node) {
  Outbound out;
  if (node == local_node_) return out;
  {
    std::lock_guard lock(failed_mutex_);
    failed_.insert(node);
  }
  const auto send = [&](std::uint64_t dest, const MigrationMessage& m, int copies) {
    for (int i = 0; i < copies; ++i) {
      if (auto one = outbound(dest, m)) out.push_back(std::move(*one));
    }
  };
  // A migration to a node that is gone can never complete: it ends here with a reason every
  // wait on it reports. A source state here goes with the record, so the daemon stays live on
  // this node when the cutover had not given it up yet; a remote source hears of the end (it
  // would capture the daemon's events, or refuse them in its hand-over, for good). One whose
  // hand-over began may have given the daemon up: it is asked, and its answer ends the record.
  for (const auto& [origin, phase] : orchestrator_->records_targeting(node)) {
    const auto reason = MigrationFailureReason::state_failed(
        fmt::format("target node {} failed in phase {}", hex_id(node), to_string(phase)));
    const auto source = orchestrator_->source_node(origin);
    const bool remote_source = source && *source != local_node_;
    if (remote_source && phase == MigrationPhase::Cutover) {
      if (!orchestrator_->begin_settling(origin, reason)) continue;
      orchestrator_->note_target_failed(origin);
      // The waits report the target's failure however the source answers.
      if (hooks_.on_migration_failed) hooks_.on_migration_failed(origin, reason);
      if (auto question = orchestrator_->settle_question(origin, kMaxSettleAsks)) {
        send(*source, msg::MigrationFailed{origin, std::move(*question), msg::Settle::Ask}, 1);
      }
      continue;
    }
    if (remote_source && phase != MigrationPhase::Complete) send(*source, msg::MigrationFailed{origin, reason}, kFailedCopies);
    if (hooks_.on_migration_failed) hooks_.on_migration_failed(origin, reason);
    (void)orchestrator_->abort_migration_with_reason(origin, reason);
    drop_reassembler(origin);
  }
  // A source that is gone before its hand-over began still holds the daemon, or took it with it:
  // the migration ends here as its deadline would end it (the target drops what it restored, and
  // a source that was only stopped hears of the end when it runs again and keeps the daemon), but
  // at the detector and saying why. In Cutover it may have given the daemon up; that stays with
  // the settling its deadline starts.
  for (const auto& [origin, phase] : orchestrator_->records_from(node)) {
    if (phase == MigrationPhase::Cutover || phase == MigrationPhase::Complete) continue;
    const auto reason = MigrationFailureReason::state_failed(
        fmt::format("source node {} failed in phase {}", hex_id(node), to_string(phase)));
    if (hooks_.on_migration_failed) hooks_.on_migration_failed(origin, reason);
    auto ended = end_migration(origin, reason);
    if (ended) std::move(ended->begin(), ended->end(), std::back_inserter(out));
  }
  for (const std::uint64_t origin : target_->orphan_by_orchestrator(node)) drop_reassembler(origin);
  std::vector<std::uint64_t> partial;
  reassemblers_.for_each_shard([&](const auto& map) {
    for (const auto& [origin, cell] : map) {
      std::lock_guard lock(cell->mutex);
      if (cell->sender == node || cell->orchestrator == node) partial.push_back(origin);
    }
  });
  for (const std::uint64_t origin : partial) drop_reassembler(origin);
  source_->abort_ordered_by(node);
  return out;
}

}  // namespace vyx::compute::migration
