// A vRPC frame: one channel event made of the 24-byte envelope, the 8-byte route word (the
// hash of the channel the frame travels on) and the payload of its kind.
//
//   0  u8  dispatch code      1 u8 flags (0)   2 u16 reserved (0)
//   4  u64 origin hash of the writing node
//   12 u64 call id
//   20 u32 checksum (0, never checked)
//   24 u64 route word
//   32 ... payload
//
// Caller frames carry the route word when they are built; server frames are built without it
// and insert_rpc_route puts it in when the destination channel is known.
#pragma once

#include "core/bytes.h"
#include "mesh/rpc/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyx::mesh::rpc {

namespace off {
inline constexpr std::size_t kDispatch = 0;
inline constexpr std::size_t kOrigin = 4;
inline constexpr std::size_t kCallId = 12;
inline constexpr std::size_t kChecksum = 20;
inline constexpr std::size_t kRoute = 24;
inline constexpr std::size_t kPayload = 32;
}  // namespace off

inline constexpr std::size_t kEnvelopeSize = 24;
inline constexpr std::size_t kFrameHeaderSize = 32;
inline constexpr std::size_t kCancelFrameSize = 32;
inline constexpr std::size_t kStreamGrantFrameSize = 36;
inline constexpr std::size_t kRequestGrantFrameSize = 44;

enum class Dispatch : std::uint8_t {
  Request = 0x10,
  Response = 0x11,
  Cancel = 0x12,
  StreamGrant = 0x14,
  RequestChunk = 0x15,
  RequestGrant = 0x16,
};
inline constexpr std::uint8_t kFirstDispatch = 0x10;
inline constexpr std::uint8_t kLastDispatch = 0x16;

// Bit 48 on a channel hash: the stream on which a channel's frames travel to one peer.
inline constexpr std::uint64_t kChannelStreamBit = std::uint64_t{1} << 48;
inline constexpr std::uint64_t channel_stream_id(std::uint64_t channel_hash) noexcept {
  return channel_hash | kChannelStreamBit;
}

// The envelope fields a reader needs; absent for fewer than 24 bytes.
struct Envelope {
  std::uint8_t dispatch;
  std::uint64_t origin;
  std::uint64_t call_id;
};
std::optional<Envelope> read_envelope(ByteView frame) noexcept;

// Appends the 24-byte envelope (flags, reserved field and checksum 0).
void append_envelope(Bytes& out, Dispatch code, std::uint64_t origin, std::uint64_t call_id);

// Caller frames, route word included.
Bytes build_request_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                          const RpcRequestPayload& request);
Bytes build_request_chunk_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                                const RpcRequestChunkPayload& chunk);
Bytes build_cancel_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route);
Bytes build_stream_grant_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                               std::uint32_t credit);

// Server frames, without the route word.
Bytes build_response_frame(std::uint64_t origin, std::uint64_t call_id, const RpcResponsePayload& response);
Bytes build_request_grant_frame(std::uint64_t origin, std::uint64_t call_id, std::uint32_t credit);
// A response frame with `route` already in place: the bytes of insert_rpc_route over
// build_response_frame, written once.
Bytes build_routed_response_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                                  const RpcResponsePayload& response);

// The frame with `route` written in after the envelope; a frame shorter than 24 bytes is
// returned unchanged.
Bytes insert_rpc_route(Bytes frame, std::uint64_t route);

// The credit of a STREAM_GRANT (exactly 36 bytes) or REQUEST_GRANT (exactly 44 bytes, repeating
// the call id); absent for any other length, a zero credit or a mismatched call id.
std::optional<std::uint32_t> read_stream_grant(ByteView frame) noexcept;
std::optional<std::uint32_t> read_request_grant(ByteView frame) noexcept;

// "<service>.requests", "<service>.replies.<origin as 16 hex digits>", "vrpc:<service>".
std::string request_channel_name(std::string_view service);
std::string reply_channel_name(std::string_view service, std::uint64_t caller_origin);
std::string service_tag(std::string_view service);

// True when a response ends a stream as the servers judge it: a non-zero status, or a
// "vrpc-streaming" header (name ignoring case) whose value is exactly "end".
bool streaming_response_is_terminal(const RpcResponsePayload& response);

}  // namespace vyx::mesh::rpc
