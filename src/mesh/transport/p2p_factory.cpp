/*
 * Hands the bus a callback that creates a VyxAdapter from a config and returns it as an owned
 * bus::Adapter, or passes the creation error on.
 */
#include "bus/event_bus.h"
#include "mesh/transport/p2p_adapter.h"

namespace vyx::mesh::transport {

void install_vyx_adapter_factory() {
  bus::set_vyx_adapter_factory(
      [](const bus::VyxAdapterConfig& config) -> std::expected<std::unique_ptr<bus::Adapter>, bus::AdapterError> {
        auto adapter = VyxAdapter::create(config);
        if (!adapter) return std::unexpected(std::move(adapter.error()));
        return std::unique_ptr<bus::Adapter>(std::move(*adapter));
      });
}

}  // namespace vyx::mesh::transport
