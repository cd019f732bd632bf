/*
 * Turns request, response and request-chunk payloads into bytes and back, and reads the trace and
 * window headers out of a decoded headers block. Decoding runs front to back through a
 * bounds-checked cursor, and the first failure ends it with an error naming the field. The payload
 * decoders read their fixed fields, hand their position to the shared headers decoder, and start a
 * second cursor where that one stopped to read the body. Header names and values are copied out,
 * while a body stays a slice of the input buffer. Encoding checks nothing, so lengths must already
 * be within the wire bounds.
 */
#include "mesh/rpc/codec.h"

#include "core/endian.h"
#include "core/utf8.h"

#include <algorithm>
#include <cstring>

namespace vyx::mesh::rpc {

// A count of 33 headers, for example, gives "length 33 exceeds limit 32 for headers". The return
// after the switch covers a kind outside the enumerators.
std::string message(const RpcCodecError& e) {
  switch (e.kind) {
    case RpcCodecError::Kind::Truncated: return "truncated payload at " + std::string(e.field);
    case RpcCodecError::Kind::LengthExceeded:
      return "length " + std::to_string(e.length) + " exceeds limit " + std::to_string(e.limit) + " for " +
             std::string(e.field);
    case RpcCodecError::Kind::InvalidUtf8: return "non-utf8 string in " + std::string(e.field);
  }
  return "unknown codec error";
}

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97). Bytes outside ASCII must match
    // exactly, and the locale plays no part.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

SharedBytes shared_copy(ByteView bytes) { return SharedBytes::copy_of(bytes); }
SharedBytes shared_text(std::string_view text) { return SharedBytes::copy_of(as_bytes(text)); }

namespace {

using Unexpected = std::unexpected<RpcCodecError>;

// Reads fields front to back; every read names the field its failure reports.
class Cursor {
 public:
  // `pos` must not be past the end of `in`: left() subtracts unsigned values and would wrap to a
  // huge count, which would defeat every bounds check below.
  Cursor(ByteView in, std::size_t pos) : in_(in), pos_(pos) {}

  std::size_t left() const noexcept { return in_.size() - pos_; }
  std::size_t pos() const noexcept { return pos_; }

  template <std::unsigned_integral U>
  std::expected<U, RpcCodecError> read(std::string_view field) {
    // The check comes before the load, so a short input is never read past its end, and a failed
    // read leaves the position where it was.
    if (left() < sizeof(U)) return Unexpected(RpcCodecError::truncated(field));
    U v = core::load_le<U>(in_.data() + pos_);
    pos_ += sizeof(U);
    return v;
  }
  // Returns a view into the input, not a copy, so it is valid only while the underlying buffer
  // lives. A length of zero succeeds with an empty view.
  std::expected<ByteView, RpcCodecError> take(std::size_t n, std::string_view field) {
    if (left() < n) return Unexpected(RpcCodecError::truncated(field));
    ByteView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  ByteView in_;
  std::size_t pos_;
};

// The body length field, its bound, then the body as a window onto `in`.
std::expected<SharedBytes, RpcCodecError> decode_body(const SharedBytes& in, Cursor& c) {
  auto len = c.read<std::uint32_t>("body length");
  if (!len) return Unexpected(len.error());
  // The limit is tested before the bytes left, so an oversized length is reported as
  // LengthExceeded even when the buffer is also too short.
  if (*len > kMaxBody) return Unexpected(RpcCodecError::exceeded(*len, kMaxBody, "body"));
  if (c.left() < *len) return Unexpected(RpcCodecError::truncated("body bytes"));
  // Slices the shared buffer instead of calling take(), which would give only a plain view. The
  // cursor's position is used as an index into `in`, so the cursor must have been built over
  // in.view(). It is not advanced past the body.
  return in.slice(c.pos(), *len);
}

void append_bytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void append_body(Bytes& out, const SharedBytes& body) {
  core::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(body.size()));
  append_bytes(out, body.view());
}

}  // namespace

// The count and name lengths go into one byte and value lengths into two, so larger sizes would be
// cut by the casts: 256 headers would be written as a count of 0. Callers keep to the wire bounds
// first.
void encode_headers(const Headers& headers, Bytes& out) {
  out.push_back(static_cast<std::uint8_t>(headers.size()));
  for (const Header& h : headers) {
    out.push_back(static_cast<std::uint8_t>(h.name.size()));
    append_bytes(out, as_bytes(h.name));
    core::append_le<std::uint16_t>(out, static_cast<std::uint16_t>(h.value.size()));
    append_bytes(out, h.value);
  }
}

std::expected<Headers, RpcCodecError> decode_headers(ByteView in, std::size_t* pos) {
  // Works on its own cursor, so `*pos` changes only once the whole block has decoded. After an
  // error the caller's position still points at the start of the block.
  Cursor c(in, *pos);
  auto count = c.read<std::uint8_t>("headers count");
  if (!count) return Unexpected(count.error());
  // Tested before the reserve, so the count on the wire can make it allocate room for at most 32
  // headers.
  if (*count > kMaxHeaders) return Unexpected(RpcCodecError::exceeded(*count, kMaxHeaders, "headers"));
  Headers headers;
  headers.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto name_len = c.read<std::uint8_t>("header name length");
    if (!name_len) return Unexpected(name_len.error());
    // An empty name has no error kind of its own and is reported as Truncated, with a field text
    // that tells it apart.
    if (*name_len == 0) return Unexpected(RpcCodecError::truncated("empty header name"));
    if (*name_len > kMaxHeaderName) {
      return Unexpected(RpcCodecError::exceeded(*name_len, kMaxHeaderName, "header name"));
    }
    auto name = c.take(*name_len, "header name bytes");
    if (!name) return Unexpected(name.error());
    // Only names must be UTF-8. Values are raw bytes, and readers that need text check them
    // themselves, as extract_trace_context does.
    if (!core::is_valid_utf8(as_text(*name))) return Unexpected(RpcCodecError::invalid_utf8("header name"));
    auto value_len = c.read<std::uint16_t>("header value length");
    if (!value_len) return Unexpected(value_len.error());
    if (*value_len > kMaxHeaderValue) {
      return Unexpected(RpcCodecError::exceeded(*value_len, kMaxHeaderValue, "header value"));
    }
    auto value = c.take(*value_len, "header value bytes");
    if (!value) return Unexpected(value.error());
    // Name and value are copied, so the headers stay valid after the input buffer is gone.
    headers.push_back(Header{std::string(as_text(*name)), Bytes(value->begin(), value->end())});
  }
  *pos = c.pos();
  return headers;
}

// The field order here must match decode(). The smallest request that decodes, with a one-byte
// service, no headers and no body, takes 1 + 1 + 8 + 2 + 1 + 4 = 17 bytes.
void RpcRequestPayload::encode_into(Bytes& out) const {
  out.push_back(static_cast<std::uint8_t>(service.size()));
  append_bytes(out, as_bytes(service));
  core::append_le<std::uint64_t>(out, deadline_ns);
  core::append_le<std::uint16_t>(out, flags);
  encode_headers(headers, out);
  append_body(out, body);
}

std::expected<RpcRequestPayload, RpcCodecError> RpcRequestPayload::decode(const SharedBytes& in) {
  Cursor c(in.view(), 0);
  // A one-byte length cannot exceed 255, which is kMaxServiceLength, so no upper bound is tested
  // here.
  auto service_len = c.read<std::uint8_t>("service length");
  if (!service_len) return Unexpected(service_len.error());
  if (*service_len == 0) return Unexpected(RpcCodecError::truncated("empty service name"));
  auto service = c.take(*service_len, "service bytes");
  if (!service) return Unexpected(service.error());
  if (!core::is_valid_utf8(as_text(*service))) return Unexpected(RpcCodecError::invalid_utf8("service"));
  RpcRequestPayload req;
  req.service.assign(as_text(*service));
  auto deadline = c.read<std::uint64_t>("deadline_ns");
  if (!deadline) return Unexpected(deadline.error());
  req.deadline_ns = *deadline;
  auto flags = c.read<std::uint16_t>("flags");
  if (!flags) return Unexpected(flags.error());
  req.flags = *flags;
  std::size_t pos = c.pos();
  auto headers = decode_headers(in.view(), &pos);
  if (!headers) return Unexpected(headers.error());
  req.headers = std::move(*headers);
  // The first cursor still stands before the headers, because decode_headers moved only `pos`. The
  // body needs a cursor that starts after them.
  Cursor rest(in.view(), pos);
  auto body = decode_body(in, rest);
  if (!body) return Unexpected(body.error());
  req.body = std::move(*body);
  return req;
}

// Reports the first size over its limit. Sizes that pass also fit their wire fields: 255 and 64 in
// a u8, 4096 in a u16, 4 MiB in a u32.
std::expected<void, RpcCodecError> RpcRequestPayload::validate_wire_bounds() const {
  if (service.size() > kMaxServiceLength) {
    return Unexpected(RpcCodecError::exceeded(service.size(), kMaxServiceLength, "service"));
  }
  if (headers.size() > kMaxHeaders) return Unexpected(RpcCodecError::exceeded(headers.size(), kMaxHeaders, "headers"));
  for (const Header& h : headers) {
    if (h.name.size() > kMaxHeaderName) {
      return Unexpected(RpcCodecError::exceeded(h.name.size(), kMaxHeaderName, "header name"));
    }
    if (h.value.size() > kMaxHeaderValue) {
      return Unexpected(RpcCodecError::exceeded(h.value.size(), kMaxHeaderValue, "header value"));
    }
  }
  if (body.size() > kMaxBody) return Unexpected(RpcCodecError::exceeded(body.size(), kMaxBody, "body"));
  return {};
}

void RpcResponsePayload::encode_into(Bytes& out) const {
  core::append_le<std::uint16_t>(out, status.code());
  encode_headers(headers, out);
  append_body(out, body);
}

std::expected<RpcResponsePayload, RpcCodecError> RpcResponsePayload::decode(const SharedBytes& in) {
  Cursor c(in.view(), 0);
  auto code = c.read<std::uint16_t>("status");
  if (!code) return Unexpected(code.error());
  RpcResponsePayload resp;
  // Any code is accepted: 7 becomes the fixed MalformedRequest, while 10 and above become
  // application statuses.
  resp.status = RpcStatus::from_wire(*code);
  std::size_t pos = c.pos();
  auto headers = decode_headers(in.view(), &pos);
  if (!headers) return Unexpected(headers.error());
  resp.headers = std::move(*headers);
  Cursor rest(in.view(), pos);
  auto body = decode_body(in, rest);
  if (!body) return Unexpected(body.error());
  resp.body = std::move(*body);
  return resp;
}

RpcResponsePayload RpcResponsePayload::with_text(RpcStatus status, std::string_view text) {
  return RpcResponsePayload{status, {}, shared_text(text)};
}

void RpcRequestChunkPayload::encode_into(Bytes& out) const {
  core::append_le<std::uint64_t>(out, call_id);
  core::append_le<std::uint16_t>(out, flags);
  encode_headers(headers, out);
  append_body(out, body);
}

// Starts with the call id, since a chunk carries no service name or deadline. The shortest valid
// chunk is 8 + 2 + 1 + 4 = 15 bytes.
std::expected<RpcRequestChunkPayload, RpcCodecError> RpcRequestChunkPayload::decode(const SharedBytes& in) {
  Cursor c(in.view(), 0);
  auto call_id = c.read<std::uint64_t>("call_id");
  if (!call_id) return Unexpected(call_id.error());
  auto flags = c.read<std::uint16_t>("flags");
  if (!flags) return Unexpected(flags.error());
  RpcRequestChunkPayload chunk{*call_id, *flags, {}, {}};
  std::size_t pos = c.pos();
  auto headers = decode_headers(in.view(), &pos);
  if (!headers) return Unexpected(headers.error());
  chunk.headers = std::move(*headers);
  Cursor rest(in.view(), pos);
  auto body = decode_body(in, rest);
  if (!body) return Unexpected(body.error());
  chunk.body = std::move(*body);
  return chunk;
}

Headers build_trace_headers(const TraceContext& trace) {
  Headers out;
  out.push_back({std::string(kHeaderTraceparent), Bytes(trace.traceparent.begin(), trace.traceparent.end())});
  if (!trace.tracestate.empty()) {
    out.push_back({std::string(kHeaderTracestate), Bytes(trace.tracestate.begin(), trace.tracestate.end())});
  }
  return out;
}

std::optional<TraceContext> extract_trace_context(const Headers& headers) {
  std::optional<std::string> parent;
  std::string state;
  for (const Header& h : headers) {
    const std::string_view value = as_text(h.value);
    // A value that is not UTF-8 is passed over as if its header were absent, so an earlier good
    // value is kept.
    if (!core::is_valid_utf8(value)) continue;
    if (header_name_equals(h.name, kHeaderTraceparent)) {
      // Each later match overwrites the one before it, which is how the last value wins. An empty
      // traceparent still counts as present.
      parent.emplace(value);
    } else if (header_name_equals(h.name, kHeaderTracestate)) {
      state.assign(value);
    }
  }
  if (!parent) return std::nullopt;
  return TraceContext{std::move(*parent), std::move(state)};
}

std::optional<std::uint32_t> parse_window_header(const Headers& headers, std::string_view name) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const Header& h) { return header_name_equals(h.name, name); });
  if (it == headers.end()) return std::nullopt;
  std::string_view v = as_text(it->value);
  // At most one plus sign is dropped: "+5" gives 5, while "++5" fails at the second sign and a
  // lone "+" is caught as empty below.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    // Testing after each digit keeps `n` within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is. 4294967295 is accepted and 4294967296
    // is not.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

bool parse_request_window_initial(const Headers& headers) {
  // Tells only whether a well-formed value is there, so a window of "0" also gives true.
  return parse_window_header(headers, kHeaderRequestWindowInitial).has_value();
}

}  // namespace vyx::mesh::rpc
