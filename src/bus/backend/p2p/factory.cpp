/*
 * Wraps VyxAdapter::create in the factory signature of the bus, handing on either the adapter or
 * its error.
 */
#include "bus/adapter/vyx_config.h"
#include "bus/backend/p2p/adapter.h"

namespace vyx::bus::backend::p2p {

bus::AdapterFactory vyx_adapter_factory() {
  return [](const bus::AdapterConfig& choice) -> std::expected<std::unique_ptr<bus::Adapter>, bus::AdapterError> {
    const bus::VyxAdapterConfig* config = choice.vyx_config();
    // A choice without a point-to-point record ends here as a fatal error, before the pointer is
    // dereferenced.
    if (!config) return std::unexpected(bus::AdapterError::fatal("the point-to-point adapter is not available"));
    auto adapter = VyxAdapter::create(*config);
    if (!adapter) return std::unexpected(std::move(adapter.error()));
    return std::unique_ptr<bus::Adapter>(std::move(*adapter));
  };
}

}  // namespace vyx::bus::backend::p2p
