/*
 * Judges a beat against one remembered state per provider and interest, so a verdict needs no list
 * of earlier beats. admit finds or creates that state, decides by incarnation, then sequence
 * number, then transcript, and calls shrink when the map has grown past its limit. Every call
 * stamps the entry, whatever the verdict, and shrink uses those stamps as its order of age.
 */
#include "mesh/node/internal/sensing/incarnation.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace vyx::mesh::node::sensing {

const GateEntry* IncarnationSeqGate::entry(std::uint64_t origin, const Digest256& interest) const {
  auto it = entries_.find({origin, interest});
  return it == entries_.end() ? nullptr : &it->second;
}

Admission IncarnationSeqGate::admit(std::uint64_t origin, const Digest256& interest, std::uint64_t incarnation,
                                    std::uint64_t seq, const Digest256& transcript) {
  const std::uint64_t stamp = touches_++;
  Admission result = Admission::Admitted;
  auto [it, fresh] = entries_.try_emplace({origin, interest});
  GateEntry& e = it->second;
  e.last_touch = stamp;
  if (fresh) {
    e.incarnation = incarnation;
    e.seq = seq;
    e.transcript = transcript;
  } else if (e.closed && e.closed_incarnation >= incarnation) {
    result = Admission::Closed;
  } else if (incarnation == e.incarnation) {
    if (seq > e.seq) {
      e.seq = seq;
      e.transcript = transcript;
    } else if (seq == e.seq && transcript != e.transcript) {
      e.closed = true;
      e.closed_incarnation = incarnation;
      result = Admission::Equivocation;
    } else {
      // Also covers a lower sequence number, whose transcript goes uncompared because the entry
      // keeps just the newest one.
      result = Admission::Duplicate;
    }
  } else if (incarnation > e.incarnation) {
    // A restarted provider starts afresh; an earlier close stays recorded.
    e.incarnation = incarnation;
    e.seq = seq;
    e.transcript = transcript;
  } else {
    result = Admission::StaleIncarnation;
  }
  if (entries_.size() > kCapacity) shrink();
  return result;
}

void IncarnationSeqGate::shrink() {
  using Key = std::pair<std::uint64_t, Digest256>;
  std::vector<std::tuple<bool, std::uint64_t, Key>> order;
  order.reserve(entries_.size());
  for (const auto& [key, e] : entries_) order.emplace_back(e.closed, e.last_touch, key);
  const std::size_t drop = order.size() - kShrinkTo;
  // false sorts before true, so open entries with the oldest stamps fill the dropped front; 8193
  // entries drop 2049.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end());
  for (std::size_t i = 0; i < drop; ++i) entries_.erase(std::get<2>(order[i]));
}

}  // namespace vyx::mesh::node::sensing
