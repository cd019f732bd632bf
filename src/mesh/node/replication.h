// Log replication on the mesh: the four messages replicas exchange on subprotocol 0x0E00, their
// byte layouts, the node's reading of them on intake, and the two interfaces through which the
// log's replication tasks and the node meet (the tasks send through a ReplicationDispatcher, the
// node hands what arrives to a ReplicationInboundRouter). The tasks never touch the network.
//
// Every payload begins with the same frame; all integers are little-endian:
//
//   offset  width  field
//   0       2      subprotocol id 0x0E00 (bytes 00 0E), repeated inside the payload
//   2       1      kind: 0x20 request, 0x21 response, 0x22 heartbeat, 0x23 nack
//   3       32     channel id
//   35      ...    the kind's body (offsets in the off:: constants below)
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bus/error.h"
#include "bus/event.h"
#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "transport/pieces.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::node::transfer::replication {

inline constexpr std::uint16_t kSubprotocol = 0x0E00;

enum class Kind : std::uint8_t { kSyncRequest = 0x20, kSyncResponse = 0x21, kHeartbeat = 0x22, kSyncNack = 0x23 };

namespace off {
inline constexpr std::size_t kTag = 0;
inline constexpr std::size_t kKind = 2;
inline constexpr std::size_t kChannel = 3;
inline constexpr std::size_t kBody = kChannel + 32;  // 35
// SyncRequest
inline constexpr std::size_t kReqSinceSeq = kBody;
inline constexpr std::size_t kReqMaxBytes = kBody + 8;
inline constexpr std::size_t kReqRequestId = kBody + 12;
inline constexpr std::size_t kReqClass = kBody + 20;
inline constexpr std::size_t kReqSize = kBody + 21;  // 56
// SyncResponse
inline constexpr std::size_t kRespStartSeq = kBody;
inline constexpr std::size_t kRespLeaderFirst = kBody + 8;
inline constexpr std::size_t kRespRequestId = kBody + 16;
inline constexpr std::size_t kRespCount = kBody + 24;
inline constexpr std::size_t kRespHead = kBody + 28;  // 63
inline constexpr std::size_t kRespEventHead = 12;     // 8 hash + 4 length
// Heartbeat
inline constexpr std::size_t kHbNextSeq = kBody;
inline constexpr std::size_t kHbRole = kBody + 8;
inline constexpr std::size_t kHbSentAt = kBody + 9;
inline constexpr std::size_t kHbSize = kBody + 17;  // 52
// SyncNack
inline constexpr std::size_t kNackSinceSeq = kBody;
inline constexpr std::size_t kNackReason = kBody + 8;
inline constexpr std::size_t kNackLeaderFirst = kBody + 9;
inline constexpr std::size_t kNackRequestId = kBody + 17;
inline constexpr std::size_t kNackMessageLen = kBody + 25;
inline constexpr std::size_t kNackHead = kBody + 27;  // 62
}  // namespace off

// The longest nack message on the wire (its length field is 16 bits).
inline constexpr std::size_t kMaxNackMessage = 0xFFFF;

// The largest entry a replicated log carries: a catch-up answer holding it alone, behind the
// answer's head and the entry's own, fills the largest message in pieces (8,388,533 bytes).
inline constexpr std::size_t kMaxEntryPayload = transport::MAX_MESSAGE_SIZE - off::kRespHead - off::kRespEventHead;

// Names one replicated log channel: a keyed BLAKE2s-256 of the channel's name.
struct ChannelId {
  std::array<std::uint8_t, 32> bytes{};
  static ChannelId from_name(std::string_view name);
  friend bool operator==(const ChannelId&, const ChannelId&) = default;
};

struct ReplicationHeartbeat {
  ChannelId channel_id;
  std::uint64_t next_seq = 0;
  std::uint8_t role = 0;  // below 4 on the wire
  std::uint64_t sent_at_ms = 0;
};

struct SyncRequest {
  ChannelId channel_id;
  std::uint64_t since_seq = 0;
  std::uint32_t max_bytes = 0;
  std::uint64_t request_id = 0;  // echoed by the answer
  std::uint8_t bandwidth_class = 0;  // 1 asks for the reduced budget
};

struct SyncResponse {
  ChannelId channel_id;
  std::uint64_t start_seq = 0;
  std::uint64_t leader_first_seq = 0;
  std::uint64_t request_id = 0;
  std::vector<bus::RawEvent> events;  // each written with its hash, its length and its bytes
};

struct SyncNack {
  ChannelId channel_id;
  std::uint64_t since_seq = 0;
  std::uint8_t reason = 0;  // 1 to 4
  std::uint64_t leader_first_seq = 0;
  std::uint64_t request_id = 0;
  std::string message;  // UTF-8
};

using Message = std::variant<ReplicationHeartbeat, SyncRequest, SyncResponse, SyncNack>;

// One message as intake hands it on, with the node id of the session it came on.
struct Inbound {
  std::uint64_t from = 0;
  Message message;
};

// The exact payloads, each allocated once at its final size. A nack's message is cut to the
// longest prefix of at most 65,535 bytes that ends on a character boundary.
Bytes encode(const ReplicationHeartbeat& m);
Bytes encode(const SyncRequest& m);
Bytes encode(const SyncResponse& m);
Bytes encode(const SyncNack& m);
// The message length a nack carries for `message`.
std::size_t nack_message_length(std::string_view message) noexcept;

// Reads one event of a 0x0E00 packet. Nothing for an event that is not a replication message
// (shorter than 3 bytes, or another kind byte) and for one that does not decode: a wrong tag, a
// body shorter than its kind's, a heartbeat role of 4 or more, a nack reason outside 1 to 4, a
// length running past the end, a nack message that is not UTF-8. Every length is checked
// against the bytes present before anything is read or allocated.
std::optional<Message> decode(ByteView event);

using SendResult = std::expected<void, bus::AdapterError>;

// What a replication task sends through. Each operation returns a computation that does
// nothing until it is first awaited; it then encodes the message and sends it to `to`.
class ReplicationDispatcher {
 public:
  virtual ~ReplicationDispatcher() = default;
  virtual rt::awaitable<SendResult> send_heartbeat(std::uint64_t to, ReplicationHeartbeat message) = 0;
  virtual rt::awaitable<SendResult> send_sync_request(std::uint64_t to, SyncRequest message) = 0;
  virtual rt::awaitable<SendResult> send_sync_response(std::uint64_t to, SyncResponse message) = 0;
  virtual rt::awaitable<SendResult> send_sync_nack(std::uint64_t to, SyncNack message) = 0;
  // The longest encoded message one send carries; a longer one fails to send.
  virtual std::size_t max_message_size() const { return SIZE_MAX; }
  // The longest encoded message one send to `peer` carries, at least max_message_size(): a
  // message past that goes alone, in pieces.
  virtual std::size_t max_message_size_to(std::uint64_t /*peer*/) const { return max_message_size(); }
  // How long ago a packet of a message in pieces from `peer` last arrived: an answer in pieces
  // still arriving shows here. Nothing when none has arrived.
  virtual std::optional<std::chrono::nanoseconds> pieces_progress_age(std::uint64_t /*peer*/) const {
    return std::nullopt;
  }
  // Whether a message in pieces to `peer` has bytes on the way that the peer has not taken yet.
  virtual bool pieces_in_flight_to(std::uint64_t /*peer*/) const { return false; }
};

// Where a replicated channel's role changes are published: announce makes the node advertise
// the tag "causal:{key as 16 hex digits}:{seq}" in place of any earlier one for the key,
// withdraw removes it. Each re-announces the node's capabilities and returns that outcome.
class ChainTagSink {
 public:
  virtual ~ChainTagSink() = default;
  virtual rt::awaitable<SendResult> announce_chain(std::uint64_t key, std::uint64_t seq) = 0;
  virtual rt::awaitable<SendResult> withdraw_chain(std::uint64_t key) = 0;
};

// Where intake hands every decoded message. Must not wait: a message it cannot take now (no
// task for the channel, a full queue) it gives back, and intake drops it.
class ReplicationInboundRouter {
 public:
  virtual ~ReplicationInboundRouter() = default;
  virtual std::expected<void, Inbound> try_route(const ChannelId& channel, Inbound message) = 0;
};

// Intake: the events of one 0x0E00 packet from `sender` (0 while unknown: ignored), each
// decoded and routed; nothing happens without a router.
void route_inbound(ReplicationInboundRouter* router, std::uint64_t sender, std::span<const transport::SharedBytes> events);

}  // namespace vyx::mesh::node::transfer::replication
