// The node's stream-window control counters: one count of packets and one of frames for each
// kind of control packet sent, and the stored packets sent again. Each changes only by atomic
// addition (relaxed: nothing is ordered by them); the node's stats read them all at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "mesh/node/stream_control_stats.h"

namespace vyx::mesh::node::channels {

// The kinds of stream-window control packet the node sends.
enum class ControlFamily : std::uint8_t { kGrants, kNacks, kResets, kAckRanges };

class StreamControlCounters {
 public:
  // One control packet of `family` sent, carrying `frames` frames.
  void count_sent(ControlFamily family, std::uint64_t frames) noexcept {
    Sent& sent = of(family);
    sent.packets.fetch_add(1, std::memory_order_relaxed);
    sent.frames.fetch_add(frames, std::memory_order_relaxed);
  }
  // One stored packet sent again.
  void count_retransmitted() noexcept { retransmitted_.fetch_add(1, std::memory_order_relaxed); }

  StreamControlStats snapshot() const noexcept {
    auto get = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    return StreamControlStats{get(grants_.packets),     get(grants_.frames),     get(nacks_.packets),
                              get(nacks_.frames),       get(resets_.packets),    get(resets_.frames),
                              get(retransmitted_),      get(ack_ranges_.packets), get(ack_ranges_.frames)};
  }

 private:
  struct Sent {
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> frames{0};
  };
  Sent& of(ControlFamily family) noexcept {
    switch (family) {
      case ControlFamily::kGrants:
        return grants_;
      case ControlFamily::kNacks:
        return nacks_;
      case ControlFamily::kResets:
        return resets_;
      case ControlFamily::kAckRanges:
        break;
    }
    return ack_ranges_;
  }

  Sent grants_;
  Sent nacks_;
  Sent resets_;
  Sent ack_ranges_;
  std::atomic<std::uint64_t> retransmitted_{0};
};

}  // namespace vyx::mesh::node::channels
