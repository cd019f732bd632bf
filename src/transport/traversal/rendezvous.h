#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "transport/address.h"

// The rendezvous messages with which a coordinator introduces two peers for hole punching
// (subprotocol 0x0D01, one event per message). Byte 0 is the tag; integers are big-endian;
// addresses use the 19-byte traversal encoding. A message whose length does not match its tag
// exactly is ignored.
//   tag 1  punch request    32 bytes: 1..9 target node id, 9..13 request id, 13..32 requester's
//                                     reflexive address
//   tag 2  PunchIntroduce   36 bytes: 1..9 peer node id, 9..28 peer's reflexive address,
//                                     28..36 fire-at time (ms since the Unix epoch)
//   tag 3  PunchAck         21 bytes: 1..9 acknowledging node, 9..17 requesting node,
//                                     17..21 request id
//   tag 4  punch refusal    14 bytes: 1..9 target node id, 9..13 request id, 13 reason
namespace vyx::transport {

inline constexpr std::uint16_t SUBPROTOCOL_RENDEZVOUS = 0x0D01;

enum class PunchRefusalReason : std::uint8_t {
  kUnspecified = 0,  // "unspecified": any code without a meaning of its own
  kRateLimited = 1,  // "rate-limited"
  kUnknownTargetReflex = 2,  // "unknown-target-reflex"
  kNoSessionWithTarget = 3,  // "no-session-with-target"
  kReflexMismatch = 4,       // "reflex-mismatch"
};
std::string_view message(PunchRefusalReason r) noexcept;
PunchRefusalReason punch_refusal_reason_from_code(std::uint8_t code) noexcept;

struct PunchRequest {
  std::uint64_t target = 0;
  std::uint32_t request_id = 0;
  SocketAddress requester_reflex;
  friend bool operator==(const PunchRequest&, const PunchRequest&) = default;
};
struct PunchIntroduce {
  std::uint64_t peer = 0;
  SocketAddress peer_reflex;
  std::uint64_t fire_at_ms = 0;
  friend bool operator==(const PunchIntroduce&, const PunchIntroduce&) = default;
};
struct PunchAck {
  std::uint64_t acker = 0;
  std::uint64_t requester = 0;
  std::uint32_t request_id = 0;
  friend bool operator==(const PunchAck&, const PunchAck&) = default;
};
struct PunchRefusal {
  std::uint64_t target = 0;
  std::uint32_t request_id = 0;
  PunchRefusalReason reason = PunchRefusalReason::kUnspecified;
  friend bool operator==(const PunchRefusal&, const PunchRefusal&) = default;
};

struct RendezvousMsg {
  static constexpr std::uint8_t kTagRequest = 1;
  static constexpr std::uint8_t kTagIntroduce = 2;
  static constexpr std::uint8_t kTagAck = 3;
  static constexpr std::uint8_t kTagRefusal = 4;
  static constexpr std::size_t kRequestSize = 32;
  static constexpr std::size_t kIntroduceSize = 36;
  static constexpr std::size_t kAckSize = 21;
  static constexpr std::size_t kRefusalSize = 14;

  std::variant<PunchRequest, PunchIntroduce, PunchAck, PunchRefusal> body;

  Bytes encode() const;
  // Nothing for a message to ignore: unknown tag, length not matching the tag, an address of
  // unknown family.
  static std::optional<RendezvousMsg> decode(ByteView event);

  friend bool operator==(const RendezvousMsg&, const RendezvousMsg&) = default;
};

}  // namespace vyx::transport
