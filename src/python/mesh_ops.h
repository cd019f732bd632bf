// The mesh operations both Python mesh classes share: the checks of their arguments with the
// texts Python shows, the node calls they run, and what each failure raises. VyxMesh runs the
// awaitables to completion on its runtime with the interpreter lock released; the asyncio
// class awaits them from its loop. A caller converts the Python arguments first (their type
// errors are the binding layer's), checks the handle, then calls these in the order its
// method documents.
//
// Everything here is plain C++ that needs no interpreter lock, except the functions named
// raise_*, read_* and *_to_py, succeeded and to_event_buffers, which read or make Python
// objects and must be called with it held. The awaitables take the node by
// shared reference, so that it outlives the call whatever the handle does meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt/runtime.h"
#include "bus/event.h"
#include "core/stored_event.h"
#include "mesh/capability/filter.h"
#include "mesh/channel/channel_config.h"
#include "mesh/channel/config_registry.h"
#include "mesh/channel/membership.h"
#include "mesh/identity/token.h"
#include "mesh/node/publish_types.h"
#include "mesh/node/send_result.h"
#include "mesh/node/start_outcome.h"
#include "mesh/node/stream_types.h"
#include "mesh/node/traversal_types.h"
#include "mesh/node/units.h"
#include "mesh/rpc/tool.h"
#include "python/binding.h"
#include "python/doc_text.h"
#include "python/mesh_handle.h"
#include "transport/address.h"
#include "transport/shared_bytes.h"
#include "transport/traversal/stats.h"

namespace vyx::mesh::node {
class MeshNode;
}
namespace vyx::frontend {
struct MeshOptionsError;
}

namespace vyx::python::mesh_ops {

using mesh::node::MeshNode;
using NodeRef = std::shared_ptr<MeshNode>;

// ---- documented defaults ------------------------------------------------------------------
// The texts both classes show for defaults, made from the constants the node uses.

inline constexpr std::string_view kInflightDocHead = "Per-peer sends in progress at once (default ";
inline constexpr std::string_view kInflightDefault = doc_text::Decimal<mesh::node::channels::kDefaultMaxInflight>::text;
inline constexpr std::string_view kDocTail = ").";
inline constexpr std::string_view kWindowDocHead = "Transmit window in bytes (default ";
inline constexpr std::string_view kWindowDefault = doc_text::Decimal<mesh::node::streams::DEFAULT_STREAM_WINDOW_BYTES>::text;
inline constexpr std::string_view kWindowDocTail = "; 0 switches credit off).";
inline constexpr const char* kWindowDoc = doc_text::join<kWindowDocHead, kWindowDefault, kWindowDocTail>;
inline constexpr std::string_view kOpenStreamHead =
    "open_stream($self, peer_node_id, stream_id, reliability=None, window_bytes=";
inline constexpr std::string_view kOpenStreamTail = ", fairness_weight=1)";
// The text signature of both classes' open_stream.
inline constexpr std::string_view kOpenStreamSignature = doc_text::joined<kOpenStreamHead, kWindowDefault, kOpenStreamTail>;

// ---- refusals -----------------------------------------------------------------------------

// Why a call is refused: the Python exception it raises and the whole message.
struct Refusal {
  enum class Kind : std::uint8_t {
    kRuntime,      // RuntimeError
    kValue,        // ValueError
    kChannel,      // _vyx.ChannelError
    kChannelAuth,  // _vyx.ChannelAuthError
    kToken,        // _vyx.TokenError
    kBackpressure, // _vyx.BackpressureError
    kNotConnected, // _vyx.NotConnectedError
  };
  Kind kind = Kind::kRuntime;
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};
template <class T>
using Checked = std::expected<T, Refusal>;

// Sets the refusal as the pending exception. Texts that carry bytes from the network which
// are not UTF-8 show them as \x escapes rather than failing to decode.
void raise_refusal(const Refusal& r);
// The exception object itself, not raised (for a future to be failed with); nullptr with the
// Python error set when it cannot be made.
Ref refusal_to_py(const Refusal& r);

inline constexpr std::string_view kShutDown = kMeshShutDown;
Refusal shut_down();

// A start that spawned nothing although the node is not running: it was shut down, or an
// accept still waits for its handshake (which keeps a start out, so the node would stay
// unstarted while the call reported success). nullopt for a start that did it, or an earlier
// one did.
std::optional<Refusal> start_refusal(mesh::node::lifecycle::StartOutcome outcome);

// ValueError with the options layer's text.
Refusal options_refusal(const frontend::MeshOptionsError& e);

// RuntimeError `prefix` + the error's display text ("accept: ", "connect: ", "send: ").
Refusal node_failure(std::string_view prefix, const bus::AdapterError& error);
// The same for the node's own error, in the text of its bus error.
Refusal node_failure(std::string_view prefix, const mesh::node::NodeError& error);

// A refusal raised; true when `r` holds its value.
template <class T>
bool succeeded(const Checked<T>& r) {
  if (r) return true;
  raise_refusal(r.error());
  return false;
}

// ---- argument readers ---------------------------------------------------------------------
// What both classes read from their bound arguments, in the same order. Each raises the
// conversion's exception, its message led by "argument '<name>': " (raise_named), on the first
// argument it cannot convert; none looks at the handle, which each class checks at its own
// point.

// "'<type>' object cannot be converted to '<target>'".
ConversionError type_error(PyObject* o, std::string_view target);

// One argument by the type of `out` (as to_value converts it).
template <class T>
bool read_arg(PyObject* arg, std::string_view name, T& out) {
  auto v = to_value<T>(arg);
  if (!v) {
    raise_named(v.error(), name);
    return false;
  }
  out = *v;
  return true;
}
// bytes or a subclass, viewed where it lies; bytearray, memoryview and str are refused.
bool read_bytes(PyObject* arg, std::string_view name, ByteView& out);
// A dict or a subclass, checked only for its type.
bool read_dict(PyObject* arg, std::string_view name);

// ---- payloads -----------------------------------------------------------------------------

// The largest event one packet carries, its 4-byte length prefix aside: 8104 bytes; past it an
// event goes in pieces, up to 8 MiB, to a peer that takes them (MeshNode::max_event_to). A
// larger event would be dropped by its receiver, so nothing from Python sends one.
inline constexpr std::size_t kMaxEventBytes = mesh::node::sends::kMaxEventSize;
inline constexpr std::size_t kMaxPiecedEventBytes = mesh::node::sends::kMaxPiecedEventSize;
// ValueError "<area>payload of N bytes exceeds the 8104-byte limit of one packet" (or "... the
// 8388608-byte limit of a message in pieces" when `limit` is that), or nothing for a payload
// that fits.
std::optional<Refusal> oversized_payload(std::string_view area, std::size_t size, std::size_t limit = kMaxEventBytes);
// The same for the first event of a stream send that does not fit what `node` sends `peer`
// (asked only when an event is past one packet); `method` is a signature's display name
// ("VyxMesh.send_on_stream"), whose part after the dot starts the text.
std::optional<Refusal> oversized_event(std::string_view method, std::span<const vyx::transport::SharedBytes> events,
                                       const MeshNode& node, std::uint64_t peer);

// ---- peer connection and NAT traversal ----------------------------------------------------

// A numeric socket address (IPv6 in brackets), never a host name. ValueError "invalid
// address: invalid socket address syntax".
Checked<vyx::transport::SocketAddress> parse_address(std::string_view text);
// A peer's Noise static key, 64 hexadecimal digits of either case: ValueError "invalid hex:
// <reason>" or "public key must be 32 bytes".
Checked<mesh::node::Key32> parse_public_key(std::string_view hex);

// RuntimeError "traversal: " + the kind's word (+ ": " + its text for transport and
// rendezvous-rejected).
Refusal traversal_failure(const mesh::node::connect::TraversalError& error);

// connect's peer_addr, peer_public_key and peer_node_id converted, then the address and the
// key parsed.
struct ConnectTarget {
  vyx::transport::SocketAddress addr;
  mesh::node::Key32 key;
  std::uint64_t peer = 0;
};
std::optional<ConnectTarget> read_connect_args(PyObject* const* a);

// The responder side of one handshake (before start): the address it came from. "accept: ".
rt::awaitable<Checked<std::string>> accept(NodeRef node, std::uint64_t peer);
// The initiator side. "connect: ".
rt::awaitable<Checked<void>> connect(NodeRef node, vyx::transport::SocketAddress addr, mesh::node::Key32 key,
                                     std::uint64_t peer);
// NAT-aware sessions by node id, with the rendezvous coordinator given or chosen; traversal
// failures.
rt::awaitable<Checked<void>> connect_direct(NodeRef node, std::uint64_t peer, mesh::node::Key32 key,
                                            std::uint64_t coordinator);
rt::awaitable<Checked<void>> connect_direct_auto(NodeRef node, std::uint64_t peer, mesh::node::Key32 key);
// This node's address as the peer saw it; traversal failures.
rt::awaitable<Checked<std::string>> probe_reflex(NodeRef node, std::uint64_t peer);
// One classification sweep now; never fails (nothing happens with fewer than two peers or
// under an override).
rt::awaitable<void> reclassify_nat(NodeRef node);

// "unknown", "open", "cone" or "symmetric".
std::string_view nat_type(MeshNode& node);
std::string_view peer_nat_type(MeshNode& node, std::uint64_t peer);
std::optional<std::string> reflex_addr(MeshNode& node);
// "<local address>|<64 lower-case key digits>|<decimal node id>".
std::string rendezvous_string(MeshNode& node);
// The thirteen keys in their fixed order.
Ref traversal_stats_to_py(const vyx::transport::TraversalStatsSnapshot& stats);

// ---- channels -----------------------------------------------------------------------------

// _vyx.ChannelError "channel: invalid name: <reason>".
Checked<mesh::channel::ChannelName> channel_name(std::string_view text);

// What register_channel is given, its capability filters aside (they are Python dicts,
// converted after everything here was checked; see with_caps).
struct ChannelOptions {
  std::string_view name;
  std::optional<std::string_view> visibility;
  std::optional<bool> reliable;
  std::optional<bool> require_token;
  std::optional<std::vector<ByteView>> token_roots;  // the bytes stay the caller's
  std::optional<std::uint8_t> priority;
  std::optional<std::uint32_t> max_rate_pps;
};
// A whole configuration (omitted settings at their defaults): _vyx.ChannelError for the name,
// the visibility ("channel: invalid visibility "<text>" (expected subnet-local |
// parent-visible | exported | global)") and the first token root that is not 32 bytes.
Checked<mesh::channel::ChannelConfig> channel_config(const ChannelOptions& options);
void with_caps(mesh::channel::ChannelConfig& config, std::optional<mesh::capability::CapabilityFilter> publish_caps,
               std::optional<mesh::capability::CapabilityFilter> subscribe_caps);

// A subscribe token: exactly the 169 bytes of a serialised permission token, read as they
// stand (the publisher judges it). _vyx.TokenError "token: invalid_format" for any other length.
Checked<mesh::identity::PermissionToken> subscribe_token(ByteView bytes);

// A failed membership request or publish as the channel exception: ChannelError "channel: " +
// the error's display text.
Refusal channel_failure(const bus::AdapterError& error);
Refusal channel_failure(const mesh::node::NodeError& error);
// A publisher's refusal of a membership request by its reason: ChannelAuthError "channel:
// unauthorized", ChannelError "channel: rate limited", "channel: unknown channel", "channel:
// too many channels", else "channel: rejected (None)".
Refusal membership_refusal(const std::optional<mesh::channel::AckReason>& reason);

// subscribe_channel's publisher_node_id, channel and token (when given) and those of
// unsubscribe_channel (`a[2]` null), converted only: the name and the token are checked later.
struct MembershipArgs {
  std::uint64_t publisher = 0;
  std::string_view channel;
  std::optional<ByteView> token;
};
std::optional<MembershipArgs> read_membership_args(PyObject* const* a);

// One membership request, answered by the publisher within its acknowledgement time-out.
rt::awaitable<Checked<void>> subscribe(NodeRef node, std::uint64_t publisher, mesh::channel::ChannelName channel,
                                       std::optional<mesh::identity::PermissionToken> token);
rt::awaitable<Checked<void>> unsubscribe(NodeRef node, std::uint64_t publisher, mesh::channel::ChannelName channel);

// ---- publish and push ---------------------------------------------------------------------

// "reliable" (true) or "fire_and_forget" (false); ChannelError "channel: invalid reliability
// "<text>"".
Checked<bool> parse_reliability_cfg(std::string_view text);
// "best_effort", "fail_fast", "collect"; ChannelError "channel: invalid on_failure "<text>"".
Checked<mesh::node::channels::OnFailure> parse_on_failure(std::string_view text);

struct PublishOptions {
  std::string_view channel;
  ByteView payload;  // copied by prepare_publish
  std::optional<std::string_view> reliability;
  std::optional<std::string_view> on_failure;
  std::optional<std::uint32_t> max_inflight;  // absent: channels::kDefaultMaxInflight
};
// publish's parameters in their order, and the bound arguments read into the options.
struct PublishArgs {
  std::optional<std::string_view> channel;
  PyObject* payload = nullptr;
  std::optional<std::string_view> reliability, on_failure;
  std::optional<std::uint32_t> max_inflight;
};
std::optional<ConversionError> convert_publish_payload(PyObject* arg, PublishArgs& out);
inline constexpr Param<PublishArgs> kPublishParams[] = {
    required_param<&PublishArgs::channel>("channel", "The channel name."),
    {"payload", "The event's bytes (at most 8 MiB; past 8104 only to subscribers that take pieces).",
     &convert_publish_payload, true},
    param<&PublishArgs::reliability>("reliability", "'reliable' or 'fire_and_forget' (default)."),
    param<&PublishArgs::on_failure>("on_failure", "'best_effort' (default), 'fail_fast' or 'collect'."),
    param<&PublishArgs::max_inflight>("max_inflight", doc_text::join<kInflightDocHead, kInflightDefault, kDocTail>),
};
inline constexpr auto kPublishNames = param_names(kPublishParams);
std::optional<PublishOptions> read_publish_args(PyObject* const* a);

struct PublishRequest {
  mesh::node::channels::ChannelPublisher publisher;
  vyx::transport::SharedBytes payload;
};
// The name, the reliability, the failure mode, then the payload's size ("publish: payload
// of N bytes exceeds ...").
Checked<PublishRequest> prepare_publish(const PublishOptions& options);

// How long a publish may take in all before it is given up. Each subscriber's send has its
// own 5-second datagram deadline; this bounds the whole fan-out as well.
inline constexpr std::chrono::seconds kPublishTimeout{30};
// The fan-out's report, or its failure as channel_failure maps it. Past `limit` the publish is
// cancelled and refused ("channel: publish did not complete within 30s; some subscribers
// may have received the event").
rt::awaitable<Checked<mesh::node::channels::PublishReport>> publish(NodeRef node, PublishRequest request,
                                                                   std::chrono::milliseconds limit = kPublishTimeout);
// {"attempted": int, "delivered": int, "errors": [{"node_id": int, "message": str}, ...]}.
Ref publish_report_to_py(const mesh::node::channels::PublishReport& report);

struct PushRequest {
  vyx::transport::SocketAddress addr;
  bus::SharedBatch batch;  // one event on shard 0
};
// The address, then the text's size against what `node` sends the peer there ("push_to:
// payload of N bytes exceeds ..."). The JSON is not parsed: any text is sent as its UTF-8 bytes.
Checked<PushRequest> prepare_push(const MeshNode& node, std::string_view peer_addr, std::string_view json);
// "send: " + the error's display text; a reliable stream 0 without room for the push is a
// back-pressure refusal ("send: publish: stream 0x0 backpressured"), to try again later.
rt::awaitable<Checked<void>> push_to(NodeRef node, PushRequest request);

// ---- polling ------------------------------------------------------------------------------

// Takes up to `limit` events from `count` shards, starting at `first` and going on modulo
// `modulo` (65536 for one shard asked for by its id), stopping once `limit` are gathered. "poll: " + the error's display text (the
// events gathered before it are gone from the node's queues).
rt::awaitable<Checked<std::vector<core::StoredEvent>>> poll_shards(NodeRef node, std::uint16_t first,
                                                                  std::uint16_t count, std::uint32_t modulo,
                                                                  std::uint64_t limit);
// A list of StoredEvent objects in the same order; their bytes stay readable as raw_bytes
// whatever they hold.
Ref stored_events_to_py(std::vector<core::StoredEvent> events);

// ---- streams ------------------------------------------------------------------------------

// close_stream's and stream_stats's peer_node_id and stream_id, bound and converted.
inline constexpr const char* kStreamIdsParams[] = {"peer_node_id", "stream_id"};
bool read_stream_ids(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::uint64_t& peer, std::uint64_t& stream);

// A stream's settings: reliability None or "fire_and_forget" / "reliable" (ValueError
// 'unknown reliability mode "<text>"; expected "fire_and_forget" or "reliable"'), the window
// (absent: 65,536; 0 turns credit accounting off) and the weight (absent: 1; 0 counts as 1).
Checked<mesh::node::streams::StreamConfig> stream_config(std::optional<std::string_view> reliability,
                                                          std::optional<std::uint32_t> window_bytes,
                                                          std::optional<std::uint8_t> fairness_weight);
// RuntimeError "open_stream: " + the error's display text.
Checked<mesh::node::streams::Stream> open_stream(MeshNode& node, std::uint64_t peer, std::uint64_t stream_id,
                                                 const mesh::node::streams::StreamConfig& config);
// BackpressureError "stream would block (queue full)", NotConnectedError "stream not
// connected", RuntimeError "stream transport error: " + the error's text.
Refusal stream_failure(const mesh::node::streams::StreamError& error);
// One send (no retries) or a send retried up to `retries` times under back-pressure.
rt::awaitable<Checked<void>> send_on_stream(NodeRef node, mesh::node::streams::Stream stream,
                                            std::vector<vyx::transport::SharedBytes> events,
                                            std::optional<std::uint64_t> retries);
// The events of a send: a sequence (not a str or bytes) of bytes objects, each copied.
Converted<std::vector<vyx::transport::SharedBytes>> to_event_buffers(PyObject* o);

// ---- discovery ----------------------------------------------------------------------------

// Makes `caps` the node's announced set: signed, applied to its own fold (its finders match it
// at once) and sent to its peers. RuntimeError "capability: " + the node's error text.
rt::awaitable<Checked<void>> announce_capabilities(NodeRef node, mesh::capability::CapabilitySet caps);

// Every node whose folded announcement passes the filter, ascending, this node included.
std::vector<std::uint64_t> find_nodes(MeshNode& node, const mesh::capability::CapabilityFilter& filter);
// A list of ints, and an int or None (node 0 is a node like any other).
Ref node_ids_to_py(const std::vector<std::uint64_t>& ids);
Ref optional_node_to_py(const std::optional<std::uint64_t>& id);

// The tool catalogue as compact JSON: one object per (tool id, version), members in the order
// tool_id, name, version, description, input_schema, output_schema, requires,
// estimated_time_ms, stateless, streaming, tags, pricing_terms (only when present),
// node_count. "[]" for none.
std::string tool_list_json(const std::vector<mesh::rpc::ToolDescriptor>& tools);

// Puts an unsigned announcement of an invented peer (no session, never forwarded) into the
// node's capability fold, with the tags that parse; for test fixtures.
void inject_synthetic_peer(MeshNode& node, std::uint64_t peer, const std::vector<std::string_view>& tags);

}  // namespace vyx::python::mesh_ops
