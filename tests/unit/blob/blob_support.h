#pragma once

// Fixtures of the blob tests: deterministic content, the b3sum tool as an independent BLAKE3
// oracle, and private temporary directories.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/bytes.h"
#include "core/hex.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "storage/blob/error.h"
#include "support/temp_dir.h"

namespace vyx::blob::test {

inline Hash32 filled_hash(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

inline Bytes pseudo_random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(rng());
  return out;
}

// Private temporary directories: the shared fixture of tests/support.
using vyx::test::TempDir;

// BLAKE3 of `data` as computed by the b3sum tool, not by the code under test.
inline Hash32 b3sum(ByteView data) {
  TempDir dir;
  const auto file = dir.path() / "input";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  const std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run b3sum";
    return {};
  }
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  ::pclose(pipe);
  auto h = core::from_hex_array<32>(std::string_view(buf, n >= 64 ? 64 : n));
  if (!h) {
    ADD_FAILURE() << "unexpected b3sum output: " << std::string_view(buf, n);
    return {};
  }
  return *h;
}

// One runtime for the whole test program, never torn down before exit.
inline rt::Runtime& runtime() {
  static rt::Runtime* instance = [] {
    auto created = rt::Runtime::create({.worker_threads = 4});
    if (!created) std::abort();
    return new rt::Runtime(std::move(*created));
  }();
  return *instance;
}

// Runs the coroutine that `make()` returns to completion on the test runtime. `make` (usually
// a lambda capturing by reference) outlives the run.
template <class F>
auto run(F&& make) {
  return rt::block_on(runtime(), make());
}

}  // namespace vyx::blob::test
