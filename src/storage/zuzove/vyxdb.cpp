#include "storage/zuzove/vyxdb.h"

namespace vyx::zuzove {

namespace {

void write_entry(core::Writer& w, const std::optional<SnapshotBytes>& e) {
  w.write_option_tag(e.has_value());
  if (!e) return;
  w.write_bytes(e->bytes);
  w.write_option_tag(e->last_seq.has_value());
  if (e->last_seq) w.write_u64(*e->last_seq);
}

core::Reader::Result<std::optional<SnapshotBytes>> read_entry(core::Reader& r) {
  return core::read_option<SnapshotBytes>(r, [](core::Reader& rr) -> core::Reader::Result<SnapshotBytes> {
    auto bytes = rr.read_bytes_owned();
    if (!bytes) return std::unexpected(bytes.error());
    auto last = core::read_option<std::uint64_t>(rr, [](core::Reader& x) { return x.read_u64(); });
    if (!last) return std::unexpected(last.error());
    return SnapshotBytes{std::move(*bytes), *last};
  });
}

}  // namespace

std::expected<Bytes, VyxDbError> VyxDbSnapshot::encode() const {
  Bytes out;
  core::Writer w(out);
  write_entry(w, tasks);
  write_entry(w, memories);
  return out;
}

std::expected<VyxDbSnapshot, VyxDbError> VyxDbSnapshot::decode(ByteView bytes) {
  core::Reader r(bytes);
  VyxDbSnapshot s;
  auto t = read_entry(r);
  if (!t) return std::unexpected(VyxDbError{core::message(t.error())});
  auto m = read_entry(r);
  if (!m) return std::unexpected(VyxDbError{core::message(m.error())});
  s.tasks = std::move(*t);
  s.memories = std::move(*m);
  return s;
}

rt::awaitable<ZuzoveResult<VyxDb>> VyxDb::open(std::shared_ptr<rezaz::Rezaz> rz, VyxDbOpenOptions options) {
  Bytes none(2, 0);
  auto r = co_await open_from_snapshot(std::move(rz), options, std::move(none));
  if (!r) co_return std::unexpected(std::get<ZuzoveAdapterError>(r.error()));
  co_return std::move(*r);
}

rt::awaitable<std::expected<VyxDb, std::variant<VyxDbError, ZuzoveAdapterError>>> VyxDb::open_from_snapshot(
    std::shared_ptr<rezaz::Rezaz> rz, VyxDbOpenOptions options, Bytes bundle) {
  using Out = std::expected<VyxDb, std::variant<VyxDbError, ZuzoveAdapterError>>;
  auto decoded = VyxDbSnapshot::decode(bundle);
  if (!decoded) co_return Out(std::unexpect, decoded.error());
  const rezaz::RezazFileConfig config{.persistent = options.persistent};
  VyxDb db;
  db.rz_ = rz;
  if (options.with_tasks) {
    // (if/else rather than ?: around co_await: g++ 12 destroys such a result twice)
    ZuzoveResult<TasksAdapter> t = std::unexpected(ZuzoveAdapterError::closed());
    if (decoded->tasks) {
      t = co_await TasksAdapter::open_from_snapshot_with_config(*rz, config, options.origin_hash,
                                                                decoded->tasks->bytes, decoded->tasks->last_seq);
    } else {
      t = co_await TasksAdapter::open_with_config(*rz, config, options.origin_hash);
    }
    if (!t) co_return Out(std::unexpect, t.error());
    db.tasks_ = std::move(*t);
  }
  if (options.with_memories) {
    ZuzoveResult<MemoriesAdapter> m = std::unexpected(ZuzoveAdapterError::closed());
    if (decoded->memories) {
      m = co_await MemoriesAdapter::open_from_snapshot_with_config(*rz, config, options.origin_hash,
                                                                   decoded->memories->bytes,
                                                                   decoded->memories->last_seq);
    } else {
      m = co_await MemoriesAdapter::open_with_config(*rz, config, options.origin_hash);
    }
    if (!m) {
      if (db.tasks_) db.tasks_->close();
      co_return Out(std::unexpect, m.error());
    }
    db.memories_ = std::move(*m);
  }
  co_return Out(std::move(db));
}

std::expected<Bytes, VyxDbError> VyxDb::snapshot() const {
  VyxDbSnapshot s;
  if (tasks_) s.tasks = tasks_->snapshot();
  if (memories_) s.memories = memories_->snapshot();
  return s.encode();
}

void VyxDb::close() const {
  if (tasks_) tasks_->close();
  if (memories_) memories_->close();
}

}  // namespace vyx::zuzove
