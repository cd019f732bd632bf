#include "crypto/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/blake3_impl.h"
#include "crypto/secret.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vyx::crypto {

using namespace blake3_detail;

namespace blake3_detail {
namespace {

HashManyFn kernel_of(Backend backend) noexcept {
  switch (backend) {
    case Backend::kAvx512: return hash_many_avx512;
    case Backend::kAvx2: return hash_many_avx2;
    case Backend::kSse41: return hash_many_sse41;
    case Backend::kPortable: break;
  }
  return hash_many_portable;
}

Backend best_backend() noexcept {
  if (backend_supported(Backend::kAvx512)) return Backend::kAvx512;
  if (backend_supported(Backend::kAvx2)) return Backend::kAvx2;
  if (backend_supported(Backend::kSse41)) return Backend::kSse41;
  return Backend::kPortable;
}

std::atomic<Backend>& selected_backend() noexcept {
  static std::atomic<Backend> backend{best_backend()};
  return backend;
}

struct CpuFeatures {
  bool sse41 = false;
  bool avx2 = false;
  bool avx512 = false;
};

// What the CPU has and the OS saves across context switches: an instruction set whose
// registers the OS does not save (XCR0, read by XGETBV) is as good as absent.
CpuFeatures detect_features() noexcept {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
  f.sse41 = (ecx & bit_SSE4_1) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  std::uint64_t xcr0 = 0;
  if ((ecx & bit_OSXSAVE) != 0) {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (std::uint64_t{hi} << 32) | lo;
  }
  constexpr std::uint64_t kYmmState = 0x6;          // SSE and AVX state
  constexpr std::uint64_t kZmmState = 0xE0 | 0x6;   // plus opmask, upper ZMM0-15 and ZMM16-31
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return f;
  f.avx2 = f.sse41 && avx && (xcr0 & kYmmState) == kYmmState && (ebx & bit_AVX2) != 0;
  f.avx512 = f.avx2 && (xcr0 & kZmmState) == kZmmState && (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512VL) != 0;
#endif
  return f;
}

const CpuFeatures& cpu_features() noexcept {
  static const CpuFeatures features = detect_features();
  return features;
}

}  // namespace

bool backend_supported(Backend backend) noexcept {
  const CpuFeatures& f = cpu_features();
  switch (backend) {
    case Backend::kAvx512: return f.avx512;
    case Backend::kAvx2: return f.avx2;
    case Backend::kSse41: return f.sse41;
    case Backend::kPortable: return true;
  }
  return false;
}

Backend active_backend() noexcept { return selected_backend().load(std::memory_order_relaxed); }

bool force_backend(Backend backend) noexcept {
  if (!backend_supported(backend)) return false;
  selected_backend().store(backend, std::memory_order_relaxed);
  return true;
}

HashManyFn active_hash_many() noexcept { return kernel_of(active_backend()); }

}  // namespace blake3_detail

namespace {

// Subtrees of up to this many chunks are hashed wide: all their chunks, then each level of
// parents, a kernel call per group of lanes. Only the top few levels of a subtree are
// narrower than the kernel, so the larger the subtree the smaller their share; above this
// size parents are merged one by one, one per 512 KiB of input.
constexpr std::size_t kMaxSubtreeChunks = 512;

}  // namespace

// A node whose compression has not been run yet: either the chaining value of a non-root
// node, or, with the root flag, the root's output stream.
struct Blake3Hasher::Output {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  void chaining_value(std::uint8_t out[32]) const noexcept {
    std::uint32_t words[8];
    std::memcpy(words, cv, sizeof(words));
    compress_in_place(words, block, block_len, counter, flags);
    store_cv_words(words, out);
  }

  static Output parent(const std::uint8_t left_right[64], const std::uint32_t key[8], std::uint8_t flags) noexcept {
    Output o;
    std::memcpy(o.cv, key, sizeof(o.cv));
    std::memcpy(o.block, left_right, kBlockLen);
    o.block_len = kBlockLen;
    o.counter = 0;
    o.flags = flags | kParent;
    return o;
  }
};

Blake3Hasher::Blake3Hasher() noexcept : Blake3Hasher(kIv, 0) {}

Blake3Hasher::Blake3Hasher(const std::uint32_t key[8], std::uint8_t flags) noexcept : flags_(flags) {
  std::copy(key, key + 8, key_.begin());
  start_chunk(0);
}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, kBlake3KeySize> key) noexcept {
  std::uint32_t words[8];
  load_key_words(key.data(), words);
  Blake3Hasher hasher(words, kKeyedHash);
  secure_wipe({reinterpret_cast<std::uint8_t*>(words), sizeof(words)});
  return hasher;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) noexcept {
  Blake3Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(as_bytes(context));
  const Digest256 context_key = context_hasher.finalize();
  std::uint32_t words[8];
  load_key_words(context_key.data(), words);
  return Blake3Hasher(words, kDeriveKeyMaterial);
}

Blake3Hasher::~Blake3Hasher() {
  // A keyed or derived-key state is as secret as its key: wipe all of it. Plain hashing of
  // public content skips the cost.
  if ((flags_ & (kKeyedHash | kDeriveKeyMaterial)) != 0) {
    secure_wipe({reinterpret_cast<std::uint8_t*>(key_.data()), sizeof(key_)});
    secure_wipe({reinterpret_cast<std::uint8_t*>(chunk_cv_.data()), sizeof(chunk_cv_)});
    secure_wipe(block_);
    secure_wipe({cv_stack_.data(), 32 * std::size_t{stack_len_}});
  }
}

void Blake3Hasher::reset() noexcept {
  stack_len_ = 0;
  start_chunk(0);
}

void Blake3Hasher::start_chunk(std::uint64_t counter) noexcept {
  chunk_cv_ = key_;
  chunk_counter_ = counter;
  block_len_ = 0;
  blocks_compressed_ = 0;
}

void Blake3Hasher::chunk_update(const std::uint8_t* data, std::size_t size) noexcept {
  // The chunk's last block must stay buffered: only finalisation knows its flags. So a block
  // is compressed only once input beyond it is known to exist.
  if (block_len_ > 0) {
    const std::size_t take = std::min(kBlockLen - block_len_, size);
    std::memcpy(block_.data() + block_len_, data, take);
    block_len_ += static_cast<std::uint8_t>(take);
    data += take;
    size -= take;
    if (size == 0) return;
    const std::uint8_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
    compress_in_place(chunk_cv_.data(), block_.data(), kBlockLen, chunk_counter_, flags_ | start);
    ++blocks_compressed_;
    block_len_ = 0;
  }
  while (size > kBlockLen) {
    const std::uint8_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
    compress_in_place(chunk_cv_.data(), data, kBlockLen, chunk_counter_, flags_ | start);
    ++blocks_compressed_;
    data += kBlockLen;
    size -= kBlockLen;
  }
  std::memcpy(block_.data(), data, size);
  block_len_ = static_cast<std::uint8_t>(size);
}

Blake3Hasher::Output Blake3Hasher::chunk_output() const noexcept {
  Output o;
  std::memcpy(o.cv, chunk_cv_.data(), sizeof(o.cv));
  std::memcpy(o.block, block_.data(), kBlockLen);
  // Bytes past block_len_ are zero in the compressed block whatever the buffer held before.
  std::memset(o.block + block_len_, 0, kBlockLen - block_len_);
  o.block_len = block_len_;
  o.counter = chunk_counter_;
  o.flags = flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd;
  return o;
}

void Blake3Hasher::merge_stack(std::uint64_t total_chunks) noexcept {
  // The stack of the first `total_chunks` chunks, once more input is known to follow, is one
  // complete subtree per one-bit of the count.
  const auto target = static_cast<std::size_t>(std::popcount(total_chunks));
  while (stack_len_ > target) {
    std::uint8_t* left = cv_stack_.data() + 32 * (stack_len_ - 2);
    Output::parent(left, key_.data(), flags_).chaining_value(left);
    --stack_len_;
  }
}

void Blake3Hasher::push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter) noexcept {
  merge_stack(chunk_counter);
  std::memcpy(cv_stack_.data() + 32 * stack_len_, cv, 32);
  ++stack_len_;
}

void Blake3Hasher::compress_subtree(const std::uint8_t* data, std::size_t chunks, std::uint64_t counter,
                                    std::size_t keep, std::uint8_t* cvs) const noexcept {
  const HashManyFn hash_many = active_hash_many();
  const std::uint8_t* inputs[kMaxSubtreeChunks];
  alignas(64) std::uint8_t level[kMaxSubtreeChunks * 32];
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = data + i * kChunkLen;
  hash_many(inputs, chunks, kBlocksPerChunk, key_.data(), counter, true, flags_, kChunkStart, kChunkEnd, level);
  // Two adjacent chaining values are exactly one parent block. Each level overwrites the one
  // below in place: a lane group writes its parents below the blocks later groups still read.
  for (std::size_t n = chunks; n > keep; n /= 2) {
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = level + 64 * i;
    hash_many(inputs, n / 2, 1, key_.data(), 0, false, flags_ | kParent, 0, 0, level);
  }
  std::memcpy(cvs, level, 32 * keep);
}

Blake3Hasher& Blake3Hasher::update(ByteView input) noexcept {
  const std::uint8_t* data = input.data();
  std::size_t size = input.size();
  while (size > 0) {
    if (chunk_len() == kChunkLen) {
      // More input follows, so the full chunk is not the root.
      std::uint8_t cv[32];
      chunk_output().chaining_value(cv);
      push_cv(cv, chunk_counter_);
      start_chunk(chunk_counter_ + 1);
    }
    // Whole chunks straight from the input, in aligned power-of-two subtrees; a piece that ends
    // on a chunk boundary is hashed whole and finalising folds the stack alone. A subtree that
    // starts the input and is all of it so far may turn out to be the root, which is compressed
    // with its own flag: a lone first chunk stays in the chunk state, a larger subtree is
    // hashed wide all the same but pushed as its two children, the root's inputs.
    std::size_t available = 0;
    if (chunk_len() == 0) available = size / kChunkLen;
    if (chunk_counter_ == 0 && size == kChunkLen) available = 0;
    if (available > 0) {
      std::uint64_t counter = chunk_counter_;
      while (available > 0) {
        std::size_t chunks = std::bit_floor(std::min(available, kMaxSubtreeChunks));
        // A subtree must start at a multiple of its own size to be a node of the tree.
        if (counter != 0) chunks = std::min<std::size_t>(chunks, std::uint64_t{1} << std::countr_zero(counter));
        std::uint8_t cvs[64];
        if (counter == 0 && chunks * kChunkLen == size) {
          compress_subtree(data, chunks, counter, 2, cvs);
          push_cv(cvs, counter);
          push_cv(cvs + 32, counter + chunks / 2);
        } else {
          compress_subtree(data, chunks, counter, 1, cvs);
          push_cv(cvs, counter);
        }
        counter += chunks;
        data += chunks * kChunkLen;
        size -= chunks * kChunkLen;
        available -= chunks;
      }
      start_chunk(counter);
    }
    const std::size_t take = std::min(kChunkLen - chunk_len(), size);
    chunk_update(data, take);
    data += take;
    size -= take;
    // The chunk in progress now holds input, so everything before it can be merged.
    if (take > 0) merge_stack(chunk_counter_);
  }
  return *this;
}

Blake3Hasher::Output Blake3Hasher::root_output() const noexcept {
  std::size_t below = stack_len_;
  Output output;
  if (chunk_len() == 0 && stack_len_ > 0) {
    // The input ended on a chunk boundary past the first chunk: the last subtree pushed is the
    // right-most node, and the stack holds at least one more (the first chunk never goes alone).
    output = Output::parent(cv_stack_.data() + 32 * (stack_len_ - 2), key_.data(), flags_);
    below = stack_len_ - 2;
  } else {
    output = chunk_output();
  }
  for (std::size_t i = below; i-- > 0;) {
    std::uint8_t block[kBlockLen];
    std::memcpy(block, cv_stack_.data() + 32 * i, 32);
    output.chaining_value(block + 32);
    output = Output::parent(block, key_.data(), flags_);
  }
  return output;
}

Digest256 Blake3Hasher::finalize() const noexcept {
  Digest256 out{};
  finalize_xof(out);
  return out;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const noexcept {
  const Output root = root_output();
  std::uint64_t counter = seek / 64;
  std::size_t offset = static_cast<std::size_t>(seek % 64);
  std::uint8_t* dst = out.data();
  std::size_t remaining = out.size();
  while (remaining > 0) {
    std::uint8_t block[64];
    compress_xof(root.cv, root.block, root.block_len, counter, root.flags | kRoot, block);
    const std::size_t take = std::min(remaining, 64 - offset);
    std::memcpy(dst, block + offset, take);
    dst += take;
    remaining -= take;
    offset = 0;
    ++counter;
  }
}

Digest256 blake3(ByteView data) noexcept { return Blake3Hasher().update(data).finalize(); }

Digest256 blake3_keyed(std::span<const std::uint8_t, kBlake3KeySize> key, ByteView data) noexcept {
  return Blake3Hasher::keyed(key).update(data).finalize();
}

Digest256 blake3_derive_key(std::string_view context, ByteView key_material) noexcept {
  return Blake3Hasher::derive_key(context).update(key_material).finalize();
}

void blake3_xof(ByteView data, std::span<std::uint8_t> out) noexcept {
  Blake3Hasher().update(data).finalize_xof(out);
}

}  // namespace vyx::crypto
