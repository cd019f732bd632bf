// Amounts and CAIP ids, x402 documents and carries, the registry check, the exact schemes and
// replay keys.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

#include "payments/canonical.h"
#include "payments/registry.h"
#include "payments/schemes.h"
#include "payments/units.h"
#include "payments/x402.h"
#include "unit/payments/fixtures.h"

namespace vyx::payments {
namespace {

using namespace test;
namespace bj = boost::json;

// Each refused text is paired with the exact reason it must give, so the table fixes the wording
// of the message as well as the verdict. A single `0` is a valid amount, while a zero in front of
// another digit is not, which leaves each value one spelling.
TEST(AtomicAmount, Grammar) {
  struct Case {
    std::string text;
    std::string reason;  // empty: parses back to the same text
  };
  // The largest accepted amount is 2^128 - 1, which has 39 digits, and the next integer up must be
  // refused instead of wrapping. Forty nines cover a text with more digits than that limit. The
  // non-ASCII digit is there because only the bytes `0` to `9` count as digits, whatever Unicode
  // says about the character.
  const Case cases[] = {
      {"0", ""}, {"00", "leading zero"}, {"0123", "leading zero"}, {"", "empty"}, {"+1", "non-digit character"},
      {"-1", "non-digit character"}, {" 1", "non-digit character"}, {"1 ", "non-digit character"},
      {"1.0", "non-digit character"}, {"1e3", "non-digit character"}, {"0x10", "non-digit character"},
      {"١", "non-digit character"}, {"340282366920938463463374607431768211455", ""},
      {"340282366920938463463374607431768211456", "exceeds u128"}, {std::string(40, '9'), "exceeds u128"},
  };
  for (const auto& c : cases) {
    auto a = AtomicAmount::parse(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(a) << c.text;
      // Writing the amount back must give the input text unchanged, so a value near the 128-bit
      // limit cannot lose digits on the way through.
      EXPECT_EQ(a->to_canonical_string(), c.text);
    } else {
      // This has to be an ASSERT, because the next statement reads `error()`, which only exists
      // when parsing failed.
      ASSERT_FALSE(a) << c.text;
      EXPECT_EQ(a.error().message(), "amount `" + c.text + "` is not an atomic-unit string: " + c.reason);
    }
  }
  // `~u128{0}` is the largest value, so adding 1 would wrap to 0 in plain unsigned arithmetic.
  // `checked_add` must report an error instead.
  EXPECT_EQ(AtomicAmount(~u128{0}).checked_add(AtomicAmount(1)).error().message(), "amount arithmetic overflowed");
}

// Both grammars are checked through the full error text, which quotes the input and then names the
// first rule it broke.
TEST(Caip, ChainAndAssetGrammars) {
  struct Case {
    std::string text;
    std::string reason;  // empty: parses
  };
  // The accepted Solana reference is exactly 32 characters long, and the same text with one more
  // `X` is 33 and refused. In `eip155:1:2` the split falls at the first colon, so the reference is
  // `1:2` and the second colon is what makes it illegal. Upper case is allowed in a reference but
  // not in a namespace.
  const Case chains[] = {
      {"eip155:8453", ""}, {"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp", ""}, {"xrpl:0", ""}, {"mock:vyx", ""},
      {"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdpX", "reference must be 1-32 chars"}, {"eip155", "missing `:`"},
      {"ab:1", "namespace must be 3-8 chars"}, {"abcdefghi:1", "namespace must be 3-8 chars"},
      {"EIP155:1", "namespace chars must be [-a-z0-9]"}, {"eip155:", "reference must be 1-32 chars"},
      {"eip155:1:2", "reference chars must be [-_a-zA-Z0-9]"},
  };
  for (const auto& c : chains) {
    auto r = ChainId::parse(c.text);
    EXPECT_EQ(r.has_value(), c.reason.empty()) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().message(), "CAIP-2 chain id `" + c.text + "` is malformed: " + c.reason);
    }
  }
  EXPECT_EQ(ChainId::parse("eip155:8453")->reference(), "8453");
  // An asset id is a chain id, a slash, then `namespace:reference` with an optional `/token`. A
  // trailing slash counts as a token id that is present but empty, so `x/` fails where `x` alone
  // would pass. In `x/1/2` the token is `1/2`, and the slash is outside its character set. An
  // underscore is legal in a chain reference yet not in an asset reference.
  const Case assets[] = {
      {"eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", ""}, {"xrpl:0/slip44:144", ""},
      {"mock:vyx/token:musd", ""}, {"eip155:1/erc721:0xabc/1234", ""},
      {"eip155:8453", "missing `/` between chain and asset"}, {"EIP:1/erc20:x", "chain segment is not valid CAIP-2"},
      {"eip155:1/erc20", "missing `:` in asset segment"}, {"eip155:1/erc20:", "asset reference must be 1-128 chars"},
      {"eip155:1/er:x", "asset namespace must be 3-8 chars"}, {"eip155:1/ERC20:x", "asset namespace chars must be [-a-z0-9]"},
      {"eip155:1/erc20:x/", "token id must be 1-78 chars"}, {"eip155:1/erc20:x/1/2", "token id chars must be [-.%a-zA-Z0-9]"},
      {"eip155:1/erc20:a_b", "asset reference chars must be [-.%a-zA-Z0-9]"},
  };
  for (const auto& c : assets) {
    auto r = AssetId::parse(c.text);
    EXPECT_EQ(r.has_value(), c.reason.empty()) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().message(), "CAIP-19 asset id `" + c.text + "` is malformed: " + c.reason);
    }
  }
  // The three parts are read back separately to show that the token id is cut off the asset
  // reference and does not stay attached to `0xabc`.
  auto nft = AssetId::parse("eip155:1/erc721:0xabc/1234");
  EXPECT_EQ(nft->token_id(), "1234");
  EXPECT_EQ(nft->chain().text(), "eip155:1");
  EXPECT_EQ(nft->asset_reference(), "0xabc");
}

// Reads a document of type D and folds the outcome into one string: empty on success, the error
// message otherwise. Tables can then hold valid and refused documents side by side, with an empty
// expectation standing for a valid one.
template <class D>
std::string error_of(std::string_view text) {
  auto r = X402Carry<D>::from_bytes(bytes_of(text));
  return r ? std::string() : r.error().message();
}

// Two stages are told apart by their prefix. Malformed JSON, missing fields and wrong types report
// `is not UTF-8 JSON`, and only a document that was read completely can report `failed
// validation`. Several cases break two rules at once so that the message reveals which one is
// checked first.
TEST(X402Documents, ValidationOrderAndReaderFailures) {
  // The scheme and the outer braces are left out on purpose, so that each case can put its own
  // members before or after these ones.
  const std::string base = R"("network":"mock:vyx","amount":"5","asset":"musd","payTo":"p","maxTimeoutSeconds":1)";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: valid; else a prefix of the message
  };
  // Among the validated fields, scheme is checked before network, network before asset, and amount
  // before asset. `maxAmountRequired` fills the same field as `amount`, so giving both is a
  // duplicate. A timeout of 0 fits a u64 and fails in validation, while -1 fails earlier, in the
  // reader. For nesting, the outer object counts as one level: 127 arrays inside it make 128 and
  // are refused, 126 make 127 and pass.
  const Case cases[] = {
      {"valid", "{\"scheme\":\"x\"," + base + "}", ""},
      {"older amount key", R"({"scheme":"x","network":"mock:vyx","maxAmountRequired":"5","asset":"a","payTo":"p","maxTimeoutSeconds":1})", ""},
      {"both amount keys", "{\"scheme\":\"x\",\"maxAmountRequired\":\"5\"," + base + "}",
       "x402 document is not UTF-8 JSON: PaymentRequirements: duplicate field `amount` at line 1 column"},
      {"empty scheme before bad network", R"({"scheme":"","network":"bad","amount":"5","asset":"","payTo":"p","maxTimeoutSeconds":1})",
       "x402 document failed validation: PaymentRequirements.scheme is empty"},
      {"bad network before empty asset", R"({"scheme":"x","network":"bad","amount":"5","asset":"","payTo":"p","maxTimeoutSeconds":1})",
       "x402 document failed validation: PaymentRequirements.network: CAIP-2 chain id `bad` is malformed: missing `:`"},
      {"amount leading zero", R"({"scheme":"x","network":"mock:vyx","amount":"05","asset":"","payTo":"p","maxTimeoutSeconds":1})",
       "x402 document failed validation: PaymentRequirements.amount: amount `05` is not an atomic-unit string: leading zero"},
      {"empty payTo", R"({"scheme":"x","network":"mock:vyx","amount":"5","asset":"a","payTo":"","maxTimeoutSeconds":1})",
       "x402 document failed validation: PaymentRequirements.payTo is empty"},
      {"timeout 0", R"({"scheme":"x","network":"mock:vyx","amount":"5","asset":"a","payTo":"p","maxTimeoutSeconds":0})",
       "x402 document failed validation: PaymentRequirements.maxTimeoutSeconds must be positive"},
      {"timeout negative", R"({"scheme":"x","network":"mock:vyx","amount":"5","asset":"a","payTo":"p","maxTimeoutSeconds":-1})",
       "x402 document is not UTF-8 JSON: PaymentRequirements: invalid value: integer `-1`, expected u64"},
      {"timeout fraction", R"({"scheme":"x","network":"mock:vyx","amount":"5","asset":"a","payTo":"p","maxTimeoutSeconds":1.0})",
       "x402 document is not UTF-8 JSON: PaymentRequirements: invalid type: floating point"},
      {"timeout string", R"({"scheme":"x","network":"mock:vyx","amount":"5","asset":"a","payTo":"p","maxTimeoutSeconds":"1"})",
       "x402 document is not UTF-8 JSON: PaymentRequirements: invalid type: string"},
      {"empty bytes", "", "x402 document is not UTF-8 JSON: PaymentRequirements: EOF while parsing a value at line 1 column 0"},
      {"second value", "{\"scheme\":\"x\"," + base + "} {}", "x402 document is not UTF-8 JSON: PaymentRequirements: trailing characters"},
      {"depth 128", "{\"scheme\":\"x\"," + base + ",\"extra\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "x402 document is not UTF-8 JSON: PaymentRequirements: recursion limit exceeded"},
      {"depth 127", "{\"scheme\":\"x\"," + base + ",\"extra\":" + std::string(126, '[') + std::string(126, ']') + "}", ""},
      {"invalid utf-8", "{\"scheme\":\"\xff\"," + base + "}", "x402 document is not UTF-8 JSON: PaymentRequirements: "},
  };
  for (const auto& c : cases) {
    const auto got = error_of<PaymentRequirements>(c.text);
    // The valid cases need their own branch, because every string starts with the empty string and
    // a prefix test would accept any error for them.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    }
  }
  const std::string req = "{\"scheme\":\"x\"," + base + "}";
  // The first entry is wrong in both its version and its empty list, and the version must win. In
  // the last one the first requirement is valid and the second is not, which shows that validation
  // goes on past the first entry of `accepts`.
  const Case others[] = {
      {"required v1 with empty accepts", R"({"x402Version":1,"accepts":[]})", "unsupported x402Version 1 (this build speaks 2)"},
      {"required empty accepts", R"({"x402Version":2,"accepts":[]})",
       "x402 document failed validation: PaymentRequired with an empty accepts[] demands nothing payable"},
      {"required second entry", R"({"x402Version":2,"accepts":[)" + req + R"(,{"scheme":"x","network":"mock:vyx","amount":"5","asset":"a","payTo":"","maxTimeoutSeconds":1}]})",
       "x402 document failed validation: PaymentRequirements.payTo is empty"},
  };
  for (const auto& c : others) EXPECT_EQ(error_of<PaymentRequired>(c.text), c.want) << c.name;
  // An array or null under `payload` is readable JSON and fails in validation, whereas leaving the
  // key out is already a reader error. The last expectation stops at `column` because the message
  // goes on with a position.
  const Case payloads[] = {
      {"v3", R"({"x402Version":3,"accepted":)" + req + R"(,"payload":{}})", "unsupported x402Version 3 (this build speaks 2)"},
      {"array payload", R"({"x402Version":2,"accepted":)" + req + R"(,"payload":[]})",
       "x402 document failed validation: PaymentPayload.payload must be a scheme-specific object"},
      {"null payload", R"({"x402Version":2,"accepted":)" + req + R"(,"payload":null})",
       "x402 document failed validation: PaymentPayload.payload must be a scheme-specific object"},
      {"no payload", R"({"x402Version":2,"accepted":)" + req + "}",
       "x402 document is not UTF-8 JSON: PaymentPayload: missing field `payload` at line 1 column"},
  };
  // A prefix test is enough here since none of these expectations is empty: a payload that was
  // wrongly accepted would give an empty string and fail the check.
  for (const auto& c : payloads) EXPECT_TRUE(error_of<PaymentPayload>(c.text).starts_with(c.want)) << c.name;
  // `transaction` is a required key even when the settlement failed, so leaving it out is a reader
  // error. When the transaction is empty on a success and the network is also bad, the network is
  // reported. The amount may be absent, but one that is given must follow the atomic-amount
  // grammar.
  const Case settles[] = {
      {"failed settle", R"({"success":false,"transaction":"","network":"mock:vyx","errorReason":"no"})", ""},
      {"no transaction", R"({"success":false,"network":"mock:vyx"})",
       "x402 document is not UTF-8 JSON: SettlementResponse: missing field `transaction`"},
      {"empty on success", R"({"success":true,"transaction":"","network":"mock:vyx"})",
       "x402 document failed validation: SettlementResponse.transaction is empty on a successful settle"},
      {"network first", R"({"success":true,"transaction":"","network":"x"})",
       "x402 document failed validation: SettlementResponse.network: CAIP-2 chain id `x` is malformed: missing `:`"},
      {"amount", R"({"success":true,"transaction":"t","network":"mock:vyx","amount":"x"})",
       "x402 document failed validation: SettlementResponse.amount: amount `x` is not an atomic-unit string: non-digit character"},
  };
  for (const auto& c : settles) EXPECT_TRUE(error_of<SettlementResponse>(c.text).starts_with(c.want)) << c.name;
  // The transaction id is bounded on a success and on a refusal alike, the limit itself allowed.
  for (const bool success : {true, false}) {
    // Builds a settlement whose transaction id is n bytes long. The doubled braces are fmt's
    // escape for literal ones, and a bool formats as `true` or `false`, which is also its JSON
    // spelling.
    auto settle_naming = [&](std::size_t n) {
      return fmt::format(R"({{"success":{},"transaction":"{}","network":"mock:vyx"}})", success, std::string(n, 't'));
    };
    EXPECT_EQ(error_of<SettlementResponse>(settle_naming(kMaxTransactionBytes)), "") << success;
    // The expected text spells out 1025 and 1024, so changing `kMaxTransactionBytes` makes this
    // check fail and the message has to be revisited with it.
    EXPECT_EQ(error_of<SettlementResponse>(settle_naming(kMaxTransactionBytes + 1)),
              "x402 document failed validation: SettlementResponse.transaction of 1025 bytes is over the 1024-byte limit")
        << success;
  }
  // A negative verdict needs the `invalidReason` key to be there, but the text may be empty, as
  // the next check shows. A positive verdict needs no reason.
  EXPECT_EQ(error_of<VerifyResponse>(R"({"isValid":false})"),
            "x402 document failed validation: VerifyResponse invalid without an invalidReason");
  EXPECT_EQ(error_of<VerifyResponse>(R"({"isValid":false,"invalidReason":""})"), "");
  EXPECT_EQ(error_of<VerifyResponse>(R"({"isValid":true})"), "");
}

// A carry holds both the received bytes and the parsed view. Reading must leave the bytes alone,
// while `author` writes the one fixed form from a view, so equal views always lead to the same
// authored text here.
TEST(X402Carry, KeepsExactBytesAndAuthorsTheFixedForm) {
  // The added newline is insignificant to JSON, so it vanishes from the view. Finding it at the
  // end of `bytes()` proves that the carry did not write the document out again.
  auto spaced = X402Carry<PaymentRequirements>::from_bytes(bytes_of(std::string(kMock) + "\n"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->bytes().back(), '\n');
  const std::string reordered =
      R"({ "payTo":"provider", "scheme":"mock","network":"mock:vyx","amount":"5","asset":"musd","maxTimeoutSeconds":30, "extra": null })";
  auto other = X402Carry<PaymentRequirements>::from_bytes(bytes_of(reordered));
  ASSERT_TRUE(other);
  // Member order and spacing differ between the two texts, so the views are equal and the bytes
  // are not. Code that compares or hashes the bytes therefore sees two documents where the view
  // sees one.
  EXPECT_EQ(other->view(), spaced->view());
  EXPECT_NE(other->bytes(), spaced->bytes());
  auto authored = RequirementsCarry::author(other->view());
  ASSERT_TRUE(authored);
  EXPECT_EQ(as_text(authored->bytes()), kMock);
  // Authoring from an authored view changes nothing, so the fixed form is stable however often it
  // is produced.
  EXPECT_EQ(as_text(RequirementsCarry::author(authored->view())->bytes()), kMock);

  // extra: sorted at every depth, compared as a value.
  PaymentRequirements r = requirements().view();
  // Keys are out of order at three depths: the top level of `extra`, the object under `z`, and the
  // object inside the array. Sorting only the outermost level would leave `b` before `a` and `d`
  // before `c`.
  r.extra = json(R"({"z":{"b":1,"a":[{"d":2,"c":1.5}]},"a":"x"})");
  auto a = RequirementsCarry::author(r);
  ASSERT_TRUE(a);
  EXPECT_TRUE(as_text(a->bytes()).ends_with(R"("maxTimeoutSeconds":30,"extra":{"a":"x","z":{"a":[{"c":1.5,"d":2}],"b":1}}})"))
      << as_text(a->bytes());
  PaymentRequirements same = r;
  same.extra = json(R"({"a":"x","z":{"a":[{"c":1.5,"d":2}],"b":1}})");
  EXPECT_EQ(r, same);
  // The only change is `2` to `2.0`. An integer and a floating-point number count as different
  // values even when they are numerically equal.
  same.extra = json(R"({"a":"x","z":{"a":[{"c":1.5,"d":2.0}],"b":1}})");
  EXPECT_NE(r, same);
  same = r;
  // The view is a plain struct, so this assignment is not validated. The comparison takes the
  // network as text and does not fold its case.
  same.network = "MOCK:vyx";
  EXPECT_NE(r, same);

  // Base64 is decoded first and JSON is read second, which shows in the prefix. This text gets
  // through the first stage and fails in the second. The next two fail in the first: one lacks its
  // padding, the other uses the URL-safe characters `_` and `-`.
  EXPECT_TRUE(carry_from_base64("eyJ9").error().message().starts_with("x402 document is not UTF-8 JSON: PaymentRequirements: "));
  EXPECT_TRUE(carry_from_base64("eA").error().message().starts_with("x402 carry is not valid base64: "));
  EXPECT_TRUE(carry_from_base64("_-8=").error().message().starts_with("x402 carry is not valid base64: "));
  EXPECT_EQ(carry_from_base64(carry_to_base64(*a))->bytes(), a->bytes());
}

// Returns a fresh copy by value on every call, so a test can edit its requirements without
// affecting another.
PaymentRequirements base_usdc() { return requirements(kBaseUsdc).view(); }

// The two registries differ in one way that matters here: the mock asset is known to the default
// registry and unknown to the production one, while both know Base USDC.
TEST(AssetRegistry, ChecksRequirementsAgainstTheEntries) {
  const EntityId signer = provider_key().entity_id();
  const auto def = registry::default_registry_v1(signer);
  const auto prod = registry::production_registry_v1(signer);
  // The size is asserted first because the following lines index the entries directly, and an
  // index past the end would be undefined behaviour.
  ASSERT_EQ(prod.assets.size(), 3u);
  EXPECT_EQ(prod.assets[0].id.text(), "eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  EXPECT_EQ(prod.assets[1].symbol, "USDC");
  EXPECT_EQ(prod.assets[2].x402_asset, "XRP");

  EXPECT_EQ((*def.check_requirements(base_usdc()))->id.text(), prod.assets[0].id.text());
  EXPECT_TRUE(prod.check_requirements(base_usdc()));
  // Builds a variant of the Base USDC requirements. An empty `extra` argument removes the member
  // altogether, which is a different case from an `extra` object that lacks some keys.
  auto with = [](std::string_view extra, std::string asset = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913") {
    PaymentRequirements r = base_usdc();
    r.asset = std::move(asset);
    if (extra.empty()) r.extra.reset(); else r.extra = json(extra);
    return r;
  };
  const std::string id = "eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
  const std::string tail = " \u2014 the signing domain must be one this registry vouched for";
  struct Case {
    const char* name;
    PaymentRequirements r;
    std::string want;
  };
  // The asset lookup compares the address with its letter case, so the lower-case spelling counts
  // as unregistered. `{"decimals":18}` also lacks a name and version, yet decimals are reported,
  // so they are checked before the signing domain. With `extra` absent both name and version are
  // missing, and the name is reported first. A declared 300 is shown as 255 because the value is
  // clamped, and it still mismatches 6.
  const Case cases[] = {
      {"lower-case address", with(R"({"name":"USDC","version":"2"})", "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913"),
       "asset `0x833589fcd6edb6e08f4c7c32d4f71b54bda02913` on `eip155:8453` is not in registry vyx-default-1 \u2014 unregistered assets are hard-rejected on the money path"},
      {"no extra", with(""), "EIP-712 domain name mismatch for `" + id + "`: declared `<absent>`, registry vyx-default-1 pins `USDC`" + tail},
      {"no version", with(R"({"name":"USDC"})"), "EIP-712 domain version mismatch for `" + id + "`: declared `<absent>`, registry vyx-default-1 pins `2`" + tail},
      {"name case", with(R"({"name":"usdc","version":"2"})"), "EIP-712 domain name mismatch for `" + id + "`: declared `usdc`, registry vyx-default-1 pins `USDC`" + tail},
      {"decimals before domain", with(R"({"decimals":18})"),
       "decimals mismatch for `" + id + "`: declared 18, registry vyx-default-1 says 6 \u2014 present-and-mismatched hard-rejects"},
      {"decimals clamped", with(R"({"decimals":300,"name":"USDC","version":"2"})"),
       "decimals mismatch for `" + id + "`: declared 255, registry vyx-default-1 says 6 \u2014 present-and-mismatched hard-rejects"},
  };
  for (const auto& c : cases) {
    auto r = def.check_requirements(c.r);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // Decimals written as the string `"6"` are accepted just like the number.
  EXPECT_TRUE(def.check_requirements(with(R"({"decimals":"6","name":"USDC","version":"2"})")));
  EXPECT_TRUE(def.check_requirements(requirements().view()));
  EXPECT_FALSE(prod.check_requirements(requirements().view()));
  // Only the network and asset are changed from the mock requirements, which is enough to match
  // the third production entry.
  PaymentRequirements xrp = requirements().view();
  xrp.network = "xrpl:0";
  xrp.asset = "XRP";
  EXPECT_TRUE(prod.check_requirements(xrp));
  PaymentRequirements bad = xrp;
  bad.network = "xrpl";
  // A malformed network is reported as a canonicalization failure wrapping the document's own
  // error, and not as an unregistered asset. The id has to be formed before it can be looked up.
  EXPECT_EQ(prod.check_requirements(bad).error().message(),
            "registry canonicalization failed: x402 document failed validation: PaymentRequirements.network: CAIP-2 chain id `xrpl` is malformed: missing `:`");
}

// Recipient and value are copied from the requirements, so the result matches them until a test
// changes a field. The window runs from 10 to 20, and the nonce is 64 hex digits, the 32 bytes
// that the `bytes32` type needs.
ExactEvmAuthorization authorization(const PaymentRequirements& r) {
  return {"0xAbC0000000000000000000000000000000000001", r.pay_to, r.amount, 10, 20, "0x" + std::string(64, 'A')};
}

TEST(ExactSchemes, EvmTypedData) {
  const auto r = base_usdc();
  auto td = exact_evm::typed_data(r, authorization(r));
  ASSERT_TRUE(td) << td.error().message();
  // The canonical text sorts object keys but keeps array order, which matters for `types`: EIP-712
  // hashes the fields of a struct type in their listed order, so moving one would change the
  // signed digest. `chainId` is a number taken from the network reference, while the amount and
  // both times are written as decimal strings. Addresses and nonce keep the letter case they came
  // with.
  EXPECT_EQ(*canonical_text(*td),
            R"({"domain":{"chainId":8453,"name":"USDC","verifyingContract":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","version":"2"},)"
            R"("message":{"from":"0xAbC0000000000000000000000000000000000001","nonce":"0x)" + std::string(64, 'A') +
                R"(","to":"0x1111111111111111111111111111111111111111","validAfter":"10","validBefore":"20","value":"1000"},)"
                R"("primaryType":"TransferWithAuthorization","types":{"EIP712Domain":[{"name":"name","type":"string"},)"
                R"({"name":"version","type":"string"},{"name":"chainId","type":"uint256"},{"name":"verifyingContract","type":"address"}],)"
                R"("TransferWithAuthorization":[{"name":"from","type":"address"},{"name":"to","type":"address"},)"
                R"({"name":"value","type":"uint256"},{"name":"validAfter","type":"uint256"},{"name":"validBefore","type":"uint256"},)"
                R"({"name":"nonce","type":"bytes32"}]}})");
  auto fail = [](PaymentRequirements r, ExactEvmAuthorization a) { return exact_evm::typed_data(r, a).error().message(); };
  // Applies one edit to a copy of the requirements, so each check below starts from valid input
  // and differs from it in a single place.
  auto with = [&](auto f) {
    auto x = r;
    f(x);
    return x;
  };
  auto a = authorization(r);
  const std::string p = "x402 document failed validation: ";
  EXPECT_EQ(fail(with([](auto& x) { x.scheme = "EXACT"; }), a), p + "exact-EVM authoring got scheme `EXACT`");
  EXPECT_EQ(fail(with([](auto& x) { x.network = "solana:1"; }), a), p + "exact-EVM authoring needs an eip155 network, got `solana:1`");
  // `eip155:x` is a well-formed CAIP-2 id, so it passes the network check and is refused only when
  // the reference has to become a number.
  EXPECT_EQ(fail(with([](auto& x) { x.network = "eip155:x"; }), a), p + "eip155 reference `x` is not a chain id");
  EXPECT_EQ(fail(with([](auto& x) { x.extra.reset(); }), a),
            p + "exact-EVM requirements carry no `extra` \u2014 the EIP-712 domain needs the token's {name, version}");
  EXPECT_EQ(fail(with([](auto& x) { x.extra = json(R"({"version":"2"})"); }), a), p + "requirements.extra.name (EIP-712 domain name) missing");
  auto upper_to = a;
  upper_to.to = "0x1111111111111111111111111111111111111111" ;
  // Index 2 is the first hex digit after `0x`, so this turns the recipient into another address.
  upper_to.to[2] = 'A';
  EXPECT_EQ(fail(r, upper_to), p + "authorization recipient differs from requirements.payTo");
  auto zero = a;
  // `01000` is numerically equal to the required 1000 but spelled differently. The value must
  // repeat the text of `requirements.amount`, so it is refused.
  zero.value = "01000";
  EXPECT_EQ(fail(r, zero), p + "authorization value differs from requirements.amount");
  auto empty = a;
  // Both bounds become 10. The start must lie strictly before the end, so equal bounds already
  // count as an empty window.
  empty.valid_before = empty.valid_after;
  EXPECT_EQ(fail(r, empty), p + "authorization validity window is empty: validAfter (10) >= validBefore (10)");
  EXPECT_EQ(canonical_text(exact_evm::payload_object(a, "0xSIG"))->substr(0, 26), R"({"authorization":{"from":")");
}

TEST(ExactSchemes, SvmAndXrplIntents) {
  PaymentRequirements s = requirements().view();
  s.scheme = "exact";
  s.network = "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp";
  s.extra = json(R"({"feePayer":"F"})");
  const std::string p = "x402 document failed validation: ";
  // Edits a copy of the valid requirements and returns the error text, or an empty string when an
  // intent was built.
  auto svm = [&](auto f) {
    auto x = s;
    f(x);
    auto r = exact_svm::transfer_intent(x);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(svm([](auto&) {}), "");
  // A missing memo is written out as an explicit null, so the member is present in the intent
  // either way.
  EXPECT_EQ(*canonical_text(exact_svm::transfer_intent(s)->to_json()),
            R"({"amount":"5","fee_payer":"F","memo":null,"mint":"musd","network":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp","pay_to":"provider"})");
  EXPECT_EQ(svm([](auto& x) { x.network = "solana:"; }),
            p + "exact-SVM authoring needs a CAIP-2 solana network (`solana:<reference>`), got `solana:`");
  // An empty `feePayer` is treated as a missing one, since an empty string names no sponsor.
  EXPECT_EQ(svm([](auto& x) { x.extra = json(R"({"feePayer":""})"); }), p + "requirements.extra.feePayer (the scheme's required fee sponsor) missing");
  // A null memo is refused and not read as absent. Leaving the key out is the way to send no memo.
  EXPECT_EQ(svm([](auto& x) { x.extra = json(R"({"feePayer":"F","memo":null})"); }), p + "requirements.extra.memo must be a string");
  // 256 bytes is the limit itself and passes; one more byte is refused just below.
  EXPECT_EQ(svm([](auto& x) { x.extra = bj::object{{"feePayer", "F"}, {"memo", std::string(256, 'm')}}; }), "");
  EXPECT_EQ(svm([](auto& x) { x.extra = bj::object{{"feePayer", "F"}, {"memo", std::string(257, 'm')}}; }),
            p + "requirements.extra.memo is 257 bytes; the exact-SVM scheme caps it at 256");
  // An empty transaction gets its own message and does not reach the base64 check. The next line
  // covers that check with a text that lacks its padding.
  EXPECT_EQ(exact_svm::payload_object("").error().message(), p + "exact-SVM wallet returned an empty transaction");
  EXPECT_TRUE(exact_svm::payload_object("eA").error().message().starts_with(p + "exact-SVM wallet returned a non-base64 transaction: "));

  PaymentRequirements x = requirements().view();
  x.scheme = "exact";
  x.network = "xrpl:0";
  x.asset = "XRP";
  // 4294967295 is 2^32 - 1, the largest tag a u32 can hold. The loop below tries the next integer
  // up.
  x.extra = json(R"({"invoiceId":"I","destinationTag":4294967295})");
  auto xrpl = [&](auto f) {
    auto y = x;
    f(y);
    auto r = exact_xrpl::payment_intent(y);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(*exact_xrpl::payment_intent(x)->destination_tag, 4294967295u);
  EXPECT_EQ(xrpl([](auto& y) { y.network = "xrpl:"; }),
            p + "exact-XRPL authoring needs a CAIP-2 xrpl network (`xrpl:<reference>`), got `xrpl:`");
  // Both `extra` and the asset are wrong here, and the missing `extra` must be the one reported.
  EXPECT_EQ(xrpl([](auto& y) { y.extra.reset(); y.asset = "USD"; }),
            p + "exact-XRPL requirements carry no `extra` \u2014 the pinned scheme requires extra.invoiceId (the quote-binding invoice)");
  // The mere presence of an `issuer` key is enough to refuse the payment, even with a null value
  // and the asset still `XRP`.
  EXPECT_EQ(xrpl([](auto& y) { y.extra = json(R"({"invoiceId":"I","issuer":null})"); }),
            p + "exact-XRPL is XRP-only pending the IOU amount-domain review (asset `XRP`, issuer present)");
  EXPECT_EQ(xrpl([](auto& y) { y.asset = "USD"; }), p + "exact-XRPL is XRP-only pending the IOU amount-domain review (asset `USD`)");
  EXPECT_EQ(xrpl([](auto& y) { y.amount = "05"; }),
            p + "exact-XRPL amount (drops): amount `05` is not an atomic-unit string: leading zero");
  EXPECT_EQ(xrpl([](auto& y) { y.extra = json(R"({"invoiceId":""})"); }), p + "requirements.extra.invoiceId (the scheme's required quote binding) missing");
  // The values cover one above the u32 range, one below it, a fraction, a number in quotes and a
  // bool. None of them may be rounded, wrapped or converted into a tag.
  for (const char* bad : {"4294967296", "-1", "1.5", "\"1\"", "true"}) {
    EXPECT_EQ(xrpl([&](auto& y) { y.extra = json(std::string(R"({"invoiceId":"I","sourceTag":)") + bad + "}"); }),
              p + "requirements.extra.sourceTag must be a u32 tag") << bad;
  }
  // The outer result succeeds and the optional inside it is empty, so a null tag means no tag.
  // This differs from a null memo or issuer, which are refused above.
  EXPECT_FALSE(*exact_xrpl::optional_tag(json(R"({"destinationTag":null})"), "destinationTag"));
  EXPECT_EQ(exact_xrpl::payload_object("").error().message(), p + "exact-XRPL wallet returned an empty transaction blob");
  // The blob must be bare hex digits, so a `0x` prefix is an error here although EVM values carry
  // one.
  EXPECT_TRUE(exact_xrpl::payload_object("0xAB").error().message().starts_with(p + "exact-XRPL wallet returned a non-hex transaction blob: "));
  EXPECT_EQ(*canonical_text(*exact_xrpl::payload_object("ABCD")), R"({"signedTxBlob":"ABCD"})");
}

// Builds the payment as text and reads it back, so replay keys are computed from a carry that went
// through the real reader. `extra_members` is spliced in directly before `"accepted"`, so a
// non-empty value must end with a comma.
X402Carry<PaymentPayload> payment(const PaymentRequirements& accepted, std::string_view body, std::string_view extra_members = "") {
  std::string accepted_text;
  accepted.write(accepted_text);
  const std::string text = std::string(R"({"x402Version":2,)") + std::string(extra_members) + R"("accepted":)" +
                           accepted_text + R"(,"payload":)" + std::string(body) + "}";
  auto c = X402Carry<PaymentPayload>::from_bytes(bytes_of(text));
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().message());
  return std::move(*c);
}

// Turns a failure into a string starting with `ERROR: `, which cannot be mistaken for a
// 64-character key. One helper therefore serves both the comparisons of keys and the checks of
// messages.
std::string key_of(const PaymentRequirements& a, std::string_view body, std::string_view extra = "") {
  auto k = payment(a, body, extra).replay_key();
  return k ? *k : "ERROR: " + k.error().message();
}

// Two payments that spend the same authorization must get the same key, and different ones must
// not. Each scheme therefore keys on what identifies the payment on its chain, and anything
// without such an identity is an error instead of a fallback key.
TEST(ReplayKeys, NormaliseTheOnChainIdentityAndRefuseTheRest) {
  const auto evm = base_usdc();
  const std::string nonce(64, 'a');
  // The signature and `validAfter` are parameters so that the checks can vary them and show that
  // they leave the key unchanged.
  auto evm_body = [&](std::string from, std::string n, std::string sig, int after) {
    return R"({"signature":")" + sig + R"(","authorization":{"from":")" + from + R"(","nonce":")" + n +
           R"(","validAfter":")" + std::to_string(after) + R"("}})";
  };
  const auto k = key_of(evm, evm_body("0xABCDEF", "0x" + nonce, "0x01", 1));
  ASSERT_EQ(k.size(), 64u) << k;
  // The expected hash is rebuilt from its parts: scheme, network, asset, sender and nonce, in that
  // order under the replay domain. The hex values are lower case without `0x`; `subspan(2)` drops
  // that prefix from the asset. Changing the order or the normalisation would give every payment a
  // new key, and keys already recorded would stop matching.
  EXPECT_EQ(k, transcript_hash(kReplayIdentityDomain, {as_bytes("exact"), as_bytes("eip155:8453"),
                                                      as_bytes("0x833589fcd6edb6e08f4c7c32d4f71b54bda02913").subspan(2),
                                                      as_bytes("abcdef"), as_bytes(nonce)}));
  // Everything that may vary does so at once: the sender has no prefix, the nonce is upper case
  // behind `0X`, and the signature, `validAfter` and a top-level `resource` member differ. The key
  // must still be the same.
  EXPECT_EQ(key_of(evm, evm_body("abcdef", "0X" + std::string(64, 'A'), "0x02", 9), R"("resource":{"url":"x"},)"), k);
  auto lower_asset = evm;
  lower_asset.asset = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";
  // The chain reference is normalised as a number, so `08453` and `8453` name one chain. Keeping
  // the text as it is would give one authorization two keys.
  lower_asset.network = "eip155:08453";
  EXPECT_EQ(key_of(lower_asset, evm_body("0xabcdef", nonce, "x", 1)), k);
  auto other_net = evm;
  // The same nonce on another chain is a separate payment, so the network must be part of the key.
  other_net.network = "eip155:84532";
  EXPECT_NE(key_of(other_net, evm_body("0xabcdef", nonce, "x", 1)), k);

  const std::string p = "ERROR: x402 document failed validation: ";
  // An `authorization` of the wrong type is reported as lacking `from`, the first field looked up.
  // `nonce` is only reached once `from` is there.
  EXPECT_EQ(key_of(evm, R"({"authorization":"x"})"), p + "exact-eip155 authorization carries no `from`");
  EXPECT_EQ(key_of(evm, R"({"authorization":{"from":"a"}})"), p + "exact-eip155 authorization carries no `nonce`");
  EXPECT_EQ(key_of(evm, "{}"), p + "exact-eip155 payload carries no `authorization` \u2014 no replay identity");

  PaymentRequirements sol = requirements().view();
  sol.scheme = "exact";
  sol.network = "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp";
  EXPECT_NE(key_of(sol, R"({"transaction":"AAEC"})"), key_of(sol, R"({"transaction":"AAED"})"));
  auto sol_case = sol;
  // Letter case is significant in a Solana asset, so unlike the EVM addresses above it must not be
  // folded.
  sol_case.asset = "MUSD";
  EXPECT_NE(key_of(sol_case, R"({"transaction":"AAEC"})"), key_of(sol, R"({"transaction":"AAEC"})"));
  EXPECT_EQ(key_of(sol, "{}"), p + "exact-solana payload carries no `transaction` \u2014 no replay identity");
  EXPECT_TRUE(key_of(sol, R"({"transaction":"AAE"})").starts_with(p + "exact-solana transaction is not base64: "));

  PaymentRequirements xrp = requirements().view();
  xrp.scheme = "exact";
  xrp.network = "xrpl:0";
  // The two texts are the same bytes in different hex case and must share one key.
  EXPECT_EQ(key_of(xrp, R"({"signedTxBlob":"abCD"})"), key_of(xrp, R"({"signedTxBlob":"ABcd"})"));
  EXPECT_EQ(key_of(xrp, R"({"signedTxBlob":1})"), p + "exact-xrpl payload carries no `signedTxBlob` \u2014 no replay identity");
  EXPECT_TRUE(key_of(xrp, R"({"signedTxBlob":"abc"})").starts_with(p + "exact-xrpl signedTxBlob is not hex: "));

  const auto mock = requirements().view();
  // The mock scheme keys on the canonical form of the whole payload, so member order and spacing
  // do not matter but a changed value does. This is also why a float is refused below: it has no
  // canonical form in a payment envelope.
  EXPECT_EQ(key_of(mock, R"({"b":1, "a":[2]})"), key_of(mock, R"({"a":[2],"b":1})"));
  EXPECT_NE(key_of(mock, R"({"a":[3],"b":1})"), key_of(mock, R"({"a":[2],"b":1})"));
  EXPECT_EQ(key_of(mock, R"({"a":0.5})"), p + "mock payload not canonicalizable: floats are not representable in payment envelopes (got 0.5)");
  // The rule is chosen by scheme and network together. `exact` has an identity on the three chains
  // above but none on the mock network, and the last check shows the reverse pairing, `mock` on an
  // EVM chain, refused as well.
  auto exact_on_mock = mock;
  exact_on_mock.scheme = "exact";
  EXPECT_EQ(key_of(exact_on_mock, "{}"),
            p + "no replay identity defined for scheme `exact` on `mock:vyx` \u2014 refusing to fall back to hashing the payload wrapper, which would let an unsigned field mint a fresh identity for one authorization");
  auto mock_on_evm = evm;
  mock_on_evm.scheme = "mock";
  EXPECT_TRUE(key_of(mock_on_evm, "{}").starts_with(p + "no replay identity defined for scheme `mock` on `eip155:8453`"));
}

}  // namespace
}  // namespace vyx::payments
