/*
 * Converts pricing terms to JSON and back, and builds a new terms text from a provider's
 * configuration. Authoring parses the requirements, checks each one against a registry built for
 * the provider, and only then fills a PricingTerms and returns its canonical text. Reading settles
 * the structure first and checks the values afterwards. A failing step returns its error through
 * std::expected at once, so a caller gets a whole result or one error, not a partial list. Both
 * directions refuse an empty accepts.
 */
#include "payments/terms.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "payments/internal/record.h"
#include "payments/internal/x402_read.h"

namespace vyx::payments {

namespace bj = boost::json;
using namespace internal;

bj::value PricingTerms::to_json() const {
  bj::object o;
  o["object"] = object;
  o["provider"] = provider.to_hex();
  o["capability"] = capability;
  bj::array list;
  // Each entry goes out as one base64 string rather than nested JSON, so writing the document
  // cannot reorder or reformat the requirement inside it.
  for (const auto& a : accepts) list.emplace_back(carry_to_base64(a));
  o["accepts"] = std::move(list);
  o["asset_registry"] = asset_registry.to_json();
  put_extras(o, extra);
  return o;
}

EnvelopeResult<PricingTerms> PricingTerms::read(std::string_view text) {
  auto terms = read_record<PricingTerms>(as_bytes(text), [](cj::Value v) -> cj::Result<PricingTerms> {
    if (auto r = require_object(v, "PricingTerms"); !r) return std::unexpected(std::move(r.error()));
    PricingTerms t;
    auto done = cj::RecordReader::for_struct(v, "PricingTerms")
                    .required("object", t.object)
                    .required("provider", t.provider, read_entity)
                    .required("capability", t.capability)
                    .required("accepts", t.accepts,
                              [](cj::Value a) -> cj::Result<std::vector<RequirementsCarry>> {
                                if (!a.is_array()) return std::unexpected(cj::invalid_type(a, "a sequence"));
                                std::vector<RequirementsCarry> out;
                                // One unreadable entry fails the whole document, and the order of
                                // the array is kept.
                                for (cj::Value e : a.elements()) {
                                  auto c = read_carry_field(e);
                                  if (!c) return std::unexpected(std::move(c.error()));
                                  out.push_back(std::move(*c));
                                }
                                return out;
                              })
                    .required("asset_registry", t.asset_registry, read_registry_ref)
                    .finish();
    if (!done) return std::unexpected(std::move(done.error()));
    // These are the five names the reader above takes and to_json writes; the lists have to change
    // together when a member is added.
    auto extra = read_extras(v, {"object", "provider", "capability", "accepts", "asset_registry"});
    if (!extra) return std::unexpected(std::move(extra.error()));
    t.extra = std::move(*extra);
    return t;
  });
  if (!terms) return terms;
  // Runs only once the structure is sound: a text with a wrong tag and no provider is reported for
  // the missing member, not as a tag mismatch.
  if (auto tag = ensure_tag(kTermsTag, terms->object); !tag) {
    return std::unexpected(EnvelopeError::tag_mismatch(std::move(tag.error())));
  }
  if (terms->accepts.empty()) {
    return std::unexpected(EnvelopeError::field_invalid("vyx.pricing.terms@1 with an empty accepts[] prices nothing"));
  }
  return terms;
}

std::expected<std::vector<RequirementsCarry>, std::string> parse_requirements(std::string_view requirements_json) {
  auto list = read_requirements_list(requirements_json);
  if (!list) {
    return std::unexpected("requirements_json must be a JSON array of x402 PaymentRequirements objects: " +
                           list.error());
  }
  if (list->empty()) {
    return std::unexpected(std::string("at least one payment requirement is required \u2014 an empty accepts[] prices nothing"));
  }
  std::vector<RequirementsCarry> out;
  out.reserve(list->size());
  // Stops at the first requirement that cannot be authored and drops the entries already built.
  for (const auto& r : *list) {
    auto carry = RequirementsCarry::author(r);
    if (!carry) return std::unexpected("author payment requirement: " + carry.error().message());
    out.push_back(std::move(*carry));
  }
  return out;
}

std::expected<std::string, std::string> author_pricing_terms(const EntityId& provider, std::string_view capability,
                                                             std::string_view requirements_json,
                                                             bool production_registry) {
  auto accepts = parse_requirements(requirements_json);
  if (!accepts) return std::unexpected(std::move(accepts.error()));
  // The same registry object serves the checks and the reference below, so the terms name exactly
  // the registry their entries were checked against.
  const AssetRegistry reg =
      production_registry ? registry::production_registry_v1(provider) : registry::default_registry_v1(provider);
  for (const auto& a : *accepts) {
    if (auto ok = reg.check_requirements(a.view()); !ok) {
      return std::unexpected("payment requirement is not in the selected registry: " + ok.error().message());
    }
  }
  auto ref = reg.reference();
  if (!ref) return std::unexpected("registry reference: " + ref.error().message());
  // The tag is already in place from the member's default value, which is what read compares
  // against.
  PricingTerms terms;
  terms.provider = provider;
  terms.capability = std::string(capability);
  terms.accepts = std::move(*accepts);
  terms.asset_registry = std::move(*ref);
  auto text = canonical_bytes(terms);
  if (!text) return std::unexpected("canonicalize terms: " + text.error().message());
  return std::move(*text);
}

}  // namespace vyx::payments
