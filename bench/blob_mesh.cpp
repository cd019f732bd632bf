// The mesh blob store against its neighbours, in one run:
//   - 1 GiB stored as a Tree and read back as one range: fixed 4 MiB chunks, content-defined
//     chunks (production parameters), and RS(10, 4) stripes of 1 MiB chunks, each on a
//     persistent store in a fresh directory (emptied after its pass, removed at the end of
//     the run), beside the file-system blob store holding the
//     same bytes as 4 MiB Small blobs (eight in flight; it fsyncs every blob, the log files do
//     not). The read fills a buffer made before the clock starts (fetch_range_into); the
//     figure for a fresh buffer (fetch_range) follows in parentheses;
//   - 256 MiB pulled chunk by chunk (64 chunks of 4 MiB, four pulls in flight) between two
//     loopback nodes, beside one vRPC server-streaming call carrying the same bytes in 8,000-byte
//     chunks between the same two nodes.
// Each figure is the best of two passes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "crypto/blake3.h"
#include "mesh/channel/config_registry.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/codec.h"
#include "mesh/rpc/handler.h"
#include "storage/blob/fs_adapter.h"
#include "storage/meshblob/mesh_blob_adapter.h"
#include "support/node_access.h"
#include "support/temp_dir.h"
#include "unit/node/node_link.h"

namespace node_access = vyx::mesh::node::node_access;

namespace {

using namespace vyx;
using Clock = std::chrono::steady_clock;
using meshblob::ChunkingStrategy;
using meshblob::MeshBlobAdapter;

constexpr std::size_t kStoreBytes = std::size_t{1} << 30;
constexpr std::size_t kPullBytes = std::size_t{256} << 20;
constexpr std::size_t kPiece = std::size_t{4} << 20;
constexpr std::size_t kRpcChunk = 8000;

Bytes pseudo_random(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

double best_of(int passes, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

double mib_s(std::size_t bytes, double secs) { return static_cast<double>(bytes) / (1 << 20) / secs; }

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_blob_mesh: %s failed\n", what);
    std::exit(1);
  }
}

// The content as a stream of 4 MiB pieces.
blob::BlobStreamPtr stream_of(const Bytes& data) {
  std::vector<blob::BlobResult<Bytes>> items;
  for (std::size_t at = 0; at < data.size(); at += kPiece) items.emplace_back(Bytes(data.begin() + at, data.begin() + at + kPiece));
  return blob::stream_of(std::move(items));
}

// The store directories of every pass, removed when the run ends. Removing a pass's files at
// once would slow the stores of the passes after it: ext4 without a journal (as here) skips,
// on every inode it allocates, the inodes freed in the last minute (five while their table
// block is unwritten), and a striped pass frees some 9,000. A finished pass's files are cut to
// zero length instead, which gives their blocks back and keeps their inodes.
class StoreDirs {
 public:
  const std::filesystem::path& fresh() {
    dirs_.push_back(std::make_unique<test::TempDir>());
    return dirs_.back()->path();
  }
  // Cuts every file under the directories to zero length.
  void release_bytes() const {
    for (const auto& d : dirs_) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(d->path(), ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored)) std::filesystem::resize_file(it->path(), 0, ignored);
      }
    }
  }

 private:
  std::vector<std::unique_ptr<test::TempDir>> dirs_;
};

struct Pair {
  double store_s = 0, read_s = 0;
  double fresh_read_s = 0;  // the mesh store's read into a buffer of its own making
};

Pair mesh_tree(rt::Runtime& runtime, StoreDirs& dirs, const Bytes& data, blob::Encoding encoding,
               ChunkingStrategy chunking) {
  double store = 1e300, read = 1e300, fresh = 1e300;
  for (int pass = 0; pass < 2; ++pass, dirs.release_bytes()) {
    auto a = MeshBlobAdapter::create(rezaz::Rezaz::create(dirs.fresh()), "bench", {.persistent = true});
    // The pieces are cut before the clock starts: the file-system store reads the buffer itself.
    auto pieces = stream_of(data);
    auto t0 = Clock::now();
    auto ref = rt::block_on(runtime, a->store_stream_tree(std::move(pieces), encoding, chunking));
    store = std::min(store, std::chrono::duration<double>(Clock::now() - t0).count());
    require(ref.has_value(), "tree store");
    {
      // Into a buffer held ready, as a reader paging through blobs with one buffer does (the
      // file-system store's 4 MiB buffers come from memory the allocator reuses).
      Bytes buffer(data.size());
      t0 = Clock::now();
      auto got = rt::block_on(runtime, a->fetch_range_into(*ref, 0, data.size(), std::move(buffer)));
      read = std::min(read, std::chrono::duration<double>(Clock::now() - t0).count());
      require(got && *got == data, "tree read");
    }
    // Into a fresh buffer of the whole range, which the read sizes and faults in itself.
    t0 = Clock::now();
    auto got = rt::block_on(runtime, a->fetch_range(*ref, 0, data.size()));
    fresh = std::min(fresh, std::chrono::duration<double>(Clock::now() - t0).count());
    require(got && *got == data, "tree read, fresh buffer");
  }
  return {store, read, fresh};
}

Pair fs_store(rt::Runtime& runtime, StoreDirs& dirs, const Bytes& data) {
  double store = 1e300, read = 1e300;
  for (int pass = 0; pass < 2; ++pass, dirs.release_bytes()) {
    auto fs = std::make_shared<blob::FileSystemAdapter>("fs", dirs.fresh());
    std::vector<blob::BlobRef> refs;
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      const ByteView piece(data.data() + at, kPiece);
      refs.push_back(blob::BlobRef::small(crypto::blake3(piece), kPiece, "file://x"));
    }
    auto run_all = [&](auto op) {
      rt::block_on(runtime, [&]() -> rt::awaitable<void> {
        std::deque<rt::JoinHandle<bool>> running;
        for (std::size_t i = 0; i < refs.size(); ++i) {
          if (running.size() == 8) {
            require(co_await running.front().wait(), "fs op");
            running.pop_front();
          }
          running.push_back(runtime.spawn(op(i)));
        }
        for (auto& j : running) require(co_await j.wait(), "fs op");
      }());
    };
    auto t0 = Clock::now();
    run_all([&](std::size_t i) -> rt::awaitable<bool> {
      auto stored = co_await fs->store(refs[i], ByteView(data.data() + i * kPiece, kPiece));
      if (!stored) std::fprintf(stderr, "bench_blob_mesh: fs store: %s\n", stored.error().message().c_str());
      co_return stored.has_value();
    });
    store = std::min(store, std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    run_all([&](std::size_t i) -> rt::awaitable<bool> {
      auto got = co_await fs->fetch(refs[i]);
      co_return got && got->size() == kPiece;
    });
    read = std::min(read, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return {store, read};
}

struct ChunkStream final : mesh::rpc::RpcStreamingHandler {
  std::shared_ptr<const Bytes> data;
  rt::awaitable<mesh::rpc::HandlerResult<void>> call(mesh::rpc::RpcContext, mesh::rpc::RpcResponseSink sink) override {
    for (std::size_t at = 0; at < data->size(); at += kRpcChunk) {
      const std::size_t n = std::min(kRpcChunk, data->size() - at);
      if (!co_await sink.send_wait(mesh::rpc::shared_copy(ByteView(data->data() + at, n)))) break;
    }
    co_return mesh::rpc::HandlerResult<void>{};
  }
};

// One server-streaming call of the whole 256 MiB.
rt::awaitable<void> stream_once(mesh::node::MeshNode& caller, std::uint64_t target) {
  mesh::node::rpc_client::CallOptions o;
  o.deadline = Clock::now() + std::chrono::seconds(120);
  o.stream_window_initial = 1024;
  std::string service = "bench.blob";
  auto body = mesh::rpc::shared_copy(Bytes{1});
  auto stream = co_await caller.call_streaming(target, std::move(service), std::move(body), std::move(o));
  if (!stream) std::fprintf(stderr, "bench_blob_mesh: call: %s\n", mesh::rpc::message(stream.error()).c_str());
  require(stream.has_value(), "call");
  std::size_t bytes = 0;
  for (;;) {
    auto next = co_await (*stream)->next();
    if (!next) break;
    if (!next->has_value()) std::fprintf(stderr, "bench_blob_mesh: chunk: %s\n", mesh::rpc::message(next->error()).c_str());
    require(next->has_value(), "stream chunk");
    bytes += (*next)->size();
  }
  require(bytes == kPullBytes, "whole stream");
}

}  // namespace

int main() {
  auto runtime = *rt::Runtime::create({.worker_threads = 4, .thread_name = "bench"});
  std::printf("bench_blob_mesh\n");

  {
    const Bytes data = pseudo_random(kStoreBytes, 1);
    StoreDirs dirs;
    const Pair fs = fs_store(runtime, dirs, data);
    std::printf("  1 GiB, file-system store (4 MiB Small blobs)  store %8.1f MiB/s  read %8.1f MiB/s\n",
                mib_s(kStoreBytes, fs.store_s), mib_s(kStoreBytes, fs.read_s));
    struct Way {
      const char* name;
      blob::Encoding encoding;
      ChunkingStrategy chunking;
    };
    const Way ways[] = {
        {"tree, fixed 4 MiB", blob::Encoding::replicated(), ChunkingStrategy::fixed(4194304)},
        {"tree, CDC 1/4/16 MiB", blob::Encoding::replicated(), ChunkingStrategy::content_defined(blob::CdcParams::production())},
        {"tree, RS(10, 4) of 1 MiB", blob::Encoding::reed_solomon(10, 4), ChunkingStrategy::fixed(1 << 20)},
    };
    for (const auto& w : ways) {
      const Pair m = mesh_tree(runtime, dirs, data, w.encoding, w.chunking);
      std::printf("  1 GiB, mesh %-32s store %8.1f MiB/s  read %8.1f MiB/s   ratio store %.2f  read %.2f"
                  "   (fresh buffer: read %8.1f MiB/s, ratio %.2f)\n",
                  w.name, mib_s(kStoreBytes, m.store_s), mib_s(kStoreBytes, m.read_s), fs.store_s / m.store_s,
                  fs.read_s / m.read_s, mib_s(kStoreBytes, m.fresh_read_s), fs.read_s / m.fresh_read_s);
    }
  }

  // Two loopback nodes with one session.
  auto config = [] {
    auto c = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{1, 2, 3});
    c.heartbeat_interval = std::chrono::seconds(60);
    c.session_timeout = std::chrono::seconds(120);
    return c;
  };
  auto a = *rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config()));
  auto b = *rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config()));
  mesh::node::testing::link_nodes(*a, *b);
  for (auto [at, peer] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    const std::uint64_t origin = peer->identity_origin_hash();
    const std::uint64_t id = peer->node_id();
    node_access::peers(*at).origin_to_node()->write(origin, [&](auto& m) { m[origin] = id; });
  }
  auto configs = std::make_shared<mesh::channel::ChannelConfigRegistry>();
  require(configs->install_rpc_service_defaults("bench.blob").has_value(), "service channels");
  b->set_channel_configs(configs);
  for (auto* n : {a.get(), b.get()}) {
    require(rt::block_on(runtime, [](mesh::node::MeshNode& n) -> rt::awaitable<mesh::node::StartOutcome> {
              co_return n.start();
            }(*n)) == mesh::node::StartOutcome::kStarted,
            "start");
  }
  auto data = std::make_shared<const Bytes>(pseudo_random(kPullBytes, 2));
  auto holder = MeshBlobAdapter::create(rezaz::Rezaz::create(), "holder");
  std::vector<blob::Hash32> chunks;
  for (std::size_t at = 0; at < kPullBytes; at += kPiece) {
    Bytes piece(data->begin() + at, data->begin() + at + kPiece);
    chunks.push_back(crypto::blake3(piece));
    require(rt::block_on(runtime, holder->store_chunk(std::move(piece))).has_value(), "chunk store");
  }
  b->serve_blob_transfer(holder);
  a->serve_blob_transfer(MeshBlobAdapter::create(rezaz::Rezaz::create(), "puller"));

  // Chunk pulls, four in flight, each verified against its hash on arrival.
  const double pull_s = best_of(2, [&] {
    rt::block_on(runtime, [&]() -> rt::awaitable<void> {
      std::deque<rt::JoinHandle<mesh::node::transfer::FetchResult>> running;
      std::size_t got = 0;
      auto settle = [&](const mesh::node::transfer::FetchResult& r) {
        require(r && r->size() == kPiece, "pull");
        ++got;
      };
      for (const auto& h : chunks) {
        if (running.size() == 4) {
          settle(co_await running.front().wait());
          running.pop_front();
        }
        running.push_back(runtime.spawn(a->transfer_fetch_chunk(b->node_id(), h)));
      }
      for (auto& j : running) settle(co_await j.wait());
      require(got == chunks.size(), "every pull");
    }());
  });

  // The same bytes as one server-streaming call.
  auto handler = std::make_shared<ChunkStream>();
  handler->data = data;
  auto served = mesh::node::MeshNode::serve_rpc_streaming(b, "bench.blob", handler);
  require(served.has_value(), "serve");
  const double rpc_s = best_of(2, [&] { rt::block_on(runtime, stream_once(*a, b->node_id())); });
  std::printf("  256 MiB, chunk pulls between two loopback nodes  %8.1f MiB/s\n", mib_s(kPullBytes, pull_s));
  std::printf("  256 MiB, vRPC server stream, same nodes          %8.1f MiB/s   ratio %.2f\n", mib_s(kPullBytes, rpc_s),
              rpc_s / pull_s);
  served = {};
  for (auto* n : {a.get(), b.get()}) require(rt::block_on(runtime, n->shutdown()).has_value(), "shutdown");
  return 0;
}
