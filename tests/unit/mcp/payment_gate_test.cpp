// The provider's gate in front of priced tools over a real engine state file: the refusal
// record of each reason, the message cut, fail-closed on an unusable state, and the caller's
// payment flow seen through the MCP adapter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "mcp/payment_gate.h"
#include "unit/payments/engine_fixtures.h"

namespace vyx::payments {
namespace {

using mcp::EnginePaymentAdmission;
using mcp::kSchematicMessageMax;

namespace fs = std::filesystem;
using namespace test;

// Binary mode keeps the comparisons of the state file byte for byte. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream truncates the file, then flushes and closes it at the end of the statement,
// so an engine made next sees the whole text.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Gives each test a state file holding one quote that is already paid. Tests alter that record
// with edit_record and present it with redeem; since redeem builds a new engine over path_ each
// time, what one call leaves for the next passes through the file.
class Gate : public ::testing::Test {
 protected:
  // The payment goes through a real engine, so the baseline is a record in the form the engine
  // itself writes. A fatal failure here keeps the test body from running on a missing record.
  void SetUp() override {
    auto engine = make_engine(std::make_shared<MockFacilitator>(), path_, nullptr, /*require_binding=*/true);
    auto paid = rt::block_on(runtime_, engine->accept_payment(quote_, mock_payload(), VerificationTier::observed(), kNowNs));
    ASSERT_TRUE(paid && paid->kind == PaymentDecision::Kind::Served);
    paid_state_ = read_file(path_);
  }
  // The paid record with `edit` applied, written back.
  void edit_record(const std::function<void(QuoteRecord&)>& edit) {
    // Starts from the saved text and not from the file, so a call also discards earlier edits and
    // redemptions. An edit that does nothing therefore restores the paid record.
    auto s = *EngineState::from_store_json(paid_state_);
    edit(s.quotes.at(quote_.quote_id));
    write_file(path_, s.to_store_json());
  }
  // Signs the quote id together with the tool, as the paying caller would. Passing another tool's
  // name yields a genuine signature that must not verify for this one.
  Bytes binding(std::string_view tool) const {
    auto sig = caller_key().sign(engine::invocation_binding_transcript(quote_.quote_id, tool));
    return Bytes(sig.begin(), sig.end());
  }
  std::expected<void, mcp::PaymentRefusal> redeem(std::string tool, std::string quote_id, std::optional<Bytes> b,
                                                  bool require_binding = true) {
    // A fresh engine keeps nothing in memory from earlier calls, so a second redeem is refused on
    // the strength of the stored record alone.
    EnginePaymentAdmission gate(make_engine(std::make_shared<MockFacilitator>(), path_, nullptr, require_binding));
    return rt::block_on(runtime_, gate.redeem(std::move(tool), std::move(quote_id), std::move(b)));
  }

  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 1, .thread_name = "gate-test"});
  vyx::test::TempDir dir_{"vyx-gate"};
  // Built from dir_, which must stay declared before it because members are initialized in
  // declaration order.
  fs::path path_ = dir_.path() / "engine" / "state.json";
  // Its capability is "svc/echo", which is why "echo" is the tool that serves in these tests.
  PaymentQuote quote_ = signed_quote(*registry::default_registry_v1(provider_key().entity_id()).reference());
  // The state file's text just after payment, used as the baseline by edit_record and by
  // comparisons of the file.
  std::string paid_state_;
};

TEST_F(Gate, EachRefusalCarriesItsRecordAndLeavesTheStateAlone) {
  struct Case {
    std::string name;
    std::function<void(QuoteRecord&)> edit;
    std::string tool;
    // When false, the call presents the id "q-none", which has no record.
    bool known_quote;
    std::optional<Bytes> binding;
    std::string reason;
    std::string recovery;  // the "recovery" member, then "handler_executed", "funds_moved", "prior_payment"
    std::string message;   // the schematic's
  };
  auto none = [](QuoteRecord&) {};
  // These are made with the caller's own key, so a refusal of for_other shows that the tool is
  // part of what was signed.
  const Bytes for_echo = binding("echo"), for_other = binding("other"), for_search = binding("search");
  // The shared tail of the refusals that say nothing about whether money moved.
  const std::string own = R"("handler_executed":false,"funds_moved":"unknown","prior_payment":"unknown")";
  // The rows also show which check comes first. Both unbilled rows reset billing and differ in
  // chain: cleared, the quote is not_settled and nothing moved; kept, it is settlement_pending
  // with a prior payment. The "other tool" row carries a valid signature for "search", so it gets
  // past the signature check and fails on the capability.
  const std::vector<Case> cases = {
      {"no binding", none, "echo", true, std::nullopt, "binding_required",
       R"({"class":"caller_configuration_error","actor":"caller_operator","safe_to_retry":false,"safe_to_requote":false,"next_action":"fix_payment_client"},)" + own,
       "this provider requires the invocation binding \u2014 no possession proof was presented"},
      // No record: the binding's length is not looked at.
      {"unknown quote", none, "echo", false, Bytes(63, 1), "unknown_quote",
       R"({"class":"new_quote_required","actor":"caller_agent","safe_to_retry":false,"safe_to_requote":true,"next_action":"request_new_quote"},"handler_executed":false,"funds_moved":"no","prior_payment":"none")",
       "unknown quote \u2014 no payment exists for this invocation"},
      {"63-byte binding", none, "echo", true, Bytes(63, 1), "binding_malformed",
       R"({"class":"caller_configuration_error","actor":"caller_operator","safe_to_retry":false,"safe_to_requote":false,"next_action":"fix_payment_client"},)" + own,
       "invocation binding is not a 64-byte signature"},
      {"65-byte binding", none, "echo", true, Bytes(65, 1), "binding_malformed",
       R"({"class":"caller_configuration_error","actor":"caller_operator","safe_to_retry":false,"safe_to_requote":false,"next_action":"fix_payment_client"},)" + own,
       "invocation binding is not a 64-byte signature"},
      {"payer corrupt", [](QuoteRecord& r) { r.caller_hex = "abcd"; }, "echo", true, for_echo, "payer_record_corrupt",
       R"({"class":"provider_configuration_error","actor":"provider_operator","safe_to_retry":false,"safe_to_requote":false,"next_action":"contact_provider_operator"},)" + own,
       "payer identity corrupt in record"},
      // A binding over another tool, or over this tool by the wrong key.
      {"binding for another tool", none, "echo", true, for_other, "binding_rejected",
       R"({"class":"security_violation","actor":"caller_operator","safe_to_retry":false,"safe_to_requote":false},)" + own,
       "invocation binding signature does not verify against the paying identity"},
      {"frozen", [](QuoteRecord& r) { r.frozen = "verification invalidated"; }, "echo", true, for_echo, "quote_frozen",
       R"({"class":"non_recoverable","actor":"caller_operator","safe_to_retry":false,"safe_to_requote":false},)" + own,
       "quote is frozen \u2014 nothing serves against it"},
      {"not settled", [](QuoteRecord& r) { r.billing.reset(), r.chain.clear(); }, "echo", true, for_echo, "not_settled",
       R"({"class":"payment_required","actor":"caller_agent","safe_to_retry":true,"safe_to_requote":true,"next_action":"complete_payment"},"handler_executed":false,"funds_moved":"no","prior_payment":"none")",
       "quote is not settled/billed \u2014 the payment never completed"},
      {"settlement pending", [](QuoteRecord& r) { r.billing.reset(); }, "echo", true, for_echo, "settlement_pending",
       R"({"class":"automatic_retry","actor":"caller_agent","safe_to_retry":true,"safe_to_requote":true,"next_action":"retry_after_reverification"},"handler_executed":false,"funds_moved":"unknown","prior_payment":"pending")",
       "quote settlement is recorded but not yet billed \u2014 awaiting verification confidence"},
      // A quote bought for one tool presented to another, with a binding good for that one.
      {"other tool", none, "search", true, for_search, "wrong_tool_binding",
       R"({"class":"security_violation","actor":"caller_operator","safe_to_retry":false,"safe_to_requote":false},)" + own,
       "quote is bound to capability `svc/echo`, not to tool `search`"},
      {"redeemed", [](QuoteRecord& r) { r.redeemed = true; }, "echo", true, for_echo, "already_redeemed",
       R"({"class":"new_quote_required","actor":"caller_agent","safe_to_retry":false,"safe_to_requote":true,"next_action":"request_new_quote"},"handler_executed":false,"funds_moved":"yes","prior_payment":"consumed")",
       "quote already redeemed \u2014 one payment, one serve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_record(c.edit);
    // Taken after the edit, so the comparison at the end of the turn sees only what the refusal
    // itself might write.
    const std::string before = read_file(path_);
    const std::string quote_id = c.known_quote ? quote_.quote_id : "q-none";
    auto refused = redeem(c.tool, quote_id, c.binding);
    ASSERT_FALSE(refused);
    // Derived from the expected recovery, which makes the record's top-level flag and its
    // safe_to_retry agree in each row.
    const bool retryable = c.recovery.find(R"("safe_to_retry":true)") != std::string::npos;
    // Compares the complete text, so the order of the members and their presence are fixed too,
    // including that security_violation and non_recoverable carry no next_action.
    EXPECT_EQ(*refused.error().schematic.to_json(),
              R"({"object":"vyx.payment.failure@1","code":"payment","stage":"redeem","reason":")" + c.reason +
                  R"(","message":")" + c.message + R"(","retryable":)" + (retryable ? "true" : "false") +
                  R"(,"recovery":)" + c.recovery + R"(,"quote_id":")" + quote_id + R"(","tool_id":")" + c.tool + R"("})");
    EXPECT_EQ(read_file(path_), before);
  }
  // The frozen refusal's own text names why.
  edit_record([](QuoteRecord& r) { r.frozen = "verification invalidated"; });
  // The reason for freezing appears in the error's message, while the record in the table above
  // has the general wording without it.
  EXPECT_EQ(redeem("echo", quote_.quote_id, binding("echo")).error().message,
            "quote is frozen (verification invalidated) \u2014 nothing serves against it");
}

TEST_F(Gate, AQuoteServesOnceForItsTool) {
  // Capability "<node>/<tool>" binds the tool; "a/b/c" binds "b/c"; without "/" the whole text.
  const std::pair<std::string, std::string> bound[] = {{"4660/search", "search"}, {"a/b/c", "b/c"}, {"echo", "echo"}};
  for (const auto& [capability, tool] : bound) {
    SCOPED_TRACE(capability);
    // Also clears the redemption left by the previous turn, without which the next redeem would be
    // refused.
    edit_record([&](QuoteRecord& r) { r.capability = capability; });
    ASSERT_TRUE(redeem(tool, quote_.quote_id, binding(tool)));
    // The first redeem has marked the record in the file, and that alone stops this second engine.
    EXPECT_EQ(redeem(tool, quote_.quote_id, binding(tool)).error().schematic.reason, "already_redeemed");
  }
  // Without a required binding, a billed quote for the right tool serves with none.
  edit_record([](QuoteRecord&) {});
  // The edit that does nothing has put back capability "svc/echo" and an unredeemed record after
  // the loop's last turn.
  EXPECT_TRUE(redeem("echo", quote_.quote_id, std::nullopt, /*require_binding=*/false));
}

// A quote given back (its call's answer could not be sent) serves once more, for its own tool
// only; one never redeemed, frozen since, or given back already is left as it is.
TEST_F(Gate, AQuoteGivenBackServesTheNextCall) {
  EnginePaymentAdmission gate(make_engine(std::make_shared<MockFacilitator>(), path_, nullptr, true));
  // A second engine over the same file, called directly because its result tells whether something
  // was given back.
  auto engine = make_engine(std::make_shared<MockFacilitator>(), path_, nullptr, true);
  auto give_back = [&](std::string tool) {
    // The dereference expects the call itself to succeed; the bool inside says whether a
    // redemption was undone.
    return *rt::block_on(runtime_, engine->give_back_redemption(std::move(tool), quote_.quote_id));
  };
  EXPECT_FALSE(give_back("echo"));  // not redeemed yet
  // Giving back what was not redeemed must not even rewrite the file.
  EXPECT_EQ(read_file(path_), paid_state_);
  ASSERT_TRUE(redeem("echo", quote_.quote_id, binding("echo")));
  EXPECT_FALSE(give_back("other"));
  rt::block_on(runtime_, gate.give_back("echo", quote_.quote_id));
  EXPECT_FALSE(give_back("echo"));  // once given back, nothing more to give
  // Compares the parsed quotes and not the bytes: redeeming and giving back must leave the records
  // as they were after payment.
  EXPECT_TRUE(EngineState::from_store_json(read_file(path_))->quotes ==
              EngineState::from_store_json(paid_state_)->quotes);
  ASSERT_TRUE(redeem("echo", quote_.quote_id, binding("echo")));
  // The returned serve is a single one; using it closes the quote again.
  EXPECT_EQ(redeem("echo", quote_.quote_id, binding("echo")).error().schematic.reason, "already_redeemed");
  // Both marks are set at once to show that the freeze outweighs the redemption.
  edit_record([](QuoteRecord& r) {
    r.redeemed = true;
    r.frozen = "verification invalidated";
  });
  EXPECT_FALSE(give_back("echo"));
  // An unknown quote is an ordinary false, not an error.
  EXPECT_FALSE(rt::block_on(runtime_, engine->give_back_redemption("echo", "no-such-quote")).value());
}

// A quote whose settle lost its answer is resolved when its payer presents it: served once if
// the payment moved (or moves now), refused as frozen if it cannot, and refused for a retry,
// the same proof to come again, while the facilitator cannot say.
TEST_F(Gate, AQuoteWhoseSettleLostItsAnswerIsResolvedWhenPresented) {
  struct Case {
    std::string name;
    // Scripts the answers the engine gets when it asks about the payment again; a row that sets
    // nothing keeps the defaults.
    std::function<void(ScriptedFacilitator&)> facilitator;
    std::string reason;  // of the refusal; empty: served
  };
  const std::vector<Case> cases = {
      {"moved", [](ScriptedFacilitator& f) {
         // Both answers call the payload replayed, which the engine takes as the sign that the
         // payment did move, so the quote is billed and served.
         f.verify_answer = R"({"isValid":false,"invalidReason":"payload_replayed"})";
         f.settle_answer = R"({"success":false,"errorReason":"payload_replayed","transaction":"","network":"mock:vyx"})";
       }, ""},
      {"not moved", [](ScriptedFacilitator&) {}, ""},
      {"cannot move", [](ScriptedFacilitator& f) { f.verify_answer = R"({"isValid":false,"invalidReason":"expired_requirements"})"; },
       "quote_frozen"},
      {"still unknown", [](ScriptedFacilitator& f) { f.verify_error = FacilitatorError::unavailable("down"); },
       "engine_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Imitates a settle whose answer was lost: no chain, no billing, a freeze, and a start time in
    // settling_since_ns. That time marks the outcome as still open, in contrast to a quote that is
    // frozen for good.
    edit_record([](QuoteRecord& r) {
      r.chain.clear();
      r.billing.reset();
      r.served = false;
      r.settling_since_ns = kNowNs;
      r.frozen = "settlement outcome unknown: facilitator Unavailable (retryable=true): lost";
    });
    auto f = std::make_shared<ScriptedFacilitator>();
    c.facilitator(*f);
    // Built by hand instead of through redeem, which would use the mock facilitator and not the
    // scripted one.
    EnginePaymentAdmission gate(make_engine(f, path_, nullptr, true));
    auto redeemed = rt::block_on(runtime_, gate.redeem("echo", quote_.quote_id, binding("echo")));
    // Copied by value because the parsed state is a temporary that ends with this statement.
    const QuoteRecord r = EngineState::from_store_json(read_file(path_))->quotes.at(quote_.quote_id);
    if (c.reason.empty()) {
      EXPECT_TRUE(redeemed);
      EXPECT_TRUE(r.billing && r.redeemed);
      // This call goes through the mock facilitator, so the refusal comes from the stored
      // redemption.
      EXPECT_EQ(redeem("echo", quote_.quote_id, binding("echo")).error().schematic.reason, "already_redeemed");
      continue;
    }
    ASSERT_FALSE(redeemed);
    EXPECT_EQ(redeemed.error().schematic.reason, c.reason);
    // A refused presentation must neither bill the quote nor use it up.
    EXPECT_FALSE(r.billing || r.redeemed);
    EXPECT_EQ(redeemed.error().schematic.retryable, c.reason == "engine_unavailable");
    // The start time stays only while the outcome is unknown, so the same proof can resolve the
    // quote later. Once the payment is known to be unable to move, it is cleared and the freeze is
    // final.
    EXPECT_EQ(r.settling_since_ns.has_value(), c.reason == "engine_unavailable");
  }
  // A binding that does not verify resolves nothing.
  edit_record([](QuoteRecord& r) {
    r.billing.reset();
    r.settling_since_ns = kNowNs;
    r.frozen = "settlement outcome unknown";
  });
  auto f = std::make_shared<ScriptedFacilitator>();
  EnginePaymentAdmission gate(make_engine(f, path_, nullptr, true));
  // The signature is for another tool, so the call must stop before the facilitator is asked.
  EXPECT_EQ(rt::block_on(runtime_, gate.redeem("echo", quote_.quote_id, binding("other"))).error().schematic.reason,
            "binding_rejected");
  // Zero means that neither verify nor settle was called.
  EXPECT_EQ(f->verifies + f->settles, 0);
}

// Verifies only once `release` is ready, having made `verifying` ready at its first verify.
struct VerifiesWhenReleased final : Facilitator {
  // Mutable because verify is const yet has to signal.
  mutable std::promise<void> verifying;
  mutable std::atomic<bool> told{false};
  // Shared, so more than one verify can wait on it, and once it is ready later calls pass straight
  // through.
  std::shared_future<void> release;
  VerifierRef reference() const override { return {std::nullopt, "scripted"}; }
  rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry&, const RequirementsCarry&) const override {
    // The exchange lets only the first verify set the promise; setting it twice would throw.
    if (!told.exchange(true)) verifying.set_value();
    // Blocks the worker thread instead of suspending the coroutine, so whatever else must run
    // meanwhile needs a different runtime.
    release.wait();
    co_return *VerifyOutcome::from_bytes(bytes_of(R"({"isValid":true})"));
  }
  rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry&, const RequirementsCarry&) const override {
    co_return *SettleOutcome::from_bytes(bytes_of(R"({"success":true,"transaction":"tx1","network":"mock:vyx","amount":"5"})"));
  }
  rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const override { co_return std::nullopt; }
};

TEST_F(Gate, AQuoteTheEnginesBackgroundPassIsResolvingServesOnceThePassEnds) {
  edit_record([](QuoteRecord& r) {
    r.chain.clear();
    r.billing.reset();
    r.served = false;
    r.settling_since_ns = kNowNs;
    r.frozen = "settlement outcome unknown: facilitator Unavailable (retryable=true): lost";
  });
  std::promise<void> release;
  auto f = std::make_shared<VerifiesWhenReleased>();
  f->release = release.get_future().share();
  PaymentEngineConfig config = make_engine(f, path_, nullptr, true)->config();
  // On the clock the gate reads.
  const std::uint64_t now = SystemClock().now_ns();
  config.started_ns = now - 1'000'000'000;
  // The pass and the gate share this one engine, unlike in the tests that use redeem, so the gate
  // meets a resolution in progress within the same engine.
  auto engine = *PaymentEngine::create(config);
  // The pass blocks its worker inside verify. On runtime_, which has a single worker, it would
  // keep the gate's call from running at all.
  rt::Runtime other = *rt::Runtime::create({.worker_threads = 1, .thread_name = "gate-test-2"});
  // Written by the background thread and read only after that thread is joined.
  std::optional<EngineResult<UnknownSettlements>> pass;
  std::thread background([&] { pass = rt::block_on(other, engine->resolve_unknown_settlements(VerificationTier::observed(), now, 0)); });
  // Returns once the pass is inside verify, so the pass has certainly reached the quote before the
  // gate presents it.
  f->verifying.get_future().wait();
  // The main thread is about to block in redeem, so another one must open the way. The 100 ms give
  // that call time to arrive while the pass is still held.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
  });
  EnginePaymentAdmission gate(engine);
  auto redeemed = rt::block_on(runtime_, gate.redeem("echo", quote_.quote_id, binding("echo")));
  // Both joins come before the checks: a failing ASSERT returns at once, and destroying a thread
  // that is still joinable ends the process.
  releaser.join();
  background.join();
  EXPECT_TRUE(redeemed) << redeemed.error().message;
  // Checks first that the pass stored a result, then that this result is not an error.
  ASSERT_TRUE(pass && *pass);
  // The pass finds the payment not moved and leaves it to its caller, who is served.
  EXPECT_EQ(**pass, UnknownSettlements{.unmoved = 1});
  const QuoteRecord r = EngineState::from_store_json(read_file(path_))->quotes.at(quote_.quote_id);
  // Since the pass left the quote unmoved, it is the gate's own call that billed and redeemed it.
  EXPECT_TRUE(r.billing && r.redeemed);
}

TEST_F(Gate, ALongMessageIsCutAtACharacterBoundaryInTheRecordOnly) {
  // "é" is two bytes: whichever parity the prefix has, the cut never splits one.
  for (const std::string tail : {"", "x"}) {
    // The optional "x" shifts the two-byte characters by one byte, so between the two turns the
    // limit falls once on a boundary and once inside a character.
    std::string tool = tail;
    for (int i = 0; i < 300; ++i) tool += "\u00e9";
    // With no binding required, the call gets as far as the capability check, whose message quotes
    // the long tool name.
    auto refused = redeem(tool, quote_.quote_id, std::nullopt, /*require_binding=*/false);
    ASSERT_FALSE(refused);
    const auto& e = refused.error();
    EXPECT_EQ(e.message, "quote is bound to capability `svc/echo`, not to tool `" + tool + "`");
    EXPECT_LE(e.schematic.message.size(), kSchematicMessageMax);
    // Backing off from the middle of a two-byte character costs one byte at most.
    EXPECT_GE(e.schematic.message.size(), kSchematicMessageMax - 1);
    EXPECT_TRUE(e.message.starts_with(e.schematic.message));
    // Looks at the first byte left out. UTF-8 continuation bytes have the form 10xxxxxx, so a
    // masked value of 0x80 would mean that the cut split a character.
    EXPECT_NE(static_cast<unsigned char>(e.message[e.schematic.message.size()]) & 0xC0, 0x80);
  }
}

TEST_F(Gate, AnUnusableStateFailsClosed) {
  // A state that does not read, then a state file that cannot be opened (a directory).
  write_file(path_, "{not json");
  // The binding is a good one, so the state file is the sole cause of the refusal.
  auto corrupt = redeem("echo", quote_.quote_id, binding("echo"));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message, "payment engine unavailable (fail-closed)");
  EXPECT_EQ(corrupt.error().schematic.reason, "engine_unavailable");
  EXPECT_TRUE(corrupt.error().schematic.retryable);
  // Blames the provider and allows both a retry and a new quote, since the caller did nothing
  // wrong.
  EXPECT_EQ(corrupt.error().schematic.recovery,
            (mcp::Recovery{"provider_configuration_error", "provider_operator", true, true, "retry_later"}));
  // The unreadable text must survive the call and not be replaced by a new, empty state.
  EXPECT_EQ(read_file(path_), "{not json");
  // The file has to go first, because a directory cannot be created over an existing file.
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(redeem("echo", quote_.quote_id, binding("echo")).error().schematic.reason, "engine_unavailable");
}

}  // namespace
}  // namespace vyx::payments
