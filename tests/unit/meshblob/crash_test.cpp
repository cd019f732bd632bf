// A child process stores trees into a persistent store without pause and is killed with
// SIGKILL mid-store. After reopening, every chunk file holds its verified chunk or nothing, and
// a read of any tree the child reported returns its exact bytes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/endian.h"
#include "unit/meshblob/meshblob_support.h"

namespace vyx::meshblob {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr const char* kEnv = "VYX_MESHBLOB_CRASH_CHILD";

// Both processes derive a tree's bytes from its index alone, so the parent can check content it
// was never sent. Sizes run from 100000 to 399999 bytes: tree 1 has 107919, and tree 38 wraps
// round to 100922.
Bytes content_for(std::uint64_t i) { return pseudo_random_bytes(100000 + (i * 7919) % 300000, i); }

// The child: stores tree i (RS(3, 2) of 64 KiB chunks) for i = 0, 1, ... and reports each i
// whose store returned.
TEST(MeshBlobCrashChild, StoresUntilKilled) {
  const char* env = std::getenv(kEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  const std::string spec = env;
  // The spec is the directory, a bar and the number of the pipe's write end; the first bar ends
  // the path.
  const auto bar = spec.find('|');
  const fs::path dir = spec.substr(0, bar);
  const int fd = std::stoi(spec.substr(bar + 1));
  auto runtime = *rt::Runtime::create({.worker_threads = 2});
  auto a = MeshBlobAdapter::create(rezaz::Rezaz::create(dir), "a", {.persistent = true});
  for (std::uint64_t i = 0;; ++i) {
    auto r = rt::block_on(runtime, a->store_stream_tree(pieces_of(content_for(i), 50000),
                                                        blob::Encoding::reed_solomon(3, 2),
                                                        ChunkingStrategy::fixed(65536)));
    // Exit codes 3 and 4 make a failed store or report show up as a normal exit, which the parent
    // tells apart from the kill.
    if (!r) std::_Exit(3);
    std::uint8_t msg[8];
    core::store_le(msg, i);
    if (::write(fd, msg, 8) != 8) std::_Exit(4);
  }
}

TEST(MeshBlobCrash, AKilledStoreLeavesVerifiedChunksOrNothing) {
  if (std::getenv(kEnv) != nullptr) GTEST_SKIP();
  // The extra delay moves the kill to different points of the store that follows the last awaited
  // report.
  for (unsigned delay_us : {0u, 1500u, 7000u}) {
    TempDir dir;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      // The write end stays open across the exec because pipe() sets no close-on-exec flag, so its
      // number alone is enough for the new process image.
      const std::string env = dir.path().string() + "|" + std::to_string(pipefd[1]);
      ::setenv(kEnv, env.c_str(), 1);
      ::execl("/proc/self/exe", "unit_storage_meshblob", "--gtest_filter=MeshBlobCrashChild.StoresUntilKilled", nullptr);
      std::_Exit(127);
    }
    ::close(pipefd[1]);
    std::optional<std::uint64_t> last;
    std::uint8_t buf[8];
    std::size_t have = 0;
    // Gathers one 8-byte report across short reads; last changes only once all eight bytes are in.
    // Returns false at end of file or on a read error.
    auto read_report = [&] {
      const ssize_t r = ::read(pipefd[0], buf + have, 8 - have);
      if (r <= 0) return false;
      have += static_cast<std::size_t>(r);
      if (have == 8) {
        last = core::load_le<std::uint64_t>(buf);
        have = 0;
      }
      return true;
    };
    // Waits until trees 0, 1 and 2 are reported, or until the child closes the pipe by dying
    // early.
    while (!(last && *last >= 2) && read_report()) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ::kill(pid, SIGKILL);
    // Takes in the reports written between the last wait and the kill. End of file arrives only
    // because the parent closed its own copy of the write end above.
    while (read_report()) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipefd[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
    ASSERT_TRUE(last);

    auto runtime = *rt::Runtime::create({.worker_threads = 2});
    auto a = MeshBlobAdapter::create(rezaz::Rezaz::create(dir.path()), "a", {.persistent = true});
    std::size_t held = 0, empty = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / "dorozivod" / "blob")) {
      blob::Hash32 h;
      const auto hex = entry.path().filename().string();
      ASSERT_EQ(hex.size(), 64u);
      for (std::size_t i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
      auto got = rt::block_on(runtime, a->fetch_chunk(h));
      if (got) {
        ++held;
      } else {
        // A chunk file left without its chunk must read as NotFound; another kind, such as a hash
        // mismatch, would mean that torn bytes were held.
        ASSERT_EQ(got.error().kind, blob::BlobErrorKind::NotFound) << hex << ": " << got.error().message();
        ++empty;
      }
    }
    EXPECT_GT(held, 0u);
    // Every tree the child reported reads back exactly; the one it was writing reads back
    // exactly or fails.
    for (std::uint64_t i = 0; i <= *last + 1; ++i) {
      const Bytes data = content_for(i);
      // The child sends no references, so the same content is stored again in a separate store to
      // obtain its reference, which is then read from the store that was killed.
      auto again = MeshBlobAdapter::create(rezaz::Rezaz::create(), "probe", {});
      auto ref = rt::block_on(runtime, again->store_stream_tree(pieces_of(data, 50000), blob::Encoding::reed_solomon(3, 2),
                                                                ChunkingStrategy::fixed(65536)));
      ASSERT_TRUE(ref);
      auto read = rt::block_on(runtime, a->fetch_range(*ref, 0, data.size()));
      if (i <= *last) {
        ASSERT_TRUE(read) << "tree " << i << ": " << read.error().message();
      }
      if (read) { EXPECT_EQ(*read, data) << "tree " << i; }
    }
    std::cout << "killed after tree " << *last << " (+" << delay_us << " us): " << held << " chunks held, " << empty
              << " empty\n";
  }
}

}  // namespace
}  // namespace vyx::meshblob
