// bench_mcp_gateway: the MCP gateway between two loopback nodes of one process.
//   1. A delegated invoke of an echo tool through MeshGateway (a signed chain and envelope per
//      call, checked by the provider's delegation gate, which looks at a revocation store file
//      on every call) beside a plain unary vRPC call of the same body to an echo service, and
//      a plain call that carries the same envelope, signed by the caller and verified by its
//      handler as the gate verifies it: the delegation's two Ed25519 operations in a real call,
//      the least a delegated call can cost (by difference, what the gateway and the tool path
//      add). One caller takes the three in turns: median and 99th-percentile latency of each
//      and the median ratio to the plain call (goal at most 1.5x for the invoke). The gate
//      reads a store changed in the last two seconds on every call and a settled one only when
//      it changes again: the turns run once the store has settled (the usual state), and a
//      shorter run of the invoke alone right after it is written. Beside them, the describe
//      round trip a gated invocation makes before each invoke, and the two Ed25519 operations
//      timed alone. A second set of turns splits the invoke's time beyond the signed plain call
//      into the caller's gateway, the gate's work besides the signature check and the tool path.
//   2. DelegationGate::verify on its own, pre-signed envelopes with fresh nonces: verifications
//      per second, beside python3-cryptography verifying the same two Ed25519 signatures (the
//      chain's token and the envelope) in a loop (goal: ratio at least 1.0). The gate verifies
//      the chain's signature on its first call only and remembers it, so after that it makes
//      one Ed25519 verification a call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/hex.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "crypto/ed25519.h"
#include "mcp/codes.h"
#include "mcp/delegation.h"
#include "mcp/gateway.h"
#include "mcp/invoke.h"
#include "mcp/publish.h"
#include "mesh/capability/filter.h"
#include "mesh/channel/config_registry.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_server.h"
#include "sdk/delegation/delegation_chain.h"
#include "sdk/delegation/revocation_store.h"
#include "transport/address.h"

namespace {

using namespace vyx;
using namespace std::chrono_literals;
using mesh::node::MeshNode;
using Clock = std::chrono::steady_clock;
namespace id = mesh::identity;

constexpr int kWarmupCalls = 300;
constexpr int kCalls = 3000;
// Short enough to end while the store written just before it is still unsettled.
constexpr int kFreshWarmupCalls = 100;
constexpr int kFreshCalls = 1000;
constexpr auto kStoreSettles = 2100ms;
constexpr const char* kSignedEcho = "bench.signed_echo";
constexpr auto kGateCase = 1500ms;

std::shared_ptr<MeshNode> make_node(rt::Runtime& runtime) {
  auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{7, 8});
  config.permissive_channels = true;
  config.capability_announce_min_interval = 0ms;
  auto made = rt::block_on(runtime, MeshNode::create(id::EntityKeypair::generate(), std::move(config)));
  if (!made) {
    std::fprintf(stderr, "bench_mcp_gateway: node: %s\n", bus::message(to_adapter_error(made.error())).c_str());
    std::exit(1);
  }
  return *made;
}

// The echo service behind a check of the envelope's signature, as the gate makes it: the
// least a delegated call can cost.
class SignedEcho final : public mesh::rpc::RpcHandler {
 public:
  explicit SignedEcho(crypto::Ed25519PublicKey leaf) : leaf_(leaf) {}
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override {
    const auto* envelope = mcp::find_header(ctx.request.headers, mcp::kHeaderDelegationSig);
    if (!envelope || envelope->value.size() != mcp::kEnvelopeSize) {
      co_return std::unexpected(mesh::rpc::RpcHandlerError::application(0x8005, "no envelope"));
    }
    std::uint64_t timestamp = 0, nonce = 0;
    for (int i = 7; i >= 0; --i) {
      timestamp = (timestamp << 8) | envelope->value[i];
      nonce = (nonce << 8) | envelope->value[8 + i];
    }
    const Bytes challenge = mcp::build_challenge(kSignedEcho, ctx.request.body.view(), timestamp, nonce);
    if (!crypto::ed25519_verify(leaf_, challenge, ByteView(envelope->value).subspan(16, 64))) {
      co_return std::unexpected(mesh::rpc::RpcHandlerError::application(0x8005, "bad signature"));
    }
    mesh::rpc::RpcResponsePayload reply;
    reply.body = ctx.request.body;
    co_return reply;
  }

 private:
  crypto::Ed25519PublicKey leaf_;
};

class RawEcho final : public mesh::rpc::RpcHandler {
 public:
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override {
    mesh::rpc::RpcResponsePayload reply;
    reply.body = ctx.request.body;
    co_return reply;
  }
};

class EchoTool final : public mcp::ToolInvoker {
 public:
  rt::awaitable<std::expected<mcp::CallToolResult, mcp::McpError>> call_tool(std::string,
                                                                             boost::json::value args) override {
    co_return mcp::CallToolResult::text_ok(std::string(args.as_object().at("message").as_string()));
  }
};

struct Latency {
  double median_us = 0;
  double p99_us = 0;
};

Latency summary(std::vector<double>& samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

template <class Call>
Latency measure(rt::Runtime& runtime, Call call, int warmup = kWarmupCalls, int calls = kCalls) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(calls));
  bool ok = rt::block_on(runtime, [&]() -> rt::awaitable<bool> {
    for (int i = 0; i < warmup; ++i) {
      if (!co_await call()) co_return false;
    }
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      if (!co_await call()) co_return false;
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    co_return true;
  }());
  if (!ok) return {};
  return summary(samples);
}

// Calls taken in turns (which goes first rotating), so that all meet the same load on a shared
// machine: the ratios of their medians move far less from run to run than when each is
// measured in a block of its own.
std::vector<Latency> measure_in_turns(rt::Runtime& runtime, const std::vector<std::function<rt::awaitable<bool>()>>& calls) {
  std::vector<std::vector<double>> samples(calls.size());
  for (auto& s : samples) s.reserve(kCalls);
  bool ok = rt::block_on(runtime, [&]() -> rt::awaitable<bool> {
    for (int i = 0; i < kWarmupCalls + kCalls; ++i) {
      for (std::size_t k = 0; k < calls.size(); ++k) {
        const std::size_t which = (static_cast<std::size_t>(i) + k) % calls.size();
        const auto t0 = Clock::now();
        if (!co_await calls[which]()) co_return false;
        if (i >= kWarmupCalls) samples[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    co_return true;
  }());
  std::vector<Latency> out(calls.size());
  if (ok) {
    for (std::size_t k = 0; k < calls.size(); ++k) out[k] = summary(samples[k]);
  }
  return out;
}

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

}  // namespace

int main() {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "bench-mcp"});
  auto caller = make_node(runtime), server = make_node(runtime);
  auto accepted = runtime.spawn(server->accept(caller->node_id()));
  auto linked = rt::block_on(runtime, caller->connect(server->local_address(), server->keys().static_keypair.public_key,
                                                      server->node_id()));
  (void)rt::block_on(runtime, accepted.result());
  if (!linked) {
    std::fprintf(stderr, "bench_mcp_gateway: connect: %s\n", bus::message(to_adapter_error(linked.error())).c_str());
    return 1;
  }
  for (auto* n : {caller.get(), server.get()}) {
    rt::block_on(runtime, [](MeshNode& node) -> rt::awaitable<int> {
      (void)node.start_arc();
      co_return 0;
    }(*n));
  }

  // The owner's root, the caller's device grant and a revocation store the gate checks.
  auto root_keys = std::make_shared<const id::EntityKeypair>(id::EntityKeypair::generate());
  const auto root = sdk::Identity::from_keypair(root_keys);
  const auto device = id::EntityKeypair::generate();
  const auto chain = *sdk::DelegationChain::derive_device(root, device.entity_id(), std::chrono::hours(1), 1);
  const Bytes chain_bytes = chain.chain().to_bytes();
  const auto dir = std::filesystem::temp_directory_path() / ("vyx-bench-mcp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto store = dir / "delegation-revocations.json";

  mcp::DelegationGateConfig gcfg;
  gcfg.root = root_keys->entity_id();
  gcfg.revocation_store_path = store;
  // Every invoke must pass the gate: the caller's node is also in the owner scope (so that it
  // may describe the tool), which admits only requests without a delegation.
  auto delegated_calls = std::make_shared<std::atomic<long>>(0);
  gcfg.on_accept = [delegated_calls](const mcp::DelegationAccepted&) { delegated_calls->fetch_add(1); };
  mcp::WrapConfig wrap;
  wrap.owner_scope.insert(caller->identity_origin_hash());
  wrap.delegation_gate = std::make_shared<mcp::DelegationGate>(gcfg);
  auto server_veva = std::make_shared<const sdk::Veva>(
      sdk::Veva::from_node_arc(server, std::make_shared<mesh::channel::ChannelConfigRegistry>(), std::nullopt));
  const mcp::ServerPublisher publisher(server_veva, mcp::PublisherShared::for_node(server));
  std::vector<mcp::spec::Tool> tools(1);
  tools[0].name = "echo";
  auto published = rt::block_on(runtime, publisher.publish_tools(tools, {}, wrap, std::make_shared<EchoTool>()));
  auto raw = rt::block_on(runtime, [&]() -> rt::awaitable<mesh::node::rpc_server::ServeResult> {
    co_return MeshNode::serve_rpc_unary_impl(server, "bench.echo", std::make_shared<RawEcho>(),
                                             mesh::node::rpc_server::ServeAccess::make_public());
  }());
  crypto::Ed25519PublicKey leaf_key;
  std::copy_n(device.entity_id().bytes().begin(), leaf_key.size(), leaf_key.begin());
  auto signed_raw = rt::block_on(runtime, [&]() -> rt::awaitable<mesh::node::rpc_server::ServeResult> {
    co_return MeshNode::serve_rpc_unary_impl(server, kSignedEcho, std::make_shared<SignedEcho>(leaf_key),
                                             mesh::node::rpc_server::ServeAccess::make_public());
  }());
  if (!published || !raw || !signed_raw) {
    std::fprintf(stderr, "bench_mcp_gateway: serving failed\n");
    return 1;
  }
  // Wait until the caller has the provider's announcement.
  mesh::capability::CapabilityFilter f;
  f.require_tags.emplace_back("echo");
  for (auto until = Clock::now() + 10s; Clock::now() < until && caller->find_nodes(f).empty();) {
    rt::block_on(runtime, rt::sleep(10ms));
  }

  auto caller_veva = std::make_shared<const sdk::Veva>(
      sdk::Veva::from_node_arc(caller, std::make_shared<mesh::channel::ChannelConfigRegistry>(), std::nullopt));
  mcp::MeshGateway::Options opts;
  opts.delegation_signer = *mcp::DelegationSigner::create(chain_bytes, device);
  auto gateway = mcp::MeshGateway::create(caller_veva, opts);
  const mcp::CapabilityId cap(std::to_string(server->node_id()), "echo");
  const boost::json::value args = boost::json::parse(R"({"message":"hello from the bench"})");
  const std::string body_text = *mcp::write_sorted_json(args);
  const auto body = mesh::rpc::SharedBytes::copy_of(as_bytes(body_text));
  const std::uint64_t target = server->node_id();

  auto invoke = [&]() -> rt::awaitable<bool> {
    auto invoking = gateway->invoke(cap, args, std::nullopt, false);
    auto r = co_await std::move(invoking);
    if (!r) std::fprintf(stderr, "bench_mcp_gateway: invoke: %s\n", r.error().message().c_str());
    co_return r.has_value() && !r->is_error;
  };
  const long delegated_before = delegated_calls->load();
  // A store that revokes some other key, written now: the gate reads it on every call at first.
  (void)sdk::RevocationStore::revoke_below(store, id::EntityKeypair::generate().entity_id(), 1);
  const auto written = Clock::now();
  const Latency fresh = measure(runtime, invoke, kFreshWarmupCalls, kFreshCalls);
  const bool fresh_throughout = Clock::now() - written < 2s;
  rt::block_on(runtime, rt::sleep(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::max<Clock::duration>(Clock::duration::zero(), written + kStoreSettles - Clock::now()))));
  auto envelope_signer = *mcp::DelegationSigner::create(chain_bytes, device);
  auto plain_call = [&](bool sign) {
    return [&, sign]() -> rt::awaitable<bool> {
      sdk::Veva::CallOptions o;
      o.deadline = sdk::Veva::CallOptions::deadline_in(5000ms);
      if (sign) o.headers = envelope_signer->sign(kSignedEcho, body.view());
      auto calling = caller_veva->call(target, sign ? kSignedEcho : "bench.echo", body, std::move(o));
      auto r = co_await std::move(calling);
      co_return r.has_value();
    };
  };
  const auto turns = measure_in_turns(runtime, {invoke, plain_call(false), plain_call(true)});
  const Latency& delegated = turns[0];
  const Latency& plain = turns[1];
  const Latency& signed_plain = turns[2];
  if (delegated_calls->load() - delegated_before != kFreshWarmupCalls + kFreshCalls + kWarmupCalls + kCalls) {
    std::fprintf(stderr, "bench_mcp_gateway: not every invoke passed the delegation gate\n");
    return 1;
  }
  // Where the invoke's time goes beyond the signed plain call, in turns of their own: the tool
  // service called directly with the signer's headers (the provider's gate and tool path
  // without the caller's gateway), the same call without a delegation from the owner scope
  // (the tool path without the gate) and a gateway without a signer (its caller's side too).
  auto tool_call = [&](bool sign) {
    return [&, sign]() -> rt::awaitable<bool> {
      sdk::Veva::CallOptions o;
      o.deadline = sdk::Veva::CallOptions::deadline_in(5000ms);
      if (sign) o.headers = envelope_signer->sign(cap.capability(), body.view());
      auto calling = caller_veva->call(target, cap.capability(), body, std::move(o));
      auto r = co_await std::move(calling);
      co_return r.has_value();
    };
  };
  auto owner_gateway = mcp::MeshGateway::create(caller_veva, mcp::MeshGateway::Options{});
  auto owner_invoke = [&]() -> rt::awaitable<bool> {
    auto invoking = owner_gateway->invoke(cap, args, std::nullopt, false);
    auto r = co_await std::move(invoking);
    co_return r.has_value() && !r->is_error;
  };
  const long split_before = delegated_calls->load();
  const auto split = measure_in_turns(runtime, {invoke, plain_call(false), plain_call(true), tool_call(true),
                                                tool_call(false), owner_invoke});
  if (delegated_calls->load() - split_before != 2L * (kWarmupCalls + kCalls)) {
    std::fprintf(stderr, "bench_mcp_gateway: the signed tool calls did not all pass the delegation gate\n");
    return 1;
  }
  const Latency described = measure(
      runtime,
      [&]() -> rt::awaitable<bool> {
        auto describing = gateway->describe(cap);
        auto r = co_await std::move(describing);
        if (!r) std::fprintf(stderr, "bench_mcp_gateway: describe: %s\n", r.error().message().c_str());
        co_return r.has_value();
      },
      kFreshWarmupCalls, kFreshCalls);
  std::printf("delegated tool invoke vs plain unary vRPC, one caller, %zu-byte body, %d calls each in turns\n",
              body_text.size(), kCalls);
  std::printf("  gateway invoke (signed, gate, store settled):  median %7.1f us  p99 %7.1f us\n", delegated.median_us,
              delegated.p99_us);
  std::printf("  plain unary call:                              median %7.1f us  p99 %7.1f us\n", plain.median_us,
              plain.p99_us);
  std::printf("  latency ratio %.2fx (goal <= 1.50x)\n", plain.median_us > 0 ? delegated.median_us / plain.median_us : 0.0);
  std::printf("  plain call, envelope signed and verified:      median %7.1f us  p99 %7.1f us  (%.2fx a plain call;\n"
              "    the gateway and the tool path add %.1f us)\n",
              signed_plain.median_us, signed_plain.p99_us, plain.median_us > 0 ? signed_plain.median_us / plain.median_us : 0.0,
              delegated.median_us - signed_plain.median_us);
  std::printf("  gateway invoke, store just written (%d calls): median %7.1f us  p99 %7.1f us%s\n", kFreshCalls,
              fresh.median_us, fresh.p99_us, fresh_throughout ? "" : " (ran past the store's two seconds)");
  std::printf("  gateway describe of the tool (%d calls):        median %7.1f us  p99 %7.1f us\n", kFreshCalls,
              described.median_us, described.p99_us);
  {
    const double invoke_us = split[0].median_us, plain_us = split[1].median_us, signed_us = split[2].median_us;
    const double signed_tool_us = split[3].median_us, tool_us = split[4].median_us, owner_us = split[5].median_us;
    std::printf("where the invoke's time goes (medians of six calls in turns of their own, us):\n"
                "  invoke %.1f, plain %.1f, signed plain %.1f, tool service signed %.1f, unsigned %.1f,\n"
                "  gateway invoke without a delegation %.1f\n",
                invoke_us, plain_us, signed_us, signed_tool_us, tool_us, owner_us);
    std::printf("  the caller's gateway %.1f (invoke - tool service signed; %.1f without a delegation),\n"
                "  the gate beyond the signature check %.1f (tool signed - unsigned - (signed plain - plain)),\n"
                "  the tool path %.1f (tool unsigned - plain)\n",
                invoke_us - signed_tool_us, owner_us - tool_us, signed_tool_us - tool_us - (signed_us - plain_us),
                tool_us - plain_us);
  }
  // What the two Ed25519 operations of every delegated call cost by themselves: the caller signs
  // the envelope, the provider verifies it (the chain's own signature is verified once per chain).
  {
    auto signer = *mcp::DelegationSigner::create(chain_bytes, device);
    constexpr int kOps = 2000;
    auto t0 = Clock::now();
    for (int i = 0; i < kOps; ++i) (void)signer->sign("echo", as_bytes(body_text));
    const double sign_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kOps;
    const Bytes challenge = mcp::build_challenge("echo", as_bytes(body_text), 1, 2);
    const auto sig = device.sign(challenge);
    int verified = 0;
    t0 = Clock::now();
    for (int i = 0; i < kOps; ++i) verified += crypto::ed25519_verify(leaf_key, challenge, sig).has_value() ? 1 : 0;
    const double verify_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kOps;
    if (verified != kOps) std::fprintf(stderr, "bench_mcp_gateway: the envelope signature did not verify\n");
    std::printf("  the two Ed25519 operations alone: sign %.1f us, verify %.1f us; plain call plus both: ratio %.2fx\n",
                sign_us, verify_us, plain.median_us > 0 ? (plain.median_us + sign_us + verify_us) / plain.median_us : 0.0);
    // What the delegation may cost at most: a plain call, its two Ed25519 operations and a
    // further 0.3 of a plain call for the gateway, the gate and the tool path together.
    const double allowed = plain.median_us * 1.3 + sign_us + verify_us;
    std::printf("ratio delegated invoke / (plain call + sign + verify + 0.3 plain call): %.2f (goal <= 1.00)\n",
                allowed > 0 ? delegated.median_us / allowed : 0.0);
  }

  // ---- the gate alone ----
  mcp::DelegationGateConfig bare_cfg;
  bare_cfg.root = root_keys->entity_id();
  std::vector<Bytes> envelopes;
  const std::uint64_t now = id::system_unix_secs();
  constexpr std::size_t kEnvelopes = 40'000;
  envelopes.reserve(kEnvelopes);
  const ByteView gate_body = as_bytes(body_text);
  for (std::size_t i = 0; i < kEnvelopes; ++i) {
    const Bytes challenge = mcp::build_challenge("echo", gate_body, now, i);
    const auto sig = device.sign(challenge);
    Bytes env(16);
    for (int b = 0; b < 8; ++b) {
      env[b] = static_cast<std::uint8_t>(now >> (8 * b));
      env[8 + b] = static_cast<std::uint8_t>(i >> (8 * b));
    }
    env.insert(env.end(), sig.begin(), sig.end());
    envelopes.push_back(std::move(env));
  }
  auto gate_rate = [&](std::optional<std::filesystem::path> path) {
    mcp::DelegationGateConfig cfg = bare_cfg;
    cfg.revocation_store_path = std::move(path);
    mcp::DelegationGate gate(cfg);
    std::size_t n = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kGateCase && n < kEnvelopes) {
      if (!gate.verify("echo", gate_body, chain_bytes, envelopes[n])) {
        std::fprintf(stderr, "bench_mcp_gateway: gate refused envelope %zu\n", n);
        return 0.0;
      }
      ++n;
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double gate_bare = gate_rate(std::nullopt);
  const double gate_store = gate_rate(store);

  const auto& token = chain.links().front();
  const auto token_body = token.body_bytes();
  const Bytes challenge = mcp::build_challenge("echo", gate_body, now, 0);
  const std::string script =
      "import time\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "root = Ed25519PublicKey.from_public_bytes(bytes.fromhex('" + core::to_hex(root_keys->entity_id().view()) + "'))\n"
      "leaf = Ed25519PublicKey.from_public_bytes(bytes.fromhex('" + core::to_hex(device.entity_id().view()) + "'))\n"
      "tb = bytes.fromhex('" + core::to_hex(token_body) + "'); ts = bytes.fromhex('" + core::to_hex(token.signature) + "')\n"
      "cb = bytes.fromhex('" + core::to_hex(challenge) + "'); cs = bytes.fromhex('" +
      core::to_hex(ByteView(envelopes[0].data() + 16, 64)) + "')\n"
      "n = 0\nstart = time.perf_counter()\n"
      "while time.perf_counter() - start < 1.5:\n"
      "    root.verify(ts, tb); leaf.verify(cs, cb); n += 1\n"
      "print(n / (time.perf_counter() - start))\n";
  const auto script_path = dir / "verify.py";
  std::ofstream(script_path) << script;
  const std::string py = run_capture("/usr/bin/python3 " + script_path.string() + " 2>&1");
  const double py_rate = std::atof(py.c_str());
  std::printf("delegation gate verifications (the chain's signature remembered after the first: one Ed25519\n"
              "verification a call; python verifies the chain token's and the envelope's each time)\n");
  std::printf("  DelegationGate::verify, no store:        %8.0f /s\n", gate_bare);
  std::printf("  DelegationGate::verify, store checked:   %8.0f /s\n", gate_store);
  std::printf("  python3-cryptography, same two verifies: %8.0f /s%s\n", py_rate,
              py_rate > 0 ? "" : (" (" + py + ")").c_str());
  std::printf("  ratio (no store) %.2f, (store checked) %.2f (goal >= 1.0)\n", py_rate > 0 ? gate_bare / py_rate : 0.0,
              py_rate > 0 ? gate_store / py_rate : 0.0);
  std::fflush(stdout);

  published->reset();
  raw->close();
  signed_raw->close();
  for (auto* n : {caller.get(), server.get()}) (void)rt::block_on(runtime, n->shutdown());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return delegated.median_us > 0 && plain.median_us > 0 && gate_bare > 0 ? 0 : 1;
}
