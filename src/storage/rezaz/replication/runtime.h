#pragma once

// The replication runtime of one replicated channel: its coordinator (role, transitions, chain
// tag, replicated-through position), the task that ticks and handles inbound messages, the
// handle that queues messages to it, and the router the mesh node hands messages to.
//
// A channel with peers asks for Start as its task begins and becomes a follower; a follower that
// hears no leader for one liveness window times out and holds an election. Only a settled
// leader (one liveness window in the role) takes local appends; until then its reported state
// names it a candidate.
//
// A node that comes back with events (a restart, or a leader superseded by another) checks its
// log against its leader's before it counts itself in, and meanwhile serves readers none of it
// (after a restart) or only what it held before its term (a superseded leader), through
// `RezazFile::set_read_limit`. The check looks for the seq where the two logs part, comparing
// events by their bytes: logs that agree to this node's end make it a follower again; a leader
// whose whole log this node holds, with more after it, is taken over (the events past the
// leader's end may have been acknowledged by a quorum); logs that part below both ends make
// this node stop replicating and report itself divergent at that seq
// (`ReplicationCoordinator::diverged_at`), serving readers only the part below it. A follower
// that turns to another leader runs the same check against it before it takes its events.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/rt/channel.h"
#include "core/rt/mutex.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "core/sharded_map.h"
#include "mesh/node/replication.h"
#include "storage/rezaz/file.h"
#include "storage/rezaz/replication/metrics.h"
#include "storage/rezaz/replication/state.h"
#include "storage/rezaz/replication_config.h"

namespace vyx::rezaz::replication {

namespace wire = mesh::node::transfer::replication;
using wire::ChannelId;

enum class ReplicationRole : std::uint8_t { Leader = 0, Follower = 1, Candidate = 2, Idle = 3 };
// "leader", "follower", "candidate", "idle".
std::string_view role_name(ReplicationRole role) noexcept;

enum class TransitionReason : std::uint8_t {
  Start = 0,
  LeaderTimeout = 1,
  ElectionWon = 2,
  ElectionLost = 3,
  LeaderResign = 4,
  FollowerWithdraw = 5,
  LeaderWithdraw = 6,
  CandidateWithdraw = 7,
  Shutdown = 8,
  LeaderSuperseded = 9,
};

struct Transition {
  ReplicationRole from;
  ReplicationRole to;
  TransitionReason reason;
  bool operator==(const Transition&) const = default;
};

struct TransitionOutcome {
  enum class Kind : std::uint8_t {
    Applied,        // `transition` holds the change
    NoChange,       // Idle to Idle with Shutdown
    InvalidTarget,  // no edge from the current role to the target
    InvalidReason,  // the edge exists, with another reason
    SinkFailed,     // applied, but the chain-tag call failed (`sink_error`)
  };
  Kind kind;
  Transition transition;
  std::optional<bus::AdapterError> sink_error;
  bool applied() const noexcept { return kind == Kind::Applied || kind == Kind::SinkFailed; }
};

// A replicated channel's state as the front ends report it.
struct ReplicationState {
  // The coordinator's role, except that a leader not yet taking local appends (its first
  // liveness window in the role) reports Candidate: a node reported leader takes appends.
  ReplicationRole role = ReplicationRole::Idle;
  std::uint64_t next_seq = 0;             // the local file's
  std::uint64_t replicated_through = 0;   // ReplicationCoordinator::high_water_seq
  std::optional<std::uint64_t> diverged_at;
};

class ReplicationCoordinator {
 public:
  ReplicationCoordinator(ReplicationConfig config, std::string name, std::uint64_t chain_key,
                         std::shared_ptr<wire::ChainTagSink> sink, std::shared_ptr<ChannelCounters> metrics,
                         RezazFile file);

  ReplicationRole role() const;
  rt::awaitable<TransitionOutcome> transition_to(ReplicationRole to, TransitionReason reason);

  const ReplicationConfig& config() const noexcept { return config_; }
  const std::string& name() const noexcept { return name_; }
  const std::shared_ptr<ChannelCounters>& metrics() const noexcept { return metrics_; }
  const RezazFile& file() const noexcept { return file_; }
  // Whether the placement names peers: without, the channel replicates nothing.
  bool replicates() const noexcept { return !config_.peers().empty(); }

  // The next seq below which every event is held by this node and, on a leader, by a quorum of
  // the placement (a majority of its distinct nodes, the leader among them; durably on disk for
  // a persistent file, as a follower syncs each batch before it reports it): appends below it
  // survive the loss of the leader. On a follower, the end of the leader's log as held here.
  std::uint64_t high_water_seq() const noexcept { return high_water_.load(std::memory_order_acquire); }
  void raise_high_water(std::uint64_t seq);
  // Waits until high_water_seq() exceeds `seq` (the append at `seq` is replicated): false when
  // `limit` passed first, or at once once the channel has stopped replicating (its node shut
  // down, its log parts from its leader's): nothing more would raise the seq.
  rt::awaitable<bool> wait_replicated(std::uint64_t seq, std::chrono::milliseconds limit) const;

  // The node's shutdown ends replication: the role goes Idle without a word to the node (it
  // sends nothing more), local appends are refused for good (ReplicationEnded: no leader takes
  // them through this node) and waits end. Called by the runtime's task.
  void end_with_node();

  // Set once this node found that its log parts from its leader's at this seq (below it the two
  // hold the same events); the channel then stops replicating and its readers are served only
  // the events below it. Never cleared while the runtime lives.
  std::optional<std::uint64_t> diverged_at() const noexcept;
  void mark_divergent(std::uint64_t seq) noexcept;

  ReplicationState state() const;
  // When the current leader term began (Leader role only).
  std::optional<Instant> leader_since() const;

 private:
  const ReplicationConfig config_;
  const std::string name_;
  const std::uint64_t chain_key_;
  const std::shared_ptr<wire::ChainTagSink> sink_;
  const std::shared_ptr<ChannelCounters> metrics_;
  const RezazFile file_;
  std::atomic<std::uint64_t> high_water_{0};
  rt::WatchSender<std::uint64_t> high_water_watch_;
  std::atomic<std::uint64_t> diverged_at_{kNotDiverged};
  // The role went Idle for good: waits end, now and from now on.
  void end_waits();
  std::atomic<bool> ended_{false};  // set by end_waits
  rt::Mutex transition_lock_;
  mutable std::mutex mu_;
  ReplicationRole role_ = ReplicationRole::Idle;  // guarded by mu_
  std::optional<Instant> leader_since_;          // guarded by mu_
};

// A queued message; nothing stands for Shutdown.
struct QueuedInbound {
  std::optional<wire::Inbound> message;
};

inline constexpr std::size_t kControlQueueCapacity = 1024;
inline constexpr std::size_t kDataQueueCapacity = 128;

struct RuntimeInputs {
  std::string name;
  std::uint64_t chain_key = 0;
  std::vector<NodeId> peers;
  std::function<std::uint64_t()> now_ms;
  std::function<std::uint64_t()> local_next_seq;
  std::function<std::optional<Clock::duration>(NodeId)> rtt_of;
  RezazFile file;
  // The mesh node's shutdown, which ends the task (none in tests without a node).
  std::optional<rt::StopSignal> node_stop;
  ChannelId channel_id;
  NodeId local_id = 0;
  std::uint64_t heartbeat_ms = 500;
  float background_fraction = 0.3f;
  BandwidthClass catchup_class = BandwidthClass::Foreground;
};

// The runtime task's context, shared by its loop and its inbound handling.
struct RuntimeContext {
  explicit RuntimeContext(RuntimeInputs inputs) : in(std::move(inputs)) {}
  RuntimeInputs in;
  std::shared_ptr<ReplicationCoordinator> coordinator;
  std::shared_ptr<wire::ReplicationDispatcher> dispatcher;
  RuntimeState state;
  std::optional<rt::TaskGroupRef> group;  // the task's own group: applies run on its blocking pool
  // Whether this node's log is known to agree with its leader's (false after a restart with
  // events, after losing the leader role, and while the leader claims fewer events than this
  // node holds, until the check below ends).
  bool verified = true;

  // The check of this log against the leader's: a search for the seq where they part, asking
  // the leader for its events at single seqs (each answer carries the events that follow). The
  // first probe asks for this node's last event; a probe that finds the same event walks up
  // from there, one that finds another (or none) reaches twice as far down as the last. Touched
  // by the runtime's task only.
  struct Check {
    NodeId leader = 0;
    bool started = false;
    std::uint64_t probe = 0;             // the seq the probes out ask from
    std::vector<std::uint64_t> asked;    // their request ids
    std::uint64_t differs = 0;           // the lowest seq known to differ (this log's end at first)
    bool leader_lacks = false;           // the leader holds nothing at `differs`
    std::optional<std::uint64_t> agrees; // the highest seq known to hold the same event on both
    std::uint64_t step = 1;
  };
  Check check;
  // Counts this log as the leader's (a check passed, or this node leads): readers see all of it.
  void trust_log();
  // Until a check passes, serves readers only the events below `from`: none after a restart; a
  // superseded leader hides what it appended in its term.
  void distrust_log(std::uint64_t from = 0);
  // The length of this node's log when it last became leader, if it was then known to agree
  // with the previous leader's (0 if not): what a superseded leader keeps serving.
  std::uint64_t led_from = 0;
  // Records a probe's request id (the latest few are kept).
  void note_probe(std::uint64_t request_id);
  // The leader whose log this one was last known to agree with (this node while it leads; 0
  // for none): a follower that comes to believe in another leader checks its log against that
  // one's before it takes more events, so that it never appends one leader's events after
  // another's, which may differ below them.
  NodeId agreed_with = 0;
  // Since when a follower has believed in no leader.
  std::optional<Instant> no_leader_since;

  // The latest stretch in which this runtime could not listen: its task was busy, or the
  // process was not run, for more than a tick period past a tick. The heartbeats that came
  // meanwhile wait in its queue behind the ticks it missed, so that stretch is no silence of
  // the leader's. Touched by the runtime's task only.
  struct Deaf {
    Instant began;                // the tick before it
    Instant ended;                // the late tick that found it
    Clock::duration length{};     // past the one period expected between the two
  };
  std::optional<Instant> last_tick;
  std::optional<Deaf> deaf;
  // Set when a leader finds that it could not listen for longer than the liveness window: its
  // followers timed it out meanwhile and may follow a leader they elected, whose heartbeats
  // wait in the queue behind the missed ticks and whose appends a quorum may have confirmed.
  // Events this leader holds past that one's end were confirmed only if a quorum held them,
  // and then a follower holding them takes the lead over; so it steps down whatever it holds
  // (at the next tick, or at such a rival's heartbeat) and follows whoever leads now, checking
  // its log against that one's.
  bool step_down = false;
  // Notes when this tick runs: a tick two periods or more after the one before it ends a
  // stretch this runtime could not listen in. A leader that could not listen for longer than
  // the liveness window may have been replaced meanwhile, and its followers' reports are then
  // of the new leader's log, which holds other events at the seqs it had sent them: it doubts
  // what it had sent them (`held`, `doubt`).
  void note_tick(Instant now);
  // The same for a message read before the tick that would find the stretch: one that comes
  // two periods or more after the last tick ends it first.
  void note_heard(Instant now);
  // How long a peer last heard at `heard` has been silent by `now`, as far as this runtime
  // could have heard it: when it was last heard before the latest deaf stretch and was still
  // live as that began, the stretch does not count.
  Clock::duration silence(Instant heard, Instant now, Clock::duration window) const;

  // A follower's catch-up runs ahead of its log: requests for the ranges past its end go out
  // several at a time, and an answer that comes before the ones below it waits here until they
  // are applied. Touched by the runtime's task only.
  struct Ahead {
    NodeId leader = 0;
    std::uint64_t next_since = 0;  // where the next request ahead starts
    std::uint64_t span = 1;        // events the last answer held: how far apart requests start
    std::uint64_t answer_bytes = 0;  // the last answer's size (0: none yet)
    struct Pending {
      std::uint64_t since;
      Instant sent;
    };
    std::unordered_map<std::uint64_t, Pending> pending;  // by request id
    std::map<std::uint64_t, wire::SyncResponse> parked;  // by start seq
    void reset(NodeId to) {
      leader = to;
      next_since = 0;
      span = 1;
      answer_bytes = 0;
      pending.clear();
      parked.clear();
    }
  };
  Ahead ahead;
  // Whether an answer in pieces from `leader` arrived in part within kCatchupLost: requests
  // out to it are still live however long ago they were sent.
  bool answer_arriving(NodeId leader) const;
  // Whether a request still waits for its answer: sent within kCatchupLost, or its answer is on
  // the way.
  static bool live(const Ahead::Pending& p, Instant now, bool arriving);

  // A leader's answers in pieces being sent, by follower: a request for a range one of them
  // carries is not answered again. Shared with the tasks that send them.
  struct Sending {
    NodeId to;
    std::uint64_t since;
    std::uint64_t end;
    std::uint64_t request_id;
    Instant since_when;  // when it started, then when it left
    bool done = false;
  };
  std::shared_ptr<Guarded<std::vector<Sending>>> sending = std::make_shared<Guarded<std::vector<Sending>>>();

  // A leader's record, by follower, of what it knows that follower holds of its log. A
  // follower's heartbeat tells how long its log is, not whose events it holds: one that follows
  // a rival leader (elected by nodes this one cannot reach), or one still to check its log
  // against this one's, reports a log with other events at the same seqs. So a report counts
  // only as far as the events this leader had sent that follower in its term when the report
  // came. Touched by the runtime's task only.
  struct Held {
    std::uint64_t sent = 0;      // the seq after the last event sent to the follower
    std::uint64_t reported = 0;  // its last report, cut to what had been sent by then
    std::uint64_t last = 0;      // its last report as it came
  };
  std::unordered_map<NodeId, Held> held;
  // What was sent counts only if the follower took it, that is, if it still followed this
  // leader when the answer came. One whose belief moved to another leader meanwhile (while its
  // request waited in this leader's queue, or the answer was on its way) dropped it and takes
  // the other's events at those seqs. Its belief moves only to a node that claims the lead, so
  // a leader forgets what it had sent when it may have missed such a claim (it could not listen
  // for longer than the liveness window) or reads one and keeps the role (`doubt`), and for one
  // liveness window after that counts nothing it sends: the requests it then serves may have
  // been made before the follower turned. A follower that claims nothing after it claimed events
  // is checking its log against a leader's (it claims nothing until the check ends; so does one
  // started again): what had been sent to it counts no more either.
  std::optional<Instant> doubted;
  void doubt(Instant now);
  // What this leader claimed in its heartbeats lately (when, and its next seq), oldest first. A
  // follower compares a rival's claim with this leader's claim it heard last, one of the last
  // liveness window's (else it has timed this leader out): a rival claiming fewer events than
  // any of those, or as many and a higher id, turned no follower of this leader's.
  std::deque<std::pair<Instant, std::uint64_t>> claims;
  void note_claim(Instant now, std::uint64_t next_seq, Clock::duration window);
  bool rival_may_have_won(NodeId rival, std::uint64_t claimed, Instant now);
  void note_sent(NodeId to, const wire::SyncResponse& r, Instant now);
  void note_report(NodeId from, std::uint64_t next_seq);

  bool is_peer(NodeId n) const;
  // Sends a catch-up request; the request id, or nothing when none was sent (backed off, or no
  // id could be drawn). A failed send is dropped, as the next tick asks again.
  rt::awaitable<std::optional<std::uint64_t>> send_request(NodeId to, std::uint64_t since, Instant now);
};

class ReplicationRuntimeHandle {
 public:
  ReplicationRuntimeHandle(rt::Handle runtime, RuntimeInputs inputs, std::shared_ptr<ReplicationCoordinator> coordinator,
                           std::shared_ptr<wire::ReplicationDispatcher> dispatcher, RuntimeState state);
  // Stops the task at its current wait, without the Shutdown transition.
  ~ReplicationRuntimeHandle();

  // Never waits: heartbeats and requests go to the control queue, the rest to the data queue;
  // a full or closed queue gives the message back.
  std::expected<void, QueuedInbound> try_dispatch(QueuedInbound message);
  const std::shared_ptr<ReplicationCoordinator>& coordinator() const noexcept { return coordinator_; }

 private:
  rt::Sender<QueuedInbound> control_tx_;
  rt::Sender<QueuedInbound> data_tx_;
  rt::Sender<char> doorbell_;
  std::shared_ptr<ReplicationCoordinator> coordinator_;
  rt::TaskGroup group_;
};

struct ChannelIdHash {
  std::size_t operator()(const ChannelId& id) const noexcept;
};

class RezazReplicationRouter final : public wire::ReplicationInboundRouter {
 public:
  std::expected<void, wire::Inbound> try_route(const ChannelId& channel, wire::Inbound message) override;
  // Registers the channel's handle; a replaced one is sent Shutdown without waiting.
  void register_handle(const ChannelId& channel, std::shared_ptr<ReplicationRuntimeHandle> handle);
  std::shared_ptr<ReplicationRuntimeHandle> find(const ChannelId& channel) const;
  std::size_t size() const { return map_.size(); }

 private:
  core::ShardedMap<ChannelId, std::shared_ptr<ReplicationRuntimeHandle>, ChannelIdHash> map_;
};

// The next seq below which a quorum of the placement holds every event, from the leader's own
// log and what its live followers report (each only as far as this leader sent it events);
// nothing while too few report.
std::optional<std::uint64_t> quorum_next_seq(RuntimeContext& ctx, Instant now);
// One tick of the runtime (heartbeats, the follower's requests and timeout, lag gauges).
rt::awaitable<void> tick(RuntimeContext& ctx);
// Elects among the live candidates of the peer list; the local node counts with no delay.
rt::awaitable<void> elect(RuntimeContext& ctx, Instant now);
// A candidate takes the role (the election's win, or a take-over that needs no election).
rt::awaitable<void> win(RuntimeContext& ctx);
// The inbound handling of one message.
rt::awaitable<void> on_inbound(RuntimeContext& ctx, wire::Inbound message);

// Serving and applying catch-up batches.
inline constexpr std::uint64_t kResponseMax = 67'108'864;
inline constexpr std::uint64_t kBackgroundMax = 4'194'304;
inline constexpr std::uint64_t kHardCeiling = 67'108'864;
inline constexpr std::uint32_t kRequestMaxBytes = 262'144;
// Catch-up requests a follower keeps out at once past its log's end, and how long one may go
// unanswered before it counts as lost (its range is asked for again).
inline constexpr std::size_t kCatchupWindow = 32;
inline constexpr std::chrono::milliseconds kCatchupLost{500};
// At most this many bytes of answers asked for ahead of the log at once (and never fewer than
// one answer): answers of a MiB or more go in pieces that share the path, and 32 of them at
// once all arrive together minutes later, past the time an answer asked ahead is waited for.
inline constexpr std::uint64_t kCatchupAheadBytes = 2 << 20;

struct SyncRefusal {
  std::uint8_t reason;  // NotLeader 1, RangeUnavailable 2, BudgetExhausted 3, ChannelMismatch 4
  std::uint64_t leader_first_seq;
  std::string message;
};
// `max_message` is the longest encoded response the transport carries: batches are cut to fit
// it, and a first event that cannot fit is refused as beyond the ceiling. `max_single` (at
// least `max_message`) is the longest response of one event: an event past `max_message` goes
// alone when it fits that.
std::expected<wire::SyncResponse, SyncRefusal> handle_sync_request(const RezazFile& file, const wire::SyncRequest& req,
                                                                   const ChannelId& expected,
                                                                   std::uint64_t max_message = UINT64_MAX,
                                                                   std::uint64_t max_single = 0);
// 47 plus (12 + payload length) per event.
std::uint64_t accounted_size(const wire::SyncResponse& r);

struct ApplyError {
  enum class Kind : std::uint8_t { ChannelMismatch, NonContiguous, StartMismatch, Behind, Gap, Failed };
  Kind kind;
  std::uint64_t first = 0;  // Behind, Gap: the first seq; StartMismatch: declared; NonContiguous: index
  std::uint64_t local_next = 0;  // Behind, Gap; StartMismatch: the first event's seq
  std::string message;           // Failed
};
std::expected<std::uint64_t, ApplyError> apply_sync_response(const RezazFile& file, const wire::SyncResponse& r,
                                                             const ChannelId& expected);

// The text form of a channel id inside messages: ChannelId([1, 2, ...]).
std::string channel_id_text(const ChannelId& id);

}  // namespace vyx::rezaz::replication
