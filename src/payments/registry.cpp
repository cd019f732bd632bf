/*
 * Decides whether payment requirements name a known asset and agree with its recorded facts, and
 * builds the registries those checks run against. A builder sets version, entries and signer and
 * leaves the signature unset; check_requirements then searches the entries in order, and
 * reference() condenses the whole registry to a version and hash by way of to_json(). The second
 * and third builders each start from the result of the one before and must replace its version.
 * Failures come back as a RegistryError whose kind decides which fields are filled and which text
 * message() composes.
 */
#include "payments/registry.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/abort.h"
#include "payments/internal/read.h"

namespace vyx::payments {

namespace bj = boost::json;

std::string RegistryError::message() const {
  switch (kind) {
    case Kind::UnknownAsset:
      return fmt::format("asset `{}` on `{}` is not in registry {} \u2014 unregistered assets are hard-rejected on the money path",
                         asset, network, version);
    case Kind::DecimalsMismatch:
      return fmt::format("decimals mismatch for `{}`: declared {}, registry {} says {} \u2014 present-and-mismatched hard-rejects",
                         entry_id, declared_decimals, version, decimals);
    case Kind::DomainMismatch:
      return fmt::format("EIP-712 domain {} mismatch for `{}`: declared `{}`, registry {} pins `{}` \u2014 the signing domain must be one this registry vouched for",
                         field, entry_id, declared, version, pinned);
    case Kind::Canonicalization: break;
  }
  return "registry canonicalization failed: " + text;
}

bj::value RegistryRef::to_json() const {
  return bj::object{{"version", version}, {"hash", hash}};
}

std::expected<const AssetEntry*, RegistryError> AssetRegistry::check_requirements(
    const PaymentRequirements& r) const {
  // A network that does not parse as a chain id is reported as Canonicalization with its own text,
  // so UnknownAsset is left for well-formed networks without a matching entry.
  if (auto c = ChainId::parse(r.network); !c) {
    RegistryError e{RegistryError::Kind::Canonicalization};
    e.text = X402Error::invalid("PaymentRequirements.network: " + c.error().message()).message();
    return std::unexpected(std::move(e));
  }
  auto it = std::find_if(assets.begin(), assets.end(), [&](const AssetEntry& a) {
    return a.id.chain().text() == r.network && a.x402_asset == r.asset;
  });
  if (it == assets.end()) {
    RegistryError e{RegistryError::Kind::UnknownAsset};
    e.network = r.network;
    e.asset = r.asset;
    e.version = version;
    return std::unexpected(std::move(e));
  }
  // An `extra` that is not an object counts as none: no decimals are compared, and an entry that
  // pins a domain is refused below with `<absent>`.
  const bj::object* extra = r.extra && r.extra->is_object() ? &r.extra->get_object() : nullptr;
  if (extra) {
    // A non-negative integer of either kind (the readers make uint64, values built in code
    // may hold int64).
    std::optional<std::uint64_t> declared;
    if (const auto* d = extra->if_contains("decimals")) {
      if (d->is_uint64()) declared = d->get_uint64();
      if (d->is_int64() && d->get_int64() >= 0) declared = static_cast<std::uint64_t>(d->get_int64());
    }
    if (declared) {
      if (*declared != it->decimals) {
        RegistryError e{RegistryError::Kind::DecimalsMismatch};
        e.entry_id = it->id.text();
        e.version = version;
        // The field is eight bits wide, so the value is clamped before the cast: a declared 262 is
        // reported as 255, where a bare cast would give 6 and the message would show two equal
        // numbers for a 6-decimal asset.
        e.declared_decimals = static_cast<std::uint8_t>(std::min<std::uint64_t>(*declared, 255));
        e.decimals = it->decimals;
        return std::unexpected(std::move(e));
      }
    }
  }
  const std::pair<std::string_view, const std::optional<std::string>*> pins[] = {
      {"name", &it->eip712_name}, {"version", &it->eip712_version}};
  for (const auto& [field, pinned] : pins) {
    if (!*pinned) continue;
    std::optional<std::string> declared;
    if (extra) {
      if (const auto* v = extra->if_contains(field); v && v->is_string()) declared = std::string(v->get_string());
    }
    // An empty optional is unequal to any string, so a missing or non-string field fails like a
    // wrong one. Unlike decimals, a pinned domain field must therefore be present.
    if (declared != **pinned) {
      RegistryError e{RegistryError::Kind::DomainMismatch};
      e.field = field;
      e.entry_id = it->id.text();
      e.declared = declared.value_or("<absent>");
      e.pinned = **pinned;
      e.version = version;
      return std::unexpected(std::move(e));
    }
  }
  // Points into `assets`, so it holds only while this registry lives and its vector is not
  // modified.
  return &*it;
}

bj::value AssetRegistry::to_json() const {
  bj::array list;
  for (const auto& a : assets) {
    bj::object o{{"id", a.id.text()}, {"x402_asset", a.x402_asset}, {"decimals", std::uint64_t{a.decimals}},
                 {"symbol", a.symbol}};
    // Unset optional members are left out, not written as null, so setting one later changes the
    // text that reference() hashes.
    if (a.display_name) o["display_name"] = *a.display_name;
    if (a.equivalence_class) o["equivalence_class"] = *a.equivalence_class;
    if (a.eip712_name) o["eip712_name"] = *a.eip712_name;
    if (a.eip712_version) o["eip712_version"] = *a.eip712_version;
    list.push_back(std::move(o));
  }
  bj::object o{{"version", version}, {"assets", std::move(list)}, {"signer", signer.to_hex()}};
  if (signature) o["signature"] = signature_hex(*signature);
  internal::put_extras(o, extra);
  return o;
}

std::expected<RegistryRef, RegistryError> AssetRegistry::reference() const {
  auto bytes = canonical_text(to_json());
  if (!bytes) {
    RegistryError e{RegistryError::Kind::Canonicalization};
    e.text = bytes.error().message();
    return std::unexpected(std::move(e));
  }
  return RegistryRef{version, blake3_hex(as_bytes(*bytes))};
}

namespace registry {

namespace {

// The builders return a plain registry with no way to report an error, so a built-in id that does
// not parse ends in core::fatal, with `what` naming the broken assumption.
AssetId builtin_id(std::string_view text, std::string_view what) {
  auto id = AssetId::parse(text);
  if (!id) core::fatal(fmt::format("internal error: {}", what));
  return std::move(*id);
}

AssetEntry usdc(std::string_view id, std::string_view what, std::string_view asset, std::string_view label,
                bool evm) {
  AssetEntry e{builtin_id(id, what), std::string(asset), "USDC", std::string(label)};
  if (evm) {
    e.eip712_name = "USDC";
    e.eip712_version = "2";
  }
  // The initializer above stops at display_name and leaves decimals at 0, which would make
  // check_requirements refuse a correctly declared 6.
  e.decimals = 6;
  return e;
}

constexpr std::array<std::string_view, 7> kEvmTestNetworks = {"5",      "17000",    "80002",   "84532",
                                                              "421614", "11155111", "11155420"};

bool is_test_network(const ChainId& chain) {
  if (chain.chain_namespace() == "mock") return true;
  // References are compared as whole strings, so `84532` counts as a test network while `8453`
  // does not. A new EVM test network has to be added to the list, or production_registry_v1 keeps
  // its assets.
  return chain.chain_namespace() == "eip155" &&
         std::find(kEvmTestNetworks.begin(), kEvmTestNetworks.end(), chain.reference()) != kEvmTestNetworks.end();
}

}  // namespace

AssetRegistry default_mock_registry(const EntityId& signer) {
  AssetRegistry r;
  r.version = "vyx-default-0";
  AssetEntry mock{builtin_id("mock:vyx/token:musd", "static mock asset id is valid CAIP-19"), "musd", "MUSD",
                  "Mock USD (test asset, no value)"};
  mock.decimals = 6;
  r.assets.push_back(std::move(mock));
  r.signer = signer;
  return r;
}

AssetRegistry default_registry_v1(const EntityId& signer) {
  AssetRegistry r = default_mock_registry(signer);
  r.version = "vyx-default-1";
  r.assets.push_back(usdc("eip155:84532/erc20:0x036CbD53842c5426634e7929541eC2318f3dCF7e",
                          "static base-sepolia USDC id is valid CAIP-19", "0x036CbD53842c5426634e7929541eC2318f3dCF7e",
                          "USDC (Base Sepolia testnet)", true));
  r.assets.push_back(usdc("eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
                          "static base USDC id is valid CAIP-19", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
                          "USDC (Base)", true));
  r.assets.push_back(usdc("solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
                          "static solana USDC id is valid CAIP-19", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
                          "USDC (Solana SPL)", false));
  AssetEntry xrp{builtin_id("xrpl:0/slip44:144", "static xrpl XRP id is valid CAIP-19"), "XRP", "XRP",
                 "XRP (XRP Ledger)"};
  xrp.decimals = 6;
  r.assets.push_back(std::move(xrp));
  return r;
}

AssetRegistry production_registry_v1(const EntityId& signer) {
  AssetRegistry r = default_registry_v1(signer);
  r.version = "vyx-production-1";
  // Production is the default list minus test networks, not a list of its own: an asset added to
  // default_registry_v1 also lands here unless is_test_network recognises its chain.
  std::erase_if(r.assets, [](const AssetEntry& a) { return is_test_network(a.id.chain()); });
  return r;
}

}  // namespace registry

}  // namespace vyx::payments
