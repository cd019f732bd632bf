// bench_paid_call: a paid call of a tool between two loopback nodes of one process beside an
// unpaid call of the same tool. The paid call is the whole caller side over the mesh: the
// caller's payment flow (terms checked, a fresh quote from the provider's quote service, the
// spend reserved in a policy file, the mock payload, the pay service settling through the mock
// facilitator into the engine's state file), then the tool call carrying the proof, whose
// handler has the provider's payment gate redeem the quote for the tool once before it
// answers. The unpaid call is the same tool call without proof or redeem. Prints calls/s of
// each, one caller after another and then eight callers at once, and
//   ratio paid call vs unpaid call: <paid calls/s / unpaid calls/s>
// and then the budget of a paid call beside it: the four flushes a paid call waits for (the
// caller's spend reservation, the engine's claim and commit, the redeem), each taken as 300 KB
// rewritten in place and flushed with fdatasync on the disk of the temporary directory, plus
// two unpaid calls; and for comparison a save's own flush of that size (a fresh file flushed and
// renamed over the last one):
//   flush: <ms> in place, <ms> a save of a fresh file
//   ratio paid call vs budget: <paid call ms / budget ms> (budget <ms>, paid call <ms>)
// With --steps it prints instead the medians of a paid call's steps taken one by one on fresh
// files (and unpaid calls of 64 and 3,000 bytes beside them), then of the engine's own steps and
// of the quote call's work at each end, without the mesh. With --growth N it times paid calls on
// a state file that already holds N paid quotes. --billing-log, last, gives the engine a billing
// log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mcp/payment_gate.h"
#include "mesh/channel/config_registry.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_server.h"
#include "payments/flow/caller.h"
#include "payments/meshpay/channel.h"
#include "payments/meshpay/serve.h"
#include "payments/terms.h"
#include "payments/engine/engine.h"
#include "sdk/mesh/veva.h"
#include "support/temp_dir.h"
#include "transport/address.h"
#include "core/base64.h"

namespace {

using namespace vyx;
using namespace vyx::payments;
using namespace std::chrono_literals;
using mesh::node::MeshNode;
namespace srv = mesh::node::rpc_server;
using Steady = std::chrono::steady_clock;

constexpr auto kCase = 2000ms;
constexpr auto kWarmup = 200ms;
// Callers of the second measurement, whose payments share the stores' locked saves.
constexpr int kWidth = 8;
constexpr std::string_view kMock =
    R"({"scheme":"mock","network":"mock:vyx","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})";

std::shared_ptr<MeshNode> make_node(rt::Runtime& runtime) {
  auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{7, 8});
  config.permissive_channels = true;
  auto made = rt::block_on(runtime, MeshNode::create(EntityKeypair::generate(), std::move(config)));
  if (!made) {
    std::fprintf(stderr, "bench_paid_call: node: %s\n", bus::message(to_adapter_error(made.error())).c_str());
    std::exit(1);
  }
  return *made;
}

// The tool: an echo of 64 bytes. Paid, its request is the quote id followed by the payer's
// 64-byte invocation binding, and it runs only once the quote is redeemed for it.
class Tool final : public mesh::rpc::RpcHandler {
 public:
  explicit Tool(std::shared_ptr<const PaymentEngine> engine, std::size_t reply_size = 64,
                std::chrono::microseconds busy = std::chrono::microseconds(0))
      : gate_(engine ? std::make_shared<mcp::EnginePaymentAdmission>(std::move(engine)) : nullptr),
        reply_size_(reply_size),
        busy_(busy) {}
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override {
    const ByteView body = ctx.request.body.view();
    if (gate_) {
      if (body.size() < 64) co_return std::unexpected(mesh::rpc::RpcHandlerError::application(0x8001, "no proof"));
      std::string quote_id(reinterpret_cast<const char*>(body.data()), body.size() - 64);
      Bytes binding(body.end() - 64, body.end());
      auto redeeming = gate_->redeem("echo", std::move(quote_id), std::move(binding));
      auto redeemed = co_await std::move(redeeming);
      if (!redeemed) {
        co_return std::unexpected(mesh::rpc::RpcHandlerError::application(0x8001, "not redeemed"));
      }
    }
    if (busy_.count() > 0) {
      for (const auto until = Steady::now() + busy_; Steady::now() < until;) {
      }
    }
    mesh::rpc::RpcResponsePayload reply;
    reply.body = mesh::rpc::SharedBytes::copy_of(Bytes(reply_size_, 0x2a));
    co_return reply;
  }

 private:
  std::shared_ptr<mcp::EnginePaymentAdmission> gate_;
  std::size_t reply_size_;
  std::chrono::microseconds busy_;
};

// Calls/s of `call` run by `width` tasks at once, each calling again as soon as it has its
// answer.
template <class Call>
rt::awaitable<double> rate_at_once(Call& call, int width) {
  const auto start = Steady::now();
  const auto until = start + kCase;
  std::atomic<std::size_t> n{0};
  auto lane = [](Call& c, std::atomic<std::size_t>& count, Steady::time_point end) -> rt::awaitable<bool> {
    while (Steady::now() < end) {
      if (!co_await c()) co_return false;
      ++count;
    }
    co_return true;
  };
  const rt::Handle runtime = *rt::Runtime::current();
  std::vector<rt::JoinHandle<bool>> lanes;
  for (int i = 0; i < width; ++i) lanes.push_back(runtime.spawn(lane(call, n, until)));
  bool ok = true;
  for (auto& l : lanes) ok = (co_await l.wait()) && ok;
  if (!ok) co_return 0.0;
  co_return n.load() / std::chrono::duration<double>(Steady::now() - start).count();
}

template <class Call>
rt::awaitable<double> rate(Call call) {
  for (auto until = Steady::now() + kWarmup; Steady::now() < until;) {
    if (!co_await call()) co_return 0.0;
  }
  std::size_t n = 0;
  const auto start = Steady::now();
  while (Steady::now() < start + kCase) {
    if (!co_await call()) co_return 0.0;
    ++n;
  }
  co_return n / std::chrono::duration<double>(Steady::now() - start).count();
}

constexpr int kGrowthCalls = 100;

// The median time of `rounds` flushes of 300 KB in `dir`, in milliseconds: rewritten in place
// (`fresh` false) or written to a fresh file renamed over the last one, as a store saves.
double flush_ms(const std::filesystem::path& dir, bool fresh, int rounds = 100) {
  const std::string data(300 * 1024, 'x');
  const std::string path = (dir / "flush.bin").string(), tmp = (dir / "flush.tmp").string();
  std::vector<double> ms;
  int fd = fresh ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto whole = static_cast<ssize_t>(data.size());
  if (!fresh && (fd < 0 || ::pwrite(fd, data.data(), data.size(), 0) != whole || ::fsync(fd) != 0)) return 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t = Steady::now();
    if (fresh) {
      // The file it replaces is held open across the rename and freed after, as a save does.
      const int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const bool ok = f >= 0 && ::write(f, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(f) == 0;
      if (f >= 0) ::close(f);
      const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool renamed = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
      if (old >= 0) ::close(old);
      if (!renamed) return 0;
      continue;
    } else if (::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()) || ::fdatasync(fd) != 0) {
      ::close(fd);
      return 0;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
  }
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The medians of the steps of `kSplits` paid calls made one step at a time, in microseconds.
constexpr int kSplits = 200;
struct Steps {
  std::vector<std::vector<double>> us;
  std::vector<const char*> names;
  void add(std::size_t i, const char* name, Steady::time_point since) {
    if (us.size() <= i) {
      us.resize(i + 1);
      names.resize(i + 1);
    }
    names[i] = name;
    us[i].push_back(std::chrono::duration<double, std::micro>(Steady::now() - since).count());
  }
  void print(const char* what) {
    std::printf("%s (medians of %d, us):", what, kSplits);
    for (std::size_t i = 0; i < us.size(); ++i) {
      std::sort(us[i].begin(), us[i].end());
      std::printf("%s %s %.0f", i == 0 ? "" : ",", names[i], us[i].empty() ? 0.0 : us[i][us[i].size() / 2]);
    }
    std::printf("\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  // --steps: only a paid call's steps, timed one by one on fresh files.
  const bool steps_only = argc > 1 && std::string_view(argv[1]) == "--steps";
  // --growth N: paid calls timed on a state file that already holds N paid quotes.
  std::optional<std::size_t> growth;
  if (argc > 2 && std::string_view(argv[1]) == "--growth") growth = std::stoull(argv[2]);
  // --billing-log (after the others): the engine publishes each bill to a billing log, as the
  // Python provider's does when it is given one.
  const bool with_log = argc > 1 && std::string_view(argv[argc - 1]) == "--billing-log";
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "bench-paid"});
  auto caller = make_node(runtime), provider = make_node(runtime);
  auto accepted = runtime.spawn(provider->accept(caller->node_id()));
  auto linked = rt::block_on(runtime, caller->connect(provider->local_address(), provider->keys().static_keypair.public_key,
                                                      provider->node_id()));
  if (!linked || !rt::block_on(runtime, accepted.result())) {
    std::fprintf(stderr, "bench_paid_call: the nodes did not connect\n");
    return 1;
  }
  for (auto* n : {caller.get(), provider.get()}) {
    rt::block_on(runtime, [](MeshNode& node) -> rt::awaitable<void> {
      (void)node.start_arc();
      co_return;
    }(*n));
  }

  test::TempDir dir("vyx-bench-paid");
  const auto provider_id = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
  PaymentEngineConfig config;
  config.identity = provider_id;
  config.facilitator = std::make_shared<MockFacilitator>();
  config.registry = registry::default_registry_v1(provider_id->entity_id());
  config.state_path = dir.path() / "state.json";
  config.require_invocation_binding = true;
  if (with_log) config.billing_log = BillingLog::create(dir.path() / "billing.jsonl");
  std::shared_ptr<const PaymentEngine> engine = *PaymentEngine::create(std::move(config));
  auto prices = std::make_shared<PriceBook>();
  const std::string capability = fmt::format("{}/echo", provider->node_id());
  const std::string terms_text = *author_pricing_terms(provider_id->entity_id(), capability, fmt::format("[{}]", kMock), false);
  const PricingTerms terms = *PricingTerms::read(terms_text);
  prices->announce("echo", {terms.accepts[0].bytes()});

  int rc = 0;
  rt::block_on(runtime, [&]() -> rt::awaitable<void> {
    auto payments = meshpay::serve_payments(provider, std::make_shared<InProcessProvider>(engine, prices));
    auto paid_tool = MeshNode::serve_rpc_unary_impl(provider, "bench.tool.paid", std::make_shared<Tool>(engine),
                                                    srv::ServeAccess::make_public());
    auto free_tool = MeshNode::serve_rpc_unary_impl(provider, "bench.tool.free", std::make_shared<Tool>(nullptr),
                                                    srv::ServeAccess::make_public());
    auto large_tool = MeshNode::serve_rpc_unary_impl(provider, "bench.tool.large", std::make_shared<Tool>(nullptr, 3000),
                                                     srv::ServeAccess::make_public());
    // An answer of a quote's size from a handler busy as long as the quote service's work.
    auto busy_tool = MeshNode::serve_rpc_unary_impl(provider, "bench.tool.busy",
                                                    std::make_shared<Tool>(nullptr, 2000, std::chrono::microseconds(170)),
                                                    srv::ServeAccess::make_public());
    if (!payments || !paid_tool || !free_tool || !large_tool || !busy_tool) {
      std::fprintf(stderr, "bench_paid_call: serving failed\n");
      rc = 1;
      co_return;
    }
    const auto payer = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
    const auto veva = sdk::Veva::from_node_arc(caller, std::make_shared<mesh::channel::ChannelConfigRegistry>(), std::nullopt);
    const CallerPaymentFlow flow{SpendPolicyEngine(dir.path() / "policy.json", SpendProfile::DevTest, true),
                                 registry::default_registry_v1(provider_id->entity_id()),
                                 payer,
                                 std::make_shared<meshpay::MeshPaymentChannel>(veva, payer, std::make_shared<SystemClock>()),
                                 std::make_shared<SystemClock>(),
                                 {}};
    const Bytes terms_bytes(terms_text.begin(), terms_text.end());
    const Bytes request(64, 0x11);
    auto unpaid = [&]() -> rt::awaitable<bool> {
      auto r = co_await veva.call(provider->node_id(), "bench.tool.free", mesh::rpc::SharedBytes::copy_of(request), {});
      co_return r.has_value();
    };
    auto paid = [&]() -> rt::awaitable<bool> {
      auto outcome = co_await flow.run(capability, terms_bytes);
      if (outcome.kind != PaymentOutcome::Kind::Paid || !outcome.proof.invocation_binding) {
        std::fprintf(stderr, "bench_paid_call: not paid: %s%s\n", outcome.reason.c_str(), outcome.error.c_str());
        co_return false;
      }
      Bytes proof(outcome.proof.quote_id.begin(), outcome.proof.quote_id.end());
      proof.insert(proof.end(), outcome.proof.invocation_binding->begin(), outcome.proof.invocation_binding->end());
      auto r = co_await veva.call(provider->node_id(), "bench.tool.paid", mesh::rpc::SharedBytes::copy_of(proof), {});
      if (!r) std::fprintf(stderr, "bench_paid_call: tool: %s\n", mesh::rpc::message(r.error()).c_str());
      co_return r.has_value();
    };
    if (growth) {
      // One real paid call gives a record of the size every paid call leaves; the state is then
      // filled with copies of it under other quote ids, payload keys and transactions, as a
      // provider that has served that many payments holds them, and paid calls are timed one
      // after another on that file.
      if (!co_await paid()) {
        rc = 1;
        co_return;
      }
      auto loaded = co_await store::load_json<EngineState>(dir.path() / "state.json");
      if (!loaded || loaded->quotes.empty()) {
        rc = 1;
        co_return;
      }
      const QuoteRecord model = loaded->quotes.begin()->second;
      for (std::size_t i = 0; i < *growth; ++i) {
        const std::string id = fmt::format("{:064x}", 0x9e3779b97f4a7c15ULL * (i + 1));
        QuoteRecord r = model;
        r.payload_hash = fmt::format("{:064x}", 0xc2b2ae3d27d4eb4fULL * (i + 1));
        loaded->consumed[r.payload_hash] = id;
        loaded->consumed_transactions[fmt::format("mock:vyx|{}", id)] = id;
        loaded->quotes.emplace(id, std::move(r));
      }
      if (!co_await store::save_bytes(dir.path() / "state.json", loaded->to_store_json())) {
        rc = 1;
        co_return;
      }
      for (int i = 0; i < 5; ++i) (void)co_await paid();
      std::vector<double> ms;
      for (int i = 0; i < kGrowthCalls; ++i) {
        const auto t = Steady::now();
        if (!co_await paid()) {
          rc = 1;
          co_return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
      }
      std::sort(ms.begin(), ms.end());
      std::error_code size_error;
      const auto state_size = std::filesystem::file_size(dir.path() / "state.json", size_error);
      std::printf("after %zu paid calls: %.2f / %.2f / %.2f ms a paid call (p10 / median / p90 of %d), state file %llu bytes\n",
                  *growth, ms[ms.size() / 10], ms[ms.size() / 2], ms[ms.size() * 9 / 10], kGrowthCalls,
                  static_cast<unsigned long long>(state_size));
      co_return;
    }
    if (!steps_only) {
      const double unpaid_rate = co_await rate(unpaid);
      const double paid_rate = co_await rate(paid);
      const double unpaid_wide = co_await rate_at_once(unpaid, kWidth);
      const double paid_wide = co_await rate_at_once(paid, kWidth);
      std::printf("unpaid tool calls: %.0f/s\npaid tool calls (quote, pay, redeem, invoke): %.0f/s\n", unpaid_rate, paid_rate);
      std::printf("%d callers at once: unpaid %.0f/s, paid %.0f/s", kWidth, unpaid_wide, paid_wide);
      if (unpaid_wide > 0 && paid_wide > 0) std::printf(" (ratio %.3f)", paid_wide / unpaid_wide);
      std::printf("\n");
      if (unpaid_rate > 0 && paid_rate > 0) {
        std::printf("ratio paid call vs unpaid call: %.3f\n", paid_rate / unpaid_rate);
        const double in_place = flush_ms(dir.path(), false), fresh = flush_ms(dir.path(), true);
        const double budget = 4 * in_place + 2 * 1000.0 / unpaid_rate, paid_ms = 1000.0 / paid_rate;
        std::printf("flush: %.3f ms in place, %.3f ms a save of a fresh file\n", in_place, fresh);
        std::printf("ratio paid call vs budget: %.2f (budget %.3f ms, paid call %.3f ms)\n", paid_ms / budget, budget, paid_ms);
      } else {
        std::printf("ratio paid call vs unpaid call: not measured\n");
        rc = 1;
      }
      co_return;
    }
    // A paid call's steps one after another, as the flow takes them, then the engine's own
    // steps without the mesh between them; the state file grows by one record a call, as in
    // the one-caller measurement.
    for (int i = 0; i < 50; ++i) (void)co_await unpaid();
    Steps steps;
    // The wire records of the quote and pay calls are some kilobytes: unpaid calls of that size
    // beside them.
    const Bytes large(3000, 0x11);
    for (int i = 0; i < kSplits && rc == 0; ++i) {
      auto t = Steady::now();
      (void)co_await unpaid();
      steps.add(8, "unpaid call", t);
      t = Steady::now();
      auto l = co_await veva.call(provider->node_id(), "bench.tool.large", mesh::rpc::SharedBytes::copy_of(large), {});
      steps.add(9, "unpaid call, 3,000 bytes each way", t);
      t = Steady::now();
      auto q = co_await flow.channel->quote(payer->entity_id(), terms.provider, capability, terms.accepts[0]);
      steps.add(10, "quote round trip, back to back", t);
      const Bytes quote_size(1000, 0x11);
      t = Steady::now();
      auto b = co_await veva.call(provider->node_id(), "bench.tool.busy", mesh::rpc::SharedBytes::copy_of(quote_size), {});
      steps.add(11, "unpaid call of a quote's size, its handler busy 170 us", t);
      if (!b) rc = 1;
      if (!l || !q) rc = 1;
    }
    for (int i = 0; i < kSplits && rc == 0; ++i) {
      auto t = Steady::now();
      auto approved = co_await flow.spend.approved_quote(capability);
      steps.add(0, "approved-quote look-up", t);
      t = Steady::now();
      auto fresh = co_await flow.channel->quote(payer->entity_id(), terms.provider, capability, terms.accepts[0]);
      steps.add(1, "quote round trip", t);
      t = Steady::now();
      auto read = fresh ? ReadQuote::from_json_bytes(*fresh) : std::unexpected(EnvelopeError{});
      steps.add(2, "quote read", t);
      if (!approved || !read) {
        rc = 1;
        break;
      }
      t = Steady::now();
      const PaymentQuote* quote = &read->quote();
      auto reserved = co_await flow.spend.check_and_reserve(*quote, flow.registry, flow.clock->now_ns());
      steps.add(3, "reservation", t);
      t = Steady::now();
      auto payload = co_await flow.author_payload(*quote);
      steps.add(4, "payload", t);
      t = Steady::now();
      const auto signed_binding = payer->sign(engine::invocation_binding_transcript(quote->quote_id, "echo"));
      const Bytes binding(signed_binding.begin(), signed_binding.end());
      steps.add(5, "binding", t);
      if (!reserved || !payload) {
        rc = 1;
        break;
      }
      t = Steady::now();
      auto answer = co_await flow.channel->pay_read(*read, *payload);
      steps.add(6, "pay round trip", t);
      Bytes proof(quote->quote_id.begin(), quote->quote_id.end());
      proof.insert(proof.end(), binding.begin(), binding.end());
      t = Steady::now();
      auto r = co_await veva.call(provider->node_id(), "bench.tool.paid", mesh::rpc::SharedBytes::copy_of(proof), {});
      steps.add(7, "tool call with redeem", t);
      if (!answer || answer->kind != PayResponse::Kind::Served || !r) rc = 1;
    }
    Steps alone;
    const auto direct_provider = std::make_shared<InProcessProvider>(engine, prices);
    const InProcessProvider& direct = *direct_provider;
    // The quote call's work at each end without the mesh: the caller's signed request and its
    // wire text, the provider's quote service, the caller's read of the answer.
    PaymentServices services(direct_provider, engine);
    const meshpay::MeshPaymentChannel channel(veva, payer, std::make_shared<SystemClock>());
    for (int i = 0; i < kSplits && rc == 0; ++i) {
      auto t = Steady::now();
      auto signed_request = channel.signed_request(payer->entity_id(), terms.provider, capability, terms.accepts[0].bytes());
      if (!signed_request) {
        rc = 1;
        break;
      }
      const QuoteWireRequest wire{core::to_base64(as_bytes(*signed_request)), core::to_base64(terms.accepts[0].bytes())};
      const std::string wire_text = wire.to_json();
      alone.add(2, "quote request", t);
      t = Steady::now();
      auto served = co_await services.quote_handler(*QuoteWireRequest::from_json(wire_text));
      alone.add(3, "quote service", t);
      if (!served) {
        rc = 1;
        break;
      }
      t = Steady::now();
      auto back = QuoteWireResponse::from_json(served->to_json());
      const bool read_back = back && core::from_base64(back->quote_b64).has_value();
      alone.add(4, "quote answer read", t);
      if (!read_back) rc = 1;
    }
    for (int i = 0; i < kSplits && rc == 0; ++i) {
      auto fresh = direct.quote_now(payer->entity_id(), capability, terms.accepts[0]);
      auto quote = fresh ? PaymentQuote::from_json_bytes(*fresh) : std::unexpected(EnvelopeError{});
      if (!quote) {
        rc = 1;
        break;
      }
      auto payload = co_await flow.author_payload(*quote);
      const auto signed_binding = payer->sign(engine::invocation_binding_transcript(quote->quote_id, "echo"));
      const Bytes binding(signed_binding.begin(), signed_binding.end());
      if (!payload) {
        rc = 1;
        break;
      }
      auto t = Steady::now();
      auto decision = co_await engine->accept_payment(*quote, *payload, VerificationTier::observed(), flow.clock->now_ns());
      alone.add(0, "engine accept_payment", t);
      t = Steady::now();
      auto redeemed = co_await engine->redeem_for_invocation("echo", quote->quote_id, binding);
      alone.add(1, "engine redeem", t);
      if (!decision || decision->kind != PaymentDecision::Kind::Served || !redeemed || !redeemed->redeemed()) rc = 1;
    }
    if (rc != 0) {
      std::fprintf(stderr, "bench_paid_call: a paid call taken step by step failed\n");
      co_return;
    }
    std::error_code size_error;
    const auto state_size = std::filesystem::file_size(dir.path() / "state.json", size_error);

    steps.print("a paid call's steps");
    alone.print("the engine alone");
    std::printf("state file at the end: %llu bytes\n", static_cast<unsigned long long>(state_size));
  }());
  for (auto& n : {caller, provider}) (void)rt::block_on(runtime, n->shutdown());
  return rc;
}
