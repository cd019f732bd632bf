// Publishing, direct pushes and channel membership of AsyncVyxMesh. The arguments are checked
// in the call by the checks VyxMesh uses (mesh_ops), in the order each method documents; the
// node work runs on the module runtime and its failure is raised on await.
#include <fmt/format.h>

#include "python/mesh_async.h"

namespace vyx::python::mesh_async {

inline namespace mesh_async_channels_local {
namespace {

// --- publish -----------------------------------------------------------------------------------

rt::awaitable<async_bridge::Completion> publish_body(NodeRef ref, mesh_ops::PublishRequest request) {
  auto report = co_await mesh_ops::publish(ref.node, std::move(request));
  if (!report) co_return refused(std::move(report.error()));
  co_return [r = std::move(*report)] { return mesh_ops::publish_report_to_py(r); };
}

constexpr Signature kPublishSignature{"AsyncVyxMesh.publish", mesh_ops::kPublishNames, 2};
constexpr Py_ssize_t kPublishPositional = 2;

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

// The arguments converted, then the channel name checked: the publisher, the name and the
// token bytes (unchecked).
struct Membership {
  std::uint64_t publisher = 0;
  mesh::channel::ChannelName channel;
  std::optional<ByteView> token;
};
std::optional<Membership> membership_args(PyObject* const* a) {
  auto m = mesh_ops::read_membership_args(a);
  if (!m) return std::nullopt;
  auto name = mesh_ops::channel_name(m->channel);
  if (!succeeded(name)) return std::nullopt;
  return Membership{m->publisher, std::move(*name), m->token};
}

}  // namespace
}  // namespace mesh_async_channels_local

PyObject* publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
  if (positional > kPublishPositional) {
    raise(PyExc_TypeError, fmt::format("{}() takes {} positional arguments but {} were given", kPublishSignature.display,
                                       kPublishPositional, positional));
    return nullptr;
  }
  PyObject* a[std::size(mesh_ops::kPublishParams)] = {};
  if (!bind_arguments(kPublishSignature, args, nargs, kwnames, a)) return nullptr;
  auto o = mesh_ops::read_publish_args(a);
  if (!o) return nullptr;
  auto request = mesh_ops::prepare_publish(*o);  // copies the payload
  if (!succeeded(request)) return nullptr;
  return launch_live(mesh_data(self).ref, [&] { return publish_body(mesh_data(self).ref, std::move(*request)); });
}

PyObject* push_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_arguments(kPushSignature, args, nargs, kwnames, a)) return nullptr;
  std::string_view addr, json;
  if (!read_arg(a[0], "peer_addr", addr) || !read_arg(a[1], "json", json)) return nullptr;
  auto request = mesh_ops::prepare_push(*mesh_data(self).ref.node, addr, json);
  if (!succeeded(request)) return nullptr;
  return launch_live(mesh_data(self).ref, [&] { return push_body(mesh_data(self).ref, std::move(*request)); });
}

PyObject* subscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {};
  if (!bind_arguments(kSubscribeSignature, args, nargs, kwnames, a)) return nullptr;
  auto m = membership_args(a);
  if (!m) return nullptr;
  std::optional<mesh::identity::PermissionToken> token;
  if (m->token) {
    auto t = mesh_ops::subscribe_token(*m->token);  // the channel name is checked first
    if (!succeeded(t)) return nullptr;
    token = std::move(*t);
  }
  return launch([&] { return subscribe_body(mesh_data(self).ref, m->publisher, std::move(m->channel), std::move(token)); });
}

PyObject* unsubscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {};  // no token
  if (!bind_arguments(kUnsubscribeSignature, args, nargs, kwnames, a)) return nullptr;
  auto m = membership_args(a);
  if (!m) return nullptr;
  return launch([&] { return unsubscribe_body(mesh_data(self).ref, m->publisher, std::move(m->channel)); });
}

}  // namespace vyx::python::mesh_async
