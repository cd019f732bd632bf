// Arbitrary bytes through the vRPC decoders: request, response and request-chunk payloads and
// the frame readers. A decoded payload must lie within the wire bounds, re-encode to bytes that
// decode to the same value, and keep its body inside the input.
#include <cstddef>
#include <cstdint>

#include "mesh/rpc/codec.h"
#include "mesh/rpc/frame.h"

using namespace vyx;
using namespace vyx::mesh::rpc;

namespace {

void check_body(const SharedBytes& in, const SharedBytes& body) {
  if (body.size() > kMaxBody) __builtin_trap();
  if (!body.empty() && (body.data() < in.data() || body.data() + body.size() > in.data() + in.size())) __builtin_trap();
}

template <class P>
void round_trip(const P& p) {
  Bytes again;
  p.encode_into(again);
  auto back = P::decode(SharedBytes::copy_of(again));
  if (!back) __builtin_trap();
  if (back->headers != p.headers || !(back->body == p.body)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SharedBytes in = SharedBytes::copy_of({data, size});
  if (auto req = RpcRequestPayload::decode(in)) {
    check_body(in, req->body);
    if (!req->validate_wire_bounds()) __builtin_trap();
    round_trip(*req);
  } else {
    (void)message(req.error());
  }
  if (auto resp = RpcResponsePayload::decode(in)) {
    check_body(in, resp->body);
    round_trip(*resp);
    (void)streaming_response_is_terminal(*resp);
  }
  if (auto chunk = RpcRequestChunkPayload::decode(in)) {
    check_body(in, chunk->body);
    round_trip(*chunk);
  }
  (void)read_envelope(in.view());
  (void)read_stream_grant(in.view());
  (void)read_request_grant(in.view());
  if (size >= kFrameHeaderSize) (void)RpcRequestPayload::decode(in.slice(off::kPayload, size - off::kPayload));
  return 0;
}
