// The in-process provider over a real engine and state file, and the pay service's bodies.
#include <gtest/gtest.h>

#include <set>

#include "core/base64.h"
#include "payments/provider/provider.h"
#include "unit/payments/engine_fixtures.h"

namespace vyx::payments {
namespace {

namespace fs = std::filesystem;
using namespace test;
using PK = PayResponse::Kind;

class StoppedClock final : public Clock {
 public:
  // The reading is fixed at construction, so each provider or service under test gets its own
  // instant by being handed its own clock.
  explicit StoppedClock(std::uint64_t t) : t_(t) {}
  std::uint64_t now_ns() const override { return t_; }

 private:
  std::uint64_t t_;
};

class ProviderTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_, std::move(op));
  }
  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 2, .thread_name = "provider-test"});
  vyx::test::TempDir dir_{"vyx-provider"};
  // Declared after `dir_`, whose path it needs, so on destruction the engine goes before the
  // directory that holds its state file.
  std::shared_ptr<PaymentEngine> engine_ = make_engine(std::make_shared<MockFacilitator>(), dir_.path() / "state.json");
  std::shared_ptr<PriceBook> prices_ = [] {
    auto b = std::make_shared<PriceBook>();
    // Terms are announced under `echo` while the tests ask for `svc/echo`, so the provider has to
    // find the tool inside the longer capability.
    b->announce("echo", {bytes_of(kMock)});
    return b;
  }();
  // Declared last because its initialiser uses the engine and the price book above it.
  InProcessProvider provider_{engine_, prices_, std::make_shared<StoppedClock>(kNowNs)};
};

TEST_F(ProviderTest, OnlyAnnouncedTermsAreQuotedAndAQuotePaysOnce) {
  const std::string refusal = "quote request template is not among the accepts[] entries announced for `svc/echo`";
  // The rows change the amount, change the payee, and swap two members while keeping the values.
  // The last one shows that terms are matched as exact bytes and not as equal JSON.
  const std::vector<std::string> off = {
      R"({"scheme":"mock","network":"mock:vyx","amount":"1","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})",
      R"({"scheme":"mock","network":"mock:vyx","amount":"5","asset":"musd","payTo":"attacker","maxTimeoutSeconds":30})",
      R"({"network":"mock:vyx","scheme":"mock","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})",
  };
  for (const std::string& t : off) {
    auto q = run(provider_.quote(caller_key().entity_id(), provider_key().entity_id(), "svc/echo", requirements(t)));
    ASSERT_FALSE(q) << t;
    EXPECT_EQ(q.error().message, refusal);
    // Asking again with the same terms cannot help, so the error is marked as final.
    EXPECT_FALSE(q.error().retryable);
  }
  // The caller passes its own id as the provider here, to show below that this argument does not
  // decide who issues the quote.
  auto q = run(provider_.quote(caller_key().entity_id(), caller_key().entity_id(), "svc/echo", requirements()));
  ASSERT_TRUE(q) << q.error().message;
  auto quote = PaymentQuote::from_json_bytes(*q);
  ASSERT_TRUE(quote) << quote.error().message();
  EXPECT_EQ(quote->provider, provider_key().entity_id());  // never the provider the caller names
  EXPECT_EQ(quote->expires_at_ns, kNowNs + kProviderQuoteTtlNs);
  // The announced bytes travel through the quote unchanged, which lets them be hashed and compared
  // without rewriting them.
  EXPECT_EQ(as_text(quote->requirements.bytes()), kMock);

  auto paid = run(provider_.pay(*q, mock_payload()));
  ASSERT_TRUE(paid) << paid.error().message;
  ASSERT_EQ(paid->kind, PK::Served);
  // The billing event is read back through the checking reader, so it has to be signed and its ids
  // have to derive from its own fields.
  EXPECT_TRUE(BillingEvent::from_json_bytes(bytes_of(paid->billing_event)));
  EXPECT_EQ(paid->transaction, MockFacilitator::tx_for(mock_payload().bytes()));
  // Another payment for the same quote.
  auto second = run(provider_.pay(*q, mock_payload(kMock, "other")));
  // A refusal decided by the engine arrives as a response with a status and not as an error of the
  // call, so the result holds a value here.
  EXPECT_EQ(second->to_json(), R"({"status":"rejected","reason":"quote already has a different payment attached"})");
  // An altered quote fails before the engine.
  Bytes altered = *q;
  // Flips a single bit near the end of the signed quote. The payload is labelled afresh so that
  // the failure cannot be the one for a second payment. Unlike that case, this one is an error of
  // the call.
  altered[altered.size() - 3] ^= 1;
  EXPECT_FALSE(run(provider_.pay(altered, mock_payload(kMock, "third"))));
}

TEST_F(ProviderTest, EngineErrorsAndPublicOnlyIdentity) {
  PaymentEngineConfig c;
  // This key has the right identity but no private half, so the terms are accepted and the quote
  // fails when it has to be signed.
  c.identity = std::make_shared<EntityKeypair>(EntityKeypair::public_only(provider_key().entity_id()));
  c.facilitator = std::make_shared<MockFacilitator>();
  c.registry = registry::default_registry_v1(provider_key().entity_id());
  // A state file of its own keeps this engine apart from the fixture's.
  c.state_path = dir_.path() / "other.json";
  InProcessProvider unsigned_provider(*PaymentEngine::create(std::move(c)), prices_, std::make_shared<StoppedClock>(kNowNs));
  auto q = run(unsigned_provider.quote(caller_key().entity_id(), {}, "svc/echo", requirements()));
  EXPECT_EQ(q.error().message, "signing failed: keypair is public-only; signing is not available");
  // Expiry saturates.
  InProcessProvider late(engine_, prices_, std::make_shared<StoppedClock>(UINT64_MAX - 5));
  // Five nanoseconds before the end of the clock's range, adding the lifetime would wrap round, so
  // the expiry is clamped to the maximum. `quote_now` returns its result directly and needs no
  // runtime.
  auto lq = late.quote_now(caller_key().entity_id(), "svc/echo", requirements());
  ASSERT_TRUE(lq) << lq.error().message;
  EXPECT_EQ(PaymentQuote::from_json_bytes(*lq)->expires_at_ns, UINT64_MAX);
}

// Two quote requests for the same tool, answered at the same clock reading (two threads of a
// busy provider): each quote has an id of its own, so one call's payment never meets the other's
// claim ("another attempt on this quote is in flight") or its attached payment.
TEST_F(ProviderTest, QuotesIssuedAtOneInstantHaveIdsOfTheirOwn) {
  std::set<std::string> ids;
  std::vector<Bytes> quotes;
  for (int i = 0; i < 3; ++i) {
    auto q = provider_.quote_now(caller_key().entity_id(), "svc/echo", requirements());
    ASSERT_TRUE(q) << q.error().message;
    auto read = PaymentQuote::from_json_bytes(*q);
    ASSERT_TRUE(read) << read.error().message();
    // Compared with the quote's own issue time and not with `kNowNs`. The id derives from the
    // provider, the caller, the terms hash and the issue time, so the issue time may move to tell
    // the quotes apart, but the lifetime must stay exact.
    EXPECT_EQ(read->expires_at_ns, read->issued_at_ns + kProviderQuoteTtlNs);
    ids.insert(read->quote_id);
    quotes.push_back(std::move(*q));
  }
  EXPECT_EQ(ids.size(), 3u);
  // Each pays with a payment of its own, the first still unsettled or not.
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    // The label gives each payment a payload of its own, so neither the quote nor the payment is
    // shared between the calls.
    auto paid = run(provider_.pay(quotes[i], mock_payload(kMock, "call-" + std::to_string(i))));
    ASSERT_TRUE(paid) << paid.error().message;
    EXPECT_EQ(paid->kind, PK::Served) << paid->to_json();
  }
}

TEST_F(ProviderTest, QuoteServiceSpendsANonceOnlyOnAQuote) {
  // Starts empty, and the test keeps its pointer so that it can announce the terms between two
  // sends of the same request.
  auto book = std::make_shared<PriceBook>();
  auto provider = std::make_shared<InProcessProvider>(engine_, book, std::make_shared<StoppedClock>(kNowNs));
  PaymentServices services(provider, engine_, std::make_shared<StoppedClock>(kNowNs));
  QuoteRequest req = QuoteRequest::build(caller_key().entity_id(), provider_key().entity_id(), "svc/echo",
                                         bytes_of(kMock), kNowNs, 1);
  ASSERT_TRUE(sign(req, caller_key()));
  // The signed request and the template travel side by side. The request binds the template by its
  // hash, so both are needed to issue a quote.
  const QuoteWireRequest wire{core::to_base64(as_bytes(*canonical_bytes(req))), core::to_base64(bytes_of(kMock))};

  // Nothing announced for the tool yet: refused, and the nonce is given back.
  auto refused = run(services.quote_handler(wire));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "quote request template is not among the accepts[] entries announced for `svc/echo`");
  EXPECT_EQ(services.nonces().size(), 0u);

  book->announce("echo", {bytes_of(kMock)});
  // The very same signed request now succeeds, which it could not do if the refusal had used up
  // its nonce.
  auto quoted = run(services.quote_handler(wire));
  ASSERT_TRUE(quoted) << quoted.error();
  auto quote = PaymentQuote::from_json_bytes(*core::from_base64(quoted->quote_b64));
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->caller, caller_key().entity_id());
  auto replay = run(services.quote_handler(wire));
  // Issuing the quote did spend the nonce, so a third send is turned away.
  EXPECT_TRUE(replay.error().starts_with("quote request nonce was already used")) << replay.error();

  EXPECT_TRUE(run(services.quote_handler({"!!", wire.template_b64})).error().starts_with("quote request is not base64: "));
  EXPECT_TRUE(run(services.quote_handler({core::to_base64(bytes_of("{")), wire.template_b64}))
                  .error()
                  .starts_with("quote request is not a valid envelope: "));
  // The request's nonce is already spent, yet the complaint is about the template: both fields are
  // decoded before the nonce is looked at.
  EXPECT_TRUE(run(services.quote_handler({wire.request_b64, "x"})).error().starts_with("template is not base64: "));

  // The pay service over the same provider.
  auto paid = run(services.pay_handler({quoted->quote_b64, core::to_base64(mock_payload().bytes())}));
  ASSERT_TRUE(paid) << paid.error();
  EXPECT_EQ(paid->kind, PK::Served);
  // Both fields are malformed here and the quote is the one reported, since it is decoded first.
  EXPECT_TRUE(run(services.pay_handler({"q", "p"})).error().starts_with("quote is not base64: "));
  EXPECT_TRUE(run(services.pay_handler({quoted->quote_b64, "p"})).error().starts_with("payload is not base64: "));
}

TEST(PayResponseTest, WritesAndReads) {
  // The payment has reached two confirmations but finality is required, so the response names both
  // tiers for the payer.
  PaymentDecision pending;
  pending.kind = PaymentDecision::Kind::PendingTier;
  pending.tier = VerificationTier::confirmed(2);
  pending.required = VerificationTier::final_();
  EXPECT_EQ(InProcessProvider::response_for(pending).to_json(),
            R"x({"status":"pending_tier","reached":"Confirmed(2)","required":"Final"})x");
  PaymentDecision fail;
  fail.kind = PaymentDecision::Kind::Failure;
  // The `retryable` member follows the facilitator's error: a timeout may be tried again.
  fail.error = FacilitatorError::timeout("t");
  EXPECT_EQ(InProcessProvider::response_for(fail).to_json(),
            R"x({"status":"failure","retryable":true,"message":"facilitator Timeout (retryable=true): t"})x");

  struct Case {
    std::string text;
    std::optional<PK> kind;  // none: refused
    std::string rewritten;
  };
  // The reader takes members in any order, drops the `reason` of `in_progress`, and treats an
  // absent `transaction` as null, which the writer then spells out. It refuses a string where a
  // boolean belongs, a missing `billing_event`, an unknown status, a repeated member and text
  // after the object.
  const std::vector<Case> cases = {
      {R"({"status":"in_progress","reason":"x"})", PK::InProgress, R"({"status":"in_progress"})"},
      {R"({"status":"served","billing_event":"e"})", PK::Served, R"({"status":"served","billing_event":"e","transaction":null})"},
      {R"({"status":"served","billing_event":"e","transaction":null})", PK::Served,
       R"({"status":"served","billing_event":"e","transaction":null})"},
      {R"({"reason":"Reorg","status":"invalidated"})", PK::Invalidated, R"({"status":"invalidated","reason":"Reorg"})"},
      {R"({"status":"failure","retryable":"true","message":"m"})", std::nullopt, ""},
      {R"({"status":"served"})", std::nullopt, ""},
      {R"({"status":"paid"})", std::nullopt, ""},
      {R"({"status":"rejected","reason":"a","reason":"b"})", std::nullopt, ""},
      {R"({"status":"rejected","reason":"a"} x)", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto r = PayResponse::from_json(c.text);
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->kind, *c.kind);
      EXPECT_EQ(r->to_json(), c.rewritten);
    }
  }
  EXPECT_EQ((PayWireRequest{"cQ==", "cA=="}).to_json(), R"({"quote_b64":"cQ==","payload_b64":"cA=="})");
  // The reader accepts the members in either order, here with the template first.
  EXPECT_EQ(QuoteWireRequest::from_json(R"({"template_b64":"t","request_b64":"r"})")->request_b64, "r");
  EXPECT_FALSE(QuoteWireResponse::from_json(R"({})"));
}

}  // namespace
}  // namespace vyx::payments
