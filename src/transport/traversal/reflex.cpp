#include "transport/traversal/reflex.h"

namespace vyx::transport::reflex {

std::array<std::uint8_t, kEncodedAddressSize> encode_response(const SocketAddress& observed) {
  return encode_addr(observed);
}

std::optional<Message> decode(ByteView event) {
  if (event.empty()) return Message{Probe{}};
  if (event.size() != kEncodedAddressSize) return std::nullopt;
  auto addr = decode_addr(event.first<kEncodedAddressSize>());
  if (!addr) return std::nullopt;
  return Message{Reply{*addr}};
}

}  // namespace vyx::transport::reflex
