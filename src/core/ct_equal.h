#pragma once

#include "core/bytes.h"

namespace vyx::core {

// Compares two byte strings in time that depends only on their lengths, never on where they
// differ: the comparison for MACs, tokens and identifiers that gate access. Inputs of unequal
// length are unequal (lengths are not secret).
bool ct_equal(ByteView a, ByteView b) noexcept;

}  // namespace vyx::core
