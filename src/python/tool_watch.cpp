/*
 * Turns a node's tool watch into a Python asynchronous iterator of JSON strings.
 * make_tool_watch_iter moves the watch into a WatchStream, and live::IterTypes drives that stream
 * through ToolWatchTraits. For each step, pull awaits the next change and to_python renders it
 * with tool_change_json. Destroying the stream stops the watch.
 */
#include "python/tool_watch.h"

#include "core/format.h"
#include "python/live_iter_types.h"

namespace vyx::python {

inline namespace tool_watch_local {
namespace {

// The watch and its stop travel together: the stop is raised when the iterator lets go of
// the watch, so the watcher ends even when no change ever comes again.
struct WatchStream {
  mesh::node::discovery::ToolWatch watch;
  WatchStream(mesh::node::discovery::ToolWatch w) : watch(std::move(w)) {}
  WatchStream(WatchStream&&) noexcept = default;
  WatchStream& operator=(WatchStream&&) noexcept = default;
  ~WatchStream() {
    // Moved-from streams are destroyed too, such as the temporary in make_tool_watch_iter, so
    // stop() is called only where a watcher is present.
    if (watch.watcher) watch.stop();
  }
};

struct ToolWatchPull {
  using Stream = WatchStream;
  using Item = mesh::rpc::ToolListChange;
  // The coroutine keeps a reference to the stream while suspended, so the stream must outlive the
  // pull. An empty result from next() means the changes have ended, not that an error occurred.
  static rt::awaitable<live::Outcome<Item>> pull(Stream& s) {
    auto change = co_await s.watch.changes.next();
    if (!change) co_return live::Outcome<Item>::end();
    co_return live::Outcome<Item>::of(std::move(*change));
  }
};

struct ToolWatchTraits {
  using Pull = ToolWatchPull;
  static Ref to_python(mesh::rpc::ToolListChange&& change) { return new_str(tool_change_json(change)); }
  static void raise_error(const std::string& text) { raise(PyExc_ValueError, "watch_tools serialize failed: " + text); }
  // The blocking form is never handed out; only the asynchronous class is registered.
  static constexpr const char* kSyncName = "_vyx.ToolWatchIter";
  static constexpr const char* kSyncDoc = "";
  static constexpr const char* kSyncCloseDoc = "close($self)\n--\n\n";
  static constexpr const char* kAsyncName = "_vyx.AsyncToolWatchIter";
  static constexpr const char* kAsyncDoc =
      "Async iterator over the live watch_tools stream of a VyxMesh: every yield is the JSON text of one\n"
      "ToolListChange, {\"descriptor\": {...}, \"prev_node_count\": n (node count changes only),\n"
      "\"type\": \"added\" | \"removed\" | \"node_count_changed\"}. Tools present when the watch started\n"
      "are not reported. The end raises StopAsyncIteration.";
  static constexpr const char* kAsyncCloseDoc =
      "close($self)\n--\n\nStop the iterator. Idempotent; every later __anext__ raises StopAsyncIteration.";
  static constexpr const char* kAcloseDoc = "aclose($self)\n--\n\nThe awaitable alias of close().";
};
using ToolWatchTypes = live::IterTypes<ToolWatchTraits>;

}  // namespace
}  // namespace tool_watch_local

// Each later member brings its own leading comma, so the text stays valid when the count is left
// out. A node count change from 3 gives
// {"descriptor":{...},"prev_node_count":3,"type":"node_count_changed"}.
std::string tool_change_json(const mesh::rpc::ToolListChange& change) {
  std::string out = "{\"descriptor\":" + mesh::rpc::to_json_text(change.tool);
  if (change.kind == mesh::rpc::ToolListChange::Kind::NodeCountChanged) {
    fmt::format_to(std::back_inserter(out), ",\"prev_node_count\":{}", change.prev_node_count);
  }
  // The doubled brace is the format escape for the single one that closes the object.
  fmt::format_to(std::back_inserter(out), ",\"type\":\"{}\"}}", mesh::rpc::kind_text(change.kind));
  return out;
}

PyTypeObject* async_tool_watch_iter_type() { return ToolWatchTypes::async_type(); }

Ref make_tool_watch_iter(mesh::node::discovery::ToolWatch watch) {
  return ToolWatchTypes::make_async(WatchStream(std::move(watch)));
}

}  // namespace vyx::python
