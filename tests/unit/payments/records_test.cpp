// Canonical JSON, tags, transcript hashes and the signed records: quote, quote request,
// pricing terms, verification and billing events.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/hex.h"
#include "core/json_writer.h"
#include "payments/billing_event.h"
#include "payments/canonical.h"
#include "payments/quote.h"
#include "payments/quote_request.h"
#include "payments/registry.h"
#include "payments/terms.h"
#include "payments/verification.h"
#include "support/py_oracle.h"
#include "unit/payments/fixtures.h"

namespace vyx::payments {
namespace {

using namespace test;
namespace bj = boost::json;

// Folds the result and its error into one string, so that a table can hold the expected text for
// both outcomes.
std::string canon(const bj::value& v) {
  auto r = canonical_text(v);
  return r ? *r : "ERROR: " + r.error().message();
}

TEST(CanonicalJson, WritesTheTableOfCases) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Keys sort by their UTF-8 bytes: `B` is 0x42, `a` is 0x61, and the accented key starts with
  // 0xc3. In the last row U+E000 starts with 0xee and U+1F600 with 0xf0, so U+E000 comes first;
  // sorted by UTF-16 units, the surrogate 0xd83d would have put them the other way round. Control
  // characters are escaped, the slash and DEL are not.
  const Case cases[] = {
      {"sorted, escaped line feed", R"({"b":1,"a":[true,null,"x\n"]})", R"({"a":[true,null,"x\n"],"b":1})"},
      {"byte order of keys", R"({"é":4,"aa":3,"a":2,"B":1})", "{\"B\":1,\"a\":2,\"aa\":3,\"\xc3\xa9\":4}"},
      {"controls, slash, DEL", "\"\\u0001/\\u007f\\t\"", "\"\\u0001/\x7f\\t\""},
      {"integer extremes", "[18446744073709551615,-9223372036854775808,0]",
       "[18446744073709551615,-9223372036854775808,0]"},
      {"empties", R"({"o":{},"a":[],"s":""})", R"({"a":[],"o":{},"s":""})"},
      {"code points, not UTF-16 units", "{\"\\ue000\":1,\"\\ud83d\\ude00\":2}",
       "{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(json(c.input)), c.want) << c.name;
}

TEST(CanonicalJson, RefusesEveryFloatWithItsPlainValue) {
  struct Case {
    const char* input;
    const char* got;
  };
  // What counts is how the parser holds the number, not whether it is whole. `1.0` and `1e3` are
  // floats by their spelling, and 18446744073709551616 is one past the unsigned 64-bit range, so
  // it becomes a float too. The message writes the value without an exponent.
  const Case cases[] = {{"1.5", "1.5"}, {"1.0", "1"}, {"[1e3]", "1000"}, {"18446744073709551616", "18446744073709551616"},
                        {"{\"a\":{\"b\":0.5}}", "0.5"}};
  for (const auto& c : cases) {
    EXPECT_EQ(canon(json(c.input)),
              std::string("ERROR: floats are not representable in payment envelopes (got ") + c.got + ")")
        << c.input;
  }
}

// Python's json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False) is the oracle.
TEST(CanonicalJson, MatchesPythonSortedCompactOutput) {
  // Python prints two lines per value: a plain dump, which becomes the input, and the canonical
  // form expected for it. The plain dump escapes non-ASCII characters while the expected line
  // holds them raw, so the escapes have to be decoded on the way.
  const std::string out = vyx::test::run_python(R"PY(
import json
values = [
  {"b": 1, "a": [True, None, "x\n"]},
  {"é": 4, "aa": 3, "a": 2, "B": 1, "\ue000": 5, "\U0001F600": 6, "a\u0000": 7},
  "\x01/\x7f\t\x08\x0c\r\x1f quote\" back\\slash",
  [18446744073709551615, -9223372036854775808, 0, -1],
  {"nested": {"z": [{"y": 1, "x": {"signature": "kept"}}], "": []}},
  {}, [], "", "日本語 ünïcode",
]
for v in values:
  print(json.dumps(v))
  print(json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
)PY");
  std::vector<std::string> lines;
  std::size_t at = 0;
  // The `<=` also visits a position just past the last newline. Output that ended in a newline
  // would therefore give an extra empty line, 19 instead of 18 for the nine values, and fail the
  // check for an even count.
  while (at <= out.size()) {
    auto end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size() % 2, 0u) << out;
  ASSERT_GE(lines.size(), 18u);
  for (std::size_t i = 0; i < lines.size(); i += 2) EXPECT_EQ(canon(json(lines[i])), lines[i + 1]) << lines[i];
}

TEST(CanonicalJson, SignedPayloadDropsOnlyTheTopLevelSignature) {
  // The signature inside `b` is ordinary content and stays covered by the outer signature.
  // Dropping it as well would let it be changed unnoticed.
  EXPECT_EQ(*signed_payload_text(json(R"({"signature":"x","b":{"signature":"y"},"a":1})")),
            R"({"a":1,"b":{"signature":"y"}})");
  // An array has no members to remove a signature from, so it is refused even though it is valid
  // canonical JSON.
  EXPECT_EQ(signed_payload_text(json("[1]")).error().message(),
            "envelope does not canonicalize: envelope must serialize to a JSON object");
}

TEST(ObjectTags, ParseAndEnsure) {
  struct Case {
    const char* tag;
    bool ok;
  };
  // The split is at the last `@`, so a name may contain one. The version has to fit 32 bits:
  // 4294967295 reads and 4294967296 does not. A leading plus or leading zeros are accepted, while
  // a bare sign, a minus, a trailing space or an empty name is refused.
  const Case parse_cases[] = {{"a@b@7", true},   {"@1", false},   {"x@", false},          {"x@+", false},
                              {"x@-1", false},   {"x@4294967296", false}, {"x", false}, {"x@4294967295", true},
                              {"x@+7", true},    {"x@007", true}, {"x@1 ", false}};
  for (const auto& c : parse_cases) {
    auto r = parse_tag(c.tag);
    EXPECT_EQ(r.has_value(), c.ok) << c.tag;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), std::string("malformed_tag: `") + c.tag + "`") << c.tag;
    }
  }
  EXPECT_EQ(parse_tag("a@b@7")->first, "a@b");
  // Three different complaints: the same name with another version is unsupported, another name is
  // the wrong object, and a tag that does not split is malformed. A sender can thus tell an
  // outdated build from a mixed-up document.
  EXPECT_EQ(ensure_tag("vyx.payment.quote@1", "vyx.payment.quote@2").error().message(),
            "unsupported_version: vyx.payment.quote got @2, this build speaks @1");
  EXPECT_EQ(ensure_tag("vyx.payment.quote@1", "vyx.billing.event@1").error().message(),
            "wrong_object: expected `vyx.payment.quote@1`, got `vyx.billing.event@1`");
  EXPECT_EQ(ensure_tag("vyx.payment.quote@1", "quote").error().message(), "malformed_tag: `quote`");
  // `@01` equals `@1` because the versions are compared as numbers and not as text.
  EXPECT_TRUE(ensure_tag("vyx.payment.quote@1", "vyx.payment.quote@01"));
}

// The bytes a transcript hashes, built here byte by byte, hashed by b3sum.
TEST(TranscriptHash, MatchesB3sumOverTheLengthPrefixedLayout) {
  // The domain goes in bare, and each part follows its length as eight little-endian bytes. `ab`
  // thus becomes 02, seven zero bytes, 61 and 62.
  auto layout = [](std::string_view domain, std::vector<std::string> parts) {
    Bytes b(domain.begin(), domain.end());
    for (const auto& p : parts) {
      for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(p.size()) >> (8 * i)));
      b.insert(b.end(), p.begin(), p.end());
    }
    return b;
  };
  // Pins the test's own helper first: an empty part still adds its eight length bytes, so it
  // differs from having no part.
  const Bytes d_empty = {'d', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(layout("d", {""}), d_empty);
  EXPECT_EQ(transcript_hash("d", {ByteView{}}), vyx::test::b3sum_hash(d_empty));
  EXPECT_EQ(transcript_hash("d", {as_bytes("ab"), as_bytes("c")}), vyx::test::b3sum_hash(layout("d", {"ab", "c"})));
  // Both lists join to `abc`. The length prefixes are what keep their hashes apart, so content
  // cannot slide from one field into the next.
  EXPECT_NE(transcript_hash("d", {as_bytes("ab"), as_bytes("c")}), transcript_hash("d", {as_bytes("a"), as_bytes("bc")}));
}

// Builds the valid quote that most cases here start from, issued and signed by the provider key.
// The issue time is a parameter, and with the same arguments the result is the same bytes each
// time.
PaymentQuote signed_quote(std::uint64_t issued = 1'000, std::optional<std::string> input_hash = std::nullopt) {
  auto reg = registry::default_registry_v1(provider_key().entity_id());
  // The registry reference goes into the terms hash, so the quote is tied to the exact asset list
  // it was priced against.
  auto q = PaymentQuote::make(provider_key().entity_id(), caller_key().entity_id(), "tool:echo", std::move(input_hash),
                              requirements(), *reg.reference(), issued, issued + kQuoteTtlNs);
  EXPECT_TRUE(sign(q, provider_key()));
  return q;
}

Bytes quote_bytes(const PaymentQuote& q) {
  auto t = *canonical_bytes(q);
  return Bytes(t.begin(), t.end());
}

// Edits a quote's canonical JSON and returns the new bytes.
template <class F>
Bytes edited(const Bytes& in, F edit) {
  // The old signature is kept, so an edit shows which check notices it first. Boost's member order
  // does not matter, because the reader verifies over canonical text that it builds again.
  bj::value v = bj::parse(as_text(in));
  edit(v.as_object());
  auto t = bj::serialize(v);
  return Bytes(t.begin(), t.end());
}

TEST(PaymentQuote, RoundTripsAndItsDerivedIdsMatchB3sum) {
  auto q = signed_quote();
  auto back = PaymentQuote::from_json_bytes(quote_bytes(q));
  ASSERT_TRUE(back) << back.error().message();
  // Compared as canonical text, which covers the signature and the derived ids along with the
  // plain members.
  EXPECT_EQ(*canonical_bytes(*back), *canonical_bytes(q));

  // terms_hash and quote_id rebuilt from their layouts and hashed by b3sum.
  auto part = [](Bytes& b, ByteView p) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(p.size()) >> (8 * i)));
    b.insert(b.end(), p.begin(), p.end());
  };
  // The order is part of the format: object tag, capability, input hash, requirement bytes,
  // registry version, registry hash. The absent input hash goes in as an empty part and is not
  // skipped.
  Bytes terms = bytes_of(kTermsHashDomain);
  for (ByteView p : {as_bytes("vyx.payment.quote@1"), as_bytes("tool:echo"), ByteView{}, as_bytes(kMock),
                     as_bytes(q.asset_registry.version), as_bytes(q.asset_registry.hash)}) {
    part(terms, p);
  }
  EXPECT_EQ(q.terms_hash, vyx::test::b3sum_hash(terms));
  Bytes id = bytes_of(kQuoteIdDomain);
  // The issue time is hashed as eight raw little-endian bytes and not as decimal text. The value
  // has to match the default of `signed_quote`.
  const auto issued = le_bytes(1'000);
  for (ByteView p : {q.provider.view(), q.caller.view(), as_bytes(q.terms_hash), ByteView(issued)}) part(id, p);
  EXPECT_EQ(q.quote_id, vyx::test::b3sum_hash(id));

  // The signature verifies under python3-cryptography, over the payload without "signature".
  const auto payload = *signed_payload_bytes(q);
  EXPECT_TRUE(vyx::test::py_ed25519_verify(q.provider.view(), as_bytes(payload), *q.sig));
}

TEST(PaymentQuote, ReaderRefusals) {
  const Bytes good = quote_bytes(signed_quote());
  // Valid requirements that differ in the amount, so the swapped quote still parses and the terms
  // hash is what gives it away.
  auto other = requirements(R"({"scheme":"mock","network":"mock:vyx","amount":"6","asset":"musd","payTo":"provider","maxTimeoutSeconds":30})");
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;  // prefix of the message
  };
  // Each edit meets the first check that covers it. Requirements feed the terms hash and the issue
  // time feeds the quote id, so those speak before the signature. The expiry and added members
  // feed neither, so the signature alone catches them. Of the two base64 rows, `eyJ9` decodes and
  // fails as a document, while `eA` already fails as base64. A signature of 126 hex digits is 63
  // bytes, one short.
  const Case cases[] = {
      {"window", edited(good, [](bj::object& o) { o["expires_at_ns"] = o["issued_at_ns"]; }),
       "envelope field invalid: quote expires before (or at) issuance"},
      {"expiry only breaks the signature", edited(good, [](bj::object& o) { o["expires_at_ns"] = 99'000'000'000'000u; }),
       "envelope signature does not verify against the signer identity"},
      {"requirements bytes", edited(good, [&](bj::object& o) { o["requirements"] = carry_to_base64(other); }),
       "envelope field invalid: terms_hash mismatch: envelope says "},
      {"quote id", edited(good, [](bj::object& o) { o["issued_at_ns"] = 1'001u; }),
       "envelope field invalid: quote_id mismatch: envelope says "},
      {"unsigned", edited(good, [](bj::object& o) { o.erase("signature"); }), "envelope is unsigned"},
      {"null signature", edited(good, [](bj::object& o) { o["signature"] = nullptr; }), "envelope is unsigned"},
      {"version 2", edited(good, [](bj::object& o) { o["object"] = "vyx.payment.quote@2"; }),
       "envelope object tag mismatch: unsupported_version: vyx.payment.quote got @2, this build speaks @1"},
      {"unpadded base64", edited(good, [&](bj::object& o) { o["requirements"] = "eyJ9"; }),
       "envelope does not canonicalize: x402 document is not UTF-8 JSON: PaymentRequirements: "},
      {"unpadded base64", edited(good, [&](bj::object& o) { o["requirements"] = "eA"; }),
       "envelope does not canonicalize: x402 carry is not valid base64: "},
      {"added extra member", edited(good, [](bj::object& o) { o["later"] = 1; }),
       "envelope signature does not verify against the signer identity"},
      {"float extra member", edited(good, [](bj::object& o) { o["later"] = 1.5; }),
       "floats are not representable in payment envelopes (got 1.5)"},
      {"short signature", edited(good, [](bj::object& o) { o["signature"] = std::string(126, 'a'); }),
       "envelope does not canonicalize: signature must be 64 bytes at line 1 column "},
      {"non-hex signature", edited(good, [](bj::object& o) { o["signature"] = std::string(128, 'g'); }),
       "envelope does not canonicalize: invalid hex digit at line 1 column "},
      {"short provider", edited(good, [](bj::object& o) { o["provider"] = "abcd"; }),
       "envelope does not canonicalize: entity_id must be 32 bytes at line 1 column "},
      {"missing member", edited(good, [](bj::object& o) { o.erase("capability"); }),
       "envelope does not canonicalize: missing field `capability` at line 1 column "},
      {"trailing text", [&] { Bytes b = good; b.push_back('x'); return b; }(),
       "envelope does not canonicalize: trailing characters at line 1 column "},
      {"duplicate member", [&] {
         // Done on the text because a parsed object cannot hold the same key twice. Inserting at
         // index 1 puts the extra member right after the opening brace.
         std::string t(as_text(good));
         t.insert(1, "\"capability\":\"x\",");
         return bytes_of(t);
       }(), "envelope does not canonicalize: duplicate field `capability` at line 1 column "},
  };
  for (const auto& c : cases) {
    auto r = PaymentQuote::from_json_bytes(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // Compared by prefix, because several messages go on with a column number or with hash values.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
  }
}

TEST(PaymentQuote, InputHashEmptyOrAbsentAndExtrasAreSigned) {
  auto absent = signed_quote(5, std::nullopt);
  auto empty = signed_quote(5, std::string());
  // The hash input is an empty part in both cases, so terms hash and quote id agree. The JSON
  // still tells the two apart, and the signature covers that difference.
  EXPECT_EQ(absent.terms_hash, empty.terms_hash);
  EXPECT_EQ(absent.quote_id, empty.quote_id);
  EXPECT_NE(*canonical_bytes(absent), *canonical_bytes(empty));

  auto with_extra = signed_quote();
  with_extra.extra["zz_note"] = "kept";
  // The extra member was added after the helper had signed, so the quote has to be signed again to
  // verify.
  ASSERT_TRUE(sign(with_extra, provider_key()));
  auto back = PaymentQuote::from_json_bytes(quote_bytes(with_extra));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->extra.at("zz_note"), bj::value("kept"));
  // Extra members are sorted in among the known ones. This name was chosen to come last, where the
  // end of the text can be checked.
  EXPECT_TRUE(canonical_bytes(*back)->ends_with(R"(,"zz_note":"kept"})"));

  // Upper-case signature hex reads, verifies, and is written back in lower case.
  const Bytes upper = edited(quote_bytes(absent), [](bj::object& o) {
    std::string s(o["signature"].as_string());
    // The cast matters because `toupper` is undefined for a negative `char`.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    o["signature"] = s;
  });
  auto read = PaymentQuote::from_json_bytes(upper);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*canonical_bytes(*read), *canonical_bytes(absent));
}

TEST(Signing, RefusesAForeignOrPublicOnlyKeyAndStrictlyRejectsCraftedSignatures) {
  auto q = signed_quote();
  // Cleared so that the check further down can show that a failed `sign` leaves no signature
  // behind.
  q.sig.reset();
  EXPECT_EQ(sign(q, caller_key()).error().message(),
            "signing failed: keypair does not match the envelope's signer identity");
  // The identity matches this time, so the call gets past the comparison and fails for want of the
  // private half.
  EXPECT_EQ(sign(q, EntityKeypair::public_only(provider_key().entity_id())).error().message(),
            "signing failed: keypair is public-only; signing is not available");
  EXPECT_FALSE(q.sig);

  ASSERT_TRUE(sign(q, provider_key()));
  const Signature first = *q.sig;
  ASSERT_TRUE(sign(q, provider_key()));
  EXPECT_EQ(*q.sig, first);  // deterministic; the payload never holds the signature

  // S + L: the same point equation, an unreduced scalar. Refused by strict verification.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Copied so that the first half of the signature stays as it was and only the scalar in bytes 32
  // to 63 changes.
  Signature unreduced = first;
  unsigned carry = 0;
  // Byte-wise addition from the least significant end. A sum of 0x1dd, for instance, stores 0xdd
  // and carries 1 into the next byte.
  for (std::size_t i = 0; i < 32; ++i) {
    carry += unreduced[32 + i] + kL[i];
    unreduced[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  // The sum has to fit in 32 bytes. A carry out of the top would leave a different scalar, and the
  // refusal below would then prove nothing about unreduced ones.
  ASSERT_EQ(carry, 0u);
  q.sig = unreduced;
  EXPECT_EQ(verify_signature(q).error().message(), "envelope signature does not verify against the signer identity");

  // A small-order signer (the identity point) with an all-zero signature, which a lax
  // verifier accepts for every message.
  PaymentQuote small = signed_quote();
  // Replacing the provider leaves the quote's derived ids stale. That does not matter here, since
  // `verify_signature` is called directly and the reader's id checks play no part.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  small.provider = EntityId(identity);
  Signature zero{};
  zero[0] = 1;  // R = identity point, S = 0
  small.sig = zero;
  EXPECT_EQ(verify_signature(small).error().message(), "envelope signature does not verify against the signer identity");
}

// ---- quote requests ----

struct RequestFixture {
  std::string capability = "tool:echo";
  Bytes template_bytes = bytes_of(kMock);
  // Issued 1,000 s after zero, in nanoseconds, which leaves room to set the clock several seconds
  // before issuance without wrapping.
  std::uint64_t issued = 1'000'000'000'000;

  // Returns the request unsigned, so a test can change a field first and sign the changed version.
  QuoteRequest make(std::uint64_t counter = 0) const {
    return QuoteRequest::build(caller_key().entity_id(), provider_key().entity_id(), capability, template_bytes, issued,
                               counter);
  }
  // The key is recognised by address, so another key object counts as foreign even if it held the
  // same secret.
  static Bytes signed_bytes(QuoteRequest r, const EntityKeypair& key = caller_key()) {
    // Signing has to succeed for the caller's own key. For a foreign key `sign` is expected to
    // refuse, and the branch below goes round it.
    EXPECT_TRUE(sign(r, key) || &key != &caller_key());
    if (&key != &caller_key()) {
      // Signed by a key other than the named caller.
      auto payload = *signed_payload_bytes(r);
      // Signs the payload directly with the foreign key. That yields a well-formed signature which
      // belongs to somebody other than the named caller.
      r.sig = key.sign(as_bytes(payload));
    }
    return bytes_of(*canonical_bytes(r));
  }
  // Checks against the values `make` used, so a refusal stems from what the test changed. The
  // guard is passed by reference and remembers nonces from one call to the next.
  std::expected<QuoteRequest, QuoteRequestError> verify(const Bytes& b, std::uint64_t now, SeenNonces& g) const {
    return QuoteRequest::verify_for_issuance(b, provider_key().entity_id(), capability, template_bytes, now, g);
  }
};

TEST(QuoteRequest, WindowsToleranceAndBuiltNonce) {
  RequestFixture f;
  auto built = f.make(7);
  EXPECT_EQ(built.expires_at_ns - built.issued_at_ns, kRequestLifetimeNs);
  // The template hash is a plain digest of the bytes, with no domain and no length prefix, unlike
  // the transcript hashes above.
  EXPECT_EQ(built.template_hash, vyx::test::b3sum_hash(f.template_bytes));
  EXPECT_EQ(built.nonce.size(), 64u);

  struct Case {
    const char* name;
    std::uint64_t lifetime;
    // Signed, because some cases set the clock before the moment of issue.
    std::int64_t now_offset;  // from issuance
    std::string want;         // empty: accepted
  };
  const std::uint64_t s = 1'000'000'000;
  // The 60 s ceiling itself is allowed and one nanosecond more is not. The 5 s tolerance has two
  // different edges: a 30 s request is still good at 34 s and expired at 35 s, so five full
  // seconds late is too late, whereas an issue time exactly 5 s ahead is accepted and fails one
  // nanosecond beyond.
  const Case cases[] = {
      {"exactly 60 s", 60 * s, 0, ""},
      {"60 s + 1 ns", 60 * s + 1, 0,
       "quote request claims a 60000000001ns lifetime, over the 60000000000ns ceiling \u2014 a long-lived signed request is a replayable credential"},
      {"empty window", 0, 0, "quote request validity window is empty or inverted"},
      {"expired 4 s ago", 30 * s, 34 * static_cast<std::int64_t>(s), ""},
      {"expired 5 s ago", 30 * s, 35 * static_cast<std::int64_t>(s), "quote request expired"},
      {"issued 5 s ahead", 30 * s, -5 * static_cast<std::int64_t>(s), ""},
      {"issued 5 s + 1 ns ahead", 30 * s, -5 * static_cast<std::int64_t>(s) - 1,
       "quote request is not yet valid (issued in the future beyond tolerance)"},
  };
  for (const auto& c : cases) {
    SeenNonces guard;
    auto r = f.make();
    // Changed before signing, so the signature is valid and the window rule is what answers.
    r.expires_at_ns = r.issued_at_ns + c.lifetime;
    // A negative offset turns into a huge unsigned number, and the addition wraps round to the
    // earlier time that was meant.
    auto got = f.verify(RequestFixture::signed_bytes(r), f.issued + c.now_offset, guard);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so `error()` is not read
      // from a result that holds a value.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      // A refused request leaves no trace in the guard, so the refusal does not cost the caller
      // its nonce.
      EXPECT_EQ(guard.size(), 0u) << c.name;
    }
  }
}

TEST(QuoteRequest, RefusalsInOrder) {
  RequestFixture f;
  SeenNonces guard;
  auto r = f.make();
  auto long_nonce = r;
  long_nonce.nonce = std::string(129, 'n');
  // Removing the signature pins the order: the request is both unsigned and too long in its nonce,
  // and the length has to be the complaint.
  long_nonce.sig.reset();
  auto at_limit = r;
  // Exactly at the limit of 128 bytes, which is still accepted below.
  at_limit.nonce = std::string(128, 'n');
  auto wrong_provider = r;
  wrong_provider.provider = caller_key().entity_id();
  const Bytes good = RequestFixture::signed_bytes(r);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string capability;
    Bytes templ;
    std::string want;
  };
  // The unsigned row reuses the valid request without a signature. The re-serialised template
  // gains one space after its brace: equal JSON, but other bytes and so another hash. The wrong
  // tag is made by replacing the 15 characters of `quote_request@1` in the text, and is reported
  // before the signature it also breaks.
  const Case cases[] = {
      {"nonce 129 bytes before the signature", bytes_of(*canonical_bytes(long_nonce)), f.capability, f.template_bytes,
       "quote request nonce is longer than the 128-byte limit"},
      {"unsigned", bytes_of(*canonical_bytes(r)), f.capability, f.template_bytes,
       "quote request envelope invalid: envelope is unsigned"},
      {"signed by another key", RequestFixture::signed_bytes(r, provider_key()), f.capability, f.template_bytes,
       "quote request envelope invalid: envelope signature does not verify against the signer identity"},
      {"wrong provider", RequestFixture::signed_bytes(wrong_provider), f.capability, f.template_bytes,
       "quote request is addressed to a different provider"},
      {"wrong capability", good, "tool:other", f.template_bytes,
       "quote request is for capability `tool:echo`, not `tool:other`"},
      {"re-serialised template", good, f.capability, bytes_of(std::string(kMock).insert(1, " ")),
       "quote request does not bind the template it was sent with"},
      {"wrong tag", bytes_of(std::string(as_text(good)).replace(std::string(as_text(good)).find("quote_request@1"), 15, "quote@1")),
       f.capability, f.template_bytes,
       "quote request envelope invalid: envelope object tag mismatch: wrong_object: expected `vyx.payment.quote_request@1`, got `vyx.payment.quote@1`"},
      {"not JSON", bytes_of("{"), f.capability, f.template_bytes,
       "quote request envelope invalid: envelope does not canonicalize: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // All cases run against one guard, and several carry the nonce of `r`. The good request at the
    // end would be refused as a replay if any of them had recorded it.
    auto got = QuoteRequest::verify_for_issuance(c.bytes, provider_key().entity_id(), c.capability, c.templ, f.issued, guard);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(f.verify(RequestFixture::signed_bytes(at_limit), f.issued, guard));
  EXPECT_TRUE(f.verify(good, f.issued, guard));
  // The previous call used the nonce up, so identical bytes are turned away although their window
  // is still open.
  EXPECT_EQ(f.verify(good, f.issued, guard).error().message(),
            "quote request nonce was already used \u2014 a signed quote request is single-use; derive a new one rather than re-sending this one");
}

TEST(SeenNonces, SharesCapacitySweepsAndForgets) {
  const EntityId a = caller_key().entity_id();
  const EntityId b = provider_key().entity_id();
  SeenNonces guard;
  // Two callers may use the same nonce text.
  ASSERT_TRUE(guard.check_and_record(a, "n", 100, 0));
  ASSERT_TRUE(guard.check_and_record(b, "n", 100, 0));
  // Forgetting names the caller as well as the nonce. Without it the second recording for `b`
  // would be refused as a repeat.
  guard.forget(b, "n");
  EXPECT_TRUE(guard.check_and_record(b, "n", 100, 0));

  // One caller's share: the 6,251st live entry is refused while others are served.
  SeenNonces share;
  for (int i = 0; i < 6250; ++i) ASSERT_TRUE(share.check_and_record(a, std::to_string(i), 1'000, 0));
  EXPECT_EQ(share.check_and_record(a, "x", 1'000, 0).error().message(),
            "this caller already holds its share (6250) of the provider's quote-request replay guard \u2014 refusing rather than letting one identity take issuance away from every other");
  // The limit is counted per caller, so the other one is still served, even with a nonce text that
  // `a` has just been refused.
  EXPECT_TRUE(share.check_and_record(b, "x", 1'000, 0));
  // Past their time, the 6,250 still count until a sweep runs (the guard is below sweep_at).
  EXPECT_FALSE(share.check_and_record(a, "y", 5'000, 2'000));
  // Drops the entries kept until 1,000, since the time is now 2,000, and so frees the share of
  // `a`.
  share.sweep(2'000);
  EXPECT_TRUE(share.check_and_record(a, "y", 5'000, 2'000));

  // The whole guard: 100,000 live entries of 17 callers, then the next is refused.
  SeenNonces full;
  std::vector<EntityId> callers;
  // Sixteen callers with 6,250 entries each make up the 100,000. The seventeenth holds none, so
  // its refusal has to come from the whole guard's limit and not from its own share.
  for (std::uint8_t i = 0; i < 17; ++i) callers.push_back(test::keypair(static_cast<std::uint8_t>(0x40 + i)).entity_id());
  for (std::size_t i = 0; i < SeenNonces::kCapacity; ++i) {
    // The division hands each caller a consecutive block: entry 6,249 goes to caller 0, entry
    // 6,250 to caller 1, and entry 99,999 to caller 15.
    ASSERT_TRUE(full.check_and_record(callers[i / 6250], std::to_string(i), 1'000, 0)) << i;
  }
  EXPECT_EQ(full.check_and_record(callers[16], "last", 1'000, 0).error().message(),
            "the provider's quote-request replay guard is at capacity (100000) \u2014 refusing rather than forgetting a nonce that is still presentable");
  // Once time has passed, a full guard sweeps and admits.
  EXPECT_TRUE(full.check_and_record(callers[16], "last", 3'000, 1'000));
  // The old entries were kept until 1,000 and the clock read exactly 1,000, so an entry whose time
  // equals the present is already swept. Just the new one is left.
  EXPECT_EQ(full.size(), 1u);
}

// ---- pricing terms ----

TEST(PricingTerms, AuthorsCanonicalTextAndReadsItBack) {
  const std::string list = std::string("[") + std::string(kBaseUsdc) + "," + std::string(kMock) + "]";
  auto text = author_pricing_terms(provider_key().entity_id(), "tool:echo", list, false);
  ASSERT_TRUE(text) << text.error();
  // Authoring twice gives the same text, so nothing random or clock-dependent goes into it.
  EXPECT_EQ(*author_pricing_terms(provider_key().entity_id(), "tool:echo", list, false), *text);
  // The entries are strings, not objects: each requirement is carried as base64 of its exact
  // bytes, so rewriting the outer JSON cannot alter them.
  EXPECT_TRUE(text->starts_with(R"({"accepts":[")"));
  auto terms = PricingTerms::read(*text);
  ASSERT_TRUE(terms) << terms.error().message();
  EXPECT_EQ(terms->accepts.size(), 2u);
  EXPECT_EQ(as_text(terms->accepts[1].bytes()), kMock);
  // The last argument of the authoring call was false, which selects the default registry with the
  // provider as its signer. The production flag is tried further down.
  EXPECT_EQ(terms->asset_registry, *registry::default_registry_v1(provider_key().entity_id()).reference());

  // Member order and spacing of an entry do not change its authored bytes.
  const std::string reordered =
      R"([ {"maxTimeoutSeconds":30, "payTo":"provider","asset":"musd","amount":"5","network":"mock:vyx","scheme":"mock","unknown":1} ])";
  auto again = parse_requirements(reordered);
  ASSERT_TRUE(again) << again.error();
  // The unknown member is dropped along with the odd spacing, so differently written input ends up
  // as the same bytes and the same hash.
  EXPECT_EQ(as_text((*again)[0].bytes()), kMock);

  struct Case {
    const char* name;
    std::string list;
    bool production;
    std::string want;  // prefix
  };
  // The first two rows fail as JSON input and the empty list for having no price. The next rows
  // show that an amount must be a string without a leading zero and that a zero timeout is
  // refused, while the zero amount in that row draws no complaint. The last row is a valid
  // requirement whose asset the production registry lacks.
  const Case cases[] = {
      {"object", "{}", false, "requirements_json must be a JSON array of x402 PaymentRequirements objects: invalid type: map, expected a sequence at line 1 column"},
      {"second value", "[] []", false, "requirements_json must be a JSON array of x402 PaymentRequirements objects: trailing characters at line 1 column 4"},
      {"empty", "[]", false, "at least one payment requirement is required \u2014 an empty accepts[] prices nothing"},
      {"leading zero", R"([{"scheme":"x","network":"mock:vyx","amount":"0100","asset":"musd","payTo":"p","maxTimeoutSeconds":1}])",
       false, "author payment requirement: x402 document failed validation: PaymentRequirements.amount: amount `0100` is not an atomic-unit string: leading zero"},
      {"number amount", R"([{"scheme":"x","network":"mock:vyx","amount":5,"asset":"musd","payTo":"p","maxTimeoutSeconds":1}])",
       false, "requirements_json must be a JSON array of x402 PaymentRequirements objects: invalid type: integer `5`, expected a string"},
      {"timeout 0", R"([{"scheme":"x","network":"mock:vyx","amount":"0","asset":"musd","payTo":"p","maxTimeoutSeconds":0}])",
       false, "author payment requirement: x402 document failed validation: PaymentRequirements.maxTimeoutSeconds must be positive"},
      {"mock in production", "[" + std::string(kMock) + "]", true,
       "payment requirement is not in the selected registry: asset `musd` on `mock:vyx` is not in registry vyx-production-1 \u2014 unregistered assets are hard-rejected on the money path"},
  };
  // The whole list fails with its first bad entry, and the error is plain text and not an object
  // with a `message()`.
  for (const auto& c : cases) {
    auto r = author_pricing_terms(provider_key().entity_id(), "cap", c.list, c.production);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.want)) << c.name << ": " << r.error();
  }
}

TEST(PricingTerms, ReaderRefusals) {
  const auto text = *author_pricing_terms(provider_key().entity_id(), "cap", "[" + std::string(kMock) + "]", false);
  // Returns text written by Boost and not canonical JSON, which the reader has to take as well.
  auto edit = [&](auto f) {
    bj::value v = bj::parse(text);
    f(v.as_object());
    return bj::serialize(v);
  };
  EXPECT_EQ(PricingTerms::read(edit([](bj::object& o) { o["accepts"] = bj::array{}; })).error().message(),
            "envelope field invalid: vyx.pricing.terms@1 with an empty accepts[] prices nothing");
  EXPECT_EQ(PricingTerms::read(edit([](bj::object& o) { o["object"] = "vyx.pricing.terms@2"; })).error().message(),
            "envelope object tag mismatch: unsupported_version: vyx.pricing.terms got @2, this build speaks @1");
  // The entry is valid base64 and valid JSON, so this gets through to the check of the
  // requirement's own members.
  EXPECT_TRUE(PricingTerms::read(edit([](bj::object& o) { o["accepts"] = bj::array{core::to_base64(as_bytes("{}"))}; }))
                  .error().message().starts_with("envelope does not canonicalize: x402 document is not UTF-8 JSON: PaymentRequirements: missing field `scheme`"));
  auto kept = PricingTerms::read(edit([](bj::object& o) { o["note"] = "x"; }));
  ASSERT_TRUE(kept);
  // Unknown top-level members are kept under `extra`, unlike unknown members of a requirement,
  // which are dropped.
  EXPECT_EQ(kept->extra.at("note"), bj::value("x"));
}

// ---- verification events ----

VerificationEvent first_event() {
  // A complete but unsigned event, filled with made-up ids. It is a starting point that the tests
  // edit, sign or write as it is.
  VerificationEvent e;
  e.quote_id = std::string(64, 'a');
  e.tier = VerificationTier::confirmed(3);
  e.status = {VerificationStatus::Kind::Invalidated, InvalidationReason::AmountMismatch};
  e.verifier.endpoint = "mock";
  e.checked_at_ns = 42;
  e.signer = provider_key().entity_id();
  // Added with `payer` first, yet the expected text further down has `delivered` before it, so the
  // writer orders extension members by key.
  e.extension_members["payer"] = "p";
  e.extension_members["delivered"] = "5";
  return e;
}

TEST(VerificationEvent, WritesInDeclaredOrderAndChainHashesItsCanonicalBytes) {
  auto e = first_event();
  std::string out;
  // This writer keeps the declared member order, which differs from the sorted order of the
  // canonical form. Hashes and signatures are taken over the canonical one.
  e.write(out);
  EXPECT_EQ(out, R"({"object":"vyx.payment.verification@1","quote_id":")" + std::string(64, 'a') +
                     R"(","tier":{"confirmed":3},"status":{"invalidated":{"reason":"amount_mismatch"}},"verifier":{"endpoint":"mock"},"checked_at_ns":42,"signer":")" +
                     e.signer.to_hex() + R"(","delivered":"5","payer":"p"})");
  // Taken before signing so that it can be compared again afterwards. The chain hash covers the
  // signature, so it changes once the event is signed, while the payload that was signed stays the
  // same.
  const auto unsigned_hash = *e.chain_hash();
  EXPECT_EQ(unsigned_hash, vyx::test::b3sum_hash(as_bytes(*canonical_bytes(e))));
  const auto payload = *signed_payload_bytes(e);
  ASSERT_TRUE(sign(e, provider_key()));
  EXPECT_NE(*e.chain_hash(), unsigned_hash);
  EXPECT_EQ(*signed_payload_bytes(e), payload);
  EXPECT_TRUE(vyx::test::py_ed25519_verify(e.signer.view(), as_bytes(payload), *e.sig));
  auto later = e;
  // Changed without signing again, which is enough here because the hash covers whatever the event
  // holds.
  later.checked_at_ns = 43;
  EXPECT_NE(*later.chain_hash(), *e.chain_hash());

  // `out` was written before the event was signed, so this reader accepts an unsigned event and
  // leaves it to others to ask for the signature.
  auto back = read_verification_event_text(out);
  ASSERT_TRUE(back) << back.error().message();
  std::string again;
  back->write(again);
  EXPECT_EQ(again, out);
}

TEST(VerificationEvent, ReaderFormsAndRefusals) {
  const std::string signer = "\"signer\":\"" + provider_key().entity_id().to_hex() + "\"";
  // Puts an event together from raw JSON pieces, so that forms the writer would never produce can
  // be tried. The default verifier has an extra member to show that it is tolerated.
  auto event = [&](std::string tier, std::string status, std::string verifier = R"({"endpoint":"e","x":1})") {
    return R"({"object":"o","quote_id":"q","tier":)" + tier + R"(,"status":)" + status + R"(,"verifier":)" + verifier +
           R"(,"checked_at_ns":1,)" + signer + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: reads
  };
  // A variant without content may be a bare string or an object holding null. One that needs
  // content, such as `confirmed` or `invalidated`, is refused as a bare string. A reason also
  // reads as an object or as an array of exactly one element. When both `object` and `tier` are
  // missing, the first in declared order is reported. The last row gets its second `tier` by
  // cutting the opening brace off a complete event.
  const Case cases[] = {
      {"observed object form", event(R"({"observed":null})", R"("verified")"), ""},
      {"final", event(R"("final")", R"({"verified":null})"), ""},
      {"bare reason", event(R"("final")", R"({"invalidated":{"reason":"reorg","other":1}})"), ""},
      {"reason as object form", event(R"("final")", R"({"invalidated":{"reason":{"replay":null}}})"), ""},
      {"reason in an array", event(R"("final")", R"({"exception":["overpayment"]})"), ""},
      {"verifier as pair", event(R"("final")", R"("verified")", R"([null,"e"])"), ""},
      {"bare confirmed", event(R"("confirmed")", R"("verified")"), "invalid type: unit variant, expected newtype variant"},
      {"count over u32", event(R"({"confirmed":4294967296})", R"("verified")"),
       "invalid value: integer `4294967296`, expected u32"},
      {"unknown tier", event(R"("soon")", R"("verified")"), "unknown variant `soon`, expected one of `observed`, `confirmed`, `final`"},
      {"unknown reason", event(R"("final")", R"({"invalidated":{"reason":"lost"}})"),
       "unknown variant `lost`, expected one of `reorg`, `expired`, `replay`, `amount_mismatch`, `rejected`"},
      {"bare invalidated", event(R"("final")", R"("invalidated")"), "invalid type: unit variant, expected struct variant"},
      {"array of two reasons", event(R"("final")", R"({"exception":["overpayment","overpayment"]})"), "invalid length 2, expected 1 element in sequence"},
      {"no endpoint", event(R"("final")", R"("verified")", "{}"), "missing field `endpoint`"},
      {"missing signer", R"({"object":"o","quote_id":"q","tier":"final","status":"verified","verifier":{"endpoint":"e"},"checked_at_ns":1})",
       "missing field `signer`"},
      {"missing object and tier", R"({"quote_id":"q","status":"verified","verifier":{"endpoint":"e"},"checked_at_ns":1,)" + signer + "}",
       "missing field `object`"},
      {"tier twice", R"({"tier":"final",)" + event(R"("final")", R"("verified")").substr(1), "duplicate field `tier`"},
  };
  for (const auto& c : cases) {
    auto r = read_verification_event_text(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message().starts_with("envelope does not canonicalize: " + c.want))
          << c.name << ": " << r.error().message();
    }
  }
  // The verifier's own extra member is dropped; a top-level one is kept.
  auto r = read_verification_event_text(event(R"("observed")", R"("verified")").insert(1, R"("zz":[1],)"));
  ASSERT_TRUE(r);
  std::string out;
  r->write(out);
  EXPECT_TRUE(out.ends_with(R"("verifier":{"endpoint":"e"},"checked_at_ns":1,)" + signer + R"(,"zz":[1]})")) << out;
}

// The events are written straight into the state file's text; each form must be the bytes the
// JSON tree of to_json() writes, the odd ones (a text that is not UTF-8, an extra named like a
// member) included.
TEST(VerificationEvent, WrittenTextIsTheTreeWrittenCompactly) {
  // Each row edits a fresh event, and the direct writer and the tree have to agree on it. The two
  // rows with an extra named after a member differ in whether the event also writes that member
  // itself.
  std::vector<std::pair<std::string, std::function<void(VerificationEvent&)>>> cases = {
      {"as built", [](VerificationEvent&) {}},
      {"signed, linked, with a transaction", [](VerificationEvent& e) {
         // A failed assertion leaves just this lambda and not the test. The two fields set
         // afterwards make the signature stale, which does not matter for a comparison of written
         // text.
         ASSERT_TRUE(sign(e, provider_key()));
         e.prev = std::string(64, 'c');
         e.transaction = "0xab\"cd";
       }},
      {"observed and verified", [](VerificationEvent& e) {
         e.tier = VerificationTier::observed();
         // With the kind alone given, the reason stays at its default and must not show up in the
         // text.
         e.status = {VerificationStatus::Kind::Verified};
         e.extension_members.clear();
       }},
      {"final, an exception", [](VerificationEvent& e) {
         e.tier = VerificationTier::final_();
         e.status = {VerificationStatus::Kind::Exception, InvalidationReason::Rejected, ExceptionKind::Overpayment};
       }},
      {"a verifier identity", [](VerificationEvent& e) { e.verifier.identity = caller_key().entity_id(); }},
      {"extras of every kind", [](VerificationEvent& e) {
         // Numbers, a float and nested values are fine here because this text is not the canonical
         // form, which refuses floats.
         e.extension_members["n"] = 7;
         e.extension_members["neg"] = -2;
         e.extension_members["f"] = 1.5;
         e.extension_members["o"] = bj::object{{"z", 1}, {"a", bj::array{true, nullptr}}};
         e.extension_members["\u00e9t\u00e9"] = "\u2014\n";
       }},
      {"an extra named like a member", [](VerificationEvent& e) { e.extension_members["tier"] = "x"; }},
      {"an extra named like an absent member", [](VerificationEvent& e) { e.extension_members["prev"] = "x"; }},
      {"a text that is not UTF-8", [](VerificationEvent& e) { e.verifier.endpoint = "\xff"; }},
  };
  for (auto& [name, edit] : cases) {
    VerificationEvent e = first_event();
    edit(e);
    // Starts with text already in the buffer, so a writer that replaced the string instead of
    // appending to it would fail.
    std::string out = "[";
    e.write(out);
    // If the tree cannot be written, the fallback is the empty string, and the direct writer must
    // then have appended nothing either.
    EXPECT_EQ(out, "[" + core::json::write_compact(e.to_json(), core::json::NonFinite::Null).value_or("")) << name;
  }
}

TEST(VerificationTier, OrderingAndReasonMapping) {
  using T = VerificationTier;
  // The first argument is the tier reached, the second the one required. More confirmations
  // satisfy fewer, zero confirmations still rank above merely observed, and final outranks even
  // the largest count. No number of confirmations amounts to final.
  EXPECT_FALSE(T::satisfies(T::confirmed(5), T::confirmed(6)));
  EXPECT_TRUE(T::satisfies(T::confirmed(6), T::confirmed(6)));
  EXPECT_FALSE(T::satisfies(T::observed(), T::confirmed(0)));
  EXPECT_TRUE(T::satisfies(T::final_(), T::confirmed(4294967295u)));
  EXPECT_TRUE(T::satisfies(T::confirmed(0), T::observed()));
  EXPECT_FALSE(T::satisfies(T::confirmed(9), T::final_()));
  using R = InvalidationReason;
  // `reorg` is found anywhere in the text, but in lower case only. The other words have to match
  // exactly: `expired` without its suffix and `wrong_amount` with a trailing space do not.
  // Whatever is not recognised, the empty text included, becomes `Rejected`.
  const std::pair<const char*, R> cases[] = {{"reorg", R::Reorg},        {"deep reorg at 12", R::Reorg},
                                             {"Reorg", R::Rejected},     {"REORG", R::Rejected},
                                             {"expired_requirements", R::Expired}, {"expired", R::Rejected},
                                             {"payload_replayed", R::Replay}, {"wrong_amount", R::AmountMismatch},
                                             {"wrong_amount ", R::Rejected}, {"", R::Rejected}};
  for (const auto& [text, want] : cases) EXPECT_EQ(invalidation_from_facilitator_reason(text), want) << text;
}

// ---- billing events ----

BillingEvent billing_event(bool signed_ = true) {
  // Builds a consistent event, with derived ids that really follow from its fields, so that a test
  // can break one relation at a time.
  BillingEvent e;
  e.capability = "tool:echo";
  e.quote_id = std::string(64, 'b');
  e.payer = caller_key().entity_id();
  e.payee = provider_key().entity_id();
  e.network = "mock:vyx";
  e.asset = "musd";
  e.amount = AtomicAmount(5);
  e.occurred_at_ns = 77;
  e.transaction = "tx";
  // The order matters: the key comes from the four scope fields set above, the event id comes from
  // the key, and the signature covers both. The amount and the time are not part of the scope.
  e.idempotency_key = IdempotencyScope{e.payer, e.payee, e.capability, e.quote_id}.key();
  e.billing_event_id = billing_event_id_for(e.idempotency_key);
  if (signed_) {
    EXPECT_TRUE(sign(e, provider_key()));
  }
  return e;
}

TEST(BillingEvent, PlainTextIsTheTreeWrittenCompactly) {
  // Same comparison as for the verification events. The edits make signatures and ids stale, which
  // the plain writer does not look at.
  std::vector<std::pair<std::string, std::function<void(BillingEvent&)>>> cases = {
      {"signed", [](BillingEvent&) {}},
      {"unsigned, no transaction", [](BillingEvent& e) {
         e.sig.reset();
         e.transaction.reset();
       }},
      {"every optional member", [](BillingEvent& e) {
         e.invocation_id = "inv";
         e.verification_ref = std::string(64, 'd');
         // The largest 128-bit amount, which does not fit any JSON integer the parser holds, so it
         // has to be written as a string of digits.
         e.amount = AtomicAmount(std::numeric_limits<u128>::max());
       }},
      {"extras", [](BillingEvent& e) {
         e.extra["note"] = "a\tb";
         e.extra["count"] = 3u;
       }},
      {"an extra named like a member", [](BillingEvent& e) { e.extra["amount"] = "9"; }},
      {"a text that is not UTF-8", [](BillingEvent& e) { e.capability = "\xc3"; }},
  };
  for (auto& [name, edit] : cases) {
    BillingEvent e = billing_event();
    edit(e);
    // The edited event has to give the same text by both routes. Where the tree cannot be written,
    // the plain text has to be empty as well.
    EXPECT_EQ(e.to_plain_json(), core::json::write_compact(e.to_json(), core::json::NonFinite::Null).value_or("")) << name;
  }
}

TEST(BillingEvent, DerivedIdsMatchB3sumAndTheSignatureVerifiesUnderPython) {
  auto e = billing_event();
  // Rebuilt by hand: the bare domain, then payer, payee, capability and quote id, each behind its
  // length. Ids go in as raw bytes and the quote id as its hex text.
  Bytes key = bytes_of(kIdempotencyDomain);
  auto part = [&](ByteView p) {
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(p.size()) >> (8 * i)));
    key.insert(key.end(), p.begin(), p.end());
  };
  part(e.payer.view());
  part(e.payee.view());
  part(as_bytes(e.capability));
  part(as_bytes(e.quote_id));
  EXPECT_EQ(e.idempotency_key, vyx::test::b3sum_hash(key));
  EXPECT_EQ(kBillingEventIdDomain.size(), 22u);
  // The event id hashes the domain followed directly by the hex text of the key. There is no
  // length prefix here, unlike in the key itself.
  EXPECT_EQ(e.billing_event_id, vyx::test::b3sum_hash(bytes_of(std::string(kBillingEventIdDomain) + e.idempotency_key)));
  // The signer is the payee, so the receipt is vouched for by the side that was paid.
  EXPECT_TRUE(vyx::test::py_ed25519_verify(e.payee.view(), as_bytes(*signed_payload_bytes(e)), *e.sig));
  // Thirty characters reach just to the end of the version in the tag. The plain form starts with
  // `object`, where the sorted canonical form would start with `amount`.
  EXPECT_EQ(e.to_plain_json().substr(0, 30), R"({"object":"vyx.billing.event@1)");
}

TEST(BillingEvent, ReaderChecksInOrder) {
  const auto good = *canonical_bytes(billing_event());
  // The signature is not renewed, so an edit to a signed value has to be noticed by one of the
  // reader's checks.
  auto edit = [&](auto f) {
    bj::value v = bj::parse(good);
    f(v.as_object());
    return bytes_of(bj::serialize(v));
  };
  // Changes the letter case of a hex text and leaves its value alone, which separates fields that
  // are decoded from fields that are compared as text.
  auto upper = [](bj::value& v) {
    std::string s(v.as_string());
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    v = s;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;  // empty: reads
  };
  // The checks run in the order tag, event id, idempotency key, signature, and rows with two
  // faults pin it. A changed capability leaves the event id in step with the stored key, so the
  // key is what fails. The amount lies outside the scope, so only the signature notices it. An
  // upper-case payer is decoded and reads, whereas an upper-case event id is compared as text and
  // does not.
  const Case cases[] = {
      {"upper-case payer", edit([&](bj::object& o) { upper(o["payer"]); }), ""},
      {"nulls as absent", edit([](bj::object& o) { o["invocation_id"] = nullptr; }), ""},
      {"upper-case id", edit([&](bj::object& o) { upper(o["billing_event_id"]); }),
       "envelope field invalid: billing_event_id does not derive from the idempotency key"},
      {"both ids wrong", edit([](bj::object& o) {
         o["billing_event_id"] = std::string(64, '0');
         o["idempotency_key"] = std::string(64, '0');
       }), "envelope field invalid: billing_event_id does not derive from the idempotency key"},
      {"capability changed", edit([](bj::object& o) { o["capability"] = "tool:other"; }),
       "envelope field invalid: idempotency_key does not derive from the event's own {payer, payee, capability, quote} scope"},
      {"amount changed", edit([](bj::object& o) { o["amount"] = "6"; }),
       "envelope signature does not verify against the signer identity"},
      {"extra added", edit([](bj::object& o) { o["note"] = "x"; }),
       "envelope signature does not verify against the signer identity"},
      {"version 2", edit([](bj::object& o) {
         o["object"] = "vyx.billing.event@2";
         o["billing_event_id"] = "x";
       }), "envelope object tag mismatch: unsupported_version: vyx.billing.event got @2, this build speaks @1"},
      {"quote tag", edit([](bj::object& o) { o["object"] = "vyx.payment.quote@1"; }),
       "envelope object tag mismatch: wrong_object: expected `vyx.billing.event@1`, got `vyx.payment.quote@1`"},
      {"unsigned", bytes_of(*canonical_bytes(billing_event(false))), "envelope is unsigned"},
      {"amount with sign", edit([](bj::object& o) { o["amount"] = "+5"; }),
       "envelope does not canonicalize: amount `+5` is not an atomic-unit string: non-digit character at line 1 column"},
      {"amount as number", edit([](bj::object& o) { o["amount"] = 5; }),
       "envelope does not canonicalize: invalid type: integer `5`, expected a string at line 1 column"},
      {"float extra", edit([](bj::object& o) { o["f"] = 0.25; }),
       "floats are not representable in payment envelopes (got 0.25)"},
  };
  for (const auto& c : cases) {
    auto r = BillingEvent::from_json_bytes(c.bytes);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // What was accepted in another spelling is written back as the original bytes, so upper-case
      // hex and explicit nulls leave no trace.
      EXPECT_EQ(*canonical_bytes(*r), good) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    }
  }
  // An extra member present at signing verifies and is kept.
  auto e = billing_event(false);
  // Set before signing, in contrast to the row above where the same member was added afterwards
  // and broke the signature.
  e.extra["note"] = bj::array{1, "two"};
  ASSERT_TRUE(sign(e, provider_key()));
  auto back = BillingEvent::from_json_bytes(as_bytes(*canonical_bytes(e)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*canonical_bytes(*back), *canonical_bytes(e));
}

// The built-in registries' hashes equal b3sum over their canonical JSON written by Python.
TEST(AssetRegistry, ReferenceHashesMatchPythonAndB3sum) {
  const EntityId signer = provider_key().entity_id();
  // The rows are ordered so that slices give the three registries: the first row alone, all five,
  // and those from the third on, which leaves out the mock and the testnet asset. The two EIP-712
  // members are present for the EVM tokens only. The signer's hex is spliced in between two raw
  // strings.
  const std::string canonical_py = vyx::test::run_python(R"PY(
import json
mock = {"id": "mock:vyx/token:musd", "x402_asset": "musd", "symbol": "MUSD", "display_name": "Mock USD (test asset, no value)", "decimals": 6}
def usdc(i, a, label, evm):
    e = {"id": i, "x402_asset": a, "symbol": "USDC", "display_name": label, "decimals": 6}
    if evm:
        e["eip712_name"] = "USDC"; e["eip712_version"] = "2"
    return e
rows = [mock,
  usdc("eip155:84532/erc20:0x036CbD53842c5426634e7929541eC2318f3dCF7e", "0x036CbD53842c5426634e7929541eC2318f3dCF7e", "USDC (Base Sepolia testnet)", True),
  usdc("eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "USDC (Base)", True),
  usdc("solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", "USDC (Solana SPL)", False),
  {"id": "xrpl:0/slip44:144", "x402_asset": "XRP", "symbol": "XRP", "display_name": "XRP (XRP Ledger)", "decimals": 6}]
signer = ")PY" + signer.to_hex() + R"PY("
for version, assets in (("vyx-default-0", rows[:1]), ("vyx-default-1", rows), ("vyx-production-1", rows[2:])):
    print(json.dumps({"version": version, "assets": assets, "signer": signer}, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
)PY");
  // Has to stay in the order of the Python tuple, since the lines are paired with the registries
  // by position.
  const AssetRegistry regs[] = {registry::default_mock_registry(signer), registry::default_registry_v1(signer),
                                registry::production_registry_v1(signer)};
  std::size_t at = 0;
  for (const auto& reg : regs) {
    const auto end = canonical_py.find('\n', at);
    // The last line may come without a newline, in which case the rest of the text is taken. The
    // position then wraps to 0, but no registry is left to use it.
    const std::string line = canonical_py.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end + 1;
    EXPECT_EQ(*canonical_text(reg.to_json()), line) << reg.version;
    auto ref = reg.reference();
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->version, reg.version);
    // The reference hash is a plain digest of the canonical line. Changing any label, decimal
    // count or the order of the assets therefore gives another hash.
    EXPECT_EQ(ref->hash, vyx::test::b3sum_hash(as_bytes(line))) << reg.version;
    std::printf("registry %s for signer %s: %s\n", ref->version.c_str(), signer.to_hex().c_str(), ref->hash.c_str());
  }
  // The signer is part of the hashed JSON, so the same assets published under another identity are
  // a different registry.
  EXPECT_NE(registry::default_registry_v1(caller_key().entity_id()).reference()->hash,
            regs[1].reference()->hash);
}

}  // namespace
}  // namespace vyx::payments
