// Publishing, direct pushes and channel membership of AsyncVyxMesh. The arguments are checked
// in the call by the checks VyxMesh uses (mesh_ops), in the order each method documents; the
// node work runs on the module runtime and its failure is raised on await.
#include <fmt/format.h>

#include "python/mesh_async.h"

namespace vyx::python::mesh_async {

namespace {

// --- publish -----------------------------------------------------------------------------------

rt::awaitable<async_bridge::Completion> publish_body(NodeRef ref, mesh_ops::PublishRequest request) {
  auto report = co_await mesh_ops::publish(ref.node, std::move(request));
  if (!report) co_return refused(std::move(report.error()));
  co_return [r = std::move(*report)] { return mesh_ops::publish_report_to_py(r); };
}

constexpr const char* kPublishParams[] = {"channel", "payload", "reliability", "on_failure", "max_inflight"};
constexpr Signature kPublishSignature{"AsyncVyxMesh.publish", kPublishParams, 2};
constexpr Py_ssize_t kPublishPositional = 2;

// bytes or a subclass; bytearray, memoryview and str are refused.
Converted<ByteView> to_payload(PyObject* o) {
  if (!PyBytes_Check(o)) return std::unexpected(type_error(o, "PyBytes"));
  return ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                  static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

template <class T>
bool convert(PyObject* arg, const char* name, Converted<T> (*to)(PyObject*), T& out) {
  auto v = to(arg);
  if (!v) {
    raise_noted(v.error(), name);
    return false;
  }
  out = *v;
  return true;
}

// --- push --------------------------------------------------------------------------------------

rt::awaitable<async_bridge::Completion> push_body(NodeRef ref, mesh_ops::PushRequest request) {
  auto pushed = co_await mesh_ops::push_to(ref.node, std::move(request));
  if (!pushed) co_return refused(std::move(pushed.error()));
  co_return [] { return Ref::borrow(Py_True); };
}

constexpr const char* kPushParams[] = {"peer_addr", "json"};
constexpr Signature kPushSignature{"AsyncVyxMesh.push_to", kPushParams, 2};

// --- membership --------------------------------------------------------------------------------

rt::awaitable<async_bridge::Completion> subscribe_body(NodeRef ref, std::uint64_t publisher,
                                                       mesh::channel::ChannelName channel,
                                                       std::optional<mesh::identity::PermissionToken> token) {
  auto done = co_await mesh_ops::subscribe(ref.node, publisher, std::move(channel), std::move(token));
  if (!done) co_return refused(std::move(done.error()));
  co_return resolve_none();
}

rt::awaitable<async_bridge::Completion> unsubscribe_body(NodeRef ref, std::uint64_t publisher,
                                                         mesh::channel::ChannelName channel) {
  auto done = co_await mesh_ops::unsubscribe(ref.node, publisher, std::move(channel));
  if (!done) co_return refused(std::move(done.error()));
  co_return resolve_none();
}

constexpr const char* kSubscribeParams[] = {"publisher_node_id", "channel", "token"};
constexpr Signature kSubscribeSignature{"AsyncVyxMesh.subscribe_channel", kSubscribeParams, 2};
constexpr const char* kUnsubscribeParams[] = {"publisher_node_id", "channel"};
constexpr Signature kUnsubscribeSignature{"AsyncVyxMesh.unsubscribe_channel", kUnsubscribeParams, 2};

// The publisher and the validated channel name, in that order.
std::optional<std::pair<std::uint64_t, mesh::channel::ChannelName>> membership_args(PyObject* const* a,
                                                                                    std::optional<ByteView>* token) {
  std::uint64_t publisher = 0;
  if (!convert<std::uint64_t>(a[0], "publisher_node_id", &to_int<std::uint64_t>, publisher)) return std::nullopt;
  std::string_view channel;
  if (!convert<std::string_view>(a[1], "channel", &to_str, channel)) return std::nullopt;
  if (token != nullptr && given(a[2])) {
    ByteView bytes;
    if (!convert<ByteView>(a[2], "token", &to_payload, bytes)) return std::nullopt;
    *token = bytes;
  }
  auto name = mesh_ops::channel_name(channel);
  if (!name) {
    mesh_ops::raise_refusal(name.error());
    return std::nullopt;
  }
  return std::pair{publisher, std::move(*name)};
}

}  // namespace

PyObject* publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
  if (positional > kPublishPositional) {
    raise(PyExc_TypeError, fmt::format("{}() takes {} positional arguments but {} were given", kPublishSignature.display,
                                       kPublishPositional, positional));
    return nullptr;
  }
  PyObject* a[5] = {};
  if (!bind_arguments(kPublishSignature, args, nargs, kwnames, a)) return nullptr;
  mesh_ops::PublishOptions o;
  if (!convert<std::string_view>(a[0], "channel", &to_str, o.channel)) return nullptr;
  if (!convert<ByteView>(a[1], "payload", &to_payload, o.payload)) return nullptr;
  if (given(a[2])) {
    std::string_view v;
    if (!convert<std::string_view>(a[2], "reliability", &to_str, v)) return nullptr;
    o.reliability = v;
  }
  if (given(a[3])) {
    std::string_view v;
    if (!convert<std::string_view>(a[3], "on_failure", &to_str, v)) return nullptr;
    o.on_failure = v;
  }
  if (given(a[4])) {
    std::uint32_t v = 0;
    if (!convert<std::uint32_t>(a[4], "max_inflight", &to_int<std::uint32_t>, v)) return nullptr;
    o.max_inflight = v;
  }
  auto request = mesh_ops::prepare_publish(o);  // copies the payload
  if (!request) {
    mesh_ops::raise_refusal(request.error());
    return nullptr;
  }
  return launch([&] { return publish_body(mesh_data(self).ref, std::move(*request)); });
}

PyObject* push_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kPushSignature, args, nargs, kwnames, a)) return nullptr;
  std::string_view addr, json;
  if (!convert<std::string_view>(a[0], "peer_addr", &to_str, addr)) return nullptr;
  if (!convert<std::string_view>(a[1], "json", &to_str, json)) return nullptr;
  auto request = mesh_ops::prepare_push(addr, json);
  if (!request) {
    mesh_ops::raise_refusal(request.error());
    return nullptr;
  }
  return launch([&] { return push_body(mesh_data(self).ref, std::move(*request)); });
}

PyObject* subscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {};
  if (!bind_arguments(kSubscribeSignature, args, nargs, kwnames, a)) return nullptr;
  std::optional<ByteView> token_bytes;
  auto m = membership_args(a, &token_bytes);
  if (!m) return nullptr;
  std::optional<mesh::identity::PermissionToken> token;
  if (token_bytes) {
    auto t = mesh_ops::subscribe_token(*token_bytes);  // the channel name is checked first
    if (!t) {
      mesh_ops::raise_refusal(t.error());
      return nullptr;
    }
    token = std::move(*t);
  }
  return launch([&] { return subscribe_body(mesh_data(self).ref, m->first, std::move(m->second), std::move(token)); });
}

PyObject* unsubscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kUnsubscribeSignature, args, nargs, kwnames, a)) return nullptr;
  auto m = membership_args(a, nullptr);
  if (!m) return nullptr;
  return launch([&] { return unsubscribe_body(mesh_data(self).ref, m->first, std::move(m->second)); });
}

}  // namespace vyx::python::mesh_async
