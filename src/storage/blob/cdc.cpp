#include "storage/blob/cdc.h"

#include <fmt/format.h>

#include <cmath>

#include "storage/blob/cdc_tables.h"

namespace vyx::blob {

namespace {

// The gear table shifted left by one bit: FastCDC 2020 rolls two bytes per step, the first one
// through this copy.
constexpr std::array<std::uint64_t, 256> make_gear_ls() {
  std::array<std::uint64_t, 256> out{};
  for (std::size_t i = 0; i < 256; ++i) out[i] = cdc_tables::kGear[i] << 1;
  return out;
}
constexpr std::array<std::uint64_t, 256> kGearLs = make_gear_ls();

// Normalisation level 2: two bits stricter below the average, two bits looser above it.
constexpr int kNormalisation = 2;

}  // namespace

BlobResult<void> CdcParams::validate() const {
  if (min < kMinLow || min > kMinHigh) {
    return std::unexpected(BlobError::backend(
        fmt::format("CDC params: min {} outside [{}, {}]", min, kMinLow, kMinHigh)));
  }
  if (avg < kAvgLow || avg > kAvgHigh) {
    return std::unexpected(BlobError::backend(
        fmt::format("CDC params: avg {} outside [{}, {}]", avg, kAvgLow, kAvgHigh)));
  }
  if (max < kMaxLow || max > kMaxHigh) {
    return std::unexpected(BlobError::backend(
        fmt::format("CDC params: max {} outside [{}, {}]", max, kMaxLow, kMaxHigh)));
  }
  if (!(min < avg && avg < max)) {
    return std::unexpected(BlobError::backend(fmt::format(
        "CDC params: must hold min < avg < max; got min={} avg={} max={}", min, avg, max)));
  }
  return {};
}

FastCdc::FastCdc(const CdcParams& params) noexcept : params_(params) {
  // avg lies in [256, 4 MiB], so bits is 8..22 and both masks exist in the table.
  const int bits = static_cast<int>(std::lround(std::log2(static_cast<double>(params.avg))));
  mask_s_ = cdc_tables::kMasks[static_cast<std::size_t>(bits + kNormalisation)];
  mask_l_ = cdc_tables::kMasks[static_cast<std::size_t>(bits - kNormalisation)];
  mask_s_ls_ = mask_s_ << 1;
  mask_l_ls_ = mask_l_ << 1;
}

std::size_t FastCdc::cut_from(ByteView data, ScanState& state) const noexcept {
  std::size_t remaining = data.size();
  const std::size_t min_size = params_.min;
  if (remaining <= min_size) return remaining;
  std::size_t center = params_.avg;
  if (remaining > params_.max) {
    remaining = params_.max;
  } else if (remaining < center) {
    center = remaining;
  }
  const std::uint8_t* src = data.data();
  const bool fresh = state.index == SIZE_MAX;
  std::size_t index = fresh ? min_size / 2 : state.index;
  std::uint64_t hash = fresh ? 0 : state.hash;
  // Stricter mask up to the average size, looser beyond: this normalises the chunk sizes.
  for (; index < center / 2; ++index) {
    const std::size_t a = index * 2;
    hash = (hash << 2) + kGearLs[src[a]];
    if ((hash & mask_s_ls_) == 0) return a;
    hash += cdc_tables::kGear[src[a + 1]];
    if ((hash & mask_s_) == 0) return a + 1;
  }
  for (; index < remaining / 2; ++index) {
    const std::size_t a = index * 2;
    hash = (hash << 2) + kGearLs[src[a]];
    if ((hash & mask_l_ls_) == 0) return a;
    hash += cdc_tables::kGear[src[a + 1]];
    if ((hash & mask_l_) == 0) return a + 1;
  }
  state.index = index;
  state.hash = hash;
  return remaining;
}

std::vector<std::size_t> cdc_chunk_lengths(ByteView data, const CdcParams& params) {
  const FastCdc cdc(params);
  std::vector<std::size_t> out;
  while (!data.empty()) {
    const std::size_t n = cdc.cut(data);
    out.push_back(n);
    data = data.subspan(n);
  }
  return out;
}

CdcStreamChunker::CdcStreamChunker(const CdcParams& params) : cdc_(params) {
  buffer_.reserve(params.max);
}

BlobResult<CdcStreamChunker> CdcStreamChunker::create(const CdcParams& params) {
  if (auto ok = params.validate(); !ok) return std::unexpected(ok.error());
  return CdcStreamChunker(params);
}

void CdcStreamChunker::append(ByteView piece) {
  if (head_ > 0) {
    // Drop the released prefix before growing; what remains is less than one maximal chunk
    // plus the previous piece, so the move stays small next to the hashing of the chunks.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), piece.begin(), piece.end());
}

std::optional<ByteView> CdcStreamChunker::try_next_chunk() {
  const std::size_t len = buffered();
  if (len == 0) return std::nullopt;
  const auto& p = cdc_.params();
  if (unsafe_len_) {
    const std::size_t l = *unsafe_len_;
    const std::size_t needed = l > SIZE_MAX - p.min ? SIZE_MAX : l + p.min;
    // Fewer than `min` new bytes cannot move the answer of the last scan.
    if (len < needed && len < p.max) return std::nullopt;
  }
  ++scans_;
  const ByteView pending(buffer_.data() + head_, len);
  const std::size_t v = cdc_.cut_from(pending, scan_);
  if (v == p.max || v < len) {
    unsafe_len_.reset();
    scan_ = {};
    head_ += v;
    return pending.first(v);
  }
  // The cut lies where the buffered bytes end, which may only be where the data stopped.
  unsafe_len_ = len;
  return std::nullopt;
}

std::vector<Bytes> CdcStreamChunker::finalize() && {
  std::vector<Bytes> out;
  ByteView rest(buffer_.data() + head_, buffered());
  while (!rest.empty()) {
    const std::size_t v = cdc_.cut_from(rest, scan_);
    scan_ = {};
    out.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(v));
    rest = rest.subspan(v);
  }
  buffer_.clear();
  head_ = 0;
  return out;
}

}  // namespace vyx::blob
