#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "mesh/channel/channel_name.h"

namespace vyx::mesh::channel {

// Peers join and leave channels with these messages, one per event of a packet of this
// subprotocol; each request is answered by an Ack carrying its nonce.
inline constexpr std::uint16_t SUBPROTOCOL_CHANNEL_MEMBERSHIP = 0x0A00;

// Wire forms, integers little-endian:
//   Subscribe    0x00, nonce u64, name length u8 (1..255), name, token length u16 (0 = none),
//                token, [queue-group length u8, queue-group name]  (group part only when set)
//   Unsubscribe  0x01, nonce u64, name length u8, name                    (exactly 10 + L)
//   Ack          0x02, nonce u64, accepted u8 (0/1), reason u8 (0..4)    (exactly 11)
namespace membership_layout {
inline constexpr std::uint8_t kSubscribeTag = 0x00;
inline constexpr std::uint8_t kUnsubscribeTag = 0x01;
inline constexpr std::uint8_t kAckTag = 0x02;
inline constexpr std::size_t kRequestHeaderSize = 10;  // tag, nonce, name length
inline constexpr std::size_t kAckSize = 11;
inline constexpr std::size_t kMaxTokenLength = 65'535;
inline constexpr std::size_t kMaxQueueGroupLength = 255;
}  // namespace membership_layout

enum class AckReason : std::uint8_t { Unauthorized = 1, UnknownChannel = 2, RateLimited = 3, TooManyChannels = 4 };
// The debug form of an Ack's optional reason: "None", or "Some(" + the reason's name + ")". A
// refused request is reported with it and callers match it, so the five forms are fixed.
std::string_view debug_text(const std::optional<AckReason>& reason) noexcept;

struct Subscribe {
  ChannelName channel;
  std::uint64_t nonce = 0;
  std::optional<Bytes> token;               // a serialised TokenChain
  std::optional<std::string> queue_group;   // the queue group to join
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
struct Unsubscribe {
  ChannelName channel;
  std::uint64_t nonce = 0;
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};
struct Ack {
  std::uint64_t nonce = 0;
  bool accepted = false;
  std::optional<AckReason> reason;
  friend bool operator==(const Ack&, const Ack&) = default;
};
using MembershipMsg = std::variant<Subscribe, Unsubscribe, Ack>;

// What cannot be sent: a queue-group name longer than its one-byte length field (cutting it
// would join a different group), or a token longer than its two-byte length field.
struct MembershipEncodeError {
  enum class Kind : std::uint8_t { QueueGroupTooLong, TokenTooLong };
  Kind kind;
  std::size_t length;
  friend bool operator==(const MembershipEncodeError&, const MembershipEncodeError&) = default;
};
std::string message(const MembershipEncodeError& e);

std::expected<Bytes, MembershipEncodeError> encode(const MembershipMsg& msg);

// Why an event was dropped. For diagnostics only; nothing is sent back to the peer.
struct MembershipDecodeError {
  enum class Kind : std::uint8_t {
    Empty,           // no bytes at all
    BadByte,         // a tag, accepted flag or reason code out of range
    Malformed,       // `reason` says what (a short header, trailing bytes, non-UTF-8 text)
    Truncated,       // a length field promises `needed` bytes, `have` remain
    InvalidChannel,  // the name was refused: `channel_error`
  };
  Kind kind;
  std::string_view reason;
  std::uint8_t byte = 0;
  std::size_t needed = 0;
  std::size_t have = 0;
  std::optional<ChannelError> channel_error;
};
std::string message(const MembershipDecodeError& e);

std::expected<MembershipMsg, MembershipDecodeError> decode(ByteView event);

}  // namespace vyx::mesh::channel
