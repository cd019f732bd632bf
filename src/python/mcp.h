// The MCP tool adapter from Python: VyxMesh.publish_tools (the host program's own tools as mesh
// capabilities, answered by a Python coroutine function), its LocalPublicationHandle, and the
// module functions lower_mcp_tool and classify_mcp_server. publish_tools_configured is the one
// body of every Python publishing method; mesh.cpp lists publish_tools in VyxMesh's table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/rt/guarded_runtime.h"
#include "mcp/invoke.h"
#include "python/rpc.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::python::mcp_py {

// One published entry: name, description (None: absent), input schema as JSON text.
struct ToolEntry {
  std::string name;
  std::optional<std::string> description;
  std::string input_schema;
};

// The ToolInvoker of tools published from Python: each call awaits `callback(name, args_json)`
// on the dispatcher loop; a str is the tool's text, a (str, bool) pair the text and error flag.
class PyToolInvoker final : public mcp::ToolInvoker {
 public:
  explicit PyToolInvoker(rpc::SharedRef callback) : callback_(std::move(callback)) {}
  rt::awaitable<std::expected<mcp::CallToolResult, mcp::McpError>> call_tool(std::string name,
                                                                             boost::json::value arguments) override;
  bool start_tool(const std::string& name, const boost::json::value& arguments, mcp::ToolDone done,
                  const mesh::rpc::RpcCancellationToken& cancel) override;

 private:
  rpc::SharedRef callback_;
};

// Called with the interpreter lock held; a new LocalPublicationHandle, or nullptr with
// ValueError (a schema that is not JSON) or RuntimeError ("publish_tools failed: ...") raised.
// Every publication on a node joins that node's one publisher state. `while_serving`, when
// given, is kept by the handle and dropped right after the tools stop (stop, withdraw, the
// handle's release), or at once when nothing was published.
PyObject* publish_tools_configured(std::shared_ptr<mesh::node::MeshNode> node,
                                   std::shared_ptr<rt::GuardedRuntime> runtime, std::vector<ToolEntry> entries,
                                   rpc::SharedRef callback, std::string version, std::optional<std::uint64_t> owner_origin,
                                   bool allow_any_caller, std::map<std::string, std::string> pricing,
                                   std::shared_ptr<mcp::PaymentAdmission> payment_admission,
                                   std::shared_ptr<void> while_serving = nullptr);

// The `tools` argument: a list of (str, str | None, str) triples; nullopt with TypeError naming
// `param` raised.
std::optional<std::vector<ToolEntry>> read_tool_entries(PyObject* arg, const char* param);

PyTypeObject* local_publication_handle_type();

PyObject* publish_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kPublishToolsDoc;

extern PyMethodDef lower_mcp_tool_def;
extern PyMethodDef classify_mcp_server_def;

}  // namespace vyx::python::mcp_py
