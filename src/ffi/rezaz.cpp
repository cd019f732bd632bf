// C functions of the log manager, its files and their tails. None of them but the tail's next
// blocks; a persistent file does its disk work on the calling thread.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/hex.h"
#include "core/rt/time.h"
#include "ffi/mesh_cell.h"
#include "ffi/rezaz_handle.h"
#include "frontend/rezaz_options.h"
#include "mesh/channel/channel_name.h"
#include "storage/greedy/switches.h"
#include "storage/rezaz/manager.h"
#include "storage/rezaz/replication/runtime.h"


namespace vyx::ffi {
// The tail behind its fair mutex; the stream is dropped once it ended.
struct TailSlot {
  // tail_step holds this for its whole run, the wait included, so concurrent callers of one tail
  // take turns and none can drop the stream while another is receiving from it.
  rt::Mutex mu;
  // Empty means the tail has ended for good; later calls see that and answer VYX_STREAM_ENDED
  // without waiting.
  std::optional<rezaz::TailReceiver> stream;
};
}  // namespace vyx::ffi

// Keeps the slot by shared pointer, so a step that is still running holds the slot alive on its
// own.
struct VyxRezazTailHandle : vyx::ffi::WaitingShell<vyx::ffi::TailSlot> {
  using WaitingShell::WaitingShell;
};

namespace vyx::ffi {

namespace {

// The positions matter: file_config reads the values by index and takes the names in its messages
// from here, so a new or moved field means changing the indexes there too.
constexpr const char* kFileFields[] = {"persistent",          "fsync_every_n",        "fsync_interval_ms",
                                       "retention_max_events", "retention_max_bytes", "retention_max_age_ms",
                                       "replication"};
// Looked up by position through the `field` helper in file_config, so the order must match the
// numbers used there.
constexpr const char* kReplicationFields[] = {"heartbeat_ms", "factor", "placement", "pinned_nodes",
                                              "leader_pinned", "on_under_capacity", "replication_budget_fraction"};

// The file configuration of a JSON text; a refused value gives VYX_ERR_LOG.
std::expected<rezaz::RezazFileConfig, int32_t> file_config(const char* json) {
  // With a null text the options stay at their defaults and still pass through the checks at the
  // end.
  frontend::RezazFileOptions o;
  if (json != nullptr) {
    auto r = read_record(json, kFileFields, 0);
    if (!r) return std::unexpected(r.error());
    const auto& v = r->values;
    if (v[0]) {
      auto b = json_bool(*v[0]);
      if (!b) return std::unexpected(b.error());
      o.persistent = *b;
    }
    // Entry i belongs to field 1 + i: i = 2, for example, stores v[3], "retention_max_events". The
    // list must follow the order of kFileFields.
    std::optional<std::uint64_t>* numbers[] = {&o.fsync_every_n, &o.fsync_interval_ms, &o.retention_max_events,
                                               &o.retention_max_bytes, &o.retention_max_age_ms};
    for (int i = 0; i < 5; ++i) {
      if (!v[1 + i]) continue;
      auto n = json_u64(*v[1 + i]);
      if (!n) return std::unexpected(n.error());
      *numbers[i] = *n;
    }
    if (v[6]) {
      if (!v[6]->is_object()) return std::unexpected(VYX_ERR_INVALID);
      frontend::ReplicationOptions rep;
      rep.dashed_names = true;
      const auto& obj = *v[6];
      // A member given as null counts as left out, so the branches below see only real values.
      auto field = [&](int i) -> std::optional<core::json::Value> {
        auto f = obj.find(kReplicationFields[i]);
        if (f && f->is_null()) return std::nullopt;
        return f;
      };
      if (auto f = field(0)) {
        auto n = json_u64(*f);
        if (!n) return std::unexpected(n.error());
        rep.heartbeat_ms = *n;
      }
      if (auto f = field(1)) {
        // A replication factor above 255 is refused by the reader, before the options are checked
        // as a whole.
        auto n = json_u64(*f, 255);
        if (!n) return std::unexpected(n.error());
        rep.factor = *n;
      }
      if (auto f = field(2)) {
        auto t = json_text(*f);
        if (!t) return std::unexpected(t.error());
        rep.placement.emplace(*t);
      }
      if (auto f = field(3)) {
        auto ids = json_u64s(*f);
        if (!ids) return std::unexpected(ids.error());
        rep.pinned_nodes = std::move(*ids);
      }
      if (auto f = field(4)) {
        auto n = json_u64(*f);
        if (!n) return std::unexpected(n.error());
        rep.leader_pinned = *n;
      }
      if (auto f = field(5)) {
        auto t = json_text(*f);
        if (!t) return std::unexpected(t.error());
        rep.on_under_capacity.emplace(*t);
      }
      if (auto f = field(6)) {
        auto x = json_number(*f);
        if (!x) return std::unexpected(x.error());
        // Read as a JSON number and narrowed to float, so a fraction such as 0.1 is kept only to
        // float precision.
        rep.budget_fraction = static_cast<float>(*x);
      }
      o.replication = std::move(rep);
    }
  }
  const std::optional<std::uint64_t>* limits[] = {&o.retention_max_events, &o.retention_max_bytes,
                                                  &o.retention_max_age_ms};
  for (int i = 0; i < 3; ++i) {
    // An absent limit is an empty optional, which does not equal 0, so only a limit written as 0
    // is refused. "retention_max_bytes": 0 is hit at i = 1, and kFileFields[3 + 1] supplies its
    // name for the message.
    if (*limits[i] == std::uint64_t{0}) {
      set_last_error(fmt::format("\"{}\" must be above 0 (leave it out for no limit)", kFileFields[3 + i]));
      return std::unexpected(VYX_ERR_LOG);
    }
  }
  // The remaining rules belong to the frontend; its message is stored because VYX_ERR_LOG alone
  // would not say which value was refused.
  auto config = frontend::rezaz_file_config(o);
  if (!config) {
    set_last_error(config.error().message);
    return std::unexpected(VYX_ERR_LOG);
  }
  return std::move(*config);
}

// Read by index in greedy_config, so the order here is tied to the numbers there.
constexpr const char* kGreedyFields[] = {"scopes",           "proximity_max_rtt_ms",      "per_channel_cap_bytes",
                                         "total_cap_bytes",  "bandwidth_budget_fraction", "nic_peak_bytes_per_s",
                                         "observer_inflight_cap", "intent_match",         "colocation_policy"};
constexpr const char* kGravityFields[] = {"enabled", "tick_interval_ms", "emit_threshold_ratio", "decay_half_life_secs",
                                          "normalization_reference_rate"};

// The greedy configuration of a JSON text (null: the defaults); an unknown keyword gives
// VYX_ERR_LOG. The core checks the values.
std::expected<greedy::GreedyConfig, int32_t> greedy_config(const char* json) {
  // Starts from the defaults and overwrites only what the text gives, so a partial configuration
  // is complete as well.
  greedy::GreedyConfig c;
  if (json == nullptr) return c;
  auto r = read_record(json, kGreedyFields, 0);
  if (!r) return std::unexpected(r.error());
  const auto& v = r->values;
  if (v[0]) {
    auto scopes = json_texts(*v[0]);
    if (!scopes) return std::unexpected(scopes.error());
    c.scopes = std::move(*scopes);
  }
  // The two null entries pad the list so that its index equals the field's index. Only 2 and 3 are
  // ever followed; the other numbers are converted or adjusted and are stored by hand in the loop.
  std::uint64_t* numbers[] = {nullptr, nullptr, &c.per_channel_cap_bytes, &c.total_cap_bytes};
  // These are the whole-number fields; 0, 4, 7 and 8 hold a list, a fraction and two keywords and
  // are read separately.
  for (int i : {1, 2, 3, 5, 6}) {
    if (!v[i]) continue;
    auto n = json_u64(*v[i]);
    if (!n) return std::unexpected(n.error());
    if (i == 1) c.proximity_max_rtt = std::chrono::milliseconds(*n);
    if (i == 2 || i == 3) *numbers[i] = *n;
    if (i == 5) c.nic_peak_bytes_per_s = *n;
    // A cap of 0 is raised to 1, so at least one item may be in flight.
    if (i == 6) c.observer_inflight_cap = std::max<std::uint64_t>(*n, 1);
  }
  if (v[4]) {
    auto x = json_number(*v[4]);
    if (!x) return std::unexpected(x.error());
    c.bandwidth_budget_fraction = static_cast<float>(*x);
  }
  if (v[7]) {
    auto t = json_text(*v[7]);
    if (!t) return std::unexpected(t.error());
    auto m = greedy::parse_intent_match(*t);
    // The text was a proper string but no known keyword, which is why the code differs from that
    // of a value of the wrong type.
    if (!m) return std::unexpected(VYX_ERR_LOG);
    c.intent_match = *m;
  }
  if (v[8]) {
    auto t = json_text(*v[8]);
    if (!t) return std::unexpected(t.error());
    auto p = greedy::parse_colocation_policy(*t);
    if (!p) return std::unexpected(VYX_ERR_LOG);
    c.colocation_policy = *p;
  }
  return c;
}

// The gravity policy and tick period of a JSON text (null: the defaults).
std::expected<std::pair<greedy::DataGravityPolicy, std::chrono::milliseconds>, int32_t> gravity_config(
    const char* json) {
  // The tick period is kept apart from the policy because it is no part of that type; the pair
  // carries both to the caller.
  greedy::DataGravityPolicy p;
  std::chrono::milliseconds tick = greedy::kDefaultGravityTick;
  if (json == nullptr) return std::pair{p, tick};
  auto r = read_record(json, kGravityFields, 0);
  if (!r) return std::unexpected(r.error());
  const auto& v = r->values;
  if (v[0]) {
    auto b = json_bool(*v[0]);
    if (!b) return std::unexpected(b.error());
    p.enabled = *b;
  }
  // Two passes by kind: fields 1 and 3 are whole numbers, in milliseconds and in seconds, while 2
  // and 4 are fractions stored as float.
  for (int i : {1, 3}) {
    if (!v[i]) continue;
    auto n = json_u64(*v[i]);
    if (!n) return std::unexpected(n.error());
    if (i == 1) tick = std::chrono::milliseconds(*n);
    if (i == 3) p.decay_half_life = std::chrono::seconds(*n);
  }
  for (int i : {2, 4}) {
    if (!v[i]) continue;
    auto x = json_number(*v[i]);
    if (!x) return std::unexpected(x.error());
    (i == 2 ? p.emit_threshold_ratio : p.normalization_reference_rate) = static_cast<float>(*x);
  }
  return std::pair{p, tick};
}

// VYX_ERR_LOG with the log layer's reason kept for vyx_last_error: the code alone does not tell
// a closed file from a full disk or a payload past the limit.
int32_t log_failed(const rezaz::RezazError& e) noexcept {
  set_last_error(e.message());
  return VYX_ERR_LOG;
}

std::string event_json(const rezaz::RezazEvent& e) {
  // The doubled braces are fmt's way to write a single one. The payload goes out in hex, so
  // arbitrary bytes fit into the JSON text without escaping: the bytes 0x01 0x20 become "0120".
  return fmt::format("{{\"seq\":{},\"payload_hex\":\"{}\",\"checksum\":{},\"is_inline\":{}}}", e.seq(),
                     core::to_hex(e.bytes()), e.checksum(), e.is_inline() ? "true" : "false");
}

// Waits for a tail's next event; VYX_TIMED_OUT keeps the stream, its end or error drops it.
// A free of the handle (`released`) ends the wait. The text is the event's JSON, or with
// VYX_ERR_LOG the log layer's reason.
rt::awaitable<std::pair<int32_t, std::string>> tail_step(std::shared_ptr<TailSlot> s, rt::StopSignal released,
                                                         uint32_t ms) {
  auto guard = co_await s->mu.lock();
  // Checked under the lock, since the caller that held it before may just have dropped the stream.
  if (!s->stream) co_return std::pair{VYX_STREAM_ENDED, std::string()};
  // Three layers: the outer optional is filled once an outcome is known, the inner one is empty
  // when the stream has ended, and the item itself is an event or an error. Each branch below
  // brings its result into this form, so the handling after them is written once.
  std::optional<std::optional<rezaz::TailReceiver::Item>> item;
  // An event queued already is taken without a wait, which is all a tail that keeps up needs.
  if (auto ready = s->stream->try_recv()) {
    item.emplace(std::move(*ready));
  } else if (ready.error() == rt::Error::Closed) {
    // A closed queue is recorded like a recv that found the end. Any other error means nothing is
    // ready yet and falls through to the waits.
    item.emplace(std::nullopt);
  } else if (ms == 0) {
    auto got = co_await released.until_stopped(s->stream->recv());
    if (!got) co_return std::pair{VYX_ERR_CLOSING, std::string()};  // the handle was freed
    item.emplace(std::move(*got));
  } else {
    // Both limits are nested: the outer layer is empty when time ran out, the next when the handle
    // was freed, and only then comes the item, hence the double dereference below.
    auto timed = co_await rt::timeout(std::chrono::milliseconds(ms), released.until_stopped(s->stream->recv()));
    // The stream stays in the slot, so the next call carries on with the same tail.
    if (!timed) co_return std::pair{VYX_TIMED_OUT, std::string()};
    if (!*timed) co_return std::pair{VYX_ERR_CLOSING, std::string()};
    item.emplace(std::move(**timed));
  }
  // Dropping the stream makes the end permanent, as the check at the top then answers for later
  // calls.
  if (!*item) {
    s->stream.reset();
    co_return std::pair{VYX_STREAM_ENDED, std::string()};
  }
  if (!**item) {
    // The error lives in the local `item`, not in the stream, so it may still be read after the
    // reset.
    const rezaz::RezazError& e = (**item).error();
    s->stream.reset();
    // A file closed under its tail is a normal end for the reader, so it is not reported as a
    // failure.
    if (e.kind == rezaz::RezazErrorKind::Closed) co_return std::pair{VYX_STREAM_ENDED, std::string()};
    co_return std::pair{VYX_ERR_LOG, e.message()};  // the reason, for the caller's thread to keep
  }
  co_return std::pair{VYX_OK, event_json(***item)};
}

}  // namespace
}  // namespace vyx::ffi

using namespace vyx;
using ffi::Entered;

extern "C" {

// A null directory leaves `dir` empty and the manager is created without one. The caller owns the
// new handle and gives it back through vyx_rezaz_free.
VYX_API VyxRezazHandle* vyx_rezaz_new(const char* persistent_dir) {
  std::optional<std::filesystem::path> dir;
  if (persistent_dir != nullptr) {
    if (auto text = ffi::utf8_arg(persistent_dir)) dir.emplace(std::string(*text));
  }
  return new VyxRezazHandle(rezaz::Rezaz::create(std::move(dir)));
}

VYX_API void vyx_rezaz_free(VyxRezazHandle* h) { ffi::release_shell(h); }

VYX_API int32_t vyx_rezaz_close(VyxRezazHandle* h) {
  if (h == nullptr) return VYX_ERR_NULL;
  // The pattern of the handle functions: null is refused first, then the handle is entered for the
  // rest of the scope, and VYX_ERR_CLOSING is the answer when that is no longer possible. Closing
  // does not release the handle; that remains the task of vyx_rezaz_free.
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    auto closed = in->close();
    return closed ? VYX_OK : ffi::log_failed(closed.error());
  });
}

VYX_API int32_t vyx_rezaz_open_file(VyxRezazHandle* h, const char* channel, const char* config_json,
                                    VyxRezazFileHandle** out_file) {
  if (h == nullptr || channel == nullptr || out_file == nullptr) return VYX_ERR_NULL;
  *out_file = nullptr;
  // The output was set to null just before this, so from here on a failure leaves the caller with
  // null and not with a stale pointer.
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    auto text = ffi::utf8_arg(channel);
    if (!text) return VYX_ERR_NOT_UTF8;
    // A refused channel name counts as a log error and not as bad UTF-8; its reason is kept for
    // vyx_last_error.
    auto name = vyx::mesh::channel::ChannelName::create(*text);
    if (!name) {
      ffi::set_last_error(vyx::mesh::channel::message(name.error()));
      return VYX_ERR_LOG;
    }
    auto config = ffi::file_config(config_json);
    if (!config) return config.error();
    // A persistent file with a flush policy starts its flush task on the runtime it opens in.
    auto entered = ffi::zuzove_runtime().enter();
    auto file = in->open_file(*name, std::move(*config));
    // Reached with the runtime still entered, as `entered` lives to the end of the lambda. The
    // handle is created only after the file has opened, so a failure leaves nothing to free.
    if (!file) return ffi::log_failed(file.error());
    *out_file = new VyxRezazFileHandle(std::make_shared<rezaz::RezazFile>(std::move(*file)));
    return VYX_OK;
  });
}

// A null payload is refused even when `len` is 0, so an empty event needs some non-null pointer.
VYX_API int32_t vyx_rezaz_file_append(VyxRezazFileHandle* h, const uint8_t* payload, size_t len, uint64_t* out_seq) {
  if (h == nullptr || payload == nullptr || out_seq == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  if (len > ffi::kMaxLength) return VYX_ERR_INVALID;
  return ffi::guarded([&]() -> int32_t {
    // The retention sweep runs on the caller's thread as part of each append, whether or not the
    // append worked; the result is looked at after it. `out_seq` is written only on success.
    auto seq = in->append(ffi::bytes_of(payload, len));
    in->sweep_retention();
    if (!seq) return ffi::log_failed(seq.error());
    *out_seq = *seq;
    return VYX_OK;
  });
}

// There is no room for an error code, so a null or closing handle reads as 0, the same as an empty
// file.
VYX_API uint64_t vyx_rezaz_file_len(VyxRezazFileHandle* h) {
  if (h == nullptr) return 0;
  Entered in(h);
  return in.ok ? in->len() : 0;
}

VYX_API int32_t vyx_rezaz_file_read_range(VyxRezazFileHandle* h, uint64_t start, uint64_t end, char** out_json,
                                          size_t* out_len) {
  if (h == nullptr || out_json == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    // The whole array is built in memory before it is handed out, so a wide range costs a text of
    // more than twice the payload bytes, as each becomes two hex digits. No events in the range
    // gives [] and VYX_OK.
    std::string json = "[";
    bool first = true;
    for (const auto& e : in->read_range(start, end)) {
      if (!first) json += ',';
      first = false;
      json += ffi::event_json(e);
    }
    json += ']';
    return ffi::write_json_out(json, out_json, out_len);
  });
}

// Runs the sync on the calling thread and returns when it is done; a failure keeps the log layer's
// reason.
VYX_API int32_t vyx_rezaz_file_sync(VyxRezazFileHandle* h) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    auto done = in->sync();
    return done ? VYX_OK : ffi::log_failed(done.error());
  });
}

// Closes the file but keeps the handle, which still has to be given to vyx_rezaz_file_free.
VYX_API int32_t vyx_rezaz_file_close(VyxRezazFileHandle* h) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    auto done = in->close();
    return done ? VYX_OK : ffi::log_failed(done.error());
  });
}

VYX_API void vyx_rezaz_file_free(VyxRezazFileHandle* h) { ffi::release_shell(h); }

VYX_API int32_t vyx_rezaz_file_tail(VyxRezazFileHandle* h, uint64_t from_seq, VyxRezazTailHandle** out_tail) {
  if (h == nullptr || out_tail == nullptr) return VYX_ERR_NULL;
  *out_tail = nullptr;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    auto slot = std::make_shared<ffi::TailSlot>();
    // The stream is in place before the handle exists, because an empty slot would read as a tail
    // that has already ended. The tail has a handle of its own and is freed separately from the
    // file's.
    slot->stream.emplace(in->tail(from_seq));
    *out_tail = new VyxRezazTailHandle(std::move(slot));
    return VYX_OK;
  });
}

VYX_API int32_t vyx_rezaz_tail_next(VyxRezazTailHandle* h, uint32_t timeout_ms, char** out_json, size_t* out_len) {
  if (h == nullptr || out_json == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  *out_json = nullptr;
  *out_len = 0;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    // The step gets its own share of the slot. Together with the release signal this lets a free
    // from another thread end the wait without pulling the slot away from under it.
    auto slot = in.shell->inner;
    auto [code, json] = ffi::run_blocking(ffi::tail_step(std::move(slot), h->release.signal(), timeout_ms));
    // Stored here and not inside tail_step, because the last error must be kept on the thread that
    // made this call.
    if (code == VYX_ERR_LOG) ffi::set_last_error(json);
    // Timeout, end and release are told by the code alone; the outputs keep the null and 0 set at
    // the start.
    if (code != VYX_OK) return code;
    return ffi::write_json_out(json, out_json, out_len);
  });
}

// The waiting form of the release is needed because another thread may be blocked in
// vyx_rezaz_tail_next; its wait ends with VYX_ERR_CLOSING.
VYX_API void vyx_rezaz_tail_free(VyxRezazTailHandle* h) { ffi::release_waiting_shell(h); }

// The mesh switches take the node reference cell they are given in every outcome: the host never
// frees a cell it handed over.
VYX_API int32_t vyx_rezaz_enable_replication(VyxRezazHandle* h, VyxMeshArcOwned* mesh) {
  // Takes ownership before the first check, so each early return below frees the cell as well. A
  // null `mesh` gives an empty pointer, which is destroyed without effect.
  const std::unique_ptr<VyxMeshArcOwned> cell(mesh);
  if (h == nullptr || mesh == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  // Only the node reference moves on to the manager; the emptied cell is deleted at the end of the
  // function.
  in->enable_replication(std::move(cell->node));
  return VYX_OK;
}

VYX_API int32_t vyx_rezaz_enable_greedy_dorozivod(VyxRezazHandle* h, VyxMeshArcOwned* mesh, const char* config_json) {
  const std::unique_ptr<VyxMeshArcOwned> cell(mesh);
  if (h == nullptr || mesh == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  // Read before the node is moved out, so a refused configuration changes nothing in the manager.
  auto config = ffi::greedy_config(config_json);
  if (!config) return config.error();
  // Hands over the shared pointer to the manager itself, where the other switches pass a plain
  // reference.
  auto done = greedy::enable_greedy_dorozivod(in.shell->inner, std::move(cell->node), std::move(*config), {},
                                              vyx::mesh::fold::IntentRegistry::defaults());
  return done ? VYX_OK : VYX_ERR_LOG;
}

VYX_API int32_t vyx_rezaz_enable_gravity_for_greedy(VyxRezazHandle* h, VyxMeshArcOwned* mesh, const char* config_json) {
  const std::unique_ptr<VyxMeshArcOwned> cell(mesh);
  if (h == nullptr || mesh == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  auto gravity = ffi::gravity_config(config_json);
  if (!gravity) return gravity.error();
  // `first` is the policy and `second` the tick period, as gravity_config packs them. A refusal
  // comes back as a bare VYX_ERR_LOG without a stored reason.
  auto done = greedy::enable_gravity_for_greedy(*in, std::move(cell->node), gravity->first, gravity->second);
  return done ? VYX_OK : VYX_ERR_LOG;
}

VYX_API int32_t vyx_rezaz_disable_greedy_dorozivod(VyxRezazHandle* h) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  // Gives no result to check, so once the handle has been entered the answer is VYX_OK.
  greedy::disable_greedy_dorozivod(*in);
  return VYX_OK;
}

VYX_API int32_t vyx_rezaz_disable_gravity_for_greedy(VyxRezazHandle* h) {
  if (h == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  greedy::disable_gravity_for_greedy(*in);
  return VYX_OK;
}

// A null or closing handle reads as 0 here too, so the count alone does not show whether the
// handle is usable.
VYX_API uint64_t vyx_rezaz_greedy_cached_channel_count(VyxRezazHandle* h) {
  if (h == nullptr) return 0;
  Entered in(h);
  return in.ok ? greedy::greedy_cached_channel_count(*in) : 0;
}
VYX_API uint64_t vyx_rezaz_replication_runtime_count(VyxRezazHandle* h) {
  if (h == nullptr) return 0;
  Entered in(h);
  return in.ok ? in->replication_runtime_count() : 0;
}

// Blocks the calling thread until `seq` is replicated or the time is up. The timeout is passed on
// as a plain duration; this function gives 0 no special meaning, unlike vyx_rezaz_tail_next.
VYX_API int32_t vyx_rezaz_wait_replicated(VyxRezazHandle* h, const char* channel, uint64_t seq, uint32_t timeout_ms) {
  if (h == nullptr || channel == nullptr) return VYX_ERR_NULL;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    auto text = ffi::utf8_arg(channel);
    if (!text) return VYX_ERR_NOT_UTF8;
    auto coordinator = in->replication_coordinator(*text);
    // Waiting makes sense only for a channel that replicates. One without a coordinator, or whose
    // coordinator does not replicate, is refused at once instead of running into the timeout.
    if (!coordinator || !coordinator->replicates()) return VYX_ERR_LOG;
    const bool done = ffi::run_blocking(coordinator->wait_replicated(seq, std::chrono::milliseconds(timeout_ms)));
    return done ? VYX_OK : VYX_TIMED_OUT;
  });
}

VYX_API int32_t vyx_rezaz_replication_state(VyxRezazHandle* h, const char* channel, char** out_json, size_t* out_len) {
  if (h == nullptr || channel == nullptr || out_json == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  *out_json = nullptr;
  *out_len = 0;
  Entered in(h);
  if (!in.ok) return VYX_ERR_CLOSING;
  return ffi::guarded([&]() -> int32_t {
    auto text = ffi::utf8_arg(channel);
    if (!text) return VYX_ERR_NOT_UTF8;
    auto coordinator = in->replication_coordinator(*text);
    if (!coordinator) return VYX_ERR_LOG;
    // Taken in one call and kept in a local, so the four fields of the text come from the same
    // reading of the state.
    const auto st = coordinator->state();
    // `diverged_at` is written as a number or as a bare null, so the text reads like
    // {"role":"...","next_seq":5,"replicated_through":4,"diverged_at":null}. The role is quoted
    // without escaping, which requires plain names from role_name.
    const std::string json = fmt::format(
        "{{\"role\":\"{}\",\"next_seq\":{},\"replicated_through\":{},\"diverged_at\":{}}}",
        rezaz::replication::role_name(st.role), st.next_seq, st.replicated_through,
        st.diverged_at ? std::to_string(*st.diverged_at) : std::string("null"));
    return ffi::write_json_out(json, out_json, out_len);
  });
}

// Returns the text directly instead of a code, so null stands for a null or closing handle and for
// a copy that could not be made.
VYX_API char* vyx_rezaz_greedy_prometheus_text(VyxRezazHandle* h) {
  if (h == nullptr) return nullptr;
  Entered in(h);
  return in.ok ? ffi::copy_c_string(greedy::greedy_prometheus_text(*in)) : nullptr;
}
VYX_API char* vyx_rezaz_replication_prometheus_text(VyxRezazHandle* h) {
  if (h == nullptr) return nullptr;
  Entered in(h);
  // The text is copied while the handle is still entered, so the result does not depend on the
  // manager afterwards.
  return in.ok ? ffi::copy_c_string(in->replication_prometheus_text()) : nullptr;
}

}  // extern "C"
