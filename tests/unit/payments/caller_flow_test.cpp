// The caller's payment flow over a real spend policy file, with the provider in process: a real
// engine and InProcessProvider, behind a channel that can stand in a chosen answer for either
// step. Each outcome with its text, its retry flag, and what it leaves in the policy file.
#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "payments/flow/caller.h"
#include "payments/terms.h"
#include "support/py_oracle.h"
#include "unit/payments/engine_fixtures.h"

namespace vyx::payments {
namespace {

using namespace test;
namespace fs = std::filesystem;
using K = PaymentOutcome::Kind;
using PK = PayResponse::Kind;

// The part after the first slash is the tool: "p/a/b", used further down, gives "a/b". Prices are
// announced and payments redeemed under the tool, while quotes and terms carry the whole
// capability.
constexpr std::string_view kCapability = "p/echo";

// Time stands still unless a test moves it, which makes expiry checks exact. Caller and provider
// share one instance, so their readings cannot drift apart. The value is atomic because the test
// thread writes it and runtime threads read it.
class TestClock final : public Clock {
 public:
  std::uint64_t now_ns() const override { return now.load(); }
  std::atomic<std::uint64_t> now{kNowNs};
};

// The in-process provider, unless a step's answer is scripted.
class ScriptedChannel final : public ProviderChannel {
 public:
  explicit ScriptedChannel(std::shared_ptr<const InProcessProvider> provider) : provider_(std::move(provider)) {}
  rt::awaitable<ChannelResult<Bytes>> quote(EntityId caller, EntityId provider, std::string capability,
                                            RequirementsCarry requirements) const override {
    // Counting and recording come before the scripted answer, so the tests can check what was
    // asked for even when the provider is not reached. The bytes must also be copied before the
    // requirements are moved into the provider's call.
    ++quotes;
    last_template = Bytes(requirements.bytes().begin(), requirements.bytes().end());
    if (quote_answer) co_return quote_answer(caller, capability, requirements);
    co_return co_await provider_->quote(caller, provider, std::move(capability), std::move(requirements));
  }
  rt::awaitable<ChannelResult<PayResponse>> pay(Bytes quote, PayloadCarry payload) const override {
    // Counts every presentation of a payment, including those answered from the script.
    ++pays;
    // Takes precedence over both queues and stays in force for every later pay until a test resets
    // it, whereas queue entries are used up one at a time.
    if (pay_answer) co_return *pay_answer;
    // A true at the front is used up and answered InProgress without touching the provider or
    // answers_lost. A false is dropped below and the payment goes through, as it does when the
    // queue is empty.
    if (!answers_settling.empty() && answers_settling.front()) {
      answers_settling.pop_front();
      PayResponse settling;
      settling.kind = PayResponse::Kind::InProgress;
      co_return settling;
    }
    if (!answers_settling.empty()) answers_settling.pop_front();
    // The provider handles the payment before any loss is played out. The caller sees an error
    // although the provider has already settled and stored its answer, which is the situation a
    // repeated payment has to cope with.
    auto paying = provider_->pay(std::move(quote), std::move(payload));
    auto paid = co_await std::move(paying);
    if (!answers_lost.empty()) {
      ProviderChannelError lost = answers_lost.front();
      answers_lost.pop_front();
      co_return std::unexpected(std::move(lost));
    }
    co_return paid;
  }

  std::function<ChannelResult<Bytes>(const EntityId&, const std::string&, const RequirementsCarry&)> quote_answer;
  std::optional<ChannelResult<PayResponse>> pay_answer;
  mutable std::deque<ProviderChannelError> answers_lost;  // what the next pays answer once the provider has answered
  // Per pay, in turn: true answers it in progress without reaching the provider (an earlier
  // presentation of its payment still settling there), false lets it through.
  mutable std::deque<bool> answers_settling;
  // Mutable, like the queues and last_template, because the channel interface is const. The
  // counters are atomic since the calls run on runtime threads.
  mutable std::atomic<int> quotes{0}, pays{0};
  mutable Bytes last_template;

 private:
  std::shared_ptr<const InProcessProvider> provider_;
};

// Signs the typed data with a fixed, well-formed signature.
std::shared_ptr<const SchemeSigner> evm_signer(bool fails = false) {
  return std::make_shared<ExternalSigner>("0x2222222222222222222222222222222222222222",
                                          [fails](boost::json::value) -> rt::awaitable<SignResult> {
                                            if (fails) co_return std::unexpected(std::string("wallet locked"));
                                            // 130 hex digits are the 65 bytes of an Ethereum
                                            // signature (r, s and v). Its content is not a real
                                            // signature over the data.
                                            co_return "0x" + std::string(130, 'a');
                                          });
}

// Sets only the kind; the tests fill in the fields that matter for it.
PayResponse answer(PK kind) {
  PayResponse r;
  r.kind = kind;
  return r;
}

class CallerFlow : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_, std::move(op));
  }

  // Builds a new flow on each call over the same policy file, channel and clock. Two calls thus
  // stand for two separate runs, and what passes between them on the caller's side goes through
  // the policy file. The payer can be swapped for one without a private key.
  CallerPaymentFlow flow(SpendProfile profile = SpendProfile::DevTest,
                         std::shared_ptr<const EntityKeypair> who = std::make_shared<EntityKeypair>(caller_key())) {
    return CallerPaymentFlow{SpendPolicyEngine(policy_, profile, false), registry::default_registry_v1(provider_key().entity_id()),
                             std::move(who), channel_, clock_, {}};
  }
  // Terms for `entries` (JSON objects), each of them announced for the tool.
  Bytes terms(std::vector<std::string_view> entries, std::string_view capability = kCapability) {
    std::string list = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) list += fmt::format("{}{}", i ? "," : "", entries[i]);
    list += "]";
    auto text = author_pricing_terms(provider_key().entity_id(), capability, list, false);
    EXPECT_TRUE(text) << text.error();
    // The authored terms are read back so that each entry is announced with exactly the bytes the
    // caller will see. The price book is the one the in-process provider quotes from, so without
    // the announcement it would have no price for this tool.
    auto read = PricingTerms::read(*text);
    std::vector<Bytes> announced;
    for (const auto& e : read->accepts) announced.emplace_back(e.bytes().begin(), e.bytes().end());
    prices_->announce(std::string(engine::tool_of(capability)), announced);
    return bytes_of(*text);
  }
  // Reads the file anew on each call, so it shows what the last run left on disk. A missing or
  // empty file counts as the default policy; text that does not parse is not handled.
  SpendPolicyFile policy() {
    std::ifstream f(policy_);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    return text.empty() ? SpendPolicyFile{} : *SpendPolicyFile::from_store_json(text);
  }
  // Replaces the whole file, so reservations and approvals are wiped along with the old network
  // list. Call it before the run whose leftovers are to be counted.
  void allow_network(std::string network) {
    SpendPolicyFile f;
    f.defaults.allowed_networks = {std::move(network)};
    std::ofstream(policy_, std::ios::trunc) << f.to_store_json();
  }
  // The defaults give a quote the flow accepts for the announced entry: right caller, right
  // provider, 60 s to live. A test case changes one argument to break one rule. The quote is
  // signed by whichever key is passed as `by`, so its signature verifies even for the wrong
  // provider.
  Bytes signed_quote_bytes(const RequirementsCarry& r, std::string capability = std::string(kCapability),
                           const EntityKeypair& to = caller_key(), const EntityKeypair& by = provider_key(),
                           std::uint64_t expires = kNowNs + 60'000'000'000) {
    PaymentQuote q = PaymentQuote::make(by.entity_id(), to.entity_id(), std::move(capability), std::nullopt, r,
                                        engine_->registry_ref(), kNowNs - 1, expires);
    EXPECT_TRUE(sign(q, by));
    return bytes_of(*canonical_bytes(q));
  }

  // Members are destroyed in reverse order, so the runtime and the temporary directory outlive the
  // engine, channel and clock declared after them. The paths and the engine also need dir_ to
  // exist first.
  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 2, .thread_name = "caller-flow"});
  vyx::test::TempDir dir_{"vyx-caller-flow"};
  fs::path policy_ = dir_.path() / "policy.json";
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  // The engine keeps its state in state.json, apart from the caller's policy.json, and demands an
  // invocation binding when a payment is redeemed.
  std::shared_ptr<PaymentEngine> engine_ =
      make_engine(std::make_shared<MockFacilitator>(), dir_.path() / "state.json", nullptr, /*require_binding=*/true);
  // Shared with the provider below: what terms() announces here is what the provider can quote.
  std::shared_ptr<PriceBook> prices_ = std::make_shared<PriceBook>();
  std::shared_ptr<ScriptedChannel> channel_ =
      std::make_shared<ScriptedChannel>(std::make_shared<InProcessProvider>(engine_, prices_, clock_));
};

TEST_F(CallerFlow, TermsAreCheckedBeforeAnyoneIsAsked) {
  const std::string provider_hex = provider_key().entity_id().to_hex();
  const std::string registry = R"({"hash":"h","version":"vyx-default-1"})";
  struct Case {
    std::string terms;
    std::string reason;
  };
  // The three cases fail at different depths: valid canonical JSON that prices nothing, a wrong
  // object tag, and text that is not JSON at all. Only the start of the reason is compared, as the
  // last two go on with further detail.
  const Case cases[] = {
      {fmt::format(R"({{"accepts":[],"asset_registry":{},"capability":"p/echo","object":"vyx.pricing.terms@1","provider":"{}"}})",
                   registry, provider_hex),
       "announced pricing terms are invalid: envelope field invalid: vyx.pricing.terms@1 with an empty accepts[] prices "
       "nothing"},
      {fmt::format(R"({{"accepts":[],"asset_registry":{},"capability":"p/echo","object":"vyx.pricing.terms@2","provider":"{}"}})",
                   registry, provider_hex),
       "announced pricing terms are invalid: envelope object tag mismatch: "},
      {"{", "announced pricing terms are invalid: envelope does not canonicalize: "},
  };
  for (const Case& c : cases) {
    auto o = run(flow().run(std::string(kCapability), bytes_of(c.terms)));
    EXPECT_EQ(o.kind, K::Refused) << c.terms;
    EXPECT_TRUE(o.reason.starts_with(c.reason)) << o.reason;
  }
  // Nothing this caller can settle: every entry listed, in order.
  const std::string sol =
      R"({"scheme":"exact","network":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp","amount":"1000","asset":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","payTo":"So11111111111111111111111111111111111111112","maxTimeoutSeconds":60,"extra":{"feePayer":"So11111111111111111111111111111111111111112"}})";
  // No signer is configured, so neither the EVM nor the Solana entry can be settled. The reason
  // has to list both in the order of the terms.
  auto none = run(flow().run(std::string(kCapability), terms({kBaseUsdc, sol})));
  EXPECT_EQ(none.kind, K::Refused);
  EXPECT_EQ(none.reason,
            "no settleable accepts[] entry: terms offer [\"(exact, eip155:8453)\", \"(exact, "
            "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp)\"]; this caller settles mock:* always and exact/eip155 when a "
            "signer is configured");
  // The count covers all the refusals so far: none of them asked for a quote, and the policy file
  // was not even created.
  EXPECT_EQ(channel_->quotes, 0);
  EXPECT_FALSE(fs::exists(policy_));

  // A mock entry anywhere is settleable; with an EVM signer the first settleable entry wins.
  auto mock_chosen = run(flow().run(std::string(kCapability), terms({kBaseUsdc, sol, kMock})));
  EXPECT_EQ(mock_chosen.kind, K::Paid) << mock_chosen.reason << mock_chosen.policy_reason << mock_chosen.error;
  // The two entries ahead of the mock one were skipped for lack of a signer, and the quote was
  // requested with the announced text of the third, byte for byte.
  EXPECT_EQ(as_text(channel_->last_template), kMock);
  allow_network("eip155:8453");
  auto evm = flow().with_signer("eip155", evm_signer());
  // Only the choice of entry matters here, so the pay step is scripted and the outcome discarded;
  // the real payment never reaches the mock facilitator.
  channel_->pay_answer = answer(PK::InProgress);
  (void)run(evm.run(std::string(kCapability), terms({sol, kBaseUsdc, kMock})));
  // With an eip155 signer the Solana entry is still skipped, and the second entry wins over the
  // mock entry after it: order decides, not network kind.
  EXPECT_EQ(as_text(channel_->last_template), kBaseUsdc);
}

TEST_F(CallerFlow, AQuoteThatIsNotExactlyTheAnnouncedEntryIsRefusedAndNothingReserved) {
  const Bytes t = terms({kMock});
  const RequirementsCarry entry = requirements();
  // The flow holds the quoted requirements against the announced text, so an entry with its
  // members in another order counts as a deviation even if it parses to the same values.
  const std::string reordered =
      R"({"network":"mock:vyx","scheme":"mock","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})";
  struct Case {
    std::string name;
    Bytes quote;
    K kind;
    std::string text;
  };
  Bytes forged = signed_quote_bytes(entry);
  std::string forged_text(forged.begin(), forged.end());
  // The searched text, from the opening quote of the key to the opening quote of the value, is 13
  // characters long, so this lands on the first hex digit of the signature. Swapping it for
  // another hex digit keeps the document well formed, and the case fails on verification, not on
  // parsing.
  const std::size_t at = forged_text.find(R"("signature":")") + 13;
  forged_text[at] = forged_text[at] == '0' ? '1' : '0';
  // Apart from the first, each quote is properly signed and breaks one rule, so each reaches its
  // own check. The last expires exactly at kNowNs, which already counts as expired; it is
  // Unavailable and retryable because a fresh quote may do, while the others are refusals.
  const Case cases[] = {
      {"bad signature", bytes_of(forged_text), K::Refused,
       "provider quote failed verification: envelope signature does not verify against the signer identity"},
      {"another caller", signed_quote_bytes(entry, std::string(kCapability), provider_key()), K::Refused,
       "quote was issued to a different caller"},
      {"another capability", signed_quote_bytes(entry, "p/other"), K::Refused, "quote binds a different capability"},
      {"another provider", signed_quote_bytes(entry, std::string(kCapability), caller_key(), caller_key()), K::Refused,
       "quote provider does not match the announced terms provider"},
      {"re-serialised requirements", signed_quote_bytes(requirements(reordered)), K::Refused,
       "quote deviates from the announced terms \u2014 never pay more than discovery showed"},
      {"expires at the clock reading", signed_quote_bytes(entry, std::string(kCapability), caller_key(), provider_key(), kNowNs),
       K::Unavailable, "provider quote arrived already expired"},
  };
  for (const Case& c : cases) {
    channel_->quote_answer = [&](const EntityId&, const std::string&, const RequirementsCarry&) -> ChannelResult<Bytes> {
      return c.quote;
    };
    auto o = run(flow().run(std::string(kCapability), t));
    EXPECT_EQ(o.kind, c.kind) << c.name;
    // A refusal explains itself in reason, an unavailable outcome in error; the other tables in
    // this file read them the same way.
    EXPECT_EQ(c.kind == K::Refused ? o.reason : o.error, c.text) << c.name;
    if (c.kind == K::Unavailable) { EXPECT_TRUE(o.retryable); }
  }
  // Checked once after the loop, this covers every case: a bad quote is dropped before money is
  // reserved and before a payment is sent.
  EXPECT_EQ(channel_->pays, 0);
  EXPECT_TRUE(policy().reservations.empty());
  // A failed quote request passes its message and retry flag on.
  channel_->quote_answer = [](const EntityId&, const std::string&, const RequirementsCarry&) -> ChannelResult<Bytes> {
    return std::unexpected(ProviderChannelError{"timeout after 30000ms", true});
  };
  auto lost = run(flow().run(std::string(kCapability), t));
  EXPECT_EQ(lost.kind, K::Unavailable);
  EXPECT_EQ(lost.error, "timeout after 30000ms");
  EXPECT_TRUE(lost.retryable);
}

TEST_F(CallerFlow, EachProviderAnswerAndWhatBecomesOfTheReservation) {
  // The answer is a result, not a bare response, so a failed pay request can sit in the same table
  // as the provider's own answers.
  struct Case {
    std::string name;
    ChannelResult<PayResponse> answer;
    K kind;
    std::string text;
    bool retryable;
    bool reservation_kept;  // on the mock network
  };
  PayResponse pending = answer(PK::PendingTier);
  pending.reached = "Confirmed(2)";
  pending.required = "Final";
  PayResponse rejected = answer(PK::Rejected);
  rejected.reason = "quote expired";
  PayResponse invalidated = answer(PK::Invalidated);
  invalidated.reason = "Reorg";
  PayResponse exception = answer(PK::Exception);
  exception.exception_kind = "Overpayment";
  PayResponse failure = answer(PK::Failure);
  failure.retryable = true;
  failure.message = "m";
  // On the mock network the reservation is given back only after a rejection or a failure reported
  // by the provider. In the other cases the money may have moved or the outcome is open, so the
  // amount stays counted. The retry flag is independent of that: an invalidated payment keeps its
  // reservation but is not retryable.
  const Case cases[] = {
      {"pending", pending, K::Unavailable, "settled but confidence pending (reached Confirmed(2), provider requires Final)",
       true, true},
      {"rejected", rejected, K::Refused, "provider rejected the payment: quote expired", false, false},
      {"invalidated", invalidated, K::Unavailable, "payment invalidated: Reorg", false, true},
      {"exception", exception, K::Unavailable, "verification exception (Overpayment) \u2014 provider policy handles manually",
       false, true},
      {"in progress", answer(PK::InProgress), K::Unavailable, "another attempt on this quote is in flight", true, true},
      {"failure", failure, K::Unavailable, "m", true, false},
      {"pay request failed", std::unexpected(ProviderChannelError{"no route to target 0x7: gone", true}), K::Unavailable,
       "no route to target 0x7: gone", true, true},
  };
  const Bytes t = terms({kMock});
  for (const Case& c : cases) {
    // Starts each case from an empty default policy, so the reservation count below belongs to
    // this run alone.
    std::ofstream(policy_, std::ios::trunc) << SpendPolicyFile{}.to_store_json();
    channel_->pay_answer = c.answer;
    auto o = run(flow().run(std::string(kCapability), t));
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.kind == K::Refused ? o.reason : o.error, c.text) << c.name;
    EXPECT_EQ(o.retryable, c.retryable) << c.name;
    EXPECT_EQ(policy().reservations.size(), c.reservation_kept ? 1u : 0u) << c.name;
  }
  // On a real network a rejection leaves the reservation: the payment may have moved.
  allow_network("eip155:8453");
  // The same rejection released the reservation in the mock case above; only the network differs
  // here.
  channel_->pay_answer = rejected;
  auto evm = flow().with_signer("eip155", evm_signer());
  EXPECT_EQ(run(evm.run(std::string(kCapability), terms({kBaseUsdc}))).kind, K::Refused);
  // allow_network has just rewritten the file, so the one reservation is this run's.
  EXPECT_EQ(policy().reservations.size(), 1u);
  // A failed authoring gives it back before anything is sent.
  allow_network("eip155:8453");
  // Taken before the run because the counter still holds the calls of all earlier cases.
  const int pays = channel_->pays;
  auto locked = flow().with_signer("eip155", evm_signer(/*fails=*/true));
  auto o = run(locked.run(std::string(kCapability), terms({kBaseUsdc})));
  EXPECT_EQ(o.kind, K::Unavailable);
  EXPECT_FALSE(o.retryable);
  EXPECT_TRUE(o.error.find("wallet locked") != std::string::npos) << o.error;
  // The earlier reservation was wiped by allow_network, so an empty list means this run either
  // returned its own or left none behind. Together with the unchanged pay count it shows that a
  // signer's failure costs the caller nothing.
  EXPECT_TRUE(policy().reservations.empty());
  EXPECT_EQ(channel_->pays, pays);
}

TEST_F(CallerFlow, APaidRunProvesTheQuoteForItsToolAndKeepsTheSpend) {
  // The slash inside the tool part matters: splitting at the last slash would give "b", and the
  // binding checked below would not match.
  const std::string capability = "p/a/b";
  const Bytes t = terms({kMock}, capability);
  auto o = run(flow().run(capability, t));
  ASSERT_EQ(o.kind, K::Paid) << o.reason << o.error;
  const std::string& quote_id = o.proof.quote_id;
  ASSERT_TRUE(o.proof.invocation_binding);
  // The binding covers the tool part "a/b", verified by python3-cryptography.
  const Bytes transcript = engine::invocation_binding_transcript(quote_id, "a/b");
  EXPECT_TRUE(vyx::test::py_ed25519_verify(caller_key().entity_id().view(), transcript, *o.proof.invocation_binding));
  ASSERT_TRUE(o.receipt.at("billing_event").is_string());
  // The receipt carries the billing event as JSON text in a string, so it is parsed again to see
  // which quote it bills.
  EXPECT_EQ(BillingEvent::from_json_bytes(bytes_of(o.receipt.at("billing_event").as_string()))->quote_id, quote_id);
  EXPECT_EQ(o.receipt.at("quote_id").as_string(), quote_id);
  EXPECT_TRUE(o.receipt.at("transaction").as_string().starts_with("mock:"));
  std::vector<std::string> keys;
  for (const auto& m : o.receipt) keys.emplace_back(m.key());
  // Exactly these three keys, in this order. A value the provider did not supply stays in the
  // receipt as null, as the scripted answer further down shows.
  EXPECT_EQ(keys, (std::vector<std::string>{"billing_event", "quote_id", "transaction"}));
  // A paid quote keeps its reservation, which is how the spend goes on counting in the policy
  // file.
  EXPECT_TRUE(policy().reservations.contains(quote_id));
  // The caller's proof has to satisfy the real engine too, redeemed under the tool "a/b" and not
  // under the full capability.
  EXPECT_TRUE(run(engine_->redeem_for_invocation("a/b", quote_id,
                                                 Bytes(o.proof.invocation_binding->begin(), o.proof.invocation_binding->end())))
                  ->redeemed());

  // A billing event that is not this payment's is dropped from the receipt; so is a missing
  // transaction. The outcome stays Paid.
  PayResponse foreign = answer(PK::Served);
  foreign.billing_event = std::string(o.receipt.at("billing_event").as_string());
  channel_->pay_answer = foreign;
  // The clock does not run by itself, so without this step the next quote would carry the same
  // times as the first, and the billing event could pass as its own.
  clock_->now += 1;
  auto other = run(flow().run(capability, t));
  ASSERT_EQ(other.kind, K::Paid);
  EXPECT_TRUE(other.receipt.at("billing_event").is_null());  // it names the first quote
  EXPECT_TRUE(other.receipt.at("transaction").is_null());
  // A public-only payer is paid without a binding.
  clock_->now += 1;
  // This payer has only the public id and so cannot sign a binding. The scripted Served answer is
  // still in place, so the run shows that the payment step does not depend on having one.
  auto unsigned_payer =
      run(flow(SpendProfile::DevTest, std::make_shared<EntityKeypair>(EntityKeypair::public_only(caller_key().entity_id())))
              .run(capability, t));
  ASSERT_EQ(unsigned_payer.kind, K::Paid);
  EXPECT_FALSE(unsigned_payer.proof.invocation_binding);
}

// The answer to a payment lost on the way: the payment goes again and is answered from what the
// provider stored, settled once; a repeat answered in progress (the first presentation still
// settling) goes again after the next pause; a time-out is not repeated, and repeats that all fail
// are an outcome as before.
TEST_F(CallerFlow, APaymentWhoseAnswerIsLostOnTheWayIsPresentedAgain) {
  const Bytes t = terms({kMock});
  // The two errors pull the flags apart. This one is not retryable for the caller, but its last
  // flag lets the flow present the payment again; the time-out is retryable but lacks that flag,
  // and is sent once. The repeat therefore does not follow the retry flag.
  const ProviderChannelError lost{"transport: connection error: rpc client pending sender dropped", false, true};
  const ProviderChannelError timed_out{"timeout after 120000ms", true, false};
  // pays counts all presentations. For {lost} with {false, true}: the first is let through,
  // settles and loses its answer; the second is answered in progress; the third finds both queues
  // empty, reaches the provider and is Paid, which makes 3. With another true the third is in
  // progress as well, and the run ends Unavailable.
  struct Case {
    std::vector<ProviderChannelError> answers_lost;
    K kind;
    int pays;
    std::vector<bool> settling = {};
  } cases[] = {
      {{lost}, K::Paid, 2},
      {{lost, lost}, K::Paid, 3},
      {{lost, lost, lost}, K::Unavailable, 3},
      {{timed_out}, K::Unavailable, 1},
      {{lost}, K::Paid, 3, {false, true}},
      {{lost}, K::Unavailable, 3, {false, true, true}},
  };
  for (const auto& c : cases) {
    // Replacing the queues drops anything a previous case left unused, and resetting the counter
    // makes the expected number per case, not a running total.
    channel_->answers_lost.assign(c.answers_lost.begin(), c.answers_lost.end());
    channel_->answers_settling.assign(c.settling.begin(), c.settling.end());
    channel_->pays = 0;
    // A new clock reading gives each case a quote of its own. Otherwise the provider could answer
    // from the payment stored for an earlier case, and the billed count at the end would fall
    // short.
    clock_->now += 1;
    CallerPaymentFlow f = flow();
    // One pause before each repeat, so two pauses allow at most three presentations: three lost
    // answers in a row use them all up. A millisecond each keeps the test quick.
    f.pay_repeat_pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    auto o = run(f.run(std::string(kCapability), t));
    EXPECT_EQ(o.kind, c.kind) << o.error;
    EXPECT_EQ(channel_->pays.load(), c.pays);
    if (o.kind == K::Paid) {
      EXPECT_TRUE(o.receipt.at("billing_event").is_string());
    } else {
      // The outcome reports the last answer received, not the first failure: the final loss, or
      // the in-progress text where the last repeat was still settling.
      EXPECT_EQ(o.error, c.settling.empty() ? c.answers_lost.back().message : "another attempt on this quote is in flight");
    }
  }
  // Every payment was settled and billed once, the repeated ones included.
  std::ifstream file(dir_.path() / "state.json");
  const auto state = EngineState::from_store_json(std::string((std::istreambuf_iterator<char>(file)), {}));
  ASSERT_TRUE(state);
  std::size_t billed = 0;
  // Walks the provider's own stored state, because the caller's outcome cannot show whether a
  // payment it gave up on was settled.
  for (const auto& [id, record] : state->quotes) billed += record.billing ? 1 : 0;
  // In every case the first presentation reaches the provider, so even the runs that ended
  // Unavailable are billed: six cases, six billed quotes. A repeat creates no record of its own.
  EXPECT_EQ(billed, std::size(cases));
}

TEST_F(CallerFlow, AHeldSpendIsPaidWithTheApprovedQuoteOnTheNextRun) {
  const Bytes t = terms({kMock});
  // Under the Production profile the spend is held for approval, where the default profile of the
  // other tests pays at once. The run ends before the pay step but records the quote in the policy
  // file.
  auto held = run(flow(SpendProfile::Production).run(std::string(kCapability), t));
  ASSERT_EQ(held.kind, K::RequiresPaymentApproval) << held.reason << held.error;
  EXPECT_EQ(channel_->pays, 0);
  // Still pending: the next run asks for a fresh quote, which is held too.
  clock_->now += 1;
  auto again = run(flow(SpendProfile::Production).run(std::string(kCapability), t));
  ASSERT_EQ(again.kind, K::RequiresPaymentApproval);
  // A held quote is not reused while it is pending, so each run asks again and adds another
  // approval entry; both are needed below.
  EXPECT_EQ(channel_->quotes, 2);
  EXPECT_EQ(policy().approvals.size(), 2u);

  // A separate engine over the same file plays the approver. The flows see the approval only
  // because they read that file.
  const SpendPolicyEngine spend(policy_, SpendProfile::Production, false);
  // The dereference takes the value out of the result, and that value must be true: the held quote
  // was found and approved.
  ASSERT_TRUE(*run(spend.approve(held.quote_id)));
  // Refused by the provider, the approved quote stays for the next run.
  PayResponse rejected = answer(PK::Rejected);
  rejected.reason = "busy";
  channel_->pay_answer = rejected;
  EXPECT_EQ(run(flow(SpendProfile::Production).run(std::string(kCapability), t)).kind, K::Refused);
  // A rejection does not use up the approval, so the user need not approve the same spend twice.
  EXPECT_EQ(policy().approvals.at(held.quote_id).state, ApprovalState::Approved);
  // Brings the real provider back for the run that has to be paid.
  channel_->pay_answer.reset();
  auto paid = run(flow(SpendProfile::Production).run(std::string(kCapability), t));
  ASSERT_EQ(paid.kind, K::Paid) << paid.reason << paid.error;
  // The approved quote itself is paid, not a new one on the same terms, so the payment is what was
  // approved.
  EXPECT_EQ(paid.proof.quote_id, held.quote_id);
  EXPECT_EQ(channel_->quotes, 2);  // reused, not asked for
  // Payment uses up this approval alone; the other held quote keeps its entry and is approved
  // next.
  EXPECT_FALSE(policy().approvals.contains(held.quote_id));
  EXPECT_TRUE(policy().approvals.contains(again.quote_id));

  // An approved quote that has expired at the clock reading is cleared and a fresh one asked for.
  ASSERT_TRUE(*run(spend.approve(again.quote_id)));
  // The second quote was issued one step after kNowNs and the clock has not moved since, so adding
  // the whole lifetime puts it at the expiry itself. As with fresh quotes, expiring at the clock
  // reading counts as expired.
  clock_->now += kProviderQuoteTtlNs;
  auto late = run(flow(SpendProfile::Production).run(std::string(kCapability), t));
  // Approval belongs to one quote and does not carry over, so the fresh quote is held again
  // although the terms are the same.
  EXPECT_EQ(late.kind, K::RequiresPaymentApproval);
  EXPECT_EQ(channel_->quotes, 3);
  EXPECT_FALSE(policy().approvals.contains(again.quote_id));
}

}  // namespace
}  // namespace vyx::payments
