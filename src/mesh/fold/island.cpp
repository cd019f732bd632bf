#include "mesh/fold/island.h"

#include <cmath>

namespace vyx::mesh::fold {

MergeDecision IslandTopologyFold::merge(const FoldEntry<Payload>* current,
                                        const SignedAnnouncement<Payload>& in,
                                        std::uint64_t) noexcept {
  if (in.payload.host != in.header.node_id) return MergeDecision::Reject;
  if (!std::isfinite(in.payload.load)) return MergeDecision::Reject;
  if (!current) return MergeDecision::Insert;
  if (current->publisher != in.header.node_id) return MergeDecision::Reject;
  if (current->generation >= in.header.generation) return MergeDecision::Reject;
  return MergeDecision::Replace;
}

MergeDecision ReservationFold::merge(const FoldEntry<Payload>* current,
                                     const SignedAnnouncement<Payload>& in,
                                     std::uint64_t unix_us) noexcept {
  using Kind = ReservationState::Kind;
  const ReservationState& incoming = in.payload.state;
  const std::uint64_t publisher = in.header.node_id;
  const bool own = incoming.kind == Kind::Released || incoming.holder == publisher;
  if (!current) return own ? MergeDecision::Insert : MergeDecision::Reject;
  const ReservationState& existing = current->payload.state;
  if (publisher != current->publisher) {
    if (existing.kind == Kind::Released) return own ? MergeDecision::Replace : MergeDecision::Reject;
    if (existing.kind == Kind::Reserved && incoming.kind == Kind::Reserved && own) {
      return unix_us < existing.until_unix_us ? MergeDecision::Reject : MergeDecision::Replace;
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
