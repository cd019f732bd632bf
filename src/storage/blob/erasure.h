#pragma once

// Reed-Solomon striping of tree chunks. Every stripe of k data chunks carries m parity chunks,
// so any m lost chunks of a stripe can be rebuilt from the others. The code is fixed across
// nodes (parity written by one node rebuilds data on another): GF(2^8) with polynomial 0x11D,
// encoding matrix = the (k + m) x k Vandermonde matrix times the inverse of its top k x k block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "storage/blob/error.h"
#include "storage/blob/tree.h"

namespace vyx::blob {

struct RsParams {
  std::uint8_t k = 10;  // data chunks per stripe
  std::uint8_t m = 4;   // parity chunks per stripe

  static constexpr RsParams production() { return {10, 4}; }
  // 1 <= k, 1 <= m, k + m <= 255; failures are Backend errors.
  BlobResult<void> validate() const;
  bool operator==(const RsParams&) const = default;
};

// The coder for one RsParams. Shared by concurrent store and repair operations: the matrices are
// immutable and the cache of decode matrices (one per pattern of present shards) has its own
// mutex.
class RsEncoder {
 public:
  static BlobResult<std::shared_ptr<RsEncoder>> create(const RsParams& params);

  const RsParams& params() const noexcept { return params_; }
  // The (k + m) x k encoding matrix, row-major: the identity on top, parity rows below.
  std::span<const std::uint8_t> encoding_matrix() const noexcept { return matrix_; }

  // Computes the m parity shards of k data shards of one common, non-zero length into `parity`
  // (m buffers of that length, written in place).
  BlobResult<void> encode_sep(std::span<const ByteView> data,
                              std::span<const std::span<std::uint8_t>> parity) const;

  // `slots` holds k + m shards, data first, each present or empty. Fills every missing data
  // slot with a new buffer of the common length; missing parity slots stay empty and present
  // slots are never modified. Needs at least k present shards of one non-zero length.
  BlobResult<void> reconstruct_data(std::span<std::optional<Bytes>> slots) const;

  // The same rebuild without allocating, for repair loops that reuse their buffers: `slots`
  // holds k + m views, an empty view standing for a missing shard, and `rebuilt` one buffer of
  // the common length per missing data slot, in slot order.
  BlobResult<void> reconstruct_data_into(std::span<const ByteView> slots,
                                         std::span<const std::span<std::uint8_t>> rebuilt) const;

  // Decode matrices currently cached (for tests and metrics).
  std::size_t cached_patterns() const;

  // Built by create(), which validates the parameters and makes the matrix.
  RsEncoder(const RsParams& params, std::vector<std::uint8_t> matrix);

 private:
  struct DecodePlan;
  using PatternKey = std::array<std::uint64_t, 4>;
  struct PatternHash {
    std::size_t operator()(const PatternKey& k) const noexcept;
  };

  std::shared_ptr<const DecodePlan> plan_for(const PatternKey& present) const;

  RsParams params_;
  std::vector<std::uint8_t> matrix_;
  std::vector<std::uint8_t> parity_tables_;  // ISA-L expanded tables of the m parity rows
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<PatternKey, std::shared_ptr<const DecodePlan>, PatternHash> cache_;
};

// What the striper hands back for a closed stripe: the block and, for a Reed-Solomon stripe,
// its m parity shards in parity order (none for the final partial stripe).
struct ClosedStripe {
  StripeBlock block;
  std::vector<Bytes> parity;
};

// Turns a stream of data chunks into closed stripes with parity. One striper per stored
// stream, used from one task. The caller stores each data chunk before pushing it.
class RsStriper {
 public:
  RsStriper(const RsParams& params, std::shared_ptr<const RsEncoder> encoder);

  // A ClosedStripe when `chunk` completes a stripe of k. A chunk whose role is not Data is
  // refused and leaves the striper unchanged.
  BlobResult<std::optional<ClosedStripe>> push_chunk(Bytes bytes, const ChunkRefV3& ref);

  // The final partial stripe as a Replicated block without parity, or nothing.
  std::optional<ClosedStripe> finalize() &&;

  std::uint64_t pending_bytes() const noexcept { return pending_bytes_; }
  std::uint64_t stripes_closed() const noexcept { return stripes_closed_; }

 private:
  RsParams params_;
  std::shared_ptr<const RsEncoder> encoder_;
  std::vector<std::pair<Bytes, ChunkRefV3>> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::uint64_t stripes_closed_ = 0;
};

// The members of one stripe in block order (data, then parity) and its k.
struct StripeRecord {
  std::vector<Hash32> members;
  std::uint8_t k = 0;
  bool operator==(const StripeRecord&) const = default;
};

// Which stripes each chunk belongs to. Only grows. Not synchronised: the store keeps it behind
// its own mutex.
class StripeMembershipIndex {
 public:
  // Records a Reed-Solomon stripe once (k = 0 or no members: nothing).
  void register_stripe(std::span<const Hash32> members, std::uint8_t k);

  // The stripes `chunk` belongs to (empty when none).
  std::span<const StripeRecord> stripes_of(const Hash32& chunk) const;
  std::uint64_t stripe_count() const noexcept { return count_; }

  // The id of a stripe: BLAKE3 of the member hashes in order, then the byte k.
  static Hash32 stripe_id(std::span<const Hash32> members, std::uint8_t k);

 private:
  std::unordered_map<Hash32, std::vector<StripeRecord>, Hash32Hash> by_chunk_;
  std::unordered_set<Hash32, Hash32Hash> ids_;
  std::uint64_t count_ = 0;
};

}  // namespace vyx::blob
