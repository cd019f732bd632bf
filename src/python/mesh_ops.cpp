#include "python/mesh_ops.h"

#include <cstring>
#include <mutex>

#include "bus/shard/manager.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/hex.h"
#include "core/json_text.h"
#include "core/rt/time.h"
#include "frontend/mesh_options.h"
#include "mesh/capability/announcement.h"
#include "mesh/capability/channel_view.h"
#include "mesh/channel/membership.h"
#include "mesh/identity/token_chain.h"
#include "mesh/node/membership_requests.h"
#include "mesh/node/mesh_node.h"
#include "python/exceptions.h"
#include "python/results.h"

namespace vyx::python::mesh_ops {

inline namespace mesh_ops_local {
namespace {

namespace connect = mesh::node::connect;
namespace channels = mesh::node::channels;
namespace streams = mesh::node::streams;

Refusal value_error(std::string message) { return {Refusal::Kind::kValue, std::move(message)}; }
Refusal channel_error(std::string message) { return {Refusal::Kind::kChannel, std::move(message)}; }

PyObject* exception_of(Refusal::Kind kind) {
  switch (kind) {
    case Refusal::Kind::kRuntime: return PyExc_RuntimeError;
    case Refusal::Kind::kValue: return PyExc_ValueError;
    case Refusal::Kind::kChannel: return exception_type(exceptions::ChannelError);
    case Refusal::Kind::kChannelAuth: return exception_type(exceptions::ChannelAuthError);
    case Refusal::Kind::kToken: return exception_type(exceptions::TokenError);
    case Refusal::Kind::kBackpressure: return exception_type(exceptions::BackpressureError);
    case Refusal::Kind::kNotConnected: return exception_type(exceptions::NotConnectedError);
  }
  return PyExc_RuntimeError;
}

Ref message_of(const Refusal& r) {
  return Ref::steal(PyUnicode_DecodeUTF8(r.message.data(), static_cast<Py_ssize_t>(r.message.size()), "backslashreplace"));
}

}  // namespace
}  // namespace mesh_ops_local

// ---- refusals -----------------------------------------------------------------------------

Refusal options_refusal(const frontend::MeshOptionsError& e) { return value_error(e.message); }

void raise_refusal(const Refusal& r) {
  PyObject* type = exception_of(r.kind);
  if (type == nullptr) return;
  Ref message = message_of(r);
  if (message) PyErr_SetObject(type, message.get());
}

Ref refusal_to_py(const Refusal& r) {
  PyObject* type = exception_of(r.kind);
  if (type == nullptr) return {};
  Ref message = message_of(r);
  if (!message) return {};
  return Ref::steal(PyObject_CallOneArg(type, message.get()));
}

Refusal shut_down() { return {Refusal::Kind::kRuntime, std::string(kShutDown)}; }

std::optional<Refusal> start_refusal(mesh::node::lifecycle::StartOutcome outcome) {
  switch (outcome) {
    case mesh::node::lifecycle::StartOutcome::kStarted:
    case mesh::node::lifecycle::StartOutcome::kAlreadyStarted: return std::nullopt;
    case mesh::node::lifecycle::StartOutcome::kShutDown: return shut_down();
    case mesh::node::lifecycle::StartOutcome::kAcceptInProgress:
      return Refusal{Refusal::Kind::kRuntime,
                     "start: an accept is still waiting for its handshake; start the node once every accept has "
                     "returned"};
  }
  return std::nullopt;
}

Refusal node_failure(std::string_view prefix, const bus::AdapterError& error) {
  return {Refusal::Kind::kRuntime, std::string(prefix) + bus::message(error)};
}

Refusal node_failure(std::string_view prefix, const mesh::node::NodeError& error) {
  return node_failure(prefix, mesh::node::to_adapter_error(error));
}

// ---- argument readers ---------------------------------------------------------------------

ConversionError type_error(PyObject* o, std::string_view target) {
  return ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(o), target));
}

bool read_bytes(PyObject* arg, std::string_view name, ByteView& out) {
  if (!PyBytes_Check(arg)) {
    raise_named(type_error(arg, "PyBytes"), name);
    return false;
  }
  out = ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(arg)),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(arg)));
  return true;
}

bool read_dict(PyObject* arg, std::string_view name) {
  auto v = to_dict(arg);
  if (!v) {
    raise_named(v.error(), name);
    return false;
  }
  return true;
}

std::optional<ConnectTarget> read_connect_args(PyObject* const* a) {
  std::string_view addr_text, key_text;
  ConnectTarget t;
  if (!read_arg(a[0], "peer_addr", addr_text) || !read_arg(a[1], "peer_public_key", key_text) ||
      !read_arg(a[2], "peer_node_id", t.peer)) {
    return std::nullopt;
  }
  auto addr = parse_address(addr_text);
  if (!succeeded(addr)) return std::nullopt;
  auto key = parse_public_key(key_text);
  if (!succeeded(key)) return std::nullopt;
  t.addr = *addr;
  t.key = *key;
  return t;
}

std::optional<MembershipArgs> read_membership_args(PyObject* const* a) {
  MembershipArgs m;
  if (!read_arg(a[0], "publisher_node_id", m.publisher) || !read_arg(a[1], "channel", m.channel)) return std::nullopt;
  if (given(a[2])) {
    ByteView token;
    if (!read_bytes(a[2], "token", token)) return std::nullopt;
    m.token = token;
  }
  return m;
}

std::optional<ConversionError> convert_publish_payload(PyObject* arg, PublishArgs& out) {
  if (!PyBytes_Check(arg)) return type_error(arg, "PyBytes");
  out.payload = arg;
  return std::nullopt;
}

std::optional<PublishOptions> read_publish_args(PyObject* const* a) {
  PublishArgs p;
  if (!convert_params(kPublishParams, a, p, raise_named)) return std::nullopt;
  PublishOptions o;
  o.channel = *p.channel;
  o.payload = ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(p.payload)),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(p.payload)));
  o.reliability = p.reliability;
  o.on_failure = p.on_failure;
  o.max_inflight = p.max_inflight;
  return o;
}

bool read_stream_ids(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::uint64_t& peer, std::uint64_t& stream) {
  PyObject* a[2];
  return bind_arguments(sig, args, nargs, kwnames, a) && read_arg(a[0], "peer_node_id", peer) &&
         read_arg(a[1], "stream_id", stream);
}

// ---- payloads -----------------------------------------------------------------------------

std::optional<Refusal> oversized_payload(std::string_view area, std::size_t size, std::size_t limit) {
  if (size <= limit) return std::nullopt;
  return value_error(mesh::node::sends::payload_too_large(area, size, limit).detail);
}

std::optional<Refusal> oversized_event(std::string_view method, std::span<const vyx::transport::SharedBytes> events,
                                       const MeshNode& node, std::uint64_t peer) {
  auto big = mesh::node::sends::oversized_event("", events, [&] { return node.max_event_to(peer); });
  if (!big) return std::nullopt;
  const auto dot = method.rfind('.');
  const auto name = dot == std::string_view::npos ? method : method.substr(dot + 1);
  return value_error(fmt::format("{}: {}", name, big->detail));
}

// ---- peer connection and NAT traversal ----------------------------------------------------

Checked<vyx::transport::SocketAddress> parse_address(std::string_view text) {
  auto a = frontend::peer_address(text, "invalid address");
  if (!a) return std::unexpected(options_refusal(a.error()));
  return *a;
}

Checked<mesh::node::Key32> parse_public_key(std::string_view hex) {
  auto k = frontend::peer_public_key(hex);
  if (!k) return std::unexpected(options_refusal(k.error()));
  return *k;
}

Refusal traversal_failure(const connect::TraversalError& error) {
  return {Refusal::Kind::kRuntime, connect::message(error)};
}

rt::awaitable<Checked<std::string>> accept(NodeRef node, std::uint64_t peer) {
  auto r = co_await node->accept(peer);
  if (!r) co_return std::unexpected(node_failure("accept: ", r.error()));
  co_return r->to_string();
}

rt::awaitable<Checked<void>> connect(NodeRef node, vyx::transport::SocketAddress addr, mesh::node::Key32 key,
                                     std::uint64_t peer) {
  auto r = co_await node->connect(addr, key, peer);
  if (!r) co_return std::unexpected(node_failure("connect: ", r.error()));
  co_return Checked<void>{};
}

rt::awaitable<Checked<void>> connect_direct(NodeRef node, std::uint64_t peer, mesh::node::Key32 key,
                                            std::uint64_t coordinator) {
  auto r = co_await node->connect_direct(peer, key, coordinator);
  if (!r) co_return std::unexpected(traversal_failure(r.error()));
  co_return Checked<void>{};
}

rt::awaitable<Checked<void>> connect_direct_auto(NodeRef node, std::uint64_t peer, mesh::node::Key32 key) {
  auto r = co_await node->connect_direct_auto(peer, key);
  if (!r) co_return std::unexpected(traversal_failure(r.error()));
  co_return Checked<void>{};
}

rt::awaitable<Checked<std::string>> probe_reflex(NodeRef node, std::uint64_t peer) {
  auto r = co_await node->probe_reflex(peer);
  if (!r) co_return std::unexpected(traversal_failure(r.error()));
  co_return r->to_string();
}

rt::awaitable<void> reclassify_nat(NodeRef node) { co_await node->reclassify_nat(); }

std::string_view nat_type(MeshNode& node) { return connect::word(node.nat_class()); }

std::string_view peer_nat_type(MeshNode& node, std::uint64_t peer) {
  return connect::word(node.peer_nat_class(peer));
}

std::optional<std::string> reflex_addr(MeshNode& node) {
  auto a = node.reflex_address();
  if (!a) return std::nullopt;
  return a->to_string();
}


std::string rendezvous_string(MeshNode& node) {
  return fmt::format("{}|{}|{}", node.local_address().to_string(),
                     core::to_hex(node.keys().static_keypair.public_key), node.node_id());
}

Ref traversal_stats_to_py(const vyx::transport::TraversalStatsSnapshot& s) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  auto put = [&](const char* key, Ref value) {
    return value && PyDict_SetItemString(d.get(), key, value.get()) == 0;
  };
  const bool ok = put("punches_attempted", new_u64(s.punches_attempted)) &&
                  put("punches_succeeded", new_u64(s.punches_succeeded)) &&
                  put("punches_failed", new_u64(s.punches_failed)) &&
                  put("relay_fallbacks", new_u64(s.relay_fallbacks)) &&
                  put("punch_timeouts", new_u64(s.punch_timeouts)) &&
                  put("punch_rejections", new_u64(s.punch_rejections)) &&
                  put("rendezvous_no_relay", new_u64(s.rendezvous_no_relay)) &&
                  put("upgrades_attempted", new_u64(s.upgrades_attempted)) &&
                  put("upgrades_succeeded", new_u64(s.upgrades_succeeded)) &&
                  put("upgrades_deferred_busy", new_u64(s.upgrades_deferred_busy)) &&
                  put("port_mapping_active", Ref::steal(PyBool_FromLong(s.port_mapping_active))) &&
                  put("port_mapping_external", s.port_mapping_external
                                                   ? new_str(s.port_mapping_external->to_string())
                                                   : Ref::borrow(Py_None)) &&
                  put("port_mapping_renewals", new_u64(s.port_mapping_renewals));
  if (!ok) return {};
  return d;
}

// ---- channels -----------------------------------------------------------------------------

Checked<mesh::channel::ChannelName> channel_name(std::string_view text) {
  auto n = mesh::channel::ChannelName::create(text);
  if (!n) return std::unexpected(channel_error("channel: invalid name: " + mesh::channel::message(n.error())));
  return *n;
}

Checked<mesh::channel::ChannelConfig> channel_config(const ChannelOptions& o) {
  auto name = channel_name(o.name);
  if (!name) return std::unexpected(std::move(name.error()));
  mesh::channel::ChannelConfig config{mesh::channel::ChannelId(std::move(*name))};
  if (o.visibility) {
    auto v = mesh::channel::visibility_from_text(*o.visibility);
    if (!v) {
      return std::unexpected(channel_error(
          fmt::format("channel: invalid visibility {} (expected subnet-local | parent-visible | exported | global)",
                      core::json::debug_quote(*o.visibility))));
    }
    config.visibility = *v;
  }
  if (o.reliable) config.reliable = *o.reliable;
  if (o.require_token) config.require_token = *o.require_token;
  if (o.token_roots) {
    std::vector<mesh::identity::EntityId> roots;
    roots.reserve(o.token_roots->size());
    for (ByteView root : *o.token_roots) {
      if (root.size() != 32) {
        return std::unexpected(
            channel_error(fmt::format("channel: token_roots entry must be 32 bytes, got {}", root.size())));
      }
      mesh::node::Key32 bytes{};
      std::copy(root.begin(), root.end(), bytes.begin());
      roots.push_back(mesh::identity::EntityId(bytes));
    }
    config.token_roots = std::move(roots);
    config.require_token = true;
  }
  if (o.priority) config.priority = *o.priority;
  if (o.max_rate_pps) config.max_rate_pps = *o.max_rate_pps;
  return config;
}

void with_caps(mesh::channel::ChannelConfig& config, std::optional<mesh::capability::CapabilityFilter> publish_caps,
               std::optional<mesh::capability::CapabilityFilter> subscribe_caps) {
  if (publish_caps) config.publish_caps = mesh::capability::channel_filter(std::move(*publish_caps));
  if (subscribe_caps) config.subscribe_caps = mesh::capability::channel_filter(std::move(*subscribe_caps));
}

Checked<mesh::identity::PermissionToken> subscribe_token(ByteView bytes) {
  auto t = mesh::identity::PermissionToken::from_bytes(bytes);
  if (!t) return std::unexpected(Refusal{Refusal::Kind::kToken, "token: invalid_format"});
  return *t;
}

Refusal channel_failure(const bus::AdapterError& error) { return channel_error("channel: " + bus::message(error)); }
Refusal channel_failure(const mesh::node::NodeError& error) { return channel_failure(mesh::node::to_adapter_error(error)); }

Refusal membership_refusal(const std::optional<mesh::channel::AckReason>& reason) {
  using mesh::channel::AckReason;
  if (reason == AckReason::Unauthorized) return {Refusal::Kind::kChannelAuth, "channel: unauthorized"};
  if (reason == AckReason::RateLimited) return channel_error("channel: rate limited");
  if (reason == AckReason::UnknownChannel) return channel_error("channel: unknown channel");
  if (reason == AckReason::TooManyChannels) return channel_error("channel: too many channels");
  return channel_error(fmt::format("channel: rejected ({})", mesh::channel::debug_text(reason)));
}

inline namespace mesh_ops_local {
namespace {

// One membership request and the publisher's answer, refused by the answer's reason.
rt::awaitable<Checked<void>> membership_request(NodeRef node, std::uint64_t publisher,
                                                mesh::channel::ChannelName channel, bool subscribe,
                                                std::optional<Bytes> token) {
  auto r = co_await node->send_membership_request_typed(publisher, std::move(channel), subscribe, std::move(token),
                                                        std::nullopt);
  if (!r) co_return std::unexpected(channel_failure(r.error()));
  if (!r->accepted) co_return std::unexpected(membership_refusal(r->reason));
  co_return Checked<void>{};
}

}  // namespace
}  // namespace mesh_ops_local

rt::awaitable<Checked<void>> subscribe(NodeRef node, std::uint64_t publisher, mesh::channel::ChannelName channel,
                                       std::optional<mesh::identity::PermissionToken> token) {
  std::optional<Bytes> chain;
  if (token) chain = mesh::identity::TokenChain::single(*token).to_bytes();
  co_return co_await membership_request(std::move(node), publisher, std::move(channel), true, std::move(chain));
}

rt::awaitable<Checked<void>> unsubscribe(NodeRef node, std::uint64_t publisher, mesh::channel::ChannelName channel) {
  co_return co_await membership_request(std::move(node), publisher, std::move(channel), false, std::nullopt);
}

// ---- publish and push ---------------------------------------------------------------------

Checked<bool> parse_reliability_cfg(std::string_view text) {
  if (text == "reliable") return true;
  if (text == "fire_and_forget") return false;
  return std::unexpected(channel_error("channel: invalid reliability " + core::json::debug_quote(text)));
}

Checked<channels::OnFailure> parse_on_failure(std::string_view text) {
  if (text == "best_effort") return channels::OnFailure::kBestEffort;
  if (text == "fail_fast") return channels::OnFailure::kFailFast;
  if (text == "collect") return channels::OnFailure::kCollect;
  return std::unexpected(channel_error("channel: invalid on_failure " + core::json::debug_quote(text)));
}

Checked<PublishRequest> prepare_publish(const PublishOptions& o) {
  auto name = channel_name(o.channel);
  if (!name) return std::unexpected(std::move(name.error()));
  channels::PublishConfig config;
  if (o.reliability) {
    auto r = parse_reliability_cfg(*o.reliability);
    if (!r) return std::unexpected(std::move(r.error()));
    config.reliable = *r;
  }
  if (o.on_failure) {
    auto f = parse_on_failure(*o.on_failure);
    if (!f) return std::unexpected(std::move(f.error()));
    config.on_failure = *f;
  }
  config.max_inflight = o.max_inflight.value_or(channels::kDefaultMaxInflight);
  // Past one packet the event goes in pieces to each subscriber that takes them; the others
  // are refused it in the report.
  if (auto big = oversized_payload("publish: ", o.payload.size(), kMaxPiecedEventBytes)) {
    return std::unexpected(std::move(*big));
  }
  return PublishRequest{channels::ChannelPublisher{mesh::channel::ChannelId(std::move(*name)), config},
                        vyx::transport::SharedBytes::copy_of(o.payload)};
}

rt::awaitable<Checked<channels::PublishReport>> publish(NodeRef node, PublishRequest request,
                                                        std::chrono::milliseconds limit) {
  auto run = [](NodeRef n, PublishRequest req) -> rt::awaitable<channels::PublishResult> {
    co_return co_await n->publish(req.publisher, std::move(req.payload));
  };
  auto timed = co_await rt::timeout(limit, run(std::move(node), std::move(request)));
  if (!timed) {
    co_return std::unexpected(channel_error(
        fmt::format("channel: publish did not complete within {}; some subscribers may have received the event",
                    mesh::node::sends::short_duration(limit))));
  }
  if (!*timed) co_return std::unexpected(channel_failure(timed->error()));
  co_return std::move(**timed);
}

Ref publish_report_to_py(const channels::PublishReport& report) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  Ref attempted = new_u64(report.attempted), delivered = new_u64(report.delivered);
  if (!attempted || PyDict_SetItemString(d.get(), "attempted", attempted.get()) < 0) return {};
  if (!delivered || PyDict_SetItemString(d.get(), "delivered", delivered.get()) < 0) return {};
  Ref errors = Ref::steal(PyList_New(0));
  if (!errors) return {};
  for (const auto& [node_id, error] : report.errors) {
    Ref e = Ref::steal(PyDict_New());
    Ref id = new_u64(node_id);
    Ref message = message_of(Refusal{Refusal::Kind::kRuntime, bus::message(mesh::node::to_adapter_error(error))});
    if (!e || !id || !message) return {};
    if (PyDict_SetItemString(e.get(), "node_id", id.get()) < 0 ||
        PyDict_SetItemString(e.get(), "message", message.get()) < 0 || PyList_Append(errors.get(), e.get()) < 0) {
      return {};
    }
  }
  if (PyDict_SetItemString(d.get(), "errors", errors.get()) < 0) return {};
  return d;
}

Checked<PushRequest> prepare_push(const MeshNode& node, std::string_view peer_addr, std::string_view json) {
  auto addr = parse_address(peer_addr);
  if (!addr) return std::unexpected(std::move(addr.error()));
  const std::size_t limit = json.size() > kMaxEventBytes ? node.max_event_at(*addr) : kMaxEventBytes;
  if (auto big = oversized_payload("push_to: ", json.size(), limit)) {
    return std::unexpected(std::move(*big));
  }
  auto batch = std::make_shared<bus::Batch>();
  batch->events.push_back(bus::InternalEvent{bus::SharedBytes::for_event(as_bytes(json)), 0, 0});
  batch->sequence_start = 0;
  batch->producer_nonce = bus::batch_process_nonce();
  batch->shard_id = 0;
  return PushRequest{*addr, std::move(batch)};
}

rt::awaitable<Checked<void>> push_to(NodeRef node, PushRequest request) {
  auto r = co_await node->send_to_peer(request.addr, std::move(request.batch));
  if (!r && r.error().code == mesh::node::NodeErrc::kStreamBackpressured) {
    co_return std::unexpected(Refusal{Refusal::Kind::kBackpressure, "send: " + mesh::node::message(r.error())});
  }
  if (!r) co_return std::unexpected(node_failure("send: ", r.error()));
  co_return Checked<void>{};
}

// ---- polling ------------------------------------------------------------------------------

rt::awaitable<Checked<std::vector<core::StoredEvent>>> poll_shards(NodeRef node, std::uint16_t first,
                                                                  std::uint16_t count, std::uint32_t modulo,
                                                                  std::uint64_t limit) {
  std::vector<core::StoredEvent> out;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (out.size() >= limit) break;
    const auto shard = static_cast<std::uint16_t>((std::uint32_t{first} + k) % modulo);
    auto r = co_await node->poll_shard(shard, std::nullopt, limit - out.size());
    if (!r) co_return std::unexpected(node_failure("poll: ", r.error()));
    for (auto& e : r->events) out.push_back(std::move(e));
  }
  co_return out;
}

Ref stored_events_to_py(std::vector<core::StoredEvent> events) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& e = events[i];
    const std::string_view bytes(reinterpret_cast<const char*>(e.raw.data()), e.raw.size());
    Ref item = make_stored_event(stored_event_data(std::move(e.id), bytes, e.insertion_ts, e.shard_id));
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// ---- streams ------------------------------------------------------------------------------

Checked<streams::StreamConfig> stream_config(std::optional<std::string_view> reliability,
                                             std::optional<std::uint32_t> window_bytes,
                                             std::optional<std::uint8_t> fairness_weight) {
  streams::StreamConfig config;
  config.window_bytes = window_bytes.value_or(streams::DEFAULT_STREAM_WINDOW_BYTES);
  config.fairness_weight = std::max<std::uint8_t>(fairness_weight.value_or(1), 1);
  if (reliability && *reliability == "reliable") {
    config.reliability = streams::Reliability::Reliable;
  } else if (reliability && *reliability != "fire_and_forget") {
    return std::unexpected(value_error(fmt::format(
        "unknown reliability mode {}; expected \"fire_and_forget\" or \"reliable\"", core::json::debug_quote(*reliability))));
  }
  return config;
}

Checked<streams::Stream> open_stream(MeshNode& node, std::uint64_t peer, std::uint64_t stream_id,
                                     const streams::StreamConfig& config) {
  auto opened = node.open_stream(peer, stream_id, config);
  if (!opened) return std::unexpected(node_failure("open_stream: ", opened.error()));
  return *opened;
}

Refusal stream_failure(const streams::StreamError& e) {
  switch (e.kind) {
    case streams::StreamError::Kind::kBackpressure:
      return {Refusal::Kind::kBackpressure, "stream would block (queue full)"};
    case streams::StreamError::Kind::kNotConnected:
      return {Refusal::Kind::kNotConnected, "stream " + streams::message(e)};
    case streams::StreamError::Kind::kTransport: break;
  }
  return {Refusal::Kind::kRuntime, "stream transport error: " + e.text};
}

rt::awaitable<Checked<void>> send_on_stream(NodeRef node, streams::Stream stream,
                                            std::vector<vyx::transport::SharedBytes> events,
                                            std::optional<std::uint64_t> retries) {
  streams::StreamResult r;
  if (retries) {
    r = co_await node->send_with_retry(std::move(stream), std::move(events), *retries);
  } else {
    r = co_await node->send_on_stream(std::move(stream), std::move(events));
  }
  if (!r) co_return std::unexpected(stream_failure(r.error()));
  co_return Checked<void>{};
}

Converted<std::vector<vyx::transport::SharedBytes>> to_event_buffers(PyObject* o) {
  auto not_events = [](PyObject* x) {
    return ConversionError(PyExc_TypeError,
                           fmt::format("'{}' object cannot be converted to 'Sequence[bytes]'", type_name(x)));
  };
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return std::unexpected(not_events(o));
  Ref items = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!items) {
    PyErr_Clear();
    return std::unexpected(not_events(o));
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** elems = PySequence_Fast_ITEMS(items.get());
  std::size_t total = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyBytes_Check(elems[i])) {
      return std::unexpected(ConversionError(
          PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyBytes'", type_name(elems[i]))));
    }
    total += static_cast<std::size_t>(PyBytes_GET_SIZE(elems[i]));
  }
  // One block holds the copies of all the call's events, each event a window onto it: one
  // allocation a call rather than one an event.
  std::vector<vyx::transport::SharedBytes> out;
  out.reserve(static_cast<std::size_t>(n));
  vyx::transport::SharedBytes::Block block;
  if (total != 0) block = std::make_shared_for_overwrite<std::uint8_t[]>(total);
  std::size_t at = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(elems[i]));
    if (size == 0) {
      out.emplace_back();
      continue;
    }
    std::memcpy(block.get() + at, PyBytes_AS_STRING(elems[i]), size);
    out.emplace_back(block, at, size);
    at += size;
  }
  return out;
}

// ---- discovery ----------------------------------------------------------------------------

rt::awaitable<Checked<void>> announce_capabilities(NodeRef node, mesh::capability::CapabilitySet caps) {
  auto r = co_await node->announce_capabilities(std::move(caps));
  if (!r) co_return std::unexpected(node_failure("capability: ", r.error()));
  co_return Checked<void>{};
}

std::vector<std::uint64_t> find_nodes(MeshNode& node, const mesh::capability::CapabilityFilter& filter) {
  return node.find_nodes(filter);
}

Ref node_ids_to_py(const std::vector<std::uint64_t>& ids) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Ref id = new_u64(ids[i]);
    if (!id) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id.release());
  }
  return list;
}

Ref optional_node_to_py(const std::optional<std::uint64_t>& id) {
  if (!id) return Ref::borrow(Py_None);
  return new_u64(*id);
}

std::string tool_list_json(const std::vector<mesh::rpc::ToolDescriptor>& tools) {
  std::string out = "[";
  auto text = [&](std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    core::json::append_json_string(out, value);
  };
  auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    } else {
      fmt::format_to(std::back_inserter(out), "\"{}\":null", key);
    }
  };
  auto texts = [&](std::string_view key, const std::vector<std::string>& values) {
    fmt::format_to(std::back_inserter(out), "\"{}\":[", key);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      core::json::append_json_string(out, values[i]);
    }
    out += ']';
  };
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    out += i == 0 ? "{" : ",{";
    text("tool_id", t.tool_id);
    out += ',';
    text("name", t.name);
    out += ',';
    text("version", t.version);
    out += ',';
    optional_text("description", t.description);
    out += ',';
    optional_text("input_schema", t.input_schema);
    out += ',';
    optional_text("output_schema", t.output_schema);
    out += ',';
    texts("requires", t.requires_);
    fmt::format_to(std::back_inserter(out), ",\"estimated_time_ms\":{},\"stateless\":{},\"streaming\":{},",
                   t.estimated_time_ms, t.stateless, t.streaming);
    texts("tags", t.tags);
    if (t.pricing_terms) {
      out += ',';
      text("pricing_terms", *t.pricing_terms);
    }
    fmt::format_to(std::back_inserter(out), ",\"node_count\":{}}}", t.node_count);
  }
  out += ']';
  return out;
}

void inject_synthetic_peer(MeshNode& node, std::uint64_t peer, const std::vector<std::string_view>& tags) {
  mesh::capability::CapabilityAnnouncement a;
  a.node_id = peer;
  a.entity_id = mesh::identity::EntityId();
  a.version = 1;
  a.timestamp_ns = core::unix_ns();
  a.ttl_secs = 300;
  for (std::string_view text : tags) {
    if (auto tag = mesh::capability::Tag::parse(text)) a.capabilities.tags.insert(std::move(*tag));
  }
  node.ingest_capability_announcement(a, a.verify());
}

}  // namespace vyx::python::mesh_ops
