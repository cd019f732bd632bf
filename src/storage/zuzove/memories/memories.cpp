/*
 * Keeps a map of memories that is built by folding events. The adapter's write methods only encode
 * an event and hand it to core_; MemoriesFold::apply later decodes it and changes the state, which
 * the read methods query through core_.read. Each writer must put its fields in the order apply
 * reads them, and the snapshot encoder and decoder must agree in the same way. Records are shared
 * pointers, so results handed to readers share them with the map until a change forces a copy.
 */
#include "storage/zuzove/memories/memories.h"

#include <algorithm>

namespace vyx::zuzove {

namespace {

constexpr std::size_t kMemoryEventReserve = 152;

// Counterpart of write_tags: a count, then that many strings. An empty list is just a count of 0.
core::Reader::Result<std::vector<std::string>> read_tags(core::Reader& r) {
  return core::read_sequence<std::string>(r, [](core::Reader& rr) { return rr.read_string_owned(); });
}

void write_tags(core::Writer& w, const std::vector<std::string>& tags) {
  w.write_count(tags.size());
  for (const auto& t : tags) w.write_string(t);
}

// The record under `id` for changing: copied when a reader still holds it.
Memory* writable(MemoriesState& s, std::uint64_t id) {
  auto it = s.memories.find(id);
  // Null tells apply that the id is unknown: a store then inserts a record, while a retag or pin
  // does nothing.
  if (it == s.memories.end()) return nullptr;
  // A count of 1 means only the map holds the record. If a caller still keeps the result of
  // get(7), the count is 2, so the map gets a fresh copy to change and the caller goes on seeing
  // the old content.
  if (it->second.use_count() != 1) it->second = std::make_shared<const Memory>(*it->second);
  return const_cast<Memory*>(it->second.get());
}

bool has_tag(const Memory& m, std::string_view t) { return std::find(m.tags.begin(), m.tags.end(), t) != m.tags.end(); }

}  // namespace

bool MemoriesState::operator==(const MemoriesState& o) const {
  if (memories.size() != o.memories.size()) return false;
  for (const auto& [id, m] : memories) {
    auto it = o.memories.find(id);
    // Compares the records, not the pointers. With equal sizes, finding every id of one map in the
    // other proves the key sets match, so one direction is enough.
    if (it == o.memories.end() || !(*it->second == *m)) return false;
  }
  return true;
}

bool MemoryList::operator==(const MemoryList& o) const {
  // Order counts, and lists of different lengths are unequal. The pointer test comes first to skip
  // the field comparison for a record both lists share.
  return std::equal(items.begin(), items.end(), o.items.begin(), o.items.end(),
                    [](const MemoryRef& a, const MemoryRef& b) { return a == b || *a == *b; });
}

// Every case reads all its fields before it touches the state, so a body that fails to decode
// leaves the state as it was. Keep that order when adding an event kind.
rezaz::RezazResult<void> MemoriesFold::apply(const rezaz::RezazEvent& ev, MemoriesState& state) {
  auto checked = check_envelope(kModel, ev.bytes(), ev.seq());
  if (!checked) return std::unexpected(checked.error());
  core::Reader r(checked->body);
  auto fail = [](const core::CodecError& e) { return std::unexpected(decode_error(e)); };
  switch (checked->meta.dispatch) {
    case DISPATCH_MEMORY_STORED: {
      auto id = r.read_u64();
      if (!id) return fail(id.error());
      auto content = r.read_string_owned();
      if (!content) return fail(content.error());
      auto tags = read_tags(r);
      if (!tags) return fail(tags.error());
      auto source = r.read_string_owned();
      if (!source) return fail(source.error());
      auto now = r.read_u64();
      if (!now) return fail(now.error());
      // Storing an existing id keeps created_ns and pinned. A memory stored at 100, pinned, then
      // stored again at 250 has created_ns 100, updated_ns 250 and is still pinned.
      if (Memory* m = writable(state, *id)) {
        m->content = std::move(*content);
        m->tags = std::move(*tags);
        m->source = std::move(*source);
        m->updated_ns = *now;
      } else {
        // A new record starts unpinned, with both times set to the event's time.
        state.memories[*id] = std::make_shared<const Memory>(
            Memory{*id, std::move(*content), std::move(*tags), std::move(*source), *now, *now, false});
      }
      return {};
    }
    case DISPATCH_MEMORY_RETAGGED: {
      auto id = r.read_u64();
      if (!id) return fail(id.error());
      auto tags = read_tags(r);
      if (!tags) return fail(tags.error());
      auto now = r.read_u64();
      if (!now) return fail(now.error());
      // An unknown id is not an error: the event decodes and changes nothing.
      if (Memory* m = writable(state, *id)) {
        m->tags = std::move(*tags);
        m->updated_ns = *now;
      }
      return {};
    }
    // Both kinds carry the same body; the dispatch byte alone decides the new value of pinned.
    case DISPATCH_MEMORY_PINNED:
    case DISPATCH_MEMORY_UNPINNED: {
      auto id = r.read_u64();
      if (!id) return fail(id.error());
      auto now = r.read_u64();
      if (!now) return fail(now.error());
      if (Memory* m = writable(state, *id)) {
        m->pinned = checked->meta.dispatch == DISPATCH_MEMORY_PINNED;
        m->updated_ns = *now;
      }
      return {};
    }
    case DISPATCH_MEMORY_DELETED: {
      auto id = r.read_u64();
      if (!id) return fail(id.error());
      // Drops the map's reference only, so a reader holding the record keeps it. Erasing an
      // unknown id does nothing, and a later store of the same id starts a new record with a new
      // created_ns.
      state.memories.erase(*id);
      return {};
    }
    default:
      // An unknown event kind counts as folded without any change, rather than as a decoding
      // error.
      return {};
  }
}

// Writes the map key as well as the record's own id, and decode_memories_state reads both back.
// Any field added here must be added there at the same position.
void encode_memories_state(const MemoriesState& s, core::Writer& w) {
  w.write_count(s.memories.size());
  for (const auto& [key, m] : s.memories) {
    w.write_u64(key);
    w.write_u64(m->id);
    w.write_string(m->content);
    write_tags(w, m->tags);
    w.write_string(m->source);
    w.write_u64(m->created_ns);
    w.write_u64(m->updated_ns);
    w.write_bool(m->pinned);
  }
}

// Stops at the first field that fails and returns its error, with no partial state. Bytes after
// the last record are not rejected; `read` tells the caller where the records ended and is set
// only on success.
std::expected<MemoriesState, core::CodecError> decode_memories_state(ByteView bytes, std::size_t* read) {
  core::Reader r(bytes);
  auto count = r.read_count();
  if (!count) return std::unexpected(count.error());
  MemoriesState s;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = r.read_u64();
    if (!key) return std::unexpected(key.error());
    Memory m;
    auto id = r.read_u64();
    if (!id) return std::unexpected(id.error());
    auto content = r.read_string_owned();
    if (!content) return std::unexpected(content.error());
    auto tags = read_tags(r);
    if (!tags) return std::unexpected(tags.error());
    auto source = r.read_string_owned();
    if (!source) return std::unexpected(source.error());
    auto created = r.read_u64();
    if (!created) return std::unexpected(created.error());
    auto updated = r.read_u64();
    if (!updated) return std::unexpected(updated.error());
    auto pinned = r.read_bool();
    if (!pinned) return std::unexpected(pinned.error());
    // Should a key occur twice, the later record replaces the earlier one.
    s.memories[*key] = std::make_shared<const Memory>(
        Memory{*id, std::move(*content), std::move(*tags), std::move(*source), *created, *updated, *pinned});
  }
  if (read) *read = r.position();
  return s;
}

// All the conditions that are set must hold; an unset one lets every record through.
bool MemoriesFilterSpec::matches(const Memory& m) const {
  if (source && m.source != *source) return false;
  if (content_contains && !content_contains->matches(m.content)) return false;
  if (tag && !has_tag(m, *tag)) return false;
  // An empty any_tag list is treated as no condition. Without that test none_of would be true for
  // the empty list and reject every record.
  if (any_tag && !any_tag->empty() &&
      std::none_of(any_tag->begin(), any_tag->end(), [&](const std::string& t) { return has_tag(m, t); })) {
    return false;
  }
  // An empty all_tags list passes everything, since all_of is true over nothing.
  if (all_tags && !std::all_of(all_tags->begin(), all_tags->end(), [&](const std::string& t) { return has_tag(m, t); })) {
    return false;
  }
  if (pinned && m.pinned != *pinned) return false;
  // The time bounds are inclusive: with created_after_ns and created_before_ns both 100, a record
  // created at 100 matches.
  if (created_after_ns && m.created_ns < *created_after_ns) return false;
  if (created_before_ns && m.created_ns > *created_before_ns) return false;
  if (updated_after_ns && m.updated_ns < *updated_after_ns) return false;
  if (updated_before_ns && m.updated_ns > *updated_before_ns) return false;
  return true;
}

MemoryList MemoriesFilterSpec::execute(const MemoriesState& state) const {
  MemoryList out;
  for (const auto& [_, m] : state.memories) {
    // Adds the shared pointer, so a list does not copy record contents.
    if (matches(*m)) out.items.push_back(m);
  }
  // Runs after filtering, so records that do not match never use up the limit.
  order_and_limit(out.items, order_by, limit, [](const MemoryRef& m) -> const Memory& { return *m; });
  return out;
}

rt::awaitable<ZuzoveResult<MemoriesAdapter>> MemoriesAdapter::open_with_config(rezaz::Rezaz& rz,
                                                                               rezaz::RezazFileConfig config,
                                                                               std::uint64_t origin_hash) {
  auto core = co_await Core::open_empty(rz, kMemoriesChannel, std::move(config), origin_hash);
  if (!core) co_return std::unexpected(core.error());
  co_return MemoriesAdapter(std::move(*core));
}

rt::awaitable<ZuzoveResult<MemoriesAdapter>> MemoriesAdapter::open_from_snapshot_with_config(
    rezaz::Rezaz& rz, rezaz::RezazFileConfig config, std::uint64_t origin_hash, Bytes snapshot,
    std::optional<std::uint64_t> last_seq) {
  // decode_memories_state is handed over as the decoder for the snapshot bytes.
  auto core = co_await Core::open_from_snapshot(rz, kMemoriesChannel, std::move(config), origin_hash,
                                                std::move(snapshot), last_seq, decode_memories_state);
  if (!core) co_return std::unexpected(core.error());
  co_return MemoriesAdapter(std::move(*core));
}

// Writes the same event for a new and an existing id; which of the two it is gets decided in
// apply.
ZuzoveResult<std::uint64_t> MemoriesAdapter::store(std::uint64_t id, std::string_view content,
                                                   const std::vector<std::string>& tags, std::string_view source,
                                                   std::uint64_t now_ns) const {
  return core_.write_event(DISPATCH_MEMORY_STORED, kMemoryEventReserve, [&](core::Writer& w) {
    w.write_u64(id);
    w.write_string(content);
    write_tags(w, tags);
    w.write_string(source);
    w.write_u64(now_ns);
  });
}

// The tags replace the record's whole list; they are not merged with it.
ZuzoveResult<std::uint64_t> MemoriesAdapter::retag(std::uint64_t id, const std::vector<std::string>& tags,
                                                   std::uint64_t now_ns) const {
  return core_.write_event(DISPATCH_MEMORY_RETAGGED, kMemoryEventReserve, [&](core::Writer& w) {
    w.write_u64(id);
    write_tags(w, tags);
    w.write_u64(now_ns);
  });
}

// Shared by pin and unpin, which differ only in the dispatch byte they pass.
ZuzoveResult<std::uint64_t> MemoriesAdapter::ingest_pin(std::uint8_t dispatch, std::uint64_t id,
                                                        std::uint64_t now_ns) const {
  return core_.write_event(dispatch, kMemoryEventReserve, [&](core::Writer& w) {
    w.write_u64(id);
    w.write_u64(now_ns);
  });
}

ZuzoveResult<std::uint64_t> MemoriesAdapter::pin(std::uint64_t id, std::uint64_t now_ns) const {
  return ingest_pin(DISPATCH_MEMORY_PINNED, id, now_ns);
}

ZuzoveResult<std::uint64_t> MemoriesAdapter::unpin(std::uint64_t id, std::uint64_t now_ns) const {
  return ingest_pin(DISPATCH_MEMORY_UNPINNED, id, now_ns);
}

ZuzoveResult<std::uint64_t> MemoriesAdapter::remove(std::uint64_t id) const {
  // The body is the id alone, with no time.
  return core_.write_event(DISPATCH_MEMORY_DELETED, kMemoryEventReserve, [&](core::Writer& w) { w.write_u64(id); });
}

std::size_t MemoriesAdapter::count() const {
  return core_.read([](const MemoriesState& s) { return s.memories.size(); });
}

MemoryRef MemoriesAdapter::get(std::uint64_t id) const {
  return core_.read([&](const MemoriesState& s) -> MemoryRef {
    auto it = s.memories.find(id);
    // Returns null for an unknown id. A returned record never changes under its holder, as
    // writable copies it before the next change.
    return it == s.memories.end() ? nullptr : it->second;
  });
}

MemoryList MemoriesAdapter::list(const MemoriesFilterSpec& spec) const {
  return core_.read([&](const MemoriesState& s) { return spec.execute(s); });
}

// Passes false and keeps only the stream, discarding the first half of the pair.
MemoriesWatchStream MemoriesAdapter::watch(MemoriesFilterSpec spec) const { return watch_filtered(core_, std::move(spec), false).second; }

std::pair<MemoryList, MemoriesWatchStream> MemoriesAdapter::snapshot_and_watch(MemoriesFilterSpec spec) const {
  // Passes true to ask for the initial list, which the next line dereferences without a test.
  auto [now, stream] = watch_filtered(core_, std::move(spec), true);
  return {std::move(*now), std::move(stream)};
}

}  // namespace vyx::zuzove
