/*
 * Collects the chunks of a snapshot until each index is held, then joins them and hands the bytes
 * out once. feed stores a chunk under its origin and seq_through, and missing reads the same map
 * to tell which index ranges still have to come. The newest seq_through accepted for an origin is
 * remembered apart from the partial chunks, so a late chunk of an older snapshot is still refused
 * once the newer one was completed.
 */
#include "compute/migration/reassembler.h"

#include <cstring>

namespace vyx::compute::migration {

std::expected<std::optional<Bytes>, ReassemblyError> SnapshotReassembler::feed(std::uint64_t origin,
                                                                              std::uint64_t seq_through,
                                                                              std::uint32_t index, std::uint32_t total,
                                                                              ByteView chunk, Clock::time_point now) {
  using K = ReassemblyError::Kind;
  if (total == 0) return std::unexpected(ReassemblyError{K::ZeroTotalChunks});
  if (total > MAX_TOTAL_CHUNKS) return std::unexpected(ReassemblyError{K::TotalChunksTooLarge, total});
  if (index >= total) return std::unexpected(ReassemblyError{K::ChunkIndexOutOfRange, index, total});

  // This can drop the very reassembly the chunk belongs to. The chunk then begins an empty one,
  // and the earlier chunks have to be sent again.
  std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.last_update >= kStaleAfter; });

  if (chunk.empty() || chunk.size() > MAX_SNAPSHOT_CHUNK_SIZE) {
    return std::unexpected(ReassemblyError{K::ChunkTooLarge, chunk.size()});
  }
  // With 12 as the latest seq_through, a chunk of 11 is refused, one of 12 joins its reassembly,
  // and one of 13 erases the partial 12 and becomes the latest.
  auto latest = latest_seq_through_.find(origin);
  if (latest != latest_seq_through_.end() && seq_through < latest->second) {
    return std::unexpected(ReassemblyError{K::StaleSeqThrough, seq_through, latest->second});
  }
  if (latest == latest_seq_through_.end() || seq_through > latest->second) {
    std::erase_if(pending_, [&](const auto& kv) { return kv.first.first == origin && kv.first.second != seq_through; });
    latest_seq_through_[origin] = seq_through;
  }

  const auto key = std::make_pair(origin, seq_through);
  // A one-chunk snapshot is complete on arrival and is returned without being stored. If chunks of
  // the same seq_through are held under another total, it is refused and they stay.
  if (total == 1) {
    auto it = pending_.find(key);
    if (it != pending_.end() && it->second.total_chunks != 1) {
      return std::unexpected(ReassemblyError{K::TotalChunksMismatch, 1, it->second.total_chunks});
    }
    if (it != pending_.end()) pending_.erase(it);
    return Bytes(chunk.begin(), chunk.end());
  }

  auto [it, created] = pending_.try_emplace(key, State{now, {}, 0, total});
  State& state = it->second;
  if (state.total_chunks != total) {
    const std::uint32_t expected = state.total_chunks;
    if (created) pending_.erase(it);
    return std::unexpected(ReassemblyError{K::TotalChunksMismatch, total, expected});
  }
  auto existing = state.chunks.find(index);
  const std::size_t old = existing == state.chunks.end() ? 0 : existing->second.size();
  // The bytes being replaced are taken off first, so a repeated chunk is not counted twice: 900
  // held, with an old chunk of 300 and a new one of 400, gives 1000.
  const std::size_t after = state.pending_bytes - old + chunk.size();
  if (after > kMaxReassemblyBytes) {
    return std::unexpected(ReassemblyError{K::TooManyPendingBytes, state.pending_bytes, chunk.size(), kMaxReassemblyBytes});
  }
  state.chunks.insert_or_assign(index, SharedBytes::copy_of(chunk));
  state.pending_bytes = after;
  state.last_update = now;
  // Keys are distinct and below the total, so an equal count means that no index is missing.
  if (state.chunks.size() != state.total_chunks) return std::optional<Bytes>{};

  Bytes whole;
  whole.reserve(state.pending_bytes);
  // The map iterates by ascending index, which puts the bytes in order whatever order the chunks
  // came in.
  for (const auto& [_, c] : state.chunks) whole.insert(whole.end(), c.data(), c.data() + c.size());
  pending_.erase(it);
  return std::optional<Bytes>(std::move(whole));
}

std::vector<msg::ChunkRange> SnapshotReassembler::missing(std::uint64_t daemon_origin, std::uint64_t seq_through,
                                                           std::uint32_t total_chunks, std::size_t max_ranges) const {
  std::vector<msg::ChunkRange> out;
  if (total_chunks == 0 || max_ranges == 0) return out;
  const auto it = pending_.find({daemon_origin, seq_through});
  if (it == pending_.end() || it->second.total_chunks != total_chunks) {
    out.push_back({0, total_chunks});
    return out;
  }
  // With a total of 10 and chunks 2, 3 and 7 held, the ranges (first index, count) are {0, 2}, {4,
  // 3} and, after the loop, {8, 2}.
  std::uint32_t next = 0;  // the lowest index not yet looked at
  for (const auto& [index, bytes] : it->second.chunks) {
    if (index > next) {
      out.push_back({next, index - next});
      if (out.size() == max_ranges) return out;
    }
    next = index + 1;
  }
  if (next < total_chunks) out.push_back({next, total_chunks - next});
  return out;
}

}  // namespace vyx::compute::migration
