// Directory transfer between two loopback nodes, in one run:
//   - fetch_dir of 4 files of 256 MiB, beside raw chunk pulls of the same 256 chunks (four in
//     flight, as fetch_dir's four file tasks pull), goal ratio at least 0.8;
//   - fetch_dir of 10,000 files of 4 KiB, beside `tar -c | tar -x` over a loopback TCP
//     connection carrying the same tree, goal ratio at least 0.25.
// The trees are stored with store_dir on the source node first (not timed). Each figure is the
// best of two passes; a ratio is the neighbour's time over fetch_dir's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "storage/dirxfer/fetch.h"
#include "storage/dirxfer/store.h"
#include "storage/meshblob/mesh_blob_adapter.h"
#include "support/temp_dir.h"
#include "unit/node/node_link.h"

namespace {

using namespace vyx;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigFiles = 4;
constexpr std::size_t kBigFileBytes = std::size_t{256} << 20;
constexpr std::size_t kSmallFiles = 10000;
// The small tree holds 10,000 x 4,096 bytes, about 39 MiB, against 1 GiB in the large one, so work
// done per file weighs far more in the second case.
constexpr std::size_t kSmallFileBytes = 4096;

// Callers put the call being checked inside the argument, as with bind and connect, so this has to
// stay something that evaluates it in every build, which assert does not. A failure ends the
// process with status 1 before the figure of that case is printed.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_storage_dirxfer: %s failed\n", what);
    std::exit(1);
  }
}

// Keeps the shortest pass, so a pass slowed by other load does not count: 2.0 s and 1.6 s give
// 1.6. Everything f does is timed, its checks included.
double best_of(int passes, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Bytes over 2^20, then over seconds: 1 GiB in 2 s gives 512.
double mib_s(std::size_t bytes, double secs) { return static_cast<double>(bytes) / (1 << 20) / secs; }

// The seed fixes the content, so each run works on the same bytes. Callers give every file its own
// seed, which keeps equal files, and so equal chunk hashes, out of the trees.
void write_random(const fs::path& p, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string buf(n, '\0');
  // Fills whole 8-byte words only; a tail of n % 8 bytes would stay zero. Both file sizes used
  // here are multiples of 8.
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(buf.data() + i, &v, 8);
  }
  std::ofstream(p, std::ios::binary) << buf;
}

// Runs argv[0], looked up on PATH, with its standard input and output replaced by the given
// descriptors; -1 leaves that stream as inherited. The caller must wait for the returned pid.
pid_t spawn(const std::vector<const char*>& argv, int in_fd, int out_fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in_fd >= 0) ::dup2(in_fd, 0);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    std::vector<char*> args;
    for (auto* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp fails. _Exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise print pending output twice; the caller sees status 127 and
    // stops.
    std::_Exit(127);
  }
  return pid;
}

// `tar -c` of `src` into a loopback TCP connection, `tar -x` of it into `dst`.
void tar_over_tcp(const fs::path& src, const fs::path& dst) {
  fs::remove_all(dst);
  fs::create_directories(dst);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one; getsockname below writes it back
  // into addr for connect to use.
  require(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);
  const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake from the listen backlog, so one thread can connect first
  // and accept afterwards without blocking itself.
  require(::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  const int receiver = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const pid_t x = spawn({"tar", "-C", dst.c_str(), "-xf", "-"}, receiver, -1);
  const pid_t c = spawn({"tar", "-C", src.c_str(), "-cf", "-", "."}, -1, sender);
  ::close(receiver);
  ::close(sender);
  // The sending tar can exit while its last bytes are still in socket buffers, so the pass ends
  // only once the extracting tar has exited too.
  int status = 0;
  ::waitpid(c, &status, 0);
  require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "tar -c");
  ::waitpid(x, &status, 0);
  require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "tar -x");
}

}  // namespace

int main() {
  auto runtime = *rt::Runtime::create({.worker_threads = 4, .thread_name = "bench"});
  std::printf("bench_storage_dirxfer\n");
  auto config = [] {
    auto c = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{1, 2, 3});
    c.heartbeat_interval = std::chrono::seconds(60);
    c.session_timeout = std::chrono::seconds(120);
    return c;
  };
  auto fetcher = *rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config()));
  auto source = *rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config()));
  mesh::node::testing::link_nodes(*fetcher, *source);
  for (auto* n : {fetcher.get(), source.get()}) {
    require(rt::block_on(runtime, [](mesh::node::MeshNode& n) -> rt::awaitable<mesh::node::StartOutcome> {
              co_return n.start();
            }(*n)) == mesh::node::StartOutcome::kStarted,
            "start");
  }
  auto store = meshblob::MeshBlobAdapter::create(rezaz::Rezaz::create(), "source");
  source->serve_blob_transfer(store);
  // The fetcher serves a separate store of its own, so it does not start out with the source's
  // chunks.
  fetcher->serve_blob_transfer(meshblob::MeshBlobAdapter::create(rezaz::Rezaz::create(), "fetcher"));
  const auto from = source->node_id();
  test::TempDir tmp("vyx-bench-dirxfer");

  {
    const auto src = tmp.path() / "big";
    fs::create_directory(src);
    for (std::size_t i = 0; i < kBigFiles; ++i) write_random(src / ("f" + std::to_string(i)), kBigFileBytes, i + 1);
    auto ref = rt::block_on(runtime, dirxfer::store_dir(store, src));
    require(ref.has_value(), "store_dir of the large files");
    fs::remove_all(src);  // the page cache keeps neither side's copy warm for the other
    // One list of chunk hashes per file, found by following the references: the directory's blob
    // decodes to a manifest, each entry holds an encoded blob reference, and that reference's
    // manifest lists the chunks. The tree is flat, so every entry is a File, as std::get requires.
    std::vector<std::vector<blob::Hash32>> chunks;
    auto manifest_bytes = rt::block_on(runtime, store->fetch(*ref));
    auto manifest = dirxfer::DirManifest::decode(*manifest_bytes);
    for (const auto& e : manifest->entries) {
      auto file_ref = blob::BlobRef::decode(std::get<dirxfer::DirEntry::File>(e.kind).blob);
      std::vector<blob::Hash32> list;
      for (const auto& c : (*file_ref)->as_manifest()->chunks) list.push_back(c.hash);
      chunks.push_back(std::move(list));
    }
    const std::size_t total = kBigFiles * kBigFileBytes;
    const double fetch_s = best_of(2, [&] {
      auto r = rt::block_on(runtime, dirxfer::fetch_dir(fetcher, from, *ref, tmp.path() / "big_copy"));
      // Comparing the byte count stops a short copy from passing as a fast one.
      require(r.has_value() && r->bytes_written == total, "fetch_dir of the large files");
    });
    const double raw_s = best_of(2, [&] {
      // The lambda captures nothing and takes all it needs as parameters, since a coroutine reads
      // captures from the lambda object, not from its own frame. Each list is pulled one chunk at
      // a time, so four lists keep four in flight; the data is counted and dropped, never written
      // to disk.
      auto pull_list = [](mesh::node::MeshNode& n, std::uint64_t peer,
                          const std::vector<blob::Hash32>& list) -> rt::awaitable<std::size_t> {
        std::size_t bytes = 0;
        for (const auto& h : list) {
          auto got = co_await n.transfer_fetch_chunk(peer, h);
          require(got.has_value(), "chunk pull");
          bytes += got->size();
        }
        co_return bytes;
      };
      std::vector<rt::JoinHandle<std::size_t>> pulls;
      for (const auto& list : chunks) pulls.push_back(runtime.spawn(pull_list(*fetcher, from, list)));
      std::size_t bytes = 0;
      // Joining every task before the pass returns also keeps the references they hold to the node
      // and the lists valid.
      for (auto& p : pulls) bytes += *p.join_result();
      require(bytes == total, "raw pulls");
    });
    std::printf("  4 x 256 MiB, fetch_dir                         %8.1f MiB/s\n", mib_s(total, fetch_s));
    // Above 1 means fetch_dir was faster: raw pulls in 2.0 s against 2.5 s for fetch_dir give
    // 0.80, just on the goal.
    std::printf("  4 x 256 MiB, raw chunk pulls (4 in flight)     %8.1f MiB/s   ratio %.2f (goal 0.80)\n",
                mib_s(total, raw_s), raw_s / fetch_s);
    fs::remove_all(tmp.path() / "big_copy");
  }

  {
    const auto src = tmp.path() / "small";
    fs::create_directory(src);
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      const auto dir = src / ("d" + std::to_string(i / 100));
      // A hundred files share a directory, made when its first file comes up: file 200 creates d2,
      // and file 257 finds it there.
      if (i % 100 == 0) fs::create_directory(dir);
      write_random(dir / ("f" + std::to_string(i)), kSmallFileBytes, i + 100);
    }
    // Unlike the large tree, this one stays on disk after being stored, because tar reads it
    // below.
    auto ref = rt::block_on(runtime, dirxfer::store_dir(store, src));
    require(ref.has_value(), "store_dir of the small files");
    const double fetch_s = best_of(2, [&] {
      auto r = rt::block_on(runtime, dirxfer::fetch_dir(fetcher, from, *ref, tmp.path() / "small_copy"));
      require(r.has_value() && r->files_written == kSmallFiles, "fetch_dir of the small files");
    });
    const double tar_s = best_of(2, [&] { tar_over_tcp(src, tmp.path() / "small_tar"); });
    std::printf("  10,000 x 4 KiB, fetch_dir                      %8.1f files/s\n", kSmallFiles / fetch_s);
    std::printf("  10,000 x 4 KiB, tar -c | tar -x over TCP       %8.1f files/s   ratio %.2f (goal 0.25)\n",
                kSmallFiles / tar_s, tar_s / fetch_s);
  }

  // The nodes are shut down while the runtime that drives them still exists; the outcome is
  // ignored, as all figures are already printed.
  for (auto* n : {fetcher.get(), source.get()}) (void)rt::block_on(runtime, n->shutdown());
  return 0;
}
