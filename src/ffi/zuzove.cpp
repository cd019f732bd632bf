// C functions of the task, memory and workflow models, their waits and watches, the database
// bundle, the trigger engine and shard groups. Opening a model, the waits and a watch's next
// block on the zuzove runtime; every other function runs on the calling thread.
#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "core/rt/time.h"
#include "ffi/rezaz_handle.h"
#include "storage/zuzove/vyxdb.h"
#include "storage/zuzove/workflow/shard_group.h"
#include "storage/zuzove/workflow/trigger.h"

// The model sits behind a WaitingShell because calls can block on it: the waits take the handle's
// release signal, and the matching free goes through release_waiting_shell, which ends them with
// VYX_ERR_CLOSING. Freeing such a handle as a plain shell would leave a wait without that wake-up.
struct VyxTasksAdapterHandle : vyx::ffi::WaitingShell<vyx::zuzove::TasksAdapter> {
  using WaitingShell::WaitingShell;
};
struct VyxMemoriesAdapterHandle : vyx::ffi::WaitingShell<vyx::zuzove::MemoriesAdapter> {
  using WaitingShell::WaitingShell;
};
struct VyxWorkflowAdapterHandle : vyx::ffi::WaitingShell<vyx::zuzove::workflow::WorkflowAdapter> {
  using WaitingShell::WaitingShell;
};

namespace vyx::ffi {
// A watch of either model behind its fair mutex; the stream is dropped once it ended.
struct WatchSlot {
  // Held for the whole of a wait, from the test of the stream to its next list, so two callers of
  // one watch take turns and neither sees the stream dropped under it.
  rt::Mutex mu;
  // Empty means ended, and nothing fills it again: later calls find it empty and answer
  // VYX_STREAM_ENDED at once. The variant lets one handle type and one next function serve both
  // models.
  std::optional<std::variant<zuzove::TasksWatchStream, zuzove::MemoriesWatchStream>> stream;
};

// The models of one bundle, opened on one manager.
struct Bundle {
  // Declared first, so destroyed last: members go in reverse order, and the bundle lets go of its
  // models before its share of the manager. Keep it above them.
  std::shared_ptr<rezaz::Rezaz> manager;
  // Unset when the bundle was opened without this model. The adapter is shared: vyx_vyxdb_tasks
  // gives out handles on the same object, so closing it through one handle closes it for the
  // others too.
  std::optional<std::shared_ptr<zuzove::TasksAdapter>> tasks;
  std::optional<std::shared_ptr<zuzove::MemoriesAdapter>> memories;
};
}  // namespace vyx::ffi

// One handle type for the watches of both models; which one it carries is known only to the
// variant in the slot.
struct VyxWatchHandle : vyx::ffi::WaitingShell<vyx::ffi::WatchSlot> {
  using WaitingShell::WaitingShell;
};
// A plain Shell, unlike the adapters': the bundle's functions take no release signal. Waits belong
// to the adapter handles taken from it by vyx_vyxdb_tasks and vyx_vyxdb_memories.
struct VyxDbHandle : vyx::ffi::Shell<vyx::ffi::Bundle> {
  using Shell::Shell;
};

struct VyxTriggerEngineHandle : vyx::ffi::Shell<vyx::zuzove::trigger::TriggerEngineHolder> {
  using Shell::Shell;
};
// The group is const behind its handle: vyx_shard_group_new fills it before wrapping it, and the
// fan out and the join just read it. One group can therefore serve both calls, and several of
// each.
struct VyxShardGroupHandle : vyx::ffi::Shell<const vyx::zuzove::workflow::ShardGroup> {
  using Shell::Shell;
};

using namespace vyx;
using ffi::Entered;
namespace wf = zuzove::workflow;
namespace tr = zuzove::trigger;

namespace vyx::ffi {
namespace {

// --- opening -----------------------------------------------------------------------------------

template <class Core>
std::expected<std::shared_ptr<Core>, int32_t> open_core(const std::shared_ptr<rezaz::Rezaz>& rz,
                                                        std::uint64_t origin, bool persistent,
                                                        std::optional<std::pair<Bytes, std::optional<std::uint64_t>>> snap) {
  // Both ways of opening share this configuration, so a model restored from a snapshot works on
  // the same channel, with the same persistence, as one opened without it.
  const auto config = zuzove::model_file_config(*rz, Core::kChannel, persistent);
  // The snapshot's bytes are moved into the open, so `snap` is spent after this line. Its second
  // half, the last sequence, may be absent and is passed on as such.
  auto op = snap ? Core::open_from_snapshot_with_config(*rz, config, origin, std::move(snap->first), snap->second)
                 : Core::open_with_config(*rz, config, origin);
  auto opened = run_blocking(std::move(op));
  if (!opened) {
    set_last_error(opened.error().message());  // a damaged log, say: the code alone does not tell
    return std::unexpected(VYX_ERR_MODEL);
  }
  // Shared ownership starts here: handles and bundles each hold a share, so the adapter lives
  // until the last of them lets go, whatever the order of the frees.
  return std::make_shared<Core>(std::move(*opened));
}

// Opens a model on an entered manager and wraps it in a new handle. `out` is nulled before the
// manager is entered, so a caller that ignores the code of a closing manager or a failed open
// finds null there and no stale pointer.
template <class Handle, class Core>
int32_t open_adapter(VyxRezazHandle* rz, uint64_t origin, int persistent, Handle** out) {
  if (rz == nullptr || out == nullptr) return VYX_ERR_NULL;
  *out = nullptr;
  Entered in(rz);
  if (!in.ok) return VYX_ERR_CLOSING;
  return guarded([&]() -> int32_t {
    auto core = open_core<Core>(in.shell->inner, origin, persistent != 0, std::nullopt);
    if (!core) return core.error();
    *out = new Handle(std::move(*core));
    return VYX_OK;
  });
}

// The result of one write.
int32_t written(const zuzove::ZuzoveResult<std::uint64_t>& r, uint64_t* out_seq) {
  // The model's error is reduced to one code here, and out_seq keeps the value the caller had in
  // it. A caller must check the code before using the sequence, since this helper does not zero it
  // first.
  if (!r) return VYX_ERR_MODEL;
  *out_seq = *r;
  return VYX_OK;
}

// The common path of the model writes: null checks, entry into the handle, then `op` on the model,
// whose sequence goes to out_seq. That sequence is what the caller can pass to the wait functions
// to learn when the write has been applied.
template <class H, class F>
int32_t write(H* h, uint64_t* out_seq, F op) {
  if (h == nullptr || out_seq == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return guarded([&]() -> int32_t { return written(op(*in), out_seq); });
}

// --- waits -------------------------------------------------------------------------------------

// A free of the handle (`released`) ends the wait with VYX_ERR_CLOSING.
template <class Core>
rt::awaitable<int32_t> wait_seq_step(std::shared_ptr<Core> c, rt::StopSignal released, uint64_t seq, uint32_t ms) {
  // Zero means no time limit here: the wait ends when the sequence is reached, the fold stops or
  // the handle is freed. vyx_*_wait_for_token reads zero the other way, as a poll, so the two must
  // not be merged carelessly.
  if (ms == 0) {
    auto r = co_await released.until_stopped(c->core().wait_for_seq(seq));
    if (!r) co_return VYX_ERR_CLOSING;
    co_return *r ? VYX_OK : VYX_ERR_FOLD_STOPPED;
  }
  // The results nest in the order of the wrappers, and must be unwrapped in that order: the outer
  // one is empty when the time ran out, the middle one when the handle was freed, and the
  // innermost bool is the wait's own answer, false for a stopped fold.
  auto r = co_await rt::timeout(std::chrono::milliseconds(ms), released.until_stopped(c->core().wait_for_seq(seq)));
  if (!r) co_return VYX_TIMED_OUT;
  if (!*r) co_return VYX_ERR_CLOSING;
  co_return **r ? VYX_OK : VYX_ERR_FOLD_STOPPED;
}

// The release signal is taken from the handle while it is entered and travels into the coroutine,
// next to a share of the model. That is how a free on another thread can wake a caller blocked
// here.
template <class H>
int32_t wait_seq(H* h, uint64_t seq, uint32_t timeout_ms) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return guarded([&]() -> int32_t {
    return run_blocking(wait_seq_step(in.shell->inner, h->release.signal(), seq, timeout_ms));
  });
}

// Waits for a write named by its origin and sequence. Besides the time limit and the handle's free
// it tells apart a foreign origin, a saturated wait and a stopped fold, which wait_seq cannot
// report.
template <class H>
int32_t wait_token(H* h, uint64_t origin, uint64_t seq, uint32_t timeout_ms) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return guarded([&]() -> int32_t {
    auto core = in.shell->inner;
    const rezaz::WriteToken token{origin, seq};
    using K = zuzove::WaitForTokenError::Kind;
    // Starts out as success, since a default std::expected<void> holds a value; both branches
    // below assign it before it is read.
    std::expected<void, zuzove::WaitForTokenError> r;
    if (timeout_ms == 0) {
      // A zero limit is a poll: it never waits and never uses the runtime.
      const auto& c = core->core();
      // Empty until something has been applied, which is why the comparison below tests it before
      // reading it: a missing value must not count as sequence 0.
      const auto applied = c.applied_through();
      // The origin is compared first because sequences have a meaning only within one origin: a
      // token of another origin could otherwise pass by its number alone.
      if (origin != c.origin_hash()) {
        // A sequence below the start counts as already covered. With a start of 5 and nothing
        // applied, 4 succeeds and 5 does not; once 7 is applied, 5 to 7 succeed and 8 does not.
        r = std::unexpected(zuzove::WaitForTokenError{.kind = K::WrongOrigin});
      } else if (seq < c.start_seq() || (applied && *applied >= seq)) {
        r = {};
      } else {
        // Not there yet, and the two kinds tell the caller whether to ask again: a running fold
        // may still get there (VYX_TIMED_OUT), a stopped one will not (VYX_ERR_FOLD_STOPPED).
        r = std::unexpected(zuzove::WaitForTokenError{.kind = c.is_running() ? K::Timeout : K::FoldStopped});
      }
    } else {
      // The time limit is given to the model's own wait and the release signal wraps it, so a
      // timeout arrives as an error kind inside the result and a free as an empty outer value.
      auto waited = run_blocking(h->release.signal().until_stopped(
          core->core().wait_for_token(token, std::chrono::milliseconds(timeout_ms))));
      if (!waited) return VYX_ERR_CLOSING;  // the handle was freed
      r = std::move(*waited);
    }
    if (r) return VYX_OK;
    // There is no default case, so a compiler that checks enum switches can point out a new kind;
    // the return after the switch catches a value outside the listed ones.
    switch (r.error().kind) {
      case K::Timeout: return VYX_TIMED_OUT;
      case K::WrongOrigin: return VYX_ERR_WRONG_ORIGIN;
      case K::Saturated: return VYX_ERR_WAIT_SATURATED;
      case K::FoldStopped:
      case K::Closed: return VYX_ERR_FOLD_STOPPED;
      case K::Skipped: return VYX_ERR_WAIT_FAULT;
    }
    return VYX_ERR_WAIT_FAULT;
  });
}

// --- records -----------------------------------------------------------------------------------

void task_json(std::string& out, const zuzove::Task& t) {
  out += fmt::format("{{\"id\":{},\"title\":", t.id);
  append_json_text(out, t.title);
  // In a fmt string a doubled brace stands for one: the closing `{}}}}}` pattern is not needed, as
  // `{}` takes the last number and `}}` closes the object opened by the first format call. Ids and
  // times are full 64-bit integers, which a reader that parses numbers as doubles rounds above
  // 2^53.
  out += fmt::format(",\"status\":\"{}\",\"created_ns\":{},\"updated_ns\":{}}}", zuzove::to_string(t.status),
                     t.created_ns, t.updated_ns);
}

void memory_json(std::string& out, const zuzove::Memory& m) {
  out += fmt::format("{{\"id\":{},\"content\":", m.id);
  append_json_text(out, m.content);
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < m.tags.size(); ++i) {
    if (i > 0) out += ',';
    append_json_text(out, m.tags[i]);
  }
  out += "],\"source\":";
  append_json_text(out, m.source);
  out += fmt::format(",\"created_ns\":{},\"updated_ns\":{},\"pinned\":{}}}", m.created_ns, m.updated_ns,
                     m.pinned ? "true" : "false");
}

// An empty list gives "[]", never an empty string, so the caller can parse the text of every
// successful call.
std::string tasks_json(const std::vector<zuzove::Task>& tasks) {
  std::string out = "[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out += ',';
    task_json(out, tasks[i]);
  }
  return out + "]";
}

std::string memories_json(const zuzove::MemoryList& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) out += ',';
    // The items are held by pointer here, unlike the tasks, hence the dereference.
    memory_json(out, *list.items[i]);
  }
  return out + "]";
}

// The order of the names is the contract: read_record's values are picked by position. Status is
// 0, the title 1, the four bounds 2 to 5, the order 6 and the limit 7, and task_filter passes 2 as
// the start of the shared tail. A name inserted in the middle shifts these indexes.
constexpr const char* kTaskFilterFields[] = {"status",           "title_contains",    "created_after_ns",
                                             "created_before_ns", "updated_after_ns", "updated_before_ns",
                                             "order_by",          "limit"};
// Positions count here as well: texts at 0 to 2, tag lists at 3 and 4, pinned at 5, and from 6 the
// same six-field tail as in the task filter, in the same order.
constexpr const char* kMemoryFilterFields[] = {
    "source",           "content_contains",  "tag",              "any_tag",           "all_tags", "pinned",
    "created_after_ns", "created_before_ns", "updated_after_ns", "updated_before_ns", "order_by", "limit"};

// The four time bounds and the limit of a filter record, starting at value `first`.
template <class Spec>
int32_t bounds_and_order(const JsonRecord& r, std::size_t first, Spec& spec) {
  // Must follow the order of the bound names in both field tables. The value at first + i goes to
  // bounds[i], so for tasks, with first = 2, value 4 sets updated_after_ns.
  std::optional<std::uint64_t>* bounds[] = {&spec.created_after_ns, &spec.created_before_ns, &spec.updated_after_ns,
                                            &spec.updated_before_ns};
  for (std::size_t i = 0; i < 4; ++i) {
    // An absent field leaves its optional unset, which is different from a bound of 0 given by the
    // caller.
    if (!r.values[first + i]) continue;
    auto n = json_u64(*r.values[first + i]);
    if (!n) return n.error();
    *bounds[i] = *n;
  }
  // Order and limit follow the four bounds, at first + 4 and first + 5: values 6 and 7 for tasks,
  // 10 and 11 for memories. An unknown order name is refused, so a misspelt one does not quietly
  // fall back to a default order.
  if (const auto& v = r.values[first + 4]) {
    auto t = json_text(*v);
    if (!t) return t.error();
    auto o = zuzove::order_by_from_text(*t);
    if (!o) return VYX_ERR_INVALID;
    spec.order_by = o;
  }
  if (const auto& v = r.values[first + 5]) {
    // The limit is read with UINT32_MAX as its upper bound, while the time bounds above use the
    // reader's default range.
    auto n = json_u64(*v, UINT32_MAX);
    if (!n) return n.error();
    spec.limit = *n;
  }
  return VYX_OK;
}

std::expected<zuzove::TasksFilterSpec, int32_t> task_filter(const char* json) {
  zuzove::TasksFilterSpec spec;
  // No filter text at all is the empty filter, with each field unset. It is not an error, so
  // callers may pass null to list without conditions.
  if (json == nullptr) return spec;
  auto r = read_record(json, kTaskFilterFields, std::size(kTaskFilterFields));
  if (!r) return std::unexpected(r.error());
  if (const auto& v = r->values[0]) {
    auto t = json_text(*v);
    if (!t) return std::unexpected(t.error());
    // The two words are matched exactly, case included: "Pending" is refused with VYX_ERR_INVALID.
    if (*t == "pending") {
      spec.status = zuzove::TaskStatus::Pending;
    } else if (*t == "completed") {
      spec.status = zuzove::TaskStatus::Completed;
    } else {
      return std::unexpected(VYX_ERR_INVALID);
    }
  }
  if (const auto& v = r->values[1]) {
    auto t = json_text(*v);
    if (!t) return std::unexpected(t.error());
    spec.title_contains.emplace(*t);
  }
  if (auto code = bounds_and_order(*r, 2, spec); code != VYX_OK) return std::unexpected(code);
  return spec;
}

std::expected<zuzove::MemoriesFilterSpec, int32_t> memory_filter(const char* json) {
  zuzove::MemoriesFilterSpec spec;
  if (json == nullptr) return spec;
  auto r = read_record(json, kMemoryFilterFields, std::size(kMemoryFilterFields));
  if (!r) return std::unexpected(r.error());
  const auto& v = r->values;
  // The middle slot is null because content_contains is set by its own branch in the loop; its
  // place is kept so that the index still equals the field's position. Removing that branch would
  // dereference the null.
  std::optional<std::string>* texts[] = {&spec.source, nullptr, &spec.tag};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!v[i]) continue;
    auto t = json_text(*v[i]);
    if (!t) return std::unexpected(t.error());
    if (i == 1) {
      spec.content_contains.emplace(*t);
    } else {
      texts[i]->emplace(*t);
    }
  }
  // The same scheme for the two lists: any_tag is value 3 and all_tags value 4.
  std::optional<std::vector<std::string>>* lists[] = {&spec.any_tag, &spec.all_tags};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!v[3 + i]) continue;
    auto l = json_texts(*v[3 + i]);
    if (!l) return std::unexpected(l.error());
    *lists[i] = std::move(*l);
  }
  if (v[5]) {
    auto b = json_bool(*v[5]);
    if (!b) return std::unexpected(b.error());
    spec.pinned = *b;
  }
  if (auto code = bounds_and_order(*r, 6, spec); code != VYX_OK) return std::unexpected(code);
  return spec;
}

// --- watches -----------------------------------------------------------------------------------

template <class Stream>
rt::awaitable<std::pair<int32_t, std::string>> watch_next_of(WatchSlot& s, Stream& stream, rt::StopSignal released,
                                                             uint32_t ms) {
  // Filled by whichever branch waits, so that the end-of-stream test and the rendering exist once.
  // The type is taken from next() itself and differs between the two streams.
  std::optional<typename decltype(stream.next())::value_type> item;
  if (ms == 0) {
    auto got = co_await released.until_stopped(stream.next());
    if (!got) co_return std::pair{VYX_ERR_CLOSING, std::string()};  // the handle was freed
    item.emplace(std::move(*got));
  } else {
    // As in wait_seq_step, an empty outer result is the timeout and an empty inner one the freed
    // handle. Both return before the stream is touched, so a call that timed out can be repeated
    // on the same stream.
    auto timed = co_await rt::timeout(std::chrono::milliseconds(ms), released.until_stopped(stream.next()));
    if (!timed) co_return std::pair{VYX_TIMED_OUT, std::string()};
    if (!*timed) co_return std::pair{VYX_ERR_CLOSING, std::string()};
    item.emplace(std::move(**timed));
  }
  if (!*item || !**item) {
    // This destroys the object `stream` refers to, so nothing after it may use the reference. The
    // caller holds the slot's mutex, which keeps another caller from reading the slot meanwhile.
    s.stream.reset();
    co_return std::pair{VYX_STREAM_ENDED, std::string()};
  }
  if constexpr (std::is_same_v<Stream, zuzove::MemoriesWatchStream>) {
    // The first star opens the local optional, the other two the layers tested just above;
    // dereferencing without that test would be undefined behaviour.
    co_return std::pair{VYX_OK, memories_json(***item)};
  } else {
    co_return std::pair{VYX_OK, tasks_json(***item)};
  }
}

// Waits for a watch's next list; VYX_TIMED_OUT keeps the stream, an end or a closed adapter drops
// it (VYX_STREAM_ENDED from then on); a free of the handle (`released`) ends the wait.
rt::awaitable<std::pair<int32_t, std::string>> watch_step(std::shared_ptr<WatchSlot> s, rt::StopSignal released,
                                                          uint32_t ms) {
  // Taken before the stream is tested, since the caller ahead may have dropped it. The time limit
  // starts counting once the lock is held, not while queueing for it.
  auto guard = co_await s->mu.lock();
  if (!s->stream) co_return std::pair{VYX_STREAM_ENDED, std::string()};
  if (auto* t = std::get_if<zuzove::TasksWatchStream>(&*s->stream)) {
    co_return co_await watch_next_of(*s, *t, std::move(released), ms);
  }
  co_return co_await watch_next_of(*s, std::get<zuzove::MemoriesWatchStream>(*s->stream), std::move(released), ms);
}

// Returns the current list as JSON and a watch for what follows. Both come from one call of the
// model rather than from a list and a later watch, between which a change could slip through.
template <class H, class Filter, class ToJson>
int32_t snapshot_and_watch(H* h, const char* filter_json, char** out_json, size_t* out_len, VyxWatchHandle** out_watch,
                           Filter filter, ToJson to_json) {
  if (h == nullptr || out_json == nullptr || out_len == nullptr || out_watch == nullptr) return VYX_ERR_NULL;
  *out_json = nullptr;
  *out_len = 0;
  *out_watch = nullptr;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return guarded([&]() -> int32_t {
    // The filter is parsed before anything is started, so a bad one costs no watch. `filter` and
    // `to_json` are what differs between tasks and memories.
    auto spec = filter(filter_json);
    if (!spec) return spec.error();
    refuse_inside_runtime();
    // The lambda limits how long the runtime stays entered: the entry ends when the model's call
    // returns, and the rendering and the new handle come after it.
    auto pair = [&] {
      auto entered = zuzove_runtime().enter();  // the watch's publisher runs on this runtime
      return in->snapshot_and_watch(std::move(*spec));
    }();
    // The JSON goes out before the handle is made. If writing it fails, the stream in `pair` is
    // dropped on return and out_watch stays null, so the caller has no watch to free.
    const int32_t code = write_json_out(to_json(pair.first), out_json, out_len);
    if (code != VYX_OK) return code;
    auto slot = std::make_shared<WatchSlot>();
    slot->stream.emplace(std::move(pair.second));
    *out_watch = new VyxWatchHandle(std::move(slot));
    return VYX_OK;
  });
}

// The one-off counterpart of snapshot_and_watch: same filter and rendering, no stream and no
// runtime, so it runs wholly on the calling thread.
template <class H, class Filter, class ToJson>
int32_t list(H* h, const char* filter_json, char** out_json, size_t* out_len, Filter filter, ToJson to_json) {
  if (h == nullptr || out_json == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  *out_json = nullptr;
  *out_len = 0;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return guarded([&]() -> int32_t {
    auto spec = filter(filter_json);
    if (!spec) return spec.error();
    return write_json_out(to_json(in->list(*spec)), out_json, out_len);
  });
}

// Closes a model and, on a thread of the caller's own, waits for its fold task to end: the
// task holds the model's file, and the handles are then all that keep it, so the frees that
// follow give a persistent log's directory back to other processes as they return. Inside a
// runtime the close does not wait (the task ends on its own a moment later).
template <class Adapter>
void close_and_wait(const Adapter& a) {
  // Closing comes before waiting: the wait is for the fold task to end, and it is the close that
  // tells it to.
  a.close();
  if (!rt::in_runtime_context()) run_blocking(a.core().stopped());
}

// Closes the model, not the handle: the handle stays the caller's and still needs its free. Since
// the adapter may be shared with a bundle, the close is seen there too.
template <class H>
int32_t close_adapter(H* h) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  close_and_wait(*in);
  return VYX_OK;
}

}  // namespace
}  // namespace vyx::ffi

namespace {
// Turns the caller's pair into an action: 0 submits and 1 starts the workflow `id`. A larger kind
// gives nothing, which the arm functions report as VYX_ERR_MODEL before they enter the engine.
std::optional<tr::Action> action_of(uint32_t kind, uint64_t id) {
  if (kind > 1) return std::nullopt;
  return tr::Action{kind == 0 ? tr::Action::Kind::Submit : tr::Action::Kind::Start, id};
}

// Copies fired actions into two parallel arrays, where kinds[i] belongs to ids[i]; either may be
// null. The count is the full number, not the number copied: with 5 actions and a capacity of 2,
// two entries are written and out_count is 5, so the caller must read min(capacity, out_count)
// entries.
int32_t fired(const std::vector<tr::Action>& actions, uint32_t* kinds, uint64_t* ids, size_t capacity,
              size_t* out_count) {
  *out_count = actions.size();
  for (std::size_t i = 0; i < std::min(capacity, actions.size()); ++i) {
    if (kinds != nullptr) kinds[i] = static_cast<uint32_t>(actions[i].kind);
    if (ids != nullptr) ids[i] = actions[i].id;
  }
  return VYX_OK;
}

// Runs `op` on the engine inside its gate: VYX_ERR_NULL, VYX_ERR_CLOSING once it is freed.
template <class F>
int32_t on_engine(VyxTriggerEngineHandle* e, F op) {
  if (e == nullptr) return VYX_ERR_NULL;
  Entered in(e);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t { return op(*in); });
}
}  // namespace

extern "C" {

// --- adapters ----------------------------------------------------------------------------------

VYX_API int32_t vyx_tasks_adapter_open(VyxRezazHandle* rz, uint64_t origin_hash, int persistent,
                                       VyxTasksAdapterHandle** out) {
  return ffi::open_adapter<VyxTasksAdapterHandle, zuzove::TasksAdapter>(rz, origin_hash, persistent, out);
}
VYX_API int32_t vyx_memories_adapter_open(VyxRezazHandle* rz, uint64_t origin_hash, int persistent,
                                          VyxMemoriesAdapterHandle** out) {
  return ffi::open_adapter<VyxMemoriesAdapterHandle, zuzove::MemoriesAdapter>(rz, origin_hash, persistent, out);
}
VYX_API int32_t vyx_workflow_adapter_open(VyxRezazHandle* rz, uint64_t origin_hash, int persistent,
                                          VyxWorkflowAdapterHandle** out) {
  return ffi::open_adapter<VyxWorkflowAdapterHandle, wf::WorkflowAdapter>(rz, origin_hash, persistent, out);
}
VYX_API int32_t vyx_workflow_open_from_snapshot(VyxRezazHandle* rz, uint64_t origin_hash, int persistent,
                                                const uint8_t* state, size_t state_len, uint64_t last_seq,
                                                int has_last_seq, VyxWorkflowAdapterHandle** out) {
  // A null state is accepted with length 0 and refused otherwise, since there would be nothing to
  // read the stated bytes from.
  if (rz == nullptr || out == nullptr || (state == nullptr && state_len != 0)) return VYX_ERR_NULL;
  *out = nullptr;
  Entered in(rz);
  if (!in.ok) return VYX_ERR_CLOSING;
  if (state_len > ffi::kMaxLength) return VYX_ERR_INVALID;
  return ffi::guarded([&]() -> int32_t {
    // The state is copied into an owned buffer just below, so the caller may release its own
    // memory as soon as the call returns.
    const auto bytes = ffi::bytes_of(state, state_len);
    // last_seq counts only when has_last_seq is non-zero; otherwise it is ignored, even if set.
    // This mirrors vyx_workflow_snapshot, which writes 0 with a cleared flag, so its three outputs
    // can be passed back here as they are.
    auto core = ffi::open_core<wf::WorkflowAdapter>(
        in.shell->inner, origin_hash, persistent != 0,
        std::pair{Bytes(bytes.begin(), bytes.end()), has_last_seq != 0 ? std::optional(last_seq) : std::nullopt});
    if (!core) return core.error();
    *out = new VyxWorkflowAdapterHandle(std::move(*core));
    return VYX_OK;
  });
}

// A close ends the model's work and leaves the handle in place; vyx_tasks_adapter_free is still
// needed afterwards.
VYX_API int32_t vyx_tasks_adapter_close(VyxTasksAdapterHandle* h) { return ffi::close_adapter(h); }
VYX_API int32_t vyx_memories_adapter_close(VyxMemoriesAdapterHandle* h) { return ffi::close_adapter(h); }
// Ends the waits in progress on this handle through its release signal. A bundle or another handle
// sharing the adapter keeps it alive.
VYX_API void vyx_tasks_adapter_free(VyxTasksAdapterHandle* h) { ffi::release_waiting_shell(h); }
VYX_API void vyx_memories_adapter_free(VyxMemoriesAdapterHandle* h) { ffi::release_waiting_shell(h); }
VYX_API void vyx_workflow_adapter_free(VyxWorkflowAdapterHandle* h) { ffi::release_waiting_shell(h); }

// --- waits -------------------------------------------------------------------------------------

VYX_API int32_t vyx_tasks_wait_for_seq(VyxTasksAdapterHandle* h, uint64_t seq, uint32_t timeout_ms) {
  return ffi::wait_seq(h, seq, timeout_ms);
}
VYX_API int32_t vyx_memories_wait_for_seq(VyxMemoriesAdapterHandle* h, uint64_t seq, uint32_t timeout_ms) {
  return ffi::wait_seq(h, seq, timeout_ms);
}
VYX_API int32_t vyx_workflow_wait_for_seq(VyxWorkflowAdapterHandle* h, uint64_t seq, uint32_t timeout_ms) {
  return ffi::wait_seq(h, seq, timeout_ms);
}
VYX_API int32_t vyx_tasks_wait_for_token(VyxTasksAdapterHandle* h, uint64_t origin_hash, uint64_t seq,
                                         uint32_t timeout_ms) {
  return ffi::wait_token(h, origin_hash, seq, timeout_ms);
}
VYX_API int32_t vyx_memories_wait_for_token(VyxMemoriesAdapterHandle* h, uint64_t origin_hash, uint64_t seq,
                                            uint32_t timeout_ms) {
  return ffi::wait_token(h, origin_hash, seq, timeout_ms);
}

// --- tasks -------------------------------------------------------------------------------------

VYX_API int32_t vyx_tasks_create(VyxTasksAdapterHandle* h, uint64_t id, const char* title, uint64_t now_ns,
                                 uint64_t* out_seq) {
  if (title == nullptr) return VYX_ERR_NULL;
  auto text = ffi::utf8_arg(title);
  // Null pointers take precedence over bad text: with both a null handle and a title that is not
  // UTF-8, the answer is VYX_ERR_NULL. ffi::write makes the same null checks, but it is not
  // reached on this path.
  if (!text) return h == nullptr || out_seq == nullptr ? VYX_ERR_NULL : VYX_ERR_NOT_UTF8;
  // `text` is a view of the caller's string and the lambda captures by reference; both hold
  // because the write runs before this function returns.
  return ffi::write(h, out_seq, [&](auto& a) { return a.create(id, *text, now_ns); });
}
VYX_API int32_t vyx_tasks_rename(VyxTasksAdapterHandle* h, uint64_t id, const char* new_title, uint64_t now_ns,
                                 uint64_t* out_seq) {
  if (new_title == nullptr) return VYX_ERR_NULL;
  auto text = ffi::utf8_arg(new_title);
  if (!text) return h == nullptr || out_seq == nullptr ? VYX_ERR_NULL : VYX_ERR_NOT_UTF8;
  return ffi::write(h, out_seq, [&](auto& a) { return a.rename(id, *text, now_ns); });
}
VYX_API int32_t vyx_tasks_complete(VyxTasksAdapterHandle* h, uint64_t id, uint64_t now_ns, uint64_t* out_seq) {
  return ffi::write(h, out_seq, [&](auto& a) { return a.complete(id, now_ns); });
}
VYX_API int32_t vyx_tasks_delete(VyxTasksAdapterHandle* h, uint64_t id, uint64_t* out_seq) {
  return ffi::write(h, out_seq, [&](auto& a) { return a.remove(id); });
}
// Tasks and memories share the template and differ in the two functions passed in: one reads the
// filter, the other renders the list.
VYX_API int32_t vyx_tasks_list(VyxTasksAdapterHandle* h, const char* filter_json, char** out_json, size_t* out_len) {
  return ffi::list(h, filter_json, out_json, out_len, ffi::task_filter, ffi::tasks_json);
}
VYX_API int32_t vyx_tasks_snapshot_and_watch(VyxTasksAdapterHandle* h, const char* filter_json, char** out_json,
                                             size_t* out_len, VyxWatchHandle** out_watch) {
  return ffi::snapshot_and_watch(h, filter_json, out_json, out_len, out_watch, ffi::task_filter, ffi::tasks_json);
}

// --- memories ----------------------------------------------------------------------------------

VYX_API int32_t vyx_memories_store(VyxMemoriesAdapterHandle* h, const char* input_json, uint64_t* out_seq) {
  if (h == nullptr || input_json == nullptr || out_seq == nullptr) return VYX_ERR_NULL;
  static constexpr const char* fields[] = {"id", "content", "tags", "source", "now_ns"};
  auto r = ffi::read_record(input_json, fields, std::size(fields));
  if (!r) return r.error();
  const auto& v = r->values;
  // The five fields are required, unlike those of a filter, and this test must come before the
  // dereferences below. An empty text or tag list still counts as present.
  if (!v[0] || !v[1] || !v[2] || !v[3] || !v[4]) return VYX_ERR_INVALID;
  auto id = ffi::json_u64(*v[0]);
  auto content = ffi::json_text(*v[1]);
  auto tags = ffi::json_texts(*v[2]);
  auto source = ffi::json_text(*v[3]);
  auto now = ffi::json_u64(*v[4]);
  // The readers' own codes are folded into VYX_ERR_INVALID here, while the filters pass them
  // through.
  if (!id || !content || !tags || !source || !now) return VYX_ERR_INVALID;
  return ffi::write(h, out_seq, [&](auto& a) { return a.store(*id, *content, *tags, *source, *now); });
}
VYX_API int32_t vyx_memories_retag(VyxMemoriesAdapterHandle* h, const char* input_json, uint64_t* out_seq) {
  if (h == nullptr || input_json == nullptr || out_seq == nullptr) return VYX_ERR_NULL;
  static constexpr const char* fields[] = {"id", "tags", "now_ns"};
  auto r = ffi::read_record(input_json, fields, std::size(fields));
  if (!r) return r.error();
  // Positions follow this function's own field list, so tags are value 1 here and value 2 in
  // vyx_memories_store.
  const auto& v = r->values;
  if (!v[0] || !v[1] || !v[2]) return VYX_ERR_INVALID;
  auto id = ffi::json_u64(*v[0]);
  auto tags = ffi::json_texts(*v[1]);
  auto now = ffi::json_u64(*v[2]);
  if (!id || !tags || !now) return VYX_ERR_INVALID;
  return ffi::write(h, out_seq, [&](auto& a) { return a.retag(*id, *tags, *now); });
}
VYX_API int32_t vyx_memories_pin(VyxMemoriesAdapterHandle* h, uint64_t id, uint64_t now_ns, uint64_t* out_seq) {
  return ffi::write(h, out_seq, [&](auto& a) { return a.pin(id, now_ns); });
}
VYX_API int32_t vyx_memories_unpin(VyxMemoriesAdapterHandle* h, uint64_t id, uint64_t now_ns, uint64_t* out_seq) {
  return ffi::write(h, out_seq, [&](auto& a) { return a.unpin(id, now_ns); });
}
VYX_API int32_t vyx_memories_delete(VyxMemoriesAdapterHandle* h, uint64_t id, uint64_t* out_seq) {
  return ffi::write(h, out_seq, [&](auto& a) { return a.remove(id); });
}
VYX_API int32_t vyx_memories_list(VyxMemoriesAdapterHandle* h, const char* filter_json, char** out_json,
                                  size_t* out_len) {
  return ffi::list(h, filter_json, out_json, out_len, ffi::memory_filter, ffi::memories_json);
}
VYX_API int32_t vyx_memories_snapshot_and_watch(VyxMemoriesAdapterHandle* h, const char* filter_json, char** out_json,
                                                size_t* out_len, VyxWatchHandle** out_watch) {
  return ffi::snapshot_and_watch(h, filter_json, out_json, out_len, out_watch, ffi::memory_filter,
                                 ffi::memories_json);
}

// --- watches -----------------------------------------------------------------------------------

VYX_API int32_t vyx_watch_next(VyxWatchHandle* h, uint32_t timeout_ms, char** out_json, size_t* out_len) {
  if (h == nullptr || out_json == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  *out_json = nullptr;
  *out_len = 0;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    // The coroutine gets its own share of the slot and the release signal, and this thread blocks
    // until it answers. The list comes back already rendered, so nothing of the stream is used
    // outside the slot's lock.
    auto [code, json] = ffi::run_blocking(ffi::watch_step(in.shell->inner, h->release.signal(), timeout_ms));
    // A timeout, an ended stream and a freed handle come without text: the outputs stay null and
    // 0, and there is nothing for the caller to free.
    if (code != VYX_OK) return code;
    return ffi::write_json_out(json, out_json, out_len);
  });
}
// The typed names are the same function, as the slot itself knows which model it watches. They add
// no check that the handle came from a tasks watch.
VYX_API int32_t vyx_tasks_watch_next(VyxWatchHandle* h, uint32_t timeout_ms, char** out_json, size_t* out_len) {
  return vyx_watch_next(h, timeout_ms, out_json, out_len);
}
VYX_API int32_t vyx_memories_watch_next(VyxWatchHandle* h, uint32_t timeout_ms, char** out_json, size_t* out_len) {
  return vyx_watch_next(h, timeout_ms, out_json, out_len);
}
// Both typed frees release the same kind of handle, so a watch takes one of them, once. A
// vyx_watch_next blocked on it ends with VYX_ERR_CLOSING.
VYX_API void vyx_tasks_watch_free(VyxWatchHandle* h) { ffi::release_waiting_shell(h); }
VYX_API void vyx_memories_watch_free(VyxWatchHandle* h) { ffi::release_waiting_shell(h); }

// --- the database bundle -----------------------------------------------------------------------

// The bundle's helpers have C++ linkage: they return C++ types.
extern "C++" {
namespace {

// What a bundle's configuration text comes down to. The defaults leave both models off and the log
// not persistent; the origin is the one value the text must give.
struct BundleConfig {
  std::uint64_t origin = 0;
  bool persistent = false;
  bool with_tasks = false;
  bool with_memories = false;
};

std::expected<BundleConfig, int32_t> bundle_config(const char* json) {
  // The null check for the configuration lives here, so both open functions answer VYX_ERR_NULL
  // for it without a test of their own.
  if (json == nullptr) return std::unexpected(VYX_ERR_NULL);
  static constexpr const char* fields[] = {"origin_hash", "persistent", "with_tasks", "with_memories"};
  auto r = ffi::read_record(json, fields, 1);
  if (!r) return std::unexpected(r.error());
  if (!r->values[0]) return std::unexpected(VYX_ERR_INVALID);
  auto origin = ffi::json_u64(*r->values[0]);
  if (!origin) return std::unexpected(origin.error());
  BundleConfig c{.origin = *origin};
  bool* flags[] = {&c.persistent, &c.with_tasks, &c.with_memories};
  for (int i = 0; i < 3; ++i) {
    if (!r->values[1 + i]) continue;
    auto b = ffi::json_bool(*r->values[1 + i]);
    if (!b) return std::unexpected(b.error());
    *flags[i] = *b;
  }
  return c;
}

// Opens the configured models on the manager, restoring those the snapshot holds an entry for.
// Nothing stays open on failure: a tasks model opened before a failing memories model is closed.
int32_t open_bundle(VyxRezazHandle* rz, const BundleConfig& c, std::optional<zuzove::VyxDbSnapshot> snap,
                    VyxDbHandle** out) {
  Entered in(rz);
  if (!in.ok) return VYX_ERR_CLOSING;
  // The bundle takes its own share of the manager, so the manager outlives the caller's handle if
  // that is freed first.
  auto b = std::make_shared<ffi::Bundle>();
  b->manager = in.shell->inner;
  // Turns a snapshot entry into the form open_core takes. A model the snapshot has no entry for
  // yields nothing and is opened the ordinary way, while its neighbour may still be restored.
  auto part = [&](const std::optional<zuzove::SnapshotBytes>& s)
      -> std::optional<std::pair<Bytes, std::optional<std::uint64_t>>> {
    if (!s) return std::nullopt;
    return std::pair{s->bytes, s->last_seq};
  };
  // The configuration decides what is opened, not the snapshot: an entry for a model that is
  // switched off is left unused.
  if (c.with_tasks) {
    auto t = ffi::open_core<zuzove::TasksAdapter>(b->manager, c.origin, c.persistent,
                                                  snap ? part(snap->tasks) : std::nullopt);
    // The caller gets the bundle's general code here; the model's own message was already stored
    // by open_core and can be read through vyx_last_error.
    if (!t) return VYX_ERR_VYXDB;
    b->tasks = std::move(*t);
  }
  if (c.with_memories) {
    auto m = ffi::open_core<zuzove::MemoriesAdapter>(b->manager, c.origin, c.persistent,
                                                     snap ? part(snap->memories) : std::nullopt);
    if (!m) {
      if (b->tasks) (*b->tasks)->close();
      return VYX_ERR_VYXDB;
    }
    b->memories = std::move(*m);
  }
  *out = new VyxDbHandle(std::move(b));
  return VYX_OK;
}

}  // namespace
}  // extern "C++"

VYX_API int32_t vyx_vyxdb_open(VyxRezazHandle* rz, const char* config_json, VyxDbHandle** out) {
  if (rz == nullptr || out == nullptr) return VYX_ERR_NULL;
  *out = nullptr;
  // The configuration is read before open_bundle enters the manager, so with both a bad
  // configuration and a closing manager, the configuration's error is the one returned.
  return ffi::guarded([&]() -> int32_t {
    auto c = bundle_config(config_json);
    if (!c) return c.error();
    return open_bundle(rz, *c, std::nullopt, out);
  });
}

// The configuration is read and the bundle decoded before the manager is counted in; a zero
// length is no snapshot at all, and the models open as vyx_vyxdb_open opens them.
VYX_API int32_t vyx_vyxdb_open_from_snapshot(VyxRezazHandle* rz, const char* config_json, const uint8_t* bundle,
                                             size_t bundle_len, VyxDbHandle** out) {
  if (rz == nullptr || out == nullptr) return VYX_ERR_NULL;
  *out = nullptr;
  // Null with length 0 passes and means no snapshot; null with a length is a caller's mistake.
  if (bundle == nullptr && bundle_len != 0) return VYX_ERR_NULL;
  return ffi::guarded([&]() -> int32_t {
    auto c = bundle_config(config_json);
    if (!c) return c.error();
    std::optional<zuzove::VyxDbSnapshot> snap;
    if (bundle_len != 0) {
      if (bundle_len > ffi::kMaxLength) return VYX_ERR_INVALID;
      auto decoded = zuzove::VyxDbSnapshot::decode(ffi::bytes_of(bundle, bundle_len));
      if (!decoded) return VYX_ERR_VYXDB;
      snap = std::move(*decoded);
    }
    // The decoded snapshot owns its data and is moved in; an unset one takes the same path as
    // vyx_vyxdb_open.
    return open_bundle(rz, *c, std::move(snap), out);
  });
}

VYX_API int32_t vyx_vyxdb_snapshot(VyxDbHandle* h, uint8_t** out_bytes, size_t* out_len) {
  if (h == nullptr || out_bytes == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  *out_bytes = nullptr;
  *out_len = 0;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    zuzove::VyxDbSnapshot snap;
    // The two models are captured one after the other, not at one instant: a write to memories
    // made in between is in the bundle although a task written at the same moment is not. Each
    // entry carries its own last sequence. A model the bundle lacks leaves its entry unset.
    if (in->tasks) snap.tasks = (*in->tasks)->snapshot();
    if (in->memories) snap.memories = (*in->memories)->snapshot();
    auto bytes = snap.encode();
    if (!bytes) return VYX_ERR_VYXDB;
    return ffi::alloc_bytes(*bytes, out_bytes, out_len);
  });
}

// Pass the length that vyx_vyxdb_snapshot returned with the bytes; it is handed on unchanged to
// vyx_free_bytes.
VYX_API void vyx_vyxdb_free_bundle(uint8_t* bytes, size_t len) { vyx_free_bytes(bytes, len); }

// Each call makes a new handle on the same adapter, to be freed with vyx_tasks_adapter_free. It
// stays usable after the bundle's handle is freed, since it holds its own share. A bundle opened
// without tasks answers VYX_ERR_VYXDB.
VYX_API int32_t vyx_vyxdb_tasks(VyxDbHandle* h, VyxTasksAdapterHandle** out) {
  if (h == nullptr || out == nullptr) return VYX_ERR_NULL;
  *out = nullptr;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  if (!in->tasks) return VYX_ERR_VYXDB;
  *out = new VyxTasksAdapterHandle(*in->tasks);
  return VYX_OK;
}

VYX_API int32_t vyx_vyxdb_memories(VyxDbHandle* h, VyxMemoriesAdapterHandle** out) {
  if (h == nullptr || out == nullptr) return VYX_ERR_NULL;
  *out = nullptr;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  if (!in->memories) return VYX_ERR_VYXDB;
  *out = new VyxMemoriesAdapterHandle(*in->memories);
  return VYX_OK;
}

VYX_API int32_t vyx_vyxdb_close(VyxDbHandle* h) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  // One after the other: tasks are closed and, outside a runtime, fully stopped before memories
  // are closed. Handles taken from the bundle share these adapters and find them closed as well.
  if (in->tasks) ffi::close_and_wait(**in->tasks);
  if (in->memories) ffi::close_and_wait(**in->memories);
  return VYX_OK;
}

VYX_API void vyx_vyxdb_free(VyxDbHandle* h) { ffi::release_shell(h); }

// --- workflows ---------------------------------------------------------------------------------

#define VYX_WORKFLOW_WRITE(fn, call)                                                               \
  VYX_API int32_t fn(VyxWorkflowAdapterHandle* h, uint64_t id, uint64_t* out_seq) {                \
    return ffi::write(h, out_seq, [&](const wf::WorkflowAdapter& a) { return a.call(id); });     \
  }
// Each use defines one exported function taking a handle, a workflow id and out_seq; the second
// argument is the adapter method it calls. The names match but for delete, which is a keyword in
// C++ and so maps to remove.
VYX_WORKFLOW_WRITE(vyx_workflow_submit, submit)
VYX_WORKFLOW_WRITE(vyx_workflow_start, start)
VYX_WORKFLOW_WRITE(vyx_workflow_wait, wait)
VYX_WORKFLOW_WRITE(vyx_workflow_block, block)
VYX_WORKFLOW_WRITE(vyx_workflow_complete, complete)
VYX_WORKFLOW_WRITE(vyx_workflow_fail, fail)
VYX_WORKFLOW_WRITE(vyx_workflow_advance, advance)
VYX_WORKFLOW_WRITE(vyx_workflow_retry, retry)
VYX_WORKFLOW_WRITE(vyx_workflow_delete, remove)
VYX_WORKFLOW_WRITE(vyx_workflow_request_cancel, request_cancel)
#undef VYX_WORKFLOW_WRITE

VYX_API int32_t vyx_workflow_link(VyxWorkflowAdapterHandle* h, uint64_t parent, uint64_t child, uint64_t* out_seq) {
  return ffi::write(h, out_seq, [&](const wf::WorkflowAdapter& a) { return a.link(parent, child); });
}

// An unknown id is not an error: the call returns VYX_OK with out_found 0 and the other outputs
// zeroed. Read out_found first, as those zeros say nothing about a workflow.
VYX_API int32_t vyx_workflow_get(VyxWorkflowAdapterHandle* h, uint64_t id, int* out_found, uint32_t* out_step,
                                 int* out_status, uint32_t* out_attempts) {
  if (h == nullptr || out_found == nullptr || out_step == nullptr || out_status == nullptr || out_attempts == nullptr) {
    return VYX_ERR_NULL;
  }
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  // One copy of the record feeds the three values, so step, status and attempts belong together;
  // separate lookups could mix two states of a workflow that is moving on.
  const auto s = in->get(id);
  *out_found = s ? 1 : 0;
  *out_step = s ? s->step : 0;
  *out_status = s ? static_cast<int>(s->status) : 0;
  *out_attempts = s ? s->attempts : 0;
  return VYX_OK;
}

VYX_API int32_t vyx_workflow_is_cancel_requested(VyxWorkflowAdapterHandle* h, uint64_t id, int* out_flag) {
  if (h == nullptr || out_flag == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  *out_flag = in->is_cancel_requested(id) ? 1 : 0;
  return VYX_OK;
}

VYX_API int32_t vyx_workflow_subtree(VyxWorkflowAdapterHandle* h, uint64_t id, uint64_t* ids, size_t capacity,
                                     size_t* out_count) {
  if (h == nullptr || out_count == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    const auto all = in->subtree(id);
    *out_count = all.size();
    // A short buffer gets the first ids and the full count: with 5 ids and a capacity of 2, two
    // are written and out_count is 5. Passing null for `ids` asks for the count alone.
    if (ids != nullptr) std::copy_n(all.begin(), std::min(capacity, all.size()), ids);
    return VYX_OK;
  });
}

// Writes into the caller's buffer, so it is usually called twice: once with null to learn the
// size, then with room for it. The state may grow in between, so the second call must also compare
// out_len with the capacity.
VYX_API int32_t vyx_workflow_snapshot(VyxWorkflowAdapterHandle* h, uint8_t* bytes, size_t capacity, size_t* out_len,
                                      uint64_t* out_last_seq, int* out_has_last_seq) {
  if (h == nullptr || out_len == nullptr || out_last_seq == nullptr || out_has_last_seq == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    const auto snap = in->snapshot();
    *out_len = snap.bytes.size();
    *out_last_seq = snap.last_seq.value_or(0);
    *out_has_last_seq = snap.last_seq ? 1 : 0;
    // The state is copied whole or not at all, as a part of it could not be restored: for 120
    // bytes and a capacity of 100 nothing is written, the code is VYX_OK and out_len is 120.
    if (bytes != nullptr && capacity >= snap.bytes.size()) std::copy(snap.bytes.begin(), snap.bytes.end(), bytes);
    return VYX_OK;
  });
}

VYX_API int32_t vyx_workflow_status_counts(VyxWorkflowAdapterHandle* h, VyxWorkflowStatusCounts* out) {
  if (h == nullptr || out == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  const auto c = in->status_counts();
  *out = VyxWorkflowStatusCounts{c.submitted, c.running, c.waiting, c.blocked, c.done, c.failed};
  return VYX_OK;
}

VYX_API int32_t vyx_workflow_fan_out(VyxWorkflowAdapterHandle* h, VyxShardGroupHandle* group, uint64_t* out_seq) {
  if (group == nullptr) return VYX_ERR_NULL;
  // The group stays entered across the whole write below, so the reference the lambda uses remains
  // good until the last shard is submitted.
  Entered g(group);
  if (!g.ok) return VYX_ERR_CLOSING;
  // A failure says in vyx_last_error where the fan out stopped: the shards before it were submitted.
  return ffi::write(h, out_seq, [&](const wf::WorkflowAdapter& a) {
    wf::FanOutStop stop;
    auto r = wf::fan_out(a, *g, &stop);
    // ffi::write reduces the failure to VYX_ERR_MODEL, so the message has to be stored here, while
    // the error and the stopping point are still at hand.
    if (!r) ffi::set_last_error(r.error().message() + " (" + wf::describe(stop, *g) + ")");
    return r;
  });
}

// Asks once whether the group can be joined, without waiting. The kind says how it stands, and the
// failed shards are listed up to the capacity, with their full number in out_count. On an error
// code the outputs are left as they were.
VYX_API int32_t vyx_workflow_try_join(VyxWorkflowAdapterHandle* h, VyxShardGroupHandle* group, int* out_kind,
                                      uint64_t* out_seq, uint64_t* failed, size_t capacity, size_t* out_count) {
  if (h == nullptr || group == nullptr || out_kind == nullptr || out_seq == nullptr || out_count == nullptr) {
    return VYX_ERR_NULL;
  }
  Entered in(h);
  Entered g(group);
  // Both handles are entered before either is tested, and the code does not tell which of the two
  // was being freed.
  if (!in.ok || !g.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    auto r = wf::try_join_with(*in, *g);
    if (!r) return VYX_ERR_MODEL;
    *out_kind = static_cast<int>(r->kind);
    *out_seq = r->seq;
    *out_count = r->failed.size();
    if (failed != nullptr) {
      for (std::size_t i = 0; i < std::min(capacity, r->failed.size()); ++i) failed[i] = r->failed[i];
    }
    return VYX_OK;
  });
}

// --- trigger engines and shard groups ----------------------------------------------------------

VYX_API int32_t vyx_trigger_engine_new(VyxWorkflowAdapterHandle* h, VyxTriggerEngineHandle** out) {
  if (h == nullptr || out == nullptr) return VYX_ERR_NULL;
  *out = nullptr;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    *out = new VyxTriggerEngineHandle(std::make_shared<tr::TriggerEngineHolder>(*in));
    return VYX_OK;
  });
}

VYX_API void vyx_trigger_engine_free(VyxTriggerEngineHandle* e) { ffi::release_shell(e); }

#define VYX_TRIGGER_ARM(fn, call)                                                               \
  VYX_API int32_t fn(VyxTriggerEngineHandle* e, uint64_t key, uint32_t kind, uint64_t action_id) { \
    if (e == nullptr) return VYX_ERR_NULL;                                                      \
    auto a = action_of(kind, action_id);                                                        \
    if (!a) return VYX_ERR_MODEL;                                                               \
    return on_engine(e, [&](tr::TriggerEngineHolder& engine) -> int32_t {                       \
      engine.call(key, *a);                                                                     \
      return VYX_OK;                                                                            \
    });                                                                                         \
  }
// Each use defines one arm function; `key` is a task id or a tick, depending on the method named.
// The kind is checked before the engine is entered, so kind 2 gives VYX_ERR_MODEL whatever state
// the engine is in.
VYX_TRIGGER_ARM(vyx_trigger_arm_after_task, arm_after_task)
VYX_TRIGGER_ARM(vyx_trigger_arm_after_terminal, arm_after_terminal)
VYX_TRIGGER_ARM(vyx_trigger_arm_at_tick, arm_at_tick)
#undef VYX_TRIGGER_ARM

VYX_API int32_t vyx_trigger_arm_if_result(VyxTriggerEngineHandle* e, uint64_t task, const char* key,
                                          const char* value, uint32_t kind, uint64_t action_id) {
  if (e == nullptr || key == nullptr || value == nullptr) return VYX_ERR_NULL;
  auto k = ffi::utf8_arg(key);
  auto v = ffi::utf8_arg(value);
  // Text is checked before the kind, so a call with both wrong reports VYX_ERR_NOT_UTF8.
  if (!k || !v) return VYX_ERR_NOT_UTF8;
  auto a = action_of(kind, action_id);
  if (!a) return VYX_ERR_MODEL;
  return on_engine(e, [&](tr::TriggerEngineHolder& engine) -> int32_t {
    // Key and value are copied into strings for the engine, because the views end with the
    // caller's buffers while an armed trigger stays on after this call.
    engine.arm_if_result(task, std::string(*k), std::string(*v), *a);
    return VYX_OK;
  });
}

VYX_API int32_t vyx_trigger_record_result(VyxTriggerEngineHandle* e, uint64_t task, const char* key,
                                          const char* value) {
  if (e == nullptr || key == nullptr || value == nullptr) return VYX_ERR_NULL;
  auto k = ffi::utf8_arg(key);
  auto v = ffi::utf8_arg(value);
  if (!k || !v) return VYX_ERR_NOT_UTF8;
  // Records the result and reports no actions: this function has no outputs for them. Fired
  // actions come back from vyx_trigger_on_task_change and vyx_trigger_on_tick.
  return on_engine(e, [&](tr::TriggerEngineHolder& engine) -> int32_t {
    engine.record_result(task, std::string(*k), std::string(*v));
    return VYX_OK;
  });
}

VYX_API int32_t vyx_trigger_armed_count(VyxTriggerEngineHandle* e, size_t* out_count) {
  if (e == nullptr || out_count == nullptr) return VYX_ERR_NULL;
  return on_engine(e, [&](tr::TriggerEngineHolder& engine) -> int32_t {
    *out_count = engine.armed_count();
    return VYX_OK;
  });
}

VYX_API int32_t vyx_trigger_on_task_change(VyxTriggerEngineHandle* e, uint64_t task, uint64_t tick, uint32_t* kinds,
                                           uint64_t* ids, size_t capacity, size_t* out_count) {
  if (e == nullptr || out_count == nullptr) return VYX_ERR_NULL;
  return on_engine(e, [&](tr::TriggerEngineHolder& engine) -> int32_t {
    // The engine hands back what fired and does not run it for the caller here: submitting or
    // starting those workflows is up to whoever reads the arrays.
    return fired(engine.on_task_change(task, tick), kinds, ids, capacity, out_count);
  });
}

VYX_API int32_t vyx_trigger_on_tick(VyxTriggerEngineHandle* e, uint64_t now, uint32_t* kinds, uint64_t* ids,
                                    size_t capacity, size_t* out_count) {
  if (e == nullptr || out_count == nullptr) return VYX_ERR_NULL;
  return on_engine(e, [&](tr::TriggerEngineHolder& engine) -> int32_t {
    return fired(engine.on_tick(now), kinds, ids, capacity, out_count);
  });
}

VYX_API int32_t vyx_shard_group_new(const uint64_t* shards, size_t count, uint64_t reduce, VyxShardGroupHandle** out) {
  if (out == nullptr || (shards == nullptr && count != 0)) return VYX_ERR_NULL;
  *out = nullptr;
  // More ids than the largest signed size holds bytes for cannot lie in the caller's memory.
  if (count > ffi::kMaxLength / sizeof(uint64_t)) return VYX_ERR_INVALID;
  return ffi::guarded([&]() -> int32_t {
    auto group = std::make_shared<wf::ShardGroup>();
    // The ids are copied in the order given, so the caller's array may go away afterwards. For an
    // empty group the pointer may be null and is not touched.
    if (count != 0) group->shards.assign(shards, shards + count);
    group->reduce = reduce;
    *out = new VyxShardGroupHandle(std::move(group));
    return VYX_OK;
  });
}

VYX_API void vyx_shard_group_free(VyxShardGroupHandle* g) { ffi::release_shell(g); }

}  // extern "C"
