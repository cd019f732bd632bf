// The source of a migration killed at random points: the target must end, within a bound,
// clean or holding the daemon (orphaned or active) with a consistent state, never with a
// migration pending for ever; and the next migration of the same origin must work.
//
// The source runs in a child process (this program again, running only SourceCrashChild with
// the parameters in its environment), so that SIGKILL ends it as a crash would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/hex.h"
#include "support/self_exec.h"
#include "unit/compute/runtime/fixture.h"

namespace vyx::compute::runtime {
namespace {

using test::BigCounter;
using test::keypair_of;

constexpr std::size_t kStateBytes = 1 << 20;
constexpr std::uint8_t kDaemonSeed = 1;
constexpr std::uint8_t kSourceNodeSeed = 0x51;

void say(int fd, const std::string& line) {
  const std::string l = line + "\n";
  (void)::write(fd, l.data(), l.size());
}

// The child: node A with a fixed identity (so every run has the same node id), accepting B,
// hosting the daemon with events flowing, then migrating it to B.
TEST(SourceCrashChild, RunsTheSourceNode) {
  const char* env = std::getenv("VYX_MIGRATION_SOURCE");
  if (!env) GTEST_SKIP() << "runs only as the child of SourceCrash";
  unsigned long long target = 0;
  int fd = -1;
  ASSERT_EQ(std::sscanf(env, "%llu:%d", &target, &fd), 2);
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "source"});
  auto node = rt::block_on(runtime, mesh::node::MeshNode::create(keypair_of(kSourceNodeSeed), test::fast_config())).value();
  say(fd, fmt::format("READY {} {}", node->local_address().port(), core::to_hex(node->keys().static_keypair.public_key)));
  ASSERT_TRUE(rt::block_on(runtime, node->accept(target)).has_value());
  test::start_node(runtime, *node);
  DaemonRuntime r(runtime.handle(), node);
  ASSERT_TRUE(r.start());
  auto kp = keypair_of(kDaemonSeed);
  ASSERT_TRUE(r.spawn_with_daemon([] { return std::make_unique<BigCounter>(kStateBytes); }, kp,
                                  std::make_unique<BigCounter>(kStateBytes)));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (std::uint64_t s = 1; !stop; ++s) {
      (void)r.deliver(kp.origin_hash(), daemon::test::event_from(9, s));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  say(fd, "MIGRATING");
  auto handle = rt::block_on(runtime, r.start_migration_with(kp.origin_hash(), node->node_id(), target,
                                                             {.retry_not_ready = std::nullopt, .transport_identity = false}));
  if (handle) {
    auto done = rt::block_on(runtime, handle->wait_with_timeout(std::chrono::seconds(10)));
    say(fd, done ? "DONE" : "FAILED " + message(done.error()));
  } else {
    say(fd, "FAILED " + message(handle.error()));
  }
  stop = true;
  feeder.join();
  r.shutdown();
  (void)rt::block_on(runtime, node->shutdown());
}

struct Child {
  pid_t pid = -1;
  FILE* lines = nullptr;
  std::string read_line() {
    char buf[256];
    if (!lines || !std::fgets(buf, sizeof buf, lines)) return {};
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void kill_and_reap() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    if (lines) std::fclose(lines);
    lines = nullptr;
  }
  ~Child() { kill_and_reap(); }
};

Child spawn_source(std::uint64_t target) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  Child c;
  c.pid = vyx::test::spawn_self_filtered(
      "SourceCrashChild.*",
      {.env = {fmt::format("VYX_MIGRATION_SOURCE={}:{}", target, p[1])}, .close = {p[0]}, .quiet_stderr = true});
  EXPECT_GT(c.pid, 0);
  ::close(p[1]);
  c.lines = ::fdopen(p[0], "r");
  return c;
}

TEST(SourceCrash, TheTargetNeverKeepsAMigrationPendingAfterTheSourceDies) {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 3, .thread_name = "target"});
  auto b = rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), test::fast_config())).value();
  test::start_node(runtime, *b);
  DaemonRuntime rb(runtime.handle(), b);
  ASSERT_TRUE(rb.start());
  ASSERT_TRUE(rb.register_factory("big", [] { return std::make_unique<BigCounter>(kStateBytes); }));
  const auto daemon_kp = keypair_of(kDaemonSeed);
  const std::uint64_t origin = daemon_kp.origin_hash();
  const std::uint64_t source_node = keypair_of(kSourceNodeSeed).node_id();

  std::mt19937 rng(std::random_device{}());
  std::map<std::string, int> outcomes;
  constexpr int kRuns = 16;
  for (int run = 0; run <= kRuns; ++run) {
    const bool last = run == kRuns;  // no kill: the migration after all the crashes completes
    (void)rb.register_migration_target_identity("big", daemon_kp, {}, source_node);
    Child child = spawn_source(b->node_id());
    const std::string ready = child.read_line();
    unsigned port = 0;
    char key_hex[65] = {};
    ASSERT_EQ(std::sscanf(ready.c_str(), "READY %u %64s", &port, key_hex), 2) << ready;
    mesh::node::Key32 key{};
    ASSERT_TRUE(core::from_hex_into(key_hex, key).has_value());
    auto connected = rt::block_on(runtime, b->connect(transport::SocketAddress::v4(0x7f000001, port), key, source_node));
    ASSERT_TRUE(connected.has_value()) << run;
    ASSERT_EQ(child.read_line(), "MIGRATING") << run;
    if (!last) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(rng)));
      child.kill_and_reap();
      // Long enough for B's failure detector (three 300 ms time-outs) to report A: the next
      // source is a new process under the same node id, and its snapshot must not meet what
      // the dead one left half-sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    } else {
      EXPECT_EQ(child.read_line(), "DONE");
    }

    // Within the bound the target is at rest: no migration of the origin still waiting for a
    // source that will never speak again.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    auto at_rest = [&] {
      auto cell = rb.inner()->target->find(origin);
      if (!cell) return true;
      std::lock_guard lock(cell->first);
      return cell->second.orphaned;
    };
    while (!at_rest() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(at_rest()) << "run " << run << ": a migration is still pending";

    std::string outcome;
    const auto orphans = rb.orphaned_migrations();
    if (!orphans.empty()) {
      outcome = "orphaned";
      ASSERT_TRUE(rb.resolve_orphaned(origin, run % 2 ? OrphanResolution::Activate : OrphanResolution::Discard));
      EXPECT_TRUE(rb.orphaned_migrations().empty());
    } else if (rb.registry()->contains(origin)) {
      outcome = "active";
    } else {
      outcome = "clean";
    }
    if (rb.registry()->contains(origin)) {
      // The daemon holds its state through its chain's head: one output per event seen.
      auto* d = rb.registry()->with_host(origin, [](daemon::DaemonHost& h) { return dynamic_cast<BigCounter*>(&h.daemon()); }).value();
      EXPECT_EQ(rb.registry()->host_head_link(origin).value().sequence, d->count) << run;
      if (!last) { ASSERT_TRUE(rb.stop(origin)); }  // make room for the next migration of the origin
    }
    if (last) {
      EXPECT_EQ(outcome, "active");
    } else {
      ++outcomes[outcome];
    }
  }
  std::string seen;
  for (const auto& [k, n] : outcomes) seen += fmt::format("{}={} ", k, n);
  std::cout << "[ outcomes ] " << seen << "\n";
  rb.shutdown();
  (void)rt::block_on(runtime, b->shutdown());
}

}  // namespace
}  // namespace vyx::compute::runtime
