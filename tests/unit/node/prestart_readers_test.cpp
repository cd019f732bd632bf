// Handshakes of a node not yet started, whose accepts and connects all read the node's one
// socket: whichever of them takes a handshake packet off it, the packet reaches the one it is for.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/node_access.h"
#include "unit/node/intake_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;

std::string error_of(const std::expected<std::uint64_t, NodeError>& r) {
  return r ? std::string("ok") : bus::message(to_adapter_error(r.error()));
}

class PrestartReaders : public testing::IntakeTest {
 protected:
  rt::awaitable<std::expected<std::uint64_t, NodeError>> dial(MeshNode& from, MeshNode& to) {
    return from.connect(to.local_address(), to.keys().static_keypair.public_key, to.node_id());
  }
};

// n holds a session already and dials c, which accepts it, while another handshake of n reads
// n's socket too: an accept waiting for b, or a connect to d that d answers only later. c's
// answer, dropped by whichever took it, was lost for good: c answered in an accept that ended,
// and nothing read c's socket for the first message sent again.
TEST_F(PrestartReaders, AConnectGetsItsAnswerWhileAnotherHandshakeReadsTheSameSocket) {
  auto config = testing::loopback_config();
  config.handshake_timeout = 3s;
  config.handshake_max_attempts = 1;
  for (const bool other_is_accept : {true, false}) {
    for (int round = 0; round < 3; ++round) {
      const std::string name = std::string(other_is_accept ? "an accept" : "a connect") + " reads, round " +
                               std::to_string(round);
      auto n = make(config), held = make(config), c = make(config), other = make(config);
      pair(*held, *n);
      auto at_c = runtime.spawn(c->accept(n->node_id()));
      auto reading = other_is_accept ? runtime.spawn([](MeshNode& n, MeshNode& b) -> rt::awaitable<bool> {
        co_return (co_await n.accept(b.node_id())).has_value();
      }(*n, *other))
                                     : runtime.spawn([this](MeshNode& n, MeshNode& d) -> rt::awaitable<bool> {
                                         co_return (co_await dial(n, d)).has_value();
                                       }(*n, *other));
      std::this_thread::sleep_for(20ms);  // the other handshake reads n's socket
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(error_of(rt::block_on(runtime, dial(*n, *c))), "ok") << name;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << name << ": answered within its first wait";
      auto accepted = rt::block_on(runtime, at_c.result());
      EXPECT_TRUE(accepted && accepted->has_value()) << name;
      // The other handshake ends too.
      if (other_is_accept) {
        EXPECT_EQ(error_of(rt::block_on(runtime, dial(*other, *n))), "ok") << name;
      } else {
        auto at_d = rt::block_on(runtime, other->accept(n->node_id()));
        EXPECT_TRUE(at_d.has_value()) << name;
      }
      auto other_done = rt::block_on(runtime, reading.result());
      EXPECT_TRUE(other_done && *other_done) << name;
    }
  }
}


// Many handshakes of one node not yet started at once, accepts and connects, on processors kept
// busy: every packet one of them takes off the socket reaches its own, so each of them ends.
TEST_F(PrestartReaders, ManyHandshakesAtOnceAllEndOnBusyProcessors) {
  auto config = testing::loopback_config();
  config.handshake_timeout = 3s;
  config.handshake_max_attempts = 1;
  constexpr int kEach = 5;
  std::atomic<bool> stop{false};
  std::vector<std::thread> burners;
  for (int i = 0; i < 2; ++i) {
    burners.emplace_back([&] {
      volatile std::uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  int failed = 0;
  for (int round = 0; round < 4; ++round) {
    auto n = make(config);
    std::vector<std::shared_ptr<MeshNode>> dialling, accepting;
    std::vector<rt::JoinHandle<bool>> ends;
    for (int i = 0; i < kEach; ++i) {
      dialling.push_back(make(config));
      accepting.push_back(make(config));
    }
    for (int i = 0; i < kEach; ++i) {
      ends.push_back(runtime.spawn([](MeshNode& n, MeshNode& b) -> rt::awaitable<bool> {
        co_return (co_await n.accept(b.node_id())).has_value();
      }(*n, *dialling[i])));
      ends.push_back(runtime.spawn([](MeshNode& c, MeshNode& n) -> rt::awaitable<bool> {
        co_return (co_await c.accept(n.node_id())).has_value();
      }(*accepting[i], *n)));
    }
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < kEach; ++i) {
      ends.push_back(runtime.spawn([this](MeshNode& b, MeshNode& n) -> rt::awaitable<bool> {
        co_return (co_await dial(b, n)).has_value();
      }(*dialling[i], *n)));
      ends.push_back(runtime.spawn([this](MeshNode& n, MeshNode& c) -> rt::awaitable<bool> {
        co_return (co_await dial(n, c)).has_value();
      }(*n, *accepting[i])));
    }
    for (auto& e : ends) {
      auto r = rt::block_on(runtime, e.result());
      if (!r || !*r) ++failed;
    }
  }
  stop = true;
  for (auto& t : burners) t.join();
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace vyx::mesh::node
