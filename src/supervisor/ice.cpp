/*
 * Turns operator commands into the exact bytes that get signed, and decides whether a signed
 * command may be accepted. The encoders write a variant index and then the fields, and the payload
 * functions put a tag and the issue time in front. AdminVerifier checks freshness, for ICE commits
 * also the cooldown, and then has OperatorRegistry check the signatures over a payload rebuilt
 * from the command received. The cooldowns are shared state behind a mutex, written only once a
 * commit has passed its checks. The digest functions name an envelope for AppliedEnvelopes, which
 * refuses one it has already admitted.
 */
#include "supervisor/ice.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "core/abort.h"
#include "core/codec.h"
#include "core/format.h"
#include "crypto/blake3.h"
#include "crypto/ed25519.h"

namespace vyx::supervisor {

namespace {

// The two tags keep the kinds of payload apart, so a signature made over an admin event does not
// verify as one over an ICE proposal. Changing either tag invalidates the signatures made with it.
constexpr std::string_view kAdminTag = "vyx.zivevo.admin.v1";
constexpr std::string_view kIceTag = "vyx.zivevo.ice.v1";

// The order and width of the fields here and in the functions below are part of what operators
// sign. Signer and verifier must produce the same bytes, so a change on one side makes valid
// signatures fail.
void put_duration(core::Writer& w, Duration d) {
  w.write_u64(d.secs);
  w.write_u32(d.nanos);
}

void put_daemon(core::Writer& w, const DaemonRef& d) {
  w.write_u64(d.id);
  w.write_string(d.name);
}

void put_scope(core::Writer& w, const AvoidScope& s) {
  // The index is the alternative's position in AvoidScope, so reordering the alternatives changes
  // the signed bytes. It also keeps a local and a peer scope with the same number distinct, and it
  // is all that a global scope writes.
  w.write_variant(static_cast<std::uint32_t>(s.index()));
  std::visit(Overload{[&](const AvoidLocal& l) { w.write_u64(l.node); },
                      [&](const AvoidOnPeer& p) { w.write_u64(p.peer); }, [](const AvoidGlobal&) {}},
             s);
}

// The fields of one command, without its variant index.
void put_fields(core::Writer& w, const auto& cmd) {
  using T = std::decay_t<decltype(cmd)>;
  // The option tag is written even when there is no drain time, so that an absent value and a
  // present one never encode alike.
  if constexpr (std::is_same_v<T, admin::EnterMaintenance>) {
    w.write_u64(cmd.node);
    w.write_option_tag(cmd.drain_for.has_value());
    if (cmd.drain_for) put_duration(w, *cmd.drain_for);
  } else if constexpr (std::is_same_v<T, admin::Drain>) {
    w.write_u64(cmd.node);
    put_duration(w, cmd.drain_for);
  } else if constexpr (std::is_same_v<T, admin::DropReplicas>) {
    w.write_u64(cmd.node);
    // The count comes first, so the end of the list is fixed by the bytes themselves.
    w.write_count(cmd.chains.size());
    for (std::uint64_t c : cmd.chains) w.write_u64(c);
  } else if constexpr (std::is_same_v<T, admin::FreezeCluster>) {
    put_duration(w, cmd.ttl);
  } else if constexpr (std::is_same_v<T, admin::ThawCluster>) {
  } else if constexpr (std::is_same_v<T, admin::FlushAvoidLists>) {
    put_scope(w, cmd.scope);
  } else if constexpr (std::is_same_v<T, admin::ForceEvictReplica>) {
    w.write_u64(cmd.chain);
    w.write_u64(cmd.victim);
  } else if constexpr (std::is_same_v<T, admin::ForceRestartDaemon>) {
    put_daemon(w, cmd.daemon);
  } else if constexpr (std::is_same_v<T, admin::ForceCutover>) {
    w.write_u64(cmd.chain);
    w.write_u64(cmd.target);
  } else if constexpr (std::is_same_v<T, admin::KillMigration>) {
    w.write_u64(cmd.migration);
  } else {
    // A new command that has a `node` and further fields would compile into this branch with those
    // fields left out of the signed bytes. Give such a command a branch of its own.
    w.write_u64(cmd.node);  // the commands that carry only a node
  }
}

// Lays out the tag, one zero byte that ends it, and the issue time in eight bytes.
Bytes header(std::string_view tag, std::uint64_t issued_at_ms) {
  Bytes out(as_bytes(tag).begin(), as_bytes(tag).end());
  out.push_back(0);
  // Lowest byte first whatever the host's byte order: a time of 0x0102 gives 02 01 and then six
  // zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(issued_at_ms >> (8 * i)));
  return out;
}

VerifyError error(VerifyError::Kind kind, std::string message) { return VerifyError{kind, std::move(message)}; }

// The cooldown key of a proposal: nothing for the exempt thaw, the node for keyed ones, and
// the global slot (an empty key) for the rest.
struct CooldownKey {
  bool exempt = false;
  std::optional<std::uint64_t> target;
};

// The keyed commands share one number space: evicting victim 7 also blocks a cutover to target 7
// and a flush for node or peer 7. Commands without a key share the single global slot, and the two
// sorts do not block each other. A new command falls into the global slot unless it gets a case
// here.
CooldownKey cooldown_key(const IceActionProposal& p) {
  return std::visit(Overload{
                        [](const admin::ThawCluster&) { return CooldownKey{true, {}}; },
                        [](const admin::FlushAvoidLists& f) {
                          return std::visit(Overload{[](const AvoidLocal& l) { return CooldownKey{false, l.node}; },
                                                     [](const AvoidOnPeer& o) { return CooldownKey{false, o.peer}; },
                                                     [](const AvoidGlobal&) { return CooldownKey{}; }},
                                            f.scope);
                        },
                        [](const admin::ForceEvictReplica& e) { return CooldownKey{false, e.victim}; },
                        [](const admin::ForceCutover& c) { return CooldownKey{false, c.target}; },
                        [](const auto&) { return CooldownKey{}; },
                    },
                    p);
}

std::string debug_option(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

}  // namespace

Bytes encode_admin_event(const AdminEvent& e) {
  Bytes out;
  core::Writer w(out);
  w.write_variant(static_cast<std::uint32_t>(e.index()));
  std::visit([&](const auto& cmd) { put_fields(w, cmd); }, e);
  return out;
}

// Shares put_fields with the admin encoding, but the index is the position in IceActionProposal,
// so the order of that variant's alternatives is part of the signed bytes too.
Bytes encode_ice_proposal(const IceActionProposal& p) {
  Bytes out;
  core::Writer w(out);
  w.write_variant(static_cast<std::uint32_t>(p.index()));
  std::visit([&](const auto& cmd) { put_fields(w, cmd); }, p);
  return out;
}

// The input of blast_radius_hash, so every field that should tell two simulations apart has to be
// written here. The elements go in as the containers yield them, which makes their order count as
// well.
Bytes encode_blast_radius(const BlastRadius& b) {
  Bytes out;
  core::Writer w(out);
  w.write_count(b.affected_nodes.size());
  for (auto n : b.affected_nodes) w.write_u64(n);
  w.write_count(b.affected_replicas.size());
  for (auto c : b.affected_replicas) w.write_u64(c);
  w.write_count(b.affected_daemons.size());
  for (const auto& d : b.affected_daemons) put_daemon(w, d);
  w.write_option_tag(b.estimated_drain_delay.has_value());
  if (b.estimated_drain_delay) put_duration(w, *b.estimated_drain_delay);
  w.write_f32(b.placement_stability_delta);
  w.write_count(b.warnings.size());
  for (const auto& warning : b.warnings) {
    // The index separates warnings that carry the same fields, such as the several that hold only
    // a chain. The last case writes nothing beyond the index, so a new warning with fields needs
    // its own case or they will not reach the hash.
    w.write_variant(static_cast<std::uint32_t>(warning.index()));
    std::visit(Overload{
                   [&](const warn::AvoidFlushRecoversPeer& x) { w.write_u64(x.peer); },
                   [&](const warn::ForcedEvictionBypassesCooldown& x) { w.write_u64(x.chain); w.write_u64(x.victim); },
                   [&](const warn::ForcedEvictionTargetsUnknownChain& x) { w.write_u64(x.chain); },
                   [&](const warn::ForcedEvictionTargetsNonHolder& x) { w.write_u64(x.chain); w.write_u64(x.victim); },
                   [&](const warn::ForcedRestartBypassesBackoff& x) { w.write_u64(x.daemon_id); },
                   [&](const warn::ForcedRestartTargetsUnknownDaemon& x) { w.write_u64(x.daemon_id); },
                   [&](const warn::ForcedRestartDaemonNotInBackoff& x) { w.write_u64(x.daemon_id); },
                   [&](const warn::ForcedCutoverBypassesPlacementScorer& x) { w.write_u64(x.chain); w.write_u64(x.target); },
                   [&](const warn::ForcedCutoverTargetsUnknownChain& x) { w.write_u64(x.chain); },
                   [&](const warn::ForcedCutoverTargetAlreadyHolder& x) { w.write_u64(x.chain); w.write_u64(x.target); },
                   [&](const warn::KillMigrationDispatcherIntegrationPending& x) { w.write_u64(x.migration); },
                   [](const auto&) {},
               },
               warning);
  }
  return out;
}

Bytes admin_event_signing_payload(const AdminEvent& e, std::uint64_t issued_at_ms) {
  Bytes out = header(kAdminTag, issued_at_ms);
  const Bytes body = encode_admin_event(e);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The blast hash is part of the payload, so the signatures hold for this proposal with this
// simulated effect, and swapping in another hash makes them fail.
Bytes ice_proposal_signing_payload(const IceActionProposal& p, std::uint64_t issued_at_ms, const BlastHash& blast_hash) {
  Bytes out = header(kIceTag, issued_at_ms);
  out.insert(out.end(), blast_hash.begin(), blast_hash.end());
  const Bytes body = encode_ice_proposal(p);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

BlastHash blast_radius_hash(const BlastRadius& b) { return crypto::blake3(encode_blast_radius(b)); }

const char* VerifyError::kind_word() const {
  switch (kind) {
    case Kind::NotAuthorized: return "not_authorized";
    case Kind::SignatureInvalid: return "signature_invalid";
    case Kind::InsufficientSignatures: return "insufficient_signatures";
    case Kind::EnvelopeExpired: return "envelope_expired";
    case Kind::EnvelopeFromFuture: return "envelope_from_future";
    case Kind::SimulationRequired: return "simulation_required";
    case Kind::IceCooldownActive: return "ice_cooldown_active";
    case Kind::EnvelopeReplayed: return "envelope_replayed";
    case Kind::ReplayRecordFull: return "replay_record_full";
  }
  // Reached only if `kind` holds a value outside the enum. The switch has no default, which lets
  // the compiler warn when a new kind lacks a word.
  return "not_authorized";
}

std::expected<void, VerifyError> OperatorRegistry::verify(const OperatorSignature& sig, ByteView payload) const {
  auto it = keys_.find(sig.operator_id);
  if (it == keys_.end()) {
    return std::unexpected(error(VerifyError::Kind::NotAuthorized,
                                 fmt::format("operator {} is not registered in the cluster's operator policy", sig.operator_id)));
  }
  // Ed25519 signatures are 64 bytes long. A wrong length is turned away here, with a clearer
  // message, before the bytes reach the crypto call.
  if (sig.signature.size() != 64) {
    return std::unexpected(error(VerifyError::Kind::SignatureInvalid,
                                 fmt::format("operator {} signature invalid: signature is not 64 bytes (got {})",
                                             sig.operator_id, sig.signature.size())));
  }
  if (!crypto::ed25519_verify(it->second, payload, ByteView(sig.signature))) {
    return std::unexpected(
        error(VerifyError::Kind::SignatureInvalid,
              fmt::format("operator {} signature invalid: signature failed verification against the registered public key",
                          sig.operator_id)));
  }
  return {};
}

// Every signature has to verify: one bad or unregistered signer rejects the bundle even if the
// others would meet the threshold. The error returned is that of the first signature that fails.
std::expected<void, VerifyError> OperatorRegistry::verify_bundle(const std::vector<OperatorSignature>& sigs,
                                                                 ByteView payload, std::size_t threshold) const {
  auto insufficient = [&](std::size_t got) {
    return std::unexpected(error(VerifyError::Kind::InsufficientSignatures,
                                 fmt::format("insufficient signatures: got {}, required {}", got, threshold)));
  };
  // Bounds the number of signature checks one bundle can cause. A threshold of 3 allows up to 64
  // signatures, a threshold of 100 up to 100.
  if (sigs.size() > std::max<std::size_t>(threshold, 64)) return insufficient(sigs.size());
  std::set<std::uint64_t> distinct;
  for (const auto& s : sigs) {
    if (auto r = verify(s, payload); !r) return r;
    distinct.insert(s.operator_id);
  }
  // Counts operators, not signatures: with a threshold of 2, two signatures by operator 5 count as
  // one and are refused, while one each by 5 and 9 pass.
  if (distinct.size() < threshold) return insufficient(distinct.size());
  return {};
}

// Each test compares the two times before subtracting, since the unsigned difference would wrap
// the other way round. Both limits are inclusive: with a window of 60000 ms, an age of 60000
// passes and 60001 is expired.
std::expected<void, VerifyError> AdminVerifier::check_freshness(std::uint64_t issued_at_ms, std::uint64_t now_ms) const {
  if (now_ms < issued_at_ms && issued_at_ms - now_ms > future_skew_ms()) {
    return std::unexpected(error(VerifyError::Kind::EnvelopeFromFuture,
                                 fmt::format("signed envelope is from the future — issued {} ms, verified at {} ms, "
                                             "future-skew tolerance {} ms",
                                             issued_at_ms, now_ms, future_skew_ms())));
  }
  if (now_ms >= issued_at_ms && now_ms - issued_at_ms > freshness_window_ms()) {
    return std::unexpected(error(
        VerifyError::Kind::EnvelopeExpired,
        fmt::format("signed envelope expired — issued {} ms, verified at {} ms, max age {} ms", issued_at_ms, now_ms,
                    freshness_window_ms())));
  }
  return {};
}

// Freshness comes first because it costs far less than a signature check. Nothing is remembered
// here, so the same envelope passes again while it is fresh; telling copies apart is the job of
// AppliedEnvelopes.
std::expected<void, VerifyError> AdminVerifier::verify_admin(const ev::SignedAdmin& cmd, std::uint64_t now_ms) const {
  if (auto r = check_freshness(cmd.issued_at_ms, now_ms); !r) return r;
  return registry_->verify(cmd.signature, admin_event_signing_payload(cmd.event, cmd.issued_at_ms));
}

// The last millisecond at which check_freshness still accepts the envelope, held at the maximum
// instead of wrapping to a time long past. The two must agree, or the replay record would let go
// of an envelope that is still accepted.
std::uint64_t AdminVerifier::fresh_until_ms(std::uint64_t issued_at_ms) const {
  const std::uint64_t window = freshness_window_ms();
  return issued_at_ms > std::numeric_limits<std::uint64_t>::max() - window ? std::numeric_limits<std::uint64_t>::max()
                                                                           : issued_at_ms + window;
}

// The cooldown starts only after all checks have passed, so a rejected commit cannot block its
// target for others.
std::expected<void, VerifyError> AdminVerifier::verify_ice(const ev::IceCommit& commit, std::uint64_t now_ms) const {
  if (auto r = check_ice(commit, now_ms); !r) return r;
  record_ice_cooldown(commit.proposal, now_ms);
  return {};
}

// Changes no state, so a commit can be checked without starting a cooldown. A caller that goes on
// to apply the commit has to call record_ice_cooldown itself, as verify_ice does.
std::expected<void, VerifyError> AdminVerifier::check_ice(const ev::IceCommit& commit, std::uint64_t now_ms) const {
  static constexpr BlastHash kSentinel{};
  if (commit.blast_hash == kSentinel) {
    return std::unexpected(error(VerifyError::Kind::SimulationRequired,
                                 "ICE commit rejected: simulate() must precede commit() (blast-radius hash is the "
                                 "simulation-required sentinel)"));
  }
  if (auto r = check_freshness(commit.issued_at_ms, now_ms); !r) return r;
  const CooldownKey key = cooldown_key(commit.proposal);
  if (!key.exempt) {
    // The lock covers only the lookup and is released at the end of this block, so the slower
    // signature checks below do not hold up other users of the cooldown state.
    std::lock_guard lock(cooldown_->mutex);
    const IceCooldownState& st = cooldown_->state;
    std::optional<std::uint64_t> blocked;
    if (key.target) {
      // The end is exclusive: a target blocked until 1500 ms is refused at 1499 and free at 1500.
      // Expired entries may still be in the map, hence the comparison.
      if (auto it = st.per_target.find(*key.target); it != st.per_target.end() && now_ms < it->second) blocked = it->second;
    } else if (st.global_until && now_ms < *st.global_until) {
      blocked = *st.global_until;
    }
    if (blocked) {
      return std::unexpected(error(VerifyError::Kind::IceCooldownActive,
                                   fmt::format("ICE cooldown active: target {} blocked until {} ms (verifier observed {} ms)",
                                               debug_option(key.target), *blocked, now_ms)));
    }
  }
  const Bytes payload = ice_proposal_signing_payload(commit.proposal, commit.issued_at_ms, commit.blast_hash);
  return registry_->verify_bundle(commit.signatures, payload, threshold_);
}

void AdminVerifier::record_ice_cooldown(const IceActionProposal& proposal, std::uint64_t now_ms) const {
  const CooldownKey key = cooldown_key(proposal);
  std::lock_guard lock(cooldown_->mutex);
  IceCooldownState& st = cooldown_->state;
  const std::uint64_t cd = ice_cooldown_ms();
  // Saturates, because a wrapped sum would lie in the past and end the cooldown at once.
  const std::uint64_t until = now_ms > std::numeric_limits<std::uint64_t>::max() - cd ? std::numeric_limits<std::uint64_t>::max() : now_ms + cd;
  if (!key.exempt) {
    if (key.target) {
      st.per_target[*key.target] = until;
    } else {
      st.global_until = until;
    }
  }
  // Runs for exempt proposals as well and keeps the map to targets whose cooldown is still
  // running. With a cooldown of 0, the entry just written ends at `now_ms` and is removed again
  // here.
  std::erase_if(st.per_target, [&](const auto& kv) { return kv.second <= now_ms; });
  if (st.global_until && now_ms >= *st.global_until) st.global_until.reset();
}

// The operator id goes in, so the same event issued by two operators in the same millisecond gives
// two digests. The signature bytes stay out: another signature by the same operator over the same
// payload still names the same envelope.
BlastHash admin_envelope_digest(const ev::SignedAdmin& cmd) {
  Bytes keyed(8);
  for (int i = 0; i < 8; ++i) keyed[i] = static_cast<std::uint8_t>(cmd.signature.operator_id >> (8 * i));
  const Bytes payload = admin_event_signing_payload(cmd.event, cmd.issued_at_ms);
  keyed.insert(keyed.end(), payload.begin(), payload.end());
  return crypto::blake3(keyed);
}

// Leaves the signatures out, so a commit sent again with other signers, or the same ones in
// another order, counts as a copy of the first.
BlastHash ice_envelope_digest(const ev::IceCommit& commit) {
  return crypto::blake3(ice_proposal_signing_payload(commit.proposal, commit.issued_at_ms, commit.blast_hash));
}

std::size_t AppliedEnvelopes::DigestHash::operator()(const BlastHash& d) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);  // a digest's bytes are already uniform
  return h;
}

// The digests are kept twice, in seen_ for lookup and in by_end_ in order of window end, and both
// must change together. The function takes no lock, so concurrent callers have to serialize their
// calls.
std::expected<void, VerifyError> AppliedEnvelopes::admit(const BlastHash& digest, std::uint64_t issued_at_ms,
                                                         std::uint64_t fresh_until_ms, std::uint64_t now_ms) {
  // Strictly less, because an envelope is still fresh in the millisecond its window ends. One that
  // ends at 5000 is kept at 5000 and let go at 5001.
  while (!by_end_.empty() && by_end_.begin()->first < now_ms) {
    let_go_until_ms_ = std::max(let_go_until_ms_, by_end_.begin()->first);
    seen_.erase(by_end_.begin()->second);
    by_end_.erase(by_end_.begin());
  }
  // Catches a clock that went back. Once an envelope ending at 5000 has been let go, one ending at
  // 5000 or earlier is refused even if the clock now reads 4000, while one ending at 5001 can
  // still be looked up in the record.
  if (fresh_until_ms <= let_go_until_ms_) {
    return std::unexpected(error(
        VerifyError::Kind::EnvelopeExpired,
        fmt::format("signed envelope refused — issued {} ms, its freshness window ends at {} ms, no later than that of "
                    "an envelope already let go from the replay record ({} ms): the verifier's clock ({} ms) went back, "
                    "and a copy cannot be told from the first",
                    issued_at_ms, fresh_until_ms, let_go_until_ms_, now_ms)));
  }
  // Comes before the capacity test, so that a copy is reported as replayed even when the record is
  // full.
  if (seen_.contains(digest)) {
    return std::unexpected(error(VerifyError::Kind::EnvelopeReplayed,
                                 fmt::format("signed envelope already applied — issued {} ms, verified at {} ms; a copy "
                                             "is refused until its freshness window ends at {} ms",
                                             issued_at_ms, now_ms, fresh_until_ms)));
  }
  // Refuses the new envelope instead of dropping an old one, since a copy of the dropped one could
  // then be applied while still fresh. Room appears as windows end and the loop above clears them.
  if (seen_.size() >= capacity_) {
    return std::unexpected(error(
        VerifyError::Kind::ReplayRecordFull,
        fmt::format("signed envelope refused — the {} envelopes applied within their freshness windows fill the replay "
                    "record; the oldest window ends at {} ms (verifier observed {} ms)",
                    seen_.size(), by_end_.begin()->first, now_ms)));
  }
  seen_.insert(digest);
  by_end_.emplace(fresh_until_ms, digest);
  return {};
}

}  // namespace vyx::supervisor
