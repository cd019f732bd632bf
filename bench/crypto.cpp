// Crypto throughput: BLAKE3 on 256 MiB against b3sum on the same bytes, and ChaCha20-Poly1305
// sealing of 1,400-byte packets through OpenSSL (the packet path) against libsodium.
//
// After the benchmark table it prints
//   ratio blake3 vs b3sum: <our throughput / b3sum --num-threads 1 throughput>
//   ratio chacha20poly1305 openssl vs libsodium: <OpenSSL throughput / libsodium throughput>
// b3sum's figure is the best wall time of three runs of the whole program on a file in the
// page cache, start-up and mapping included; nothing is subtracted.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "crypto/blake3.h"
#include "crypto/blake3_impl.h"
#include "crypto/chacha20poly1305.h"
#include "crypto/sodium.h"

namespace {

using vyx::Bytes;
using namespace vyx::crypto;

constexpr std::size_t kBlake3Bytes = 256u << 20;
constexpr std::size_t kPacketBytes = 1400;
constexpr std::size_t kAadBytes = 56;  // the associated data a sealed packet header yields

const Bytes& blake3_input() {
  static const Bytes data = [] {
    Bytes d(kBlake3Bytes);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= d.size(); i += 8) {
      const std::uint64_t x = rng();
      for (std::size_t j = 0; j < 8; ++j) d[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
    }
    return d;
  }();
  return data;
}

void BM_Blake3_256MiB(benchmark::State& state) {
  const auto backend = static_cast<blake3_detail::Backend>(state.range(0));
  const auto previous = blake3_detail::active_backend();
  if (!blake3_detail::force_backend(backend)) {
    state.SkipWithError("kernel not supported by this CPU");
    return;
  }
  const Bytes& data = blake3_input();
  for (auto _ : state) {
    Digest256 digest = blake3(data);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  blake3_detail::force_backend(previous);
}
// Argument: 0 portable, 1 SSE4.1, 2 AVX2, 3 AVX-512 (the hasher picks the best one the CPU has).
BENCHMARK(BM_Blake3_256MiB)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

std::array<std::uint8_t, 32> packet_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

void set_counter(ChaChaPolyNonce& nonce, std::uint64_t counter) {
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

void BM_ChaChaPoly_Seal1400_OpenSSL(benchmark::State& state) {
  ChaChaPolyCipher cipher(packet_key());
  Bytes aad(kAadBytes, 0x42);
  Bytes packet(kPacketBytes + kAeadTagSize, 0x17);
  ChaChaPolyNonce nonce{1, 2, 3, 4};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    set_counter(nonce, counter++);
    auto sealed = cipher.seal_in_place(nonce, aad, packet, kPacketBytes);
    benchmark::DoNotOptimize(sealed);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketBytes));
}
BENCHMARK(BM_ChaChaPoly_Seal1400_OpenSSL);

void BM_ChaChaPoly_Seal1400_Libsodium(benchmark::State& state) {
  ensure_sodium();
  const auto key = packet_key();
  Bytes aad(kAadBytes, 0x42);
  Bytes packet(kPacketBytes + kAeadTagSize, 0x17);
  ChaChaPolyNonce nonce{1, 2, 3, 4};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    set_counter(nonce, counter++);
    int rc = crypto_aead_chacha20poly1305_ietf_encrypt_detached(packet.data(), packet.data() + kPacketBytes, nullptr,
                                                                packet.data(), kPacketBytes, aad.data(), aad.size(),
                                                                nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketBytes));
}
BENCHMARK(BM_ChaChaPoly_Seal1400_Libsodium);

// Prints the table as usual and keeps each run's wall time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own reporter does.
  RecordingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      seconds_per_iteration[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }
  std::map<std::string, double> seconds_per_iteration;
};

// Best wall time of three runs of `b3sum --num-threads 1` over the benchmark's input, or a
// negative value when b3sum is missing.
double b3sum_best_seconds() {
  if (std::system("command -v b3sum > /dev/null 2>&1") != 0) return -1;
  char dir_template[] = "/tmp/vyx-bench-crypto-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return -1;
  const std::filesystem::path dir(dir_template);
  const std::filesystem::path file = dir / "input.bin";
  {
    const Bytes& data = blake3_input();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const std::string command = "b3sum --num-threads 1 --no-names " + file.string() + " > /dev/null";
  double best = -1;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      best = -1;
      break;
    }
    if (best < 0 || seconds < best) best = seconds;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& t = reporter.seconds_per_iteration;
  const double mib = static_cast<double>(kBlake3Bytes) / (1 << 20);
  // The hasher's own choice is the best kernel the CPU supports.
  double ours = -1;
  for (const char* name : {"BM_Blake3_256MiB/3/real_time", "BM_Blake3_256MiB/2/real_time", "BM_Blake3_256MiB/1/real_time",
                           "BM_Blake3_256MiB/0/real_time"}) {
    if (auto it = t.find(name); it != t.end()) {
      ours = it->second;
      break;
    }
  }
  const double theirs = b3sum_best_seconds();
  if (ours > 0 && theirs > 0) {
    std::printf("b3sum --num-threads 1: %.1f MiB/s (best of 3 runs, %.3f s)\n", mib / theirs, theirs);
    if (auto it = t.find("BM_Blake3_256MiB/0/real_time"); it != t.end()) {
      std::printf("ratio blake3 portable vs b3sum: %.3f\n", theirs / it->second);
    }
    std::printf("ratio blake3 vs b3sum: %.3f\n", theirs / ours);
  } else {
    std::printf("ratio blake3 vs b3sum: unavailable (%s)\n", ours > 0 ? "b3sum not installed" : "no BLAKE3 run");
  }
  const auto openssl = t.find("BM_ChaChaPoly_Seal1400_OpenSSL");
  const auto sodium = t.find("BM_ChaChaPoly_Seal1400_Libsodium");
  if (openssl != t.end() && sodium != t.end()) {
    std::printf("ratio chacha20poly1305 openssl vs libsodium: %.3f\n", sodium->second / openssl->second);
  }
  return 0;
}
