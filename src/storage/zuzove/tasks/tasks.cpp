/*
 * Folds task events into a map of tasks, and holds the writers, the snapshot codec and the queries
 * around that map. A writer only appends an event; the task changes when the fold later applies
 * that event. Each writer must therefore put its fields in the order the fold reads them, just as
 * the state encoder and decoder must agree. Reads run against the folded state and hand out
 * copies.
 */
#include "storage/zuzove/tasks/tasks.h"

namespace vyx::zuzove {

namespace {
constexpr std::size_t kTaskEventReserve = 152;

}  // namespace

std::string_view to_string(TaskStatus s) noexcept { return s == TaskStatus::Completed ? "completed" : "pending"; }

// Every field of an event is decoded before the map is touched, so an event cut short returns an
// error and leaves the state as it was.
rezaz::RezazResult<void> TasksFold::apply(const rezaz::RezazEvent& ev, TasksState& state) {
  auto checked = check_envelope(kModel, ev.bytes(), ev.seq());
  if (!checked) return std::unexpected(checked.error());
  core::Reader r(checked->body);
  auto fail = [](const core::CodecError& e) { return std::unexpected(decode_error(e)); };
  switch (checked->meta.dispatch) {
    case DISPATCH_TASK_CREATED:
    case DISPATCH_TASK_RENAMED: {
      auto id = r.read_u64();
      if (!id) return fail(id.error());
      auto title = r.read_string();
      if (!title) return fail(title.error());
      auto now = r.read_u64();
      if (!now) return fail(now.error());
      if (checked->meta.dispatch == DISPATCH_TASK_CREATED) {
        // Creating an id that already exists replaces the whole task. If task 7 was completed and
        // is created again at 500, it is pending, with both times 500.
        state.tasks[*id] = Task{*id, std::string(*title), TaskStatus::Pending, *now, *now};
      } else if (auto it = state.tasks.find(*id); it != state.tasks.end()) {
        it->second.title = std::string(*title);
        it->second.updated_ns = *now;
      }
      return {};
    }
    case DISPATCH_TASK_COMPLETED: {
      auto id = r.read_u64();
      if (!id) return fail(id.error());
      auto now = r.read_u64();
      if (!now) return fail(now.error());
      if (auto it = state.tasks.find(*id); it != state.tasks.end()) {
        it->second.status = TaskStatus::Completed;
        it->second.updated_ns = *now;
      }
      return {};
    }
    case DISPATCH_TASK_DELETED: {
      auto id = r.read_u64();
      if (!id) return fail(id.error());
      state.tasks.erase(*id);
      return {};
    }
    default:
      // An unknown dispatch value counts as success and changes nothing.
      return {};
  }
}

// Tasks are written in the map's iteration order, which is unspecified, so equal states can give
// different bytes.
void encode_tasks_state(const TasksState& s, core::Writer& w) {
  w.write_count(s.tasks.size());
  for (const auto& [key, t] : s.tasks) {
    w.write_u64(key);
    w.write_u64(t.id);
    w.write_string(t.title);
    w.write_u8(static_cast<std::uint8_t>(t.status));
    w.write_u64(t.created_ns);
    w.write_u64(t.updated_ns);
  }
}

std::expected<TasksState, core::CodecError> decode_tasks_state(ByteView bytes, std::size_t* read) {
  core::Reader r(bytes);
  auto count = r.read_count();
  if (!count) return std::unexpected(count.error());
  TasksState s;
  // The count comes from the input, so it is capped before memory is reserved: a count of 1000000
  // reserves room for 16384. The loop still runs to the full count and fails at the first field it
  // cannot read.
  s.tasks.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, 16384)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = r.read_u64();
    if (!key) return std::unexpected(key.error());
    Task t;
    auto id = r.read_u64();
    if (!id) return std::unexpected(id.error());
    auto title = r.read_string_owned();
    if (!title) return std::unexpected(title.error());
    auto status = r.read_variant(2);
    if (!status) return std::unexpected(status.error());
    auto created = r.read_u64();
    if (!created) return std::unexpected(created.error());
    auto updated = r.read_u64();
    if (!updated) return std::unexpected(updated.error());
    // If a key occurs twice, the later entry wins.
    s.tasks[*key] = Task{*id, std::move(*title), static_cast<TaskStatus>(*status), *created, *updated};
  }
  // Set only on success. Bytes after the state are not an error here; the caller can find them by
  // comparing this position with the input's size.
  if (read) *read = r.position();
  return s;
}

std::vector<Task> TasksFilterSpec::execute(const TasksState& state) const {
  std::vector<Task> out;
  for (const auto& [_, t] : state.tasks) {
    if (status && t.status != *status) continue;
    // A task exactly on a bound stays: with a lower bound of 100, a time of 100 passes and 99 is
    // skipped.
    if (created_after_ns && t.created_ns < *created_after_ns) continue;
    if (created_before_ns && t.created_ns > *created_before_ns) continue;
    if (updated_after_ns && t.updated_ns < *updated_after_ns) continue;
    if (updated_before_ns && t.updated_ns > *updated_before_ns) continue;
    if (title_contains && !title_contains->matches(t.title)) continue;
    out.push_back(t);
  }
  // The limit applies after sorting, so it keeps the first tasks of the chosen order. With no
  // order set, the map's order decides which ones remain. The lambda names a reference as its
  // return type because it would otherwise copy a task for each key compared.
  order_and_limit(out, order_by, limit, [](const Task& t) -> const Task& { return t; });
  return out;
}

rt::awaitable<ZuzoveResult<TasksAdapter>> TasksAdapter::open_with_config(rezaz::Rezaz& rz, rezaz::RezazFileConfig config,
                                                                         std::uint64_t origin_hash) {
  auto core = co_await Core::open_empty(rz, kTasksChannel, std::move(config), origin_hash);
  if (!core) co_return std::unexpected(core.error());
  co_return TasksAdapter(std::move(*core));
}

rt::awaitable<ZuzoveResult<TasksAdapter>> TasksAdapter::open_from_snapshot_with_config(
    rezaz::Rezaz& rz, rezaz::RezazFileConfig config, std::uint64_t origin_hash, Bytes snapshot,
    std::optional<std::uint64_t> last_seq) {
  auto core = co_await Core::open_from_snapshot(rz, kTasksChannel, std::move(config), origin_hash, std::move(snapshot), last_seq,
                                                decode_tasks_state);
  if (!core) co_return std::unexpected(core.error());
  co_return TasksAdapter(std::move(*core));
}

ZuzoveResult<std::uint64_t> TasksAdapter::create(std::uint64_t id, std::string_view title, std::uint64_t now_ns) const {
  return core_.write_event(DISPATCH_TASK_CREATED, kTaskEventReserve, [&](core::Writer& w) {
    w.write_u64(id);
    w.write_string(title);
    w.write_u64(now_ns);
  });
}

ZuzoveResult<std::uint64_t> TasksAdapter::rename(std::uint64_t id, std::string_view title, std::uint64_t now_ns) const {
  return core_.write_event(DISPATCH_TASK_RENAMED, kTaskEventReserve, [&](core::Writer& w) {
    w.write_u64(id);
    w.write_string(title);
    w.write_u64(now_ns);
  });
}

ZuzoveResult<std::uint64_t> TasksAdapter::complete(std::uint64_t id, std::uint64_t now_ns) const {
  return core_.write_event(DISPATCH_TASK_COMPLETED, kTaskEventReserve, [&](core::Writer& w) {
    w.write_u64(id);
    w.write_u64(now_ns);
  });
}

ZuzoveResult<std::uint64_t> TasksAdapter::remove(std::uint64_t id) const {
  return core_.write_event(DISPATCH_TASK_DELETED, kTaskEventReserve, [&](core::Writer& w) { w.write_u64(id); });
}

std::size_t TasksAdapter::count() const {
  return core_.read([](const TasksState& s) { return s.tasks.size(); });
}

std::optional<Task> TasksAdapter::get(std::uint64_t id) const {
  return core_.read([&](const TasksState& s) -> std::optional<Task> {
    auto it = s.tasks.find(id);
    // The task is copied out, so the caller holds no reference into a map that the fold may
    // change.
    return it == s.tasks.end() ? std::nullopt : std::optional<Task>(it->second);
  });
}

std::vector<Task> TasksAdapter::list(const TasksFilterSpec& spec) const {
  return core_.read([&](const TasksState& s) { return spec.execute(s); });
}

// Without a snapshot there is no list to drop, so the stream's first result is the list as it
// stood when the watch started.
TasksWatchStream TasksAdapter::watch(TasksFilterSpec spec) const { return watch_filtered(core_, std::move(spec), false).second; }

std::pair<std::vector<Task>, TasksWatchStream> TasksAdapter::snapshot_and_watch(TasksFilterSpec spec) const {
  auto [now, stream] = watch_filtered(core_, std::move(spec), true);
  // The list is present because a snapshot was asked for. Moving it out is harmless to the stream,
  // which was given its own copy to compare with its first result.
  return {std::move(*now), std::move(stream)};
}

}  // namespace vyx::zuzove
