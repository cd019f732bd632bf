// Rebuilds a chunked snapshot on the target. One reassembler per daemon origin, used under its
// owner's mutex. Chunks may come in any order and a repeated index replaces the earlier bytes;
// a newer seq_through of the origin supersedes older partial reassemblies, and a reassembly
// idle for 300 s is dropped when the next chunk of the origin is fed. At most 64 MiB of chunk
// payload is held per reassembly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "compute/migration/error.h"
#include "compute/migration/wire.h"

namespace vyx::compute::migration {

class SnapshotReassembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kStaleAfter{300};

  // The complete snapshot bytes, nothing while chunks are missing, or the refusal (which drops
  // the offered chunk only).
  std::expected<std::optional<Bytes>, ReassemblyError> feed(std::uint64_t daemon_origin, std::uint64_t seq_through,
                                                            std::uint32_t chunk_index, std::uint32_t total_chunks,
                                                            ByteView chunk, Clock::time_point now = Clock::now());

  std::size_t pending_count() const noexcept { return pending_.size(); }

  // The chunk indices of the snapshot (daemon_origin, seq_through) of `total_chunks` not held,
  // as at most `max_ranges` ranges from the lowest: all of them when none is held or the
  // reassembly holds another total.
  std::vector<msg::ChunkRange> missing(std::uint64_t daemon_origin, std::uint64_t seq_through,
                                       std::uint32_t total_chunks, std::size_t max_ranges) const;

 private:
  struct State {
    Clock::time_point last_update;
    std::map<std::uint32_t, SharedBytes> chunks;
    std::size_t pending_bytes = 0;
    std::uint32_t total_chunks = 0;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, State> pending_;
  std::map<std::uint64_t, std::uint64_t> latest_seq_through_;
};

}  // namespace vyx::compute::migration
