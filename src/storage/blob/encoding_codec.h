#pragma once

// The compact form of an Encoding, one layout for references and tree nodes alike: the
// variant index (0 Replicated, 1 ReedSolomon), then for ReedSolomon k and m as one byte each.

#include <cstdint>

#include "core/codec.h"
#include "storage/blob/blob_ref.h"

namespace vyx::blob::detail {

inline void write_encoding(core::Writer& w, const Encoding& e) {
  w.write_variant(static_cast<std::uint32_t>(e.kind));
  if (e.is_reed_solomon()) {
    w.write_u8(e.k);
    w.write_u8(e.m);
  }
}

inline core::Reader::Result<Encoding> read_encoding(core::Reader& r) {
  auto idx = r.read_variant(2);
  if (!idx) return std::unexpected(idx.error());
  if (*idx == 0) return Encoding::replicated();
  auto k = r.read_u8();
  if (!k) return std::unexpected(k.error());
  auto m = r.read_u8();
  if (!m) return std::unexpected(m.error());
  return Encoding::reed_solomon(*k, *m);
}

}  // namespace vyx::blob::detail
