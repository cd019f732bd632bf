#pragma once

// The in-process chain store that a program fills by hand and the executor reads. One mutex
// guards all of it; every operation holds it for its whole length (a range read copies its
// payloads under it, a shared one only takes shares of them) and calls nothing out while
// holding it. Nothing is ever removed: a chain exists from its first append on, and appending
// at a taken (origin, seq) replaces the payload (shares taken before keep the old bytes).
//
// A chain keeps its entries in seq order in blocks of consecutive entries: a range is read
// block after block rather than node after scattered node, an append after the chain's last
// seq adds to its last block, and any other insertion moves at most one block's entries.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "query/chain_reader.h"

namespace vyx::query {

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
  struct Entry {
    SeqNum seq;
    SharedPayload payload;
  };
  // The entries of one chain in seq order; every block holds at least one entry.
  class Chain {
   public:
    void insert_or_assign(SeqNum seq, SharedPayload payload);
    bool empty() const noexcept { return blocks_.empty(); }
    SeqNum last() const noexcept { return blocks_.back().back().seq; }
    const Entry* find(SeqNum seq) const noexcept;
    // Calls visit(entry) for the entries with start <= seq < end, in order; returns how many.
    template <class Visit>
    std::size_t each_in(SeqNum start, SeqNum end, Visit&& visit) const;

   private:
    // The first block whose last seq is at or after `seq` (blocks_.size() when none is).
    std::size_t block_for(SeqNum seq) const noexcept;
    std::vector<std::vector<Entry>> blocks_;
  };
  // The chain of `origin`, or null.
  const Chain* chain(std::uint64_t origin) const;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Chain> chains_;
};

}  // namespace vyx::query
