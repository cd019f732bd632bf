// The C mesh interface beside the node it drives: one stream between two nodes over loopback,
// 100-byte events sent in calls of 64 and taken by the receiver in polls of 64, once through
// vyx_mesh_send and vyx_mesh_recv_shard and once through the node's own calls on the same
// runtime; then what vyx_mesh_recv_shard costs per event beside base64-encoding the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "core/stored_event.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/stream_result.h"
#include "transport/address.h"
#include "transport/shared_bytes.h"
#include "vyx/vyx.h"

namespace {

using namespace std::chrono_literals;
namespace rt = vyx::rt;
using vyx::mesh::node::MeshNode;
using vyx::transport::SharedBytes;

// kEvents is 64 * 6000 = 384,000, a whole multiple of kBatch. The send loop in measure steps by
// kBatch, so it stops at exactly kEvents after 6000 accepted calls; a count that is no multiple
// would overshoot the kEvents used in the rates.
constexpr std::size_t kSize = 100;
constexpr std::size_t kBatch = 64;
constexpr std::size_t kEvents = 64 * 6000;
constexpr std::uint64_t kStream = 1;
// 64 hex digits, so 32 bytes; c_node puts the same text into both nodes' documents.
constexpr const char* kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Steady clock, so differences between two readings can't go negative when the system time is
// changed.
std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Filled by measure. got can end below kEvents, because the receiver gives up after two idle
// seconds; main prints got / kEvents as the delivered share.
struct Rates {
  double sent = 0;   // events a second the sender's calls took
  double taken = 0;  // events a second the receiver took, first send to last event
  std::uint64_t got = 0;
};

// Runs a sender (`send` sends one call of kBatch events, false when refused) and a poller
// (`poll` takes up to kBatch events and returns how many) until every event arrived or two
// idle seconds passed.
template <class Send, class Poll>
Rates measure(Send send, Poll poll) {
  Rates r;
  std::int64_t last = 0;
  const std::int64_t t0 = mono_ns();
  // The receiver is the only writer of r.got and last while it runs. The calling thread reads them
  // after join, which is why they need no atomics.
  std::thread receiver([&] {
    // The idle clock starts when the thread does, so a stream that never delivers still ends after
    // two seconds.
    last = mono_ns();
    while (r.got < kEvents) {
      const std::size_t n = poll();
      if (n != 0) {
        r.got += n;
        last = mono_ns();
      } else if (mono_ns() - last > 2'000'000'000) {
        break;
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
  });
  for (std::size_t sent = 0; sent < kEvents;) {
    if (send()) {
      sent += kBatch;
    } else {
      // A refused call adds nothing to sent, so the same batch is tried again until it is
      // accepted. The time spent on refusals counts against the sent rate.
      std::this_thread::yield();
    }
  }
  const std::int64_t sent_at = mono_ns();
  receiver.join();
  r.sent = kEvents / std::max(1e-9, (sent_at - t0) / 1e9);
  // Time runs to the last event taken, not to the end of the thread, so the two idle seconds don't
  // lower the rate. With 384,000 events and the last one at 0.5 s, this gives 768,000 a second.
  // The 1e-9 floor avoids a division by zero.
  r.taken = r.got / std::max(1e-9, (last - t0) / 1e9);
  return r;
}

// ---- through the C interface ----

struct CNodes {
  VyxMeshHandle* a = nullptr;
  VyxMeshHandle* b = nullptr;
};

VyxMeshHandle* c_node(std::uint16_t port) {
  char doc[256];
  // With a five-digit port the document is 157 characters long, so it fits in doc. snprintf would
  // cut off a longer one silently, so check the size when adding keys.
  std::snprintf(doc, sizeof doc,
                "{\"bind_addr\":\"127.0.0.1:%u\",\"psk_hex\":\"%s\",\"heartbeat_ms\":60000,\"session_timeout_ms\":120000}",
                port, kPsk);
  VyxMeshHandle* h = nullptr;
  if (vyx_mesh_new(doc, &h) != VYX_OK) {
    std::fprintf(stderr, "vyx_mesh_new failed\n");
    std::exit(1);
  }
  return h;
}

// A UDP port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() {
  // Binding to port 0 lets the system pick a free port, and getsockname reads back which one it
  // was. The socket is closed before returning so that the node can bind the port itself. The
  // result is 0 when any of the calls fails.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

CNodes c_pair() {
  // Kept in a variable because the connect below needs b's port again for its address.
  const std::uint16_t pb = free_port();
  CNodes n{c_node(free_port()), c_node(pb)};
  char* addr = nullptr;
  std::size_t len = 0;
  // Accept and connect are two halves of one handshake and both block, so accept gets its own
  // thread while this one connects.
  std::thread acceptor([&] { (void)vyx_mesh_accept(n.b, vyx_mesh_node_id(n.a), &addr, &len); });
  // Gives the acceptor time to be waiting before the connect begins.
  std::this_thread::sleep_for(50ms);
  char* key = nullptr;
  (void)vyx_mesh_public_key_hex(n.b, &key, &len);
  const std::string to = "127.0.0.1:" + std::to_string(pb);
  const int rc = vyx_mesh_connect(n.a, to.c_str(), key, vyx_mesh_node_id(n.b));
  // The join comes before addr is freed, because the acceptor thread writes it.
  acceptor.join();
  vyx_free_string(key);
  vyx_free_string(addr);
  // The nodes are started only after the handshake; when connect failed, the short circuit skips
  // both starts.
  if (rc != VYX_OK || vyx_mesh_start(n.a) != VYX_OK || vyx_mesh_start(n.b) != VYX_OK) {
    std::fprintf(stderr, "C handshake failed: %d\n", rc);
    std::exit(1);
  }
  return n;
}

std::size_t count_events(const char* doc, std::size_t len) {
  std::size_t n = 0;
  // Counts opening braces rather than parsing the JSON, which keeps the receiver's own work small.
  // The base64 alphabet has no brace, so payloads can't add to the count. After a match in the
  // last byte the remaining length is 0, and memchr ends the loop.
  for (const char* p = doc; (p = static_cast<const char*>(std::memchr(p, '{', len - (p - doc)))) != nullptr; ++p) ++n;
  return n;
}

Rates c_rates() {
  CNodes n = c_pair();
  VyxStreamHandle* s = nullptr;
  if (vyx_mesh_open_stream(n.a, vyx_mesh_node_id(n.b), kStream, nullptr, &s) != VYX_OK) std::exit(1);
  std::vector<std::uint8_t> block(kSize, 'x');
  // All 64 pointers refer to the same block, so the sender's loop builds no payloads of its own.
  std::vector<const std::uint8_t*> payloads(kBatch, block.data());
  std::vector<std::size_t> lengths(kBatch, kSize);
  Rates r = measure(
      [&] { return vyx_mesh_send(s, payloads.data(), lengths.data(), kBatch, n.a) == VYX_OK; },
      [&] {
        char* doc = nullptr;
        std::size_t len = 0;
        // A failed call counts as an empty poll, so lasting failure ends the run through measure's
        // idle limit. The braces give size_t, the type of got, since both returns of the lambda
        // must deduce the same type.
        if (vyx_mesh_recv_shard(n.b, kStream % 4, kBatch, &doc, &len) != VYX_OK) return std::size_t{0};
        const std::size_t got = count_events(doc, len);
        vyx_free_string(doc);
        return got;
      });
  vyx_mesh_stream_free(s);
  (void)vyx_mesh_shutdown(n.a);
  (void)vyx_mesh_shutdown(n.b);
  vyx_mesh_free(n.a);
  vyx_mesh_free(n.b);
  return r;
}

// ---- through the node's own calls, on the same runtime ----

std::shared_ptr<MeshNode> cpp_node(const rt::Handle& runtime) {
  // 0x7f000001 is 127.0.0.1. The heartbeat and session timeout below equal the 60000 and 120000 ms
  // in c_node's document, so both runs use the same timings.
  auto c = vyx::mesh::node::MeshNodeConfig::make(vyx::transport::SocketAddress::v4(0x7f000001, free_port()),
                                                 vyx::mesh::node::Key32{0x00, 0x11});
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  auto n = rt::block_on(runtime, MeshNode::create(vyx::mesh::identity::EntityKeypair::generate(), c));
  if (!n) std::exit(1);
  return *n;
}

Rates cpp_rates() {
  const rt::Handle& runtime = rt::interface_runtime();
  auto a = cpp_node(runtime);
  auto b = cpp_node(runtime);
  // Accept is spawned before the connect that it answers, since block_on holds this thread until
  // connect is done.
  auto accepted = runtime.spawn(b->accept(a->node_id()));
  auto connected = rt::block_on(runtime, a->connect(b->local_address(), b->keys().static_keypair.public_key, b->node_id()));
  auto got = rt::block_on(runtime, accepted.result());
  // got has two layers: the outcome of the spawned task and, inside it, the result of accept. Both
  // must be good.
  if (!connected || !got || !got->has_value()) std::exit(1);
  for (auto* n : {a.get(), b.get()}) {
    // The node is passed as a parameter, not captured: parameters are copied into the coroutine's
    // frame, while captures would live in the temporary lambda object.
    rt::block_on(runtime, [](MeshNode* node) -> rt::awaitable<void> {
      (void)node->start_arc();
      co_return;
    }(n));
  }
  auto stream = a->open_stream(b->node_id(), kStream, {});
  if (!stream) std::exit(1);
  std::vector<std::uint8_t> block(kSize, 'x');
  Rates r = measure(
      [&] {
        // The vector is moved into the send, so every call builds a new one with 64 payloads. That
        // work is part of the sent rate of this side.
        std::vector<SharedBytes> call;
        call.reserve(kBatch);
        for (std::size_t i = 0; i < kBatch; ++i) call.push_back(SharedBytes::copy_of(block));
        return static_cast<bool>(a->send_on_stream_blocking(runtime, *stream, std::move(call)));
      },
      [&] {
        auto page = rt::block_on_here(runtime, b->poll_shard(kStream % 4, std::nullopt, kBatch));
        return page ? page->events.size() : std::size_t{0};
      });
  (void)rt::block_on(runtime, a->shutdown());
  (void)rt::block_on(runtime, b->shutdown());
  return r;
}

// ---- the cost of one received event's document ----

struct Cost {
  double recv_ns = 0;
  double base64_ns = 0;
  std::size_t events = 0;
};

Cost recv_cost() {
  CNodes n = c_pair();
  VyxStreamHandle* s = nullptr;
  if (vyx_mesh_open_stream(n.a, vyx_mesh_node_id(n.b), kStream, nullptr, &s) != VYX_OK) std::exit(1);
  std::vector<std::uint8_t> block(kSize, 'y');
  std::vector<const std::uint8_t*> payloads(kBatch, block.data());
  std::vector<std::size_t> lengths(kBatch, kSize);
  // 32,000 events are queued before any is read, so the timed calls find data waiting and don't
  // measure the sender.
  constexpr std::size_t kQueued = 64 * 500;
  for (std::size_t sent = 0; sent < kQueued;) {
    if (vyx_mesh_send(s, payloads.data(), lengths.data(), kBatch, n.a) == VYX_OK) {
      sent += kBatch;
    } else {
      std::this_thread::yield();
    }
  }
  std::this_thread::sleep_for(500ms);  // everything sent has arrived and waits in the shard
  Cost c;
  std::int64_t spent = 0;
  for (;;) {
    char* doc = nullptr;
    std::size_t len = 0;
    const std::int64_t t = mono_ns();
    if (vyx_mesh_recv_shard(n.b, kStream % 4, kBatch, &doc, &len) != VYX_OK) break;
    // Only the receive call is timed; counting and freeing the document stay outside. The last
    // call, which finds nothing, is still added to the sum.
    spent += mono_ns() - t;
    const std::size_t got = count_events(doc, len);
    vyx_free_string(doc);
    if (got == 0) break;
    c.events += got;
  }
  c.recv_ns = c.events ? static_cast<double>(spent) / c.events : 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < 1000; ++i) total += vyx::core::to_base64(block).size();  // warm
  const std::int64_t t = mono_ns();
  // One encoding for each event received, so both figures are divided by the same count. total
  // uses every result, and the check after the loop keeps the compiler from dropping the
  // encodings.
  for (std::size_t i = 0; i < c.events; ++i) total += vyx::core::to_base64(block).size();
  c.base64_ns = c.events ? static_cast<double>(mono_ns() - t) / c.events : 0;
  if (total == 0 && c.events != 0) std::exit(1);
  vyx_mesh_stream_free(s);
  (void)vyx_mesh_shutdown(n.a);
  (void)vyx_mesh_shutdown(n.b);
  vyx_mesh_free(n.a);
  vyx_mesh_free(n.b);
  return c;
}

}  // namespace

int main() {
  // The three measurements run one after the other, so they don't compete for the processor.
  const Rates c = c_rates();
  const Rates cpp = cpp_rates();
  const Cost cost = recv_cost();
  std::printf("one stream between two nodes, %zu-byte events sent in calls of %zu and polled %zu at a time, "
              "fire-and-forget, window 64 KiB, %zu events:\n",
              kSize, kBatch, kBatch, kEvents);
  std::printf("C interface (vyx_mesh_send, vyx_mesh_recv_shard): %.0f events/s sent, %.0f events/s taken (%.4f "
              "delivered)\n",
              c.sent, c.taken, static_cast<double>(c.got) / kEvents);
  std::printf("C++ node (send_on_stream_blocking, poll_shard) on the same runtime: %.0f events/s sent, %.0f events/s "
              "taken (%.4f delivered)\n",
              cpp.sent, cpp.taken, static_cast<double>(cpp.got) / kEvents);
  // The goal is only printed; a ratio below it doesn't change the exit code.
  std::printf("ratio C interface vs C++ node, events taken: %.3f (sent: %.3f); goal at least 0.8\n",
              c.taken / std::max(1.0, cpp.taken), c.sent / std::max(1.0, cpp.sent));
  std::printf("vyx_mesh_recv_shard: %.0f ns an event (%zu events, %zu a call, JSON with base64 payloads); base64 of "
              "the same %zu bytes alone: %.0f ns an event; ratio %.2f\n",
              cost.recv_ns, cost.events, kBatch, kSize, cost.base64_ns, cost.recv_ns / std::max(1e-9, cost.base64_ns));
  return 0;
}
