/*
 * Writes and reads the bytes of vRPC frames, and forms the channel names and tags that go with
 * them. Builders reserve space, append the envelope, then the route word where it is already
 * known, then the payload; this order alone puts the fields at the offsets that the readers use.
 * Origin, call id and route are little-endian, while credits are big-endian. Server frames built
 * without a route pass through insert_rpc_route before the grant reader's length and offsets fit
 * them.
 */
#include "mesh/rpc/frame.h"

#include "core/endian.h"
#include <fmt/format.h>

#include <bit>

namespace vyx::mesh::rpc {

namespace {

std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  // load_le gives the value of the bytes read as little-endian, and the swap turns that into their
  // big-endian value on any host: 00 00 00 05 loads as 0x05000000 and becomes 5.
  return std::byteswap(core::load_le<std::uint32_t>(p));
}
void append_be32(Bytes& out, std::uint32_t v) { core::append_le<std::uint32_t>(out, std::byteswap(v)); }

Bytes caller_frame(Dispatch code, std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                   std::size_t payload_hint) {
  Bytes out;
  // The extra 64 bytes are room for what the payload encodes besides its body. This is a capacity
  // and not a limit, so a larger encoding still fits after a reallocation.
  out.reserve(kFrameHeaderSize + payload_hint + 64);
  append_envelope(out, code, origin, call_id);
  core::append_le<std::uint64_t>(out, route);
  return out;
}

}  // namespace

std::optional<Envelope> read_envelope(ByteView frame) noexcept {
  // This check covers both loads below, as the call id ends at byte 20. The route word is not
  // needed, so frames with and without it are accepted, and the dispatch byte is returned
  // unchecked.
  if (frame.size() < kEnvelopeSize) return std::nullopt;
  return Envelope{frame[off::kDispatch], core::load_le<std::uint64_t>(frame.data() + off::kOrigin),
                  core::load_le<std::uint64_t>(frame.data() + off::kCallId)};
}

void append_envelope(Bytes& out, Dispatch code, std::uint64_t origin, std::uint64_t call_id) {
  // Widening the code to 32 bits writes the dispatch byte, the flags and the reserved field at
  // once: 0x11 becomes 11 00 00 00.
  core::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(code));
  core::append_le<std::uint64_t>(out, origin);
  core::append_le<std::uint64_t>(out, call_id);
  core::append_le<std::uint32_t>(out, 0);
}

Bytes build_request_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                          const RpcRequestPayload& request) {
  Bytes out = caller_frame(Dispatch::Request, origin, call_id, route, request.body.size());
  request.encode_into(out);
  return out;
}

Bytes build_request_chunk_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                                const RpcRequestChunkPayload& chunk) {
  Bytes out = caller_frame(Dispatch::RequestChunk, origin, call_id, route, chunk.body.size());
  chunk.encode_into(out);
  return out;
}

Bytes build_cancel_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route) {
  Bytes out;
  out.reserve(kCancelFrameSize);
  append_envelope(out, Dispatch::Cancel, origin, call_id);
  core::append_le<std::uint64_t>(out, route);
  return out;
}

Bytes build_stream_grant_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                               std::uint32_t credit) {
  Bytes out;
  out.reserve(kStreamGrantFrameSize);
  append_envelope(out, Dispatch::StreamGrant, origin, call_id);
  core::append_le<std::uint64_t>(out, route);
  append_be32(out, credit);
  return out;
}

Bytes build_response_frame(std::uint64_t origin, std::uint64_t call_id, const RpcResponsePayload& response) {
  Bytes out;
  out.reserve(kEnvelopeSize + 16 + response.body.size());
  append_envelope(out, Dispatch::Response, origin, call_id);
  response.encode_into(out);
  return out;
}

Bytes build_routed_response_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t route,
                                  const RpcResponsePayload& response) {
  Bytes out;
  // The 8 is the route word. Writing it in place avoids the second buffer and the copy that
  // insert_rpc_route needs.
  out.reserve(kEnvelopeSize + 8 + 16 + response.body.size());
  append_envelope(out, Dispatch::Response, origin, call_id);
  core::append_le<std::uint64_t>(out, route);
  response.encode_into(out);
  return out;
}

Bytes build_request_grant_frame(std::uint64_t origin, std::uint64_t call_id, std::uint32_t credit) {
  Bytes out;
  out.reserve(kRequestGrantFrameSize);
  append_envelope(out, Dispatch::RequestGrant, origin, call_id);
  // The call id is repeated as the start of the payload. With the credit this makes 24 + 8 + 4 =
  // 36 bytes; the route word brings it to the 44 that read_request_grant demands and that are
  // reserved here.
  core::append_le<std::uint64_t>(out, call_id);
  append_be32(out, credit);
  return out;
}

// Must run once, and only on a frame without a route: a second pass would push the first route
// word into the payload.
Bytes insert_rpc_route(Bytes frame, std::uint64_t route) {
  if (frame.size() < kEnvelopeSize) return frame;
  Bytes out;
  out.reserve(frame.size() + 8);
  out.insert(out.end(), frame.begin(), frame.begin() + kEnvelopeSize);
  core::append_le<std::uint64_t>(out, route);
  out.insert(out.end(), frame.begin() + kEnvelopeSize, frame.end());
  return out;
}

std::optional<std::uint32_t> read_stream_grant(ByteView frame) noexcept {
  // The exact length also keeps the load in bounds, since the credit fills bytes 32 to 35. The
  // dispatch code is not examined, so the caller has to tell the grant kinds apart first.
  if (frame.size() != kStreamGrantFrameSize) return std::nullopt;
  const std::uint32_t credit = load_be32(frame.data() + off::kPayload);
  if (credit == 0) return std::nullopt;
  return credit;
}

std::optional<std::uint32_t> read_request_grant(ByteView frame) noexcept {
  if (frame.size() != kRequestGrantFrameSize) return std::nullopt;
  if (core::load_le<std::uint64_t>(frame.data() + off::kPayload) !=
      core::load_le<std::uint64_t>(frame.data() + off::kCallId)) {
    return std::nullopt;
  }
  const std::uint32_t credit = load_be32(frame.data() + off::kPayload + 8);
  if (credit == 0) return std::nullopt;
  return credit;
}

std::string request_channel_name(std::string_view service) { return std::string(service) + ".requests"; }

std::string reply_channel_name(std::string_view service, std::uint64_t caller_origin) {
  // Zero padding gives every origin the same width: 0x1f for service "a" yields
  // "a.replies.000000000000001f".
  return fmt::format("{}.replies.{:016x}", service, caller_origin);
}

std::string service_tag(std::string_view service) { return "vrpc:" + std::string(service); }

bool streaming_response_is_terminal(const RpcResponsePayload& response) {
  if (!response.status.is_ok()) return true;
  for (const Header& h : response.headers) {
    // A streaming header with another value does not end the search, so a later one with "end"
    // still counts.
    if (header_name_equals(h.name, kHeaderStreaming) && as_text(h.value) == "end") return true;
  }
  return false;
}

}  // namespace vyx::mesh::rpc
