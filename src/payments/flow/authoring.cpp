/*
 * Builds the payment document for a quote, choosing a branch by the network of the quoted
 * requirement. can_settle gates the branches for real chains, and author_payload fills a JSON
 * object: mock fields, an EVM authorization with its signature, or what author_opaque_blob_payload
 * makes for Solana and XRPL. Whatever the branch, the object is wrapped in one envelope beside the
 * requirement and read back into a carry. No state is kept between calls, and failures come back
 * as text.
 */
#include "payments/flow/authoring.h"

#include <fmt/format.h>

#include "core/hex.h"
#include "crypto/blake3.h"
#include "payments/spend.h"

namespace vyx::payments {

namespace {

// The pointer is borrowed from the map, so the entry must stay in place while the signer is in
// use, also across an awaited signature.
const SchemeSigner* signer_for(const SignerMap& signers, std::string_view ns) {
  auto it = signers.find(ns);
  return it == signers.end() ? nullptr : it->second.get();
}

std::string mock_nonce(PayloadFlavour flavour, const EntityId& caller, const PaymentQuote& quote) {
  if (flavour == PayloadFlavour::Http) return quote.quote_id;
  // Hashing the caller's bytes after the quote id gives two callers different nonces for the same
  // quote id.
  crypto::Blake3Hasher h;
  h.update(as_bytes(kMockNonceDomain)).update(as_bytes(quote.quote_id)).update(caller.view());
  return core::to_hex(h.finalize());
}

}  // namespace

std::string_view network_namespace(std::string_view network) noexcept {
  // The result points into the characters of `network` and must not outlive them.
  return network.substr(0, network.find(':'));
}

bool can_settle(const SignerMap& signers, const PaymentRequirements& r) {
  // Tested before the scheme, so a mock network passes with any scheme and with no signers.
  if (is_mock_network(r.network)) return true;
  if (r.scheme != "exact") return false;
  const std::string_view ns = network_namespace(r.network);
  if (ns != "eip155" && ns != "solana" && ns != "xrpl") return false;
  // Only the key is looked up, so an entry holding a null signer counts too; author_payload tests
  // the pointer itself.
  return signers.contains(ns);
}

ExactEvmAuthorization exact_evm_authorization_for_quote(const PaymentQuote& quote, std::string_view payer) {
  const PaymentRequirements& r = quote.requirements.view();
  crypto::Blake3Hasher h;
  h.update(as_bytes(kEvmNonceDomain)).update(as_bytes(quote.quote_id)).update(as_bytes(payer));
  ExactEvmAuthorization a;
  a.nonce = "0x" + core::to_hex(h.finalize());
  a.from = std::string(payer);
  a.to = r.pay_to;
  a.value = r.amount;
  const std::uint64_t issued_secs = quote.issued_at_ns / kNsPerSecond;
  // The comparison keeps the unsigned subtraction from wrapping: issue at 30 s gives 0, issue at
  // 1000 s gives 940.
  a.valid_after = issued_secs < kEvmValidityBackdateSecs ? 0 : issued_secs - kEvmValidityBackdateSecs;
  // The span runs from the backdated start: issue at 1000 s ends at 4540, or at 1300 when the
  // quote expires at 1300.9 s, since the division rounds down.
  a.valid_before = std::min(a.valid_after + kEvmValiditySpanSecs, quote.expires_at_ns / kNsPerSecond);
  return a;
}

rt::awaitable<std::expected<boost::json::value, std::string>> author_opaque_blob_payload(
    std::string_view chain_namespace, const PaymentRequirements& requirements, const SchemeSigner& signer) {
  if (chain_namespace == "solana") {
    auto intent = exact_svm::transfer_intent(requirements);
    if (!intent) co_return std::unexpected(intent.error().message());
    auto signed_tx = co_await signer.sign_svm_transfer(*intent);
    if (!signed_tx) co_return std::unexpected("settlement signer: " + signed_tx.error());
    auto object = exact_svm::payload_object(*signed_tx);
    if (!object) co_return std::unexpected(object.error().message());
    co_return std::move(*object);
  }
  if (chain_namespace == "xrpl") {
    auto intent = exact_xrpl::payment_intent(requirements);
    if (!intent) co_return std::unexpected(intent.error().message());
    auto blob = co_await signer.sign_xrpl_payment(*intent);
    if (!blob) co_return std::unexpected("settlement signer: " + blob.error());
    auto object = exact_xrpl::payload_object(*blob);
    if (!object) co_return std::unexpected(object.error().message());
    co_return std::move(*object);
  }
  co_return std::unexpected(fmt::format("no opaque-blob payload author for namespace `{}`", chain_namespace));
}

// The coroutine can suspend while signing and holds references, so `signers`, `caller` and `quote`
// must live until it finishes.
rt::awaitable<std::expected<X402Carry<PaymentPayload>, std::string>> author_payload(PayloadFlavour flavour,
                                                                                    const SignerMap& signers,
                                                                                    const EntityId& caller,
                                                                                    const PaymentQuote& quote) {
  const PaymentRequirements& r = quote.requirements.view();
  boost::json::value object;
  if (is_mock_network(r.network)) {
    object = boost::json::object{{"mock_authorization", core::to_hex(caller.view())},
                                 {"nonce", mock_nonce(flavour, caller, quote)}};
  } else if (can_settle(signers, r) && r.network.size() >= 7 && r.network.starts_with("eip155:")) {
    const SchemeSigner* signer = signer_for(signers, "eip155");
    if (!signer) co_return std::unexpected(std::string("no eip155 signer configured"));
    // The same authorization is signed and then put into the payload, so the signature covers the
    // fields sent.
    const ExactEvmAuthorization authorization = exact_evm_authorization_for_quote(quote, signer->address());
    auto typed = exact_evm::typed_data(r, authorization);
    if (!typed) co_return std::unexpected(typed.error().message());
    auto signature = co_await signer->sign_typed_data(*typed);
    if (!signature) co_return std::unexpected("settlement signer: " + signature.error());
    object = exact_evm::payload_object(authorization, *signature);
  } else if (const std::string_view ns = network_namespace(r.network);
             can_settle(signers, r) && (ns == "xrpl" || ns == "solana")) {
    const SchemeSigner* signer = signer_for(signers, ns);
    if (!signer) co_return std::unexpected(fmt::format("no {} signer configured", ns));
    auto blob = co_await author_opaque_blob_payload(ns, r, *signer);
    if (!blob) co_return std::unexpected(std::move(blob.error()));
    object = std::move(*blob);
  } else {
    // A network of just "eip155" also ends here, because the EVM branch requires the colon.
    std::string refusal = fmt::format("no payload author for scheme `{}` on `{}`", r.scheme, r.network);
    if (flavour == PayloadFlavour::Caller) refusal += " (fail-closed)";
    co_return std::unexpected(std::move(refusal));
  }
  std::string text = R"({"x402Version":2,"accepted":)";
  r.write(text);
  text += R"(,"payload":)";
  write_sorted(object, text);
  text += '}';
  // A document that does not read back fails only here, when a signature may already have been
  // made.
  auto carry = X402Carry<PaymentPayload>::from_bytes(Bytes(text.begin(), text.end()));
  if (!carry) co_return std::unexpected(carry.error().message());
  co_return std::move(*carry);
}

}  // namespace vyx::payments
