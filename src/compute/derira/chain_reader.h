#pragma once

// How the executor reads chains. A chain is the payloads one origin wrote, each at a sequence
// number. Every operation may be called from several threads at once and behaves as one atomic
// step; none fails: a missing chain or position is an empty result.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "compute/derira/query.h"
#include "core/bytes.h"

namespace vyx::derira {

class ChainReader {
 public:
  virtual ~ChainReader() = default;

  // The greatest sequence number stored for the chain, or none when there is none.
  virtual std::optional<SeqNum> latest_seq(std::uint64_t origin) const = 0;
  // A copy of the payload at (origin, seq), or none.
  virtual std::optional<Bytes> read_one(std::uint64_t origin, SeqNum seq) const = 0;
  // Copies of the entries with start <= seq < end, in ascending seq order.
  virtual std::vector<std::pair<SeqNum, Bytes>> read_range(std::uint64_t origin, SeqNum start,
                                                           SeqNum end) const = 0;
};

}  // namespace vyx::derira
