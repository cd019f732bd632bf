// A UDP relay between two nodes on loopback that drops a tenth of the datagrams it is given, in
// each direction, at places drawn from a fixed pseudo-random sequence: the nodes are pointed at
// its two sockets instead of at each other. The places are not periodic: a sender whose resends
// go out in runs of ten would otherwise lose the same packet of every run, for good. A test may
// also have the next datagrams of one direction dropped, whatever the sequence says, or those of
// a that a predicate picks (a packet's every transmission, say).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/rt/join_handle.h"
#include "core/rt/runtime.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "transport/socket.h"

namespace vyx::mesh::node::testing {

class LossyRelay {
 public:
  // One datagram in `drop_every` of a direction is dropped, on average (0: none).
  LossyRelay(rt::Runtime& runtime, MeshNode& a, MeshNode& b, std::uint64_t drop_every = 10)
      : a_side_(bind(runtime)), b_side_(bind(runtime)), drop_every_(drop_every) {
    const auto a_addr = a.local_address();
    const auto b_addr = b.local_address();
    a_to_b_ = runtime.spawn(
        forward(a_side_, b_side_, b_addr, drop_every_, forwarded_, dropped_, drop_next_a_to_b_, filter_a_to_b_));
    b_to_a_ = runtime.spawn(
        forward(b_side_, a_side_, a_addr, drop_every_, forwarded_, dropped_, drop_next_b_to_a_, filter_b_to_a_));
    point(a, b.node_id(), a_side_.local_address());
    point(b, a.node_id(), b_side_.local_address());
  }
  ~LossyRelay() {
    a_side_.close();
    b_side_.close();
    a_to_b_.cancel();
    b_to_a_.cancel();
  }

  std::uint64_t forwarded() const { return forwarded_->load(); }
  std::uint64_t dropped() const { return dropped_->load(); }
  // The next `count` datagrams from a to b (or from b to a) are dropped.
  void drop_next_from_a(std::uint64_t count) { drop_next_a_to_b_->store(count); }
  void drop_next_from_b(std::uint64_t count) { drop_next_b_to_a_->store(count); }
  // Every datagram from a to b for which `drop` answers true is dropped from now on; the
  // predicate sees every datagram of that direction, and runs on the relay's task.
  void drop_from_a_if(std::function<bool(ByteView)> drop) {
    std::lock_guard lock(filter_a_to_b_->mu);
    filter_a_to_b_->drop = std::move(drop);
  }
  // The same for the datagrams from b to a.
  void drop_from_b_if(std::function<bool(ByteView)> drop) {
    std::lock_guard lock(filter_b_to_a_->mu);
    filter_b_to_a_->drop = std::move(drop);
  }

 private:
  struct Filter {
    std::mutex mu;
    std::function<bool(ByteView)> drop;
    bool operator()(ByteView d) {
      std::lock_guard lock(mu);
      return drop && drop(d);
    }
  };

  static transport::VyxSocket bind(rt::Runtime& runtime) {
    return *transport::VyxSocket::with_config(runtime.executor(), transport::SocketAddress::v4(0x7f000001, 0), 4 << 20,
                                              4 << 20);
  }
  // `node` sends what it meant for `peer` to `via` from now on.
  static void point(MeshNode& node, std::uint64_t peer, const transport::SocketAddress& via) {
    node_access::peers(node).peers()->write(peer, [&](auto& m) {
      if (auto it = m.find(peer); it != m.end()) it->second.address = via;
    });
  }
  static rt::awaitable<void> forward(transport::VyxSocket in, transport::VyxSocket out, transport::SocketAddress to,
                                     std::uint64_t drop_every, std::shared_ptr<std::atomic<std::uint64_t>> forwarded,
                                     std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                     std::shared_ptr<std::atomic<std::uint64_t>> drop_next,
                                     std::shared_ptr<Filter> filter) {
    std::uint64_t n = 0;
    for (;;) {
      auto d = co_await in.recv_from();
      if (!d) co_return;
      std::uint64_t armed = drop_next->load();
      while (armed != 0 && !drop_next->compare_exchange_weak(armed, armed - 1)) {
      }
      if (armed != 0 || (*filter)(d->bytes.view()) || (drop_every != 0 && mix(++n) % drop_every == 0)) {
        dropped->fetch_add(1);
        continue;
      }
      (void)co_await out.send_to(d->bytes.view(), to);
      forwarded->fetch_add(1);
    }
  }

  // splitmix64's finaliser: the n-th draw of the sequence.
  static std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }

  transport::VyxSocket a_side_;
  transport::VyxSocket b_side_;
  std::uint64_t drop_every_;
  std::shared_ptr<std::atomic<std::uint64_t>> forwarded_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> drop_next_a_to_b_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> drop_next_b_to_a_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Filter> filter_a_to_b_ = std::make_shared<Filter>();
  std::shared_ptr<Filter> filter_b_to_a_ = std::make_shared<Filter>();
  rt::JoinHandle<void> a_to_b_;
  rt::JoinHandle<void> b_to_a_;
};

}  // namespace vyx::mesh::node::testing
