#include <gtest/gtest.h>

#include "mesh/rpc/node.h"
#include "rpc_test_util.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vyx::mesh::rpc {
namespace {

using namespace std::chrono_literals;

// A node whose calling-thread send takes 20 ms (the socket send), made after it lets the
// stream's other senders go or, without `lets_go`, while they wait; it counts how many of its
// sends ran at once.
class SlowSendNode final : public RpcNode {
 public:
  explicit SlowSendNode(bool lets_go) : lets_go_(lets_go) {}

  std::uint64_t node_id() const override { return 1; }
  std::uint64_t origin_hash() const override { return 0x5E; }
  std::optional<std::uint64_t> peer_origin(std::uint64_t) const override { return std::nullopt; }
  std::optional<std::uint64_t> node_for_origin(std::uint64_t) const override { return std::nullopt; }
  rt::awaitable<std::expected<PeerSend, bus::AdapterError>> try_publish_to_peer(std::uint64_t, std::uint64_t,
                                                                                std::uint64_t, SharedBytes, bool,
                                                                                SendCutRef) override {
    co_return PeerSend::Sent;
  }
  std::optional<std::expected<PeerSend, bus::AdapterError>> try_publish_to_peer_now(std::uint64_t, std::uint64_t,
                                                                                   std::uint64_t, ByteView, bool,
                                                                                   const LetGo& let_go) override {
    if (lets_go_ && let_go) let_go();
    const int now = ++in_send_;
    int seen = most_at_once.load();
    while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(20ms);
    --in_send_;
    return PeerSend::Sent;
  }
  rt::awaitable<std::expected<void, bus::AdapterError>> publish(const channel::ChannelId&, Bytes, SendCutRef) override {
    co_return std::expected<void, bus::AdapterError>{};
  }

  std::atomic<int> most_at_once{0};

 private:
  const bool lets_go_;
  std::atomic<int> in_send_{0};
};

// Senders of one stream take the gate for the room check and the seal only: a node that lets
// them go before its socket send has their sends run side by side, and one that does not keeps
// them one at a time.
TEST(SendGate, SendersOfOneStreamSendSideBySideOnceTheNodeLetsThemGo) {
  for (const bool lets_go : {true, false}) {
    SlowSendNode node(lets_go);
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&] {
        const Bytes frame = testing::bytes_of("request");
        for (int n = 0; n < 3; ++n) {
          auto outcome = publish_to_peer_now(node, 7, 0xC4, 0xC4 | (1ULL << 48), frame);
          if (outcome && *outcome && **outcome == PeerSend::Sent) ++sent;
        }
      });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(sent.load(), 12) << "lets_go " << lets_go;
    if (lets_go) {
      EXPECT_GT(node.most_at_once.load(), 1) << "the sends were made one at a time";
    } else {
      EXPECT_EQ(node.most_at_once.load(), 1) << "a send ran beside another under the gate";
    }
  }
}

}  // namespace
}  // namespace vyx::mesh::rpc
