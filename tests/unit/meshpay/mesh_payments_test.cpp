// Payments between two real nodes on loopback: the provider's quote and pay services on one,
// the caller's mesh channel and payment flow on the other, over a real engine state file and
// spend policy file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/endian.h"
#include "core/rt/notify.h"
#include "mcp/payment_gate.h"
#include "mesh/node/rpc_server.h"
#include "payments/flow/caller.h"
#include "payments/meshpay/channel.h"
#include "payments/meshpay/serve.h"
#include "payments/meshpay/wire_json.h"
#include "payments/terms.h"
#include "support/py_oracle.h"
#include "unit/payments/engine_fixtures.h"
#include "unit/sdk/mesh_fixture.h"

namespace vyx::payments::meshpay {
namespace {

using namespace test;
using mcp::CallerFlowPayment;
using mcp::EnginePaymentAdmission;
using mcp::PaymentApprovalHold;
using namespace std::chrono_literals;
using mesh::node::MeshNode;
using mesh::rpc::RpcError;
namespace srv = mesh::node::rpc_server;
using PK = PayResponse::Kind;

// Drives the payment services through real RPC between two nodes: a channel or raw call on the
// caller node goes out, and the quote and pay services on the provider node answer from one price
// book and one engine. SetUp leaves "echo" priced at kMock and both services registered, and a
// test that needs another answer resets the handle and registers its own handler. The engine,
// price book and handle are members, so a test can change what the provider offers or look behind
// the wire at nonces and redemptions.
class MeshPayments : public sdk::testing::MeshTest {
 protected:
  void SetUp() override {
    std::tie(caller_node, provider_node_) = pair();
    // The price goes under the bare tool name, while callers ask for the capability with the node
    // id in front. The entry is raw bytes because a quote request must match it byte for byte.
    prices->announce("echo", {bytes_of(kMock)});
    handle.emplace(serve(provider_node_));
  }
  // Withdraws the services before the base teardown runs. Left to the member's destructor, the
  // registration would outlive that teardown.
  void TearDown() override {
    handle.reset();
    MeshTest::TearDown();
  }

  // Reads the provider member at the time of the call, so a test can replace it and serve again.
  // The coroutine borrows the lambda's captures, which live only until the full expression ends,
  // so run must finish it within that same expression.
  PaymentServeHandle serve(const std::shared_ptr<MeshNode>& node) {
    auto served = run([&]() -> rt::awaitable<std::expected<PaymentServeHandle, mesh::rpc::ServeError>> {
      co_return serve_payments(node, provider);
    }());
    if (!served) ADD_FAILURE() << mesh::rpc::message(served.error());
    return std::move(*served);
  }

  // Joins the provider's decimal node id and the tool: node 4242 with the default gives
  // "4242/echo". The id differs between runs, so expected messages are built from this method and
  // not written out.
  std::string capability(std::string_view tool = "echo") const {
    return fmt::format("{}/{}", provider_node_->node_id(), tool);
  }
  // Builds a new channel on each call, always over the caller node. Tests pass another identity to
  // provoke signing refusals, or a short deadline to meet a silent provider without a long wait.
  std::shared_ptr<MeshPaymentChannel> channel(std::shared_ptr<const EntityKeypair> who = caller_identity(),
                                              std::chrono::milliseconds quote_deadline = kQuoteCallDeadline) {
    return std::make_shared<MeshPaymentChannel>(veva(caller_node), std::move(who), std::make_shared<SystemClock>(),
                                                quote_deadline);
  }
  static std::shared_ptr<const EntityKeypair> caller_identity() { return std::make_shared<EntityKeypair>(caller_key()); }

  // A raw typed call from the caller node, to see the provider's refusals as they arrive.
  template <class Resp, class Req>
  std::expected<Resp, RpcError> call(std::string_view service, const Req& request) {
    // Unlike the channel, this path keeps the status and text of the RpcError apart, so a test can
    // check them separately. The request goes out as given, which makes it possible to send
    // identical bytes twice.
    auto o = sdk::Veva::CallOptions{};
    o.deadline = sdk::Veva::CallOptions::deadline_in(10s);
    return run(veva(caller_node).call_typed<Resp>(provider_node_->node_id(), std::string(service), request, o,
                                                  sdk::mesh_rpc::Codec::Json));
  }

  std::shared_ptr<MeshNode> caller_node, provider_node_;
  // Declaration order matters from here on: the engine's initializer reads the directory's path,
  // and the provider's reads both the engine and the price book. Moving one of them above what it
  // reads would use an unconstructed member.
  vyx::test::TempDir dir{"vyx-mesh-pay"};
  std::shared_ptr<PriceBook> prices = std::make_shared<PriceBook>();
  // Redemptions on this engine need the invocation binding, so the tests that redeem a paid quote
  // pass on the one from the caller's proof.
  std::shared_ptr<PaymentEngine> engine = make_engine(std::make_shared<MockFacilitator>(), dir.path() / "state.json",
                                                      nullptr, /*require_binding=*/true);
  std::shared_ptr<InProcessProvider> provider = std::make_shared<InProcessProvider>(engine, prices);
  // Optional so that a test can withdraw both services midway by resetting it, then take either
  // service name for a handler of its own.
  std::optional<PaymentServeHandle> handle;
};

TEST_F(MeshPayments, AQuoteIsIssuedOncePerRequestAndPaidOncePerQuote) {
  auto ch = channel();
  auto quote = run(ch->quote(caller_key().entity_id(), provider_key().entity_id(), capability(), requirements()));
  ASSERT_TRUE(quote) << quote.error().message;
  auto parsed = PaymentQuote::from_json_bytes(*quote);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->caller, caller_key().entity_id());
  EXPECT_EQ(parsed->capability, capability());
  EXPECT_EQ(as_text(parsed->requirements.bytes()), kMock);

  // Pay takes the quote bytes exactly as they came, not the parsed copy, because the signature in
  // them is checked again before the payment is sent.
  auto paid = run(ch->pay(*quote, mock_payload()));
  ASSERT_TRUE(paid) << paid.error().message;
  ASSERT_EQ(paid->kind, PK::Served);
  EXPECT_TRUE(BillingEvent::from_json_bytes(bytes_of(paid->billing_event)));
  // The mock facilitator derives the id from the payload bytes, so a match shows that the payload
  // crossed the mesh unchanged.
  EXPECT_EQ(paid->transaction, MockFacilitator::tx_for(mock_payload().bytes()));
  // The same payment again is served from the record; another one for the quote is refused.
  EXPECT_EQ(run(ch->pay(*quote, mock_payload()))->kind, PK::Served);
  // A rejection is still an answer of the service, so the result holds a value and can be
  // dereferenced. Only the payload differs from the call before; the quote is the same.
  EXPECT_EQ(run(ch->pay(*quote, mock_payload(kMock, "other")))->to_json(),
            R"({"status":"rejected","reason":"quote already has a different payment attached"})");

  // One signed request is one quote: the same bytes again are a replay.
  auto request = ch->signed_request(caller_key().entity_id(), provider_key().entity_id(), capability(), bytes_of(kMock));
  ASSERT_TRUE(request);
  // Both fields travel as base64: the signed envelope, and the raw template bytes whose hash it
  // carries. The request is sent by hand because quote() signs a fresh nonce each time and so
  // could not produce a replay.
  const QuoteWireRequest wire{core::to_base64(as_bytes(*request)), core::to_base64(bytes_of(kMock))};
  ASSERT_TRUE((call<QuoteWireResponse>(srv::kPaymentQuoteService, wire)));
  auto replay = call<QuoteWireResponse>(srv::kPaymentQuoteService, wire);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind, RpcError::Kind::Server);
  // 0x8001 marks a refusal by the service itself, after the body was read. A body that does not
  // decode gets 0x8000 instead.
  EXPECT_EQ(replay.error().status, 0x8001);
  EXPECT_TRUE(replay.error().text.starts_with("quote request nonce was already used")) << replay.error().text;
}

TEST_F(MeshPayments, OnlyTheAnnouncedEntryIsQuotedAndNothingIsSignedOtherwise) {
  auto ch = channel();
  // One byte off the announced entry: the amount, the payee, the member order.
  const std::string off[] = {
      R"({"scheme":"mock","network":"mock:vyx","amount":"1","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})",
      R"({"scheme":"mock","network":"mock:vyx","amount":"5","asset":"musd","payTo":"provides","maxTimeoutSeconds":30})",
      R"({"network":"mock:vyx","scheme":"mock","amount":"5","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})",
  };
  // The third text holds the same members and values as the announced entry, with only the first
  // two swapped. Its refusal shows that entries are compared as bytes and not as parsed JSON, so
  // re-serialising a template on either side would break quoting.
  for (const std::string& t : off) {
    auto q = run(ch->quote(caller_key().entity_id(), provider_key().entity_id(), capability(), requirements(t)));
    ASSERT_FALSE(q) << t;
    EXPECT_EQ(q.error().message,
              fmt::format("server returned status 0x8001: quote request template is not among the accepts[] entries "
                          "announced for `{}`",
                          capability()));
    // Sending the same template again would meet the same price book, so the caller is told not to
    // retry.
    EXPECT_FALSE(q.error().retryable);
  }
  // The announced entry under another tool is not announced for it.
  EXPECT_FALSE(run(ch->quote(caller_key().entity_id(), provider_key().entity_id(), capability("other"), requirements())));
  // A refused request spent no nonce.
  EXPECT_EQ(handle->services().nonces().size(), 0u);
  // Four requests have been refused by now and the nonce count is still 0; this accepted one
  // raises it to 1. The template check must therefore stay ahead of recording the nonce, or
  // refused requests would fill the store.
  EXPECT_TRUE(run(ch->quote(caller_key().entity_id(), provider_key().entity_id(), capability(), requirements())));
  EXPECT_EQ(handle->services().nonces().size(), 1u);
}

TEST_F(MeshPayments, BodiesThatDoNotReadAreRefusedWithTheTypedStatus) {
  struct Loose {
    std::string text;
    std::string to_json() const { return text; }
  };
  // Expected texts are prefixes, since the tail of some messages comes from the JSON or base64
  // reader and may change with it.
  struct Case {
    std::string_view service;
    std::string body;
    std::uint16_t status;
    std::string prefix;
  };
  // The rows go one layer deeper each time. A missing field and a number in place of a string fail
  // while the JSON body is decoded, giving 0x8000. "AA" is a proper string but lacks its base64
  // padding, and the last row is good base64 that holds no envelope; both of those get past the
  // body and give 0x8001.
  const Case cases[] = {
      {srv::kPaymentQuoteService, R"({"request_b64":"AA=="})", 0x8000,
       "typed handler: bad request body: invalid configuration: rpc codec decode: missing field `template_b64`"},
      {srv::kPaymentPayService, R"({"quote_b64":"AA==","payload_b64":7})", 0x8000,
       "typed handler: bad request body: invalid configuration: rpc codec decode: "},
      {srv::kPaymentPayService, R"({"quote_b64":"AA","payload_b64":"AA=="})", 0x8001, "quote is not base64: "},
      {srv::kPaymentQuoteService, R"({"request_b64":"e30=","template_b64":"AA=="})", 0x8001,
       "quote request is not a valid envelope: "},
  };
  for (const Case& c : cases) {
    // The untyped call sends the body as it stands. A typed request could not express a missing
    // field or a number where text belongs.
    auto r = run(veva(caller_node).call(provider_node_->node_id(), std::string(c.service),
                                        mesh::rpc::SharedBytes::copy_of(bytes_of(c.body)), {}));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_TRUE(r.error().text.starts_with(c.prefix)) << r.error().text;
  }
}

TEST_F(MeshPayments, RegistrationIsAllOrNothingAndTheHandleWithdrawsBoth) {
  // A second provider on the same node is refused at the quote service; the first serves on.
  auto again = run([&]() -> rt::awaitable<std::expected<PaymentServeHandle, mesh::rpc::ServeError>> {
    co_return serve_payments(provider_node_, provider);
  }());
  // With both names taken, the error names the quote service, so that one is registered first. The
  // half-registered case below depends on this order.
  ASSERT_FALSE(again);
  EXPECT_EQ(mesh::rpc::message(again.error()), "already serving service `vyx.payments.quote.v1` on this node");
  auto ch = channel();
  EXPECT_TRUE(run(ch->quote(caller_key().entity_id(), provider_key().entity_id(), capability(), requirements())));

  // Refused at the pay service: the quote service it registered is withdrawn again.
  handle.reset();
  // Exists only to occupy the pay service's name; the test sends it no call, so its empty payload
  // does not matter.
  struct Nothing final : mesh::rpc::RpcHandler {
    rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext) override {
      co_return mesh::rpc::RpcResponsePayload{};
    }
  };
  // With only the pay name taken, the next attempt gets through the quote registration and fails
  // at the second step, which is the case where something has to be undone.
  auto pay_only = run([&]() -> rt::awaitable<srv::ServeResult> {
    co_return MeshNode::serve_rpc_unary_impl(provider_node_, srv::kPaymentPayService, std::make_shared<Nothing>(),
                                             srv::ServeAccess::make_public());
  }());
  ASSERT_TRUE(pay_only);
  auto half = run([&]() -> rt::awaitable<std::expected<PaymentServeHandle, mesh::rpc::ServeError>> {
    co_return serve_payments(provider_node_, provider);
  }());
  ASSERT_FALSE(half);
  EXPECT_EQ(mesh::rpc::message(half.error()), "already serving service `vyx.payments.pay.v1` on this node");
  // Frees the pay name, so the only thing that could still block the next registration is a quote
  // service left behind by the failed attempt.
  pay_only->close();
  handle.emplace(serve(provider_node_));  // nothing of the failed attempt is left registered
  // The channel made before the services were withdrawn and registered again still works: it
  // addresses the node and service by name and is not tied to one registration.
  EXPECT_TRUE(run(ch->quote(caller_key().entity_id(), provider_key().entity_id(), capability(), requirements())));
}

// Whatever the provider answers is the pay step's result; only what is not an answer fails.
TEST_F(MeshPayments, EveryAnswerOfThePayServiceIsASuccessfulPay) {
  auto ch = channel();
  auto quote = run(ch->quote(caller_key().entity_id(), provider_key().entity_id(), capability(), requirements()));
  ASSERT_TRUE(quote);
  // The quote had to be fetched first, while the real provider was still serving, because pay
  // checks its signature before sending. Now the pay name is freed for the scripted handler.
  handle.reset();
  // Answers with whatever body holds at the time of the call; an empty body stands for a handler
  // error and not for an empty answer.
  struct Fixed final : mesh::rpc::RpcHandler {
    std::string body;
    rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext) override {
      if (body.empty()) co_return std::unexpected(mesh::rpc::RpcHandlerError::application(0x8001, "engine down"));
      co_return mesh::rpc::RpcResponsePayload::with_text(mesh::rpc::RpcStatus::Fixed::Ok, body);
    }
  };
  // The test keeps a pointer to the handler the node serves, so changing body changes the next
  // answer. Each change comes after run has returned, when no call is under way.
  auto fixed = std::make_shared<Fixed>();
  auto served = run([&]() -> rt::awaitable<srv::ServeResult> {
    co_return MeshNode::serve_rpc_unary_impl(provider_node_, srv::kPaymentPayService, fixed, srv::ServeAccess::make_public());
  }());
  ASSERT_TRUE(served);
  // A reported failure is a well-formed answer, so pay succeeds and passes on the provider's own
  // retryable flag.
  fixed->body = R"({"message":"m","retryable":true,"status":"failure"})";
  auto failure = run(ch->pay(*quote, mock_payload()));
  ASSERT_TRUE(failure) << failure.error().message;
  EXPECT_EQ(failure->kind, PK::Failure);
  EXPECT_TRUE(failure->retryable);
  // The reply arrives with an Ok status but names an outcome the client does not know. That fails
  // in the client's decoder, and is not retryable, since the payment may not simply be assumed
  // served or refused.
  fixed->body = R"({"status":"paid"})";
  auto unknown = run(ch->pay(*quote, mock_payload()));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("codec (Decode): client decode: ")) << unknown.error().message;
  EXPECT_FALSE(unknown.error().retryable);
  fixed->body.clear();
  auto refused = run(ch->pay(*quote, mock_payload()));
  EXPECT_EQ(refused.error().message, "server returned status 0x8001: engine down");
  EXPECT_FALSE(refused.error().retryable);
}

TEST(ProviderNode, ReadsTheNodePartOfTheCapability) {
  struct Case {
    std::string_view capability;
    std::optional<std::uint64_t> node;
  };
  // The node part ends at the first slash, so "12/34/x" gives 12, and without a slash the whole
  // text is read. It is decimal, or hex after a lower-case 0x: 0x10a2 is 4096 + 160 + 2 = 4258.
  // One plus sign is accepted, even after 0x, but a minus, a leading space, no digits or a capital
  // X is not. The largest 64-bit value still reads, and one more is refused instead of wrapping.
  const Case cases[] = {
      {"4242/search.web", 4242}, {"0x10a2/x", 4258}, {"0X10a2/x", std::nullopt}, {"+7/x", 7}, {"0x+ff/x", 255},
      {"12/34/x", 12}, {"77", 77}, {"/x", std::nullopt}, {"-1/x", std::nullopt}, {" 1/x", std::nullopt},
      {"0x/x", std::nullopt}, {"+/x", std::nullopt}, {"18446744073709551615/x", UINT64_MAX},
      {"18446744073709551616/x", std::nullopt}, {"0xffffffffffffffff", UINT64_MAX}, {"0x10000000000000000", std::nullopt},
  };
  for (const Case& c : cases) {
    auto node = provider_node(c.capability);
    if (c.node) {
      ASSERT_TRUE(node) << c.capability;
      EXPECT_EQ(*node, *c.node) << c.capability;
    } else {
      ASSERT_FALSE(node) << c.capability;
      // Every unreadable form yields the same message with the capability quoted in full, whether
      // the digits were missing, malformed or too large.
      EXPECT_EQ(node.error().message,
                fmt::format("capability `{}` has no resolvable provider node id \u2014 the mesh payment channel needs "
                            "`<node_id>/<capability>`",
                            c.capability));
      EXPECT_FALSE(node.error().retryable);
    }
  }
}

// Returns one fixed time, which makes the nonce and the expiry computable in advance and leaves
// the sequence number as the only thing that differs between two requests.
class StoppedClock final : public Clock {
 public:
  explicit StoppedClock(std::uint64_t t) : t_(t) {}
  std::uint64_t now_ns() const override { return t_; }

 private:
  std::uint64_t t_;
};

// The transcript of a nonce, laid out here byte by byte.
Bytes nonce_layout(const EntityId& caller, std::string_view capability, ByteView template_bytes, std::uint64_t now,
                   std::uint64_t seq) {
  // The domain goes in bare, without a length; the five parts that follow each carry one.
  Bytes out(kQuoteRequestNonceDomain.begin(), kQuoteRequestNonceDomain.end());
  // Writes an 8-byte little-endian length, then the bytes: "7/echo" becomes 06, seven zero bytes
  // and the six characters. The lengths keep neighbouring fields apart, so moving a byte from one
  // to the next changes the transcript.
  auto part = [&](ByteView b) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(b.size()) >> (8 * i)));
    out.insert(out.end(), b.begin(), b.end());
  };
  // Numbers pass through part as well, so each takes 16 bytes: the length 8, then the value in
  // little-endian order.
  auto word = [&](std::uint64_t v) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    part(ByteView(le, 8));
  };
  // The order of the parts is itself hashed. Swapping two of them, here or in the channel, would
  // make the nonces differ.
  part(caller.view());
  part(as_bytes(capability));
  part(template_bytes);
  word(now);
  word(seq);
  return out;
}

TEST(MeshPaymentChannelRequest, TheRequestItSignsIsFreshEveryTime) {
  rt::Runtime runtime = *rt::Runtime::create({.worker_threads = 1, .thread_name = "request-test"});
  // The handle has no node behind it: signing a request needs the key, the clock and the counter,
  // but no network.
  auto node = sdk::Veva::from_node_arc(nullptr, nullptr, std::nullopt);
  const std::uint64_t now = 1'700'000'000'123'456'789;
  MeshPaymentChannel ch(node, std::make_shared<EntityKeypair>(caller_key()), std::make_shared<StoppedClock>(now));
  // The counter is shared beyond this channel, so its value is read just before signing rather
  // than taken as 0. The two requests then use seq and seq + 1.
  const std::uint64_t seq = REQUEST_SEQ.load();
  auto first = ch.signed_request(caller_key().entity_id(), provider_key().entity_id(), "7/echo", bytes_of(kMock));
  auto second = ch.signed_request(caller_key().entity_id(), provider_key().entity_id(), "7/echo", bytes_of(kMock));
  ASSERT_TRUE(first && second);
  auto a = *QuoteRequest::read(as_bytes(*first));
  auto b = *QuoteRequest::read(as_bytes(*second));
  EXPECT_EQ(a.nonce, vyx::test::b3sum_hash(nonce_layout(caller_key().entity_id(), "7/echo", bytes_of(kMock), now, seq)));
  EXPECT_EQ(b.nonce, vyx::test::b3sum_hash(nonce_layout(caller_key().entity_id(), "7/echo", bytes_of(kMock), now, seq + 1)));
  EXPECT_EQ(a.template_hash, vyx::test::b3sum_hash(bytes_of(kMock)));
  EXPECT_EQ(a.capability, "7/echo");  // the node part stays in
  EXPECT_EQ(a.issued_at_ns, now);
  // The request is valid for 30 seconds from the clock's reading, counted in nanoseconds.
  EXPECT_EQ(a.expires_at_ns, now + 30'000'000'000);
  // The caller's signature over the request without it, checked by python3-cryptography.
  auto unsigned_part = signed_payload_bytes(a);
  ASSERT_TRUE(unsigned_part);
  // The check by a second implementation covers the exact bytes that are signed, which a round
  // trip through the same code could not show to be right.
  EXPECT_TRUE(vyx::test::py_ed25519_verify(caller_key().entity_id().view(), as_bytes(*unsigned_part), *a.sig));

  // Adding 30'000'000'000 to this time gives UINT64_MAX + 1, the smallest sum that overflows. A
  // wrapped expiry would be 0, long before the issue time, so it has to stop at the maximum.
  MeshPaymentChannel late(node, std::make_shared<EntityKeypair>(caller_key()),
                          std::make_shared<StoppedClock>(UINT64_MAX - 29'999'999'999));
  auto last = late.signed_request(caller_key().entity_id(), provider_key().entity_id(), "7/echo", bytes_of(kMock));
  EXPECT_EQ(QuoteRequest::read(as_bytes(*last))->expires_at_ns, UINT64_MAX);
}

TEST_F(MeshPayments, ChannelRefusalsBeforeAnythingIsSent) {
  auto ch = channel();
  // A foreign caller is reported before the capability is even read.
  auto foreign = run(ch->quote(provider_key().entity_id(), provider_key().entity_id(), "no node", requirements()));
  EXPECT_EQ(foreign.error().message,
            "the flow's caller identity does not match this channel's signing identity \u2014 a quote request must be "
            "signed by the identity it names");
  // The public half carries the right entity id, so the identity check lets it through and the
  // refusal comes from the signing step.
  auto public_only = channel(std::make_shared<EntityKeypair>(EntityKeypair::public_only(caller_key().entity_id())));
  auto unsigned_request = run(public_only->quote(caller_key().entity_id(), provider_key().entity_id(), capability(), requirements()));
  EXPECT_EQ(unsigned_request.error().message,
            "signing the quote request: signing failed: keypair is public-only; signing is not available");
  EXPECT_FALSE(unsigned_request.error().retryable);

  auto quote = run(ch->quote(caller_key().entity_id(), provider_key().entity_id(), capability(), requirements()));
  ASSERT_TRUE(quote);
  // One digit of the signature changed.
  std::string altered(quote->begin(), quote->end());
  // The searched text is 13 characters long, so the index lands on the first digit of the
  // signature and not on its quote mark.
  const std::size_t at = altered.find(R"("signature":")") + 13;
  // Picks 1 for a 0 and 0 for anything else, so the digit is certain to change yet stays a digit.
  // The quote still parses, and what fails is the signature check.
  altered[at] = altered[at] == '0' ? '1' : '0';
  auto refused = run(ch->pay(bytes_of(altered), mock_payload()));
  EXPECT_EQ(refused.error().message, "envelope signature does not verify against the signer identity");
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_FALSE(run(engine->redeem_for_invocation("echo", PaymentQuote::from_json_bytes(*quote)->quote_id, std::nullopt))
                   ->redeemed());  // nothing reached the engine
}

TEST_F(MeshPayments, UnreachableAndSilentProvidersAreRetryable) {
  // No route to the node the capability names.
  auto ch = channel();
  // The id reads as a number, so the capability itself is accepted and the failure comes from
  // reaching the node. Unlike a refusal, that may pass, hence retryable.
  auto lost = run(ch->quote(caller_key().entity_id(), provider_key().entity_id(), "999999/echo", requirements()));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().retryable) << lost.error().message;

  // A provider that takes the call and never answers: the deadline ends it.
  handle.reset();
  auto release = std::make_shared<rt::Notify>();
  // Holds the call open until the test releases it, so the only thing that can end the caller's
  // wait is its own deadline.
  struct Silent final : mesh::rpc::RpcHandler {
    std::shared_ptr<rt::Notify> release;
    rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext) override {
      co_await release->notified();
      co_return mesh::rpc::RpcResponsePayload{};
    }
  };
  auto silent = std::make_shared<Silent>();
  silent->release = release;
  auto served = run([&]() -> rt::awaitable<srv::ServeResult> {
    co_return MeshNode::serve_rpc_unary_impl(provider_node_, srv::kPaymentQuoteService, silent,
                                             srv::ServeAccess::make_public());
  }());
  ASSERT_TRUE(served);
  auto impatient = channel(caller_identity(), 300ms);
  auto timed_out = run(impatient->quote(caller_key().entity_id(), provider_key().entity_id(), capability(), requirements()));
  // Lets the waiting handler finish. It comes before the assertions because a failed ASSERT
  // returns at once and would leave the handler suspended.
  release->notify_waiters();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().message.starts_with("timeout after ")) << timed_out.error().message;
  EXPECT_TRUE(timed_out.error().retryable);
}

// The caller's whole flow over the mesh: terms, quote, spend check, payload, pay, proof.
TEST_F(MeshPayments, APaidCallCarriesAProofTheProviderRedeemsOnce) {
  const std::string terms = *author_pricing_terms(provider_key().entity_id(), capability(), fmt::format("[{}]", kMock), false);
  auto parsed_terms = PricingTerms::read(terms);
  ASSERT_TRUE(parsed_terms);
  // The provider announces exactly the bytes its terms carry.
  prices->announce("echo", {Bytes(parsed_terms->accepts[0].bytes().begin(), parsed_terms->accepts[0].bytes().end())});
  // The caller's side complete: spend policy with its file, registry, signing identity, mesh
  // channel and clock. Flow and channel must use the same identity, since the channel refuses to
  // sign for another.
  const CallerPaymentFlow flow{SpendPolicyEngine(dir.path() / "policy.json", SpendProfile::DevTest, true),
                               registry::default_registry_v1(provider_key().entity_id()),
                               caller_identity(),
                               channel(),
                               std::make_shared<SystemClock>(),
                               {}};
  auto outcome = run(flow.run(capability(), bytes_of(terms)));
  ASSERT_EQ(outcome.kind, PaymentOutcome::Kind::Paid) << outcome.reason << outcome.error;
  // Checked before use, because the redemptions below dereference the binding and the engine
  // requires one.
  ASSERT_TRUE(outcome.proof.invocation_binding);
  EXPECT_TRUE(outcome.receipt.at("billing_event").is_string());
  EXPECT_EQ(outcome.receipt.at("quote_id").as_string(), outcome.proof.quote_id);
  auto redeemed = run(engine->redeem_for_invocation("echo", outcome.proof.quote_id,
                                                    Bytes(outcome.proof.invocation_binding->begin(),
                                                          outcome.proof.invocation_binding->end())));
  ASSERT_TRUE(redeemed);
  EXPECT_TRUE(redeemed->redeemed());
  auto twice = run(engine->redeem_for_invocation("echo", outcome.proof.quote_id,
                                                 Bytes(outcome.proof.invocation_binding->begin(),
                                                       outcome.proof.invocation_binding->end())));
  // The arguments are the same as in the first redemption, so the denial comes from the recorded
  // use and not from a wrong binding.
  EXPECT_EQ(twice->denied->kind, RedeemDenialReason::Kind::AlreadyRedeemed);

  // The announced entry with another amount is never quoted: the flow gets no quote, pays nothing.
  prices->announce("echo", {bytes_of(
      R"({"scheme":"mock","network":"mock:vyx","amount":"6","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})")});
  // The terms still carry amount 5 while the book now holds only 6, since announcing a tool again
  // replaces its entries. The flow asks for what the terms say and is refused at the quote step.
  auto refused = run(flow.run(capability(), bytes_of(terms)));
  EXPECT_EQ(refused.kind, PaymentOutcome::Kind::Unavailable);
  EXPECT_TRUE(refused.error.ends_with(fmt::format("announced for `{}`", capability()))) << refused.error;
  EXPECT_FALSE(refused.retryable);
}

// The flow as the MCP adapter sees it: the proof it yields is what the provider's gate serves
// once; under the production profile the spend waits for the operator.
TEST_F(MeshPayments, TheAdaptersPayAndRedeemOnce) {
  const std::string terms = *author_pricing_terms(provider_key().entity_id(), capability(), fmt::format("[{}]", kMock), false);
  const auto parsed = PricingTerms::read(terms);
  prices->announce("echo", {Bytes(parsed->accepts[0].bytes().begin(), parsed->accepts[0].bytes().end())});
  // Each flow gets a policy file of its own, so what the development profile spends does not count
  // in the production run.
  auto flow_in = [&](SpendProfile profile, const char* file) {
    return std::make_shared<CallerFlowPayment>(std::make_shared<const CallerPaymentFlow>(CallerPaymentFlow{
        SpendPolicyEngine(dir.path() / file, profile, profile == SpendProfile::DevTest),
        registry::default_registry_v1(provider_key().entity_id()), caller_identity(), channel(),
        std::make_shared<SystemClock>(), {}}));
  };
  // Holds separately the node id and the tool that capability() joins with a slash, so the terms
  // authored for that string fit this id.
  const mcp::CapabilityId id(std::to_string(provider_node_->node_id()), "echo");
  auto proof = run(flow_in(SpendProfile::DevTest, "dev.json")->pay(id, terms));
  ASSERT_TRUE(proof) << proof.error().message;
  // The gate works on the same engine as the pay service, which is how it knows a quote that was
  // paid over the mesh.
  EnginePaymentAdmission gate(engine);
  std::optional<Bytes> binding(std::in_place, proof->invocation_binding->begin(), proof->invocation_binding->end());
  EXPECT_TRUE(run(gate.redeem("echo", proof->quote_id, binding)));
  auto twice = run(gate.redeem("echo", proof->quote_id, binding));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().schematic.reason, "already_redeemed");

  auto held = run(flow_in(SpendProfile::Production, "prod.json")->pay(id, terms));
  ASSERT_FALSE(held);
  ASSERT_EQ(held.error().kind, mcp::PaymentFlowError::Kind::ApprovalRequired);
  // The approval is held type-erased, and the cast throws if it contains anything else. The
  // reference points into held, which must stay alive while hold is used.
  const auto& hold = std::any_cast<const PaymentApprovalHold&>(held.error().approval);
  EXPECT_FALSE(hold.quote_id.empty());
  EXPECT_FALSE(hold.approve_hint.empty());
  // A held quote was never paid: nothing serves against it.
  EXPECT_EQ(run(gate.redeem("echo", hold.quote_id, binding)).error().schematic.reason, "unknown_quote");
}

// A settle answer naming a transaction id of 2 MiB, which would make the pay reply (the bill
// and the id beside it) pass the 4 MiB frame: the caller is told why over the mesh, nothing is
// billed, and the payment presented again once the facilitator answers sanely is served.
TEST_F(MeshPayments, AnOverlongTransactionIdIsRefusedBeforeAnythingIsBilled) {
  // The names must be free before the replacement provider can register, as a second registration
  // on the node is refused.
  handle.reset();
  auto scripted = std::make_shared<ScriptedFacilitator>();
  // The doubled braces are literal ones for fmt. The id is 2 << 20 = 2097152 characters, the
  // figure the failure message is expected to quote.
  scripted->settle_answer = fmt::format(R"({{"success":true,"transaction":"{}","network":"mock:vyx","amount":"5"}})",
                                        std::string(2 << 20, 'a'));
  // Replaced before serve, which reads this member. The price book is kept, so kMock is still
  // announced, but the engine is a new one with its own state file.
  provider = std::make_shared<InProcessProvider>(make_engine(scripted, dir.path() / "scripted.json"), prices);
  handle.emplace(serve(provider_node_));
  auto ch = channel();
  auto quote = run(ch->quote(caller_key().entity_id(), provider_key().entity_id(), capability(), requirements()));
  ASSERT_TRUE(quote) << quote.error().message;

  auto paid = run(ch->pay(*quote, mock_payload()));
  ASSERT_TRUE(paid) << paid.error().message;
  ASSERT_EQ(paid->kind, PK::Failure);
  EXPECT_NE(paid->message.find("SettlementResponse.transaction of 2097152 bytes is over the 1024-byte limit"),
            std::string::npos)
      << paid->message;
  // The limit is 65536 bytes, far below the id's 2 MiB, so the refused answer cannot have been
  // written to the state file.
  EXPECT_LT(std::filesystem::file_size(dir.path() / "scripted.json"), 64u << 10);

  scripted->settle_answer = R"({"success":true,"transaction":"tx1","network":"mock:vyx","amount":"5"})";
  // The same quote and the same payload as before: the failed settlement has neither used up the
  // quote nor blocked the payment attached to it.
  paid = run(ch->pay(*quote, mock_payload()));
  ASSERT_TRUE(paid) << paid.error().message;
  ASSERT_EQ(paid->kind, PK::Served);
  EXPECT_EQ(paid->transaction, "tx1");
  // One settle call per pay: the refused answer was not kept as a result, so the second attempt
  // asked the facilitator again.
  EXPECT_EQ(scripted->settles, 2);
}

}  // namespace
}  // namespace vyx::payments::meshpay
