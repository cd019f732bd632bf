#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"

namespace vyx::transport {

// Runs of equal datagrams to one destination go to the kernel as one message that it cuts into
// those datagrams again (segmentation offload): a run holds at most this many datagrams, and
// at most this many bytes, the payload of the largest IPv4 UDP datagram.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxSegmentedBytes = 65535 - 20 - 8;

// How many datagrams from the front of `datagrams` one segmented message can carry: a run of
// one size, of which only the last may be shorter.
std::size_t segment_run(std::span<const ByteView> datagrams);

// The errors with which a kernel refuses to segment a send: EINVAL also stands for datagrams
// the path cannot carry, which the send without offload then tells apart.
bool refuses_segmentation(int e);

// Room for the one control message of a segmented send.
struct SegmentControl {
  alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

// Makes `m` a segmented message of datagrams of `segment_size` bytes (the last may be shorter),
// its control message written into `control`: room for a SegmentControl, aligned as one.
void attach_segment_size(msghdr& m, void* control, std::uint16_t segment_size);

}  // namespace vyx::transport
