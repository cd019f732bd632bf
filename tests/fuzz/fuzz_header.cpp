// Arbitrary datagrams through the receive path: header parse, the length rules of data and
// handshake packets, opening under a fixed session key, and the event reader.
#include <cstddef>
#include <cstdint>

#include "transport/header.h"
#include "transport/seal.h"

using namespace vyx::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static PacketCipher cipher(Key32{}, 0);
  auto packet = ParsedPacket::parse_checked(SharedBytes::copy_of({data, size}), SocketAddress());
  if (!packet) return 0;
  if (packet->payload.size() != size - HEADER_SIZE) __builtin_trap();
  (void)packet->sealed_payload();
  if (auto msg = packet->handshake_message(); msg && msg->size() != packet->header.payload_len) __builtin_trap();
  const auto events = EventFrame::read_events(packet->payload, packet->header.event_count);
  if (events.size() > packet->header.event_count) __builtin_trap();
  for (const auto& e : events) {
    if (e.data() < packet->payload.data() || e.data() + e.size() > packet->payload.data() + packet->payload.size()) {
      __builtin_trap();
    }
  }
  (void)open_received(cipher, std::move(*packet));
  return 0;
}
