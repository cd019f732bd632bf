// The vRPC payloads: request, response and request chunk, with their shared headers block,
// the wire bounds and the decode errors. Every integer is little-endian.
//
//   request:  u8 S | service[S] | u64 deadline_ns | u16 flags | headers | u32 B | body[B]
//   response: u16 status | headers | u32 B | body[B]
//   chunk:    u64 call_id | u16 flags | headers | u32 B | body[B]
//   headers:  u8 N | N x (u8 L | name[L] | u16 V | value[V])
//
// Bytes after the body are not examined. Decoded bodies are windows onto the input buffer.
#pragma once

#include "core/bytes.h"
#include "transport/shared_bytes.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx::mesh::rpc {

using transport::SharedBytes;

// Inclusive limits: a length equal to one is accepted, one more is refused.
inline constexpr std::size_t kMaxServiceLength = 255;
inline constexpr std::size_t kMaxHeaders = 32;
inline constexpr std::size_t kMaxHeaderName = 64;
inline constexpr std::size_t kMaxHeaderValue = 4096;
inline constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

// Request flags (the chunk flags use the same bits; only kFlagRequestEnd means anything there).
inline constexpr std::uint16_t kFlagStreamingResponse = 0x0002;
inline constexpr std::uint16_t kFlagTraceContext = 0x0004;
inline constexpr std::uint16_t kFlagClientStreamingRequest = 0x0010;
inline constexpr std::uint16_t kFlagRequestEnd = 0x0020;

// Reserved header names.
inline constexpr std::string_view kHeaderTraceparent = "traceparent";
inline constexpr std::string_view kHeaderTracestate = "tracestate";
inline constexpr std::string_view kHeaderStreamWindowInitial = "vrpc-stream-window-initial";
inline constexpr std::string_view kHeaderRequestWindowInitial = "vrpc-request-window-initial";
inline constexpr std::string_view kHeaderStreaming = "vrpc-streaming";
inline constexpr std::string_view kHeaderOrgAdmission = "vyx-org-admission";

// A decode or bounds failure. `field` is one of the fixed field texts ("service length",
// "header value", ...); `length` and `limit` are set for LengthExceeded only.
struct RpcCodecError {
  enum class Kind : std::uint8_t { Truncated, LengthExceeded, InvalidUtf8 };
  Kind kind;
  std::string_view field;
  std::size_t length = 0;
  std::size_t limit = 0;

  static RpcCodecError truncated(std::string_view f) { return {Kind::Truncated, f}; }
  static RpcCodecError exceeded(std::size_t len, std::size_t lim, std::string_view f) {
    return {Kind::LengthExceeded, f, len, lim};
  }
  static RpcCodecError invalid_utf8(std::string_view f) { return {Kind::InvalidUtf8, f}; }
  friend bool operator==(const RpcCodecError&, const RpcCodecError&) = default;
};
std::string message(const RpcCodecError& e);

// Ten fixed statuses (codes 0 to 9) and application codes. A reader maps a code below 10 to
// the fixed status of that number, so an application code below 10 cannot survive the wire.
class RpcStatus {
 public:
  enum class Fixed : std::uint16_t {
    Ok = 0,
    Unassigned1 = 1,
    Unassigned2 = 2,
    DeadlineExceeded = 3,
    // Written by the servers when a service runs its limit of concurrent calls.
    Overloaded = 4,
    Cancelled = 5,
    Internal = 6,
    MalformedRequest = 7,
    CapabilityDenied = 8,
    AdmissionRefused = 9,
  };
  static constexpr std::uint16_t kFirstApplication = 10;

  constexpr RpcStatus(Fixed f) noexcept : code_(static_cast<std::uint16_t>(f)), application_(false) {}
  static constexpr RpcStatus application(std::uint16_t code) noexcept { return RpcStatus(code, true); }
  // The status a reader sees for a code on the wire.
  static constexpr RpcStatus from_wire(std::uint16_t code) noexcept {
    return RpcStatus(code, code >= kFirstApplication);
  }

  constexpr std::uint16_t code() const noexcept { return code_; }
  constexpr bool is_application() const noexcept { return application_; }
  constexpr bool is_ok() const noexcept { return code_ == 0; }
  friend constexpr bool operator==(RpcStatus a, RpcStatus b) noexcept {
    return a.code_ == b.code_ && a.application_ == b.application_;
  }

 private:
  constexpr RpcStatus(std::uint16_t code, bool application) noexcept : code_(code), application_(application) {}
  std::uint16_t code_;
  bool application_;
};

struct Header {
  std::string name;
  Bytes value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// ASCII case-insensitive comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;

struct RpcRequestPayload {
  std::string service;
  std::uint64_t deadline_ns = 0;  // absolute Unix nanoseconds; 0: none
  std::uint16_t flags = 0;
  Headers headers;
  SharedBytes body;

  // Appends the layout; lengths are written in their field widths without a check, so a
  // writer runs validate_wire_bounds first.
  void encode_into(Bytes& out) const;
  static std::expected<RpcRequestPayload, RpcCodecError> decode(const SharedBytes& in);
  std::expected<void, RpcCodecError> validate_wire_bounds() const;
};

struct RpcResponsePayload {
  RpcStatus status = RpcStatus::Fixed::Ok;
  Headers headers;
  SharedBytes body;

  void encode_into(Bytes& out) const;
  static std::expected<RpcResponsePayload, RpcCodecError> decode(const SharedBytes& in);

  // A response without headers whose body is `text`.
  static RpcResponsePayload with_text(RpcStatus status, std::string_view text);
};

struct RpcRequestChunkPayload {
  std::uint64_t call_id = 0;
  std::uint16_t flags = 0;
  Headers headers;
  SharedBytes body;

  void encode_into(Bytes& out) const;
  static std::expected<RpcRequestChunkPayload, RpcCodecError> decode(const SharedBytes& in);
};

void encode_headers(const Headers& headers, Bytes& out);
// Reads a headers block at `*pos`; on success `*pos` is left after it.
std::expected<Headers, RpcCodecError> decode_headers(ByteView in, std::size_t* pos);

struct TraceContext {
  std::string traceparent;
  std::string tracestate;
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

// The last UTF-8 "traceparent" and "tracestate" values (names ignoring case); absent without
// a traceparent.
std::optional<TraceContext> extract_trace_context(const Headers& headers);
// The request headers that carry a trace context: ("traceparent", value) even when it is
// empty, then ("tracestate", value) only when that is not.
Headers build_trace_headers(const TraceContext& trace);

// The value of the first header called `name` (ignoring case) when it is an unsigned 32-bit
// decimal with an optional leading '+'; absent otherwise, whatever later headers hold.
std::optional<std::uint32_t> parse_window_header(const Headers& headers, std::string_view name);
bool parse_request_window_initial(const Headers& headers);

SharedBytes shared_copy(ByteView bytes);
SharedBytes shared_text(std::string_view text);

}  // namespace vyx::mesh::rpc
