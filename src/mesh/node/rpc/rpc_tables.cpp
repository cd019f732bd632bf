/*
 * Builds the tables in declaration order: call_deadlines is handed pending, which its default
 * initialiser has already filled only because the struct declares pending before call_deadlines.
 */
#include "mesh/node/rpc/rpc_tables.h"

namespace vyx::mesh::node::rpc_tables {

RpcTables::RpcTables(std::shared_ptr<rt::WatchSender<std::uint64_t>> local_services_changed,
                     const rt::TaskGroup& node_tasks)
    : tool_metadata(std::make_shared<rpc::ToolMetadataRegistry>(
          rpc::ToolMetadataRegistry::with_change_signal(std::move(local_services_changed)))),
      call_deadlines(std::make_shared<rpc_client::CallDeadlines>(node_tasks.runtime().executor(), pending)),
      tasks(node_tasks.child()) {}

}  // namespace vyx::mesh::node::rpc_tables
