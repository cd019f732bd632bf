#pragma once

// The content hash of the blob store: unkeyed BLAKE3-256 of the exact bytes.

#include "core/bytes.h"
#include "crypto/blake3.h"
#include "storage/blob/error.h"

namespace vyx::blob {

inline Hash32 blake3_digest(ByteView bytes) { return crypto::blake3(bytes); }

}  // namespace vyx::blob
