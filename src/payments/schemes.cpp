/*
 * Turns payment requirements into what a wallet has to sign for the `exact` scheme on EVM, Solana
 * and XRPL networks, wraps the wallet's answer as a payload, and derives the key that identifies a
 * payment on replay. Each chain namespace first checks the requirements and yields typed data or
 * an intent; its payload_object then wraps the signed result. payment_replay_key later reads the
 * same member names back out of the payload, so a name changed on one side must change on the
 * other. Nothing here keeps state, and bad input comes back as an X402Error.
 */
#include "payments/schemes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/hex.h"
#include "payments/canonical.h"
#include "payments/units.h"

namespace vyx::payments {

namespace bj = boost::json;

namespace {

std::unexpected<X402Error> invalid(std::string text) { return std::unexpected(X402Error::invalid(std::move(text))); }

// Digits only after an optional "+", not empty, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // from_chars accepts no plus sign, so one is removed first: `+8453` reads as 8453, while `++1`
  // fails on the second sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit and still reports success, so the end pointer must be
  // checked too; otherwise `8453x` would read as 8453.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Null stands for both a missing `extra` and one that is not an object, so callers must test the
// pointer or go through extra_string, which accepts null.
const bj::object* extra_object(const PaymentRequirements& r) {
  return r.extra && r.extra->is_object() ? &r.extra->get_object() : nullptr;
}

// The view points into the requirements' JSON and must not outlive it. A value of another type
// looks the same as an absent one, which is why callers report both as missing.
std::optional<std::string_view> extra_string(const bj::object* extra, std::string_view key) {
  if (!extra) return std::nullopt;
  const auto* v = extra->if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

bj::array fields(std::initializer_list<std::pair<const char*, const char*>> list) {
  bj::array a;
  for (const auto& [name, type] : list) a.push_back(bj::object{{"name", name}, {"type", type}});
  return a;
}

// Shared by typed_data and payload_object, so the message that gets signed and the authorization
// that gets sent have the same members and spelling. The two times become decimal strings.
bj::object authorization_json(const ExactEvmAuthorization& a) {
  return bj::object{{"from", a.from},
                    {"to", a.to},
                    {"value", a.value},
                    {"validAfter", std::to_string(a.valid_after)},
                    {"validBefore", std::to_string(a.valid_before)},
                    {"nonce", a.nonce}};
}

}  // namespace

bj::value SvmTransferIntent::to_json() const {
  bj::object o{{"network", network}, {"mint", mint}, {"pay_to", pay_to}, {"amount", amount}, {"fee_payer", fee_payer}};
  // The member is written even without a memo, as null, so a reader can tell "no memo" from an
  // intent that lacks the field.
  o["memo"] = memo ? bj::value(*memo) : bj::value(nullptr);
  return o;
}

bj::value XrplPaymentIntent::to_json() const {
  bj::object o{{"network", network}, {"asset", asset}, {"pay_to", pay_to}, {"amount", amount}, {"invoice_id", invoice_id}};
  // The test is for presence, not for a non-zero value: tag 0 is written as 0 and only a missing
  // tag becomes null.
  o["destination_tag"] = destination_tag ? bj::value(std::uint64_t{*destination_tag}) : bj::value(nullptr);
  o["source_tag"] = source_tag ? bj::value(std::uint64_t{*source_tag}) : bj::value(nullptr);
  return o;
}

namespace exact_evm {

// Checks that the authorization pays exactly what the requirements ask before building the EIP-712
// document. The domain's name and version come from the requirements themselves; comparing them
// with pinned values is the work of AssetRegistry::check_requirements, not of this function.
X402Result<bj::value> typed_data(const PaymentRequirements& r, const ExactEvmAuthorization& a) {
  if (r.scheme != "exact") return invalid(fmt::format("exact-EVM authoring got scheme `{}`", r.scheme));
  const auto colon = r.network.find(':');
  if (colon == std::string::npos) return invalid(fmt::format("network `{}` is not CAIP-2", r.network));
  if (std::string_view(r.network).substr(0, colon) != "eip155") {
    return invalid(fmt::format("exact-EVM authoring needs an eip155 network, got `{}`", r.network));
  }
  const auto reference = std::string_view(r.network).substr(colon + 1);
  // The domain carries the chain id as a number, so the reference must fit 64 bits: `eip155:8453`
  // gives 8453, and a name or an empty reference is refused.
  auto chain = parse_u64(reference);
  if (!chain) return invalid(fmt::format("eip155 reference `{}` is not a chain id", reference));
  if (!r.extra) {
    return invalid("exact-EVM requirements carry no `extra` \u2014 the EIP-712 domain needs the token's {name, version}");
  }
  const auto* extra = extra_object(r);
  auto name = extra_string(extra, "name");
  if (!name) return invalid("requirements.extra.name (EIP-712 domain name) missing");
  auto version = extra_string(extra, "version");
  if (!version) return invalid("requirements.extra.version (EIP-712 domain version) missing");
  if (a.to != r.pay_to) return invalid("authorization recipient differs from requirements.payTo");
  if (a.value != r.amount) return invalid("authorization value differs from requirements.amount");
  // Equal bounds are refused as well: validAfter 100 with validBefore 100 leaves no moment at
  // which the authorization could be used.
  if (a.valid_after >= a.valid_before) {
    return invalid(fmt::format("authorization validity window is empty: validAfter ({}) >= validBefore ({})",
                               a.valid_after, a.valid_before));
  }
  // EIP-712 hashes each type's members in the order listed, so reordering, renaming or retyping an
  // entry changes the digest, and the token contract would no longer accept the signature.
  bj::object types{
      {"EIP712Domain", fields({{"name", "string"}, {"version", "string"}, {"chainId", "uint256"},
                               {"verifyingContract", "address"}})},
      {"TransferWithAuthorization",
       fields({{"from", "address"}, {"to", "address"}, {"value", "uint256"}, {"validAfter", "uint256"},
               {"validBefore", "uint256"}, {"nonce", "bytes32"}})}};
  bj::object domain{{"chainId", *chain}, {"name", *name}, {"verifyingContract", r.asset}, {"version", *version}};
  return bj::value(bj::object{{"domain", std::move(domain)},
                              {"message", authorization_json(a)},
                              {"primaryType", "TransferWithAuthorization"},
                              {"types", std::move(types)}});
}

bj::value payload_object(const ExactEvmAuthorization& a, std::string_view signature) {
  return bj::object{{"authorization", authorization_json(a)}, {"signature", signature}};
}

}  // namespace exact_evm

namespace exact_svm {

X402Result<SvmTransferIntent> transfer_intent(const PaymentRequirements& r) {
  if (r.scheme != "exact") return invalid(fmt::format("exact-SVM authoring got scheme `{}`", r.scheme));
  // `solana:` is seven characters long, so a size of 7 means the reference after the colon is
  // empty.
  if (!r.network.starts_with("solana:") || r.network.size() == 7) {
    return invalid(fmt::format("exact-SVM authoring needs a CAIP-2 solana network (`solana:<reference>`), got `{}`", r.network));
  }
  if (!r.extra) {
    return invalid("exact-SVM requirements carry no `extra` \u2014 the exact-SVM scheme requires extra.feePayer (the facilitator account sponsoring transaction fees)");
  }
  const auto* extra = extra_object(r);
  auto fee_payer = extra_string(extra, "feePayer");
  // This return also covers an `extra` that is not an object, for which `extra` is null. It has to
  // stay ahead of the memo lookup, which dereferences the pointer.
  if (!fee_payer || fee_payer->empty()) return invalid("requirements.extra.feePayer (the scheme's required fee sponsor) missing");
  std::optional<std::string> memo;
  if (const auto* m = extra->if_contains("memo")) {
    // A null memo is an error here, whereas optional_tag below takes null as absent.
    if (!m->is_string()) return invalid("requirements.extra.memo must be a string");
    // The size counts bytes, not characters: 256 passes and 257 is refused, and non-ASCII text
    // reaches the limit sooner.
    if (m->get_string().size() > 256) {
      return invalid(fmt::format("requirements.extra.memo is {} bytes; the exact-SVM scheme caps it at 256", m->get_string().size()));
    }
    memo = std::string(m->get_string());
  }
  return SvmTransferIntent{r.network, r.asset, r.pay_to, r.amount, std::string(*fee_payer), std::move(memo)};
}

X402Result<bj::value> payload_object(std::string_view tx) {
  if (tx.empty()) return invalid("exact-SVM wallet returned an empty transaction");
  // Decoding only proves the text is base64; the payload carries the wallet's own string, and
  // payment_replay_key decodes it again.
  if (auto b = core::from_base64(tx); !b) {
    return invalid("exact-SVM wallet returned a non-base64 transaction: " + core::describe(b.error()));
  }
  return bj::value(bj::object{{"transaction", tx}});
}

}  // namespace exact_svm

namespace exact_xrpl {

// Has three outcomes: a tag, success with an empty optional when the tag is absent or null or
// `extra` is no object, and an error for anything else. 4294967295 is the largest value taken;
// 4294967296, negative numbers and strings are errors, so a malformed tag is never dropped
// silently.
X402Result<std::optional<std::uint32_t>> optional_tag(const std::optional<bj::value>& extra, std::string_view name) {
  if (!extra || !extra->is_object()) return std::optional<std::uint32_t>{};
  const auto* v = extra->get_object().if_contains(name);
  if (!v || v->is_null()) return std::optional<std::uint32_t>{};
  if (v->is_uint64() && v->get_uint64() <= 0xFFFFFFFFu) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get_uint64()));
  if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 0xFFFFFFFF) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get_int64()));
  }
  return invalid(fmt::format("requirements.extra.{} must be a u32 tag", name));
}

X402Result<XrplPaymentIntent> payment_intent(const PaymentRequirements& r) {
  if (r.scheme != "exact") return invalid(fmt::format("exact-XRPL authoring got scheme `{}`", r.scheme));
  if (!r.network.starts_with("xrpl:") || r.network.size() == 5) {
    return invalid(fmt::format("exact-XRPL authoring needs a CAIP-2 xrpl network (`xrpl:<reference>`), got `{}`", r.network));
  }
  if (!r.extra) {
    return invalid("exact-XRPL requirements carry no `extra` \u2014 the pinned scheme requires extra.invoiceId (the quote-binding invoice)");
  }
  const auto* extra = extra_object(r);
  // Only the key's presence counts, so even a null `issuer` refuses the payment.
  const bool issuer = extra && extra->contains("issuer");
  if (r.asset != "XRP" || issuer) {
    return invalid(fmt::format("exact-XRPL is XRP-only pending the IOU amount-domain review (asset `{}`{})", r.asset,
                               issuer ? ", issuer present" : ""));
  }
  // The amount is parsed only to validate it; the intent keeps the original text.
  if (auto a = AtomicAmount::parse(r.amount); !a) return invalid("exact-XRPL amount (drops): " + a.error().message());
  auto invoice = extra_string(extra, "invoiceId");
  if (!invoice || invoice->empty()) return invalid("requirements.extra.invoiceId (the scheme's required quote binding) missing");
  auto dest = optional_tag(r.extra, "destinationTag");
  if (!dest) return std::unexpected(std::move(dest.error()));
  auto src = optional_tag(r.extra, "sourceTag");
  if (!src) return std::unexpected(std::move(src.error()));
  // Dereferencing `dest` and `src` unwraps just the result, so a missing tag reaches the intent as
  // an empty optional.
  return XrplPaymentIntent{r.network, "XRP", r.pay_to, r.amount, std::string(*invoice), *dest, *src};
}

X402Result<bj::value> payload_object(std::string_view blob) {
  if (blob.empty()) return invalid("exact-XRPL wallet returned an empty transaction blob");
  if (auto b = core::from_hex(blob); !b) {
    return invalid(std::string("exact-XRPL wallet returned a non-hex transaction blob: ") + std::string(core::message(b.error())));
  }
  return bj::value(bj::object{{"signedTxBlob", blob}});
}

}  // namespace exact_xrpl

namespace payload {

// Brings hex spellings to one form: `0xABcd`, `0XabCD` and `abcd` all give `abcd`. Lowercasing
// comes first so that an `0X` prefix is recognised too. The text is not checked to be hex.
std::string hex_key(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out.starts_with("0x")) out.erase(0, 2);
  return out;
}

}  // namespace payload

// Builds the key from scheme, network, asset and the part of the payload that identifies the
// authorization, each normalised so that another spelling of the same payment gives the same key.
// A payload without that part is an error, never a weaker key.
X402Result<std::string> payment_replay_key(const X402Carry<PaymentPayload>& carry) {
  const auto& accepted = carry.view().accepted;
  const auto& body = carry.view().payload.get_object();  // validated: an object
  const std::string_view network = accepted.network;
  const auto ns = network.substr(0, network.find(':'));
  const std::string_view scheme = accepted.scheme;

  std::vector<Bytes> parts;
  // Copies the text, because the string returned by hex_key is a temporary that is gone before the
  // hash is computed.
  auto text_part = [&](std::string_view s) { parts.emplace_back(s.begin(), s.end()); };
  auto member_string = [&](const bj::object& o, std::string_view key) -> std::optional<std::string_view> {
    const auto* v = o.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
  };

  if (scheme == "mock" && ns == "mock") {
    // Only this branch takes the whole payload as the identity; the others pick out single
    // members.
    auto bytes = canonical_text(carry.view().payload);
    if (!bytes) return invalid("mock payload not canonicalizable: " + bytes.error().message());
    text_part(*bytes);
  } else if (scheme == "exact" && ns == "eip155") {
    const auto* auth = body.if_contains("authorization");
    if (!auth) return invalid("exact-eip155 payload carries no `authorization` \u2014 no replay identity");
    const bj::object empty;
    // A non-object `authorization` falls back to the empty object and so ends in the missing
    // `from` error. Both operands are const lvalues, so `a` is a reference, not a copy, and the
    // views taken from it stay valid.
    const bj::object& a = auth->is_object() ? auth->get_object() : empty;
    auto from = member_string(a, "from");
    if (!from) return invalid("exact-eip155 authorization carries no `from`");
    auto nonce = member_string(a, "nonce");
    if (!nonce) return invalid("exact-eip155 authorization carries no `nonce`");
    // Sender and nonce together are the identity; the signature is left out, so a different
    // signature over the same authorization does not change the key.
    text_part(payload::hex_key(*from));
    text_part(payload::hex_key(*nonce));
  } else if (scheme == "exact" && ns == "solana") {
    auto tx = member_string(body, "transaction");
    if (!tx) return invalid("exact-solana payload carries no `transaction` \u2014 no replay identity");
    auto bytes = core::from_base64(*tx);
    if (!bytes) return invalid("exact-solana transaction is not base64: " + core::describe(bytes.error()));
    // The decoded bytes are used rather than the text, so the key follows the transaction itself;
    // the XRPL branch does the same, which makes upper and lower case hex equal.
    parts.push_back(std::move(*bytes));
  } else if (scheme == "exact" && ns == "xrpl") {
    auto blob = member_string(body, "signedTxBlob");
    if (!blob) return invalid("exact-xrpl payload carries no `signedTxBlob` \u2014 no replay identity");
    auto bytes = core::from_hex(*blob);
    if (!bytes) return invalid(std::string("exact-xrpl signedTxBlob is not hex: ") + std::string(core::message(bytes.error())));
    parts.push_back(std::move(*bytes));
  } else {
    return invalid(fmt::format("no replay identity defined for scheme `{}` on `{}` \u2014 refusing to fall back to hashing the payload wrapper, which would let an unsigned field mint a fresh identity for one authorization",
                               scheme, network));
  }

  std::string norm_network(network);
  std::string norm_asset = accepted.asset;
  if (network.starts_with("eip155:")) {
    // Rewrites the chain id in plain decimal, so `eip155:08453` and `eip155:+8453` share the key
    // of `eip155:8453`. A reference that is not a number stays as given. Other namespaces keep
    // network and asset unchanged, since letter case can carry meaning there.
    if (auto n = parse_u64(network.substr(7))) norm_network = fmt::format("eip155:{}", *n);
    norm_asset = payload::hex_key(accepted.asset);
  }

  // Relies on every branch above having added one or two parts. A new scheme that adds three needs
  // its own case, since the default passes on only the first two, and one that adds none would
  // index an empty vector.
  switch (parts.size()) {
    case 1:
      return transcript_hash(kReplayIdentityDomain,
                             {as_bytes(scheme), as_bytes(norm_network), as_bytes(norm_asset), parts[0]});
    default:
      return transcript_hash(kReplayIdentityDomain,
                             {as_bytes(scheme), as_bytes(norm_network), as_bytes(norm_asset), parts[0], parts[1]});
  }
}

}  // namespace vyx::payments
