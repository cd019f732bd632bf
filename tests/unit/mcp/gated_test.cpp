// Gated invocation against a scripted gateway: what is decided before anything is sent.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <fstream>
#include <functional>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mcp/gated.h"
#include "mcp/payment_gate.h"
#include "payments/engine/engine.h"
#include "payments/facilitator.h"
#include "payments/provider/provider.h"
#include "payments/terms.h"
#include "support/self_exec.h"
#include "support/temp_dir.h"

namespace vyx::mcp {
namespace {

using K = GatedOutcome::Kind;

std::string slurp_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct ScriptedGateway {
  CapabilityDetail detail{CapabilityId("7", "t"), "t", "mcp_bridge", "none", "provider_local", "0", {}, {},
                          boost::json::object(), {}};
  std::optional<GatewayError> describe_error;
  int invoked = 0;
  bool last_send_once = false;
  std::optional<PaymentProof> last_proof;
  std::vector<std::string> presented;     // the quote id of each call, in order
  std::deque<GatewayError> invoke_errors;  // how the next calls fail, in order
  std::function<void()> on_invoke;         // run as a call is about to be sent

  rt::awaitable<std::expected<CapabilityDetail, GatewayError>> describe(CapabilityId) {
    if (describe_error) co_return std::unexpected(*describe_error);
    co_return detail;
  }
  rt::awaitable<std::expected<CallToolResult, GatewayError>> invoke(CapabilityId, boost::json::value,
                                                                    std::optional<PaymentProof> proof, bool send_once) {
    if (on_invoke) on_invoke();
    ++invoked;
    last_send_once = send_once;
    if (proof) presented.push_back(proof->quote_id);
    last_proof = std::move(proof);
    if (!invoke_errors.empty()) {
      GatewayError e = std::move(invoke_errors.front());
      invoke_errors.pop_front();
      co_return std::unexpected(std::move(e));
    }
    co_return CallToolResult::text_ok("done");
  }
};

class ScriptedFlow : public PaymentFlow {
 public:
  std::optional<PaymentFlowError> fail;
  int paid = 0;
  bool numbered = false;  // quote ids "q1", "q2", ... instead of `quote`
  std::string quote = "q";
  rt::awaitable<std::expected<PaymentProof, PaymentFlowError>> pay(CapabilityId, std::string) override {
    if (fail) co_return std::unexpected(*fail);
    ++paid;
    co_return PaymentProof{numbered ? "q" + std::to_string(paid) : quote, std::nullopt};
  }
};

// Keeps proofs as the caller's flow does, in memory or also in a file.
class KeepingFlow final : public ScriptedFlow {
 public:
  explicit KeepingFlow(std::optional<std::filesystem::path> file = std::nullopt) : kept(nullptr, std::move(file)) {}
  CallerFlowPayment kept;
  void keep_unserved(const CapabilityId& id, PaymentProof proof) override { kept.keep_unserved(id, std::move(proof)); }
  rt::awaitable<std::optional<PaymentProof>> take_unserved(const CapabilityId& id) override {
    return kept.take_unserved(id);
  }
  rt::awaitable<void> note_paid(const CapabilityId& id, const PaymentProof& proof) override {
    return kept.note_paid(id, proof);
  }
  rt::awaitable<void> note_used(const CapabilityId& id, const PaymentProof& proof) override {
    return kept.note_used(id, proof);
  }
};

GatewayError redeem_refused(std::string reason) {
  FailureSchematic s;
  s.reason = std::move(reason);
  return GatewayError::denied("payment refused", std::move(s));
}

// The provider ran the call and could not send its answer, past the reply's limit.
GatewayError undelivered() {
  auto e = GatewayError::other("provider error 0x0006: response length 5242935 exceeds limit 4194304 for body");
  e.undelivered = true;
  return e;
}

struct Gated : ::testing::Test {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "gated-test"});
  ScriptedGateway gw;
  sdk::consent::ConsentPolicy consent;
  const CapabilityId id{"7", "t"};

  GatedOutcome run(boost::json::value args, std::shared_ptr<PaymentFlow> flow = nullptr,
                   const sdk::pins::PinStore* pins = nullptr) {
    return rt::block_on(runtime, gated_invoke(gw, consent, pins, std::move(flow), id, std::move(args)));
  }
};

TEST(Validation, SchemaSubset) {
  auto v = [](std::string_view schema, std::string_view args) -> std::string {
    auto e = validation::validate_arguments(boost::json::parse(schema), boost::json::parse(args));
    return e ? e->display() : "";
  };
  const std::string path = R"({"type":"object","required":["path"]})";
  EXPECT_EQ(v(path, "{}"), "invalid argument `path`: missing required field `path`");
  EXPECT_EQ(v(path, "[]"), "invalid arguments: arguments must be a JSON object");
  const std::string n = R"({"properties":{"n":{"type":"integer"}}})";
  EXPECT_EQ(v(n, R"({"n":1})"), "");
  EXPECT_EQ(v(n, R"({"n":-1})"), "");
  EXPECT_EQ(v(n, R"({"n":1.5})"), "invalid argument `n`: field `n` must be of type `integer`, got number");
  EXPECT_EQ(v(n, R"({"n":"1"})"), "invalid argument `n`: field `n` must be of type `integer`, got string");
  const std::string sv = R"({"properties":{"v":{"type":["string","null"]}}})";
  EXPECT_EQ(v(sv, R"({"v":null})"), "");
  EXPECT_EQ(v(sv, R"({"v":3})"), "invalid argument `v`: field `v` must be of type `string` or `null`, got number");
  EXPECT_EQ(v(R"({"properties":{"x":{"type":"weird"},"y":{"type":[1,"string"]}}})", R"({"x":1,"y":2})"), "");
  EXPECT_EQ(v(R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}}})", R"({"a":1,"b":2})"),
            "invalid argument `a`: field `a` must be of type `string`, got number");
  EXPECT_EQ(v(R"({"type":"string"})", "[]"), "");
  EXPECT_EQ(v("{}", "5"), "");
  EXPECT_EQ(validation::describe_type_decl(boost::json::parse("3")), "the declared type");
}

TEST(Validation, IntegersMustFitSixtyFourBits) {
  // The reader's own number kinds decide: 2.0, 1e3 and 2^64 are not integers.
  const auto parse = [](std::string_view text) {
    auto doc = core::json::Document::parse(text);
    return *core::json::to_boost(doc->root());
  };
  EXPECT_TRUE(validation::json_type_is("integer", parse("18446744073709551615")));
  EXPECT_TRUE(validation::json_type_is("integer", parse("-9223372036854775808")));
  for (std::string_view no : {"2.0", "1e3", "18446744073709551616", "-9223372036854775809"}) {
    EXPECT_FALSE(validation::json_type_is("integer", parse(no))) << no;
  }
}

TEST_F(Gated, OrderOfTheGates) {
  gw.detail.input_schema = boost::json::parse(R"({"type":"object","required":["q"]})");
  // Bad arguments are reported before missing consent.
  EXPECT_EQ(run(boost::json::object()).kind, K::InvalidArguments);
  auto no_consent = run(boost::json::parse(R"({"q":1})"));
  EXPECT_EQ(no_consent.kind, K::RequiresApproval);
  EXPECT_EQ(*no_consent.cap_id, id);
  EXPECT_EQ(gw.invoked, 0);

  // A pin store approval counts as consent.
  test::TempDir dir;
  sdk::pins::PinStore pins(dir.path() / "mcp-pins.json");
  pins.approve(id);
  auto invoked = run(boost::json::parse(R"({"q":1})"), nullptr, &pins);
  EXPECT_EQ(invoked.kind, K::Invoked);
  EXPECT_FALSE(gw.last_send_once);  // free, no proof, credential status "none"

  consent.allow(id);
  gw.detail.credential_status = "credentialed";
  EXPECT_EQ(run(boost::json::parse(R"({"q":1})")).kind, K::Invoked);
  EXPECT_TRUE(gw.last_send_once);

  gw.describe_error = GatewayError::not_found("7/t");
  auto missing = run(boost::json::object());
  EXPECT_EQ(missing.kind, K::Gateway);
  EXPECT_EQ(missing.error->kind, GatewayError::Kind::NotFound);
}

TEST_F(Gated, PaymentOutcomes) {
  consent.pin(id);
  gw.detail.pricing_terms = R"({"price":"1"})";
  auto no_flow = run(boost::json::object());
  ASSERT_EQ(no_flow.kind, K::Gateway);
  EXPECT_EQ(no_flow.error->message(),
            "capability `7/t` is paid but this caller has no payment flow configured (fail-closed: paid capabilities "
            "never serve unpaid)");
  EXPECT_FALSE(no_flow.error->schematic);

  auto flow = std::make_shared<ScriptedFlow>();
  struct Case {
    PaymentFlowError error;
    K kind;
    std::string message;
  } cases[] = {
      {{PaymentFlowError::Kind::Unavailable, "m", true, {}}, K::Gateway,
       "transport error: payment flow unavailable (retryable=true): m"},
      {{PaymentFlowError::Kind::Refused, "m", false, {}}, K::Gateway, "m"},
      {{PaymentFlowError::Kind::ApprovalRequired, "", false, std::string("held-quote")}, K::RequiresPaymentApproval, ""},
  };
  for (const auto& c : cases) {
    flow->fail = c.error;
    auto out = run(boost::json::object(), flow);
    EXPECT_EQ(out.kind, c.kind);
    if (out.error) {
      EXPECT_EQ(out.error->message(), c.message);
    }
    if (c.kind == K::RequiresPaymentApproval) {
      EXPECT_EQ(std::any_cast<std::string>(out.payment_approval), "held-quote");
    }
  }
  EXPECT_EQ(gw.invoked, 0);
  flow->fail.reset();
  EXPECT_EQ(run(boost::json::object(), flow).kind, K::Invoked);
  EXPECT_TRUE(gw.last_send_once);
  EXPECT_EQ(gw.last_proof->quote_id, "q");
}

// A paid call that failed on the way presents its proof again rather than paying twice; a kept
// proof the provider refuses as spent is paid afresh within the same call, any other refusal
// stands.
// With the proofs in a file, the same holds for a caller started anew before every call.
TEST_F(Gated, AProofWhoseCallFailedOnTheWayGoesAgainBeforeAnotherPayment) {
 for (const bool restarted : {false, true}) {
  SCOPED_TRACE(restarted ? "started anew before each call, proofs in a file" : "one process, proofs in memory");
  vyx::test::TempDir dir("vyx-gated");
  const auto file = dir.path() / "policy.json.proofs";
  consent.pin(id);
  gw.detail.pricing_terms = R"({"price":"1"})";
  auto flow = std::make_shared<KeepingFlow>(restarted ? std::optional(file) : std::nullopt);
  flow->numbered = true;
  struct Step {
    std::vector<GatewayError> failures;  // of this run's calls, in order
    K kind;
    int paid;                            // payments so far
    std::vector<std::string> presented;  // by this run's calls
  } steps[] = {
      {{GatewayError::transport("provider gone")}, K::Gateway, 1, {"q1"}},
      {{}, K::Invoked, 1, {"q1"}},  // served on the first payment
      {{GatewayError::other("provider error 0x0006: handler panicked")}, K::Gateway, 2, {"q2"}},
      {{}, K::Invoked, 3, {"q3"}},  // a failure that is no transport one keeps nothing
      {{undelivered()}, K::Gateway, 4, {"q4"}},  // ... but one whose answer could not be sent does
      {{undelivered()}, K::Gateway, 4, {"q4"}},
      {{}, K::Invoked, 4, {"q4"}},
      {{GatewayError::transport("provider gone")}, K::Gateway, 5, {"q5"}},
      {{redeem_refused("already_redeemed")}, K::Invoked, 6, {"q5", "q6"}},
      {{GatewayError::transport("provider gone")}, K::Gateway, 7, {"q7"}},
      {{redeem_refused("unknown_quote"), GatewayError::transport("gone again")}, K::Gateway, 8, {"q7", "q8"}},
      {{redeem_refused("wrong_tool_binding")}, K::Gateway, 8, {"q8"}},  // kept from the run before
      {{}, K::Invoked, 9, {"q9"}},
      // A provider of an older build keeps the quote spent: the kept proof is refused as
      // redeemed, and the call pays afresh.
      {{undelivered()}, K::Gateway, 10, {"q10"}},
      {{redeem_refused("already_redeemed")}, K::Invoked, 11, {"q10", "q11"}},
      // A payment whose settle answer the provider lost fails on the way and is kept. Its
      // quote found unable to pay (frozen there, nothing serves against it), the next call
      // pays afresh; the provider unable to answer for it yet, it stays kept and nothing is
      // paid; a quote pending settlement confidence is not kept.
      {{GatewayError::transport("settlement outcome unknown")}, K::Gateway, 12, {"q12"}},
      {{redeem_refused("quote_frozen")}, K::Invoked, 13, {"q12", "q13"}},
      {{GatewayError::transport("settlement outcome unknown")}, K::Gateway, 14, {"q14"}},
      {{redeem_refused("engine_unavailable")}, K::Gateway, 14, {"q14"}},
      {{redeem_refused("engine_unavailable")}, K::Gateway, 14, {"q14"}},
      {{}, K::Invoked, 14, {"q14"}},
      {{GatewayError::transport("confidence pending")}, K::Gateway, 15, {"q15"}},
      {{redeem_refused("settlement_pending")}, K::Gateway, 15, {"q15"}},
      {{}, K::Invoked, 16, {"q16"}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    gw.invoke_errors.assign(step.failures.begin(), step.failures.end());
    gw.presented.clear();
    if (restarted) {
      const int paid = flow->paid;
      flow = std::make_shared<KeepingFlow>(file);  // nothing of the last one's memory
      flow->numbered = true;
      flow->paid = paid;
    }
    auto out = run(boost::json::object(), flow);
    EXPECT_EQ(out.kind, step.kind) << "step " << i;
    EXPECT_EQ(flow->paid, step.paid) << "step " << i;
    EXPECT_EQ(gw.presented, step.presented) << "step " << i;
  }
  if (restarted) {
    EXPECT_EQ(slurp_text(file), R"({"proofs":[]})");  // every proof used
  }
 }
}

// The killed caller of the test below: this program started again (see support/self_exec.h).
// <proofs file> <quote>: pays with <quote> and dies as its call is about to be sent.
struct GatedChild : Gated {};
TEST_F(GatedChild, DiesAsItsCallGoesOut) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the gated tests";
  consent.pin(id);
  gw.detail.pricing_terms = R"({"price":"1"})";
  gw.on_invoke = [] { ::kill(::getpid(), SIGKILL); };
  auto flow = std::make_shared<KeepingFlow>(args->at(0));
  flow->quote = args->at(1);
  (void)run(boost::json::object(), flow);
  ::_exit(3);
}

// A caller killed after its payment, before its call went out: started again on the same
// file, it presents that proof and pays nothing (killed again while presenting it, it still
// has it); once its call ran the proof is gone from the file and the next call pays. Two
// calls of one process never present one kept proof at once.
TEST_F(Gated, ACallerKilledBetweenItsPaymentAndItsCallPresentsTheProofWhenStartedAgain) {
  vyx::test::TempDir dir("vyx-gated");
  const auto file = dir.path() / "policy.json.proofs";
  consent.pin(id);
  gw.detail.pricing_terms = R"({"price":"1"})";
  for (const char* quote : {"first", "never paid"}) {
    // The call is about to be sent: the process dies there.
    const pid_t pid = vyx::test::spawn_self("GatedChild.DiesAsItsCallGoesOut", {file.string(), quote});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  auto flow = std::make_shared<KeepingFlow>(file);
  EXPECT_EQ(run(boost::json::object(), flow).kind, GatedOutcome::Kind::Invoked);
  EXPECT_EQ(flow->paid, 0);
  EXPECT_EQ(run(boost::json::object(), flow).kind, GatedOutcome::Kind::Invoked);
  EXPECT_EQ(flow->paid, 1);
  EXPECT_EQ(gw.presented, (std::vector<std::string>{"first", "q"}));
  EXPECT_EQ(slurp_text(file), R"({"proofs":[]})");

  // One proof in the file, two takers in one process: one has it, the other finds none.
  auto one = std::make_shared<KeepingFlow>(file);
  rt::block_on(runtime, one->note_paid(id, PaymentProof{"only", std::nullopt}));
  auto other = std::make_shared<KeepingFlow>(file);
  auto a = rt::block_on(runtime, other->take_unserved(id));
  auto b = rt::block_on(runtime, other->take_unserved(id));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->quote_id, "only");
  EXPECT_FALSE(b);
  // A file that is not ours to read pays as before, and is left as it is.
  { std::ofstream(file, std::ios::trunc) << "not json"; }
  EXPECT_FALSE(rt::block_on(runtime, KeepingFlow(file).take_unserved(id)));
  EXPECT_EQ(slurp_text(file), "not json");
}

TEST(CallerFlowPayment, KeepsTheLatestProofOfEachCapabilityWithinItsBound) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "kept-test"});
  auto take = [&](CallerFlowPayment& f, const CapabilityId& c) { return rt::block_on(runtime, f.take_unserved(c)); };
  CallerFlowPayment flow(nullptr);
  const CapabilityId a("7", "a"), b("7", "b");
  EXPECT_FALSE(take(flow, a));
  flow.keep_unserved(a, PaymentProof{"a1", std::nullopt});
  flow.keep_unserved(a, PaymentProof{"a2", std::nullopt});
  flow.keep_unserved(b, PaymentProof{"b1", std::nullopt});
  EXPECT_EQ(take(flow, a)->quote_id, "a2");
  EXPECT_FALSE(take(flow, a));
  for (std::size_t i = 0; i < CallerFlowPayment::kMaxUnserved; ++i) {
    flow.keep_unserved(CapabilityId("8", std::to_string(i)), PaymentProof{"x", std::nullopt});
  }
  EXPECT_FALSE(take(flow, b));  // the oldest went first
  EXPECT_TRUE(take(flow, CapabilityId("8", "0")));

  // The file keeps as many, the oldest dropped first, and the binding as it was.
  vyx::test::TempDir dir("vyx-kept");
  const auto file = dir.path() / "p.json.proofs";
  CallerFlowPayment filed(nullptr, file);
  payments::Signature binding{};
  binding.fill(0xab);
  rt::block_on(runtime, filed.note_paid(a, PaymentProof{"bound", binding}));
  for (std::size_t i = 1; i < CallerFlowPayment::kMaxUnserved; ++i) {
    rt::block_on(runtime, filed.note_paid(CapabilityId("8", std::to_string(i)), PaymentProof{std::to_string(i), std::nullopt}));
  }
  CallerFlowPayment again(nullptr, file);
  auto bound = take(again, a);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->invocation_binding, binding);
  rt::block_on(runtime, filed.note_paid(b, PaymentProof{"b", std::nullopt}));
  CallerFlowPayment third(nullptr, file);
  EXPECT_FALSE(take(third, a));  // the oldest went first
  EXPECT_TRUE(take(third, b));
  EXPECT_TRUE(take(third, CapabilityId("8", "1")));
}

// The real flow against a real engine, its payer killed once the provider has settled the
// payment and before the answer arrives: the proof was in the file before the payment went,
// so the payer started again presents it, and it redeems the paid quote for the tool.
TEST(CallerFlowPayment, APayerKilledWhileItsPaymentSettlesHasTheProofWhenStartedAgain) {
  using namespace payments;
  vyx::test::TempDir dir("vyx-kept-pay");
  const auto provider = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
  const auto payer = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
  auto engine_at = [&] {
    PaymentEngineConfig config;
    config.identity = provider;
    config.facilitator = std::make_shared<MockFacilitator>();
    config.registry = registry::default_registry_v1(provider->entity_id());
    config.state_path = dir.path() / "state.json";
    config.require_invocation_binding = true;
    return std::shared_ptr<const PaymentEngine>(*PaymentEngine::create(std::move(config)));
  };
  constexpr std::string_view kMockEntry =
      R"({"scheme":"mock","network":"mock:vyx","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})";
  const std::string capability = "7/echo";
  const std::string terms = *author_pricing_terms(provider->entity_id(), capability, fmt::format("[{}]", kMockEntry), false);
  const auto policy = dir.path() / "policy.json";

  // The provider's answer to the payment never reaches the payer: it dies first.
  struct DiesAfterPay final : ProviderChannel {
    std::shared_ptr<const ProviderChannel> inner;
    rt::awaitable<ChannelResult<Bytes>> quote(EntityId caller, EntityId p, std::string cap, RequirementsCarry r) const override {
      return inner->quote(caller, p, std::move(cap), std::move(r));
    }
    rt::awaitable<ChannelResult<PayResponse>> pay(Bytes quote, PayloadCarry payload) const override {
      auto paying = inner->pay(std::move(quote), std::move(payload));
      auto answer = co_await std::move(paying);
      ::kill(::getpid(), SIGKILL);
      co_return answer;
    }
  };
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto child = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "payer"});
    auto prices = std::make_shared<PriceBook>();
    prices->announce("echo", {PricingTerms::read(terms)->accepts[0].bytes()});
    auto channel = std::make_shared<DiesAfterPay>();
    channel->inner = std::make_shared<InProcessProvider>(engine_at(), prices);
    auto flow = std::make_shared<const CallerPaymentFlow>(CallerPaymentFlow{
        SpendPolicyEngine(policy, SpendProfile::DevTest, true), registry::default_registry_v1(provider->entity_id()),
        payer, channel, std::make_shared<SystemClock>(), {}});
    CallerFlowPayment paying(flow);
    (void)rt::block_on(*child, paying.pay(CapabilityId("7", "echo"), terms));
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "restarted"});
  auto flow = std::make_shared<const CallerPaymentFlow>(CallerPaymentFlow{
      SpendPolicyEngine(policy, SpendProfile::DevTest, true), registry::default_registry_v1(provider->entity_id()), payer,
      std::make_shared<InProcessProvider>(engine_at(), std::make_shared<PriceBook>()), std::make_shared<SystemClock>(), {}});
  CallerFlowPayment restarted(flow);
  EXPECT_EQ(restarted.proofs_path(), dir.path() / "policy.json.proofs");
  auto kept = rt::block_on(runtime, restarted.take_unserved(CapabilityId("7", "echo")));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->invocation_binding);
  auto redeemed = rt::block_on(runtime, engine_at()->redeem_for_invocation("echo", kept->quote_id, Bytes(kept->invocation_binding->begin(), kept->invocation_binding->end())));
  ASSERT_TRUE(redeemed);
  EXPECT_TRUE(redeemed->redeemed()) << redeemed->denied->message();
  rt::block_on(runtime, restarted.note_used(CapabilityId("7", "echo"), *kept));
  EXPECT_FALSE(rt::block_on(runtime, CallerFlowPayment(flow).take_unserved(CapabilityId("7", "echo"))));
}

}  // namespace
}  // namespace vyx::mcp
