// bench_a2a: typed RPC and agent task hand-off between two loopback nodes of one process.
//   1. call_typed of a byte vector (a JSON array of decimal bytes each way) beside a raw
//      Veva::call of the same bytes, one caller in a loop: calls/s of each and their ratio, at
//      1 KiB, at 1,900 bytes (the largest vector whose text fits one packet) and at 4 KiB, whose
//      text (four characters a byte for values of 100 and more, some 16 KiB) travels in pieces.
//   2. bench/a2a.py: a Python submit_task followed until "completed" beside MeshRpc.call of an
//      echo service: median latency of each and their ratio.
#include "python_launcher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/channel/config_registry.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_server.h"
#include "sdk/mesh/typed_rpc.h"
#include "sdk/mesh/veva.h"
#include "transport/address.h"

namespace {

using namespace vyx;
using namespace std::chrono_literals;
using mesh::node::MeshNode;
using Clock = std::chrono::steady_clock;

constexpr auto kCase = 1500ms;
constexpr auto kWarmup = 200ms;

std::shared_ptr<MeshNode> make_node(rt::Runtime& runtime) {
  auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{5, 6});
  config.permissive_channels = true;
  auto made = rt::block_on(runtime, MeshNode::create(mesh::identity::EntityKeypair::generate(), std::move(config)));
  if (!made) {
    std::fprintf(stderr, "bench_a2a: node: %s\n", bus::message(to_adapter_error(made.error())).c_str());
    std::exit(1);
  }
  return *made;
}

class RawEcho final : public mesh::rpc::RpcHandler {
 public:
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override {
    mesh::rpc::RpcResponsePayload reply;
    reply.body = ctx.request.body;
    co_return reply;
  }
};

// Calls per second of `call` (an awaitable factory returning true on success) in one loop.
template <class Call>
rt::awaitable<double> rate(Call call) {
  for (auto until = Clock::now() + kWarmup; Clock::now() < until;) {
    if (!co_await call()) co_return 0.0;
  }
  std::size_t n = 0;
  const auto start = Clock::now();
  const auto end = start + kCase;
  while (Clock::now() < end) {
    if (!co_await call()) co_return 0.0;
    ++n;
  }
  co_return n / std::chrono::duration<double>(Clock::now() - start).count();
}

int typed_vs_raw() {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "bench-a2a"});
  auto caller = make_node(runtime), server = make_node(runtime);
  auto accepted = runtime.spawn(server->accept(caller->node_id()));
  auto linked = rt::block_on(runtime, caller->connect(server->local_address(), server->keys().static_keypair.public_key,
                                                      server->node_id()));
  (void)rt::block_on(runtime, accepted.result());
  if (!linked) {
    std::fprintf(stderr, "bench_a2a: connect: %s\n", bus::message(to_adapter_error(linked.error())).c_str());
    return 1;
  }
  for (auto* n : {caller.get(), server.get()}) {
    rt::block_on(runtime, [](MeshNode& node) -> rt::awaitable<int> {
      (void)node.start_arc();
      co_return 0;
    }(*n));
  }
  auto served = rt::block_on(runtime, [&]() -> rt::awaitable<bool> {
    using Typed = sdk::mesh_rpc::TypedRpcHandler<Bytes, Bytes>;
    auto typed = std::make_shared<Typed>([](Bytes b) -> rt::awaitable<Bytes> { co_return b; }, sdk::mesh_rpc::Codec::Json);
    auto a = MeshNode::serve_rpc_unary_impl(server, "bench.typed", typed, mesh::node::rpc_server::ServeAccess::make_public());
    auto b = MeshNode::serve_rpc_unary_impl(server, "bench.raw", std::make_shared<RawEcho>(),
                                            mesh::node::rpc_server::ServeAccess::make_public());
    if (!a || !b) co_return false;
    static std::optional<mesh::node::rpc_server::ServeHandle> keep_a, keep_b;
    keep_a.emplace(std::move(*a));
    keep_b.emplace(std::move(*b));
    co_return true;
  }());
  if (!served) return 1;
  const auto veva = sdk::Veva::from_node_arc(caller, std::make_shared<mesh::channel::ChannelConfigRegistry>(), std::nullopt);
  const std::uint64_t target = server->node_id();
  auto options = [] {
    sdk::Veva::CallOptions o;
    o.deadline = sdk::Veva::CallOptions::deadline_in(5000ms);
    return o;
  };
  std::printf("typed RPC, one caller, a byte vector each way between two loopback nodes\n");
  bool ok = true;
  for (std::size_t size : {std::size_t{1024}, std::size_t{1900}, std::size_t{4096}}) {
    const Bytes body(size, 0xA7);
    const auto raw_body = mesh::rpc::SharedBytes::copy_of(body);
    const double typed = rt::block_on(runtime, rate([&]() -> rt::awaitable<bool> {
      auto r = co_await veva.call_typed<Bytes>(target, "bench.typed", body, options(), sdk::mesh_rpc::Codec::Json);
      if (!r) std::fprintf(stderr, "bench_a2a: call_typed: %s\n", mesh::rpc::message(r.error()).c_str());
      co_return r.has_value() && r->size() == size;
    }));
    const double raw = rt::block_on(runtime, rate([&]() -> rt::awaitable<bool> {
      auto r = co_await veva.call(target, "bench.raw", raw_body, options());
      if (!r) std::fprintf(stderr, "bench_a2a: call: %s\n", mesh::rpc::message(r.error()).c_str());
      co_return r.has_value() && r->body.size() == size;
    }));
    // The raw call again with as many bytes as the typed call puts on the wire: what the text's
    // size costs, apart from the codec.
    const Bytes text = sdk::mesh_rpc::encode_byte_array(sdk::mesh_rpc::Codec::Json, body);
    const auto wide_body = mesh::rpc::SharedBytes::copy_of(text);
    const double wide = rt::block_on(runtime, rate([&]() -> rt::awaitable<bool> {
      auto r = co_await veva.call(target, "bench.raw", wide_body, options());
      co_return r.has_value() && r->body.size() == text.size();
    }));
    const auto t0 = Clock::now();
    constexpr int kCodecRounds = 2000;
    std::size_t sink = 0;
    for (int i = 0; i < kCodecRounds; ++i) {
      auto enc = sdk::mesh_rpc::encode_byte_array(sdk::mesh_rpc::Codec::Json, body);
      sink += sdk::mesh_rpc::decode_byte_array(enc)->size();
    }
    const double codec_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kCodecRounds;
    std::printf("  %4zu bytes: call_typed %6.0f calls/s | Veva::call %6.0f calls/s | ratio %.2f (goal >= 0.60)\n", size,
                typed, raw, raw > 0 ? typed / raw : 0.0);
    std::printf("              Veva::call of the %zu-byte text %6.0f calls/s; encode + decode %.1f us (%zu)\n",
                text.size(), wide, codec_us, sink / kCodecRounds);
    ok = ok && typed > 0 && raw > 0;
  }
  std::fflush(stdout);
  for (auto* n : {caller.get(), server.get()}) (void)rt::block_on(runtime, n->shutdown());
  return ok ? 0 : 1;
}

}  // namespace

int main() {
  const int typed = typed_vs_raw();
  const pid_t child = fork();
  if (child == 0) _exit(run_python_bench("bench_a2a", "a2a.py"));
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) < 0) return 1;
  return typed != 0 ? typed : (WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
