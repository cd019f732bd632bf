#include "crypto/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/blake3_impl.h"
#include "test_util.h"

namespace vyx::crypto {
namespace {

using blake3_detail::Backend;
using test::pattern;
using test::to_hex;

// The lengths that cross every boundary of the tree: one block, one chunk, two, three and four
// chunks, one 16-lane batch of chunks and a byte either side, a 31-chunk run that needs
// subtrees of several sizes, the largest subtree hashed in one pass as the whole input, a long
// unaligned tail, and several MiB that are no whole number of 16-chunk batches (so every kernel
// also takes its remainder path).
constexpr std::size_t kLengths[] = {0,      1,      1023,        1024,      1025,      2048,
                                    2049,   3072,   4096,        16383,     16384,     16385,
                                    31744,  102400, 524288,      1048576 + 7, (5u << 20) + 7 * 1024 + 3};
constexpr std::string_view kKey = "whats the Elvish word for friend";
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

std::span<const std::uint8_t, 32> key_bytes() { return as_bytes(kKey).first<32>(); }

std::vector<Backend> supported_backends() {
  std::vector<Backend> out;
  for (const Backend b : {Backend::kPortable, Backend::kSse41, Backend::kAvx2, Backend::kAvx512}) {
    if (blake3_detail::backend_supported(b)) out.push_back(b);
  }
  return out;
}

const char* name(Backend b) {
  switch (b) {
    case Backend::kPortable: return "portable";
    case Backend::kSse41: return "sse4.1";
    case Backend::kAvx2: return "avx2";
    case Backend::kAvx512: return "avx512";
  }
  return "?";
}

// Restores the CPU's best kernel when a test that pinned another one ends.
class PinnedBackend {
 public:
  explicit PinnedBackend(Backend b) : previous_(blake3_detail::active_backend()) {
    EXPECT_TRUE(blake3_detail::force_backend(b));
  }
  ~PinnedBackend() { blake3_detail::force_backend(previous_); }

 private:
  Backend previous_;
};

// Writes one file per length and asks b3sum, an independent implementation, for the digests.
class Blake3AgainstB3sum : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v b3sum > /dev/null 2>&1") != 0) return;
    available_ = true;
    dir_ = new test::TempDir();
    for (const std::size_t len : kLengths) {
      std::ofstream out(file(len), std::ios::binary);
      const Bytes data = pattern(len);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::ofstream(dir_->path() / "key", std::ios::binary) << kKey;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum); BLAKE3 oracle tests skipped";
  }

  static std::string file(std::size_t len) { return (dir_->path() / ("in-" + std::to_string(len))).string(); }

  // One b3sum run over all files; one hex digest per length, in kLengths order.
  static std::vector<std::string> b3sum(const std::string& options) {
    std::string command = "b3sum --no-names --num-threads 1 " + options;
    for (const std::size_t len : kLengths) command += " " + file(len);
    command += " < " + (dir_->path() / "key").string();
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return lines;
    char buf[1024];
    while (std::fgets(buf, sizeof(buf), pipe) != nullptr) {
      std::string line(buf);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines.push_back(line);
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    EXPECT_EQ(lines.size(), std::size(kLengths)) << command;
    lines.resize(std::size(kLengths));
    return lines;
  }

  static inline bool available_ = false;
  static inline test::TempDir* dir_ = nullptr;
};

TEST_F(Blake3AgainstB3sum, HashKeyedDeriveKeyAndXofAgreeOnEveryKernel) {
  const auto plain = b3sum("");
  const auto keyed = b3sum("--keyed");
  const auto derived = b3sum("--derive-key '" + std::string(kContext) + "'");
  const auto xof = b3sum("--length 131");
  for (const Backend backend : supported_backends()) {
    PinnedBackend pin(backend);
    for (std::size_t i = 0; i < std::size(kLengths); ++i) {
      const Bytes data = pattern(kLengths[i]);
      const std::string where = std::string(name(backend)) + " length " + std::to_string(kLengths[i]);
      EXPECT_EQ(to_hex(blake3(data)), plain[i]) << where;
      EXPECT_EQ(to_hex(blake3_keyed(key_bytes(), data)), keyed[i]) << where;
      EXPECT_EQ(to_hex(blake3_derive_key(kContext, data)), derived[i]) << where;
      Bytes out(131);
      blake3_xof(data, out);
      EXPECT_EQ(to_hex(out), xof[i]) << where;
    }
  }
}

TEST(Blake3, AnySplitOfTheInputGivesTheSameDigest) {
  // Odd piece sizes leave the chunk in progress partly filled and the subtree runs unaligned.
  std::mt19937 rng(12345);
  const Bytes data = pattern(1048576 + 7);
  const Digest256 whole = blake3(data);
  const Digest256 keyed_whole = blake3_keyed(key_bytes(), data);
  const std::size_t fixed_steps[] = {1, 63, 64, 65, 1023, 1024, 1025, 4097, 33 * 1024 + 1};
  for (const std::size_t step : fixed_steps) {
    Blake3Hasher hasher;
    for (std::size_t pos = 0; pos < data.size(); pos += step) {
      hasher.update(ByteView(data).subspan(pos, std::min(step, data.size() - pos)));
    }
    EXPECT_EQ(hasher.finalize(), whole) << "step " << step;
  }
  for (int round = 0; round < 8; ++round) {
    Blake3Hasher hasher = Blake3Hasher::keyed(key_bytes());
    for (std::size_t pos = 0; pos < data.size();) {
      const std::size_t step = std::min<std::size_t>(rng() % 70000, data.size() - pos);
      hasher.update(ByteView(data).subspan(pos, step));
      pos += step;
    }
    EXPECT_EQ(hasher.finalize(), keyed_whole) << "round " << round;
  }
}

blake3_detail::HashManyFn kernel(Backend b) {
  switch (b) {
    case Backend::kPortable: return blake3_detail::hash_many_portable;
    case Backend::kSse41: return blake3_detail::hash_many_sse41;
    case Backend::kAvx2: return blake3_detail::hash_many_avx2;
    case Backend::kAvx512: return blake3_detail::hash_many_avx512;
  }
  return nullptr;
}

TEST(Blake3, EveryKernelMatchesThePortableOneForEveryLaneCount) {
  // Counts up to 40 cover whole lane groups and each remainder of every kernel; counters just
  // below 2^32 make lanes carry into the counter's high word part-way through a group.
  std::mt19937 rng(7);
  Bytes data(48 * 1024 + 64);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::uint32_t key[8];
  blake3_detail::load_key_words(key_bytes().data(), key);
  struct Shape {
    std::size_t blocks;
    std::uint8_t flags, start, end;
  };
  const Shape shapes[] = {{blake3_detail::kBlocksPerChunk, blake3_detail::kKeyedHash, blake3_detail::kChunkStart,
                           blake3_detail::kChunkEnd},
                          {1, blake3_detail::kParent, 0, 0},
                          {3, 0, blake3_detail::kChunkStart, blake3_detail::kChunkEnd}};
  const std::uint64_t counters[] = {0, 0xFFFFFFFFull - 5, 0x1234FFFFFFF0ull};
  for (const Backend backend : supported_backends()) {
    for (const Shape& shape : shapes) {
      for (std::size_t count = 0; count <= 40; ++count) {
        // Inputs at odd addresses and odd strides, so none is aligned and none is contiguous.
        std::vector<const std::uint8_t*> inputs(count);
        for (std::size_t i = 0; i < count; ++i) inputs[i] = data.data() + 3 + i * (shape.blocks * 64 + 5) % 40000;
        for (const std::uint64_t counter : counters) {
          for (const bool increment : {true, false}) {
            Bytes want(count * 32 + 32, 0xEE);
            Bytes got(count * 32 + 32, 0xEE);
            blake3_detail::hash_many_portable(inputs.data(), count, shape.blocks, key, counter, increment,
                                              shape.flags, shape.start, shape.end, want.data());
            kernel(backend)(inputs.data(), count, shape.blocks, key, counter, increment, shape.flags, shape.start,
                            shape.end, got.data());
            // The bytes past the last output are the kernel's to leave alone.
            EXPECT_EQ(to_hex(got), to_hex(want)) << name(backend) << " blocks " << shape.blocks << " count " << count
                                                 << " counter " << counter << " increment " << increment;
          }
        }
      }
    }
  }
}

TEST(Blake3, PiecesEndingOnChunkBoundariesGiveTheSameDigest) {
  // Every update ends on a chunk boundary, so the hasher is left with an empty chunk and the
  // last subtree not yet merged; totals that are powers of two make that subtree half the tree.
  const std::size_t totals[] = {2048, 3072, 16384, 17408, std::size_t{4} << 20, (std::size_t{3} << 20) + 16384};
  const std::size_t pieces[] = {1024, 2048, 16384, std::size_t{1} << 20};
  for (const Backend backend : supported_backends()) {
    PinnedBackend pin(backend);
    for (const std::size_t total : totals) {
      const Bytes data = pattern(total);
      const Digest256 plain = blake3(data);
      const Digest256 keyed = blake3_keyed(key_bytes(), data);
      Bytes xof_want(100);
      blake3_xof(data, xof_want);
      for (const std::size_t piece : pieces) {
        if (total % piece != 0) continue;
        Blake3Hasher hasher;
        Blake3Hasher keyed_hasher = Blake3Hasher::keyed(key_bytes());
        for (std::size_t pos = 0; pos < total; pos += piece) {
          hasher.update(ByteView(data).subspan(pos, piece));
          keyed_hasher.update(ByteView(data).subspan(pos, piece));
        }
        const std::string where =
            std::string(name(backend)) + " total " + std::to_string(total) + " piece " + std::to_string(piece);
        EXPECT_EQ(hasher.finalize(), plain) << where;
        EXPECT_EQ(keyed_hasher.finalize(), keyed) << where;
        Bytes xof(100);
        hasher.finalize_xof(xof);
        EXPECT_EQ(xof, xof_want) << where;
        // More input after a boundary: the held subtree is merged as usual.
        Blake3Hasher more = hasher;
        more.update(as_bytes("x"));
        Bytes longer = data;
        longer.push_back('x');
        EXPECT_EQ(more.finalize(), blake3(longer)) << where;
      }
    }
  }
}

TEST(Blake3, KernelsAgreeOnUnalignedInput) {
  // Input that starts at an odd address, hashed by each kernel in all three modes.
  std::mt19937 rng(99);
  Bytes buffer(3 * 1048576 + 1001);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
  const ByteView data = ByteView(buffer).subspan(3);
  std::vector<std::string> results;
  for (const Backend backend : supported_backends()) {
    PinnedBackend pin(backend);
    results.push_back(to_hex(blake3(data)) + to_hex(blake3_keyed(key_bytes(), data)) +
                      to_hex(blake3_derive_key(kContext, data)));
  }
  for (const auto& r : results) EXPECT_EQ(r, results.front());
}

TEST(Blake3, FinalizeDoesNotConsumeAndXofSeeksWithinTheStream) {
  Blake3Hasher hasher;
  hasher.update(as_bytes("hello "));
  const Digest256 partial = hasher.finalize();
  EXPECT_EQ(partial, blake3(as_bytes("hello ")));
  hasher.update(as_bytes("world"));
  EXPECT_EQ(hasher.finalize(), blake3(as_bytes("hello world")));

  Bytes stream(300);
  hasher.finalize_xof(stream);
  EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + 32, hasher.finalize().begin()));
  for (const std::size_t seek : {1, 63, 64, 65, 200}) {
    Bytes part(300 - seek);
    hasher.finalize_xof(part, seek);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), stream.begin() + static_cast<std::ptrdiff_t>(seek)))
        << "seek " << seek;
  }

  // A copy forks the state; reset returns to the empty input in the same mode.
  Blake3Hasher keyed = Blake3Hasher::keyed(key_bytes());
  keyed.update(as_bytes("prefix"));
  Blake3Hasher fork = keyed;
  fork.update(as_bytes("-a"));
  EXPECT_EQ(fork.finalize(), blake3_keyed(key_bytes(), as_bytes("prefix-a")));
  EXPECT_EQ(keyed.finalize(), blake3_keyed(key_bytes(), as_bytes("prefix")));
  keyed.reset();
  EXPECT_EQ(keyed.finalize(), blake3_keyed(key_bytes(), {}));
}

TEST(Blake3, ModesAreSeparated) {
  const ByteView data = as_bytes("same input");
  const Digest256 plain = blake3(data);
  EXPECT_NE(plain, blake3_keyed(key_bytes(), data));
  EXPECT_NE(plain, blake3_derive_key("ctx", data));
  EXPECT_NE(blake3_derive_key("ctx-a", data), blake3_derive_key("ctx-b", data));
  // Published value for the empty input, independent of any oracle being installed.
  EXPECT_EQ(to_hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace vyx::crypto
