/*
 * Keeps one channel's replication role, its replicated-through position and the seq where its log
 * diverged, and tells the chain sink when the role starts or stops holding the chain. The
 * runtime's tick drives it: transition_to checks a move against the role table, applies it, then
 * awaits the sink, while raise_high_water moves the position and wakes the coroutines in
 * wait_replicated. The role and its start time change together under mu_; the position, the
 * divergence mark and the end flag are atomics, read without that lock.
 */
#include "storage/rezaz/replication/runtime.h"

#include "core/rt/time.h"

namespace vyx::rezaz::replication {

namespace {

using R = ReplicationRole;
using T = TransitionReason;

// The edges of the role table, Shutdown to Idle aside (allowed from every role).
bool edge_exists(R from, R to) {
  switch (from) {
    case R::Leader: return to == R::Follower || to == R::Idle;
    case R::Follower: return to == R::Candidate || to == R::Idle;
    // Candidate is the one row that leads to Leader, so a node takes the lead only by way of an
    // election.
    case R::Candidate: return to == R::Leader || to == R::Follower || to == R::Idle;
    case R::Idle: return to == R::Follower;
  }
  return false;
}

// Call it only once edge_exists has accepted the pair: the last return of each case stands for the
// targets not tested above it. Leader to Candidate with LeaderResign, for one, would come out true
// here.
bool edge_allows(R from, R to, T reason) {
  switch (from) {
    case R::Leader:
      if (to == R::Follower) return reason == T::LeaderSuperseded;
      return reason == T::LeaderResign || reason == T::LeaderWithdraw;
    case R::Follower:
      if (to == R::Candidate) return reason == T::LeaderTimeout;
      return reason == T::FollowerWithdraw;
    case R::Candidate:
      if (to == R::Leader) return reason == T::ElectionWon;
      if (to == R::Follower) return reason == T::ElectionLost;
      return reason == T::CandidateWithdraw;
    case R::Idle: return reason == T::Start;
  }
  return false;
}

}  // namespace

std::string_view role_name(ReplicationRole role) noexcept {
  switch (role) {
    case R::Leader: return "leader";
    case R::Follower: return "follower";
    case R::Candidate: return "candidate";
    case R::Idle: return "idle";
  }
  // Reached by a value outside the cases above, such as one cast from a number.
  return "idle";
}

ReplicationCoordinator::ReplicationCoordinator(ReplicationConfig config, std::string name, std::uint64_t chain_key,
                                               std::shared_ptr<wire::ChainTagSink> sink,
                                               std::shared_ptr<ChannelCounters> metrics, RezazFile file)
    : config_(std::move(config)),
      name_(std::move(name)),
      chain_key_(chain_key),
      sink_(std::move(sink)),
      metrics_(std::move(metrics)),
      file_(std::move(file)),
      high_water_watch_(rt::watch<std::uint64_t>(0).first) {}

ReplicationRole ReplicationCoordinator::role() const {
  std::lock_guard lock(mu_);
  return role_;
}

// Holds a value only while the role is Leader. The tick measures the settling window from it
// before it opens local appends.
std::optional<Instant> ReplicationCoordinator::leader_since() const {
  std::lock_guard lock(mu_);
  return leader_since_;
}

void ReplicationCoordinator::raise_high_water(std::uint64_t seq) {
  std::uint64_t cur = high_water_.load(std::memory_order_acquire);
  // A failed exchange reloads cur, so the loop ends once this call stored seq or another thread
  // got at least as far; the position never moves back here.
  while (cur < seq && !high_water_.compare_exchange_weak(cur, seq, std::memory_order_acq_rel)) {
  }
  // A successful exchange leaves cur at the old value, so this test tells who did the raising.
  // Going from 5 to 8, cur stays 5 and the watch is sent 8; if another thread had reached 9, cur
  // is 9 and nothing is sent.
  if (cur < seq) high_water_watch_.send(seq);
}

std::optional<std::uint64_t> ReplicationCoordinator::diverged_at() const noexcept {
  const std::uint64_t at = diverged_at_.load(std::memory_order_acquire);
  if (at == kNotDiverged) return std::nullopt;
  return at;
}

// The first seq marked stays: 40 followed by 12 keeps 40, and the second call does not reach the
// metrics.
void ReplicationCoordinator::mark_divergent(std::uint64_t seq) noexcept {
  std::uint64_t none = kNotDiverged;
  if (diverged_at_.compare_exchange_strong(none, seq, std::memory_order_acq_rel)) metrics_->record_divergence(seq);
}

ReplicationState ReplicationCoordinator::state() const {
  // A new leader settles for one liveness window before it takes local appends, and a rival
  // elected at the same moment makes one of the two step down within it: a caller that writes
  // to the node reported leader is not sent to one of those.
  ReplicationRole reported = role();
  if (reported == R::Leader && !file_.local_appends_allowed()) reported = R::Candidate;
  // The fields are read one after another under no common lock, so they may come from slightly
  // different moments.
  return ReplicationState{.role = reported,
                          .next_seq = file_.next_seq(),
                          .replicated_through = high_water_seq(),
                          .diverged_at = diverged_at()};
}

rt::awaitable<bool> ReplicationCoordinator::wait_replicated(std::uint64_t seq, std::chrono::milliseconds limit) const {
  // Subscribed before the position is first read, so that a raise just after that read comes after
  // the subscription.
  auto rx = high_water_watch_.subscribe();
  const auto deadline = rt::deadline_after(limit);
  // The position is the first seq not yet replicated, so seq 7 is done once it reaches 8. It is
  // tested before the end flag: a seq already replicated gives true even after the node has ended.
  while (high_water_seq() <= seq) {
    if (ended_.load(std::memory_order_acquire)) co_return false;
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    auto changed = co_await rt::timeout(deadline - now, rx.changed());
    // The position is read once more, since a raise can land just as the time runs out.
    if (!changed || !*changed) co_return high_water_seq() > seq;
  }
  co_return true;
}

// Goes to Idle from any role without the table, the sink or transition_lock_, and has nothing to
// await.
void ReplicationCoordinator::end_with_node() {
  {
    std::lock_guard lock(mu_);
    file_.end_local_appends();
    role_ = R::Idle;
    leader_since_.reset();
  }
  end_waits();
}

void ReplicationCoordinator::end_waits() {
  // Set before the wake, so that a woken wait finds it and returns false instead of waiting again.
  ended_.store(true, std::memory_order_release);
  high_water_watch_.send_modify([](std::uint64_t&) {});  // wakes the waits, the value as it is
}

rt::awaitable<TransitionOutcome> ReplicationCoordinator::transition_to(R to, T reason) {
  // Held until the sink has answered, so that announcements and withdrawals reach it in the order
  // of the role changes. mu_ is let go before the first sink await, and role() does not wait for
  // the sink.
  auto guard = co_await transition_lock_.lock();
  R from;
  {
    std::lock_guard lock(mu_);
    from = role_;
    // A repeated shutdown ends here and does not withdraw the chain twice. Idle to Idle for
    // another reason falls through to InvalidTarget.
    if (from == R::Idle && to == R::Idle && reason == T::Shutdown) {
      co_return TransitionOutcome{TransitionOutcome::Kind::NoChange, {from, to, reason}, std::nullopt};
    }
    const bool shutdown = to == R::Idle && reason == T::Shutdown;
    if (!shutdown) {
      if (!edge_exists(from, to)) {
        co_return TransitionOutcome{TransitionOutcome::Kind::InvalidTarget, {from, to, reason}, std::nullopt};
      }
      if (!edge_allows(from, to, reason)) {
        co_return TransitionOutcome{TransitionOutcome::Kind::InvalidReason, {from, to, reason}, std::nullopt};
      }
    }
    // A leader stops taking local appends before it leaves the role, and a new one takes them
    // once settled (the runtime's tick opens them).
    if (from == R::Leader || to == R::Leader) file_.set_local_appends(false);
    role_ = to;
    if (to == R::Leader) {
      leader_since_ = Clock::now();
    } else {
      leader_since_.reset();
    }
  }
  // Other ways into Idle leave the waits running to their deadlines.
  if (to == R::Idle && reason == T::Shutdown) end_waits();
  if (to == R::Leader) metrics_->leader_changes.fetch_add(1, std::memory_order_relaxed);
  if (reason == T::LeaderTimeout) metrics_->election_thrash.fetch_add(1, std::memory_order_relaxed);
  const Transition t{from, to, reason};
  std::optional<wire::SendResult> sent;
  // Only taking the lead and starting as a follower announce, and only Idle withdraws. The moves
  // between Leader, Follower and Candidate that remain leave sent empty and count as Applied.
  if ((from == R::Candidate && to == R::Leader) || (from == R::Idle && to == R::Follower)) {
    sent = co_await sink_->announce_chain(chain_key_, high_water_seq());
  } else if (to == R::Idle) {
    sent = co_await sink_->withdraw_chain(chain_key_);
  }
  // The role has already changed and is not rolled back: SinkFailed reports a move that took place
  // here but that the sink did not take.
  if (sent && !*sent) {
    if (to == R::Idle) metrics_->announce_divergence.fetch_add(1, std::memory_order_relaxed);
    co_return TransitionOutcome{TransitionOutcome::Kind::SinkFailed, t, std::move(sent->error())};
  }
  co_return TransitionOutcome{TransitionOutcome::Kind::Applied, t, std::nullopt};
}

}  // namespace vyx::rezaz::replication
