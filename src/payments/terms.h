// How a provider announces, before any call, what one capability costs: the x402 requirements
// it accepts (each kept as its exact bytes: quote templates and quotes must reproduce them)
// under a named registry revision. Unsigned; exchanged as its canonical text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "payments/canonical.h"
#include "payments/registry.h"
#include "payments/x402.h"

namespace vyx::payments {

inline constexpr std::string_view kTermsTag = "vyx.pricing.terms@1";

class PricingTerms {
 public:
  std::string object{kTermsTag};
  EntityId provider;
  std::string capability;
  std::vector<RequirementsCarry> accepts;
  RegistryRef asset_registry;
  Extras extra;

  // Every member required, then the tag, then a non-empty accepts.
  static EnvelopeResult<PricingTerms> read(std::string_view text);
  boost::json::value to_json() const;
};

// The provider's configured requirements (a JSON array text), each authored into its exact
// bytes; the error texts are the ones the Python front end raises.
std::expected<std::vector<RequirementsCarry>, std::string> parse_requirements(std::string_view requirements_json);

// The canonical terms text for `provider` and `capability`, every entry checked against the
// production ("vyx-production-1") or default ("vyx-default-1") registry built for `provider`.
std::expected<std::string, std::string> author_pricing_terms(const EntityId& provider, std::string_view capability,
                                                             std::string_view requirements_json,
                                                             bool production_registry);

}  // namespace vyx::payments
