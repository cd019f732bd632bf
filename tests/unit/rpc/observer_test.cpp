/*
 * Checks the per-service call metrics and the delivery of call events to an observer. A metrics
 * guard updates a shared record over its lifetime, and a registry hands out one such record per
 * service name up to a limit. Call events go through a slot to the observer it holds at that
 * moment, either directly or through a channel whose queue is drained on the runtime. The channel
 * test holds its callback back with a flag, so the queue can be filled to an exact length.
 */
#include <gtest/gtest.h>

#include "mesh/rpc/metrics.h"
#include "mesh/rpc/observer.h"
#include "rpc_test_util.h"

#include <atomic>

namespace vyx::mesh::rpc {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Upper bounds are inclusive: 5,000,000 is still bucket 0 and one more is bucket 1. Whatever
// exceeds 10,000,000,000 lands in bucket 11, the last of twelve.
TEST(Metrics, EachObservationLandsInExactlyOneBucket) {
  EXPECT_EQ(latency_bucket(5'000'000), 0u);
  EXPECT_EQ(latency_bucket(5'000'001), 1u);
  EXPECT_EQ(latency_bucket(10'000'000'000ull), 10u);
  EXPECT_EQ(latency_bucket(10'500'000'000ull), 11u);
}

TEST(Metrics, GuardCountsOutcomesAndAnUnsetGuardCountsNothing) {
  auto m = std::make_shared<ServiceMetricsAtomic>();
  {
    // The guard raises in_flight when built and lowers it when destroyed, but with no outcome set
    // it adds nothing to calls_total.
    CallMetricsGuard g(m);
    EXPECT_EQ(m->in_flight.load(), 1);
  }
  EXPECT_EQ(m->in_flight.load(), 0);
  EXPECT_EQ(m->calls_total.load(), 0u);
  for (auto o : {CallMetricsGuard::kOk, CallMetricsGuard::kNoRoute, CallMetricsGuard::kTimeout,
                 CallMetricsGuard::kServer, CallMetricsGuard::kTransport}) {
    // Built inside the loop so that each guard is destroyed, and its outcome recorded, before the
    // next begins.
    CallMetricsGuard g(m);
    g.set_outcome(o);
  }
  EXPECT_EQ(m->calls_total.load(), 5u);
  EXPECT_EQ(m->latency_count.load(), 5u);
  // Four errors from five calls, because kOk raises calls_total without touching an error counter.
  EXPECT_EQ(m->errors_no_route.load() + m->errors_timeout.load() + m->errors_server.load() + m->errors_transport.load(), 4u);
  std::uint64_t sum = 0;
  for (auto& b : m->latency_buckets) sum += b.load();
  EXPECT_EQ(sum, 5u);
}

TEST(Metrics, RegistryOverflowsPast4096NamesAndSnapshotsSorted) {
  RpcMetricsRegistry reg;
  auto a = reg.for_service("b-service");
  EXPECT_EQ(reg.for_service("b-service"), a);
  // Together with "b-service" these fill the 4096 names. Later new names share one record, which
  // is why the two lookups below return the same pointer.
  for (int i = 0; i < 4095; ++i) reg.for_service("svc" + std::to_string(i));
  auto late = reg.for_service("one-too-many");
  EXPECT_EQ(late, reg.for_service("another"));
  EXPECT_EQ(reg.for_service("b-service"), a);  // an existing name keeps its own record
  late->calls_total.fetch_add(2);
  auto snap = reg.snapshot();
  // The 4096 named records plus the shared overflow record. A registry that was never used reports
  // no services at all, as the last check shows.
  ASSERT_EQ(snap.services.size(), 4097u);
  EXPECT_TRUE(std::is_sorted(snap.services.begin(), snap.services.end(),
                             [](const auto& x, const auto& y) { return x.service < y.service; }));
  auto it = std::find_if(snap.services.begin(), snap.services.end(),
                         [](const auto& s) { return s.service == "__overflow__"; });
  ASSERT_NE(it, snap.services.end());
  EXPECT_EQ(it->calls_total, 2u);
  EXPECT_EQ(it->latency_buckets.size(), 12u);
  EXPECT_TRUE(RpcMetricsRegistry().snapshot().services.empty());
}

TEST(Observer, DeliversInOrderDropsWhenFullAndDrainsAReplacedChannel) {
  auto rt = make_runtime();
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::mutex mu;
  std::vector<std::string> seen;
  auto old_channel = ObserverChannel::install(rt.handle(), [&](const std::shared_ptr<const RpcCallEvent>& e) {
    holding = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu);
    seen.push_back("old:" + e->method);
  });
  RpcObserverSlot slot;
  slot.set(old_channel);
  // Gives up the test's own reference, so the slot alone keeps the channel here and the later
  // set() really lets it go.
  old_channel.reset();
  // The drain task holds one event in its callback; 1024 more fill the queue.
  slot.fire_outbound(1, 2, "m0", 0, {}, 0, 0);
  // Waits until the callback has taken m0 off the queue; otherwise m0 would still occupy a place
  // and one of the next 1024 events would be dropped.
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  for (int i = 1; i <= 1024; ++i) slot.fire_outbound(1, 2, "m" + std::to_string(i), 0, {}, 0, 0);
  // The total may already include drops from elsewhere, so the test compares the difference
  // instead of the value.
  const auto dropped_before = observer_dropped_total();
  slot.fire_outbound(1, 2, "dropped", 0, {}, 0, 0);
  EXPECT_EQ(observer_dropped_total(), dropped_before + 1);

  // Replaced while the old callback is still blocked, so the 1024 queued events have to survive
  // the loss of their slot.
  slot.set(ObserverChannel::install(rt.handle(), [&](const std::shared_ptr<const RpcCallEvent>& e) {
    std::lock_guard lock(mu);
    seen.push_back("new:" + e->method);
  }));
  slot.fire_outbound(1, 2, "after", 0, {}, 0, 0);
  release = true;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    // m0, the 1024 queued events and "after" make 1026; "dropped" never arrives.
    return seen.size() == 1026;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "new:after"), 1);
  std::vector<std::string> old(seen.begin(), seen.end());
  // The two channels drain independently, so "after" can land anywhere among the old events.
  // Taking it out leaves m0 to m1024, whose order can then be checked.
  std::erase(old, "new:after");
  for (int i = 0; i <= 1024; ++i) EXPECT_EQ(old[i], "old:m" + std::to_string(i));
}

// Keeps each event in the order of the calls. The tests read events straight after a report
// without waiting, so they rely on on_call running before the report returns.
struct Recording final : RpcObserver {
  std::mutex mu;
  std::vector<RpcCallEvent> events;
  void on_call(RpcCallEvent e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// A slot that has never had an observer answers from its flag: an observer installed later,
// or installed again after a removal, still gets every report made after its installation.
TEST(Observer, ASlotReportsToWhateverObserverItHoldsAtTheReport) {
  RpcObserverSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  slot.fire_outbound(1, 2, "before", 0, {}, 0, 0);
  auto first = std::make_shared<Recording>();
  slot.set(first);
  slot.fire_outbound(1, 2, "first", 0, {}, 0, 0);
  slot.set(nullptr);
  slot.fire_outbound(1, 2, "removed", 0, {}, 0, 0);
  auto second = std::make_shared<Recording>();
  slot.set(second);
  slot.fire_outbound(1, 2, "second", 0, {}, 0, 0);
  ASSERT_EQ(first->events.size(), 1u);
  EXPECT_EQ(first->events[0].method, "first");
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0].method, "second");
}

// Each case puts a new state through one sequence and fires it twice; the second fire() must add
// no event. With no outcome set the report is Canceled, a later latched error replaces the earlier
// one, and response bytes add up, 10 and 20 giving 30.
TEST(Observer, StreamingStateReportsOnceWithItsOutcome) {
  struct Case {
    const char* name;
    std::function<void(StreamingObserverState&)> act;
    RpcCallStatus::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"dropped before any result", [](auto&) {}, RpcCallStatus::Kind::Canceled, ""},
      {"error without text", [](auto& s) { s.set_outcome(StreamingObserverState::kError); }, RpcCallStatus::Kind::Error, ""},
      {"later latch wins", [](auto& s) { s.latch_error("one"); s.latch_error("two"); }, RpcCallStatus::Kind::Error, "two"},
      {"ok with bytes", [](auto& s) { s.add_response_bytes(10); s.add_response_bytes(20); s.set_outcome(StreamingObserverState::kOk); },
       RpcCallStatus::Kind::Ok, ""},
  };
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recording>();
    auto slot = std::make_shared<RpcObserverSlot>();
    slot->set(rec);
    StreamingObserverState s(slot, 1, 2, "svc", 0);
    c.act(s);
    s.fire();
    s.fire();
    ASSERT_EQ(rec->events.size(), 1u) << c.name;
    EXPECT_EQ(rec->events[0].status.kind, c.kind) << c.name;
    EXPECT_EQ(rec->events[0].status.message, c.message) << c.name;
    EXPECT_EQ(rec->events[0].direction, RpcCallDirection::Outbound);
    if (c.kind == RpcCallStatus::Kind::Ok) {
      EXPECT_EQ(rec->events[0].response_bytes, 30u);
    }
  }
  EXPECT_EQ(kind_text(RpcCallStatus::Kind::Canceled), "canceled");
}

}  // namespace
}  // namespace vyx::mesh::rpc
