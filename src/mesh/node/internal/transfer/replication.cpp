#include "mesh/node/replication.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/endian.h"
#include "core/utf8.h"
#include "crypto/blake2s.h"
#include "mesh/node/internal/intake/channel_intake.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/internal/transfer/transfer.h"
#include "mesh/node/internal/transport/transport_state.h"

namespace vyx::mesh::node::transfer::replication {

namespace {

// The fixed key of channel ids: every node must derive the same id from a name.
constexpr std::string_view kChannelIdKey = "qogxw-zhjxgla-mt-j3";
constexpr std::uint32_t kSaturatedU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t kHeartbeatRoles = 4;
constexpr std::uint8_t kLowestNackReason = 1;
constexpr std::uint8_t kHighestNackReason = 4;

std::uint32_t saturate_u32(std::size_t v) {
  return v > kSaturatedU32 ? kSaturatedU32 : static_cast<std::uint32_t>(v);
}

// A payload of `size` bytes with the frame of `kind` written.
Bytes framed_payload(std::size_t size, Kind kind, const ChannelId& channel) {
  Bytes out(size);
  core::store_le<std::uint16_t>(out.data() + off::kTag, kSubprotocol);
  out[off::kKind] = static_cast<std::uint8_t>(kind);
  std::memcpy(out.data() + off::kChannel, channel.bytes.data(), channel.bytes.size());
  return out;
}

ChannelId channel_id_at(ByteView e) {
  ChannelId id;
  std::memcpy(id.bytes.data(), e.data() + off::kChannel, id.bytes.size());
  return id;
}

template <class U>
U load_field(ByteView e, std::size_t offset) {
  return core::load_le<U>(e.data() + offset);
}

std::optional<Message> decode_request(ByteView e) {
  // The class byte is optional: a 55-byte request asks in the foreground.
  if (e.size() < off::kReqClass) return std::nullopt;
  SyncRequest m{channel_id_at(e), load_field<std::uint64_t>(e, off::kReqSinceSeq), load_field<std::uint32_t>(e, off::kReqMaxBytes),
                load_field<std::uint64_t>(e, off::kReqRequestId), 0};
  if (e.size() > off::kReqClass && (e[off::kReqClass] == 1 || e[off::kReqClass] == 2)) {
    m.bandwidth_class = e[off::kReqClass];
  }
  return m;
}

std::optional<Message> decode_heartbeat(ByteView e) {
  if (e.size() < off::kHbSize || e[off::kHbRole] >= kHeartbeatRoles) return std::nullopt;
  return ReplicationHeartbeat{channel_id_at(e), load_field<std::uint64_t>(e, off::kHbNextSeq), e[off::kHbRole],
                              load_field<std::uint64_t>(e, off::kHbSentAt)};
}

std::optional<Message> decode_response(ByteView e) {
  if (e.size() < off::kRespHead) return std::nullopt;
  SyncResponse m{channel_id_at(e), load_field<std::uint64_t>(e, off::kRespStartSeq), load_field<std::uint64_t>(e, off::kRespLeaderFirst),
                 load_field<std::uint64_t>(e, off::kRespRequestId), {}};
  const std::uint32_t count = load_field<std::uint32_t>(e, off::kRespCount);
  // The announced count is not trusted for the allocation: each record needs 12 bytes.
  m.events.reserve(std::min<std::size_t>(count, (e.size() - off::kRespHead) / off::kRespEventHead));
  std::size_t pos = off::kRespHead;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (e.size() - pos < off::kRespEventHead) return std::nullopt;
    const std::uint64_t hash = load_field<std::uint64_t>(e, pos);
    const std::uint32_t len = load_field<std::uint32_t>(e, pos + 8);
    pos += off::kRespEventHead;
    if (e.size() - pos < len) return std::nullopt;
    m.events.push_back(bus::RawEvent{bus::SharedBytes(e.subspan(pos, len)), hash});
    pos += len;
  }
  return m;
}

std::optional<Message> decode_nack(ByteView e) {
  if (e.size() < off::kNackHead) return std::nullopt;
  const std::uint8_t reason = e[off::kNackReason];
  if (reason < kLowestNackReason || reason > kHighestNackReason) return std::nullopt;
  const std::uint16_t len = load_field<std::uint16_t>(e, off::kNackMessageLen);
  if (e.size() - off::kNackHead < len) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(e.data() + off::kNackHead), len);
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return SyncNack{channel_id_at(e),
                  load_field<std::uint64_t>(e, off::kNackSinceSeq),
                  reason,
                  load_field<std::uint64_t>(e, off::kNackLeaderFirst),
                  load_field<std::uint64_t>(e, off::kNackRequestId),
                  std::move(text)};
}

const ChannelId& message_channel(const Message& m) {
  return std::visit([](const auto& v) -> const ChannelId& { return v.channel_id; }, m);
}

}  // namespace

ChannelId ChannelId::from_name(std::string_view name) {
  ChannelId id;
  // The key is a valid BLAKE2s key length, so keyed hashing cannot fail.
  if (auto d = crypto::blake2s_keyed(as_bytes(kChannelIdKey), as_bytes(name))) {
    std::memcpy(id.bytes.data(), d->data(), id.bytes.size());
  }
  return id;
}

Bytes encode(const ReplicationHeartbeat& m) {
  Bytes out = framed_payload(off::kHbSize, Kind::kHeartbeat, m.channel_id);
  core::store_le(out.data() + off::kHbNextSeq, m.next_seq);
  out[off::kHbRole] = m.role;
  core::store_le(out.data() + off::kHbSentAt, m.sent_at_ms);
  return out;
}

Bytes encode(const SyncRequest& m) {
  Bytes out = framed_payload(off::kReqSize, Kind::kSyncRequest, m.channel_id);
  core::store_le(out.data() + off::kReqSinceSeq, m.since_seq);
  core::store_le(out.data() + off::kReqMaxBytes, m.max_bytes);
  core::store_le(out.data() + off::kReqRequestId, m.request_id);
  out[off::kReqClass] = m.bandwidth_class;
  return out;
}

Bytes encode(const SyncResponse& m) {
  std::size_t size = off::kRespHead;
  for (const auto& e : m.events) size += off::kRespEventHead + e.bytes.size();
  Bytes out = framed_payload(size, Kind::kSyncResponse, m.channel_id);
  core::store_le(out.data() + off::kRespStartSeq, m.start_seq);
  core::store_le(out.data() + off::kRespLeaderFirst, m.leader_first_seq);
  core::store_le(out.data() + off::kRespRequestId, m.request_id);
  core::store_le(out.data() + off::kRespCount, saturate_u32(m.events.size()));
  std::uint8_t* p = out.data() + off::kRespHead;
  for (const auto& e : m.events) {
    core::store_le(p, e.hash);
    core::store_le(p + 8, saturate_u32(e.bytes.size()));
    p += off::kRespEventHead;
    if (!e.bytes.view().empty()) std::memcpy(p, e.bytes.view().data(), e.bytes.size());
    p += e.bytes.size();
  }
  return out;
}

std::size_t nack_message_length(std::string_view message) noexcept {
  if (message.size() <= kMaxNackMessage) return message.size();
  std::size_t n = kMaxNackMessage;
  // Byte n is the first one left out: while it continues a character, that character would
  // be cut, so the prefix gives its leading bytes back.
  while (n > 0 && (static_cast<std::uint8_t>(message[n]) & 0xC0) == 0x80) --n;
  return n;
}

Bytes encode(const SyncNack& m) {
  const std::size_t len = nack_message_length(m.message);
  Bytes out = framed_payload(off::kNackHead + len, Kind::kSyncNack, m.channel_id);
  core::store_le(out.data() + off::kNackSinceSeq, m.since_seq);
  out[off::kNackReason] = m.reason;
  core::store_le(out.data() + off::kNackLeaderFirst, m.leader_first_seq);
  core::store_le(out.data() + off::kNackRequestId, m.request_id);
  core::store_le(out.data() + off::kNackMessageLen, static_cast<std::uint16_t>(len));
  if (len > 0) std::memcpy(out.data() + off::kNackHead, m.message.data(), len);
  return out;
}

std::optional<Message> decode(ByteView e) {
  if (e.size() <= off::kKind) return std::nullopt;
  const auto kind = e[off::kKind];
  if (kind < static_cast<std::uint8_t>(Kind::kSyncRequest) || kind > static_cast<std::uint8_t>(Kind::kSyncNack)) {
    return std::nullopt;
  }
  if (load_field<std::uint16_t>(e, off::kTag) != kSubprotocol) return std::nullopt;
  switch (static_cast<Kind>(kind)) {
    case Kind::kSyncRequest: return decode_request(e);
    case Kind::kSyncResponse: return decode_response(e);
    case Kind::kHeartbeat: return decode_heartbeat(e);
    case Kind::kSyncNack: return decode_nack(e);
  }
  return std::nullopt;
}

namespace {

// How often a message on the replication stream is tried again while the stream's window is
// full (5 ms doubling to 200 ms between tries: about 12 s in all).
constexpr std::uint64_t kStreamRetries = 64;
// The replication stream's window: a message of a few MiB leaves within a round trip or two, well
// before its requester asks again (its catch-up requests count as lost after 500 ms).
constexpr std::uint32_t kStreamWindowBytes = 4u * 1024 * 1024;

streams::StreamConfig replication_stream_config() {
  return streams::StreamConfig{kStreamWindowBytes, 1, streams::Reliability::Reliable, false};
}

// A message past one packet of the peer's session, on its reliable replication stream: a lost
// piece is resent there, where one lost datagram of a message sent as bare pieces would lose
// the whole message, and the next catch-up request would lose it again as likely.
rt::awaitable<SendResult> send_on_replication_stream(const TransferUses& u, std::uint64_t to, Bytes payload) {
  auto tables = stream_tables(u);
  tables.send_pieces = true;  // the caller saw that the peer takes pieces
  auto stream = streams::open_stream(tables, to, intake::kReplicationStreamId, replication_stream_config());
  if (!stream) co_return std::unexpected(to_adapter_error(stream.error()));
  std::vector<transport::SharedBytes> events{transport::SharedBytes::copy_of(payload)};
  auto sent = co_await streams::send_with_retry(tables, *stream, std::move(events), kStreamRetries);
  if (!sent) co_return std::unexpected(bus::AdapterError::connection("replication: " + streams::message(sent.error())));
  co_return SendResult{};
}

}  // namespace

rt::awaitable<SendResult> send_rezaz_payload(const TransferUses& u, std::uint64_t to, Bytes payload, std::size_t limit) {
  if (!u.peers.connected(to)) {
    co_return std::unexpected(bus::AdapterError::connection("replication: peer " + sends::hex_id(to) + " unknown"));
  }
  const auto route = sends::peer_route(u.peers, to);
  const bool past_packet = route && transport::needs_pieces(payload.size(), route->session->max_event());
  if (past_packet && limit > sends::kMaxEventSize && payload.size() <= std::min(limit, sends::kMaxPiecedEventSize)) {
    co_return co_await send_on_replication_stream(u, to, std::move(payload));
  }
  auto sent = co_await sends::send_subprotocol_to_node(u.peers, u.transport.socket(), to, kSubprotocol, payload, limit);
  if (!sent) co_return std::unexpected(to_adapter_error(sent.error()));
  co_return SendResult{};
}

rt::awaitable<SendResult> send_rezaz_request(const TransferUses& u, std::uint64_t to, Bytes payload, std::size_t limit) {
  // A stream open already (by an answer sent the other way, or an earlier request) is kept.
  if (u.peers.connected(to)) {
    (void)streams::open_stream(stream_tables(u), to, intake::kReplicationStreamId, replication_stream_config());
  }
  co_return co_await send_rezaz_payload(u, to, std::move(payload), limit);
}

void route_inbound(ReplicationInboundRouter* router, std::uint64_t sender,
                   std::span<const transport::SharedBytes> events) {
  if (!router || sender == 0) return;
  for (const auto& e : events) {
    auto message = decode(e.view());
    if (!message) continue;
    const ChannelId channel = message_channel(*message);
    // A message given back (no task for the channel, or its queue full) is dropped here.
    (void)router->try_route(channel, Inbound{sender, std::move(*message)});
  }
}

}  // namespace vyx::mesh::node::transfer::replication
