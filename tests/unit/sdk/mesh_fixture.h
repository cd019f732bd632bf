// Real nodes on loopback for the SDK tests: one runtime, nodes built and connected through the
// node's host operations (accept, connect), and the SDK handle over each.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/channel/config_registry.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "sdk/mesh/veva.h"
#include "transport/address.h"

namespace vyx::sdk::testing {

using namespace std::chrono_literals;
using mesh::node::MeshNode;

// Polls `cond` every millisecond until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

class MeshTest : public ::testing::Test {
 protected:
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "sdk-test"});
  std::vector<std::shared_ptr<MeshNode>> nodes;

  void TearDown() override {
    for (auto& n : nodes) (void)rt::block_on(runtime, n->shutdown());
  }

  std::shared_ptr<MeshNode> make_node() {
    auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{1, 2, 3});
    config.heartbeat_interval = 60s;
    config.session_timeout = 120s;
    // No channel configurations: the reply channels of calls are admitted as they come.
    config.permissive_channels = true;
    auto made = rt::block_on(runtime, MeshNode::create(mesh::identity::EntityKeypair::generate(), std::move(config)));
    EXPECT_TRUE(made.has_value()) << (made ? "" : bus::message(to_adapter_error(made.error())));
    nodes.push_back(*made);
    return *made;
  }

  // `dialing` connects to `answering`; both not yet started.
  void connect(MeshNode& answering, MeshNode& dialing) {
    auto accepted = runtime.spawn(answering.accept(dialing.node_id()));
    auto r = rt::block_on(runtime, dialing.connect(answering.local_address(), answering.keys().static_keypair.public_key,
                                                   answering.node_id()));
    ASSERT_TRUE(r.has_value()) << bus::message(to_adapter_error(r.error()));
    auto got = rt::block_on(runtime, accepted.result());
    ASSERT_TRUE(got.has_value() && got->has_value());
  }

  void start(MeshNode& node) {
    rt::block_on(runtime, [](MeshNode& n) -> rt::awaitable<int> {
      (void)n.start_arc();
      co_return 0;
    }(node));
  }

  // Two started nodes, the first dialing the second.
  std::pair<std::shared_ptr<MeshNode>, std::shared_ptr<MeshNode>> pair() {
    auto a = make_node(), b = make_node();
    connect(*b, *a);
    start(*a);
    start(*b);
    return {a, b};
  }

  static Veva veva(const std::shared_ptr<MeshNode>& node) {
    return Veva::from_node_arc(node, std::make_shared<mesh::channel::ChannelConfigRegistry>(), std::nullopt);
  }

  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime, std::move(op));
  }
};

}  // namespace vyx::sdk::testing
