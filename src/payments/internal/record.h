#pragma once

#include <boost/json/object.hpp>

#include "payments/internal/read.h"
#include "payments/registry.h"

namespace vyx::payments::internal {

// Parses `bytes` as one record text and reads it with `reader` (Value -> cj::Result<T>); any
// failure is EnvelopeError::Canonicalize with the reader's message and position.
template <class T, class F>
EnvelopeResult<T> read_record(ByteView bytes, F&& reader) {
  auto doc = cj::Document::parse(as_text(bytes), parse_options());
  if (!doc) return std::unexpected(EnvelopeError::canonicalize(doc.error().to_string()));
  cj::Result<T> r = reader(doc->root());
  if (!r) return std::unexpected(EnvelopeError::canonicalize(r.error().to_string()));
  return std::move(*r);
}

cj::Result<RegistryRef> read_registry_ref(cj::Value v);

inline void put_signature(boost::json::object& o, const std::optional<Signature>& s) {
  if (s) o["signature"] = signature_hex(*s);
}

}  // namespace vyx::payments::internal
