#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "storage/blob/error.h"

namespace vyx::blob {

// Bounds of content-defined chunks, in bytes: the smallest chunk (but the last of a stream), the
// target average and the largest. Every CDC-stored blob of a cluster uses `production()`, so that
// equal content cuts the same way on every node and its chunks deduplicate.
struct CdcParams {
  std::uint32_t min = 0;
  std::uint32_t avg = 0;
  std::uint32_t max = 0;

  static constexpr std::uint32_t kMinLow = 64, kMinHigh = 1048576;
  static constexpr std::uint32_t kAvgLow = 256, kAvgHigh = 4194304;
  static constexpr std::uint32_t kMaxLow = 1024, kMaxHigh = 16777216;

  static constexpr CdcParams production() { return {1048576, 4194304, 16777216}; }

  // Each bound within its range and min < avg < max; failures are Backend errors.
  BlobResult<void> validate() const;

  bool operator==(const CdcParams&) const = default;
};

// FastCDC (2020) with normalised chunking at level 2 and the standard gear table. The cut
// points are part of the storage format: two nodes cutting the same bytes must agree.
// Built from parameters that passed `validate()`.
class FastCdc {
 public:
  explicit FastCdc(const CdcParams& params) noexcept;

  // Length of the first chunk of `data`, which starts at a chunk boundary: all of `data` when it
  // is no longer than `min` or holds no cut point, and never more than `max`.
  std::size_t cut(ByteView data) const noexcept {
    ScanState fresh;
    return cut_from(data, fresh);
  }

  // Where a search that found no cut stopped. A later search over the same bytes followed by
  // more goes on from there instead of starting again, with the same result as a fresh search:
  // the masks of the positions already examined do not depend on how many bytes follow.
  struct ScanState {
    std::size_t index = SIZE_MAX;  // next pair of bytes to examine; SIZE_MAX: nothing examined
    std::uint64_t hash = 0;
  };
  // `cut` that resumes from `state` and, when no cut is found, leaves it where it stopped.
  std::size_t cut_from(ByteView data, ScanState& state) const noexcept;

  const CdcParams& params() const noexcept { return params_; }

 private:
  CdcParams params_;
  std::uint64_t mask_s_, mask_l_, mask_s_ls_, mask_l_ls_;
};

// The chunk lengths of `data` cut whole, in order (empty for empty input).
std::vector<std::size_t> cdc_chunk_lengths(ByteView data, const CdcParams& params);

// Cuts a stream that arrives in pieces exactly as FastCdc cuts the whole stream at once: a chunk
// is released only when its end is a genuine cut or `max`, never where the buffered data merely
// stops. One chunker serves one stream and one task.
class CdcStreamChunker {
 public:
  static BlobResult<CdcStreamChunker> create(const CdcParams& params);

  // Appends the next piece of the stream.
  void append(ByteView piece);

  // The next released chunk, or nothing until more bytes arrive. The view points into the
  // chunker and stays valid until the next call on it.
  std::optional<ByteView> try_next_chunk();

  // The remaining chunks at the end of the stream, in order; the last may be shorter than `min`.
  std::vector<Bytes> finalize() &&;

  // Bytes appended but not yet released.
  std::size_t buffered() const noexcept { return buffer_.size() - head_; }
  // How many times the buffered bytes were searched for a cut (a trickle of small pieces must not
  // rescan the same bytes each time).
  std::uint64_t scan_count() const noexcept { return scans_; }

 private:
  explicit CdcStreamChunker(const CdcParams& params);

  FastCdc cdc_;
  Bytes buffer_;
  std::size_t head_ = 0;  // bytes before head_ were released already
  // Buffered length at the last scan that found no safe cut; cleared by every released chunk.
  std::optional<std::size_t> unsafe_len_;
  FastCdc::ScanState scan_;  // progress of the search for the cut that ends the next chunk
  std::uint64_t scans_ = 0;
};

}  // namespace vyx::blob
