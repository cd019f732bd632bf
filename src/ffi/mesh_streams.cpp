// C functions of streams and of the events peers send on them: opening, sending under the
// three retry policies, statistics, closing and releasing, and taking received events by shard.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "core/stored_event.h"
#include "core/utf8.h"
#include "ffi/mesh_handle.h"
#include "ffi/mesh_json.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/stream_result.h"
#include "transport/shared_bytes.h"

namespace vyx::ffi::mesh {

namespace {

using vyx::mesh::node::streams::Reliability;
using vyx::mesh::node::streams::StreamConfig;
using vyx::mesh::node::streams::StreamError;

// The retries of vyx_mesh_send_blocking: with back-offs capped at 200 ms, some 13.6 minutes.
constexpr std::uint64_t kBlockingRetries = 4096;

// A StreamOpenConfig document, or the code that refuses it.
std::expected<StreamConfig, std::int32_t> open_config(const char* json) {
  StreamConfig config;
  if (json == nullptr) return config;
  auto text = utf8(json);
  if (!text) return std::unexpected(VYX_ERR_NOT_UTF8);
  auto doc = parse_document(*text);
  if (!doc) return std::unexpected(VYX_ERR_INVALID);
  static constexpr std::string_view kKeys[] = {"reliability", "window_bytes", "fairness_weight"};
  auto f = record_fields(doc->root(), kKeys, 3);
  if (!f) return std::unexpected(VYX_ERR_INVALID);
  auto reliability = opt_text((*f)[0]);
  auto window = opt_uint((*f)[1], UINT32_MAX);
  auto weight = opt_uint((*f)[2], UINT8_MAX);
  if (!reliability || !window || !weight) return std::unexpected(VYX_ERR_INVALID);
  if (*reliability) {
    if (**reliability == "reliable") {
      config.reliability = Reliability::Reliable;
    } else if (**reliability != "fire_and_forget") {
      return std::unexpected(VYX_ERR_MESH);
    }
  }
  if (*window) config.window_bytes = static_cast<std::uint32_t>(**window);
  if (*weight) config.fairness_weight = static_cast<std::uint8_t>(**weight);
  if (config.fairness_weight == 0) config.fairness_weight = 1;
  return config;
}

// The payloads of a send copied into one batch; nothing for an invalid entry.
std::optional<std::vector<vyx::transport::SharedBytes>> batch_of(const uint8_t* const* payloads, const size_t* lengths,
                                                                 size_t count) {
  std::vector<vyx::transport::SharedBytes> events;
  events.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (lengths[i] > kMaxLength || (payloads[i] == nullptr && lengths[i] != 0)) return std::nullopt;
    events.push_back(vyx::transport::SharedBytes::copy_of(bytes_of(payloads[i], lengths[i])));
  }
  return events;
}

std::int32_t stream_code(const vyx::mesh::node::streams::StreamResult& r) noexcept {
  if (r) return VYX_OK;
  switch (r.error().kind) {
    case StreamError::Kind::kBackpressure: return VYX_ERR_BACKPRESSURE;
    case StreamError::Kind::kNotConnected:
      // "not connected", and the reason when the node knows it (the receiver declared failed,
      // its session replaced, this node shut down): never an earlier failure's text.
      set_last_error(message(r.error()));
      return VYX_ERR_NOT_CONNECTED;
    case StreamError::Kind::kTransport:
      // What the node said: a payload past the limit, a credit stall, a failed send.
      if (!r.error().text.empty()) set_last_error(message(r.error()));
      return VYX_ERR_MESH;
  }
  return VYX_ERR_MESH;
}

enum class Policy { kOnce, kRetry };

std::int32_t send_batch(VyxStreamHandle* stream, const uint8_t* const* payloads, const size_t* lengths, size_t count,
                  Policy policy, std::uint64_t max_retries, VyxMeshHandle* handle) {
  if (stream == nullptr || handle == nullptr || (count != 0 && (payloads == nullptr || lengths == nullptr))) {
    return VYX_ERR_NULL;
  }
  StreamCall s(stream);
  if (!s) return VYX_ERR_CLOSING;
  MeshCall m(handle);
  if (!m) return VYX_ERR_CLOSING;
  const StreamRecord& record = s.record();
  if (record.node != m.node_ref()) return VYX_ERR_WRONG_NODE;
  return guarded([&] {
    auto events = batch_of(payloads, lengths, count);
    if (!events) return VYX_ERR_NULL;
    if (policy == Policy::kOnce) {
      // Sent on the calling thread; a batch that has to wait for credit part-way waits here.
      refuse_inside_runtime();
      return stream_code(record.node->send_on_stream_blocking(runtime(), record.stream, std::move(*events)));
    }
    return stream_code(block_on(record.node->send_with_retry(record.stream, std::move(*events), max_retries)));
  });
}

// ---- the received-events document ----
//
// Written into one allocation measured beforehand: every byte of it is known in advance, so
// once events are taken from the queue nothing can keep them from reaching the caller. Ids are
// escaped as JSON strings (control characters as \u00XX, bytes that are not UTF-8 likewise,
// so the text never holds a NUL); payloads are base64.

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::size_t base64_size(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

char* put_base64(char* out, ByteView in) noexcept {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  for (; n >= 3; n -= 3, p += 3) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    *out++ = kBase64[v >> 18];
    *out++ = kBase64[(v >> 12) & 63];
    *out++ = kBase64[(v >> 6) & 63];
    *out++ = kBase64[v & 63];
  }
  if (n != 0) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
    *out++ = kBase64[v >> 18];
    *out++ = kBase64[(v >> 12) & 63];
    *out++ = n == 2 ? kBase64[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

// Whether byte c of a text must be escaped; `raw_high` tells that bytes from 0x80 up stand
// as they are (the text is UTF-8).
bool needs_escape(unsigned char c, bool raw_high) noexcept {
  return c < 0x20 || c == '"' || c == '\\' || (c >= 0x80 && !raw_high);
}

std::size_t string_size(std::string_view s) noexcept {
  const bool raw_high = core::is_valid_utf8(s);
  std::size_t n = 2;
  for (unsigned char c : s) {
    if (!needs_escape(c, raw_high)) {
      n += 1;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else {
      n += 6;
    }
  }
  return n;
}

char* put_string(char* out, std::string_view s) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool raw_high = core::is_valid_utf8(s);
  *out++ = '"';
  for (unsigned char c : s) {
    if (!needs_escape(c, raw_high)) {
      *out++ = static_cast<char>(c);
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\f': *out++ = 'f'; break;
      case '\n': *out++ = 'n'; break;
      case '\r': *out++ = 'r'; break;
      case '\t': *out++ = 't'; break;
      default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 15];
    }
  }
  *out++ = '"';
  return out;
}

std::size_t decimal_size(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

char* put_decimal(char* out, std::uint64_t v) noexcept {
  const std::size_t n = decimal_size(v);
  for (std::size_t i = n; i-- > 0; v /= 10) out[i] = static_cast<char>('0' + v % 10);
  return out + n;
}

constexpr std::string_view kId = "{\"id\":";
constexpr std::string_view kPayload = ",\"payload_b64\":\"";
constexpr std::string_view kTs = "\",\"insertion_ts\":";
constexpr std::string_view kShard = ",\"shard_id\":";

char* put(char* out, std::string_view s) noexcept {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

std::int32_t hand_out_events(const std::vector<core::StoredEvent>& events, char** out, size_t* out_len) noexcept {
  std::size_t size = 2 + (events.empty() ? 0 : events.size() - 1);
  for (const auto& e : events) {
    size += kId.size() + string_size(e.id) + kPayload.size() + base64_size(e.raw.size()) + kTs.size() +
            decimal_size(e.insertion_ts) + kShard.size() + decimal_size(e.shard_id) + 1;
  }
  auto* text = static_cast<char*>(std::malloc(size + 1));
  if (text == nullptr) std::abort();  // the events are taken: there is no way to give them back
  char* p = text;
  *p++ = '[';
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (i != 0) *p++ = ',';
    p = put(p, kId);
    p = put_string(p, e.id);
    p = put(p, kPayload);
    p = put_base64(p, e.raw);
    p = put(p, kTs);
    p = put_decimal(p, e.insertion_ts);
    p = put(p, kShard);
    p = put_decimal(p, e.shard_id);
    *p++ = '}';
  }
  *p++ = ']';
  *p = '\0';
  *out = text;
  *out_len = size;
  return VYX_OK;
}

std::string stats_json(const vyx::mesh::node::streams::StreamStats& s) {
  return fmt::format(
      "{{\"tx_seq\":{},\"rx_seq\":{},\"inbound_pending\":{},\"last_activity_ns\":{},\"active\":{},"
      "\"backpressure_events\":{},\"tx_credit_remaining\":{},\"tx_window\":{},\"credit_grants_received\":{},"
      "\"credit_grants_sent\":{}}}",
      s.tx_seq, s.rx_seq, s.inbound_pending, s.last_activity_ns, s.active ? "true" : "false", s.backpressure_events,
      s.tx_credit_remaining, s.tx_window, s.credit_grants_received, s.credit_grants_sent);
}

}  // namespace

}  // namespace vyx::ffi::mesh

using namespace vyx::ffi::mesh;
using vyx::ffi::guarded;

extern "C" {

VYX_API int32_t vyx_mesh_open_stream(VyxMeshHandle* handle, uint64_t peer_node_id, uint64_t stream_id,
                                     const char* config_json, VyxStreamHandle** out_stream) {
  if (handle == nullptr || out_stream == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto config = open_config(config_json);
    if (!config) return config.error();
    auto opened = call.node().open_stream(peer_node_id, stream_id, *config);
    if (!opened) return node_error_code(opened.error());
    *out_stream = static_cast<VyxStreamHandle*>(stream_table().insert(StreamRecord{call.node_ref(), *opened}));
    return VYX_OK;
  });
}

VYX_API int32_t vyx_mesh_close_stream(VyxStreamHandle* stream) {
  if (stream == nullptr) return VYX_ERR_NULL;
  {
    StreamCall call(stream);
    if (!call) return VYX_ERR_CLOSING;
    const auto& r = call.record();
    (void)r.node->close_stream(r.stream.peer_node_id, r.stream.stream_id);  // no session: nothing to close
  }
  stream_table().release(stream);
  return VYX_OK;
}

VYX_API void vyx_mesh_stream_free(VyxStreamHandle* stream) {
  if (stream == nullptr) return;
  stream_table().release(stream);
}

VYX_API int32_t vyx_mesh_send(VyxStreamHandle* stream, const uint8_t* const* payloads, const size_t* lengths,
                              size_t count, VyxMeshHandle* handle) {
  return send_batch(stream, payloads, lengths, count, Policy::kOnce, 0, handle);
}

VYX_API int32_t vyx_mesh_send_blocking(VyxStreamHandle* stream, const uint8_t* const* payloads,
                                       const size_t* lengths, size_t count, VyxMeshHandle* handle) {
  return send_batch(stream, payloads, lengths, count, Policy::kRetry, kBlockingRetries, handle);
}

VYX_API int32_t vyx_mesh_send_with_retry(VyxStreamHandle* stream, const uint8_t* const* payloads,
                                         const size_t* lengths, size_t count, uint32_t max_retries,
                                         VyxMeshHandle* handle) {
  return send_batch(stream, payloads, lengths, count, Policy::kRetry, max_retries, handle);
}

VYX_API int32_t vyx_mesh_stream_stats(VyxMeshHandle* handle, uint64_t peer_node_id, uint64_t stream_id, char** out,
                                      size_t* out_len) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto stats = call.node().stream_stats(peer_node_id, stream_id);
    return write_string_out(stats ? stats_json(*stats) : "null", out, out_len);
  });
}

VYX_API int32_t vyx_mesh_recv_shard(VyxMeshHandle* handle, uint16_t shard_id, uint32_t limit, char** out,
                                    size_t* out_len) {
  if (handle == nullptr || out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  MeshCall call(handle);
  if (!call) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto polled = block_on_here(call.node().poll_shard(shard_id, std::nullopt, limit));
    if (!polled) return node_error_code(polled.error());
    return hand_out_events(polled->events, out, out_len);
  });
}

}  // extern "C"
