#pragma once

// How the executor reads chains. A chain is the payloads one origin wrote, each at a sequence
// number. Every operation may be called from several threads at once and behaves as one atomic
// step; none fails: a missing chain or position is an empty result.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "query/query.h"

namespace vyx::query {

// Payload bytes that the reader and its callers share; nobody changes them.
using SharedPayload = std::shared_ptr<const Bytes>;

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
  // read_range's entries without copying the payloads a reader keeps shared; by default
  // read_range's copies, each in its own share.
  virtual std::vector<std::pair<SeqNum, SharedPayload>> share_range(std::uint64_t origin,
                                                                    SeqNum start,
                                                                    SeqNum end) const {
    auto entries = read_range(origin, start, end);
    std::vector<std::pair<SeqNum, SharedPayload>> out;
    out.reserve(entries.size());
    for (auto& [seq, payload] : entries) {
      out.emplace_back(seq, std::make_shared<const Bytes>(std::move(payload)));
    }
    return out;
  }
};

}  // namespace vyx::query
