// Connection setup and NAT traversal: handshakes in progress, the reflex override and NAT
// class, direct-path upgrade bookkeeping, the waiters of traversal exchanges, rendezvous
// budgets and the traversal counters. Owned by the connect path; built empty with the node
// (the reflex override from the configuration).
#pragma once

#include <atomic>
#include <expected>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "core/rt/notify.h"
#include "core/rt/oneshot.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/rt/task_group.h"
#include "core/sharded_map.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/connect/nat.h"
#include "mesh/node/node_error.h"
#include "transport/address.h"
#include "transport/crypto_error.h"
#include "transport/noise.h"
#include "transport/header.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::node::connect {

// The initiator's half of a routed handshake waiting for its answer: the Noise state after
// message 1 and where the outcome goes.
struct PendingHandshake {
  std::shared_ptr<transport::NoiseHandshake> noise;
  rt::OneshotSender<std::expected<transport::SessionKeys, transport::CryptoError>> outcome;
};

// What a waiting routed connect is told when the peer's own first message crossed it and won:
// this node answered the peer, and that answer made the session, so there is nothing to install.
inline const transport::CryptoError& crossed_handshake() {
  static const transport::CryptoError e = transport::CryptoError::handshake("crossed by the peer's own handshake");
  return e;
}

// A direct connect waiting for the answer to its first message. `on_answer`, when set, runs on
// the receive thread with the answer before `reply` is sent it: it finishes the handshake and
// installs the session there, so that the packets the responder sends right after its answer
// (its announcement, a routed first message it has the new session carry) find the session
// when they arrive, which a connect woken later could not promise.
struct HandshakeWaiter {
  std::uint64_t registration = 0;
  rt::OneshotSender<transport::SharedBytes> reply;
  std::function<void(const transport::SharedBytes&)> on_answer;
};

// At most one waiter per key: a new registration replaces (and so closes) the old one; the
// completer removes the entry; a registrant that gives up removes only its own entry.
using HandshakeReplies = core::ShardedMap<transport::SocketAddress, HandshakeWaiter, transport::SocketAddressHash>;
// Keyed by the low 32 bits of the peer's node id.
using PendingRoutedHandshakes = ById<PendingHandshake>;

// The first message a direct accept answered, by its sender's address, with the answer. The
// same first message again (its answer was lost, or the network doubled the message) gets the
// same answer again: its session is already in place here, and a second one would not match
// the initiator's.
struct AnsweredFirst {
  transport::SharedBytes first;   // the first message, as it came (the handshake payload)
  transport::SharedBytes answer;  // the answer's packet, as it left
  std::chrono::steady_clock::time_point at;
};
using AnsweredHandshakes = core::ShardedMap<transport::SocketAddress, AnsweredFirst, transport::SocketAddressHash>;

// How long an answer is kept for a first message that may come again: past the longest an
// initiator's attempt waits for it.
inline constexpr std::chrono::seconds kAnswerKept{30};

// Records the answer to `first` from `from`, in place of an earlier one from that address.
void remember_answer(AnsweredHandshakes& answered, const transport::SocketAddress& from, transport::SharedBytes first,
                     transport::SharedBytes answer);
// The answer this node gave to the same first message from `from`, while it is kept.
std::optional<transport::SharedBytes> answer_again(const AnsweredHandshakes& answered,
                                                   const transport::SocketAddress& from, ByteView first);

// The direct accepts waiting on the node's socket (before it starts), by the peer each waits
// for. Each first message binds its initiator's and its responder's ids, so only the accept of
// that peer can read it, while any of them may be the one that takes it off the socket: one
// that reads another waiting accept's first message leaves it in that accept's mail and wakes it.
struct AcceptMail {
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  std::deque<transport::ParsedPacket> mail;  // guarded by the lock of the table it is entered in
};
class WaitingAccepts {
 public:
  // Registers an accept of `peer` (in place of an earlier one of the same peer).
  std::shared_ptr<AcceptMail> enter(std::uint64_t peer);
  // Removes the registration, while it is `mine`.
  void leave(std::uint64_t peer, const std::shared_ptr<AcceptMail>& mine);
  // The peers of the other accepts waiting now.
  std::vector<std::uint64_t> others(std::uint64_t peer) const;
  // Leaves `first` with the accept of `peer` and wakes it; false when none waits.
  bool post(std::uint64_t peer, transport::ParsedPacket first);
  // The oldest first message left for `mine`.
  std::optional<transport::ParsedPacket> take(const std::shared_ptr<AcceptMail>& mine);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<AcceptMail>> waiting_;
};

// The direct connects of a node not yet started waiting on its socket for their answers, by the
// address each dialled. Every handshake of such a node reads the one socket (its accepts, its
// other connects), and whichever takes a packet off it may not be the one it is for: a reader
// that takes an answer from an address dialled by one of them leaves it in that connect's mail
// and wakes it. Dropped there, the answer was lost for good: the responder, not started either,
// answered in an accept that has ended, and nothing reads its socket for the first message
// sent again.
class WaitingAnswers {
 public:
  // Registers a connect waiting for the answer from `from` (in place of an earlier one).
  std::shared_ptr<AcceptMail> enter(const transport::SocketAddress& from);
  // Removes the registration, while it is `mine`.
  void leave(const transport::SocketAddress& from, const std::shared_ptr<AcceptMail>& mine);
  // Leaves `answer` (moved from only then) with the connect waiting for its source and wakes
  // it; false when none waits.
  bool post(transport::ParsedPacket& answer);
  // The oldest answer left for `mine`.
  std::optional<transport::ParsedPacket> take(const std::shared_ptr<AcceptMail>& mine);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<transport::SocketAddress, std::shared_ptr<AcceptMail>, transport::SocketAddressHash> waiting_;
};

// An initiator sends its first message again, with the same bytes, while the answer stays away
// within an attempt: after this, then after twice the previous wait.
inline constexpr std::chrono::milliseconds kFirstResend{500};
// How long a started node's first direct attempt waits for its answer before it tries the
// routed handshake, which a peer that is running already answers (connect_direct): its first
// message and two copies of it have gone by then.
inline constexpr std::chrono::milliseconds kDirectBeforeRouted{2000};

// The connect part: the waiters of handshakes in progress, the ephemeral key stock, the
// traversal state and the part's task group. Every table and cell is a shared handle fixed at
// construction (intake and the part's tasks hold them), each taking its own lock; the part
// itself takes none.
class ConnectState {
 public:
  // A configured reflex override starts the node open at that address.
  ConnectState(const std::optional<transport::SocketAddress>& configured_override, const rt::TaskGroup& node_tasks)
      : traversal_(std::make_shared<TraversalState>(configured_override)), tasks_(node_tasks.child()) {
    ephemerals_->refill();
  }

  // Replies to direct connects of a started node, by the peer's address.
  const std::shared_ptr<HandshakeReplies>& pending_handshakes() const noexcept { return pending_handshakes_; }
  // The first messages direct accepts answered, and their answers.
  const std::shared_ptr<AnsweredHandshakes>& answered_handshakes() const noexcept { return answered_handshakes_; }
  // The direct accepts waiting now, and the first messages left for them.
  const std::shared_ptr<WaitingAccepts>& waiting_accepts() const noexcept { return waiting_accepts_; }
  // The direct connects of a node not yet started waiting for their answers, and the answers
  // left for them.
  const std::shared_ptr<WaitingAnswers>& waiting_answers() const noexcept { return waiting_answers_; }
  // The number a direct connect's reply waiter is registered under (never 0, each once).
  std::uint64_t next_handshake_registration() noexcept { return handshake_registrations_.fetch_add(1); }
  // The initiators' halves of routed handshakes waiting for their answers.
  const std::shared_ptr<PendingRoutedHandshakes>& pending_routed_handshakes() const noexcept {
    return pending_routed_handshakes_;
  }
  // The key pairs routed handshakes take.
  const std::shared_ptr<transport::EphemeralStock>& ephemerals() const noexcept { return ephemerals_; }
  // NAT class, reflexive address, traversal waiters, budgets, upgrade records and counters.
  const std::shared_ptr<TraversalState>& traversal() const noexcept { return traversal_; }
  // The traversal state's keepalive waiters (the receive loop completes them).
  const std::shared_ptr<KeepaliveWaiters>& keepalive_waiters() const noexcept { return traversal_->keepalive_waiters(); }
  // Punches, their keepalives and acknowledgements, rendezvous answers and direct-upgrade
  // attempts: a child of the node's group, stopped with it and waited for by shutdown.
  rt::TaskGroup& tasks() noexcept { return tasks_; }

 private:
  // (the attempt's registration number, where the handshake payload goes)
  std::shared_ptr<HandshakeReplies> pending_handshakes_ = std::make_shared<HandshakeReplies>();
  std::shared_ptr<PendingRoutedHandshakes> pending_routed_handshakes_ = std::make_shared<PendingRoutedHandshakes>();
  std::shared_ptr<AnsweredHandshakes> answered_handshakes_ = std::make_shared<AnsweredHandshakes>();
  std::shared_ptr<WaitingAccepts> waiting_accepts_ = std::make_shared<WaitingAccepts>();
  std::shared_ptr<WaitingAnswers> waiting_answers_ = std::make_shared<WaitingAnswers>();
  std::atomic<std::uint64_t> handshake_registrations_{1};
  // Ephemeral key pairs drawn before the routed handshakes that take them, this node's first
  // messages and its answers alike. The first is drawn with the node, so that its first
  // connect does not wait for it; each handshake draws the next while it waits for its peer.
  std::shared_ptr<transport::EphemeralStock> ephemerals_ = std::make_shared<transport::EphemeralStock>();
  std::shared_ptr<TraversalState> traversal_;
  rt::TaskGroup tasks_;
};

// The 32-byte prologue both ends of a handshake bind: "vyx-handshake-v1", then the initiator's
// and the responder's node ids, each cut to its low 32 bits and written as a u64 little-endian.
// Direct and routed handshakes bind the same bytes, so peers built to this layout interoperate.
// The initiator of this pattern is anonymous, so the ids bind nothing a pre-shared-key holder
// could not claim anyway: an id is proved by the signed announcement a staged session waits for.
std::array<std::uint8_t, 32> handshake_prologue(std::uint64_t initiator, std::uint64_t responder) noexcept;

// The sleep after failed attempt `attempt` (1, 2, ...): attempt x 100 ms.
inline std::chrono::milliseconds handshake_backoff(std::uint64_t attempt) noexcept {
  return std::chrono::milliseconds(100) * static_cast<std::int64_t>(std::min<std::uint64_t>(attempt, 1u << 20));
}

// Runs `attempt` (an awaitable returning std::expected) until it succeeds, at most `attempts`
// times (at least once), sleeping attempt x 100 ms after each failure; returns the last error.
// `done()` ends the retries early after a failed attempt.
template <class F, class Done>
auto with_handshake_retries(std::uint64_t attempts, F attempt, Done done) -> decltype(attempt()) {
  // The result lives outside the loop and leaves by one co_return after it: g++ 12 destroys a
  // loop-local result twice when it is returned from inside the loop.
  std::optional<typename decltype(attempt())::value_type> last;
  for (std::uint64_t n = 1;; ++n) {
    auto op = attempt();
    last.emplace(co_await std::move(op));
    if (last->has_value() || done() || n >= attempts) break;
    auto nap = rt::sleep(handshake_backoff(n));
    co_await std::move(nap);
  }
  co_return std::move(*last);
}

template <class F>
auto with_handshake_retries(std::uint64_t attempts, F attempt) -> decltype(attempt()) {
  return with_handshake_retries(attempts, std::move(attempt), [] { return false; });
}

struct ConnectUses;

// A direct session with a peer at `address` whose node id and static key are known: the
// handshake (retried as above, its message 1 sent again while the answer stays away, in the
// next attempt too when none came), the session installed on a direct path, then the peer
// becomes a proximity neighbour and a live failure detector record, hears the node's
// announcement and an event pingwave goes out.
// Returns the peer's node id or the last attempt's error.
rt::awaitable<std::expected<std::uint64_t, NodeError>> connect_direct(const ConnectUses& u,
                                                                      transport::SocketAddress address,
                                                                      Key32 peer_static_key, std::uint64_t peer_node_id);

// The responder's side: the next first message on the socket (one answered before is answered
// again as it was), answered, the session installed as claimed, then as after a connect.
// Returns the initiator's address or the last attempt's error. The node holds off its start
// while this runs.
rt::awaitable<std::expected<transport::SocketAddress, NodeError>> accept_direct(const ConnectUses& u,
                                                                                std::uint64_t peer_node_id);

}  // namespace vyx::mesh::node::connect
