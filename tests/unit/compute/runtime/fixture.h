/*
 * Builds two mesh nodes on loopback, connects and starts them, then puts a compute runtime on each
 * so tests can move daemons between them. The constructor, destructor and run() drive node
 * operations by blocking the calling thread on the one shared runtime. The compute runtimes are
 * left unstarted: a test that needs start() calls it itself.
 */
#pragma once

#include <gtest/gtest.h>

#include "compute/runtime/internal/inner.h"
#include "compute/runtime/runtime.h"
#include "core/rt/block_on.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "unit/compute/migration/fixtures.h"

namespace vyx::compute::runtime::test {

using migration::test::BigCounter;
using migration::test::keypair_of;

inline mesh::node::MeshNodeConfig fast_config() {
  // Port 0 lets the system pick a free port, so both nodes can share one config; the port in use
  // is read back through local_address().
  auto c = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{4, 5, 6});
  c.heartbeat_interval = std::chrono::milliseconds(50);
  c.session_timeout = std::chrono::milliseconds(300);
  return c;
}

// Starts the node on its runtime (start_arc wants to run inside it).
inline void start_node(rt::Runtime& runtime, mesh::node::MeshNode& node) {
  rt::block_on(runtime, [](mesh::node::MeshNode& n) -> rt::awaitable<void> {
    n.start_arc();
    co_return;
  }(node));
}

// Two started nodes on loopback, A connected to B (so A knows B's static key), each with a
// compute runtime.
struct TwoNodes {
  // Declared first, so destroyed last, after the nodes and compute runtimes that use it.
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 3, .thread_name = "compute-test"});
  std::shared_ptr<mesh::node::MeshNode> a, b;
  std::optional<DaemonRuntime> ra, rb;

  explicit TwoNodes(mesh::node::MeshNodeConfig config = fast_config(),
                    mesh::identity::EntityKeypair a_id = mesh::identity::EntityKeypair::generate()) {
    a = rt::block_on(runtime, mesh::node::MeshNode::create(std::move(a_id), config)).value();
    b = rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config)).value();
    // Spawned before the connect, which blocks this thread: both ends have to run at once for the
    // handshake.
    auto accepted = runtime.spawn(b->accept(a->node_id()));
    auto connected = rt::block_on(runtime, a->connect(b->local_address(), b->keys().static_keypair.public_key, b->node_id()));
    EXPECT_TRUE(connected.has_value());
    EXPECT_TRUE(rt::block_on(runtime, accepted.result()).has_value());
    start_node(runtime, *a);
    start_node(runtime, *b);
    ra.emplace(runtime.handle(), a);
    rb.emplace(runtime.handle(), b);
  }
  ~TwoNodes() {
    // May be the second call, as a test can shut ra down itself.
    ra->shutdown();
    rb->shutdown();
    (void)rt::block_on(runtime, a->shutdown());
    (void)rt::block_on(runtime, b->shutdown());
  }
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime, std::move(op));
  }
  std::uint64_t spawn_big(DaemonRuntime& r, std::uint8_t seed, std::size_t bytes) {
    auto h = r.spawn_with_daemon([bytes] { return std::make_unique<BigCounter>(bytes); }, keypair_of(seed),
                                 std::make_unique<BigCounter>(bytes));
    EXPECT_TRUE(h.has_value()) << (h ? "" : message(h.error()));
    // Derived from the seed alone, so it is returned even when the spawn failed.
    return keypair_of(seed).origin_hash();
  }
  BigCounter* daemon_on(DaemonRuntime& r, std::uint64_t origin) {
    auto d = r.registry()->with_host(origin, [](daemon::DaemonHost& h) { return dynamic_cast<BigCounter*>(&h.daemon()); });
    // Null when no host has this origin, and also when its daemon is not a BigCounter.
    return d ? *d : nullptr;
  }
};

}  // namespace vyx::compute::runtime::test
