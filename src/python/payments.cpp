// Pricing-terms authoring: build_pricing_terms writes the canonical "vyx.pricing.terms@1"
// document for any provider id without standing a provider up. Pure computation on the calling
// thread with the interpreter lock held; every refusal is a ValueError with a fixed text.
#include <fmt/format.h>

#include <string>

#include "payments/terms.h"
#include "python/areas.h"
#include "python/binding.h"

namespace vyx::python {

inline namespace payments_local {
namespace {

PyObject* build_pricing_terms(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"provider_entity_id", "capability", "requirements_json",
                                            "production_registry"};
  static constexpr Signature sig{"build_pricing_terms", kParams, 3};
  PyObject* a[4] = {};
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  auto id = bytes_like(a[0], [](PyObject* o) {
    return ConversionError(PyExc_TypeError,
                           fmt::format("'{}' object cannot be converted to 'PyBytes'", type_name(o)));
  });
  if (!id) {
    raise_named(id.error(), kParams[0]);
    return nullptr;
  }
  auto capability = to_str(a[1]);
  if (!capability) {
    raise_named(capability.error(), kParams[1]);
    return nullptr;
  }
  auto requirements = to_str(a[2]);
  if (!requirements) {
    raise_named(requirements.error(), kParams[2]);
    return nullptr;
  }
  bool production = false;
  if (a[3] != nullptr) {
    auto flag = to_bool(a[3]);
    if (!flag) {
      raise_named(flag.error(), kParams[3]);
      return nullptr;
    }
    production = *flag;
  }
  if (id->size() != payments::EntityId::kSize) {
    raise(PyExc_ValueError, fmt::format("provider_entity_id must be 32 bytes (got {})", id->size()));
    return nullptr;
  }
  const payments::EntityId provider(std::span<const std::uint8_t, payments::EntityId::kSize>(id->data(), payments::EntityId::kSize));
  auto terms = payments::author_pricing_terms(provider, *capability, *requirements, production);
  if (!terms) {
    raise(PyExc_ValueError, terms.error());
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(terms->data(), static_cast<Py_ssize_t>(terms->size()));
}

}  // namespace
}  // namespace payments_local

PyMethodDef build_pricing_terms_def = {
    "build_pricing_terms", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_pricing_terms)),
    METH_FASTCALL | METH_KEYWORDS,
    "build_pricing_terms(provider_entity_id, capability, requirements_json, production_registry=False)\n--\n\n"
    "The canonical \"vyx.pricing.terms@1\" text announcing what `capability` of the provider\n"
    "(`provider_entity_id`: its 32-byte entity id) accepts: every x402 payment requirement of the\n"
    "JSON array `requirements_json`, each authored into its exact bytes and checked against the\n"
    "asset registry \"vyx-production-1\" (`production_registry` True) or \"vyx-default-1\".\n"
    "Byte-identical for identical arguments; unsigned.\n"
    "\n"
    "Raises ValueError for an id that is not 32 bytes, malformed requirements JSON, an empty\n"
    "list, a requirement that fails its own rules, or one the registry refuses."};

}  // namespace vyx::python
