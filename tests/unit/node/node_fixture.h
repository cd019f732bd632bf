// Nodes on real loopback sockets for the node tests: one runtime, configurations bound to
// 127.0.0.1 port 0, and counts of the process's threads and descriptors.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "transport/address.h"

namespace vyx::mesh::node::testing {

using namespace std::chrono_literals;

// Counts the entries whose name does not start with a dot, which leaves out "." and "..". A
// directory that cannot be opened counts as 0, the same as an empty one.
inline std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  DIR* dir = ::opendir(path);
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}
inline std::size_t thread_count() { return count_dir("/proc/self/task"); }
// The directory stream itself holds one descriptor while it is read; it is the same in every
// count.
inline std::size_t fd_count() { return count_dir("/proc/self/fd"); }

// Polls `cond` every millisecond until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 2000ms) {
  // The steady clock keeps the limit right when the wall clock is set during a test.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline: the condition may have come true during the final sleep, and
  // a limit of zero still gets one check.
  return cond();
}

// 0x7f000001 is 127.0.0.1. With port 0 the system picks a free port for each node, so several can
// run at once; read the real one from the node. All nodes made from this share the same key.
inline MeshNodeConfig loopback_config() {
  return MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), Key32{1, 2, 3});
}

class NodeTest : public ::testing::Test {
 protected:
  // Each test gets its own runtime, since gtest builds a new fixture object per test. Members of
  // derived fixtures are destroyed before it.
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "node-test"});

  // Hands back the result unjudged, for tests that expect creation to fail.
  MeshNode::CreateResult create(MeshNodeConfig config,
                                identity::EntityKeypair id = identity::EntityKeypair::generate()) {
    return rt::block_on(runtime, MeshNode::create(std::move(id), std::move(config)));
  }
  // Failure is recorded without ending the test and gives a null pointer, so the caller must check
  // before using the node.
  std::shared_ptr<MeshNode> make(MeshNodeConfig config = loopback_config()) {
    auto n = create(std::move(config));
    EXPECT_TRUE(n.has_value()) << (n ? "" : bus::message(to_adapter_error(n.error())));
    return n ? *n : nullptr;
  }
  StartOutcome start(MeshNode& node) {
    // The node is a parameter, not a capture: the coroutine then keeps the reference in its own
    // frame and does not depend on the temporary lambda.
    return rt::block_on(runtime, [](MeshNode& n) -> rt::awaitable<StartOutcome> { co_return n.start(); }(node));
  }
  StartOutcome start_arc(MeshNode& node) {
    return rt::block_on(runtime, [](MeshNode& n) -> rt::awaitable<StartOutcome> { co_return n.start_arc(); }(node));
  }
  // Blocks until the node's shutdown has finished. A failure does not stop the test, so a loop
  // over several nodes still shuts down the rest.
  void shutdown(MeshNode& node) {
    auto r = rt::block_on(runtime, node.shutdown());
    EXPECT_TRUE(r.has_value());
  }
  bus::ShardPollResult poll(MeshNode& node, std::uint16_t shard, std::uint64_t limit,
                            std::optional<std::string> from = std::nullopt) {
    auto r = rt::block_on(runtime, node.poll_shard(shard, std::move(from), limit));
    EXPECT_TRUE(r.has_value());
    // After a failed poll, already recorded above, the caller gets an empty result.
    return r ? std::move(*r) : bus::ShardPollResult{};
  }
};

}  // namespace vyx::mesh::node::testing
