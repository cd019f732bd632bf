// What strangers may cost this node through routed first handshake messages, which anyone can
// send to its port: each one that is answered costs two Diffie-Hellman operations and a key
// pair, and commits a session (with its peer record, route and detector record) before the
// initiator has shown anything but the mesh key.
//
// - The costly step is rate limited, per source host (its address without the port: one host
//   has as many ports as it likes) and for the node as a whole, by token buckets. A first
//   message over either limit is dropped unread; its initiator sends it again while it waits,
//   and a later copy is read then.
// - The sessions answered but not yet heard from (no packet of the initiator has opened under
//   them) are held in a bounded list: past its size the oldest unheard one is undone, as a
//   reply that never left is. A genuine initiator is heard from as soon as the answer reaches
//   it (its announcement), so only a stranger that never completes is undone.
// - The answer to each answered first message is kept for a while: a copy of that message (the
//   initiator sends it again while no answer came: its answer, or the message, was lost, or the
//   hop the answer took led nowhere) is answered again with it, at the cost of a comparison:
//   only a copy from the hop the message first came from, no sooner after the last answer than
//   an initiator resends, and as often as one attempt resends, so that copies replayed by a
//   stranger get no more answers than the initiator's own would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "transport/address.h"

namespace vyx::mesh::node::intake {

struct HandshakeGuardSettings {
  // First messages read a second, and how many may come at once, for the node and per host.
  double node_rate = 2000;
  double node_burst = 400;
  double host_rate = 200;
  double host_burst = 100;
  // The hosts tracked at once: past it, those whose bucket has filled up again are forgotten
  // (a forgotten host starts with a full bucket, which is what it would have had).
  std::size_t hosts = 4096;
  // The answered sessions not yet heard from that are kept.
  std::size_t unheard = 2048;
};

// An answered routed session, as the installer can undo it.
struct AnsweredRouted {
  std::uint64_t node_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t route_version = 0;
  transport::SocketAddress relay;
  bool staged = false;
};

// An answer kept for a first message that may come again.
struct KeptAnswer {
  std::uint64_t node_id = 0;
  std::uint64_t session_id = 0;
  Bytes frame;  // the routed frame around the answer
};

class HandshakeGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // How long an answer is kept: past the longest an initiator's attempt resends its message.
  static constexpr std::chrono::seconds kAnswerKept{30};
  // How often a kept answer goes again, and how far apart: an initiator's attempt sends its
  // first message again three times, 0.5 s apart at the least.
  static constexpr int kAnswersAgain = 3;
  static constexpr std::chrono::milliseconds kAnswerSpacing{400};

  explicit HandshakeGuard(HandshakeGuardSettings settings = {}) : settings_(settings) {}

  // Whether a first message from `from` may be read now; takes a token of its host's bucket
  // and of the node's when it may.
  bool admit(const transport::SocketAddress& from, Clock::time_point now = Clock::now());

  // Records an answered session. Returns the oldest ones pushed out of the list that `heard`
  // does not show heard from: the caller undoes those. Ones heard from leave the list freely.
  template <class Heard>
  std::vector<AnsweredRouted> answered(const AnsweredRouted& a, Heard&& heard) {
    std::vector<AnsweredRouted> out;
    std::lock_guard lock(mutex_);
    unheard_.push_back(a);
    while (unheard_.size() > settings_.unheard) {
      AnsweredRouted oldest = unheard_.front();
      unheard_.pop_front();
      if (!heard(oldest)) out.push_back(oldest);
    }
    return out;
  }

  // Keeps the answer given to `first`, the first message of the initiator whose id has the low
  // 32 bits `src_id`; it replaces the one kept for an earlier message of the same bits. Past
  // `unheard` answers kept, those past kAnswerKept are forgotten, then the oldest.
  // `from` is the hop `first` came from.
  void keep_answer(std::uint32_t src_id, ByteView first, const transport::SocketAddress& from, KeptAnswer answer,
                   Clock::time_point now = Clock::now());
  // The answer kept for a copy of `first` that came from the same hop, while it is kept, at most
  // kAnswersAgain times and kAnswerSpacing apart; each answer returned counts.
  std::optional<KeptAnswer> kept_answer(std::uint32_t src_id, ByteView first, const transport::SocketAddress& from,
                                        Clock::time_point now = Clock::now());

  std::size_t unheard_count() const {
    std::lock_guard lock(mutex_);
    return unheard_.size();
  }
  std::size_t host_count() const {
    std::lock_guard lock(mutex_);
    return hosts_.size();
  }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  // The host part of an address, as a key.
  struct Host {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    bool operator==(const Host&) const = default;
  };
  struct HostHash {
    std::size_t operator()(const Host& h) const noexcept { return std::hash<std::uint64_t>{}(h.hi * 0x9e3779b97f4a7c15ull ^ h.lo); }
  };
  static Host host_of(const transport::SocketAddress& a) noexcept;
  static void refill(Bucket& b, double rate, double burst, Clock::time_point now) noexcept;
  void forget_full_hosts(Clock::time_point now);

  HandshakeGuardSettings settings_;
  mutable std::mutex mutex_;
  Bucket node_{-1, {}};  // negative: not started
  std::unordered_map<Host, Bucket, HostHash> hosts_;
  std::deque<AnsweredRouted> unheard_;
  struct Kept {
    Bytes first;
    transport::SocketAddress from;
    KeptAnswer answer;
    Clock::time_point at;
    Clock::time_point last;  // when it was last answered
    int again = 0;           // answers given again
  };
  std::unordered_map<std::uint32_t, Kept> kept_;
};

}  // namespace vyx::mesh::node::intake
