/*
 * Groups neighbouring datagrams into runs that one send can carry, writes the size at which the
 * kernel cuts them apart, and tells which send errors mean segmentation was refused.
 */
#include "transport/segments.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace vyx::transport {

std::size_t segment_run(std::span<const ByteView> datagrams) {
  const std::size_t size = datagrams[0].size();
  if (size == 0) return 1;
  std::size_t n = 1;
  std::size_t bytes = size;
  while (n < datagrams.size() && n < kMaxSegments) {
    const std::size_t next = datagrams[n].size();
    if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
    bytes += next;
    ++n;
    // A shorter datagram is taken but ends the run: sizes 1200, 1200, 700, 1200 give 3.
    if (next < size) break;
  }
  return n;
}

bool refuses_segmentation(int e) { return e == EINVAL || e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP; }

void attach_segment_size(msghdr& m, void* control, std::uint16_t segment_size) {
  m.msg_control = control;
  m.msg_controllen = sizeof(SegmentControl::bytes);
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment_size);
  std::memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
}

}  // namespace vyx::transport
