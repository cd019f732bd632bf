// The provider's signed receipt for one settled, served payment. Its two ids tie it to the
// payment it records: the idempotency key derives from the scope (payer, payee, capability,
// quote) and the billing event id from the key, and every reader re-derives both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_record.h"
#include "payments/canonical.h"
#include "payments/units.h"

namespace vyx::payments {

inline constexpr std::string_view kBillingEventTag = "vyx.billing.event@1";
inline constexpr std::string_view kIdempotencyDomain = "vyx.payments.idempotency@1";
inline constexpr std::string_view kBillingEventIdDomain = "vyx.billing.event_id@1";

struct IdempotencyScope {
  EntityId payer;
  EntityId payee;
  std::string capability;
  std::string quote_id;
  std::string key() const;
};

// BLAKE3 of the domain followed by the key's text (no length prefix).
std::string billing_event_id_for(std::string_view idempotency_key);

class BillingEvent {
 public:
  std::string object{kBillingEventTag};
  std::string billing_event_id;
  std::string idempotency_key;
  std::string capability;
  std::optional<std::string> invocation_id;
  std::string quote_id;
  std::optional<std::string> transaction;
  std::optional<std::string> verification_ref;
  EntityId payer;
  EntityId payee;
  std::string network;
  std::string asset;
  AtomicAmount amount;
  std::uint64_t occurred_at_ns = 0;
  std::optional<Signature> sig;
  Extras extra;

  friend bool operator==(const BillingEvent&, const BillingEvent&) = default;

  // Parses, checks the tag, both derived ids and the payee's signature.
  static EnvelopeResult<BillingEvent> from_json_bytes(ByteView bytes);

  boost::json::value to_json() const;
  // Compact, members in declared order, extras last (how one event is handed out as text).
  std::string to_plain_json() const;

  const EntityId& signer_id() const noexcept { return payee; }
  std::optional<Signature>& signature() noexcept { return sig; }
  const std::optional<Signature>& signature() const noexcept { return sig; }
};

// Reads one event as written (no id or signature check: from_json_bytes does those).
core::json::Result<BillingEvent> read_billing_event(core::json::Value v);

}  // namespace vyx::payments
