/*
 * Computes Reed-Solomon parity for stripes of data chunks, rebuilds lost data shards and records
 * which stripes a chunk belongs to. RsStriper collects chunks until it has k, has RsEncoder
 * compute the parity and returns the finished block; a shorter remainder leaves through finalize
 * without parity. For a rebuild, RsEncoder turns the pattern of present shards into a decode plan
 * and runs it through the same ISA-L routine that encodes. Those plans are the encoder's only
 * state that changes after construction, and a mutex guards them. StripeMembershipIndex works
 * apart from both and sees only hashes.
 */
#include "storage/blob/erasure.h"

#include <fmt/format.h>
#include <isa-l/erasure_code.h>

#include <climits>
#include <cstring>

#include "storage/blob/digest.h"
#include "storage/blob/gf256.h"

namespace vyx::blob {

namespace {

// Decode plans kept per encoder; RS(10, 4) has 1471 patterns of up to four losses.
constexpr std::size_t kDecodeCacheCap = 4096;

BlobError backend(std::string text) { return BlobError::backend(std::move(text)); }

BlobError reconstruct_fault(std::string_view what) {
  return backend(fmt::format("RS reconstruct_data failed: {}", what));
}

}  // namespace

// How to rebuild the data shards for one pattern of present slots. With k = 4, m = 2 and slots 1
// and 4 lost, `sources` is {0, 2, 3, 5} and `missing` is {1}: lost parity is not listed. The
// tables take 32 bytes per source and missing shard, here 32 * 4 * 1 = 128.
struct RsEncoder::DecodePlan {
  std::vector<int> sources;          // slot indexes of the k shards read, in slot order
  std::vector<int> missing;          // data slot indexes rebuilt
  std::vector<std::uint8_t> tables;  // ISA-L tables of the decode rows of `missing`
};

BlobResult<void> RsParams::validate() const {
  if (k == 0)
    return std::unexpected(backend("RS params: k must be >= 1; zero-data stripe is invalid"));
  if (m == 0) {
    return std::unexpected(
        backend("RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses"));
  }
  // Summed as unsigned because the total may not fit a byte: 200 + 100 must be seen as 300, not as
  // 44. The limit of 255 also bounds the fixed arrays of shard pointers and the 256-bit pattern
  // key used below.
  const unsigned total = unsigned{k} + m;
  if (total > 255) {
    return std::unexpected(backend(
        fmt::format("RS params: k + m = {} exceeds the wire-format maximum {}", total, 255)));
  }
  return {};
}

// Expands only the parity rows: the first k * k cells are the identity, which would merely copy
// the data. For RS(10, 4) that skips 100 cells and fills 32 * 10 * 4 = 1280 bytes of tables. The
// parameters must have passed validate().
RsEncoder::RsEncoder(const RsParams& params, std::vector<std::uint8_t> matrix)
    : params_(params), matrix_(std::move(matrix)) {
  const int k = params_.k, m = params_.m;
  parity_tables_.resize(static_cast<std::size_t>(32) * k * m);
  ec_init_tables(k, m, matrix_.data() + static_cast<std::size_t>(k) * k, parity_tables_.data());
}

BlobResult<std::shared_ptr<RsEncoder>> RsEncoder::create(const RsParams& params) {
  if (auto ok = params.validate(); !ok) return std::unexpected(ok.error());
  auto matrix = gf256::rs_encoding_matrix(params.k, params.m);
  if (!matrix) {
    return std::unexpected(
        backend(fmt::format("RS encoder construction failed for (k={}, m={}): {}", params.k,
                            params.m, "singular Vandermonde block")));
  }
  return std::make_shared<RsEncoder>(params, std::move(matrix->cells));
}

// Multiplication carries bits only upwards, so the closing shift folds the high half back into the
// low bits; otherwise patterns that differ only in high slots of a word would agree in the low
// bits of the hash.
std::size_t RsEncoder::PatternHash::operator()(const PatternKey& key) const noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL;
  for (auto w : key) h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

// ISA-L gets bare pointers and one length for all buffers, so every count and length is checked
// before the call. The shard count comes first because data[0] is read next; k >= 1 makes that
// element exist.
BlobResult<void> RsEncoder::encode_sep(std::span<const ByteView> data,
                                       std::span<const std::span<std::uint8_t>> parity) const {
  const std::size_t k = params_.k, m = params_.m;
  if (data.size() != k) {
    return std::unexpected(
        backend(fmt::format("RS encode: expected {} data shards, got {}", k, data.size())));
  }
  const std::size_t len = data[0].size();
  for (const auto& d : data) {
    if (d.size() != len) {
      return std::unexpected(
          backend("RS encode: all data shards must be the same length (caller is responsible for "
                  "zero-padding short chunks)"));
    }
  }
  if (len == 0) return std::unexpected(backend("RS encode: data shards must be non-empty"));
  if (parity.size() != m) {
    return std::unexpected(backend(
        fmt::format("RS encode_sep failed: expected {} parity shards, got {}", m, parity.size())));
  }
  for (const auto& p : parity) {
    if (p.size() != len) {
      return std::unexpected(
          backend("RS encode_sep failed: parity shard length differs from data"));
    }
  }
  // ISA-L takes the length as an int, so a longer shard would not survive the cast below.
  if (len > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(backend("RS encode_sep failed: shard too large"));
  }
  std::array<unsigned char*, 255> in{}, out{};
  // ISA-L takes non-const pointers but only reads the data shards.
  for (std::size_t i = 0; i < k; ++i) in[i] = const_cast<unsigned char*>(data[i].data());
  for (std::size_t i = 0; i < m; ++i) out[i] = parity[i].data();
  ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(m),
                 const_cast<unsigned char*>(parity_tables_.data()), in.data(), out.data());
  return {};
}

// Returns the cached plan for `present` or builds one, or nullptr if the matrix cannot be
// inverted. The caller must have at least k bits set, as `sources` needs k entries. The mutex is
// not held during the inversion, so two threads may build the same plan at once; the results are
// equal and emplace keeps the first.
std::shared_ptr<const RsEncoder::DecodePlan> RsEncoder::plan_for(const PatternKey& present) const {
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(present); it != cache_.end()) return it->second;
  }
  const std::size_t k = params_.k, n = std::size_t{params_.k} + params_.m;
  auto plan = std::make_shared<DecodePlan>();
  // Takes the first k present slots, so parity is read only to stand in for lost data shards.
  for (std::size_t i = 0; i < n && plan->sources.size() < k; ++i) {
    if (present[i / 64] >> (i % 64) & 1) plan->sources.push_back(static_cast<int>(i));
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (!(present[i / 64] >> (i % 64) & 1)) plan->missing.push_back(static_cast<int>(i));
  }
  // The rows of the shards read form an invertible k x k matrix (any k rows of the extended
  // Vandermonde matrix do); row i of its inverse rebuilds data shard i from them.
  gf256::Matrix sub(k, k);
  for (std::size_t r = 0; r < k; ++r) {
    std::memcpy(&sub.at(r, 0), matrix_.data() + static_cast<std::size_t>(plan->sources[r]) * k, k);
  }
  auto inverse = gf256::invert(sub);
  if (!inverse) return nullptr;
  // Only the inverse's rows for missing shards are kept, since the present data shards need no
  // computing.
  std::vector<std::uint8_t> rows(plan->missing.size() * k);
  for (std::size_t j = 0; j < plan->missing.size(); ++j) {
    std::memcpy(rows.data() + j * k, &inverse->at(static_cast<std::size_t>(plan->missing[j]), 0),
                k);
  }
  plan->tables.resize(32 * k * plan->missing.size());
  ec_init_tables(static_cast<int>(k), static_cast<int>(plan->missing.size()), rows.data(),
                 plan->tables.data());

  std::lock_guard lock(cache_mutex_);
  // Drops whichever entry the map lists first, not the oldest. A thread still decoding with that
  // plan holds its own shared_ptr, so the plan outlives its eviction.
  if (cache_.size() >= kDecodeCacheCap) cache_.erase(cache_.begin());
  cache_.emplace(present, plan);
  return plan;
}

std::size_t RsEncoder::cached_patterns() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

namespace {

// What a set of slots holds: which are present, how many, and their common length.
struct SlotSurvey {
  // Bit i % 64 of word i / 64 stands for slot i: slot 70 is bit 6 of word 1. Four words give 256
  // bits, enough for the 255 slots allowed. This array is also the key of the plan cache.
  std::array<std::uint64_t, 4> present{};
  std::size_t count = 0;
  std::size_t len = 0;
  // Set only by a missing slot below k; lost parity alone does not call for a decode.
  bool data_missing = false;
};

}  // namespace

// Wraps reconstruct_data_into: presents the slots as views, allocates one buffer per missing data
// slot and moves the buffers in once the rebuild has succeeded. On an error the slots are left as
// they were.
BlobResult<void> RsEncoder::reconstruct_data(std::span<std::optional<Bytes>> slots) const {
  const std::size_t k = params_.k, m = params_.m;
  if (slots.size() != k + m) {
    return std::unexpected(
        backend(fmt::format("RS reconstruct_data: expected {} shard slots (k={} + m={}), got {}",
                            k + m, k, m, slots.size())));
  }
  std::array<ByteView, 255> views{};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    // A present but empty shard cannot be told from a missing one among views.
    if (slots[i]->empty()) return std::unexpected(reconstruct_fault("empty shard"));
    views[i] = *slots[i];
  }
  std::vector<Bytes> rebuilt;
  rebuilt.reserve(k);  // no reallocation below: `outputs` points into these buffers
  std::vector<std::span<std::uint8_t>> outputs;
  std::size_t len = 0;
  // Takes the length of the last present shard without comparing the others; reconstruct_data_into
  // refuses shards of unequal length. With no shard present it stays 0, and the call fails for too
  // few shards.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) len = slots[i]->size();
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (!slots[i]) outputs.emplace_back(rebuilt.emplace_back(len));
  }
  if (auto ok = reconstruct_data_into(std::span(views).first(slots.size()), outputs); !ok) {
    return ok;
  }
  // The buffers were made in slot order, so the same walk over the missing slots pairs each one
  // with its own buffer.
  std::size_t j = 0;
  for (std::size_t i = 0; i < k; ++i) {
    if (!slots[i]) slots[i] = std::move(rebuilt[j++]);
  }
  return {};
}

// Surveys the slots, looks up the plan for the pattern found and decodes. The output buffers are
// written only by the last call, after every check, so a failure leaves them untouched.
BlobResult<void> RsEncoder::reconstruct_data_into(
    std::span<const ByteView> slots, std::span<const std::span<std::uint8_t>> rebuilt) const {
  const std::size_t k = params_.k, m = params_.m;
  if (slots.size() != k + m) {
    return std::unexpected(
        backend(fmt::format("RS reconstruct_data: expected {} shard slots (k={} + m={}), got {}",
                            k + m, k, m, slots.size())));
  }
  SlotSurvey survey;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].empty()) {
      survey.data_missing |= i < k;
      continue;
    }
    if (survey.count > 0 && survey.len != slots[i].size()) {
      return std::unexpected(reconstruct_fault("incorrect shard size"));
    }
    survey.len = slots[i].size();
    survey.present[i / 64] |= std::uint64_t{1} << (i % 64);
    ++survey.count;
  }
  // With nothing lost, or only parity lost, the call succeeds without looking at `rebuilt`. The
  // count is tested between the two cases, so fewer than k shards is an error. For RS(10, 4),
  // losing slots 10 to 13 succeeds here, while losing five slots fails.
  if (survey.count == slots.size()) return {};
  if (survey.count < k) return std::unexpected(reconstruct_fault("too few shards present"));
  if (!survey.data_missing) return {};
  if (survey.len > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(reconstruct_fault("shard too large"));
  }
  auto plan = plan_for(survey.present);
  if (!plan) return std::unexpected(reconstruct_fault("singular decode matrix"));
  if (rebuilt.size() != plan->missing.size()) {
    return std::unexpected(reconstruct_fault("output buffers do not match the missing shards"));
  }
  std::array<unsigned char*, 255> in{}, out{};
  // ISA-L takes non-const pointers but only reads its sources.
  for (std::size_t r = 0; r < k; ++r) {
    in[r] = const_cast<unsigned char*>(slots[static_cast<std::size_t>(plan->sources[r])].data());
  }
  // Output j receives data shard plan->missing[j], which is why `rebuilt` must follow slot order.
  for (std::size_t j = 0; j < rebuilt.size(); ++j) {
    if (rebuilt[j].size() != survey.len) {
      return std::unexpected(reconstruct_fault("output buffer length differs from the shards"));
    }
    out[j] = rebuilt[j].data();
  }
  ec_encode_data(static_cast<int>(survey.len), static_cast<int>(k),
                 static_cast<int>(rebuilt.size()), const_cast<unsigned char*>(plan->tables.data()),
                 in.data(), out.data());
  return {};
}

RsStriper::RsStriper(const RsParams& params, std::shared_ptr<const RsEncoder> encoder)
    : params_(params), encoder_(std::move(encoder)) {
  pending_.reserve(params_.k);
}

// Buffers the chunk and, on the k-th, pads, encodes and describes the stripe. The buffer is
// emptied before the encoding starts, so the next chunk opens a new stripe whatever the outcome.
BlobResult<std::optional<ClosedStripe>> RsStriper::push_chunk(Bytes bytes, const ChunkRefV3& ref) {
  if (!ref.role.is_data()) {
    return std::unexpected(backend(
        "RsStriper::push_chunk received a non-data chunk; striper only accepts Data role chunks "
        "(parity is computed internally)"));
  }
  // Counts the size stated in the reference and sticks at UINT64_MAX instead of wrapping.
  pending_bytes_ = pending_bytes_ > UINT64_MAX - ref.size ? UINT64_MAX : pending_bytes_ + ref.size;
  pending_.emplace_back(std::move(bytes), ref);
  const std::size_t k = params_.k, m = params_.m;
  if (pending_.size() < k) return std::optional<ClosedStripe>{};
  if (pending_.size() > k) {
    return std::unexpected(backend(fmt::format(
        "RS striper: stripe close expected exactly {} data shards, got {}", k, pending_.size())));
  }

  auto chunks = std::move(pending_);
  pending_.clear();
  pending_.reserve(k);
  pending_bytes_ = 0;

  // Starts at 1 because encode_sep refuses empty shards: a stripe of only empty chunks is coded as
  // single zero bytes. Chunks of 5, 3 and 5 bytes give a length of 5, and the second is extended
  // by two zero bytes.
  std::size_t shard_len = 1;
  for (const auto& c : chunks) shard_len = std::max(shard_len, c.first.size());
  // Chunks that already have the stripe's length are coded in place; short ones are copied and
  // extended with zero bytes, which a rebuild later cuts off by the chunk's own size.
  std::vector<Bytes> padded;
  // Room for k up front keeps the padded buffers from being moved while `data` views them.
  padded.reserve(k);
  std::vector<ByteView> data(k);
  for (std::size_t i = 0; i < k; ++i) {
    const Bytes& b = chunks[i].first;
    if (b.size() == shard_len) {
      data[i] = b;
    } else {
      Bytes& p = padded.emplace_back(shard_len, 0);
      std::memcpy(p.data(), b.data(), b.size());
      data[i] = p;
    }
  }
  std::vector<Bytes> parity(m, Bytes(shard_len));
  std::vector<std::span<std::uint8_t>> parity_views(parity.begin(), parity.end());
  if (auto ok = encoder_->encode_sep(data, parity_views); !ok) return std::unexpected(ok.error());

  ClosedStripe closed;
  closed.block.encoding = Encoding::reed_solomon(params_.k, params_.m);
  closed.block.chunks.reserve(k + m);
  // Data references go in first, in push order, then parity by index, matching the slot order the
  // encoder uses. Data references keep their own sizes, while parity references carry the padded
  // length.
  for (const auto& c : chunks) closed.block.chunks.push_back(c.second);
  for (std::size_t i = 0; i < m; ++i) {
    closed.block.chunks.push_back(ChunkRefV3{blake3_digest(parity[i]),
                                             static_cast<std::uint32_t>(shard_len),
                                             ChunkRole::parity(static_cast<std::uint8_t>(i))});
  }
  // Validated before the counter moves, so stripes_closed() leaves out a stripe that was refused.
  if (auto ok = closed.block.validate(); !ok) return std::unexpected(ok.error());
  ++stripes_closed_;
  closed.parity = std::move(parity);
  return std::optional<ClosedStripe>{std::move(closed)};
}

// Handles the 1 to k - 1 chunks left over. With k = 10 and 23 chunks, push_chunk closes two
// stripes and this returns a third holding 3 chunks, which stripes_closed() counts as well.
std::optional<ClosedStripe> RsStriper::finalize() && {
  if (pending_.empty()) return std::nullopt;
  ClosedStripe closed;
  closed.block.encoding = Encoding::replicated();
  for (const auto& c : pending_) closed.block.chunks.push_back(c.second);
  pending_.clear();
  pending_bytes_ = 0;
  ++stripes_closed_;
  return closed;
}

// Order matters: the same hashes in another order, or with another k, give a different id.
Hash32 StripeMembershipIndex::stripe_id(std::span<const Hash32> members, std::uint8_t k) {
  crypto::Blake3Hasher hasher;
  for (const auto& h : members) hasher.update(h);
  const std::uint8_t k_byte[1] = {k};
  hasher.update(ByteView(k_byte));
  return hasher.finalize();
}

void StripeMembershipIndex::register_stripe(std::span<const Hash32> members, std::uint8_t k) {
  if (k == 0 || members.empty()) return;
  // The insert both tests and records the id, so registering a stripe again changes neither the
  // lists nor the count.
  if (!ids_.insert(stripe_id(members, k)).second) return;
  const StripeRecord record{std::vector<Hash32>(members.begin(), members.end()), k};
  // Each member gets its own copy of the whole record, so a lookup by any one chunk yields all the
  // hashes needed to find the others.
  for (const auto& h : members) by_chunk_[h].push_back(record);
  count_ = count_ == UINT64_MAX ? count_ : count_ + 1;
}

// The span views the index's own vector, which a later register_stripe may reallocate. Finish with
// it, or copy the records, before the index can grow.
std::span<const StripeRecord> StripeMembershipIndex::stripes_of(const Hash32& chunk) const {
  auto it = by_chunk_.find(chunk);
  if (it == by_chunk_.end()) return {};
  return it->second;
}

}  // namespace vyx::blob
