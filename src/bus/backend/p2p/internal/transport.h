#pragma once

// The back end is built from the mesh transport's pieces and names them unqualified.

#include "transport/shared_bytes.h"

namespace vyx::bus::backend::p2p {

using namespace vyx::transport;
// The transport's byte buffer: the bus has its own of the same name.
using vyx::transport::SharedBytes;

}  // namespace vyx::bus::backend::p2p
