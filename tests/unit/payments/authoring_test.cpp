// Settleability, the EVM authorization's window and nonce, the signers' refusals and the
// authored payload documents of both flows.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>

#include "core/hex.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "crypto/blake3.h"
#include "payments/flow/authoring.h"
#include "payments/flow/signer.h"
#include "unit/payments/fixtures.h"

namespace vyx::payments {
namespace {

using namespace test;
namespace bj = boost::json;

// Each field that the Solana test expects in the signer's intent comes from here: asset becomes
// mint, payTo becomes pay_to, extra.feePayer becomes fee_payer, and amount and network pass
// through as they are.
constexpr std::string_view kSolana =
    R"({"scheme":"exact","network":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp","amount":"1000","asset":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","payTo":"payee","maxTimeoutSeconds":60,"extra":{"feePayer":"fee"}})";

// Copies the fixture's default requirements and replaces only scheme and network, so the
// settleability cases can differ in nothing else.
PaymentRequirements req(std::string scheme, std::string network) {
  PaymentRequirements r = requirements().view();
  r.scheme = std::move(scheme);
  r.network = std::move(network);
  return r;
}

// A signer whose callbacks record their argument and answer with `answer`.
struct Recorder {
  // Held through shared pointers because the signer's callback captures a copy of the Recorder.
  // The copies share one counter and one string, so the test sees calls made through any signer
  // built from it, even after a temporary Recorder is gone.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::string> seen = std::make_shared<std::string>();
  // Copied into the callback when evm(), svm() or xrpl() runs, so it has to be set before the
  // signer is built. A later change does not reach an existing signer.
  SignResult answer = std::string("0xsig");

  // The callback is a coroutine lambda: its captures live in the closure, not in the coroutine
  // frame. The signer holding it must therefore outlive the awaited call, which the tests ensure
  // by running each call within one full expression or with a named signer map.
  std::shared_ptr<const SchemeSigner> evm(std::string address = "0xpayer") const {
    return std::make_shared<ExternalSigner>(address, [*this](bj::value v) -> rt::awaitable<SignResult> {
      ++*calls;
      *seen = bj::serialize(v);
      co_return answer;
    });
  }
  std::shared_ptr<const SchemeSigner> svm() const {
    return std::make_shared<ExternalSvmSigner>("sol", [*this](SvmTransferIntent i) -> rt::awaitable<SignResult> {
      ++*calls;
      *seen = bj::serialize(i.to_json());
      co_return answer;
    });
  }
  std::shared_ptr<const SchemeSigner> xrpl() const {
    return std::make_shared<ExternalXrplSigner>("r", [*this](XrplPaymentIntent i) -> rt::awaitable<SignResult> {
      ++*calls;
      *seen = bj::serialize(i.to_json());
      co_return answer;
    });
  }
};

class Authoring : public ::testing::Test {
 protected:
  // Blocks the test thread until the operation has finished on runtime_, so arguments passed by
  // reference or as temporaries stay alive for the whole operation.
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_, std::move(op));
  }
  // Provider, caller, capability and registry are fixed; only the requirements text and the two
  // times, in nanoseconds, vary between quotes.
  PaymentQuote quote(std::string_view r, std::uint64_t issued_ns, std::uint64_t expires_ns) {
    return PaymentQuote::make(provider_key().entity_id(), caller_key().entity_id(), "p/c", std::nullopt,
                              requirements(r), RegistryRef{"v", "h"}, issued_ns, expires_ns);
  }
  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 1, .thread_name = "author-test"});
};

TEST(Settle, WhoCanSettleWhat) {
  SignerMap none;
  SignerMap evm{{"eip155", Recorder{}.evm()}};
  SignerMap sol{{"solana", Recorder{}.svm()}};
  struct Case {
    const char* name;
    const SignerMap& signers;
    PaymentRequirements r;
    bool settleable;
  };
  // The namespace is the text before the first colon, or the whole string when there is none,
  // which is why plain "eip155" finds its signer. The mock rule needs the colon: "mock:" passes
  // with no signer and any scheme, "mock" does not. Schemes are compared exactly, with no case
  // folding or trimming.
  const Case cases[] = {
      {"mock, any scheme, no signer", none, req("whatever", "mock:vyx"), true},
      {"the bare prefix is a mock network", none, req("exact", "mock:"), true},
      {"mock without a colon is real", none, req("exact", "mock"), false},
      {"eip155 without a signer", none, req("exact", "eip155:8453"), false},
      {"eip155 with one", evm, req("exact", "eip155:8453"), true},
      {"scheme in capitals", evm, req("Exact", "eip155:8453"), false},
      {"scheme with a trailing space", evm, req("exact ", "eip155:8453"), false},
      {"eip155 without a colon is its own namespace", evm, req("exact", "eip155"), true},
      {"solana with only an EVM signer", evm, req("exact", "solana:x"), false},
      {"solana with a Solana signer", sol, req("exact", "solana:x"), true},
      {"an unknown namespace", evm, req("exact", "cosmos:hub"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(can_settle(c.signers, c.r), c.settleable) << c.name;
}

// The start is the issue time less 60 s, held at zero; the end is the earlier of the quote's
// expiry and start + 3600. Issued at 30 gives 0 and 3600. Issued at 1000 gives 940, and the end is
// 1120 when the quote expires then, but 940 + 3600 = 4540 when it expires at 8200.
TEST_F(Authoring, TheEvmWindowAndNonce) {
  constexpr std::uint64_t s = kNsPerSecond;
  struct Case {
    const char* name;
    std::uint64_t issued_s, expires_s, after, before;
  };
  const Case cases[] = {
      {"issued 30 s after the epoch, two hours to live", 30, 30 + 7200, 0, 3600},
      {"short-lived: cut at expiry", 1000, 1120, 940, 1120},
      {"long-lived: an hour from the back-dated start", 1000, 1000 + 7200, 940, 4540},
  };
  for (const Case& c : cases) {
    // The odd 7 and 9 nanoseconds show that quote times are cut down to whole seconds: rounding up
    // would move the expected 940 and 1120 by one.
    const auto a = exact_evm_authorization_for_quote(quote(kBaseUsdc, c.issued_s * s + 7, c.expires_s * s + 9), "0xp");
    EXPECT_EQ(a.valid_after, c.after) << c.name;
    EXPECT_EQ(a.valid_before, c.before) << c.name;
  }
  const PaymentQuote q = quote(kBaseUsdc, 1000 * s, 2000 * s);
  const auto a = exact_evm_authorization_for_quote(q, "0xPayer");
  // The nonce is recomputed from domain, quote id and payer address, fed in that order. Nothing
  // random goes in, so authoring the same quote again for the same payer repeats the nonce, while
  // another payer gets a different one.
  crypto::Blake3Hasher h;
  h.update(as_bytes(kEvmNonceDomain)).update(as_bytes(q.quote_id)).update(as_bytes("0xPayer"));
  EXPECT_EQ(a.nonce, "0x" + core::to_hex(h.finalize()));
  // "0x" plus two hex digits for each of the 32 hash bytes: 2 + 64 = 66.
  EXPECT_EQ(a.nonce.size(), 66u);
  EXPECT_EQ(exact_evm_authorization_for_quote(q, "0xPayer").nonce, a.nonce);
  EXPECT_NE(exact_evm_authorization_for_quote(q, "0xOther").nonce, a.nonce);
  EXPECT_EQ(a.from, "0xPayer");
  EXPECT_EQ(a.to, q.requirements.view().pay_to);
  EXPECT_EQ(a.value, "1000");
}

TEST_F(Authoring, MockPayloadsOfBothFlows) {
  const PaymentQuote q = quote(kMock, 1, 2);
  const std::string caller_hex = core::to_hex(caller_key().entity_id().view());
  // The signer map is empty: a mock payload needs no signer, only the caller's entity id and the
  // quote.
  auto http = run(author_payload(PayloadFlavour::Http, {}, caller_key().entity_id(), q));
  ASSERT_TRUE(http) << http.error();
  // Comparing the whole text pins the member order and shows the requirements embedded byte for
  // byte. In this flavour the nonce is the quote id itself.
  EXPECT_EQ(http->text(), R"({"x402Version":2,"accepted":)" + std::string(kMock) +
                              R"(,"payload":{"mock_authorization":")" + caller_hex + R"(","nonce":")" + q.quote_id +
                              "\"}}");
  auto mesh = run(author_payload(PayloadFlavour::Caller, {}, caller_key().entity_id(), q));
  ASSERT_TRUE(mesh);
  crypto::Blake3Hasher h;
  // The Caller flavour hashes the quote id with the raw caller id under its own domain instead of
  // sending the quote id as the nonce.
  h.update(as_bytes(kMockNonceDomain)).update(as_bytes(q.quote_id)).update(caller_key().entity_id().view());
  EXPECT_EQ(mesh->view().payload.at("nonce").as_string(), core::to_hex(h.finalize()));
  EXPECT_EQ(mesh->view().payload.as_object().size(), 2u);
}

TEST_F(Authoring, EvmPayloadsAndWhatComesBackFromSigners) {
  Recorder rec;
  const PaymentQuote q = quote(kBaseUsdc, 1000 * kNsPerSecond, 2000 * kNsPerSecond);
  auto paid = run(author_payload(PayloadFlavour::Http, {{"eip155", rec.evm()}}, caller_key().entity_id(), q));
  ASSERT_TRUE(paid) << paid.error();
  EXPECT_EQ(*rec.calls, 1);
  EXPECT_TRUE(paid->text().starts_with(R"({"x402Version":2,"accepted":{"scheme":"exact")"));
  // Optional members that have no value are left out of the document, not written as null.
  EXPECT_EQ(paid->text().find("resource"), std::string::npos);
  EXPECT_EQ(paid->text().find("extensions"), std::string::npos);
  EXPECT_EQ(paid->view().payload.at("signature").as_string(), "0xsig");
  EXPECT_NE(rec.seen->find(R"("primaryType":"TransferWithAuthorization")"), std::string::npos);

  Recorder failing;
  failing.answer = std::unexpected(std::string("wallet locked"));
  auto failed = run(author_payload(PayloadFlavour::Http, {{"eip155", failing.evm()}}, caller_key().entity_id(), q));
  EXPECT_EQ(failed.error(), "settlement signer: wallet locked");

  // A signer that does not serve the scheme refuses without calling back.
  Recorder wrong;
  // The map key only selects a signer. A Solana signer filed under eip155 is still picked, and it
  // is the signer itself that refuses the typed data.
  auto refused = run(author_payload(PayloadFlavour::Http, {{"eip155", wrong.svm()}}, caller_key().entity_id(), q));
  EXPECT_EQ(refused.error(), "settlement signer: this signer authors solana transactions, not EIP-712 documents");
  EXPECT_EQ(*wrong.calls, 0);

  // A requirement nobody here can settle has no author; the two flows word it apart.
  PaymentRequirements other = q.requirements.view();
  other.network = "cosmos:hub";
  // The changed requirements have to be authored into a new carry, since a quote holds them as
  // text as well as in parsed form.
  const PaymentQuote other_quote = PaymentQuote::make(provider_key().entity_id(), caller_key().entity_id(), "p/c",
                                                      std::nullopt, RequirementsCarry::author(other).value(),
                                                      RegistryRef{}, 1, 2);
  EXPECT_EQ(run(author_payload(PayloadFlavour::Http, {{"eip155", rec.evm()}}, caller_key().entity_id(), other_quote)).error(),
            "no payload author for scheme `exact` on `cosmos:hub`");
  EXPECT_EQ(run(author_payload(PayloadFlavour::Caller, {}, caller_key().entity_id(), other_quote)).error(),
            "no payload author for scheme `exact` on `cosmos:hub` (fail-closed)");
}

TEST_F(Authoring, OpaqueBlobSignersAndTheirRefusals) {
  Recorder rec;
  // The signer's answer goes into the payload's transaction member unchanged.
  rec.answer = std::string("AQID");
  const PaymentQuote q = quote(kSolana, 1, 2);
  auto paid = run(author_payload(PayloadFlavour::Caller, {{"solana", rec.svm()}}, caller_key().entity_id(), q));
  ASSERT_TRUE(paid) << paid.error();
  EXPECT_EQ(bj::serialize(paid->view().payload), R"({"transaction":"AQID"})");
  EXPECT_EQ(*rec.seen, R"({"network":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp","mint":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","pay_to":"payee","amount":"1000","fee_payer":"fee","memo":null})");

  Recorder failing;
  failing.answer = std::unexpected(std::string("E"));
  EXPECT_EQ(run(author_payload(PayloadFlavour::Caller, {{"solana", failing.svm()}}, caller_key().entity_id(), q)).error(),
            "settlement signer: E");
  // The namespace argument decides here, not the requirements: the quote names a Solana network
  // and the signer serves Solana, yet "cosmos" is refused.
  EXPECT_EQ(run(author_opaque_blob_payload("cosmos", q.requirements.view(), *rec.svm())).error(),
            "no opaque-blob payload author for namespace `cosmos`");

  // Every signer refuses the two operations it does not serve, with a fixed text.
  const SvmTransferIntent svm_intent{};
  const XrplPaymentIntent xrpl_intent{};
  EXPECT_EQ(run(rec.evm()->sign_xrpl_payment(xrpl_intent)).error(), "this signer does not author xrpl transactions");
  EXPECT_EQ(run(rec.svm()->sign_xrpl_payment(xrpl_intent)).error(), "this signer does not author xrpl transactions");
  EXPECT_EQ(run(rec.evm()->sign_svm_transfer(svm_intent)).error(), "this signer does not author solana transactions");
  EXPECT_EQ(run(rec.xrpl()->sign_svm_transfer(svm_intent)).error(), "this signer does not author solana transactions");
  EXPECT_EQ(run(rec.xrpl()->sign_typed_data(bj::value{})).error(),
            "this signer authors xrpl transactions, not EIP-712 documents");
  // Still the one call from the paid case above, so none of the refusals reached a callback. The
  // failing signer has a Recorder of its own and does not count here.
  EXPECT_EQ(*rec.calls, 1);
  // Only the address is read, so the null callback is never invoked.
  EXPECT_EQ(std::make_shared<ExternalSigner>("", nullptr)->address(), "");
}

}  // namespace
}  // namespace vyx::payments
