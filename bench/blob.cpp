// Blob store core throughput, all on the same 256 MiB of pseudo-random data, in one run:
//   - content-defined chunking (production parameters), whole buffer and streamed;
//   - BLAKE3 hashing, in memory and as a whole process over a file (vyx_b3file), beside the
//     b3sum tool with one thread over the same file, and over 4,096 files of 4 KiB;
//   - RS(10, 4) parity encoding and single-data-shard rebuild, beside raw ISA-L ec_encode_data
//     applying the same matrices;
//   - end to end: CDC chunks stored as blobs in a file-system store (digest, write, fsync,
//     rename), eight stores in flight.
// In-memory figures are the best of five passes.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <isa-l/erasure_code.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "crypto/blake3.h"
#include "storage/blob/cdc.h"
#include "storage/blob/erasure.h"
#include "storage/blob/fs_adapter.h"
#include "storage/blob/gf256.h"

namespace {

using namespace vyx;
using namespace vyx::blob;
using Clock = std::chrono::steady_clock;

// The code below relies on this being a multiple of 8 for the generator and of 1 MiB for the
// shards: 256 MiB gives 256 shards, which fill 25 stripes of ten and leave six over.
constexpr std::size_t kDataBytes = std::size_t{256} << 20;
constexpr std::size_t kShard = std::size_t{1} << 20;  // RS shard length
constexpr int kK = 10, kM = 4;

// Returns the shortest of the passes, the one least disturbed by other load. `f` runs `passes`
// times over, so it has to be repeatable, and whatever it writes outside itself is left as the
// last pass made it.
double seconds_of(const std::function<void()>& f, int passes = 5) {
  double best = 1e300;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

double mib_per_s(std::size_t bytes, double secs) {
  return static_cast<double>(bytes) / (1 << 20) / secs;
}

void row(const char* what, std::size_t bytes, double secs) {
  std::printf("  %-52s %9.1f MiB/s  (%.3f s)\n", what, mib_per_s(bytes, secs), secs);
}

// The seed is fixed, so each run works on the same bytes and cuts the same chunks. Eight bytes are
// copied per step, so a length that is no multiple of 8 would write past the end.
Bytes make_data() {
  Bytes data(kDataBytes);
  std::mt19937_64 rng(2024);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

// Runs `cmd` and returns its wall time in seconds, or a negative value when it failed.
double time_command(const std::string& cmd) {
  // The time includes starting the shell that std::system uses. Any nonzero status becomes -1,
  // which the callers drop with their `t > 0` test, so a failed run never counts as a fast one.
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return rc == 0 ? secs : -1.0;
}

void bench_cdc(const Bytes& data) {
  std::printf("Content-defined chunking (FastCDC 2020, min 1 MiB / avg 4 MiB / max 16 MiB)\n");
  std::size_t chunks = 0;
  const double whole = seconds_of([&] {
    auto lengths = cdc_chunk_lengths(data, CdcParams::production());
    chunks = lengths.size();
    benchmark::DoNotOptimize(lengths.data());
  });
  row("cut points over the whole buffer", data.size(), whole);
  // finalize() consumes the chunker, so each pass creates its own. Its creation and the copying of
  // chunks are therefore inside the measured time.
  const double streamed = seconds_of([&] {
    auto chunker = CdcStreamChunker::create(CdcParams::production());
    std::size_t n = 0;
    // Finished chunks are drained after each append, as a reader of a stream would do it; the tail
    // with no cut point after it comes out of finalize().
    for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
      chunker->append(
          ByteView(data).subspan(off, std::min<std::size_t>(1 << 20, data.size() - off)));
      while (auto c = chunker->try_next_chunk()) n += c->size();
    }
    for (const auto& c : std::move(*chunker).finalize()) n += c.size();
    benchmark::DoNotOptimize(n);
  });
  row("streamed in 1 MiB pieces (chunks copied out)", data.size(), streamed);
  // The mean is the total over the count: 64 chunks of 256 MiB would print 4.00 MiB.
  std::printf("  %zu chunks, mean %.2f MiB\n\n", chunks,
              static_cast<double>(data.size()) / chunks / (1 << 20));
}

// The first line a command prints, without its newline ("" when it fails).
std::string first_line_of(const std::string& cmd) {
  std::string line;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return line;
  // Room enough for the 64 hex digits of a digest and the newline; fgets stops at either the
  // newline or the end of the buffer.
  char buf[256];
  if (std::fgets(buf, sizeof(buf), pipe) != nullptr) line = buf;
  // pclose also gives the exit status, so a command that printed something and then failed still
  // yields an empty string.
  if (::pclose(pipe) != 0) return {};
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

void bench_blake3(const Bytes& data, const std::filesystem::path& file) {
  std::printf("BLAKE3-256\n");
  // Computed once outside the clock; it is the reference that both tools' output must equal.
  const crypto::Digest256 digest = crypto::blake3(data);
  const double in_memory = seconds_of([&] { benchmark::DoNotOptimize(crypto::blake3(data)); });
  row("vyx crypto::blake3 (one thread, in memory)", data.size(), in_memory);
  if (std::system("command -v b3sum > /dev/null 2>&1") != 0) {
    std::printf("  b3sum not available\n\n");
    return;
  }
  // Both sides as whole processes over the same file in the page cache, start-up, mapping
  // and output included: vyx_b3file is built beside this program.
  const std::string ours_cmd =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vyx_b3file").string() + " '" +
      file.string() + "'";
  const std::string tool_cmd = "b3sum --num-threads 1 --no-names '" + file.string() + "'";
  const std::string want = core::to_hex(digest);
  // A tool that cannot be run gives an empty line and so ends here too. Both commands also read
  // the whole file once, untimed, before the timed rounds begin.
  if (first_line_of(ours_cmd) != want || first_line_of(tool_cmd) != want) {
    std::printf("  DIGEST MISMATCH between vyx_b3file, b3sum and crypto::blake3\n\n");
    return;
  }
  // Alternating runs, so a burst of load on the machine hits both sides alike.
  double ours = 1e300, tool = 1e300;
  for (int i = 0; i < 7; ++i) {
    if (const double t = time_command(ours_cmd + " > /dev/null"); t > 0) ours = std::min(ours, t);
    if (const double t = time_command(tool_cmd + " > /dev/null"); t > 0) tool = std::min(tool, t);
  }
  row("vyx_b3file (whole process, file in page cache)", data.size(), ours);
  row("b3sum --num-threads 1 (whole process, file in page cache)", data.size(), tool);
  // Time of the tool over ours, so above 1 means vyx is faster: 0.10 s against 0.08 s prints 1.25.
  std::printf("  ratio vyx / b3sum: %.2f\n", tool / ours);
  // The in-memory time has no process start, file access or output in it, unlike the b3sum time it
  // is set against.
  std::printf("  ratio vyx in memory / b3sum: %.2f\n\n", tool / in_memory);
}

// Both tools as whole processes over many small files in the page cache: what a tree of
// sources or a mail directory looks like to them.
void bench_small_files(const Bytes& data, const std::filesystem::path& dir) {
  // 4,096 files of 4,096 bytes take the first 16 MiB of the data, one slice per file.
  constexpr std::size_t kFiles = 4096, kFileBytes = 4096;
  std::printf("BLAKE3-256 over %zu files of %zu KiB\n", kFiles, kFileBytes >> 10);
  if (std::system("command -v b3sum > /dev/null 2>&1") != 0) {
    std::printf("  b3sum not available\n\n");
    return;
  }
  const auto files = dir / "small";
  std::filesystem::create_directories(files);
  for (std::size_t i = 0; i < kFiles; ++i) {
    // The names are padded to four digits so that the shell's sorted expansion is also numeric
    // order; unpadded, "10" would come before "2" and the output would not line up with `want`.
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before a tool reads them.
    std::ofstream(files / fmt::format("{:04}", i), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data() + i * kFileBytes), kFileBytes);
  }
  // The shell expands the names, so each tool gets all 4,096 in one command line.
  const std::string names = "'" + files.string() + "'/*";
  // In `names` the quotes close before the slash and star, which protects the directory path while
  // the pattern is still expanded.
  const std::string ours_cmd =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vyx_b3file").string() + " " + names;
  const std::string tool_cmd = "b3sum --num-threads 1 --no-names " + names;
  // The expected output of a whole run: one hex digest and a newline per file, in name order.
  // Comparing it as one string catches a wrong digest, a missing line and a wrong order alike.
  std::string want;
  for (std::size_t i = 0; i < kFiles; ++i) {
    want += core::to_hex(crypto::blake3(ByteView(data.data() + i * kFileBytes, kFileBytes))) + "\n";
  }
  // Collects everything the command prints, or nothing when it fails; an empty result cannot equal
  // `want`.
  auto output_of = [](const std::string& cmd) {
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (::pclose(pipe) != 0) out.clear();
    return out;
  };
  if (output_of(ours_cmd) != want || output_of(tool_cmd) != want) {
    std::printf("  DIGEST MISMATCH between vyx_b3file, b3sum and crypto::blake3\n\n");
    return;
  }
  double ours = 1e300, tool = 1e300;
  for (int i = 0; i < 9; ++i) {
    if (const double t = time_command(ours_cmd + " > /dev/null"); t > 0) ours = std::min(ours, t);
    if (const double t = time_command(tool_cmd + " > /dev/null"); t > 0) tool = std::min(tool, t);
  }
  row("vyx_b3file (whole process, files in page cache)", kFiles * kFileBytes, ours);
  row("b3sum --num-threads 1 (whole process, files in page cache)", kFiles * kFileBytes, tool);
  std::printf("  ratio vyx / b3sum, 4,096 files of 4 KiB: %.2f\n\n", tool / ours);
}

// `data` holds borrowed pointers, into the caller's buffer and into `padding`. The caller's buffer
// must outlive this object and keep its size, and the padding pointers rely on Bytes keeping its
// storage when `padding` grows or the struct is moved.
struct Stripes {
  std::vector<std::vector<std::uint8_t*>> data;  // per stripe, k shard pointers
  std::vector<std::vector<Bytes>> parity;        // per stripe, m shards
  std::vector<Bytes> padding;                    // zero shards of the last, partial stripe
};

// With 256 shards the loop makes 26 stripes; the last takes shards 250 to 255 and four zero
// shards. Parity buffers are allocated here so that the encode timings do not include it.
Stripes make_stripes(Bytes& data) {
  Stripes s;
  const std::size_t shards = data.size() / kShard;
  for (std::size_t first = 0; first < shards; first += kK) {
    std::vector<std::uint8_t*> ptrs;
    for (int i = 0; i < kK; ++i) {
      if (first + i < shards) {
        ptrs.push_back(data.data() + (first + i) * kShard);
      } else {
        ptrs.push_back(s.padding.emplace_back(kShard, 0).data());
      }
    }
    s.data.push_back(std::move(ptrs));
    s.parity.emplace_back(kM, Bytes(kShard));
  }
  return s;
}

void bench_rs(Bytes& data) {
  std::printf("Reed-Solomon RS(%d, %d), shards of %zu KiB (stripe data bytes per second)\n", kK, kM,
              kShard >> 10);
  auto enc = *RsEncoder::create({kK, kM});
  Stripes st = make_stripes(data);
  // Counts the padding shards as well, since they are encoded like the rest: 26 stripes of 10 MiB
  // are 260 MiB.
  const std::size_t stripe_bytes = st.data.size() * kK * kShard;

  // Raw ISA-L with the very parity rows of our matrix.
  std::vector<std::uint8_t> matrix(enc->encoding_matrix().begin(), enc->encoding_matrix().end());
  // ISA-L expands each matrix coefficient to 32 bytes, here 32 * 10 * 4 = 1,280.
  std::vector<std::uint8_t> tables(32 * kK * kM);
  // The first kK rows of the matrix belong to the data shards, so the parity rows start at byte 10
  // * 10 = 100.
  ec_init_tables(kK, kM, matrix.data() + kK * kK, tables.data());
  const double raw = seconds_of([&] {
    for (std::size_t s = 0; s < st.data.size(); ++s) {
      std::uint8_t* out[kM];
      for (int i = 0; i < kM; ++i) out[i] = st.parity[s][i].data();
      ec_encode_data(static_cast<int>(kShard), kK, kM, tables.data(), st.data[s].data(), out);
    }
  });
  // Building the two view lists is part of the measured time. It writes the same parity buffers as
  // the raw pass and runs after it, so the rebuilds below work from the parity made by encode_sep.
  const double ours = seconds_of([&] {
    for (std::size_t s = 0; s < st.data.size(); ++s) {
      std::vector<ByteView> in;
      for (auto* p : st.data[s]) in.emplace_back(p, kShard);
      std::vector<std::span<std::uint8_t>> out(st.parity[s].begin(), st.parity[s].end());
      if (!enc->encode_sep(in, out)) std::abort();
    }
  });
  row("encode: raw ISA-L ec_encode_data", stripe_bytes, raw);
  row("encode: RsEncoder::encode_sep", stripe_bytes, ours);
  // Raw time over ours, so 100% is equal speed: 20 ms raw against 25 ms ours prints 80%.
  std::printf("  encode ratio vyx / raw: %.1f%%\n", 100.0 * raw / ours);

  // Single-shard rebuild: data shard 0 lost, rebuilt from shards 1..9 and parity 0.
  std::vector<std::vector<std::optional<Bytes>>> slots(st.data.size());
  // Each stripe gets 14 slots holding copies of its shards. Slot 0 is left empty as the lost one.
  for (std::size_t s = 0; s < st.data.size(); ++s) {
    slots[s].resize(kK + kM);
    for (int i = 1; i < kK; ++i) slots[s][i] = Bytes(st.data[s][i], st.data[s][i] + kShard);
    for (int i = 0; i < kM; ++i) slots[s][kK + i] = st.parity[s][i];
  }
  // Each row says how one surviving shard was made from the ten data shards. For r = 0 to 8 that
  // is the row of data shard r + 1, and for r = 9 it is matrix row 10, the first parity row.
  gf256::Matrix sub(kK, kK);
  for (int r = 0; r < kK; ++r) {
    for (int c = 0; c < kK; ++c) sub.at(r, c) = matrix[(r + 1) * kK + c];  // rows of shards 1..10
  }
  // The inverse turns the ten survivors back into the ten data shards. Its row 0 yields shard 0,
  // so the tables below are built from that row alone, with one output.
  auto inverse = *gf256::invert(sub);
  std::vector<std::uint8_t> decode_tables(32 * kK);
  ec_init_tables(kK, 1, &inverse.at(0, 0), decode_tables.data());
  Bytes rebuilt(kShard);
  const double raw_rebuild = seconds_of([&] {
    for (std::size_t s = 0; s < st.data.size(); ++s) {
      std::uint8_t* in[kK];
      // The inputs must be in the order of the rows of `sub`: i = 9 picks slot 10, the first
      // parity shard.
      for (int i = 0; i < kK; ++i) in[i] = slots[s][i + 1]->data();
      std::uint8_t* out[1] = {rebuilt.data()};
      ec_encode_data(static_cast<int>(kShard), kK, 1, decode_tables.data(), in, out);
    }
  });
  const double ours_rebuild = seconds_of([&] {
    for (auto& s : slots) {
      // Emptied again in every pass, because the previous one filled it; otherwise later passes
      // would find no shard missing.
      s[0].reset();
      if (!enc->reconstruct_data(s)) std::abort();
    }
  });
  // Slot 0 still holds what the last pass rebuilt, so it can be compared with the original. The
  // check is outside the clock.
  for (std::size_t s = 0; s < st.data.size(); ++s) {
    if (std::memcmp(slots[s][0]->data(), st.data[s][0], kShard) != 0) {
      std::printf("  REBUILD MISMATCH in stripe %zu\n", s);
    }
  }
  // The repair loop's form: shards read in place, the lost one rebuilt into a reused buffer.
  std::vector<std::vector<ByteView>> views(st.data.size());
  // View 0 stays empty and stands for the lost shard, whose buffer is passed in `out`. The other
  // views point into `slots`, which must not change while they are in use.
  for (std::size_t s = 0; s < st.data.size(); ++s) {
    views[s].resize(kK + kM);
    for (int i = 1; i < kK + kM; ++i) views[s][i] = *slots[s][i];
  }
  const double ours_into = seconds_of([&] {
    for (auto& v : views) {
      const std::span<std::uint8_t> out[1] = {rebuilt};
      if (!enc->reconstruct_data_into(v, out)) std::abort();
    }
  });
  // All three rates count the ten data shards of a stripe, although one shard is written, so they
  // compare with each other and with the encode rows.
  row("rebuild 1 shard: raw ISA-L ec_encode_data", stripe_bytes, raw_rebuild);
  row("rebuild 1 shard: RsEncoder::reconstruct_data_into", stripe_bytes, ours_into);
  row("rebuild 1 shard: RsEncoder::reconstruct_data (allocates)", stripe_bytes, ours_rebuild);
  std::printf("  rebuild ratio vyx / raw: %.1f%% in place, %.1f%% allocating\n",
              100.0 * raw_rebuild / ours_into, 100.0 * raw_rebuild / ours_rebuild);

  // The store path: striper with zero padding and BLAKE3 of every parity shard.
  const double striper = seconds_of(
      [&] {
        RsStriper striper({kK, kM}, enc);
        // The chunk copy and its digest are inside the clock, as the label says. The 256 chunks
        // are no multiple of ten, so six are still pending when the loop ends and finalize() has
        // to deal with them.
        for (std::size_t off = 0; off < data.size(); off += kShard) {
          Bytes chunk(data.begin() + off, data.begin() + off + kShard);
          ChunkRefV3 ref{crypto::blake3(chunk), static_cast<std::uint32_t>(kShard),
                         ChunkRole::data()};
          auto closed = striper.push_chunk(std::move(chunk), ref);
          benchmark::DoNotOptimize(closed);
        }
        benchmark::DoNotOptimize(std::move(striper).finalize());
      },
      1);
  // Measured in a single pass, while the other figures of this function are the best of five.
  row("RsStriper (chunk copy + data & parity BLAKE3 + encode)", data.size(), striper);
  std::printf("\n");
}

// `data` and `lengths` are held by reference and the chunks are views into `data`, so the caller
// has to keep both alive until the stores are done. It must run on a runtime, since it spawns on
// the current one.
rt::awaitable<BlobResult<void>> store_all(std::shared_ptr<FileSystemAdapter> adapter,
                                          const Bytes& data,
                                          const std::vector<std::size_t>& lengths) {
  auto handle = rt::Runtime::current();
  std::vector<rt::JoinHandle<BlobResult<void>>> in_flight;
  std::size_t off = 0;
  for (std::size_t len : lengths) {
    const ByteView chunk = ByteView(data).subspan(off, len);
    off += len;
    // The digest is computed here, one chunk after another, while stores spawned earlier may be
    // running.
    BlobRef ref = BlobRef::small(crypto::blake3(chunk), len, "file:/bench");
    // The values are passed as parameters and not captured: a coroutine copies its parameters into
    // its frame, whereas captures would go with the temporary lambda while the store is still
    // running.
    in_flight.push_back(handle->spawn([](std::shared_ptr<FileSystemAdapter> a, BlobRef r,
                                         ByteView c) -> rt::awaitable<BlobResult<void>> {
      co_return co_await a->store(r, c);
    }(adapter, std::move(ref), chunk)));
    // After the eighth spawn the oldest store is awaited before another starts, even if a younger
    // one finishes first. The first error found is returned without waiting for the rest.
    if (in_flight.size() == 8) {
      auto r = co_await in_flight.front().wait();
      if (!r) co_return r;
      in_flight.erase(in_flight.begin());
    }
  }
  for (auto& h : in_flight) {
    auto r = co_await h.wait();
    if (!r) co_return r;
  }
  co_return BlobResult<void>{};
}

void bench_store(const Bytes& data, const std::filesystem::path& dir) {
  std::printf("End to end: CDC, then each chunk stored in a FileSystemAdapter (8 in flight)\n");
  auto runtime = rt::Runtime::create({.worker_threads = 4});
  // The clock starts after the runtime is up and covers chunking, hashing and storing in one pass.
  const auto t0 = Clock::now();
  const auto lengths = cdc_chunk_lengths(data, CdcParams::production());
  auto adapter = std::make_shared<FileSystemAdapter>("bench", dir / "store");
  auto r = rt::block_on(*runtime, store_all(adapter, data, lengths));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) {
    std::printf("  store failed: %s\n", r.error().message().c_str());
    return;
  }
  row("chunk + digest + write + fsync + rename", data.size(), secs);
}

}  // namespace

int main() {
  std::printf("bench_blob: %zu MiB of pseudo-random data\n\n", kDataBytes >> 20);
  Bytes data = make_data();
  // The process id in the name keeps two benchmarks running at once out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vyx-bench-blob-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "data.bin";
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the hashing tools open it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  bench_cdc(data);
  bench_blake3(data, file);
  bench_small_files(data, dir);
  bench_rs(data);
  bench_store(data, dir);
  // With an error code a failed clean-up does not throw, and the results already printed stand.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
