// Arbitrary handshake packets into both roles: the responder reading a first message, and an
// initiator that has sent its first message reading the reply. Nothing may crash, and whatever
// is accepted must have been a well-formed handshake packet.
#include <cstddef>
#include <cstdint>

#include "transport/header.h"
#include "transport/noise.h"

using namespace vyx::transport;

namespace {
const Key32 kPsk = {1, 2, 3};
const StaticKeypair& responder() {
  static const StaticKeypair k = StaticKeypair::from_private(Key32{9, 8, 7});
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool as_initiator = data[0] & 1;
  auto packet = ParsedPacket::parse(SharedBytes::copy_of({data + 1, size - 1}), SocketAddress());
  if (!packet) return 0;
  auto message = packet->handshake_message();
  if (!message) return 0;
  if (as_initiator) {
    auto hs = NoiseHandshake::initiator_with_prologue(kPsk, responder().public_key, {});
    if (!hs || !hs->write_message({})) __builtin_trap();
    if (hs->read_message(*message)) (void)std::move(*hs).into_session_keys();
  } else {
    auto hs = NoiseHandshake::responder_with_prologue(kPsk, responder().private_key.view(), {});
    if (!hs) __builtin_trap();
    if (hs->read_message(*message)) {
      if (message->size() < 48) __builtin_trap();
      (void)hs->write_message({});
    }
  }
  return 0;
}
