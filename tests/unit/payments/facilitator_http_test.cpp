// The HTTP facilitator against a local facilitator process (tests/support/facilitator_server.py)
// on loopback, and the engine over it: EIP-3009 payments checked by an independent verifier,
// several processes sharing one state file.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "payments/clock.h"
#include "payments/store.h"
#include "support/py_oracle.h"
#include "support/self_exec.h"
#include "support/x402_process.h"
#include "unit/payments/engine_fixtures.h"

namespace vyx::payments {
namespace {

namespace fs = std::filesystem;
using namespace test;
using FK = FacilitatorError::Kind;
using DK = PaymentDecision::Kind;

class FacilitatorHttpTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_, std::move(op));
  }
  std::string url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", server_.port(), path); }

  std::shared_ptr<HttpFacilitator> facilitator(std::shared_ptr<const AuthProvider> auth = nullptr, std::string base = {},
                                               HttpClientOptions options = {}) {
    auto f = HttpFacilitator::create(base.empty() ? url() : base, std::move(auth), std::move(options));
    if (!f) ADD_FAILURE() << f.error().to_string();
    return *f;
  }

  void control(std::string_view switches) {
    auto c = *http_policy::client(DestinationPolicy::allow_private(), RedirectPolicy::None);
    GetOptions o;
    o.body_cap = 1024;
    ASSERT_TRUE(run(c->post(url("/_control"), std::string(switches), o)));
  }
  boost::json::array requests() {
    auto c = *http_policy::client(DestinationPolicy::allow_private(), RedirectPolicy::None);
    GetOptions o;
    o.body_cap = 1 << 24;
    auto r = run(c->get(url("/_requests"), o));
    return boost::json::parse(as_text(r->body)).as_array();
  }

  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 2, .thread_name = "facilitator-test"});
  vyx::test::X402Process server_{std::string(VYX_SOURCE_DIR) + "/tests/support/facilitator_server.py", {}};
  vyx::test::TempDir dir_{"vyx-facilitator"};
};

TEST_F(FacilitatorHttpTest, FrameHeadersPathsAndReference) {
  auto f = facilitator(std::make_shared<BearerAuth>("abc"), url("/x402//"));
  EXPECT_EQ(f->reference().endpoint, url("/x402"));
  EXPECT_FALSE(f->reference().identity);
  // The documents go verbatim, whitespace around them dropped.
  const std::string padded = std::string("  ") + std::string(kMock) + "\n";
  auto req = *RequirementsCarry::from_bytes(bytes_of(padded));
  const auto payload = mock_payload();
  auto v = run(f->verify(payload, req));
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_TRUE(v->view().is_valid);
  auto s = run(f->settle(payload, req));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->view().success);
  auto pairs = run(f->supported_pairs());
  ASSERT_TRUE(pairs && *pairs);
  EXPECT_EQ(**pairs, (std::vector<SettlementRoute>{{"mock", "mock:vyx"}, {"exact", "eip155:8453"}}));

  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  const std::vector<std::string> paths = {"/x402/verify", "/x402/settle", "/x402/supported"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].at("path").as_string(), paths[i]);
    EXPECT_EQ(log[i].at("authorization").as_string(), "Bearer abc");
  }
  EXPECT_EQ(log[0].at("content_type").as_string(), "application/json");
  EXPECT_TRUE(log[2].at("content_type").is_null());
  EXPECT_EQ(log[0].at("body").as_string(), fmt::format(R"({{"x402Version":2,"paymentPayload":{},"paymentRequirements":{}}})",
                                                       payload.text(), kMock));

  auto plain = facilitator();
  ASSERT_TRUE(run(plain->verify(payload, req)));
  EXPECT_TRUE(requests().back().at("authorization").is_null());
}

TEST_F(FacilitatorHttpTest, ConstructionRefusals) {
  struct Case {
    std::string url, message;
  };
  const std::vector<Case> cases = {
      {"http://example.com/f",
       "facilitator endpoint `http://example.com/f` is plaintext http to a non-loopback host \u2014 refusing to send "
       "credentials in cleartext; use https"},
      {"ftp://127.0.0.1/f", "facilitator endpoint `ftp://127.0.0.1/f` uses unsupported scheme `ftp` (want https)"},
  };
  for (const Case& c : cases) {
    auto f = HttpFacilitator::create(c.url, nullptr);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, FK::Protocol);
    EXPECT_FALSE(f.error().retryable);
    EXPECT_EQ(f.error().message, c.message);
  }
  auto unresolvable = HttpFacilitator::create("https://no-such-host.invalid", nullptr);
  ASSERT_TRUE(unresolvable);
  auto v = run((*unresolvable)->verify(mock_payload(), requirements()));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, FK::Protocol);
  EXPECT_TRUE(v.error().message.starts_with("endpoint refused by policy: resolving `no-such-host.invalid`: ")) << v.error().message;
}

TEST_F(FacilitatorHttpTest, AwkwardAnswersMapToTheirErrors) {
  struct Case {
    std::string mode;
    std::optional<FK> kind;  // none: a valid answer
    std::string message;     // prefix
    bool outcome_unknown;    // the request arrived and no readable answer came back
  };
  const std::vector<Case> cases = {
      {"status:402", FK::Rejected, "/verify -> 402 Payment Required: no", false},
      {"status:503", FK::Unavailable, "/verify -> 503 Service Unavailable: no", true},
      {"status:599", FK::Unavailable, "/verify -> 599 <unknown status code>: no", true},
      {"big500", FK::Protocol, "facilitator response body exceeded the 4194304-byte cap", true},
      {"declared", FK::Protocol, "facilitator response body exceeded the 4194304-byte cap", true},
      {"exact_cap", std::nullopt, "", false},
      {"no_reason", FK::Protocol, "/verify response: ", true},
      {"break_body", FK::Protocol, "", true},
      {"close", FK::Unavailable, "", true},
      {"not_json", FK::Protocol, "/verify response: ", true},
      {"redirect:https://elsewhere.example/verify", FK::Rejected,
       "/verify -> 307 Temporary Redirect (a redirect to `https://elsewhere.example/verify`, which is not followed): moved",
       false},
  };
  auto f = facilitator();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    control(fmt::format(R"({{"verify":"{}"}})", c.mode));
    auto v = run(f->verify(mock_payload(), requirements()));
    if (!c.kind) {
      EXPECT_TRUE(v) << v.error().to_string();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, *c.kind) << v.error().to_string();
    EXPECT_EQ(v.error().retryable, *c.kind == FK::Unavailable || *c.kind == FK::Timeout);
    EXPECT_TRUE(v.error().message.starts_with(c.message)) << v.error().message;
    EXPECT_EQ(v.error().outcome_unknown, c.outcome_unknown);
  }
  // A settle whose answer is lost after it arrived has an unknown outcome; one that never left
  // (nothing listens) has none.
  for (std::string_view mode : {"close", "big500"}) {
    SCOPED_TRACE(mode);
    control(fmt::format(R"({{"settle":"{}"}})", mode));
    auto lost = run(f->settle(mock_payload(), requirements()));
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().outcome_unknown) << lost.error().to_string();
  }
  auto nobody = run(facilitator(nullptr, "http://127.0.0.1:1")->settle(mock_payload(), requirements()));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, FK::Unavailable) << nobody.error().to_string();
  EXPECT_FALSE(nobody.error().outcome_unknown);
  control(R"({"verify":"slow"})");
  HttpClientOptions quick;
  quick.total_timeout = std::chrono::milliseconds(500);
  auto slow = run(facilitator(nullptr, {}, quick)->verify(mock_payload(), requirements()));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, FK::Timeout);
  EXPECT_TRUE(slow.error().retryable);
  // A body still arriving, a byte a second, when the time-out runs out is a time-out too (it
  // was a Protocol error, not retryable), and the wait ends at the bound.
  control(R"({"verify":"trickle"})");
  const auto started = std::chrono::steady_clock::now();
  auto trickled = run(facilitator(nullptr, {}, quick)->verify(mock_payload(), requirements()));
  const auto waited = std::chrono::steady_clock::now() - started;
  control(R"({"verify":"ok"})");
  ASSERT_FALSE(trickled);
  EXPECT_EQ(trickled.error().kind, FK::Timeout) << trickled.error().to_string();
  EXPECT_TRUE(trickled.error().retryable);
  EXPECT_TRUE(trickled.error().outcome_unknown);
  EXPECT_LT(waited, std::chrono::seconds(3));

  control(R"({"settle":"status:404"})");
  auto s = run(f->settle(mock_payload(), requirements()));
  EXPECT_EQ(s.error().to_string(), "facilitator Rejected (retryable=false): /settle -> 404 Not Found: no");
}

TEST_F(FacilitatorHttpTest, SupportedKinds) {
  auto f = facilitator();
  control(R"({"supported":[["exact","eip155:1",1],["exact","eip155:8453",2]]})");
  EXPECT_EQ(**run(f->supported_pairs()), (std::vector<SettlementRoute>{{"exact", "eip155:8453"}}));
  control(R"({"supported":[]})");
  auto empty = run(f->supported_pairs());
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  control(R"({"supported":"no_kinds"})");
  auto none = run(f->supported_pairs());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("/supported decode: ")) << none.error().message;
  EXPECT_NE(none.error().message.find("kinds"), std::string::npos);
  // A redirect is not followed, and the refusal says where it pointed.
  control(R"({"supported":"redirect:file:///etc/passwd"})");
  auto moved = run(f->supported_pairs());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(),
            "facilitator Rejected (retryable=false): /supported -> 302 Found (a redirect to `file:///etc/passwd`, "
            "which is not followed): moved");
}

TEST_F(FacilitatorHttpTest, TokenThatWouldAddHeadersFailsBeforeAnyRequest) {
  for (const std::string& token : std::vector<std::string>{"abc\r\nx-evil: 1", "abc\nx", std::string("abc\0x", 5)}) {
    auto f = facilitator(std::make_shared<BearerAuth>(token));
    auto v = run(f->verify(mock_payload(), requirements()));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, FK::Protocol);
    EXPECT_EQ(v.error().message, "invalid header value for `authorization`");
    EXPECT_EQ(v.error().to_string().find("abc"), std::string::npos);
    EXPECT_FALSE(run(f->supported_pairs()));
  }
  EXPECT_TRUE(requests().empty());
}

TEST(FacilitatorTextTest, StatusExcerptsAndFrames) {
  EXPECT_EQ(FacilitatorError::unavailable("x").to_string(), "facilitator Unavailable (retryable=true): x");
  // 255 ASCII bytes, then a two-byte character cut by the 256-byte excerpt.
  std::string body(255, 'a');
  body += "\xC3\xA9";
  body += std::string(43, 'b');
  auto e = HttpFacilitator::http_status_error("/verify", 404, bytes_of(body));
  EXPECT_EQ(e.message, "/verify -> 404 Not Found: " + std::string(255, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(e.kind, FK::Rejected);
  auto bad = HttpFacilitator::request_body(Bytes{0xff, 0xfe}, bytes_of(kMock));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("payload carry: ")) << bad.error().message;
  auto bad_req = HttpFacilitator::request_body(bytes_of("{}"), bytes_of("{"));
  EXPECT_TRUE(bad_req.error().message.starts_with("requirements carry: ")) << bad_req.error().message;
}

// ---- the engine over the local facilitator, EIP-3009 payments ------------------------------

// `n` payloads for the Base USDC entry, each with its own nonce, signed with a fixed secp256k1
// key by the test's own EVM oracle.
std::vector<PayloadCarry> evm_payloads(int n) {
  const std::string script = fmt::format(R"(
import json, sys, time
sys.path.insert(0, "{}/tests/support")
import evm_oracle
acc = json.loads('{}')
secret = 0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318
now = int(time.time())
for i in range({}):
    auth = {{"from": evm_oracle.address_of(secret), "to": acc["payTo"], "value": acc["amount"],
            "validAfter": str(now - 60), "validBefore": str(now + 3600), "nonce": "0x%064x" % (i + 1)}}
    sig = evm_oracle.sign_digest(secret, evm_oracle.typed_data_digest(evm_oracle.transfer_typed_data(acc, auth)))
    print(json.dumps({{"x402Version": 2, "accepted": acc, "payload": {{"signature": sig, "authorization": auth}}}}, separators=(",", ":")))
)",
                                         VYX_SOURCE_DIR, kBaseUsdc, n);
  // The oracle's curve and hash packages are the system interpreter's.
  const std::string out = vyx::test::run_python(fmt::format(
      "import subprocess, sys\nsys.stdout.write(subprocess.run(['/usr/bin/python3', '-c', {}], check=True, "
      "capture_output=True, text=True).stdout)\n",
      boost::json::serialize(boost::json::value(script))));
  std::vector<PayloadCarry> carries;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    // The payload accepts the quoted entry byte for byte in the engine's eyes; the view is compared.
    carries.push_back(*PayloadCarry::from_bytes(bytes_of(out.substr(at, end - at))));
    at = end + 1;
  }
  return carries;
}

char letter(const EngineResult<PaymentDecision>& d) {
  if (!d) return 'E';
  switch (d->kind) {
    case DK::Served: return 'S';
    case DK::InProgress: return 'I';
    case DK::Rejected: return d->reject.kind == RejectReason::Kind::PaymentAttached ? 'A' : 'R';
    default: return '?';
  }
}

// The other process of the test below: this program started again (see support/self_exec.h).
// <facilitator url> <state> <billing log> <now> <quote issued> <payload> <fd>: presents the
// payload for the quote issued then, and writes to <fd> the letter of what it got.
TEST(FacilitatorChild, PaysOnce) {
  const auto args = vyx::test::self_exec_args();
  if (!args) GTEST_SKIP() << "runs only as a child of the facilitator tests";
  const RegistryRef ref = *registry::default_registry_v1(provider_key().entity_id()).reference();
  const std::uint64_t now = std::stoull(args->at(3));
  const auto quote = signed_quote(ref, kBaseUsdc, "svc/echo", std::stoull(args->at(4)));
  const auto payload = *PayloadCarry::from_bytes(bytes_of(args->at(5)));
  auto rt = rt::Runtime::create({.worker_threads = 1, .thread_name = "payer"});
  auto f = *HttpFacilitator::create(args->at(0), nullptr);
  auto e = make_engine(f, args->at(1), BillingLog::create(args->at(2)));
  const char c = letter(rt::block_on(*rt, e->accept_payment(quote, payload, VerificationTier::observed(), now)));
  (void)!::write(std::stoi(args->at(6)), &c, 1);
  ::_exit(0);
}

// What each of `n` such processes got, one letter each; `args_of(i)` are the arguments of the
// i-th but for the descriptor.
std::string in_processes(int n, const std::function<std::vector<std::string>(int)>& args_of) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    auto args = args_of(i);
    args.push_back(std::to_string(fds[1]));
    const pid_t pid = vyx::test::spawn_self("FacilitatorChild.PaysOnce", args, {fds[0]});
    EXPECT_GT(pid, 0);
    if (pid > 0) kids.push_back(pid);
  }
  ::close(fds[1]);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  std::string got(64, '\0');
  got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fds[0], got.data(), got.size()))));
  ::close(fds[0]);
  std::sort(got.begin(), got.end());
  return got;
}

TEST_F(FacilitatorHttpTest, EightProcessesOneStateFileOneSettlement) {
  const fs::path state = dir_.path() / "state.json";
  auto log = BillingLog::create(dir_.path() / "billing.jsonl");
  const std::uint64_t now = SystemClock().now_ns();
  const RegistryRef ref = *registry::default_registry_v1(provider_key().entity_id()).reference();
  const auto payloads = evm_payloads(9);
  const std::string base = url();

  // One payment presented by eight processes at once, each making the quote itself (the
  // signature is deterministic).
  const auto quote = signed_quote(ref, kBaseUsdc, "svc/echo", now);
  const std::string billing = (dir_.path() / "billing.jsonl").string();
  auto args = [&](std::uint64_t issued, const PayloadCarry& payload) {
    return std::vector<std::string>{base, state.string(), billing, std::to_string(now), std::to_string(issued),
                                    std::string(as_text(payload.bytes()))};
  };
  const std::string same = in_processes(8, [&](int) { return args(now, payloads[0]); });
  EXPECT_EQ(same.find_first_not_of("IS"), std::string::npos) << same;
  EXPECT_NE(same.find('S'), std::string::npos) << same;

  // Eight other payments for one quote, issued a nanosecond later (the first payload already
  // pays the first quote).
  const std::string many = in_processes(8, [&](int i) { return args(now + 1, payloads[static_cast<std::size_t>(i) + 1]); });
  EXPECT_EQ(many.find_first_not_of("IAS"), std::string::npos) << many;
  EXPECT_NE(many.find('S'), std::string::npos) << many;

  // The facilitator settled once per quote; the log holds one event per quote.
  int settles = 0;
  for (const auto& r : requests()) settles += r.at("path").as_string() == "/settle";
  const int served = static_cast<int>(std::count(same.begin(), same.end(), 'S') > 0) +
                     static_cast<int>(std::count(many.begin(), many.end(), 'S') > 0);
  EXPECT_EQ(settles, served);
  EXPECT_EQ(run(log->read_all())->size(), 2u);
  // A billed quote answers every later presentation from the state file.
  auto engine = make_engine(facilitator(), state, log);
  auto again = run(engine->accept_payment(quote, payloads[0], VerificationTier::observed(), now));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, DK::Served);
  auto checked = BillingEvent::from_json_bytes(bytes_of(again->billing->to_plain_json()));
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->network, "eip155:8453");
  EXPECT_EQ(checked->amount.to_canonical_string(), "1000");
}

TEST_F(FacilitatorHttpTest, EngineOverTheFacilitatorRefusesAndFreezes) {
  const fs::path state = dir_.path() / "state.json";
  const std::uint64_t now = SystemClock().now_ns();
  const RegistryRef ref = *registry::default_registry_v1(provider_key().entity_id()).reference();
  const auto payloads = evm_payloads(3);
  auto engine = make_engine(facilitator(), state);
  // A settlement one unit short freezes the quote.
  control(R"({"settle":"short"})");
  auto q1 = signed_quote(ref, kBaseUsdc, "svc/echo", now);
  auto d = run(engine->accept_payment(q1, payloads[0], VerificationTier::observed(), now));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, DK::Invalidated);
  EXPECT_EQ(d->invalidation, InvalidationReason::AmountMismatch);
  // A facilitator that answers 503 leaves no claim behind; the payment is retried.
  control(R"({"settle":"ok","verify":"status:503"})");
  auto q2 = signed_quote(ref, kBaseUsdc, "svc/echo", now + 1);
  d = run(engine->accept_payment(q2, payloads[1], VerificationTier::observed(), now));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, DK::Failure);
  EXPECT_TRUE(d->error->retryable);
  control(R"({"verify":"ok"})");
  d = run(engine->accept_payment(q2, payloads[1], VerificationTier::observed(), now));
  EXPECT_EQ(d->kind, DK::Served);
  // The facilitator's own refusal of a replayed authorization.
  auto q3 = signed_quote(ref, kBaseUsdc, "svc/echo", now + 2);
  d = run(engine->accept_payment(q3, payloads[1], VerificationTier::observed(), now));
  EXPECT_EQ(d->reject.to_string(), "payload already consumed by another quote");
}

// A facilitator naming a transaction past the limit has its answer refused as it is read: the
// payment is neither billed nor served and stays for its next presentation, which finds it used
// and serves it under a bill without the id. An id at the limit is billed as it came.
TEST_F(FacilitatorHttpTest, AnOverlongTransactionIdIsNotBilled) {
  const fs::path state = dir_.path() / "state.json";
  const std::uint64_t now = SystemClock().now_ns();
  const RegistryRef ref = *registry::default_registry_v1(provider_key().entity_id()).reference();
  const auto payloads = evm_payloads(2);
  auto engine = make_engine(facilitator(), state);

  const std::string longest(kMaxTransactionBytes, 'a');
  control(fmt::format(R"({{"settle":"tx:{}"}})", longest));
  auto d = run(engine->accept_payment(signed_quote(ref, kBaseUsdc, "svc/echo", now), payloads[0],
                                      VerificationTier::observed(), now));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->kind, DK::Served);
  EXPECT_EQ(d->billing->transaction, longest);

  control(fmt::format(R"({{"settle":"tx:{}"}})", std::string(2 << 20, 'a')));
  const auto quote = signed_quote(ref, kBaseUsdc, "svc/echo", now + 1);
  d = run(engine->accept_payment(quote, payloads[1], VerificationTier::observed(), now));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->kind, DK::Failure);
  EXPECT_NE(d->error->message.find("SettlementResponse.transaction of 2097152 bytes is over the 1024-byte limit"),
            std::string::npos)
      << d->error->message;
  auto held = run(store::load_json<EngineState>(state));
  ASSERT_TRUE(held);
  const QuoteRecord& r = held->quotes.at(quote.quote_id);
  EXPECT_FALSE(r.billing);
  EXPECT_FALSE(r.served);
  EXPECT_TRUE(r.frozen && r.frozen->starts_with(kSettlementUnknown)) << r.frozen.value_or("");
  EXPECT_EQ(held->consumed_transactions.size(), 1u);

  control(R"({"settle":"ok"})");
  d = run(engine->accept_payment(quote, payloads[1], VerificationTier::observed(), now));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->kind, DK::Served);
  EXPECT_EQ(d->billing->transaction, "");
}

}  // namespace
}  // namespace vyx::payments
