// What the node's stream-window control counters read at one moment, apart from the counters
// so that the node's stats need no atomics.
#pragma once

#include <cstdint>

namespace vyx::mesh::node::channels {

struct StreamControlStats {
  std::uint64_t grant_packets_sent = 0;  // credit grants (0x0B00), sent by the grant drainer
  std::uint64_t grant_frames_sent = 0;
  std::uint64_t nack_packets_sent = 0;  // resend requests (0x0B01)
  std::uint64_t nack_frames_sent = 0;
  std::uint64_t reset_packets_sent = 0;  // stream resets (0x0B02)
  std::uint64_t reset_frames_sent = 0;
  // Stored packets sent again: by the retransmit loop and in answer to resend requests.
  std::uint64_t retransmitted_packets = 0;
  std::uint64_t ack_range_packets_sent = 0;  // acknowledgement ranges (0x0B03)
  std::uint64_t ack_range_frames_sent = 0;
  friend bool operator==(const StreamControlStats&, const StreamControlStats&) = default;
};

}  // namespace vyx::mesh::node::channels
