#include "mesh/node/rpc/rpc_tables.h"

namespace vyx::mesh::node::rpc_tables {

RpcTables::RpcTables(std::shared_ptr<rt::WatchSender<std::uint64_t>> local_services_changed)
    : tool_metadata(std::make_shared<rpc::ToolMetadataRegistry>(
          rpc::ToolMetadataRegistry::with_change_signal(std::move(local_services_changed)))) {}

}  // namespace vyx::mesh::node::rpc_tables
