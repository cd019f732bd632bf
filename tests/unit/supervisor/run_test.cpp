#include <gtest/gtest.h>

#include <functional>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "supervisor/supervisor.h"

namespace run_cases {

using namespace vyx;
using namespace vyx::supervisor;

// A loop on a 10 ms tick; `queued` sends what its inbox holds before it starts.
struct Running {
  explicit Running(const std::function<void(const rt::Sender<ZiveVoEvent>&)>& queued = {}) {
    auto cfg = std::make_shared<ZiveVoConfig>();
    cfg->this_node = 7;
    cfg->tick_interval = Duration::from_millis(10);
    auto [etx, erx] = rt::channel<ZiveVoEvent>(cfg->event_queue_capacity);
    if (queued) queued(etx);
    auto [atx, arx] = rt::channel<PendingAction>(cfg->action_queue_capacity);
    auto [ctx, crx] = rt::watch<std::uint64_t>(0);
    inbox.emplace(std::move(etx));
    actions.emplace(std::move(arx));
    changes.emplace(std::move(crx));
    auto loop = std::make_unique<SupervisorLoop>(cfg, SupervisorLoop::Parts{}, slot, std::move(ctx), 5, supervisor_now());
    task.emplace(runtime.spawn(run_supervisor(std::move(loop), std::move(erx), std::move(atx), cfg->tick_interval)));
  }
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "zivevo-test"});
  std::shared_ptr<SnapshotSlot> slot = std::make_shared<SnapshotSlot>(ZiveVoSnapshot{});
  std::optional<rt::Sender<ZiveVoEvent>> inbox;
  std::optional<rt::Receiver<PendingAction>> actions;
  std::optional<rt::WatchReceiver<std::uint64_t>> changes;
  std::optional<rt::JoinHandle<std::uint64_t>> task;
};

TEST(SupervisorRun, EventsShowInTheNextSnapshotAndShutdownEndsTheLoop) {
  Running r;
  ASSERT_TRUE(r.inbox->try_send({ev::PeerHealth{3, NodeHealth::Unreachable}}));
  ASSERT_TRUE(r.inbox->try_send({ev::SetDaemonIntent{{1, "a"}, DaemonIntent::Run, std::nullopt}}));
  ASSERT_TRUE(rt::block_on(r.runtime, r.changes->changed()));
  const auto snap = ZiveVoSnapshotReader(r.slot).read();
  EXPECT_EQ(snap.peers.at(3).health, NodeHealth::Unreachable);
  EXPECT_EQ(snap.runtime_epoch_id, 5u);
  // The daemon wanted running and never seen is started on every tick.
  auto first = rt::block_on(r.runtime, r.actions->recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->action, (ZiveVoAction{act::StartDaemon{{1, "a"}}}));
  EXPECT_EQ(first->id, 1u);

  ASSERT_TRUE(r.inbox->try_send({ev::Shutdown{}}));
  EXPECT_GE(r.task->join(), 1u);
  EXPECT_FALSE(rt::block_on(r.runtime, r.inbox->send({ev::Tick{}})));
}

TEST(SupervisorRun, TheLoopEndsWhenEverySenderIsGone) {
  Running r;
  r.inbox.reset();
  r.task->join();
  // The executor's side sees the action queue close.
  while (rt::block_on(r.runtime, r.actions->recv())) {
  }
}

}  // namespace run_cases

namespace run_cases {

// Commands queued behind the shutdown are not applied, and each has its audit record: the
// inbox takes none after the loop has ended.
TEST(SupervisorRun, CommandsBehindTheShutdownAreAuditedAsRefused) {
  Running r([](const rt::Sender<ZiveVoEvent>& inbox) {
    ASSERT_TRUE(inbox.try_send({ev::PeerHealth{8, NodeHealth::Unreachable}}));
    for (std::uint64_t peer : {1, 0, 2, 3}) {
      ASSERT_TRUE(inbox.try_send(peer == 0 ? ZiveVoEvent{ev::Shutdown{}} : ZiveVoEvent{ev::Admin{admin::Cordon{peer}}}));
    }
    ASSERT_TRUE(inbox.try_send({ev::PeerHealth{9, NodeHealth::Unreachable}}));
  });
  r.task->join();
  EXPECT_FALSE(r.inbox->try_send({ev::Admin{admin::Cordon{4}}}));

  const auto snap = ZiveVoSnapshotReader(r.slot).read();
  const auto& audit = *snap.admin_audit;
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].event, (AdminEvent{admin::Cordon{1}}));
  EXPECT_EQ(audit[0].outcome.kind, VerificationOutcome::Kind::Unverified);
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(audit[i].event, (AdminEvent{admin::Cordon{i + 1}}));
    EXPECT_EQ(audit[i].outcome, (VerificationOutcome{VerificationOutcome::Kind::Rejected, "loop_closed",
                                                     "the supervisor shut down before applying the command"}));
  }
  // What came before the shutdown was applied, what came after was not.
  EXPECT_TRUE(snap.peers.contains(8));
  EXPECT_FALSE(snap.peers.contains(9));
}

}  // namespace run_cases
