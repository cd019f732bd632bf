// The payment engine on real state files: claims, settlement commits, re-verification,
// billing, redeem, pruning, routes, the mock facilitator's modes and the price book.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <random>
#include <thread>

#include "core/base64.h"
#include "core/rt/time.h"
#include "payments/engine/price_book.h"
#include "payments/engine/settlement_sweep.h"
#include "support/py_oracle.h"
#include "support/self_exec.h"
#include "unit/payments/engine_fixtures.h"

namespace vyx::payments {
namespace {

namespace fs = std::filesystem;
using namespace test;
using DK = PaymentDecision::Kind;
using RK = RejectReason::Kind;

std::string file_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void spill(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

FacilitatorError lost_answer();
// A facilitator's answers for a payment that was settled already.
constexpr std::string_view kUsed = R"({"isValid":false,"invalidReason":"payload_replayed"})";
constexpr std::string_view kSettleUsed =
    R"({"success":false,"errorReason":"payload_replayed","transaction":"","network":"mock:vyx"})";


class ASecondLaterClock final : public Clock {
 public:
  std::uint64_t now_ns() const override { return kNowNs + 1'000'000'000; }
};

class EngineTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_, std::move(op));
  }
  EngineState state() { return *EngineState::from_store_json(file_text(path_)); }
  RegistryRef ref() { return *registry::default_registry_v1(provider_key().entity_id()).reference(); }

  PaymentDecision pay(const PaymentEngine& e, const PaymentQuote& q, const PayloadCarry& p,
                      std::uint64_t now = kNowNs, VerificationTier tier = VerificationTier::observed()) {
    auto d = run(e.accept_payment(q, p, tier, now));
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : PaymentDecision{};
  }

  // The sweeper's status once `done` holds of it, or once `limit` has passed.
  static SettlementSweeper::Status status_when(const SettlementSweeper& sweeper,
                                               const std::function<bool(const SettlementSweeper::Status&)>& done,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(sweeper.status()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return sweeper.status();
  }

  // An engine of this process with a start time, on a state another process may make, whose
  // facilitator answers "used", and a sweep of it passing once an hour unless woken.
  struct Sweep {
    std::shared_ptr<ScriptedFacilitator> facilitator;
    std::shared_ptr<PaymentEngine> engine;
    std::shared_ptr<SettlementSweeper> sweeper;
  };
  Sweep hourly_sweep() {
    auto f = std::make_shared<ScriptedFacilitator>();
    f->verify_answer = kUsed;
    f->settle_answer = kSettleUsed;
    PaymentEngineConfig config = make_engine(f, path_)->config();
    config.started_ns = kNowNs - 1;
    auto engine = *PaymentEngine::create(config);
    const SettlementSweepOptions options{.interval = std::chrono::hours(1), .quiet = std::chrono::nanoseconds(0)};
    auto sweeper = SettlementSweeper::start(runtime_.handle(), engine, std::make_shared<ASecondLaterClock>(),
                                            VerificationTier::observed(), options);
    return {std::move(f), std::move(engine), std::move(sweeper)};
  }

  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 2, .thread_name = "engine-test"});
  vyx::test::TempDir dir_{"vyx-engine"};
  fs::path path_ = dir_.path() / "engine" / "state.json";
};

// ---- the mock facilitator ------------------------------------------------------------------

TEST(MockFacilitatorTest, ModesAnswerAsTheirTableSays) {
  struct Case {
    MockMode mode;
    std::string verify;  // answer text, or "timeout"
    std::string settle;
  };
  const auto payload = mock_payload();
  const std::string tx = MockFacilitator::tx_for(payload.bytes());
  const std::vector<Case> cases = {
      {MockMode::Normal, R"({"isValid":true})",
       fmt::format(R"({{"success":true,"transaction":"{}","network":"mock:vyx","amount":"5"}})", tx)},
      {MockMode::ShortSettle, R"({"isValid":false,"invalidReason":"wrong_amount"})",
       fmt::format(R"({{"success":true,"transaction":"{}","network":"mock:vyx","amount":"4"}})", tx)},
      {MockMode::Replayed, R"({"isValid":false,"invalidReason":"payload_replayed"})",
       R"({"success":false,"errorReason":"payload_replayed","transaction":"","network":"mock:vyx"})"},
      {MockMode::ExpiredRequirements, R"({"isValid":false,"invalidReason":"expired_requirements"})",
       R"({"success":false,"errorReason":"expired_requirements","transaction":"","network":"mock:vyx"})"},
      {MockMode::VerifyTimeout, "timeout",
       fmt::format(R"({{"success":true,"transaction":"{}","network":"mock:vyx","amount":"5"}})", tx)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    MockFacilitator mock;
    mock.arm(requirements().bytes(), c.mode);
    auto v = mock.verify_now(payload, requirements());
    if (c.verify == "timeout") {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().to_string(), "facilitator Timeout (retryable=true): mock facilitator armed with verification_timeout");
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(as_text(v->bytes()), c.verify);
    }
    auto s = mock.settle_now(payload, requirements());
    ASSERT_TRUE(s);
    EXPECT_EQ(as_text(s->bytes()), c.settle);
  }
}

TEST(MockFacilitatorTest, SchemeReorgRepeatsDefaultModeAndTransactionIds) {
  MockFacilitator mock;
  const auto payload = mock_payload();
  // A foreign scheme is refused and not counted.
  auto usdc = requirements(kBaseUsdc);
  auto foreign = mock.verify_now(payload, usdc);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, FacilitatorError::Kind::Protocol);
  EXPECT_EQ(foreign.error().message, "mock facilitator speaks scheme `mock` on `mock:vyx`, got `exact` on `eip155:8453`");
  EXPECT_EQ(mock.verify_calls(usdc.bytes()), 0u);

  // Reorg: valid once, then reorged out.
  mock.arm(requirements().bytes(), MockMode::ReorgOnReverify);
  EXPECT_EQ(as_text(mock.verify_now(payload, requirements())->bytes()), R"({"isValid":true})");
  EXPECT_EQ(as_text(mock.verify_now(payload, requirements())->bytes()), R"({"isValid":false,"invalidReason":"reorged_out"})");

  // A payload settled once, even in a failing mode, is refused afterwards in Normal.
  MockFacilitator again;
  again.set_default_mode(MockMode::ExpiredRequirements);
  EXPECT_FALSE(again.settle_now(payload, requirements())->view().success);
  again.set_default_mode(MockMode::Normal);
  auto second = again.settle_now(payload, requirements());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "facilitator Rejected (retryable=false): payment already settled");

  // A payload that accepts other requirements is mismatched even when armed to time out.
  again.set_default_mode(MockMode::VerifyTimeout);
  const std::string other = R"({"scheme":"mock","network":"mock:vyx","amount":"6","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})";
  EXPECT_EQ(as_text(again.verify_now(mock_payload(other), requirements())->bytes()),
            R"({"isValid":false,"invalidReason":"payload_requirements_mismatch"})");

  // Transaction ids: "mock:" and the BLAKE3 of the domain and the payload bytes.
  Bytes material = bytes_of(kMockTxDomain);
  material.insert(material.end(), payload.bytes().begin(), payload.bytes().end());
  EXPECT_EQ(MockFacilitator::tx_for(payload.bytes()), "mock:" + vyx::test::b3sum_hash(material));
  EXPECT_NE(MockFacilitator::tx_for(mock_payload(kMock, "n2").bytes()), MockFacilitator::tx_for(payload.bytes()));

  // Short settle never goes below zero.
  const std::string zero = R"({"scheme":"mock","network":"mock:vyx","amount":"0","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})";
  MockFacilitator shorts;
  shorts.set_default_mode(MockMode::ShortSettle);
  EXPECT_EQ(shorts.settle_now(mock_payload(zero), requirements(zero))->view().amount, "0");
}

// ---- state file ----------------------------------------------------------------------------

// A value that wrote itself once writes unchanged records from what it wrote then: after any
// change its text must be what a fresh value writes.
TEST_F(EngineTest, ARewriteAfterAChangeIsWhatAFreshWriteGives) {
  auto engine = make_engine(std::make_shared<MockFacilitator>(), path_);
  for (const std::string cap : {"svc/echo", "svc/other", "svc/third"}) {
    ASSERT_EQ(pay(*engine, signed_quote(ref(), kMock, cap), mock_payload(kMock, cap)).kind, DK::Served);
  }
  EngineState s = state();
  ASSERT_EQ(s.quotes.size(), 3u);
  auto fresh = [](const EngineState& v) { return EngineState(v).to_store_json(); };
  EXPECT_EQ(s.to_store_json(), file_text(path_));
  auto first = s.quotes.begin(), last = std::prev(s.quotes.end());
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a flag", [&] { first->second.redeemed = true; }},
      {"an event", [&] { last->second.chain.push_back(last->second.chain.front()); }},
      {"a member of the billing", [&] { last->second.billing->occurred_at_ns += 1; }},
      {"a record gone", [&] { s.quotes.erase(std::next(s.quotes.begin())); }},
      {"a record added", [&] { s.quotes.emplace("a-first", first->second); }},
      {"an index entry", [&] { s.consumed["k"] = "a-first"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    EXPECT_EQ(s.to_store_json(), fresh(s));
  }
}

// The engine's changes name what they edit, and a save writes everything else from the text it
// last wrote: through every kind of change, on a file of several records, the file must stay what
// a fresh write of the state this process holds gives.
TEST_F(EngineTest, EveryEngineChangeLeavesTheFileAsAFreshWriteOfTheState) {
  auto f = std::make_shared<ScriptedFacilitator>();
  auto engine = make_engine(f, path_, BillingLog::create(dir_.path() / "billing.jsonl"));
  auto quote = [&](std::string_view cap, std::uint64_t issued = kIssuedNs) {
    return signed_quote(ref(), kMock, std::string(cap), issued);
  };
  int n = 0;
  auto paid = [&](const PaymentQuote& q, std::uint64_t now = kNowNs, VerificationTier tier = VerificationTier::observed()) {
    f->settle_answer = fmt::format(R"({{"success":true,"transaction":"tx{}","network":"mock:vyx","amount":"5"}})", ++n);
    return pay(*engine, q, mock_payload(kMock, q.capability), now, tier).kind;
  };
  const auto a = quote("svc/a"), b = quote("svc/b"), c = quote("svc/c"), d = quote("svc/d"), e = quote("svc/e"),
             g = quote("svc/g");
  const std::uint64_t late = kExpiresNs + kDefaultTerminalRetentionNs + 1;
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"served", [&] { EXPECT_EQ(paid(a), DK::Served); }},
      {"another served", [&] { EXPECT_EQ(paid(b), DK::Served); }},
      {"redeemed", [&] { EXPECT_TRUE(run(engine->redeem_for_invocation("a", a.quote_id, std::nullopt))->redeemed()); }},
      {"released", [&] {
         f->verify_answer = R"({"isValid":false,"invalidReason":"wrong_amount"})";
         EXPECT_EQ(paid(c), DK::Rejected);
         f->verify_answer = R"({"isValid":true})";
       }},
      {"settle answer lost", [&] {
         f->settle_error = lost_answer();
         EXPECT_EQ(paid(c), DK::Failure);
         f->settle_error.reset();
       }},
      {"lost answer resolved", [&] { EXPECT_EQ(paid(c, kNowNs + 1), DK::Served); }},
      {"lost answer of a payment that moved", [&] {
         f->settle_error = lost_answer();
         EXPECT_EQ(paid(g), DK::Failure);
         f->settle_error.reset();
         f->verify_answer = kUsed;
       }},
      {"resolved as moved when its quote is presented", [&] {
         EXPECT_EQ((*run(engine->resolve_settlement(g.quote_id, VerificationTier::observed(), kNowNs + 1)))->kind, DK::Served);
         f->verify_answer = R"({"isValid":true})";
       }},
      {"pending", [&] { EXPECT_EQ(paid(d, kNowNs, VerificationTier::confirmed(3)), DK::PendingTier); }},
      {"re-verified", [&] { EXPECT_EQ(paid(d), DK::Served); }},
      {"frozen", [&] {
         f->settle_answer = R"({"success":true,"transaction":"short","network":"mock:vyx","amount":"4"})";
         EXPECT_EQ(pay(*engine, e, mock_payload(kMock, "e")).kind, DK::Invalidated);
       }},
      {"pruned by a later claim", [&] {
         EXPECT_EQ(paid(quote("svc/f", late - kQuoteTtlNs / 2), late), DK::Served);
         EXPECT_FALSE(state().quotes.contains(a.quote_id));
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    auto held = run(store::load_json<EngineState>(path_));
    ASSERT_TRUE(held);
    EXPECT_TRUE(file_text(path_) == EngineState(*held).to_store_json()) << "the file holds text of an earlier state";
  }
  EXPECT_EQ(state().quotes.size(), 6u);
}

TEST_F(EngineTest, StateFileFormDefaultsAndCorruption) {
  fs::create_directories(path_.parent_path());
  spill(path_, "{}");
  EXPECT_EQ(state().to_store_json(), R"({"consumed":{},"consumed_transactions":{},"quotes":{}})");

  // Optional members default; unknown ones are dropped; all fifteen are written back.
  spill(path_, R"({"x":1,"quotes":{"q":{"idempotency_key":"k","payload_hash":"p","capability":"c","caller_hex":"h",)"
               R"("requirements_b64":"r","payload_b64":"b","in_flight":false,"served":false,"junk":true}}})");
  EXPECT_EQ(state().to_store_json(),
            R"({"consumed":{},"consumed_transactions":{},"quotes":{"q":{"idempotency_key":"k","payload_hash":"p",)"
            R"("capability":"c","caller_hex":"h","requirements_b64":"r","payload_b64":"b","expires_at_ns":null,)"
            R"("in_flight":false,"in_flight_since_ns":null,"frozen":null,"served":false,"redeemed":false,"chain":[],)"
            R"("billing":null,"billing_published":false}}})");
  // A settle under way or unanswered is written last, and only then.
  EngineState marked = state();
  marked.quotes.at("q").settling_since_ns = 7;
  const std::string text = marked.to_store_json();
  EXPECT_TRUE(text.ends_with(R"("billing_published":false,"settling_since_ns":7}}})")) << text;
  EXPECT_EQ(EngineState::from_store_json(text)->quotes.at("q").settling_since_ns, 7u);

  // A record without "served" corrupts the whole file; every operation refuses, nothing resets.
  const std::string corrupt = R"({"quotes":{"q":{"idempotency_key":"k","payload_hash":"p","capability":"c","caller_hex":"h",)"
                              R"("requirements_b64":"r","payload_b64":"b","in_flight":false}}})";
  spill(path_, corrupt);
  auto engine = make_engine(std::make_shared<MockFacilitator>(), path_);
  auto d = run(engine->accept_payment(signed_quote(ref()), mock_payload(), VerificationTier::observed(), kNowNs));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, EngineError::Kind::Store);
  EXPECT_TRUE(d.error().message().starts_with("payment store at ")) << d.error().message();
  EXPECT_NE(d.error().message().find("is corrupt: missing field `served`"), std::string::npos) << d.error().message();
  EXPECT_FALSE(run(engine->redeem_for_invocation("echo", "q", std::nullopt)));
  EXPECT_FALSE(run(engine->release_claim("q", "p")));
  EXPECT_EQ(file_text(path_), corrupt);
}

// What may sit at the state path instead of a state file: every operation fails at once with
// the path, reads nothing of it, and leaves it (and a link's target) as it was; the read limit
// of the engine's configuration is the one every operation reads with.
TEST_F(EngineTest, HostileStateFilesFailEveryOperationAtOnceAndStayAsTheyWere) {
  fs::create_directories(path_.parent_path());
  const fs::path nowhere = dir_.path() / "nowhere.json";
  const struct Case {
    const char* name;
    std::function<void()> plant;
    std::string detail;  // after "payment store I/O error at <path>: "
  } cases[] = {
      {"64 GiB sparse file",
       [&] {
         spill(path_, "{}");
         ::chmod(path_.c_str(), 0600);
         ASSERT_EQ(::truncate(path_.c_str(), off_t{64} << 30), 0);
       },
       path_.string() + " is larger than the limit of " + std::to_string(store::kDefaultMaxStoreBytes) + " bytes"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, "not a regular file: " + path_.string()},
      {"directory", [&] { fs::create_directory(path_); }, "not a regular file: " + path_.string()},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path_); }, "not trusted: it is a symbolic link"},
      {"link to nowhere", [&] { fs::create_symlink(nowhere, path_); }, "not trusted: it is a symbolic link"},
  };
  auto engine = make_engine(std::make_shared<MockFacilitator>(), path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    c.plant();
    struct stat before{};
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
    const std::string want = "payment store I/O error at " + path_.string() + ": " + c.detail;
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::optional<EngineError>> failures = {
        run(engine->accept_payment(signed_quote(ref()), mock_payload(), VerificationTier::observed(), kNowNs)).error(),
        run(engine->redeem_for_invocation("echo", "q", std::nullopt)).error(),
        run(engine->release_claim("q", "p")).error(),
    };
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    for (const auto& e : failures) {
      EXPECT_EQ(e->kind, EngineError::Kind::Store);
      EXPECT_TRUE(e->message().starts_with(want)) << e->message();
    }
    struct stat after{};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(fs::exists(nowhere));
  }

  // A state that grew past a configured limit is refused by the next payment, unread.
  fs::remove_all(path_);
  ASSERT_EQ(pay(*engine, signed_quote(ref()), mock_payload()).kind, DK::Served);
  const std::string paid = file_text(path_);
  PaymentEngineConfig c;
  c.identity = std::make_shared<EntityKeypair>(provider_key());
  c.facilitator = std::make_shared<MockFacilitator>();
  c.registry = registry::default_registry_v1(provider_key().entity_id());
  c.state_path = path_;
  c.state_max_bytes = 64;
  auto limited = *PaymentEngine::create(std::move(c));
  auto d = run(limited->accept_payment(signed_quote(ref()), mock_payload(), VerificationTier::observed(), kNowNs));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "payment store I/O error at " + path_.string() + ": " + path_.string() +
                                     " is larger than the limit of 64 bytes (" + std::to_string(paid.size()) +
                                     " bytes; the limit is PaymentEngineConfig::state_max_bytes)");
  EXPECT_EQ(file_text(path_), paid);
}

// A state near its limit takes no new payment: it is refused before the facilitator is asked,
// naming the file, its size and the setting, while the quote already paid is answered and
// redeemed; once that quote is pruned the next payment is taken.
TEST_F(EngineTest, AStateNearItsLimitTakesNoNewPaymentAndServesThePaidOne) {
  const auto paid = signed_quote(ref());
  ASSERT_EQ(pay(*make_engine(std::make_shared<MockFacilitator>(), path_), paid, mock_payload()).kind, DK::Served);
  const std::uint64_t size = fs::file_size(path_);
  auto f = std::make_shared<ScriptedFacilitator>();
  f->settle_answer = R"({"success":true,"transaction":"tx2","network":"mock:vyx","amount":"5"})";
  PaymentEngineConfig c;
  c.identity = std::make_shared<EntityKeypair>(provider_key());
  c.facilitator = f;
  c.registry = registry::default_registry_v1(provider_key().entity_id());
  c.state_path = path_;
  c.require_invocation_binding = false;
  c.state_max_bytes = size + size / 16;
  auto limited = *PaymentEngine::create(std::move(c));

  const auto fresh = signed_quote(ref(), kMock, "svc/echo", kIssuedNs + 1);
  auto refused = run(limited->accept_payment(fresh, mock_payload(kMock, "n2"), VerificationTier::observed(), kNowNs));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::Store);
  EXPECT_EQ(refused.error().message(),
            fmt::format("payment store I/O error at {0}: {0} holds {1} bytes, too near its limit of {2} bytes for a new "
                        "payment (the limit is PaymentEngineConfig::state_max_bytes)",
                        path_.string(), size, size + size / 16));
  EXPECT_EQ(f->verifies, 0);
  EXPECT_EQ(fs::file_size(path_), size);
  EXPECT_EQ(state().stored_size(), size);  // as another process, which parses the file, sees it

  EXPECT_EQ(pay(*limited, paid, mock_payload()).kind, DK::Served);
  EXPECT_TRUE(run(limited->redeem_for_invocation("echo", paid.quote_id, std::nullopt))->redeemed());
  const std::uint64_t later = kExpiresNs + kDefaultTerminalRetentionNs + 2;
  const auto next = signed_quote(ref(), kMock, "svc/echo", later);
  EXPECT_EQ(pay(*limited, next, mock_payload(kMock, "n3"), later + 1).kind, DK::Served);
  EXPECT_FALSE(state().quotes.contains(paid.quote_id));
}

TEST(PruneTest, OnlyOldPublishedRedeemedUnfrozenRecordsGo) {
  auto record = [](std::uint64_t expires) {
    QuoteRecord r;
    r.payload_hash = "p";
    r.expires_at_ns = expires;
    r.billing = BillingEvent{};
    r.redeemed = r.billing_published = r.served = true;
    return r;
  };
  struct Case {
    std::string name;
    std::function<void(QuoteRecord&)> change;
    bool publishes;  // the engine has a billing log
    bool pruned;
  };
  const std::vector<Case> cases = {
      {"terminal", [](QuoteRecord&) {}, true, true},
      {"frozen", [](QuoteRecord& r) { r.frozen = "x"; }, true, false},
      {"not redeemed", [](QuoteRecord& r) { r.redeemed = false; }, true, false},
      {"not published", [](QuoteRecord& r) { r.billing_published = false; }, true, false},
      {"no expiry", [](QuoteRecord& r) { r.expires_at_ns.reset(); }, true, false},
      {"in flight", [](QuoteRecord& r) { r.in_flight = true; }, true, false},
      // Without a billing log nothing is ever published: the bill alone makes a record terminal.
      {"unpublished, no log", [](QuoteRecord& r) { r.billing_published = false; }, false, true},
      {"unbilled, no log", [](QuoteRecord& r) { r.billing.reset(), r.billing_published = false; }, false, false},
      {"not redeemed, no log", [](QuoteRecord& r) { r.redeemed = r.billing_published = false; }, false, false},
      {"frozen, no log", [](QuoteRecord& r) { r.frozen = "x", r.billing_published = false; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineState s;
    s.quotes["q"] = record(100);
    c.change(s.quotes["q"]);
    s.consumed["p"] = "q";
    EXPECT_EQ(engine::prune_terminal(s, 100 + 10 + 50, 50, 10, c.publishes), c.pruned ? 1u : 0u);
    EXPECT_EQ(s.consumed.empty(), c.pruned);
  }
  EngineState s;
  s.quotes["q"] = record(100);
  s.consumed["p"] = "other";
  EXPECT_EQ(engine::prune_terminal(s, 159, 50, 10, true), 0u);  // one nanosecond early
  EXPECT_EQ(engine::prune_terminal(s, 1000, std::nullopt, 10, true), 0u);
  EXPECT_EQ(engine::prune_terminal(s, 160, 50, 10, true), 1u);
  EXPECT_EQ(s.consumed.at("p"), "other");  // another quote's entry stays
  // Saturating sums: pruned only at the largest clock reading.
  s.quotes["q"] = record(UINT64_MAX - 5);
  EXPECT_EQ(engine::prune_terminal(s, UINT64_MAX - 1, 50, 10, true), 0u);
  EXPECT_EQ(engine::prune_terminal(s, UINT64_MAX, 50, 10, true), 1u);
}

// An engine without a billing log used to keep every paid quote for good: its state file grew
// by a record per payment. A redeemed one now goes once its retention has passed; one still to
// be redeemed stays.
TEST_F(EngineTest, WithoutABillingLogOldRedeemedQuotesAreDropped) {
  auto engine = make_engine(std::make_shared<MockFacilitator>(), path_);
  const auto redeemed = signed_quote(ref());
  const auto waiting = signed_quote(ref(), kMock, "svc/echo", kIssuedNs + 1);
  ASSERT_EQ(pay(*engine, redeemed, mock_payload()).kind, DK::Served);
  ASSERT_EQ(pay(*engine, waiting, mock_payload(kMock, "n2")).kind, DK::Served);
  ASSERT_TRUE(run(engine->redeem_for_invocation("echo", redeemed.quote_id, std::nullopt))->redeemed());

  // Any later payment's claim prunes.
  const std::uint64_t later = kExpiresNs + kDefaultTerminalRetentionNs + 2;
  const auto next = signed_quote(ref(), kMock, "svc/echo", later);
  ASSERT_EQ(pay(*engine, next, mock_payload(kMock, "n3"), later + 1).kind, DK::Served);
  const EngineState s = state();
  EXPECT_FALSE(s.quotes.contains(redeemed.quote_id));
  EXPECT_FALSE(s.consumed.contains(*mock_payload().replay_key()));
  EXPECT_TRUE(s.quotes.contains(waiting.quote_id));
  EXPECT_TRUE(s.quotes.contains(next.quote_id));

  // The pruned quote's payment presented again, for a fresh quote of the same terms, to a
  // restarted host whose mock has forgotten what it settled: nothing of the pruned record is
  // left to refuse the payload, the mock settles it again under its old transaction, and only
  // the transaction index, which pruning leaves alone, keeps it from paying twice.
  const std::string tx_key = "mock:vyx|" + MockFacilitator::tx_for(mock_payload().bytes());
  ASSERT_EQ(s.consumed_transactions.at(tx_key), redeemed.quote_id);
  auto restarted = make_engine(std::make_shared<MockFacilitator>(), path_);
  const auto replayed = signed_quote(ref(), kMock, "svc/echo", later + 5);
  const auto again = pay(*restarted, replayed, mock_payload(), later + 6);
  EXPECT_EQ(again.kind, DK::Invalidated);
  EXPECT_EQ(again.invalidation, InvalidationReason::Replay);
  EXPECT_EQ(state().quotes.at(replayed.quote_id).frozen, "settlement transaction replayed across quotes");
  EXPECT_FALSE(run(restarted->redeem_for_invocation("echo", replayed.quote_id, std::nullopt))->redeemed());
}

// ---- acceptance ----------------------------------------------------------------------------

TEST_F(EngineTest, MockPaymentIsServedBilledPublishedAndAnsweredFromState) {
  auto mock = std::make_shared<MockFacilitator>();
  auto log = BillingLog::create(dir_.path() / "billing.jsonl");
  auto engine = make_engine(mock, path_, log);
  const auto quote = signed_quote(ref());
  const auto payload = mock_payload();

  auto first = pay(*engine, quote, payload);
  ASSERT_EQ(first.kind, DK::Served) << first.reject.to_string();
  ASSERT_TRUE(first.billing);
  // The caller checks the event it gets back: ids, tag, the provider's signature.
  auto checked = BillingEvent::from_json_bytes(bytes_of(first.billing->to_plain_json()));
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->amount.to_canonical_string(), "5");
  EXPECT_EQ(checked->transaction, MockFacilitator::tx_for(payload.bytes()));
  EXPECT_EQ(checked->payer, caller_key().entity_id());

  EngineState s = state();
  const QuoteRecord& r = s.quotes.at(quote.quote_id);
  ASSERT_EQ(r.chain.size(), 1u);
  EXPECT_FALSE(r.chain[0].prev);
  EXPECT_TRUE(verify_signature(r.chain[0]));
  EXPECT_EQ(r.chain[0].verifier.endpoint, "mock");
  EXPECT_EQ(checked->verification_ref, *r.chain[0].chain_hash());
  EXPECT_TRUE(r.billing_published && r.served && !r.in_flight);
  EXPECT_EQ(s.consumed.at(*payload.replay_key()), quote.quote_id);
  EXPECT_EQ(s.consumed_transactions.at("mock:vyx|" + *checked->transaction), quote.quote_id);

  // Again: the stored event, without the facilitator.
  auto again = pay(*engine, quote, payload);
  ASSERT_EQ(again.kind, DK::Served);
  EXPECT_EQ(again.billing->to_plain_json(), first.billing->to_plain_json());
  EXPECT_EQ(mock->verify_calls(quote.requirements.bytes()), 1u);
  EXPECT_EQ(run(log->read_all())->size(), 1u);
}

TEST_F(EngineTest, ChecksBeforeTheStateIsTouched) {
  auto engine = make_engine(std::make_shared<MockFacilitator>(), path_);
  const auto quote = signed_quote(ref());
  const auto payload = mock_payload();
  auto other_ref = ref();
  other_ref.version = "vyx-default-0";
  auto tampered = quote;
  tampered.capability = "svc/other";
  const std::string other_req = R"({"scheme":"mock","network":"mock:vyx","amount":"6","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})";
  struct Case {
    std::string name;
    PaymentQuote quote;
    PayloadCarry payload;
    std::uint64_t now;
    std::string reject;
  };
  const std::vector<Case> cases = {
      {"at the deadline", quote, payload, kExpiresNs, "quote expired"},
      {"registry revision", signed_quote(other_ref), payload, kNowNs, "quote invalid: quote pinned to a different registry revision"},
      {"another provider", signed_quote(ref(), kMock, "svc/echo", kIssuedNs, keypair(0x40)), payload, kNowNs,
       "quote invalid: quote issued by another provider"},
      {"requirements", quote, mock_payload(other_req), kNowNs, "payload does not accept the quoted requirements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = pay(*engine, c.quote, c.payload, c.now);
    EXPECT_EQ(d.kind, DK::Rejected);
    EXPECT_EQ(d.reject.to_string(), c.reject);
    // A quote read from its bytes skips only the checks the read made: the others still refuse.
    auto text = canonical_bytes(c.quote);
    ASSERT_TRUE(text);
    auto read = ReadQuote::from_json_bytes(Bytes(text->begin(), text->end()));
    ASSERT_TRUE(read);
    auto r = run(engine->accept_payment(std::move(*read), c.payload, VerificationTier::observed(), c.now));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, DK::Rejected);
    EXPECT_EQ(r->reject.to_string(), c.reject);
  }
  EXPECT_TRUE(pay(*engine, tampered, payload).reject.to_string().starts_with("quote invalid: "));
  auto tampered_text = canonical_bytes(tampered);
  ASSERT_TRUE(tampered_text);
  EXPECT_FALSE(ReadQuote::from_json_bytes(Bytes(tampered_text->begin(), tampered_text->end())));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(pay(*engine, quote, payload, kExpiresNs - 1).kind, DK::Served);
}

TEST_F(EngineTest, SettlementCommits) {
  struct Case {
    std::string name;
    std::string settle;
    DK kind;
    std::optional<std::string> frozen;
    std::string extension;  // a member the settlement event carries
    bool billed;
  };
  const std::vector<Case> cases = {
      {"equal", R"({"success":true,"transaction":"t","network":"mock:vyx","amount":"5","payer":"0xp"})", DK::Served,
       std::nullopt, "payer", true},
      {"no amount", R"({"success":true,"transaction":"t","network":"mock:vyx"})", DK::Served, std::nullopt, "", true},
      {"under", R"({"success":true,"transaction":"t","network":"mock:vyx","amount":"4"})", DK::Invalidated,
       "amount_mismatch", "delivered", false},
      {"over", R"({"success":true,"transaction":"t","network":"mock:vyx","amount":"6"})", DK::Exception, std::nullopt,
       "delivered", false},
      {"network", R"({"success":true,"transaction":"t","network":"eip155:1","amount":"5"})", DK::Invalidated,
       "settlement reported on `eip155:1`, quote is on `mock:vyx`", "network_mismatch", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    auto f = std::make_shared<ScriptedFacilitator>();
    f->settle_answer = c.settle;
    auto engine = make_engine(f, path_);
    const auto quote = signed_quote(ref());
    auto d = pay(*engine, quote, mock_payload());
    EXPECT_EQ(d.kind, c.kind);
    const EngineState st_r = state();
    const QuoteRecord& r = st_r.quotes.at(quote.quote_id);
    EXPECT_EQ(r.frozen, c.frozen);
    EXPECT_EQ(r.billing.has_value(), c.billed);
    ASSERT_EQ(r.chain.size(), 1u);
    if (!c.extension.empty()) { EXPECT_TRUE(r.chain[0].extension_members.contains(c.extension)); }
    if (c.frozen) { EXPECT_EQ(pay(*engine, quote, mock_payload(kMock, "n9")).reject.to_string(), "quote is frozen: " + *c.frozen); }
  }
}

TEST_F(EngineTest, OneTransactionPaysOneQuoteAndOnePayloadOneQuote) {
  auto f = std::make_shared<ScriptedFacilitator>();
  auto engine = make_engine(f, path_);
  const auto a = signed_quote(ref());
  const auto b = signed_quote(ref(), kMock, "svc/echo", kIssuedNs + 1);
  ASSERT_EQ(pay(*engine, a, mock_payload(kMock, "n1")).kind, DK::Served);
  // The same payload for another quote.
  auto consumed = pay(*engine, b, mock_payload(kMock, "n1"));
  EXPECT_EQ(consumed.reject.to_string(), "payload already consumed by another quote");
  EXPECT_FALSE(state().quotes.contains(b.quote_id));
  // Another payload whose settlement names the transaction that already paid quote a.
  auto replay = pay(*engine, b, mock_payload(kMock, "n2"));
  EXPECT_EQ(replay.kind, DK::Invalidated);
  EXPECT_EQ(replay.invalidation, InvalidationReason::Replay);
  const EngineState st_r = state();
    const QuoteRecord& r = st_r.quotes.at(b.quote_id);
  EXPECT_EQ(r.frozen, "settlement transaction replayed across quotes");
  EXPECT_EQ(r.chain[0].extension_members.at("transaction_already_satisfies"), boost::json::value(a.quote_id));
  // A different payment for a quote already paid.
  EXPECT_EQ(pay(*engine, a, mock_payload(kMock, "n3")).reject.to_string(), "quote already has a different payment attached");
}

TEST_F(EngineTest, RefusalsAndFailuresReleaseTheClaim) {
  struct Case {
    std::string name;
    std::function<void(ScriptedFacilitator&)> set;
    DK kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"verify invalid", [](ScriptedFacilitator& f) { f.verify_answer = R"({"isValid":false,"invalidReason":"wrong_amount"})"; },
       DK::Rejected, "facilitator verify rejected: wrong_amount"},
      {"settle failed", [](ScriptedFacilitator& f) { f.settle_answer = R"({"success":false,"transaction":"","network":"mock:vyx"})"; },
       DK::Rejected, "facilitator settle failed: unspecified"},
      {"verify error", [](ScriptedFacilitator& f) { f.verify_error = FacilitatorError::timeout("slow"); }, DK::Failure,
       "facilitator Timeout (retryable=true): slow"},
      {"settle error", [](ScriptedFacilitator& f) { f.settle_error = FacilitatorError::unavailable("down"); }, DK::Failure,
       "facilitator Unavailable (retryable=true): down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    auto f = std::make_shared<ScriptedFacilitator>();
    c.set(*f);
    auto engine = make_engine(f, path_);
    const auto quote = signed_quote(ref());
    auto d = pay(*engine, quote, mock_payload());
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(c.kind == DK::Failure ? d.error->to_string() : d.reject.to_string(), c.text);
    EXPECT_TRUE(state().quotes.empty());
    EXPECT_TRUE(state().consumed.empty());
  }
}

FacilitatorError lost_answer() {
  FacilitatorError e = FacilitatorError::unavailable("/settle -> 502 Bad Gateway: ");
  e.outcome_unknown = true;
  return e;
}

TEST_F(EngineTest, ALostSettleAnswerIsResolvedFromTheStoredPayloadWhenPresentedAgain) {
  struct Case {
    std::string name;
    std::function<void(ScriptedFacilitator&)> then;  // the facilitator at the next presentation
    DK kind;
    int settles;                         // in all
    std::optional<std::string> frozen;   // afterwards; none: billed
    std::string transaction;             // of the bill
  };
  const std::vector<Case> cases = {
      // It still verifies, so the lost settle moved nothing: it is asked for now, once more.
      {"still valid", [](ScriptedFacilitator&) {}, DK::Served, 2, std::nullopt, "tx1"},
      // Reported used: the lost settle moved it. Settled again only to learn its transaction.
      {"used", [](ScriptedFacilitator& f) { f.verify_answer = kUsed; f.settle_answer = kSettleUsed; }, DK::Served, 2,
       std::nullopt, ""},
      {"used, its transaction answered again", [](ScriptedFacilitator& f) { f.verify_answer = kUsed; }, DK::Served, 2,
       std::nullopt, "tx1"},
      {"used, its settle failing", [](ScriptedFacilitator& f) {
         f.verify_answer = kUsed;
         f.settle_error = FacilitatorError::unavailable("down");
       }, DK::Served, 2, std::nullopt, ""},
      {"used between the verify and the settle", [](ScriptedFacilitator& f) { f.settle_answer = kSettleUsed; }, DK::Served, 2,
       std::nullopt, ""},
      // The refusal names the transaction that used it; one on another network is not its own.
      {"used, its refusal naming the transaction", [](ScriptedFacilitator& f) {
         f.verify_answer = kUsed;
         f.settle_answer = R"({"success":false,"errorReason":"payload_replayed","transaction":"tx0","network":"mock:vyx"})";
       }, DK::Served, 2, std::nullopt, "tx0"},
      {"used, its refusal naming a transaction elsewhere", [](ScriptedFacilitator& f) {
         f.verify_answer = kUsed;
         f.settle_answer = R"({"success":false,"errorReason":"payload_replayed","transaction":"tx0","network":"eip155:1"})";
       }, DK::Served, 2, std::nullopt, ""},
      // No longer valid for another reason: it can never move again, perhaps it moved then.
      {"expired", [](ScriptedFacilitator& f) { f.verify_answer = R"({"isValid":false,"invalidReason":"expired_requirements"})"; },
       DK::Invalidated, 1, "expired_requirements", ""},
      {"verify fails", [](ScriptedFacilitator& f) { f.verify_error = FacilitatorError::timeout("slow"); }, DK::Failure, 1,
       "settlement outcome unknown: facilitator Timeout (retryable=true): slow", ""},
      {"lost again", [](ScriptedFacilitator& f) { f.settle_error = lost_answer(); }, DK::Failure, 2,
       "settlement outcome unknown: facilitator Unavailable (retryable=true): /settle -> 502 Bad Gateway: ", ""},
      {"refused now", [](ScriptedFacilitator& f) { f.settle_answer = R"({"success":false,"errorReason":"nonce_used","transaction":"","network":"mock:vyx"})"; },
       DK::Rejected, 2, "nonce_used", ""},
  };
  for (const Case& c : cases) {
    for (const bool as_payment : {true, false}) {
      SCOPED_TRACE(c.name + (as_payment ? ", the payment presented" : ", its quote presented"));
      fs::remove(path_);
      auto f = std::make_shared<ScriptedFacilitator>();
      f->settle_error = lost_answer();
      auto engine = make_engine(f, path_);
      const auto quote = signed_quote(ref());
      const auto payload = mock_payload();
      auto d = pay(*engine, quote, payload);
      ASSERT_EQ(d.kind, DK::Failure);
      EXPECT_TRUE(d.error->outcome_unknown);
      {
        const QuoteRecord r = state().quotes.at(quote.quote_id);
        EXPECT_FALSE(r.in_flight);
        EXPECT_EQ(r.settling_since_ns, kNowNs);
        EXPECT_EQ(r.frozen, "settlement outcome unknown: facilitator Unavailable (retryable=true): /settle -> 502 Bad Gateway: ");
      }
      // Meanwhile the quote takes no other payment and serves nothing.
      EXPECT_EQ(pay(*engine, quote, mock_payload(kMock, "n2"), kNowNs + 1).reject.kind, RK::PaymentAttached);
      auto redeemed = run(engine->redeem_for_invocation("echo", quote.quote_id, std::nullopt));
      ASSERT_TRUE(redeemed);
      EXPECT_EQ(redeemed->denied->kind, RedeemDenialReason::Kind::QuoteFrozen);

      f->settle_error.reset();
      c.then(*f);
      const int verifies = f->verifies;
      if (as_payment) {
        d = pay(*engine, quote, payload, kNowNs + 2);
      } else {
        auto resolved = run(engine->resolve_settlement(quote.quote_id, VerificationTier::observed(), kNowNs + 2));
        ASSERT_TRUE(resolved && *resolved);
        d = **resolved;
      }
      EXPECT_EQ(d.kind, c.kind);
      EXPECT_EQ(f->verifies, verifies + 1);
      EXPECT_EQ(f->settles, c.settles);
      const QuoteRecord r = state().quotes.at(quote.quote_id);
      EXPECT_EQ(r.frozen, c.frozen);
      EXPECT_EQ(r.billing.has_value(), !c.frozen);
      if (r.billing) {
        EXPECT_EQ(r.billing->transaction, c.transaction);
        EXPECT_EQ(r.billing->amount.to_canonical_string(), "5");
        ASSERT_EQ(r.chain.size(), 1u);
        EXPECT_EQ(r.chain[0].status.kind, VerificationStatus::Kind::Verified);
      }
      EXPECT_EQ(r.settling_since_ns.has_value(), c.kind == DK::Failure);
      EXPECT_EQ(r.in_flight, false);
      // Decided: later presentations are answered from the record, the facilitator untouched.
      if (c.kind != DK::Failure) {
        const auto again = pay(*engine, quote, payload, kNowNs + 3);
        EXPECT_EQ(again.kind, c.frozen ? DK::Rejected : DK::Served);
        if (!c.frozen) {
          EXPECT_EQ(again.billing, r.billing);
        }
        EXPECT_FALSE(*run(engine->resolve_settlement(quote.quote_id, VerificationTier::observed(), kNowNs + 3)));
        EXPECT_EQ(f->settles, c.settles);
        EXPECT_EQ(run(engine->redeem_for_invocation("echo", quote.quote_id, std::nullopt))->redeemed(), !c.frozen);
      }
    }
  }
}

// A record claimed at `since` by an attempt that has not come back.
EngineState claimed_state(const PaymentQuote& quote, const PayloadCarry& payload, std::uint64_t since) {
  EngineState s;
  QuoteRecord r;
  r.idempotency_key = IdempotencyScope{quote.caller, quote.provider, quote.capability, quote.quote_id}.key();
  r.payload_hash = *payload.replay_key();
  r.capability = quote.capability;
  r.caller_hex = quote.caller.to_hex();
  r.requirements_b64 = core::to_base64(quote.requirements.bytes());
  r.payload_b64 = core::to_base64(payload.bytes());
  r.expires_at_ns = quote.expires_at_ns;
  r.in_flight = true;
  r.in_flight_since_ns = since;
  s.quotes[quote.quote_id] = r;
  s.consumed[r.payload_hash] = quote.quote_id;
  return s;
}

constexpr std::uint64_t kTtl = 10'000'000'000;

TEST_F(EngineTest, FreshClaimIsInProgressAndStaleClaimIsTakenOver) {
  auto f = std::make_shared<ScriptedFacilitator>();
  auto engine = make_engine(f, path_, nullptr, false, kTtl);
  const auto quote = signed_quote(ref());
  const auto payload = mock_payload();
  fs::create_directories(path_.parent_path());
  spill(path_, claimed_state(quote, payload, kNowNs).to_store_json());
  EXPECT_EQ(pay(*engine, quote, payload, kNowNs + kTtl - 1).kind, DK::InProgress);
  EXPECT_EQ(f->verifies, 0);
  // A stale claim may be taken over with another payload too, which replaces the first.
  const auto other = mock_payload(kMock, "n2");
  EXPECT_EQ(pay(*engine, quote, other, kNowNs + kTtl).kind, DK::Served);
  EngineState s = state();
  EXPECT_EQ(s.quotes.at(quote.quote_id).payload_hash, *other.replay_key());
  EXPECT_FALSE(s.consumed.contains(*payload.replay_key()));
}

TEST_F(EngineTest, ASettleWhoseCallerDiedIsNeverAskedForAgainUnverified) {
  // The caller claimed the quote (the settle mark with it) and died: its claim is fresh, then
  // stale. Stale, whichever payload is presented resolves the marked attempt with that
  // attempt's own payload: verified first, settled only if it still verifies.
  struct Case {
    std::string name;
    std::string verify;
    DK kind;
    int settles;
    std::optional<std::string> frozen;
  };
  const std::vector<Case> cases = {
      {"still valid", R"({"isValid":true})", DK::Served, 1, std::nullopt},
      // Used: the dead caller's settle moved it; the settle asked for its transaction answers it.
      {"spent", std::string(kUsed), DK::Served, 1, std::nullopt},
      {"expired", R"({"isValid":false,"invalidReason":"expired_requirements"})", DK::Invalidated, 0, "expired_requirements"},
  };
  for (const Case& c : cases) {
    for (const std::string nonce : {"n1", "n2"}) {
      SCOPED_TRACE(c.name + ", presented " + nonce);
      auto f = std::make_shared<ScriptedFacilitator>();
      auto engine = make_engine(f, path_, nullptr, false, kTtl);
      const auto quote = signed_quote(ref());
      const auto payload = mock_payload();
      EngineState s = claimed_state(quote, payload, kNowNs);
      s.quotes.at(quote.quote_id).settling_since_ns = kNowNs;
      s.quotes.at(quote.quote_id).frozen = std::string(kSettlementUnknown);
      fs::create_directories(path_.parent_path());
      spill(path_, s.to_store_json());
      EXPECT_EQ(pay(*engine, quote, mock_payload(kMock, nonce), kNowNs + kTtl - 1).kind, DK::InProgress);
      EXPECT_EQ(f->verifies + f->settles, 0);
      f->verify_answer = c.verify;
      auto d = pay(*engine, quote, mock_payload(kMock, nonce), kNowNs + kTtl);
      EXPECT_EQ(d.kind, c.kind);
      EXPECT_EQ(f->verifies, 1);
      EXPECT_EQ(f->settles, c.settles);
      const EngineState after = state();
      const QuoteRecord& r = after.quotes.at(quote.quote_id);
      EXPECT_EQ(r.payload_hash, *payload.replay_key());
      EXPECT_EQ(after.consumed.size(), 1u);
      EXPECT_EQ(r.frozen, c.frozen);
      EXPECT_EQ(r.billing.has_value(), !c.frozen);
      EXPECT_FALSE(r.settling_since_ns);
      ASSERT_EQ(r.chain.size(), 1u);
      EXPECT_EQ(r.chain[0].status.kind, c.frozen ? VerificationStatus::Kind::Invalidated : VerificationStatus::Kind::Verified);
    }
  }
}

TEST_F(EngineTest, AClaimOfAnEngineGoneMidSettleIsResolvedAtOnceByTheOneStartedAfterIt) {
  // A claim taken at kNowNs, presented again well within its time to live: by an engine of no
  // start time, or by one started then while the engine that took it still runs, it is waited
  // for; by one started after it, it is resolved at once, whether the quote is presented or the
  // payment again, or another payment for the quote (the claimed one is verified and settled
  // all the same).
  enum class Presented { Quote, Payment, OtherPayment };
  struct Case {
    std::string name;
    std::optional<std::uint64_t> started;
    Presented presented;
    bool settle_mark = true;  // false: a claim saved by a build without settle marks
  };
  std::vector<Case> cases;
  for (const Presented p : {Presented::Quote, Presented::Payment, Presented::OtherPayment}) {
    const std::string what = p == Presented::Quote ? "the quote" : p == Presented::Payment ? "the payment" : "another payment";
    cases.push_back({what + ", no start time", std::nullopt, p});
    cases.push_back({what + ", the claim's own engine", kNowNs, p});
    cases.push_back({what + ", an engine started after the claim", kNowNs + 1, p});
  }
  cases.push_back({"the payment, no settle mark, the claim's own engine", kNowNs, Presented::Payment, false});
  cases.push_back({"the payment, no settle mark, an engine started after the claim", kNowNs + 1, Presented::Payment, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool gone = c.started && *c.started > kNowNs;
    auto f = std::make_shared<ScriptedFacilitator>();
    PaymentEngineConfig config = make_engine(f, path_, nullptr, false, kTtl)->config();
    config.started_ns = c.started;
    auto engine = *PaymentEngine::create(config);
    const auto quote = signed_quote(ref());
    const auto payload = mock_payload();
    EngineState s = claimed_state(quote, payload, kNowNs);
    if (c.settle_mark) {
      s.quotes.at(quote.quote_id).settling_since_ns = kNowNs;
      s.quotes.at(quote.quote_id).frozen = std::string(kSettlementUnknown);
    }
    fs::create_directories(path_.parent_path());
    spill(path_, s.to_store_json());
    // The claim's own engine, running on the file (its one operation marks it so).
    std::shared_ptr<PaymentEngine> holder;
    if (c.started == kNowNs) {
      holder = *PaymentEngine::create(config);
      ASSERT_FALSE(*run(holder->resolve_settlement("no-such-quote", VerificationTier::observed(), kNowNs)));
    }
    PaymentDecision d;
    if (c.presented == Presented::Quote) {
      auto resolved = run(engine->resolve_settlement(quote.quote_id, VerificationTier::observed(), kNowNs + 2));
      ASSERT_TRUE(resolved && *resolved);
      d = **resolved;
    } else {
      d = pay(*engine, quote, c.presented == Presented::Payment ? payload : mock_payload(kMock, "n2"), kNowNs + 2);
    }
    EXPECT_EQ(d.kind, gone ? DK::Served : DK::InProgress);
    EXPECT_EQ(f->verifies, gone ? 1 : 0);
    EXPECT_EQ(f->settles, gone ? 1 : 0);
    const QuoteRecord r = state().quotes.at(quote.quote_id);
    EXPECT_EQ(r.billing.has_value(), gone);
    EXPECT_EQ(r.payload_hash, *payload.replay_key());
    // Waited for, the claim is left as it was.
    EXPECT_EQ(r.in_flight, !gone);
    EXPECT_EQ(r.in_flight_since_ns, gone ? kNowNs + 2 : kNowNs);
  }
  // A quote without such a settle, or none at all, has nothing to resolve.
  EXPECT_FALSE(*run(make_engine(std::make_shared<ScriptedFacilitator>(), path_)->resolve_settlement(
      "no-such-quote", VerificationTier::observed(), kNowNs + 2)));
}

// Settles like ScriptedFacilitator, but lets the first taker's commit land on the state file
// while it settles.
struct CommitsWhileSettling final : Facilitator {
  fs::path path;
  std::string landed;
  VerifierRef reference() const override { return {std::nullopt, "scripted"}; }
  rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry&, const RequirementsCarry&) const override {
    co_return *VerifyOutcome::from_bytes(bytes_of(R"({"isValid":true})"));
  }
  rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry&, const RequirementsCarry&) const override {
    spill(path, landed);
    co_return *SettleOutcome::from_bytes(bytes_of(R"({"success":true,"transaction":"tx1","network":"mock:vyx","amount":"5"})"));
  }
  rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const override { co_return std::nullopt; }
};

TEST_F(EngineTest, TwoStaleClaimTakersBillTheQuoteOnce) {
  // The first taker billed the quote over the claim the second took while it was stale, and
  // the second settles the same transaction. Its commit finds the claim no longer its own and
  // leaves the record as the first left it, answering with the first bill.
  auto log = BillingLog::create(dir_.path() / "billing.jsonl");
  const auto quote = signed_quote(ref());
  const auto payload = mock_payload();
  auto first_engine = make_engine(std::make_shared<ScriptedFacilitator>(), path_, log);
  auto first = pay(*first_engine, quote, payload);
  ASSERT_EQ(first.kind, DK::Served);
  auto racer = std::make_shared<CommitsWhileSettling>();
  racer->path = path_;
  racer->landed = file_text(path_);
  spill(path_, claimed_state(quote, payload, kNowNs).to_store_json());
  auto second_engine = make_engine(racer, path_, log, false, kTtl);
  auto d = pay(*second_engine, quote, payload, kNowNs + kTtl);
  ASSERT_EQ(d.kind, DK::Served);
  EXPECT_EQ(d.billing->to_plain_json(), first.billing->to_plain_json());
  EngineState s = state();
  const QuoteRecord& after = s.quotes.at(quote.quote_id);
  EXPECT_EQ(after.chain.size(), 1u);
  EXPECT_EQ(after.billing->to_plain_json(), first.billing->to_plain_json());
  EXPECT_EQ(run(log->read_all())->size(), 1u);
}

TEST_F(EngineTest, AClaimIsReleasedByTimeOnlyWhileItIsTheOneTakenThen) {
  auto engine = make_engine(std::make_shared<ScriptedFacilitator>(), path_);
  const auto quote = signed_quote(ref());
  const auto payload = mock_payload();
  const std::string key = *payload.replay_key();
  fs::create_directories(path_.parent_path());
  spill(path_, claimed_state(quote, payload, kNowNs).to_store_json());
  // Another time, or another payload: a claim taken over since, left as it is.
  ASSERT_TRUE(run(engine->release_claim(quote.quote_id, key, kNowNs - 1)));
  ASSERT_TRUE(run(engine->release_claim(quote.quote_id, *mock_payload(kMock, "n2").replay_key(), kNowNs)));
  EXPECT_TRUE(state().quotes.contains(quote.quote_id));
  ASSERT_TRUE(run(engine->release_claim(quote.quote_id, key, kNowNs)));
  EXPECT_TRUE(state().quotes.empty());
  EXPECT_TRUE(state().consumed.empty());
}

// One payment that moves once: it verifies until it is settled, its first settle moves it and
// every later verify or settle reports it used. `at` runs on the calling thread at each step of
// each call, numbered from 1 per kind: "verify" before the answer is read, "settle" before the
// payment moves, "settled" after it.
struct MovesOnce final : Facilitator {
  std::function<void(std::string_view, int)> at;
  mutable std::atomic<bool> moved{false};
  mutable std::atomic<int> verifies{0}, settles{0};
  VerifierRef reference() const override { return {std::nullopt, "scripted"}; }
  rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry&, const RequirementsCarry&) const override {
    at("verify", ++verifies);
    co_return *VerifyOutcome::from_bytes(bytes_of(moved ? kUsed : R"({"isValid":true})"));
  }
  rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry&, const RequirementsCarry&) const override {
    const int n = ++settles;
    at("settle", n);
    const bool first = !moved.exchange(true);
    at("settled", n);
    co_return *SettleOutcome::from_bytes(
        bytes_of(first ? R"({"success":true,"transaction":"tx1","network":"mock:vyx","amount":"5"})" : kSettleUsed));
  }
  rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const override { co_return std::nullopt; }
};

// Named events the threads of a test raise and wait for.
class Events {
 public:
  void raise(const std::string& name) {
    std::lock_guard lock(mutex_);
    raised_.insert(name);
    changed_.notify_all();
  }
  void wait(const std::string& name) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return raised_.contains(name); })) << name;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> raised_;
};

TEST_F(EngineTest, AnAttemptWhoseClaimWasTakenOverLeavesTheRecordToTheNewOne) {
  // The first engine claims the quote and is slow; a second one sharing the state file, started
  // after that claim, takes it over for the same payment while the first is still under way.
  // Whichever of the two moves the payment, the other must not erase or bill over the record:
  // the quote is billed once, the new attempt's caller served, the old one's answered in
  // progress or served, and the old caller's retry served with the one bill.
  struct Case {
    std::string name;
    std::map<std::pair<std::string, int>, std::function<void(Events&)>> steps;
    DK first;  // the first attempt's answer
    int settles;
    std::string transaction;
  };
  const std::vector<Case> cases = {
      {"the first attempt's verify finds the payment moved by the second",
       {{{"verify", 1}, [](Events& e) { e.raise("first claimed"); e.wait("second moved"); }},
        {{"settled", 1}, [](Events& e) { e.raise("second moved"); e.wait("first answered"); }}},
       DK::InProgress, 1, "tx1"},
      {"the first attempt's settle is refused, the second having moved the payment",
       {{{"verify", 1}, [](Events& e) { e.raise("first claimed"); }},
        {{"settle", 1}, [](Events& e) { e.raise("first settling"); e.wait("second moved"); }},
        {{"settle", 2}, [](Events& e) { e.wait("first settling"); }},
        {{"settled", 2}, [](Events& e) { e.raise("second moved"); e.wait("first answered"); }}},
       DK::InProgress, 2, "tx1"},
      {"the first attempt moves the payment, the second bills it as used",
       {{{"settled", 1}, [](Events& e) { e.raise("first claimed"); e.wait("second answered"); }}},
       DK::Served, 2, ""},
  };
  const fs::path log_path = dir_.path() / "billing.jsonl";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(log_path);
    Events events;
    auto f = std::make_shared<MovesOnce>();
    f->at = [&](std::string_view step, int n) {
      if (auto it = c.steps.find({std::string(step), n}); it != c.steps.end()) it->second(events);
    };
    auto engine_at = [&](std::uint64_t started) {
      PaymentEngineConfig config = make_engine(f, path_, BillingLog::create(log_path))->config();
      config.started_ns = started;
      return *PaymentEngine::create(config);
    };
    auto first = engine_at(kNowNs - 1);
    auto second = engine_at(kNowNs + 1);
    const auto quote = signed_quote(ref());
    const auto payload = mock_payload();

    std::optional<EngineResult<PaymentDecision>> first_answer;
    std::thread first_caller([&] {
      first_answer = run(first->accept_payment(quote, payload, VerificationTier::observed(), kNowNs));
      events.raise("first answered");
    });
    events.wait("first claimed");
    rt::Runtime other = *rt::Runtime::create({.worker_threads = 2, .thread_name = "engine-test-2"});
    auto second_answer = rt::block_on(other, second->accept_payment(quote, payload, VerificationTier::observed(), kNowNs + 2));
    events.raise("second answered");
    first_caller.join();

    EXPECT_TRUE(second_answer) << second_answer.error().message();
    EXPECT_TRUE(*first_answer) << (*first_answer).error().message();
    if (!second_answer || !*first_answer) continue;
    EXPECT_EQ(second_answer->kind, DK::Served);
    EXPECT_EQ((*first_answer)->kind, c.first);
    if (c.first == DK::Served) {
      EXPECT_EQ((*first_answer)->billing, second_answer->billing);
    }
    EXPECT_EQ(f->settles, c.settles);
    const QuoteRecord r = state().quotes.at(quote.quote_id);
    ASSERT_TRUE(r.billing);
    EXPECT_EQ(r.billing, second_answer->billing);
    EXPECT_EQ(r.billing->transaction, c.transaction);
    EXPECT_EQ(r.chain.size(), 1u);
    EXPECT_FALSE(r.frozen);
    EXPECT_FALSE(r.settling_since_ns);
    EXPECT_FALSE(r.in_flight);
    EXPECT_EQ(state().consumed.at(*payload.replay_key()), quote.quote_id);
    EXPECT_EQ(run(BillingLog::create(log_path)->read_all())->size(), 1u);
    // The first caller tries again and is served with the one bill, the facilitator untouched.
    const auto again = pay(*first, quote, payload, kNowNs + 3);
    EXPECT_EQ(again.kind, DK::Served);
    EXPECT_EQ(again.billing, r.billing);
    EXPECT_EQ(f->verifies, 2);
    EXPECT_EQ(f->settles, c.settles);
  }
}

// ---- quotes whose callers never come back --------------------------------------------------

// A quote of `capability` whose settle lost its answer at kNowNs, paid with `nonce`.
PaymentQuote lost_settle(const PaymentEngine& engine, ScriptedFacilitator& f, const RegistryRef& ref,
                         const std::string& capability, const std::string& nonce, rt::Runtime& runtime) {
  f.settle_error = lost_answer();
  const auto quote = signed_quote(ref, kMock, capability);
  auto d = rt::block_on(runtime, engine.accept_payment(quote, mock_payload(kMock, nonce), VerificationTier::observed(), kNowNs));
  EXPECT_TRUE(d && d->kind == DK::Failure && d->error->outcome_unknown);
  f.settle_error.reset();
  return quote;
}

TEST_F(EngineTest, APassOverUnknownSettlementsBillsWhatMovedAndFreezesWhatCannot) {
  constexpr std::uint64_t kQuiet = 5'000'000'000;
  struct Case {
    std::string name;
    std::function<void(ScriptedFacilitator&)> then;
    std::uint64_t at;              // of the pass
    UnknownSettlements found;
    std::optional<std::string> frozen;  // none: billed
    std::string transaction;
  };
  const std::string lost_text = "settlement outcome unknown: facilitator Unavailable (retryable=true): /settle -> 502 Bad Gateway: ";
  const std::string still_unknown = std::string(kSettlementUnknown) + ": facilitator Timeout (retryable=true): slow";
  const std::vector<Case> cases = {
      {"moved by the lost settle", [](ScriptedFacilitator& f) { f.verify_answer = kUsed; f.settle_answer = kSettleUsed; },
       kNowNs + kQuiet, {.moved = 1}, std::nullopt, ""},
      // Settling it now would charge a caller who was never served: it waits for its caller.
      {"still movable: left for its caller", [](ScriptedFacilitator&) {}, kNowNs + kQuiet, {.unmoved = 1}, lost_text, ""},
      {"never to move", [](ScriptedFacilitator& f) { f.verify_answer = R"({"isValid":false,"invalidReason":"expired_requirements"})"; },
       kNowNs + kQuiet, {.frozen = 1}, "expired_requirements", ""},
      {"the facilitator cannot say", [](ScriptedFacilitator& f) { f.verify_error = FacilitatorError::timeout("slow"); },
       kNowNs + kQuiet, {.unknown = 1}, still_unknown, ""},
      // Its caller may be about to present it again.
      {"lost just now", [](ScriptedFacilitator&) {}, kNowNs + kQuiet - 1, {.waiting = 1}, lost_text, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    auto f = std::make_shared<ScriptedFacilitator>();
    auto engine = make_engine(f, path_);
    const auto quote = lost_settle(*engine, *f, ref(), "svc/echo", "n1", runtime_);
    c.then(*f);
    const int asked = f->verifies + f->settles;
    auto pass = run(engine->resolve_unknown_settlements(VerificationTier::observed(), c.at, kQuiet));
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_EQ(*pass, c.found);
    const QuoteRecord r = state().quotes.at(quote.quote_id);
    EXPECT_EQ(r.frozen, c.frozen);
    EXPECT_EQ(r.billing.has_value(), !c.frozen);
    if (r.billing) {
      EXPECT_EQ(r.billing->transaction, c.transaction);
    }
    EXPECT_EQ(r.settling_since_ns.has_value(), c.found.unknown + c.found.waiting + c.found.unmoved > 0);
    EXPECT_FALSE(r.in_flight);
    if (c.found.waiting) {
      EXPECT_EQ(f->verifies + f->settles, asked);
    }
    // Decided, the quote is not asked about again; the caller who returns is served from it.
    if (c.found.moved + c.found.frozen) {
      const int before = f->verifies + f->settles;
      EXPECT_EQ(*run(engine->resolve_unknown_settlements(VerificationTier::observed(), c.at + kQuiet, kQuiet)),
                UnknownSettlements{});
      EXPECT_EQ(f->verifies + f->settles, before);
      EXPECT_EQ(run(engine->redeem_for_invocation("echo", quote.quote_id, std::nullopt))->redeemed(), !c.frozen);
    }
    // Left unmoved: nothing was settled, and its caller's return settles and serves it.
    if (c.found.unmoved) {
      EXPECT_EQ(f->settles, 1);
      auto back = run(engine->accept_payment(quote, mock_payload(kMock, "n1"), VerificationTier::observed(), c.at + 1));
      ASSERT_TRUE(back && back->kind == DK::Served);
      EXPECT_EQ(back->billing->transaction, "tx1");
      EXPECT_EQ(f->settles, 2);
    }
  }
}

TEST_F(EngineTest, TwoEnginesPassingOverOneStateFileResolveEachQuoteOnce) {
  // The first engine's pass is in the facilitator's verify when the second one's looks: the
  // quote is under way there, and the second leaves it.
  Events events;
  auto f = std::make_shared<MovesOnce>();
  f->at = [&](std::string_view step, int n) {
    if (step == "verify" && n == 2) {
      events.raise("first resolving");
      events.wait("second passed");
    }
  };
  const fs::path log_path = dir_.path() / "billing.jsonl";
  auto first = make_engine(f, path_, BillingLog::create(log_path));
  auto second = make_engine(f, path_, BillingLog::create(log_path));
  // Lost: the settle moved it, its answer never came.
  auto lose = std::make_shared<ScriptedFacilitator>();
  const auto quote = lost_settle(*make_engine(lose, path_), *lose, ref(), "svc/echo", "n1", runtime_);
  ASSERT_EQ(f->verifies, 0);
  f->verifies = 1;  // the lost attempt's verify
  f->moved = true;

  std::optional<EngineResult<UnknownSettlements>> first_pass;
  std::thread first_thread([&] { first_pass = run(first->resolve_unknown_settlements(VerificationTier::observed(), kNowNs + 10, 0)); });
  events.wait("first resolving");
  rt::Runtime other = *rt::Runtime::create({.worker_threads = 1, .thread_name = "engine-test-2"});
  auto second_pass = rt::block_on(other, second->resolve_unknown_settlements(VerificationTier::observed(), kNowNs + 11, 0));
  events.raise("second passed");
  first_thread.join();
  ASSERT_TRUE(second_pass && *first_pass);
  EXPECT_EQ(*second_pass, UnknownSettlements{.waiting = 1});
  EXPECT_EQ(**first_pass, UnknownSettlements{.moved = 1});
  EXPECT_EQ(f->verifies, 2);
  const QuoteRecord r = state().quotes.at(quote.quote_id);
  ASSERT_TRUE(r.billing);
  EXPECT_FALSE(r.settling_since_ns);
  EXPECT_EQ(run(BillingLog::create(log_path)->read_all())->size(), 1u);
}

TEST_F(EngineTest, TheSweepResolvesALostSettleOnItsOwnBackingOffWhileTheFacilitatorFails) {
  auto f = std::make_shared<ScriptedFacilitator>();
  auto engine = make_engine(f, path_);
  const auto quote = lost_settle(*engine, *f, ref(), "svc/echo", "n1", runtime_);
  f->verify_error = FacilitatorError::unavailable("down");
  const SettlementSweepOptions options{.interval = std::chrono::milliseconds(5), .max_interval = std::chrono::milliseconds(40),
                                       .quiet = std::chrono::nanoseconds(0)};
  auto sweeper = SettlementSweeper::start(runtime_.handle(), engine, std::make_shared<ASecondLaterClock>(),
                                          VerificationTier::observed(), options);
  auto until = [&](const std::function<bool(const SettlementSweeper::Status&)>& done) {
    return status_when(*sweeper, done);
  };
  auto failing = until([](const auto& s) { return s.next_in == std::chrono::milliseconds(40); });
  EXPECT_EQ(failing.next_in, std::chrono::milliseconds(40));
  EXPECT_EQ(failing.last, UnknownSettlements{.unknown = 1});
  EXPECT_EQ(failing.moved, 0u);
  EXPECT_TRUE(state().quotes.at(quote.quote_id).settling_since_ns);

  // Back, it finds the payment moved by the lost settle, and bills it.
  f->verify_error.reset();
  f->verify_answer = kUsed;
  f->settle_answer = kSettleUsed;
  auto done = until([](const auto& s) { return s.moved == 1; });
  EXPECT_EQ(done.moved, 1u);
  EXPECT_EQ(done.next_in, std::chrono::milliseconds(5));
  EXPECT_FALSE(done.last_error);
  EXPECT_TRUE(state().quotes.at(quote.quote_id).billing);
  sweeper->stop();
}

TEST_F(EngineTest, AnIdleSweepPassesAgainWhenASettleLosesItsAnswer) {
  auto f = std::make_shared<ScriptedFacilitator>();
  auto engine = make_engine(f, path_);
  // An hour between passes: only the lost settle can start the second one.
  const SettlementSweepOptions options{.interval = std::chrono::hours(1), .quiet = std::chrono::nanoseconds(0)};
  auto sweeper = SettlementSweeper::start(runtime_.handle(), engine, std::make_shared<ASecondLaterClock>(),
                                          VerificationTier::observed(), options);
  auto until = [&](std::uint64_t passes) {
    return status_when(*sweeper, [passes](const auto& st) { return st.passes >= passes; });
  };
  EXPECT_EQ(until(1).last, UnknownSettlements{});
  const auto quote = lost_settle(*engine, *f, ref(), "svc/echo", "n1", runtime_);
  // Still valid at the facilitator: looked at, and left for its caller.
  const auto after = until(2);
  EXPECT_EQ(after.passes, 2u);
  EXPECT_EQ(after.last, UnknownSettlements{.unmoved = 1});
  EXPECT_TRUE(state().quotes.at(quote.quote_id).settling_since_ns);
  sweeper->stop();
}

// Answers verify, and holds every settle until the process is killed, after writing a byte to
// the descriptor it was made with.
struct HoldsSettles final : Facilitator {
  int fd = -1;
  VerifierRef reference() const override { return {std::nullopt, "scripted"}; }
  rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry&, const RequirementsCarry&) const override {
    co_return *VerifyOutcome::from_bytes(bytes_of(R"({"isValid":true})"));
  }
  rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry&, const RequirementsCarry&) const override {
    (void)!::write(fd, "s", 1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const override { co_return std::nullopt; }
};

// <state> <started> <fd> [lost]: pays the killed-claim test's payment at kNowNs, its settle
// held. With "lost", the settle's answer is lost instead: the engine writes a byte to <fd> once
// it has left the quote's outcome unknown, and waits to be killed.
TEST(EngineChild, SettlesUntilKilled) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the engine tests";
  const int fd = std::stoi(args->at(2));
  const bool lost = args->size() > 3 && args->at(3) == "lost";
  std::shared_ptr<Facilitator> f;
  if (lost) {
    auto losing = std::make_shared<ScriptedFacilitator>();
    losing->settle_error = lost_answer();
    f = losing;
  } else {
    auto held = std::make_shared<HoldsSettles>();
    held->fd = fd;
    f = held;
  }
  PaymentEngineConfig config = make_engine(f, args->at(0))->config();
  config.started_ns = std::stoull(args->at(1));
  auto engine = *PaymentEngine::create(config);
  auto child = rt::Runtime::create({.worker_threads = 1, .thread_name = "killed"});
  const RegistryRef ref = *registry::default_registry_v1(provider_key().entity_id()).reference();
  (void)rt::block_on(*child, engine->accept_payment(signed_quote(ref), mock_payload(), VerificationTier::observed(), kNowNs));
  (void)!::write(fd, "u", 1);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST_F(EngineTest, AClaimOfAnEngineWhoseProcessDiedIsResolvedAtOnceByAnotherSharingTheFile) {
  // Both engines started before the claim, so neither the claim's age nor its engine's start
  // time tells it dead: only whether the process holding it still runs.
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const pid_t pid = vyx::test::spawn_self("EngineChild.SettlesUntilKilled",
                                          {path_.string(), std::to_string(kNowNs - 2), std::to_string(progress[1])}, {progress[0]});
  ASSERT_GT(pid, 0);
  ::close(progress[1]);
  char settling = 0;
  ASSERT_EQ(::read(progress[0], &settling, 1), 1);
  ::close(progress[0]);

  auto f = std::make_shared<ScriptedFacilitator>();
  PaymentEngineConfig config = make_engine(f, path_)->config();
  config.started_ns = kNowNs - 1;
  auto engine = *PaymentEngine::create(config);
  const auto quote = signed_quote(ref());
  EXPECT_EQ(pay(*engine, quote, mock_payload(), kNowNs + 2).kind, DK::InProgress);
  EXPECT_EQ((*run(engine->resolve_settlement(quote.quote_id, VerificationTier::observed(), kNowNs + 2)))->kind, DK::InProgress);
  EXPECT_EQ(f->verifies, 0);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(pay(*engine, quote, mock_payload(), kNowNs + 3).kind, DK::Served);
  EXPECT_EQ(f->verifies, 1);
  EXPECT_EQ(f->settles, 1);
}

TEST_F(EngineTest, ASweepResolvesWhatAnotherProcessLeftUnknownOnceThatProcessIsKilled) {
  // The sweep runs before the other process pays, on an hour's period: only that process's end
  // can start its next pass, whether the sweep is idle or backing off over a quote of its own
  // that the facilitator cannot tell about. The lost settle moved the payment: the pass bills it.
  struct Case {
    std::string name;
    std::vector<std::string> how;  // the child's last arguments
    bool backing_off;
  };
  const std::vector<Case> cases = {
      {"its settle's answer lost", {"lost"}, false},
      {"killed in its settle", {}, false},
      {"its settle's answer lost, the sweep backing off", {"lost"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state's directory too is made by the other process.
    fs::remove_all(path_.parent_path());
    auto sweep = hourly_sweep();
    auto& f = sweep.facilitator;
    auto& engine = sweep.engine;
    auto& sweeper = sweep.sweeper;
    auto until = [&](const std::function<bool(const SettlementSweeper::Status&)>& done, std::chrono::milliseconds limit) {
      return status_when(*sweeper, done, limit);
    };
    ASSERT_EQ(until([](const auto& s) { return s.passes == 1; }, std::chrono::seconds(20)).passes, 1u);
    const std::uint64_t passes = c.backing_off ? 2 : 1;
    if (c.backing_off) {
      // Its own payment verifies; the pass its lost settle starts, which may run before the
      // payment's caller has its answer, finds the facilitator unable to tell.
      f->verify_answer = R"({"isValid":true})";
      f->verify_error = FacilitatorError::timeout("slow");
      f->verify_error_after = f->verifies + 1;
      lost_settle(*engine, *f, ref(), "svc/mine", "m1", runtime_);
      ASSERT_EQ(until([](const auto& s) { return s.passes == 2; }, std::chrono::seconds(20)).last, UnknownSettlements{.unknown = 1});
      f->verify_answer = kUsed;
    }

    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    std::vector<std::string> args = {path_.string(), std::to_string(kNowNs - 2), std::to_string(progress[1])};
    args.insert(args.end(), c.how.begin(), c.how.end());
    const pid_t pid = vyx::test::spawn_self("EngineChild.SettlesUntilKilled", args, {progress[0]});
    ASSERT_GT(pid, 0);
    ::close(progress[1]);
    char step = 0;
    ASSERT_EQ(::read(progress[0], &step, 1), 1);
    ::close(progress[0]);
    const auto quote = signed_quote(ref());
    EXPECT_TRUE(state().quotes.at(quote.quote_id).settling_since_ns);
    // While that process lives, what it left is its own.
    EXPECT_EQ(sweeper->status().passes, passes);

    f->verify_error.reset();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::size_t moved = c.backing_off ? 2 : 1;
    const auto after = until([&](const auto& s) { return s.moved == moved; }, std::chrono::seconds(10));
    EXPECT_EQ(after.moved, moved);
    EXPECT_EQ(after.last, UnknownSettlements{.moved = moved});
    const QuoteRecord r = state().quotes.at(quote.quote_id);
    EXPECT_TRUE(r.billing);
    EXPECT_FALSE(r.settling_since_ns);
    EXPECT_FALSE(r.in_flight);
    EXPECT_EQ(run(engine->redeem_for_invocation("echo", quote.quote_id, std::nullopt))->redeemed(), true);
    sweeper->stop();
  }
}

// Holds every worker of a runtime until dropped: none of its tasks runs meanwhile.
class HeldWorkers {
 public:
  HeldWorkers(rt::Runtime& runtime, int workers) {
    for (int i = 0; i < workers; ++i) tasks_.push_back(runtime.spawn(hold()));
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_ == workers; });
  }
  ~HeldWorkers() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    for (const auto& task : tasks_) task.join();
  }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;

 private:
  rt::awaitable<void> hold() {
    {
      std::unique_lock lock(mutex_);
      ++holding_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    co_return;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
  std::vector<rt::JoinHandle<void>> tasks_;
};

TEST_F(EngineTest, ASweepSeesAnotherProcessThatMadeTheLockFileAndDiedBeforeItsWatchCameToIt) {
  // The sweep's runtime is held while the other process makes the state's lock file (and its
  // directory, or not), and leaves its settle's outcome unknown: the watch comes to the file
  // only once that process has done all of it. Killed meanwhile, its end is seen all the same
  // once the runtime runs again, and the pass bills the quote; still alive then, it is left to
  // itself until it is killed. A state this engine made itself meanwhile starts no pass.
  enum class Maker : std::uint8_t { KilledWhileHeld, RunsOn, ThisEngine };
  struct Case {
    std::string name;
    bool directory_there;
    Maker maker;
  };
  const std::vector<Case> cases = {
      {"the state's directory made by that process too", false, Maker::KilledWhileHeld},
      {"in a directory there before", true, Maker::KilledWhileHeld},
      {"the directory made by that process, which still runs", false, Maker::RunsOn},
      {"the directory made by this engine's own payment", false, Maker::ThisEngine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_.parent_path());
    if (c.directory_there) fs::create_directories(path_.parent_path());
    auto sweep = hourly_sweep();
    auto& f = sweep.facilitator;
    auto& engine = sweep.engine;
    auto& sweeper = sweep.sweeper;
    auto until = [&](const std::function<bool(const SettlementSweeper::Status&)>& done, std::chrono::milliseconds limit) {
      return status_when(*sweeper, done, limit);
    };
    ASSERT_EQ(until([](const auto& s) { return s.passes == 1; }, std::chrono::seconds(20)).passes, 1u);
    pid_t pid = -1;
    auto kill_it = [&] {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    };
    {
      HeldWorkers held(runtime_, 2);
      if (c.maker == Maker::ThisEngine) {
        f->verify_answer = ScriptedFacilitator().verify_answer;
        f->settle_answer = ScriptedFacilitator().settle_answer;
        rt::Runtime other = *rt::Runtime::create({.worker_threads = 1, .thread_name = "engine-test-2"});
        auto paid = rt::block_on(other, engine->accept_payment(signed_quote(ref()), mock_payload(), VerificationTier::observed(), kNowNs));
        ASSERT_TRUE(paid && paid->kind == DK::Served);
      } else {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        pid = vyx::test::spawn_self("EngineChild.SettlesUntilKilled",
                                    {path_.string(), std::to_string(kNowNs - 2), std::to_string(progress[1]), "lost"},
                                    {progress[0]});
        ASSERT_GT(pid, 0);
        ::close(progress[1]);
        char step = 0;
        ASSERT_EQ(::read(progress[0], &step, 1), 1);
        ::close(progress[0]);
        if (c.maker == Maker::KilledWhileHeld) kill_it();
      }
    }
    if (c.maker != Maker::KilledWhileHeld) {
      // Time for the watch to come to the file and look at it.
      EXPECT_EQ(until([](const auto& s) { return s.passes > 1; }, std::chrono::milliseconds(300)).passes, 1u);
      if (c.maker == Maker::ThisEngine) {
        sweeper->stop();
        continue;
      }
      kill_it();
    }
    const auto after = until([](const auto& s) { return s.moved == 1; }, std::chrono::seconds(10));
    EXPECT_EQ(after.moved, 1u);
    EXPECT_EQ(after.last, UnknownSettlements{.moved = 1});
    EXPECT_TRUE(state().quotes.at(signed_quote(ref()).quote_id).billing);
    sweeper->stop();
  }
}

TEST_F(EngineTest, AnEngineAloneOnItsStateWaitsForItsOwnAttemptUnderWayAndAnswersWithItsBill) {
  // The first attempt's settle is held; the payment presented again to the same engine finds
  // the claim this engine's own, waits, and is answered with the first attempt's bill.
  Events events;
  auto f = std::make_shared<MovesOnce>();
  f->at = [&](std::string_view step, int n) {
    if (step == "settle" && n == 1) {
      events.raise("settling");
      events.wait("released");
    }
  };
  PaymentEngineConfig config = make_engine(f, path_)->config();
  config.started_ns = kNowNs - 1;
  auto engine = *PaymentEngine::create(config);
  const auto quote = signed_quote(ref());
  std::optional<EngineResult<PaymentDecision>> first;
  std::thread caller([&] { first = run(engine->accept_payment(quote, mock_payload(), VerificationTier::observed(), kNowNs)); });
  events.wait("settling");
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    events.raise("released");
  });
  rt::Runtime other = *rt::Runtime::create({.worker_threads = 1, .thread_name = "engine-test-2"});
  auto again = rt::block_on(other, engine->accept_payment(quote, mock_payload(), VerificationTier::observed(), kNowNs + 1));
  releaser.join();
  caller.join();
  ASSERT_TRUE(again && *first && (*first)->kind == DK::Served);
  EXPECT_EQ(again->kind, DK::Served);
  EXPECT_EQ(again->billing, (*first)->billing);
  EXPECT_EQ(f->verifies, 1);
  EXPECT_EQ(f->settles, 1);
}

// ---- re-verification -----------------------------------------------------------------------

TEST_F(EngineTest, ReverificationPendingReorgAndOverpayment) {
  // Pending: a required tier above observed keeps the quote pending, one event per recheck.
  auto mock = std::make_shared<MockFacilitator>();
  auto engine = make_engine(mock, path_);
  const auto quote = signed_quote(ref());
  const auto confirmed = VerificationTier::confirmed(3);
  auto d = pay(*engine, quote, mock_payload(), kNowNs, confirmed);
  EXPECT_EQ(d.kind, DK::PendingTier) << d.reject.to_string();
  EXPECT_EQ(pay(*engine, quote, mock_payload(), kNowNs, confirmed).kind, DK::PendingTier);
  EXPECT_EQ(state().quotes.at(quote.quote_id).chain.size(), 2u);
  // Then observed is enough: billed by the recheck.
  EXPECT_EQ(pay(*engine, quote, mock_payload()).kind, DK::Served);
  EXPECT_EQ(run(engine->redeem_for_invocation("echo", quote.quote_id, std::nullopt))->redeemed(), true);

  // Reorg noticed on the recheck freezes the quote with the facilitator's reason.
  const std::string seven = R"({"scheme":"mock","network":"mock:vyx","amount":"7","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})";
  auto q2 = signed_quote(ref(), seven);
  mock->arm(q2.requirements.bytes(), MockMode::ReorgOnReverify);
  EXPECT_EQ(pay(*engine, q2, mock_payload(seven, "r1"), kNowNs, confirmed).kind, DK::PendingTier);
  auto reorg = pay(*engine, q2, mock_payload(seven, "r1"), kNowNs, confirmed);
  EXPECT_EQ(reorg.kind, DK::Invalidated);
  EXPECT_EQ(reorg.invalidation, InvalidationReason::Reorg);
  const EngineState st_r = state();
    const QuoteRecord& r = st_r.quotes.at(q2.quote_id);
  EXPECT_EQ(r.frozen, "reorged_out");
  EXPECT_EQ(r.chain.back().extension_members.at("facilitator_reason"), boost::json::value("reorged_out"));
  EXPECT_EQ(*r.chain.back().prev, *r.chain.front().chain_hash());
  EXPECT_EQ(pay(*engine, q2, mock_payload(seven, "r1")).reject.to_string(), "quote is frozen: reorged_out");

  // Overpaid: every recheck answers Exception again and nothing is billed.
  auto f = std::make_shared<ScriptedFacilitator>();
  f->settle_answer = R"({"success":true,"transaction":"t9","network":"mock:vyx","amount":"6"})";
  auto over = make_engine(f, path_);
  auto q3 = signed_quote(ref(), kMock, "svc/echo", kIssuedNs + 9);
  EXPECT_EQ(pay(*over, q3, mock_payload(kMock, "o1")).kind, DK::Exception);
  EXPECT_EQ(pay(*over, q3, mock_payload(kMock, "o1")).kind, DK::Exception);
  EXPECT_EQ(state().quotes.at(q3.quote_id).chain.size(), 2u);
  EXPECT_FALSE(state().quotes.at(q3.quote_id).billing);
  EXPECT_EQ(f->verifies, 2);
  EXPECT_EQ(f->settles, 1);
  auto bad = PaymentEngine::required_amount_from("not base64!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, EngineError::Kind::Inconsistent);
}

// Verifies like ScriptedFacilitator, but lets another attempt's commit land on the state file
// while it verifies: the quote billed there, its bill not yet in the billing log.
struct BillsWhileVerifying final : Facilitator {
  fs::path path;
  mutable std::string landed;
  VerifierRef reference() const override { return {std::nullopt, "scripted"}; }
  rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry&, const RequirementsCarry&) const override {
    if (!landed.empty()) spill(path, std::exchange(landed, std::string()));
    co_return *VerifyOutcome::from_bytes(bytes_of(R"({"isValid":true})"));
  }
  rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry&, const RequirementsCarry&) const override {
    co_return *SettleOutcome::from_bytes(bytes_of(R"({"success":true,"transaction":"tx1","network":"mock:vyx","amount":"5"})"));
  }
  rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const override { co_return std::nullopt; }
};

TEST_F(EngineTest, ARecheckThatFindsTheQuoteBilledMeanwhileAnswersOnlyOnceTheBillIsLogged) {
  // The quote waits for a higher tier. While a caller rechecks it, another attempt bills it and
  // has not yet published the bill: the caller is served with that bill, and only once the bill
  // is in the billing log, which holds it once.
  auto f = std::make_shared<BillsWhileVerifying>();
  f->path = path_;
  const auto log_path = dir_.path() / "billing.jsonl";
  auto engine = make_engine(f, path_, BillingLog::create(log_path));
  const auto quote = signed_quote(ref());
  const auto payload = mock_payload();
  ASSERT_EQ(pay(*engine, quote, payload, kNowNs, VerificationTier::confirmed(3)).kind, DK::PendingTier);
  const std::string pending_text = file_text(path_);
  // The other attempt's commit: billed by an engine that publishes nowhere, so it stays unpublished.
  auto other = pay(*make_engine(f, path_), quote, payload);
  ASSERT_EQ(other.kind, DK::Served);
  ASSERT_FALSE(state().quotes.at(quote.quote_id).billing_published);
  f->landed = file_text(path_);
  spill(path_, pending_text);

  auto d = pay(*engine, quote, payload);
  ASSERT_EQ(d.kind, DK::Served) << d.reject.to_string();
  ASSERT_TRUE(d.billing);
  EXPECT_EQ(d.billing->to_plain_json(), other.billing->to_plain_json());
  auto logged = run(BillingLog::create(log_path)->read_all());
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ(logged->front().to_plain_json(), other.billing->to_plain_json());
  EXPECT_TRUE(state().quotes.at(quote.quote_id).billing_published);
  // Presented again, it is answered from the record and billed no further.
  EXPECT_EQ(pay(*engine, quote, payload).billing->to_plain_json(), other.billing->to_plain_json());
  EXPECT_EQ(run(BillingLog::create(log_path)->read_all())->size(), 1u);
}

// ---- redeem --------------------------------------------------------------------------------

TEST_F(EngineTest, AQuoteWhoseBillIsNotYetLoggedIsRedeemedOnlyOnceTheBillIsLogged) {
  // The quote was billed by an attempt that had not published its bill (here: an engine that
  // publishes nowhere, as one ended between saving the bill and appending it). Its proof comes:
  // the invocation is let through only once the bill is in the billing log, which holds it once;
  // while the log cannot take it, the quote is refused and stays unredeemed.
  const auto quote = signed_quote(ref());
  const auto payload = mock_payload();
  auto billed = pay(*make_engine(std::make_shared<ScriptedFacilitator>(), path_), quote, payload);
  ASSERT_EQ(billed.kind, DK::Served);
  ASSERT_FALSE(state().quotes.at(quote.quote_id).billing_published);

  spill(dir_.path() / "not-a-dir", "");
  auto unwritable = make_engine(std::make_shared<ScriptedFacilitator>(), path_,
                                BillingLog::create(dir_.path() / "not-a-dir" / "billing.jsonl"));
  EXPECT_FALSE(run(unwritable->redeem_for_invocation("echo", quote.quote_id, std::nullopt)));
  EXPECT_FALSE(state().quotes.at(quote.quote_id).redeemed);

  const auto log_path = dir_.path() / "billing.jsonl";
  auto engine = make_engine(std::make_shared<ScriptedFacilitator>(), path_, BillingLog::create(log_path));
  auto d = run(engine->redeem_for_invocation("echo", quote.quote_id, std::nullopt));
  ASSERT_TRUE(d && d->redeemed());
  auto logged = run(BillingLog::create(log_path)->read_all());
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ(logged->front().to_plain_json(), billed.billing->to_plain_json());
  const QuoteRecord r = state().quotes.at(quote.quote_id);
  EXPECT_TRUE(r.billing_published && r.redeemed);
  EXPECT_EQ(run(engine->redeem_for_invocation("echo", quote.quote_id, std::nullopt))->denied->kind,
            RedeemDenialReason::Kind::AlreadyRedeemed);
  EXPECT_EQ(pay(*engine, quote, payload).kind, DK::Served);
  EXPECT_EQ(run(BillingLog::create(log_path)->read_all())->size(), 1u);
}

TEST_F(EngineTest, RedeemReasons) {
  auto engine = make_engine(std::make_shared<MockFacilitator>(), path_, nullptr, true);
  const auto quote = signed_quote(ref());
  ASSERT_EQ(pay(*engine, quote, mock_payload()).kind, DK::Served);
  auto transcript = engine::invocation_binding_transcript(quote.quote_id, "echo");
  auto sig = caller_key().sign(transcript);
  const Bytes good(sig.begin(), sig.end());
  auto other_sig = caller_key().sign(engine::invocation_binding_transcript(quote.quote_id, "other"));
  const Bytes wrong(other_sig.begin(), other_sig.end());
  using K = RedeemDenialReason::Kind;
  struct Case {
    std::string tool, quote_id;
    std::optional<Bytes> binding;
    std::optional<K> denied;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"echo", "nope", std::nullopt, K::BindingRequired,
       "this provider requires the invocation binding \u2014 no possession proof was presented"},
      {"echo", "nope", good, K::UnknownQuote, "unknown quote \u2014 no payment exists for this invocation"},
      {"echo", quote.quote_id, Bytes(63, 1), K::BindingMalformed, "invocation binding is not a 64-byte signature"},
      {"echo", quote.quote_id, wrong, K::BindingRejected,
       "invocation binding signature does not verify against the paying identity"},
      {"svc/echo", quote.quote_id, std::nullopt, K::BindingRequired, ""},
      {"echo", quote.quote_id, good, std::nullopt, ""},
      {"echo", quote.quote_id, good, K::AlreadyRedeemed, "quote already redeemed \u2014 one payment, one serve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto d = run(engine->redeem_for_invocation(c.tool, c.quote_id, c.binding));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->denied.has_value(), c.denied.has_value());
    if (c.denied) {
      EXPECT_EQ(d->denied->kind, *c.denied);
      if (!c.message.empty()) { EXPECT_EQ(d->denied->message(), c.message); }
    }
  }
  // The transcript of a one-byte id and tool: 33 domain bytes, two lengths, two bytes.
  EXPECT_EQ(engine::invocation_binding_transcript("q", "t").size(), 51u);

  // Without a required binding: state-derived reasons, in their order.
  fs::remove(path_);
  auto f = std::make_shared<ScriptedFacilitator>();
  f->settle_answer = R"({"success":true,"transaction":"t","network":"mock:vyx","amount":"6"})";
  auto open = make_engine(f, path_);
  const auto pending = signed_quote(ref(), kMock, "svc/echo", kIssuedNs + 3);
  pay(*open, pending, mock_payload(kMock, "p1"));
  auto d = run(open->redeem_for_invocation("echo", pending.quote_id, std::nullopt));
  EXPECT_EQ(d->denied->message(), "quote settlement is recorded but not yet billed \u2014 awaiting verification confidence");
  f->settle_answer = R"({"success":true,"transaction":"t2","network":"mock:vyx","amount":"5"})";
  const auto paid = signed_quote(ref(), kMock, "svc/echo", kIssuedNs + 4);
  pay(*open, paid, mock_payload(kMock, "p2"));
  d = run(open->redeem_for_invocation("svc/echo", paid.quote_id, std::nullopt));
  EXPECT_EQ(d->denied->message(), "quote is bound to capability `svc/echo`, not to tool `svc/echo`");
  EXPECT_EQ(d->denied->code(), "wrong_tool_binding");
  EXPECT_EQ(engine::tool_of("a/b/c"), "b/c");
  EXPECT_EQ(engine::tool_of("plain"), "plain");
}

// The other processes of these tests: this program started again (see support/self_exec.h),
// each with a runtime of its own.

// <state> <quote id> <fd>: redeems the quote once and writes to <fd> what it got: R redeemed,
// A already redeemed, E an error.
TEST(EngineChild, RedeemsOnce) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the engine tests";
  auto child = rt::Runtime::create({.worker_threads = 1, .thread_name = "redeem"});
  auto e = make_engine(std::make_shared<MockFacilitator>(), args->at(0));
  auto d = rt::block_on(*child, e->redeem_for_invocation("echo", args->at(1), std::nullopt));
  const char c = !d ? 'E' : d->redeemed() ? 'R' : d->denied->kind == RedeemDenialReason::Kind::AlreadyRedeemed ? 'A' : '?';
  (void)!::write(std::stoi(args->at(2)), &c, 1);
  ::_exit(0);
}

TEST_F(EngineTest, ConcurrentRedeemsInEightProcessesRedeemOnce) {
  auto engine = make_engine(std::make_shared<MockFacilitator>(), path_);
  const auto quote = signed_quote(ref());
  ASSERT_EQ(pay(*engine, quote, mock_payload()).kind, DK::Served);
  const std::string text = file_text(path_);
  std::vector<pid_t> kids;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = vyx::test::spawn_self("EngineChild.RedeemsOnce", {path_.string(), quote.quote_id, std::to_string(pipefd[1])},
                                            {pipefd[0]});
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  ::close(pipefd[1]);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  std::string answers(16, '\0');
  answers.resize(static_cast<std::size_t>(::read(pipefd[0], answers.data(), answers.size())));
  ::close(pipefd[0]);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, "AAAAAAAR");
}

// A facilitator shared by processes: a payload moves at most once, recorded as a file named by
// its replay key in `ledger` (created exclusively before the answer), and verifies while it has
// not moved. Each call takes a little time, so that a kill lands inside calls as well.
struct LedgerFacilitator final : Facilitator {
  fs::path ledger;
  explicit LedgerFacilitator(fs::path l) : ledger(std::move(l)) {}
  VerifierRef reference() const override { return {std::nullopt, "ledger"}; }
  rt::awaitable<FacilitatorResult<VerifyOutcome>> verify(const PayloadCarry& p, const RequirementsCarry&) const override {
    co_await rt::sleep(std::chrono::microseconds(300));
    co_return *VerifyOutcome::from_bytes(bytes_of(fs::exists(ledger / *p.replay_key())
                                                      ? R"({"isValid":false,"invalidReason":"payload_replayed"})"
                                                      : R"({"isValid":true})"));
  }
  rt::awaitable<FacilitatorResult<SettleOutcome>> settle(const PayloadCarry& p, const RequirementsCarry&) const override {
    const std::string key = *p.replay_key();
    const int fd = ::open((ledger / key).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) ::close(fd);
    co_await rt::sleep(std::chrono::microseconds(300));
    co_return *SettleOutcome::from_bytes(bytes_of(
        fd >= 0 ? fmt::format(R"({{"success":true,"transaction":"{}","network":"mock:vyx","amount":"5"}})", key.substr(0, 16))
                : std::string(R"({"success":false,"errorReason":"payload_replayed","transaction":"","network":"mock:vyx"})")));
  }
  rt::awaitable<FacilitatorResult<SupportedPairs>> supported_pairs() const override { co_return SupportedPairs{}; }
};

// <ledger> <state> <first> <fd>: pays quote <first>, <first> + 1, ... of the killed-engine test
// with a LedgerFacilitator, writing each number to <fd> as it starts on it, until killed.
TEST(EngineChild, PaysUntilKilled) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the engine tests";
  const RegistryRef ref = *registry::default_registry_v1(provider_key().entity_id()).reference();
  const int fd = std::stoi(args->at(3));
  auto child = rt::Runtime::create({.worker_threads = 1, .thread_name = "killed"});
  auto e = make_engine(std::make_shared<LedgerFacilitator>(args->at(0)), args->at(1), nullptr, false, kTtl);
  for (int i = std::stoi(args->at(2));; ++i) {
    (void)!::write(fd, &i, sizeof i);
    (void)rt::block_on(*child, e->accept_payment(signed_quote(ref, kMock, fmt::format("svc/k{}", i)),
                                                 mock_payload(kMock, fmt::format("p{}", i)), VerificationTier::observed(), kNowNs));
  }
}

// Engine processes killed at random points of their payments, over and over on one state file.
// However they end, the state reopens, every payment that moved has its quote's record (billed,
// or frozen with its outcome unknown), none is billed twice, and presenting each payment again
// serves every quote, billing once those whose payment moved while their settle's answer was lost.
TEST_F(EngineTest, AnEngineKilledMidPaymentLosesNoPaymentAndCountsNoneTwice) {
  const fs::path ledger = dir_.path() / "ledger";
  fs::create_directories(ledger);
  auto quote_for = [&](int i) { return signed_quote(ref(), kMock, fmt::format("svc/k{}", i)); };
  auto payload_for = [](int i) { return mock_payload(kMock, fmt::format("p{}", i)); };
  std::mt19937 random(20261230);
  int started = 0;
  for (int round = 0; round < 8; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t pid = vyx::test::spawn_self(
        "EngineChild.PaysUntilKilled", {ledger.string(), path_.string(), std::to_string(started), std::to_string(progress[1])},
        {progress[0]});
    ASSERT_GT(pid, 0);
    ::close(progress[1]);
    // The random time counts from the start of the payment it cuts, not from the program's. Every
    // other round lets the child finish one payment first and cuts the next: a payment takes
    // longer than the longest wait on a loaded machine, so random times alone may cut every round
    // in its first payment, and none would be killed after one that completed.
    const int cut = started + round % 2;
    for (int i; started <= cut && ::read(progress[0], &i, sizeof i) == sizeof i;) started = std::max(started, i + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 40)(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (int i; ::read(progress[0], &i, sizeof i) == sizeof i;) started = std::max(started, i + 1);
    ::close(progress[0]);
  }
  ASSERT_GT(started, 8);

  auto moved = [&](int i) { return fs::exists(ledger / *payload_for(i).replay_key()); };
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto loaded = EngineState::from_store_json(file_text(path_));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    std::map<std::string, int> bills;
    for (const auto& [tx, id] : loaded->consumed_transactions) ++bills[id];
    for (int i = 0; i < started; ++i) {
      const auto q = quote_for(i);
      auto it = loaded->quotes.find(q.quote_id);
      if (moved(i)) {
        ASSERT_NE(it, loaded->quotes.end()) << "a payment that moved has no record: quote " << i;
        EXPECT_TRUE(it->second.billing || it->second.frozen) << i;
      }
      if (it == loaded->quotes.end()) continue;
      EXPECT_EQ(loaded->consumed.at(it->second.payload_hash), q.quote_id) << i;
      EXPECT_LE(bills[q.quote_id], 1) << i;
      // Billed with its transaction, or, its settle's answer lost, without one.
      const auto& billing = it->second.billing;
      EXPECT_EQ(bills[q.quote_id] == 1, billing && !billing->transaction->empty()) << i;
    }
  };
  check("after the kills");
  auto engine = make_engine(std::make_shared<LedgerFacilitator>(ledger), path_, nullptr, false, kTtl);
  for (int i = 0; i < started; ++i) {
    EXPECT_EQ(pay(*engine, quote_for(i), payload_for(i), kNowNs + kTtl).kind, DK::Served) << "quote " << i;
  }
  check("after presenting every payment again");
}

// ---- routes and admission ------------------------------------------------------------------

TEST_F(EngineTest, SettlementRoutes) {
  auto f = std::make_shared<ScriptedFacilitator>();
  auto engine = make_engine(f, path_);
  auto usdc = requirements(kBaseUsdc).view();
  auto sepolia = usdc;
  sepolia.network = "eip155:84532";
  EXPECT_TRUE(run(engine->check_settlement_routes({usdc, sepolia})));  // no list: no check
  f->pairs = std::vector<SettlementRoute>{{"mock", "mock:vyx"}, {"exact", "eip155:8453"}};
  EXPECT_TRUE(run(engine->check_settlement_routes({usdc})));
  auto refused = run(engine->check_settlement_routes({usdc, sepolia}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "engine state inconsistent: the settlement backend does not settle (exact, eip155:84532) \u2014 refusing to "
            "announce a price it cannot honour. It offers: [(mock, mock:vyx), (exact, eip155:8453)]");
  f->pairs = std::vector<SettlementRoute>{};
  EXPECT_TRUE(run(engine->check_settlement_routes({})));
  EXPECT_TRUE(run(engine->check_settlement_routes({usdc})).error().message().ends_with("It offers: []"));
  f->pairs_error = FacilitatorError::unavailable("x");
  EXPECT_EQ(run(engine->check_settlement_routes({})).error().message(),
            "engine state inconsistent: facilitator /supported: facilitator Unavailable (retryable=true): x");
  EXPECT_TRUE(engine->admit(caller_key().entity_id(), "anything"));
}

// ---- price book ----------------------------------------------------------------------------

TEST(PriceBookTest, OnlyTheAnnouncedBytesPass) {
  PriceBook book;
  book.announce("echo", {bytes_of(kMock)});
  EXPECT_TRUE(book.check("svc/echo", bytes_of(kMock)));
  const std::string refusal = "quote request template is not among the accepts[] entries announced for `svc/echo`";
  const std::vector<std::string> off = {
      R"({"scheme":"mock","network":"mock:vyx","amount":"1","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})",
      R"({"scheme":"mock","network":"mock:vyx","amount":"5","asset":"musd","payTo":"caller!!","maxTimeoutSeconds":30})",
      R"({"network":"mock:vyx","scheme":"mock","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})",
      std::string(kMock) + " ",
  };
  for (const auto& t : off) EXPECT_EQ(book.check("svc/echo", bytes_of(t)).error(), refusal) << t;
  EXPECT_FALSE(book.check("svc/other", bytes_of(kMock)));
  book.withdraw("echo");
  EXPECT_FALSE(book.check("svc/echo", bytes_of(kMock)));
}

TEST(PriceBookTest, AnOwnerTakesBackOnlyItsOwnEntries) {
  PriceBook book;
  const std::vector<Bytes> mine{bytes_of(kMock)}, theirs{bytes_of(kBaseUsdc)};
  book.announce("echo", theirs);
  book.replace_if("echo", mine, {});  // not mine: untouched
  EXPECT_EQ(book.entries("echo"), theirs);
  book.announce("echo", mine);
  book.replace_if("echo", mine, theirs);  // mine: the earlier entries come back
  EXPECT_EQ(book.entries("echo"), theirs);
  book.replace_if("echo", theirs, {});
  EXPECT_TRUE(book.entries("echo").empty());
  book.replace_if("other", {}, mine);  // an absent tool is never announced by it
  EXPECT_TRUE(book.entries("other").empty());
}

}  // namespace
}  // namespace vyx::payments
