#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "core/bytes.h"
#include "transport/address.h"
#include "transport/traversal/address_codec.h"

// The reflexive-address exchange (subprotocol 0x0D00, one event per message): a probe is an
// empty event; the reply is the 19-byte encoding of the address the probe arrived from.
// Events of any other length are ignored.
namespace vyx::transport {

inline constexpr std::uint16_t SUBPROTOCOL_REFLEX = 0x0D00;

namespace reflex {

struct Probe {
  friend bool operator==(Probe, Probe) = default;
};
struct Reply {
  SocketAddress observed;
  friend bool operator==(const Reply&, const Reply&) = default;
};
using Message = std::variant<Probe, Reply>;

std::array<std::uint8_t, kEncodedAddressSize> encode_response(const SocketAddress& observed);
// Nothing for an event to ignore (wrong length, unknown family).
std::optional<Message> decode(ByteView event);

}  // namespace reflex
}  // namespace vyx::transport
