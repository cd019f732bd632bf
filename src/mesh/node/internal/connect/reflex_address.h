// Reflexive addresses as the capability model carries them, and the transport's socket
// addresses, converted both ways.
#pragma once

#include <optional>

#include "mesh/capability/reflex_address.h"
#include "transport/address.h"

namespace vyx::mesh::node::connect {

transport::SocketAddress to_socket_address(const capability::ReflexAddress& reflex) noexcept;
// Nothing for an address of neither family (the unspecified socket address).
std::optional<capability::ReflexAddress> to_reflex_address(const transport::SocketAddress& address) noexcept;

}  // namespace vyx::mesh::node::connect
