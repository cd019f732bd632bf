// The mesh node's receive path: sealed data packets processed per second by one node's receive
// loop (batched receive thread, classification, session lookup, opening, replay check,
// dispatch to a handler that counts), beside raw recvmmsg of the same datagrams on a plain
// socket, in the same run. Both sides get the same datagrams (256-byte events, one to a
// packet, 344 bytes on the wire) from the same sender, which keeps at most kWindow of them in
// flight so that neither side loses any in the kernel.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/intake/session_packet.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "transport/batched_io.h"

namespace node_access = vyx::mesh::node::node_access;

using namespace vyx;
using namespace std::chrono_literals;
using vyx::transport::BatchedTransport;
using vyx::transport::SharedBytes;
using vyx::transport::SocketAddress;

namespace {

// The datagrams are all built and held in memory before timing starts: 400,000 times 344 bytes is
// about 138 MB for each Nodes object.
constexpr std::size_t kPackets = 400'000;
constexpr std::size_t kEventBytes = 256;
constexpr std::size_t kBurst = 64;
// A full window is 4096 times 344 bytes, about 1.4 MB of datagrams, far below the 64 MiB asked for
// as socket buffer. Raising it means checking that margin again.
constexpr std::size_t kWindow = 4096;
// 67,108,864 bytes, held as an int because that is the type the socket option reads. The FORCE
// options used with it may exceed the system limit but need CAP_NET_ADMIN; without it a socket
// keeps the size it had.
constexpr int kSocketBuffer = 64 << 20;

// Carries the rates from the benchmarks to main. A benchmark that was filtered out leaves no
// entry, and main's lookup then yields 0.
std::map<std::string, double> figures;

// Two connected loopback nodes and a stock of packets sealed by a for b. The runtime is declared
// first so that it is destroyed last, after the nodes that run on it. Only b is started, as the
// receiver; pace() sends on a's socket directly.
struct Nodes {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "bench-intake"});
  std::shared_ptr<mesh::node::MeshNode> a, b;
  std::vector<SharedBytes> datagrams;
  // Shared with the handler, which holds its own reference and so does not depend on the lifetime
  // of this object.
  std::shared_ptr<std::atomic<std::uint64_t>> handled = std::make_shared<std::atomic<std::uint64_t>>(0);

  Nodes() {
    auto config = [] {
      return mesh::node::MeshNodeConfig::make(SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{4, 2});
    };
    a = *rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config()));
    b = *rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config()));
    // Accept has to be running before the connect below, because block_on holds this thread until
    // connect finishes and the handshake needs both sides to make progress.
    auto accepted = runtime.spawn(b->accept(a->node_id()));
    auto connected = rt::block_on(runtime, a->connect(b->local_address(),
                                                      b->keys().static_keypair.public_key, b->node_id()));
    (void)rt::block_on(runtime, accepted.result());
    if (!connected) std::abort();
    // The handler is in place before b starts, so the first event already finds it.
    node_access::intake(*b).set_handler(mesh::node::intake::SUBPROTOCOL_EVENTS,
                            [n = handled](const mesh::node::intake::DispatchCtx&, const mesh::node::intake::SessionPayload&) {
                              // Relaxed order is enough: the sender reads nothing but the count,
                              // and no other data is published through it.
                              n->fetch_add(1, std::memory_order_relaxed);
                            });
    auto session = node_access::peers(*a).session_of(b->node_id());
    const Bytes event(kEventBytes, 0x5A);
    const std::vector<ByteView> events{event};
    datagrams.reserve(kPackets);
    for (std::size_t i = 0; i < kPackets; ++i) {
      // Sealing happens here, outside the timed part, so the figures hold the cost of sending and
      // receiving but not of encryption.
      datagrams.push_back(mesh::node::intake::build_session_packet(*session, 1, mesh::node::intake::SUBPROTOCOL_EVENTS, events));
    }
    (void)rt::block_on(runtime, [](mesh::node::MeshNode& n) -> rt::awaitable<int> {
      (void)n.start();
      co_return 0;
    }(*b));
  }
  // Waits for both shutdowns while the runtime still exists to run them; members are destroyed
  // after this body.
  ~Nodes() {
    (void)rt::block_on(runtime, b->shutdown());
    (void)rt::block_on(runtime, a->shutdown());
  }
};

// Sends every datagram in bursts while fewer than kWindow are unaccounted for by `done`; true
// when `done` reached the total before the deadline.
template <class Done>
bool pace(int fd, const SocketAddress& to, const std::vector<SharedBytes>& all, Done done) {
  auto tx = BatchedTransport::new_send_only(fd);
  std::vector<ByteView> burst;
  // Counts datagrams the kernel accepted, so sent minus done() is the number in flight. As done()
  // cannot run ahead of what was sent, the unsigned subtraction does not wrap.
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (done() < all.size()) {
    // Checked on every turn, so one lost datagram ends the run after 60 seconds instead of hanging
    // it.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The test is made before a burst, so after a partial send the window can be passed slightly:
    // 4095 in flight still lets 64 more go, giving 4159. Once everything is sent, the loop just
    // yields until the last ones are counted.
    if (sent < all.size() && sent - done() < kWindow) {
      burst.clear();
      for (std::size_t i = sent; i < std::min(all.size(), sent + kBurst); ++i) burst.push_back(all[i].view());
      // A batch may be taken in part. Only the accepted count is added, so the rest, or the whole
      // burst after an error, is offered again on the next turn.
      auto n = tx.send_batch(to, burst);
      if (n) sent += *n;
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

void BM_IntakeLoop(benchmark::State& state) {
  Nodes nodes;
  // Both sockets as large as the raw pair's.
  ::setsockopt(node_access::transport(*nodes.a).socket().native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(node_access::transport(*nodes.b).socket().native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Sends from a's own socket, so the packets reach b from the address with which the session
    // was made.
    const bool ok = pace(node_access::transport(*nodes.a).socket().native_handle(), nodes.b->local_address(),
                         nodes.datagrams, [&] { return nodes.handled->load(std::memory_order_relaxed); });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) state.SkipWithError("datagrams lost");
    // Manual time covers the pacing alone and leaves out the handshake and the sealing in Nodes.
    state.SetIterationTime(secs);
    figures["intake"] = static_cast<double>(nodes.handled->load()) / secs;
  }
}

void BM_RawRecvmmsg(benchmark::State& state) {
  Nodes nodes;  // the same datagrams, sealed on the same kind of session
  // Nonblocking, so the receiver gets back to its stop flag when the queue is empty.
  const int rx_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int tx_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  for (int fd : {rx_fd, tx_fd}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
  }
  const SocketAddress any = SocketAddress::v4(0x7f000001, 0);
  ::bind(rx_fd, any.sockaddr_ptr(), any.sockaddr_len());
  ::bind(tx_fd, any.sockaddr_ptr(), any.sockaddr_len());
  // The bind used port 0, so the port actually given must be read back before the sender has a
  // destination.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(rx_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const SocketAddress to = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  for (auto _ : state) {
    std::atomic<std::uint64_t> got{0};
    std::atomic<bool> stop{false};
    // One receiving thread, as the node has one: recvmmsg until everything arrived.
    std::thread receiver([&] {
      auto rx = BatchedTransport::create(rx_fd);
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = rx.recv_batch();
        if (r && !r->empty()) got.fetch_add(r->size(), std::memory_order_relaxed);
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = pace(tx_fd, to, nodes.datagrams, [&] { return got.load(std::memory_order_relaxed); });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The clock is read before this, so stopping and joining the thread are not timed. The flag
    // must be set before the join or the receiver would never leave its loop.
    stop.store(true);
    receiver.join();
    if (!ok) state.SkipWithError("datagrams lost");
    state.SetIterationTime(secs);
    figures["raw"] = static_cast<double>(got.load()) / secs;
  }
  ::close(rx_fd);
  ::close(tx_fd);
}

}  // namespace

// One iteration is required for the intake side: its handled counter is never reset, so a second
// pass would find the total already reached and send nothing. The raw side uses the same count to
// stay comparable.
BENCHMARK(BM_RawRecvmmsg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntakeLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double raw = figures["raw"], intake = figures["intake"];
  // With the 344 bytes on the wire, 256 for the event and the 4 here leave 84 for header and tag
  // together.
  const std::size_t wire = vyx::transport::HEADER_SIZE + 4 + kEventBytes + vyx::transport::TAG_SIZE;
  std::printf("\nraw recvmmsg of %zu sealed %zu-byte datagrams, one receiving thread: %.0f datagrams/s\n", kPackets,
              wire, raw);
  std::printf("one node receive loop (classify, open, replay check, dispatch) of the same datagrams: %.0f packets/s\n",
              intake);
  if (raw > 0) std::printf("ratio receive loop vs raw recvmmsg: %.3f; goal at least 0.5\n", intake / raw);
  return 0;
}
