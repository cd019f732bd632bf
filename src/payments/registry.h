// The assets the payment code is willing to quote, pay or accept, with the facts a payment
// must agree with (decimals; for EVM tokens the EIP-712 domain). Registries are built in code;
// a RegistryRef pins one revision by version and content hash.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "payments/canonical.h"
#include "payments/units.h"
#include "payments/x402.h"

namespace vyx::payments {

struct AssetEntry {
  AssetId id;
  std::string x402_asset;  // the requirements' "asset" spelling of it
  std::string symbol;
  std::optional<std::string> display_name;
  std::optional<std::string> equivalence_class;
  std::optional<std::string> eip712_name;
  std::optional<std::string> eip712_version;
  std::uint8_t decimals = 0;
};

// {"version", "hash"}: the revision a quote or pricing terms were made under.
struct RegistryRef {
  std::string version;
  std::string hash;  // BLAKE3 of the registry's canonical JSON, 64 lowercase hex digits
  boost::json::value to_json() const;
  friend bool operator==(const RegistryRef&, const RegistryRef&) = default;
};

struct RegistryError {
  enum class Kind : std::uint8_t { UnknownAsset, DecimalsMismatch, DomainMismatch, Canonicalization };
  Kind kind = Kind::UnknownAsset;
  std::string network;   // UnknownAsset
  std::string asset;     // UnknownAsset
  std::string entry_id;  // DecimalsMismatch, DomainMismatch
  std::string version;   // the registry's
  std::uint8_t declared_decimals = 0, decimals = 0;
  std::string field, declared, pinned;  // DomainMismatch
  std::string text;                     // Canonicalization

  std::string message() const;
};

class AssetRegistry {
 public:
  std::string version;
  std::vector<AssetEntry> assets;
  EntityId signer;
  std::optional<Signature> signature;
  Extras extra;

  // The first entry on the requirements' network whose x402 spelling is its asset (byte for
  // byte), after which declared decimals and the EIP-712 domain must agree with it.
  std::expected<const AssetEntry*, RegistryError> check_requirements(const PaymentRequirements& r) const;
  std::expected<RegistryRef, RegistryError> reference() const;
  boost::json::value to_json() const;
};

namespace registry {

// "vyx-default-0": the mock asset alone.
AssetRegistry default_mock_registry(const EntityId& signer);
// "vyx-default-1": mock, Base Sepolia USDC, Base USDC, Solana USDC, XRP.
AssetRegistry default_registry_v1(const EntityId& signer);
// "vyx-production-1": the default one without mock and EVM test networks.
AssetRegistry production_registry_v1(const EntityId& signer);

}  // namespace registry

}  // namespace vyx::payments
