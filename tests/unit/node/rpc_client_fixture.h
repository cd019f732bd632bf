// Callers and servers of vRPC on real nodes over loopback: services served the way the node's
// servers serve them (the RPC layer's state machines and reply paths behind a callback
// registered for the request channel), and scripted handlers of each call shape.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>

#include "core/rt/block_on.h"
#include "core/rt/time.h"
#include "mesh/channel/config_registry.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/rpc/mesh_rpc_node.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/client_streaming_fold.h"
#include "mesh/rpc/duplex_fold.h"
#include "mesh/rpc/error.h"
#include "mesh/rpc/frame.h"
#include "mesh/rpc/grants.h"
#include "mesh/rpc/reply.h"
#include "mesh/rpc/streaming_fold.h"
#include "mesh/rpc/unary_fold.h"
#include "support/node_access.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node::testing {

using namespace std::chrono_literals;
using rpc::SharedBytes;

inline SharedBytes rpc_text(std::string_view s) { return rpc::shared_text(s); }
inline std::string rpc_text_of(const SharedBytes& b) { return std::string(as_text(b.view())); }
inline std::string rpc_text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The node as its own servers' reply paths see it, holding the node as theirs do.
inline std::shared_ptr<rpc::RpcNode> rpc_port_of(const std::shared_ptr<MeshNode>& node) {
  return rpc_node_of(std::shared_ptr<const rpc_tables::RpcUses>(node, &node_access::rpc_uses(*node)));
}

inline MeshNodeConfig rpc_node_config() {
  auto c = loopback_config();
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  return c;
}

// Both ends of a test session, with the origin-to-node map a real handshake fills as well.
inline void link_rpc_nodes(MeshNode& a, MeshNode& b) {
  link_nodes(a, b);
  for (auto [at, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const std::uint64_t origin = peer->identity_origin_hash();
    const std::uint64_t id = peer->node_id();
    node_access::peers(*at).origin_to_node()->write(origin, [&](auto& m) { m[origin] = id; });
  }
}

// What a served service saw arrive, by dispatch code.
struct Arrivals {
  std::atomic<int> requests{0};
  std::atomic<int> cancels{0};
  void count(const rpc::RpcInboundEvent& e) {
    if (e.payload.empty()) return;
    if (e.payload[0] == static_cast<std::uint8_t>(rpc::Dispatch::Request)) ++requests;
    if (e.payload[0] == static_cast<std::uint8_t>(rpc::Dispatch::Cancel)) ++cancels;
  }
};

// One served service; dropping it unregisters the request channel's callback.
struct Served {
  MeshNode* node = nullptr;
  std::uint64_t channel = 0;
  std::uint64_t registration = 0;
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  std::vector<rt::JoinHandle<void>> tasks;
  ~Served() {
    if (node) (void)node->unregister_rpc_inbound(channel, registration);
  }
};

template <class Fold, class Apply>
std::unique_ptr<Served> serve_with(MeshNode& node, const std::string& service, std::shared_ptr<Fold> fold, Apply apply) {
  auto served = std::make_unique<Served>();
  served->node = &node;
  served->channel = channel::channel_hash(rpc::request_channel_name(service));
  auto mu = std::make_shared<std::mutex>();
  auto arrivals = served->arrivals;
  auto id = node.register_rpc_inbound(served->channel, [fold, mu, arrivals, apply](const rpc::RpcInboundEvent& e) {
    arrivals->count(e);
    std::lock_guard lock(*mu);
    apply(*fold, e);
  });
  EXPECT_TRUE(id.has_value());
  served->registration = id.value_or(0);
  return served;
}

inline std::unique_ptr<Served> serve_unary(const std::shared_ptr<MeshNode>& node, const std::string& service,
                                           std::shared_ptr<rpc::RpcHandler> handler) {
  const auto& rt = node_access::lifecycle(*node).runtime();
  auto path = std::make_shared<rpc::UnaryReplyPath>(rpc_port_of(node), service);
  auto fold = std::make_shared<rpc::RpcServerFold>(rt, std::move(handler), rpc::unary_responder(path));
  auto served = serve_with(*node, service, fold, [](rpc::RpcServerFold& f, const rpc::RpcInboundEvent& e) {
    f.apply_frame(e.from_node, e.payload, std::nullopt);
  });
  served->tasks.push_back(path->spawn_publisher(rt, false));
  return served;
}

inline std::unique_ptr<Served> serve_server_streaming(const std::shared_ptr<MeshNode>& node, const std::string& service,
                                                      std::shared_ptr<rpc::RpcStreamingHandler> handler) {
  auto path = std::make_shared<rpc::StreamingReplyPath>(rpc_port_of(node), service);
  auto fold = std::make_shared<rpc::RpcServerStreamingFold>(node_access::lifecycle(*node).runtime(), std::move(handler),
                                                            rpc::streaming_responder(path));
  return serve_with(*node, service, fold,
                    [](rpc::RpcServerStreamingFold& f, const rpc::RpcInboundEvent& e) { f.apply_inbound(e); });
}

inline std::unique_ptr<Served> serve_client_streaming(const std::shared_ptr<MeshNode>& node, const std::string& service,
                                                      std::shared_ptr<rpc::RpcClientStreamingHandler> handler) {
  const auto rt = node_access::lifecycle(*node).runtime();
  auto path = std::make_shared<rpc::StreamingReplyPath>(rpc_port_of(node), service);
  rpc::UnaryResponder respond = [rt, path](std::uint64_t n, std::uint64_t o, std::uint64_t id,
                                           rpc::RpcResponsePayload r) {
    (void)rt.spawn(path->publish(n, o, id, std::move(r)));
  };
  auto fold = std::make_shared<rpc::RpcStreamingRequestFold>(
      rpc::RpcStreamingRequestFold(rt, std::move(handler), std::move(respond))
          .with_grant_emitter(rpc::build_request_grant_emitter(rt, rpc_port_of(node), service)));
  return serve_with(*node, service, fold,
                    [](rpc::RpcStreamingRequestFold& f, const rpc::RpcInboundEvent& e) { f.apply_inbound(e); });
}

inline std::unique_ptr<Served> serve_duplex(const std::shared_ptr<MeshNode>& node, const std::string& service,
                                            std::shared_ptr<rpc::RpcDuplexHandler> handler) {
  const auto rt = node_access::lifecycle(*node).runtime();
  auto path = std::make_shared<rpc::StreamingReplyPath>(rpc_port_of(node), service);
  auto fold = std::make_shared<rpc::RpcDuplexFold>(
      rpc::RpcDuplexFold(rt, std::move(handler), rpc::streaming_responder(path))
          .with_grant_emitter(rpc::build_request_grant_emitter(rt, rpc_port_of(node), service)));
  return serve_with(*node, service, fold,
                    [](rpc::RpcDuplexFold& f, const rpc::RpcInboundEvent& e) { f.apply_inbound(e); });
}

// A unary handler driven by its request body: "echo:<x>" answers x; "sleep:<ms>" answers
// "slept" after that long unless the call is cancelled first; "app:<code>" fails with that
// application code and the body 0xFF 0xFE 0xFD; "deny" answers status 8; "who" answers `name`.
// It keeps the last request it saw.
struct ScriptedUnary final : rpc::RpcHandler {
  explicit ScriptedUnary(std::string n = {}) : name(std::move(n)) {}
  std::string name;
  std::mutex mu;
  std::optional<rpc::RpcRequestPayload> last;

  static std::uint32_t number_after(std::string_view body, std::size_t at) {
    std::uint32_t v = 0;
    std::from_chars(body.data() + at, body.data() + body.size(), v);
    return v;
  }
  rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> call(rpc::RpcContext ctx) override {
    {
      std::lock_guard lock(mu);
      last = ctx.request;
    }
    const std::string body = rpc_text_of(ctx.request.body);
    using Ok = rpc::RpcResponsePayload;
    if (body.starts_with("echo:")) co_return Ok{rpc::RpcStatus::Fixed::Ok, {}, rpc_text(body.substr(5))};
    if (body.starts_with("sleep:")) {
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (rt::sleep(std::chrono::milliseconds(number_after(body, 6))) || ctx.cancel.cancelled());
      co_return Ok{rpc::RpcStatus::Fixed::Ok, {}, rpc_text("slept")};
    }
    if (body.starts_with("app:")) {
      const auto code = static_cast<std::uint16_t>(number_after(body, 4));
      co_return std::unexpected(rpc::RpcHandlerError::application(code, "\xff\xfe\xfd"));
    }
    if (body == "deny") co_return Ok{rpc::RpcStatus::Fixed::CapabilityDenied, {}, rpc_text("not you")};
    co_return Ok{rpc::RpcStatus::Fixed::Ok, {}, rpc_text(name)};
  }
  std::optional<rpc::RpcRequestPayload> last_request() {
    std::lock_guard lock(mu);
    return last;
  }
};

// Streams `count` numbered chunks, waiting `gap` before each one after the first, honouring the
// caller's flow control; stops when the call is cancelled.
struct CountingStream final : rpc::RpcStreamingHandler {
  int count;
  std::chrono::milliseconds gap;
  CountingStream(int n, std::chrono::milliseconds g = 0ms) : count(n), gap(g) {}
  rt::awaitable<rpc::HandlerResult<void>> call(rpc::RpcContext ctx, rpc::RpcResponseSink sink) override {
    for (int i = 0; i < count; ++i) {
      if (i > 0 && gap > 0ms) co_await rt::sleep(gap);
      if (ctx.cancel.is_cancelled()) co_return std::unexpected(rpc::RpcHandlerError::internal("cancelled"));
      if (!co_await sink.send_wait(rpc_text(std::to_string(i)))) co_return rpc::HandlerResult<void>{};
    }
    co_return rpc::HandlerResult<void>{};
  }
};

// Joins the request chunks; with `stall`, reads nothing for that long first (so no request
// credit comes back meanwhile).
struct Joining final : rpc::RpcClientStreamingHandler {
  std::chrono::milliseconds stall;
  explicit Joining(std::chrono::milliseconds s = 0ms) : stall(s) {}
  rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> call(rpc::RpcStreamingContext,
                                                                  rpc::RequestStream requests) override {
    if (stall > 0ms) co_await rt::sleep(stall);
    std::string out;
    while (auto c = co_await requests.recv()) out += rpc_text_of(*c);
    co_return rpc::RpcResponsePayload{rpc::RpcStatus::Fixed::Ok, {}, rpc_text(out)};
  }
};

// Answers every request chunk with its upper-case copy.
struct Shouting final : rpc::RpcDuplexHandler {
  rt::awaitable<rpc::HandlerResult<void>> call(rpc::RpcStreamingContext, rpc::RequestStream requests,
                                               rpc::RpcResponseSink sink) override {
    while (auto c = co_await requests.recv()) {
      std::string s = rpc_text_of(*c);
      for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!co_await sink.send_wait(rpc_text(s))) break;
    }
    co_return rpc::HandlerResult<void>{};
  }
};

}  // namespace vyx::mesh::node::testing
