/*
 * Runs the replication runtime's handlers by hand, with what they send kept in lists rather than
 * put on a network. A Harness wires a RezazFile, a coordinator and a RuntimeContext to the
 * recording dispatcher and sink. A test picks a role, feeds messages in or runs one tick, then
 * reads what was recorded. Two time sources are in play: now_ms stays fixed at 1000, while the
 * runtime state and the outstanding requests are stamped with the real Clock::now().
 */
#pragma once

// A dispatcher and a chain-tag sink that record what a replication runtime sends, and a
// runtime context over an in-memory file, for the runtime tests without a mesh.

#include <mutex>
#include <variant>
#include <vector>

#include "core/rt/block_on.h"
#include "storage/rezaz/replication/runtime.h"
#include "unit/rezaz/rezaz_support.h"

namespace vyx::rezaz::replication::test {

// One variant for the four message kinds keeps them in a single sequence, in the order they were
// recorded.
struct Sent {
  NodeId to;
  std::variant<wire::ReplicationHeartbeat, wire::SyncRequest, wire::SyncResponse, wire::SyncNack> message;
};

// Each send ends in record(), under one mutex, so sends from several threads are kept whole.
class RecordingDispatcher final : public wire::ReplicationDispatcher {
 public:
  rt::awaitable<wire::SendResult> send_heartbeat(std::uint64_t to, wire::ReplicationHeartbeat m) override {
    co_return record(to, std::move(m));
  }
  rt::awaitable<wire::SendResult> send_sync_request(std::uint64_t to, wire::SyncRequest m) override {
    co_return record(to, std::move(m));
  }
  rt::awaitable<wire::SendResult> send_sync_response(std::uint64_t to, wire::SyncResponse m) override {
    co_return record(to, std::move(m));
  }
  rt::awaitable<wire::SendResult> send_sync_nack(std::uint64_t to, wire::SyncNack m) override {
    co_return record(to, std::move(m));
  }
  // Picks the messages of kind M in send order and returns copies, so the result stays valid after
  // the lock is released and after clear(). The position relative to other kinds is lost.
  template <class M>
  std::vector<std::pair<NodeId, M>> of() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<NodeId, M>> out;
    for (const auto& s : sent_) {
      if (auto* m = std::get_if<M>(&s.message)) out.emplace_back(s.to, *m);
    }
    return out;
  }
  // Called between two steps, it makes the next of() show only what the later step sent.
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  // Makes each SyncResponse fail with a connection error; the other kinds still succeed.
  bool fail_responses = false;
  // Only reported through max_message_size(); record() accepts larger messages too.
  std::size_t max_message = SIZE_MAX;
  std::size_t max_message_size() const override { return max_message; }
  // How long ago a piece of an answer last came from any peer (none: no answer in pieces).
  std::optional<std::chrono::nanoseconds> progress_age;
  std::optional<std::chrono::nanoseconds> pieces_progress_age(std::uint64_t) const override { return progress_age; }

 private:
  // A send that is made to fail is recorded as well, so a test can see the attempt and the runtime
  // sees the error.
  template <class M>
  wire::SendResult record(NodeId to, M m) {
    std::lock_guard lock(mu_);
    const bool fail = fail_responses && std::is_same_v<M, wire::SyncResponse>;
    sent_.push_back({to, std::move(m)});
    if (fail) return std::unexpected(bus::AdapterError::connection("down"));
    return {};
  }
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// Both calls go into one list, so their relative order can be checked: announcing key 9 at seq 5
// and then withdrawing it gives "announce 9:5", "withdraw 9". The call is noted before fail is
// looked at, so failed attempts show up too. The list has no lock, unlike the dispatcher's.
class RecordingSink final : public wire::ChainTagSink {
 public:
  rt::awaitable<wire::SendResult> announce_chain(std::uint64_t key, std::uint64_t seq) override {
    calls.push_back("announce " + std::to_string(key) + ":" + std::to_string(seq));
    if (fail) co_return std::unexpected(bus::AdapterError::connection("sink down"));
    co_return wire::SendResult{};
  }
  rt::awaitable<wire::SendResult> withdraw_chain(std::uint64_t key) override {
    calls.push_back("withdraw " + std::to_string(key));
    if (fail) co_return std::unexpected(bus::AdapterError::connection("sink down"));
    co_return wire::SendResult{};
  }
  std::vector<std::string> calls;
  bool fail = false;
};

inline const ChannelId kChannel = ChannelId::from_name("orders");

// One runtime's context with node `local` among `peers`, driven by hand (no task).
struct Harness {
  // The heartbeat is forced to 100 ms whatever rc holds, to agree with the context and its state.
  // With no peers, the placement in rc is left as given. The local node is not added to peers, so
  // a caller who wants it there must list it.
  explicit Harness(NodeId local, std::vector<NodeId> peers, RezazFileConfig fc = {}, ReplicationConfig rc = {})
      : file(RezazFile::create("orders", fc)) {
    rc.heartbeat_ms = 100;
    if (!peers.empty()) rc.placement = PlacementStrategy::pinned_to(peers);
    coordinator = std::make_shared<ReplicationCoordinator>(rc, "orders", 9, sink, counters, file);
    RezazFile f = file;
    ctx = std::make_unique<RuntimeContext>(RuntimeInputs{
        .name = "orders",
        .chain_key = 9,
        .peers = peers,
        .now_ms = [] { return std::uint64_t{1000}; },
        .local_next_seq = [f] { return f.next_seq(); },
        .rtt_of = [this, local](NodeId n) -> std::optional<Clock::duration> {
          // A node is at distance zero from itself. A peer has no known round trip until the test
          // puts one in rtts, which is read anew at each call.
          if (n == local) return Clock::duration::zero();
          auto it = rtts.find(n);
          if (it == rtts.end()) return std::nullopt;
          return it->second;
        },
        .file = file,
        .channel_id = kChannel,
        .local_id = local,
        .heartbeat_ms = 100,
        .background_fraction = rc.background_fraction,
        .catchup_class = rc.catchup_class,
    });
    // The constructor inputs do not cover these members; they must be set before the first
    // on_inbound or tick.
    ctx->coordinator = coordinator;
    ctx->dispatcher = dispatcher;
    ctx->state = RuntimeState::make(100, rc.replication_budget_fraction, Clock::now());
    group.emplace(runtime.handle());
    ctx->group = group->ref();
  }
  // Stops the group's tasks and waits up to 5 s for them while the context and the runtime still
  // exist.
  ~Harness() {
    group->stop();
    (void)group->join_blocking(std::chrono::seconds(5));
  }

  // Walks the roles step by step instead of jumping: Leader takes Follower, Candidate, Leader, and
  // Idle takes Follower, Candidate, Idle. It begins with the Start transition, so it is meant for
  // a coordinator that has not moved yet.
  void become(ReplicationRole role) {
    using R = ReplicationRole;
    using T = TransitionReason;
    auto go = [&](R to, T why) { rt::block_on(runtime, coordinator->transition_to(to, why)); };
    go(R::Follower, T::Start);
    if (role == R::Follower) return;
    go(R::Candidate, T::LeaderTimeout);
    if (role == R::Candidate) return;
    if (role == R::Leader) go(R::Leader, T::ElectionWon);
    if (role == R::Idle) go(R::Idle, T::CandidateWithdraw);
  }
  // Blocks until the handler's coroutine has finished, so its direct effects can be checked on
  // return.
  void inbound(NodeId from, wire::Message m) { rt::block_on(runtime, on_inbound(*ctx, wire::Inbound{from, std::move(m)})); }
  void tick_now() { rt::block_on(runtime, tick(*ctx)); }
  void heartbeat(NodeId from, ReplicationRole role, std::uint64_t next_seq) {
    inbound(from, wire::ReplicationHeartbeat{kChannel, next_seq, static_cast<std::uint8_t>(role), 0});
  }
  // A response to a request this node sent to `from`.
  void respond(NodeId from, wire::SyncResponse r) {
    // The id is registered first so that the response counts as asked for; call inbound() directly
    // to deliver one that nobody requested.
    ctx->state.outstanding->with([&](OutstandingRequests& o) { o.insert(from, r.request_id, Clock::now()); });
    inbound(from, std::move(r));
  }
  // A catch-up request of `from` for everything from `since` on, answered by this node.
  void ask(NodeId from, std::uint64_t since = 0) {
    // The counter is raised first, so the requests carry ids 1001, 1002 and so on, none used
    // twice.
    inbound(from, wire::SyncRequest{kChannel, since, 0, ++asked, 0});
  }
  // Appends are refused unless the switch is on, and it stays on afterwards. A failed assertion
  // leaves only this helper, not the calling test.
  void append_texts(std::initializer_list<std::string_view> texts) {
    file.set_local_appends(true);
    for (auto t : texts) ASSERT_TRUE(file.append(rezaz::test::bytes_of(t)));
  }

  // Declared first and therefore destroyed last, after the group and the context that run on it.
  rt::Runtime runtime = rezaz::test::make_runtime();
  std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ChannelCounters> counters = std::make_shared<ChannelCounters>();
  std::map<NodeId, Clock::duration> rtts;
  RezazFile file;
  std::shared_ptr<ReplicationCoordinator> coordinator;
  std::unique_ptr<RuntimeContext> ctx;
  std::optional<rt::TaskGroup> group;
  std::uint64_t asked = 1000;  // request ids of ask()
};

// The start and the event seqs are independent and not checked, so a test can build a gap:
// response(5, {{5, "a"}, {7, "b"}}) lacks seq 6.
inline wire::SyncResponse response(std::uint64_t start, std::vector<std::pair<std::uint64_t, std::string>> events,
                                   std::uint64_t request_id = 77) {
  wire::SyncResponse r{kChannel, start, 0, request_id, {}};
  for (auto& [seq, text] : events) r.events.push_back(bus::RawEvent{bus::SharedBytes(std::string_view(text)), seq});
  return r;
}

}  // namespace vyx::rezaz::replication::test
