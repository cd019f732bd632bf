// VyxMesh.watch_tools and its AsyncToolWatchIter: the live iterator (live_iter.h) over the
// node's tool watch, whose every step resolves to the compact JSON text of one change of the
// tool list the capability fold sees.
#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <string>

#include "mesh/node/mesh_node.h"
#include "python/areas.h"
#include "python/binding.h"
#include "python/live_iter_types.h"
#include "python/mesh_handle.h"

namespace vyx::python {

namespace {

namespace discovery = mesh::node::discovery;
namespace rpc = mesh::rpc;

// The stream is the whole watch: releasing it stops the watcher task and drops its queue.
struct ToolPull {
  using Stream = discovery::ToolWatch;
  using Item = rpc::ToolListChange;
  static rt::awaitable<live::Outcome<Item>> pull(Stream& watch) {
    auto change = co_await watch.changes.next();
    if (!change) co_return live::Outcome<Item>::end();
    co_return live::Outcome<Item>::of(std::move(*change));
  }
};

// {"descriptor":{...},"prev_node_count":N,"type":"..."}: keys in order at every level, no
// whitespace; "prev_node_count" only for a count change.
std::string change_json(const rpc::ToolListChange& change) {
  std::string out = "{\"descriptor\":" + rpc::to_json_text(change.tool);
  if (change.kind == rpc::ToolListChange::Kind::NodeCountChanged) {
    out += fmt::format(",\"prev_node_count\":{}", change.prev_node_count);
  }
  out += fmt::format(",\"type\":\"{}\"}}", rpc::kind_text(change.kind));
  return out;
}

struct ToolTraits {
  using Pull = ToolPull;
  static Ref to_python(rpc::ToolListChange&& change) { return new_str(change_json(change)); }
  // The watch carries no error items.
  static void raise_error(const std::string& text) { raise(PyExc_ValueError, "watch_tools serialize failed: " + text); }
  static constexpr const char* kAsyncName = "_vyx.AsyncToolWatchIter";
  static constexpr const char* kAsyncDoc =
      "Async iterator over the live watch_tools stream. Each yield is the JSON text of one\n"
      "ToolListChange: {\"descriptor\": {...}, \"type\": \"added\" | \"removed\" |\n"
      "\"node_count_changed\"}, with \"prev_node_count\" for a count change. Tools present when\n"
      "the watch began are not reported. close() or await aclose() ends it.";
  static constexpr const char* kAsyncCloseDoc =
      "close($self)\n--\n\nStop the iterator. Idempotent; every later __anext__ raises StopAsyncIteration.";
  static constexpr const char* kAcloseDoc =
      "aclose($self)\n--\n\nThe awaitable alias of close(), for `await it.aclose()`; closes at call time.";
  // Never registered: the watch has no blocking form.
  static constexpr const char* kSyncName = "builtins._ToolWatchIter";
  static constexpr const char* kSyncDoc = nullptr;
  static constexpr const char* kSyncCloseDoc = nullptr;
};
using ToolTypes = live::IterTypes<ToolTraits>;

// Intervals this long never come round; a timer of them would overflow the clock.
constexpr std::uint64_t kLongestInterval_ms = std::uint64_t{1} << 40;  // about 35 years

constexpr const char* kWatchParams[] = {"interval_ms"};
constexpr Signature kWatchSignature{"VyxMesh.watch_tools", kWatchParams, 0};

}  // namespace

PyObject* mesh_watch_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {nullptr};
  if (!bind_arguments(kWatchSignature, args, nargs, kwnames, a)) return nullptr;
  std::optional<mesh::node::Duration> interval;
  if (given(a[0])) {
    auto ms = to_int<std::uint64_t>(a[0]);
    if (!ms) {
      raise_noted(ms.error(), "interval_ms");
      return nullptr;
    }
    if (*ms > 0 && *ms <= kLongestInterval_ms) interval = std::chrono::milliseconds(*ms);
  }
  auto node = mesh_node_of(self);
  if (!node) {
    raise(PyExc_RuntimeError, "MeshNode has been shut down");
    return nullptr;
  }
  // The baseline is taken here, so a tool that appears after this returns is reported.
  return ToolTypes::make_async(node->watch_tools(std::nullopt, interval)).release();
}

const char* const kWatchToolsDoc =
    "watch_tools($self, interval_ms=None)\n--\n\n"
    "Follow the mesh's tool list as this node's capability fold sees it: returns an\n"
    "AsyncToolWatchIter (not an awaitable) for `async for`, each item the JSON text of one\n"
    "change. Changes are pushed when the fold changes; interval_ms is a ceiling on the time\n"
    "between re-comparisons, not a polling period: None or 0 is purely event-driven, a\n"
    "positive value adds a re-comparison at least that often as a safeguard. At most 256\n"
    "changes wait for a slow reader; then the watcher waits too, and none is dropped.";

PyTypeObject* async_tool_watch_iter_type() { return ToolTypes::async_type(); }

}  // namespace vyx::python
