// What the invoking side presents with a paid call: the quote and, when the payer can sign,
// its signature binding the quote to this one tool invocation. The caller flow yields it, the
// MCP gateway sends it as the "vyx-payment-quote" and "vyx-payment-quote-sig" call headers,
// and the provider's gate redeems it.
#pragma once

#include <optional>
#include <string>

#include "mesh/identity/entity_id.h"

namespace vyx::payments {

using mesh::identity::Signature;

struct PaymentProof {
  std::string quote_id;
  std::optional<Signature> invocation_binding;
};

}  // namespace vyx::payments
