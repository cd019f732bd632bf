#pragma once

// The in-process chain store that a program fills by hand and the executor reads. One mutex
// guards all of it; every operation holds it for its whole length (a range read copies its
// payloads under it, a shared one only takes shares of them) and calls nothing out while
// holding it. Nothing is ever removed: a chain exists from its first append on, and appending
// at a taken (origin, seq) replaces the payload (shares taken before keep the old bytes).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "compute/derira/chain_reader.h"

namespace vyx::derira {

class InMemoryStore final : public ChainReader {
 public:
  void append(std::uint64_t origin, SeqNum seq, Bytes payload);
  // The number of chains (distinct origins).
  std::size_t chain_count() const;

  std::optional<SeqNum> latest_seq(std::uint64_t origin) const override;
  std::optional<Bytes> read_one(std::uint64_t origin, SeqNum seq) const override;
  // A start past the end reads nothing.
  std::vector<std::pair<SeqNum, Bytes>> read_range(std::uint64_t origin, SeqNum start,
                                                   SeqNum end) const override;
  std::vector<std::pair<SeqNum, SharedPayload>> share_range(std::uint64_t origin, SeqNum start,
                                                            SeqNum end) const override;

 private:
  using Chain = std::map<SeqNum, SharedPayload>;
  // Calls visit(seq, payload) under the lock for the entries with start <= seq < end.
  template <class Visit>
  void each_in_range(std::uint64_t origin, SeqNum start, SeqNum end, Visit&& visit) const;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Chain> chains_;
};

}  // namespace vyx::derira
