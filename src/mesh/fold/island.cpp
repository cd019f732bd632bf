#include "mesh/fold/island.h"

#include <cmath>

namespace vyx::mesh::fold {

void IslandIndex::on_insert(std::uint64_t key, const FoldEntry<IslandRecord>& entry) {
  const IslandRecord& r = entry.payload;
  by_host[r.host].push_back({key, r.load, r.p50_latency_us, r.units.size()});
}

void IslandIndex::on_remove(std::uint64_t key, const FoldEntry<IslandRecord>& entry) {
  auto it = by_host.find(entry.payload.host);
  if (it == by_host.end()) return;
  auto& v = it->second;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].id != key) continue;
    v[i] = v.back();
    v.pop_back();
    break;
  }
  if (v.empty()) by_host.erase(it);
}

bool IslandIndex::index_payload_equivalent(const FoldEntry<IslandRecord>& a,
                                           const FoldEntry<IslandRecord>& b) const noexcept {
  const IslandRecord& x = a.payload;
  const IslandRecord& y = b.payload;
  return x.host == y.host && x.load == y.load && x.p50_latency_us == y.p50_latency_us &&
         x.units.size() == y.units.size();
}

MergeDecision IslandTopologyFold::merge(const FoldEntry<Payload>* current,
                                        const SignedAnnouncement<Payload>& in,
                                        const ApplyTime&) noexcept {
  if (in.payload.host != in.header.node_id) return MergeDecision::Reject;
  if (!std::isfinite(in.payload.load)) return MergeDecision::Reject;
  if (!current) return MergeDecision::Insert;
  if (current->publisher != in.header.node_id) return MergeDecision::Reject;
  if (current->generation >= in.header.generation) return MergeDecision::Reject;
  return MergeDecision::Replace;
}

namespace {

using Kind = ReservationState::Kind;

bool is_claim(const ReservationState& s) noexcept { return s.kind != Kind::Released; }

// Whether a Reserved claim had lapsed by `at_us` (a Held claim never lapses).
bool lapsed_by(const ReservationState& s, std::uint64_t at_us) noexcept {
  return s.kind == Kind::Reserved && at_us >= s.until_unix_us;
}

// One claim as the settlement weighs it: its state and publisher, when the announcement weighed
// was issued, and when the claim began.
struct ClaimView {
  const ReservationState& state;
  std::uint64_t publisher;
  std::uint64_t issued_us;
  std::uint64_t start_us;
};

// Whether claim y wins over claim x of another publisher: a claim that had lapsed when the other
// was issued loses; else the earlier start, then the lower publisher. Symmetric, so the folds
// that saw the two in opposite orders end with the same holder.
bool beats(const ClaimView& y, const ClaimView& x) noexcept {
  const bool x_lapsed = lapsed_by(x.state, y.issued_us);
  const bool y_lapsed = lapsed_by(y.state, x.issued_us);
  if (x_lapsed != y_lapsed) return x_lapsed;
  if (y.start_us != x.start_us) return y.start_us < x.start_us;
  return y.publisher < x.publisher;
}

// Whether both claims carry where they began (a publisher that does not write it leaves 0).
bool both_carry_starts(const FoldEntry<ReservationAnnouncement>& standing,
                       const SignedAnnouncement<ReservationAnnouncement>& in) noexcept {
  return standing.reserved_word != 0 && in.header.reserved_word != 0;
}

// Inside the standing claim's settle window. When both carry their starts, those order the two;
// else the issue time of the announcement that began the standing claim here and the incoming
// one's issue time stand for them.
bool wins_settlement(const FoldEntry<ReservationAnnouncement>& standing,
                     const SignedAnnouncement<ReservationAnnouncement>& in) noexcept {
  const bool carried = both_carry_starts(standing, in);
  const ClaimView x{standing.payload.state, standing.publisher, standing.claim_issued_us,
                    carried ? standing.reserved_word : standing.claim_issued_us};
  const ClaimView y{in.payload.state, in.header.node_id, in.header.issued_at_us,
                    carried ? in.header.reserved_word : in.header.issued_at_us};
  return beats(y, x);
}

// After the window, between two claims that carry their starts: two claims each settled while
// its claimant knew nothing of the other (the link between them was down) meet here, and every
// fold keeps the one that began first, whichever it holds now. A claim made in the open begins
// after the standing one, so it is kept out as before.
bool wins_after_settlement(const FoldEntry<ReservationAnnouncement>& standing,
                           const SignedAnnouncement<ReservationAnnouncement>& in) noexcept {
  const ClaimView x{standing.payload.state, standing.publisher, standing.issued_at_us, standing.reserved_word};
  const ClaimView y{in.payload.state, in.header.node_id, in.header.issued_at_us, in.header.reserved_word};
  return beats(y, x);
}

}  // namespace

MergeDecision ReservationFold::merge(const FoldEntry<Payload>* current,
                                     const SignedAnnouncement<Payload>& in,
                                     const ApplyTime& at) noexcept {
  const ReservationState& incoming = in.payload.state;
  const std::uint64_t publisher = in.header.node_id;
  const bool own = incoming.kind == Kind::Released || incoming.holder == publisher;
  if (!current) return own ? MergeDecision::Insert : MergeDecision::Reject;
  // Past its lifetime an entry is gone, whether or not the sweep has taken it out yet: a node
  // resumed after a stop has its lapsed entries and its peers' claims to apply at once, in
  // either order.
  if (at.mono >= current->expires_at) return own ? MergeDecision::Replace : MergeDecision::Reject;
  const ReservationState& existing = current->payload.state;
  if (publisher != current->publisher) {
    if (existing.kind == Kind::Released) return own ? MergeDecision::Replace : MergeDecision::Reject;
    if (!own || !is_claim(incoming)) return MergeDecision::Reject;
    if (at.mono < current->claim_since + kReservationSettleWindow) {
      return wins_settlement(*current, in) ? MergeDecision::Replace : MergeDecision::Reject;
    }
    if (both_carry_starts(*current, in)) {
      return wins_after_settlement(*current, in) ? MergeDecision::Replace : MergeDecision::Reject;
    }
    if (existing.kind == Kind::Reserved && incoming.kind == Kind::Reserved) {
      return lapsed_by(existing, in.header.issued_at_us) ? MergeDecision::Replace : MergeDecision::Reject;
    }
    return MergeDecision::Reject;
  }
  if (in.header.generation <= current->generation) return MergeDecision::Reject;
  switch (incoming.kind) {
    case Kind::Released:
      return existing.kind == Kind::Released ? MergeDecision::Reject : MergeDecision::Replace;
    case Kind::Reserved:
      if (!own || existing.kind == Kind::Held) return MergeDecision::Reject;
      return MergeDecision::Replace;
    case Kind::Held:
      return own ? MergeDecision::Replace : MergeDecision::Reject;
  }
  return MergeDecision::Reject;
}

bool ReservationFold::continues_claim(const FoldEntry<Payload>& current, const SignedAnnouncement<Payload>& in,
                                      const ApplyTime& at) noexcept {
  // A claim whose entry outlived its lifetime ended there: the next one starts afresh.
  return current.publisher == in.header.node_id && is_claim(current.payload.state) && is_claim(in.payload.state) &&
         at.mono < current.expires_at;
}

namespace reservation {

std::optional<std::uint64_t> holder_of(const ReservationFoldHandle& fold, std::uint64_t island_id) {
  fold.note_query();
  return fold.read([&](const auto& state) -> std::optional<std::uint64_t> {
    auto it = state.entries.find(island_id);
    if (it == state.entries.end()) return std::nullopt;
    const ReservationState& s = it->second.payload.state;
    if (s.kind == ReservationState::Kind::Released) return std::nullopt;
    return s.holder;
  });
}

}  // namespace reservation

}  // namespace vyx::mesh::fold
