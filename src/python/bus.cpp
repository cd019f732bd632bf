// The Python bus class Vyx: one EventBus on a runtime of its own. Construction turns thirty-three
// optional arguments into a bus configuration and starts the bus; the methods are thin
// blocking wrappers around the bus's operations. Every wait on the runtime (starting the bus,
// poll, flush, shutdown, releasing the runtime) runs with the interpreter lock released, so
// the program's other threads go on meanwhile (the two ends of one point-to-point link can live
// in one process); the arguments are C++ values before the lock is released and the results
// become Python objects after it is taken back. The runtime's threads never call into Python.
// Only the interpreter's built-in exception classes are raised.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "bus/config.h"
#include "bus/consumer/filter.h"
#include "bus/event_bus.h"
#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "core/rt/per_process.h"
#include "frontend/bus_options.h"
#include "python/areas.h"
#include "python/binding.h"
#include "python/blocking.h"
#include "python/results.h"

namespace vyx::python {

inline namespace bus_local {
namespace {

constexpr std::string_view kShutDown = "EventBus has been shut down";

// The bus while it runs, empty once shutdown took it out. Every method but shutdown holds the
// lock shared for its whole duration, shutdown holds it exclusively, so a shutdown never pulls
// the bus away from a call that is using it. `closing` is raised before shutdown waits for the
// lock and refuses the calls that come after it: the shared mutex lets new readers in while a
// writer waits, so threads that poll or flush in a loop, their holds overlapping, kept the
// shutdown out for as long as they ran.
struct alignas(128) BusSlot {
  std::shared_mutex lock;
  std::atomic<bool> closing{false};
  std::unique_ptr<bus::EventBus> bus;
};

struct VyxData {
  // Released in reverse order: the slot (and a bus still in it) first, then the runtime.
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<BusSlot> slot;
  std::uint64_t forks = rt::fork_generation();  // of the process that made the bus
};

VyxData& data(PyObject* self) { return unbox<VyxData>(self); }

// Runs one bus operation to completion on the object's runtime, on the calling thread, with the
// interpreter lock released; `here`: the calling thread drives it itself (rt::block_on_here), for
// operations that seldom wait. An exception out of the runtime (it was shut down under the call)
// becomes RuntimeError once the lock is back.
template <class T>
std::optional<T> wait_on(VyxData& d, rt::awaitable<T> op, bool here = false) {
  std::string failure;
  auto out = wait_released(d.runtime->handle(), std::move(op), here ? BlockingDrive::kHereChecked : BlockingDrive::kSpawn,
                           failure, "bus operation failed");
  if (!out && !PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
  return out;
}

// Drops the bus (if still there) and then the runtime, with the interpreter lock released: a
// runtime's shutdown may wait for its threads here.
void release(VyxData& d) {
  // In a child made by fork() the parts are the parent's, their locks as a parent thread left
  // them at the fork (a drain's wake-up, a task group's): they are left as they are, unreleased.
  if (d.forks != rt::fork_generation()) {
    new std::shared_ptr<BusSlot>(std::move(d.slot));
    new std::shared_ptr<rt::GuardedRuntime>(std::move(d.runtime));
    return;
  }
  without_gil([&] {
    d.slot.reset();
    d.runtime.reset();
  });
}

// tp_dealloc: nothing of the object is reachable from Python any more, so its parts are
// released with the interpreter lock released.
void vyx_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  release(data(self));
  data(self).~VyxData();
  type->tp_free(self);
  Py_DECREF(type);
}

// --- construction ------------------------------------------------------------------------------

// The constructor's arguments after conversion, one member per parameter. Text views borrow
// from the argument objects, which live for the whole call. The jetstream_* settings other
// than the URL are converted, so a wrong type is still refused, and then play no part.
struct VyxArgs {
  std::optional<std::uint16_t> num_shards;
  std::optional<std::uint64_t> ring_buffer_capacity;
  std::optional<std::string_view> backpressure_mode;
  std::optional<std::string_view> redis_url;
  std::optional<std::string_view> redis_prefix;
  std::optional<std::uint64_t> redis_pipeline_size;
  std::optional<std::uint64_t> redis_pool_size;
  std::optional<std::uint64_t> redis_connect_timeout_ms;
  std::optional<std::uint64_t> redis_command_timeout_ms;
  std::optional<std::uint64_t> redis_max_stream_len;
  std::optional<std::string_view> jetstream_url;
  std::optional<std::string_view> jetstream_prefix;
  std::optional<std::uint64_t> jetstream_connect_timeout_ms;
  std::optional<std::uint64_t> jetstream_request_timeout_ms;
  std::optional<std::int64_t> jetstream_max_messages;
  std::optional<std::int64_t> jetstream_max_bytes;
  std::optional<std::uint64_t> jetstream_max_age_ms;
  std::optional<std::uint64_t> jetstream_replicas;
  std::optional<std::string_view> vyx_bind_addr;
  std::optional<std::string_view> vyx_peer_addr;
  std::optional<std::string_view> vyx_psk;
  std::optional<std::string_view> vyx_role;
  std::optional<std::string_view> vyx_peer_public_key;
  std::optional<std::string_view> vyx_secret_key;
  std::optional<std::string_view> vyx_public_key;
  std::optional<std::string_view> vyx_reliability;
  std::optional<std::uint64_t> vyx_heartbeat_interval_ms;
  std::optional<std::uint64_t> vyx_session_timeout_ms;
  std::optional<bool> vyx_batched_io;
  std::optional<std::uint64_t> vyx_packet_pool_size;
  std::optional<std::uint64_t> flush_timeout_ms;
  std::optional<std::uint64_t> vyx_max_inbound_bytes;
  std::optional<std::uint32_t> max_dispatch_retries;
  std::optional<std::uint64_t> redis_max_page_bytes;
  std::optional<std::uint64_t> vyx_path_mtu;
};

// The constructor's parameters in their positional order, each with its line of the class
// docstring. The settings that are accepted and not applied say so there.
constexpr Param<VyxArgs> kParams[] = {
    param<&VyxArgs::num_shards>("num_shards", "Shard count (default: one per available processor)."),
    param<&VyxArgs::ring_buffer_capacity>("ring_buffer_capacity",
                                          "Ring slots per shard, a power of two (default: 1048576)."),
    param<&VyxArgs::backpressure_mode>(
        "backpressure_mode", "When a ring is full: 'drop_oldest' (default), 'drop_newest' or 'fail_producer'."),
    param<&VyxArgs::redis_url>("redis_url", "Selects the Redis/Valkey stream back end: the server URL."),
    param<&VyxArgs::redis_prefix>("redis_prefix", "Stream key prefix (default: 'vyx')."),
    param<&VyxArgs::redis_pipeline_size>(
        "redis_pipeline_size", "Validated only, not applied: must be > 0 (default: 1000); a batch is one transaction."),
    param<&VyxArgs::redis_pool_size>("redis_pool_size",
                                     "Carried only, not applied: the back end keeps one multiplexed connection."),
    param<&VyxArgs::redis_connect_timeout_ms>(
        "redis_connect_timeout_ms", "Validated only, not applied: must be > 0 (default: 5000); connecting keeps 5 s."),
    param<&VyxArgs::redis_command_timeout_ms>("redis_command_timeout_ms",
                                              "How long a Redis command may wait with nothing arriving from the server, in ms "
                                              "(default: 1000)."),
    param<&VyxArgs::redis_max_stream_len>("redis_max_stream_len",
                                          "Approximate length cap of every stream (default: no cap)."),
    param<&VyxArgs::jetstream_url>("jetstream_url", "Refused: this build has no JetStream back end."),
    param<&VyxArgs::jetstream_prefix>("jetstream_prefix", "Accepted and ignored (only its type is checked)."),
    param<&VyxArgs::jetstream_connect_timeout_ms>("jetstream_connect_timeout_ms",
                                                  "Accepted and ignored (only its type is checked)."),
    param<&VyxArgs::jetstream_request_timeout_ms>("jetstream_request_timeout_ms",
                                                  "Accepted and ignored (only its type is checked)."),
    param<&VyxArgs::jetstream_max_messages>("jetstream_max_messages",
                                            "Accepted and ignored (only its type is checked)."),
    param<&VyxArgs::jetstream_max_bytes>("jetstream_max_bytes", "Accepted and ignored (only its type is checked)."),
    param<&VyxArgs::jetstream_max_age_ms>("jetstream_max_age_ms", "Accepted and ignored (only its type is checked)."),
    param<&VyxArgs::jetstream_replicas>("jetstream_replicas", "Accepted and ignored (only its type is checked)."),
    param<&VyxArgs::vyx_bind_addr>(
        "vyx_bind_addr", "Selects the encrypted point-to-point back end: local 'a.b.c.d:port' or '[v6]:port'."),
    param<&VyxArgs::vyx_peer_addr>("vyx_peer_addr", "The peer's address, same form (required with vyx_bind_addr)."),
    param<&VyxArgs::vyx_psk>("vyx_psk", "Pre-shared key, 64 hex digits (required with vyx_bind_addr)."),
    param<&VyxArgs::vyx_role>("vyx_role", "'initiator' or 'responder' (required with vyx_bind_addr)."),
    param<&VyxArgs::vyx_peer_public_key>("vyx_peer_public_key",
                                         "Initiator: the responder's static public key, 64 hex digits."),
    param<&VyxArgs::vyx_secret_key>("vyx_secret_key", "Responder: its own static secret key, 64 hex digits."),
    param<&VyxArgs::vyx_public_key>("vyx_public_key", "Responder: its own static public key, 64 hex digits."),
    param<&VyxArgs::vyx_reliability>("vyx_reliability", "'none' (default), 'light' or 'full'."),
    param<&VyxArgs::vyx_heartbeat_interval_ms>("vyx_heartbeat_interval_ms",
                                               "Heartbeat interval in ms, at least 10 (default: 5000)."),
    param<&VyxArgs::vyx_session_timeout_ms>(
        "vyx_session_timeout_ms", "Session time-out in ms, above the heartbeat interval (default: 30000)."),
    param<&VyxArgs::vyx_batched_io>("vyx_batched_io", "Batched datagram input and output (default: False)."),
    param<&VyxArgs::vyx_packet_pool_size>("vyx_packet_pool_size", "Packet pool size, 1 to 16384 (default: 64)."),
    param<&VyxArgs::flush_timeout_ms>(
        "flush_timeout_ms", "How long flush() waits for delivery before it fails, in ms (default: 30000)."),
    param<&VyxArgs::vyx_max_inbound_bytes>(
        "vyx_max_inbound_bytes",
        "Received events held until polled, in bytes, at least 8192 (default: 67108864); beyond it 'none' drops "
        "and counts, 'light'/'full' stop acknowledging so the sender resends."),
    param<&VyxArgs::max_dispatch_retries>(
        "max_dispatch_retries",
        "Hand-offs of a batch tried again after the first when the back end refuses it for now or does not "
        "answer in time, with a growing pause (about 0.1 s doubling up to 3.2 s); the same de-duplication ids "
        "each time (default: 0)."),
    param<&VyxArgs::redis_max_page_bytes>(
        "redis_max_page_bytes",
        "Bytes of events one read of a shard's Redis stream may bring back, above 0 (default: 67108864); a "
        "page that would pass it ends early, and one larger event still comes alone."),
    param<&VyxArgs::vyx_path_mtu>(
        "vyx_path_mtu",
        "The MTU of the path to the peer, 1280 to 65535, for a path whose limit the kernel cannot see (a tunnel, "
        "a firewall that drops IP fragments); batches are cut to fit it (default: 0, ask the kernel)."),
};
constexpr auto kParamNames = param_names(kParams);
constexpr Signature kNewSignature{"Vyx", kParamNames, 0};

// The point-to-point options as given; the record's own defaults stand for the rest.
frontend::PointToPointOptions point_to_point_options(const VyxArgs& a) {
  frontend::PointToPointOptions p;
  p.bind_addr = *a.vyx_bind_addr;
  p.peer_addr = a.vyx_peer_addr;
  p.psk = a.vyx_psk;
  p.role = a.vyx_role;
  p.peer_public_key = a.vyx_peer_public_key;
  p.secret_key = a.vyx_secret_key;
  p.public_key = a.vyx_public_key;
  p.reliability = a.vyx_reliability;
  p.heartbeat_interval_ms = a.vyx_heartbeat_interval_ms.value_or(p.heartbeat_interval_ms);
  p.session_timeout_ms = a.vyx_session_timeout_ms.value_or(p.session_timeout_ms);
  p.batched_io = a.vyx_batched_io.value_or(p.batched_io);
  p.packet_pool_size = a.vyx_packet_pool_size.value_or(p.packet_pool_size);
  p.max_inbound_bytes = a.vyx_max_inbound_bytes.value_or(p.max_inbound_bytes);
  p.path_mtu = a.vyx_path_mtu.value_or(p.path_mtu);
  return p;
}

// The arguments as bus options; false with ValueError set for a backpressure name this host
// does not take. The first back end given wins; the options of the others are not looked at.
bool bus_options(const VyxArgs& a, frontend::BusOptions& o) {
  o.num_shards = a.num_shards;
  o.ring_buffer_capacity = a.ring_buffer_capacity;
  o.flush_timeout_ms = a.flush_timeout_ms;
  o.max_dispatch_retries = a.max_dispatch_retries;
  if (a.backpressure_mode) {
    o.backpressure_mode = frontend::backpressure_mode_named(*a.backpressure_mode);
    if (!o.backpressure_mode) {
      raise(PyExc_ValueError, fmt::format("Invalid backpressure mode: {}", *a.backpressure_mode));
      return false;
    }
  }
  if (a.redis_url) {
    frontend::RedisOptions r;
    r.url = *a.redis_url;
    r.prefix = a.redis_prefix;
    r.pipeline_size = a.redis_pipeline_size.value_or(r.pipeline_size);
    r.pool_size = a.redis_pool_size;
    r.connect_timeout_ms = a.redis_connect_timeout_ms.value_or(r.connect_timeout_ms);
    r.command_timeout_ms = a.redis_command_timeout_ms.value_or(r.command_timeout_ms);
    r.max_stream_len = a.redis_max_stream_len;
    r.max_page_bytes = a.redis_max_page_bytes.value_or(r.max_page_bytes);
    o.backend = r;
  } else if (a.jetstream_url) {
    o.backend = frontend::JetStreamOptions{};
  } else if (a.vyx_bind_addr) {
    o.backend = point_to_point_options(a);
  }
  return true;
}

PyObject* vyx_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[std::size(kParams)];
  if (!bind_arguments(kNewSignature, args, kwargs, a)) return nullptr;
  VyxArgs converted;
  if (!convert_params(kParams, a, converted)) return nullptr;

  // Built before any option is examined; on every later failure it is released (with the
  // interpreter lock released) when this function returns, before the exception reaches Python.
  auto runtime = rt::GuardedRuntime::create();
  if (!runtime) {
    raise(PyExc_RuntimeError, runtime.error().detail);
    return nullptr;
  }
  VyxData d{std::move(*runtime), nullptr};
  struct ReleaseOnReturn {
    VyxData& d;
    ~ReleaseOnReturn() {
      if (d.runtime || d.slot) release(d);
    }
  } release_on_return{d};

  frontend::BusOptions options;
  if (!bus_options(converted, options)) return nullptr;
  // The configuration owns copies of every text: nothing of the arguments is read once the
  // interpreter lock is released below.
  auto config = frontend::bus_config(options);
  if (!config) {
    const bool unsupported = config.error().kind == frontend::BusOptionsError::Kind::kUnsupported;
    raise(unsupported ? PyExc_RuntimeError : PyExc_ValueError, config.error().message);
    return nullptr;
  }
  auto started = wait_on(d, bus::EventBus::create(std::move(*config)));
  if (!started) return nullptr;
  if (!*started) {
    raise(PyExc_RuntimeError, bus::message(started->error()));
    return nullptr;
  }
  d.slot = std::make_shared<BusSlot>();
  d.slot->bus = std::move(**started);
  return box(type, std::move(d)).release();
}

// --- methods -----------------------------------------------------------------------------------

// In a child made by fork() the bus's drain and batch workers, its connection and its runtime
// are the parent's, and none of them runs there: an event ingested in the child was accepted
// into a ring that nothing ever drains, and a shard lock a parent thread held at the fork
// stays held for good. Every method of a bus made before the fork is refused there, shutdown
// too, which leaves what the parent owns as it is.
bool refused_in_child(const VyxData& d) {
  if (d.forks == rt::fork_generation()) return false;
  raise(PyExc_RuntimeError,
        "this bus belongs to the process that made it, not to a child made by fork(): a bus made before the "
        "fork cannot be used in the child (make a new one there)");
  return true;
}

// The shared hold of the common pattern; nullptr (RuntimeError set) when the bus is gone.
struct SharedHold {
  std::shared_lock<std::shared_mutex> lock;
  bus::EventBus* bus = nullptr;
};
SharedHold hold(VyxData& d) {
  SharedHold h{std::shared_lock(d.slot->lock, std::defer_lock)};
  if (refused_in_child(d)) return h;
  if (d.slot->closing.load(std::memory_order_acquire)) {
    raise(PyExc_RuntimeError, kShutDown);
    return h;
  }
  lock_without_gil(h.lock);
  h.bus = d.slot->bus.get();
  if (h.bus == nullptr) {
    h.lock.unlock();
    raise(PyExc_RuntimeError, kShutDown);
  }
  return h;
}

// The first \uXXXX escape of a surrogate that is not part of a high-low pair, as its four hex
// digits: json.dumps writes a str holding a lone surrogate that way, and JSON readers (this
// library's among them) refuse it.
std::optional<std::string_view> unpaired_surrogate_escape(std::string_view text) {
  const auto unit = [&](std::size_t i) -> int {  // the code unit of a \u escape at i, or -1
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    const int u = unit(i);
    if (u < 0) {
      i += 2;  // another escape: skip it whole, so an escaped backslash is not taken for one
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int low = unit(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) return text.substr(i + 2, 4);
    i += 6;
  }
  return std::nullopt;
}

PyObject* ingest_text(PyObject* self, std::string_view text) {
  auto h = hold(data(self));
  if (h.bus == nullptr) return nullptr;
  auto r = h.bus->ingest_raw(bus::RawEvent::from_text(text));
  if (!r) {
    raise(PyExc_RuntimeError, bus::message(r.error()));
    return nullptr;
  }
  return make_ingest_result(r->shard_id, r->insertion_ts).release();
}

constexpr const char* kJsonParams[] = {"json"};
constexpr Signature kIngestRawSignature{"Vyx.ingest_raw", kJsonParams, 1};

PyObject* vyx_ingest_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (nargs == 1 && kwnames == nullptr) {
    arg[0] = args[0];  // the fast path: one positional argument
  } else if (!bind_arguments(kIngestRawSignature, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  auto text = to_str(arg[0]);
  if (!text) {
    raise_noted(text.error(), "json");
    return nullptr;
  }
  return ingest_text(self, *text);
}

constexpr const char* kEventParams[] = {"event"};
constexpr Signature kIngestSignature{"Vyx.ingest", kEventParams, 1};

PyObject* vyx_ingest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!bind_arguments(kIngestSignature, args, nargs, kwnames, arg)) return nullptr;
  auto dict = to_dict(arg[0]);
  if (!dict) {
    raise_noted(dict.error(), "event");
    return nullptr;
  }
  Ref json = import_module("json");
  if (!json) return nullptr;
  // NaN and the infinities are not JSON: dumps refuses them (ValueError) instead of writing
  // text that no reader takes.
  Ref dumps = Ref::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!dumps) return nullptr;
  Ref positional = Ref::steal(PyTuple_Pack(1, *dict));
  Ref keywords = Ref::steal(Py_BuildValue("{s:O}", "allow_nan", Py_False));
  if (!positional || !keywords) return nullptr;
  // dumps is Python code: a daemon thread the interpreter ends inside it at exit parks there,
  // before this frame's references are dropped without the lock.
  Ref dumped = Ref::steal(parking_at_exit([&] { return PyObject_Call(dumps.get(), positional.get(), keywords.get()); }));
  if (!dumped) return nullptr;
  auto text = to_str(dumped.get());
  if (!text) {
    raise(text.error().type.get(), text.error().message);
    return nullptr;
  }
  if (auto bad = unpaired_surrogate_escape(*text)) {
    raise(PyExc_ValueError, fmt::format("event is not valid JSON: it holds an unpaired surrogate \\u{} "
                                        "(a str that is not valid Unicode)",
                                        *bad));
    return nullptr;
  }
  return ingest_text(self, *text);
}

constexpr const char* kEventsParams[] = {"events"};
constexpr Signature kIngestBatchSignature{"Vyx.ingest_raw_batch", kEventsParams, 1};

PyObject* vyx_ingest_raw_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!bind_arguments(kIngestBatchSignature, args, nargs, kwnames, arg)) return nullptr;
  auto texts = to_str_sequence(arg[0]);
  if (!texts) {
    raise_noted(texts.error(), "events");
    return nullptr;
  }
  auto h = hold(data(self));
  if (h.bus == nullptr) return nullptr;
  std::vector<bus::RawEvent> events;
  events.reserve(texts->texts.size());
  for (auto t : texts->texts) events.push_back(bus::RawEvent::from_text(t));
  return new_u64(h.bus->ingest_raw_batch(std::move(events))).release();
}

struct PollArgs {
  std::optional<std::uint64_t> limit;
  std::optional<std::string_view> cursor;
  std::optional<std::string_view> filter;
  std::optional<std::string_view> ordering;
};
constexpr Param<PollArgs> kPollParams[] = {
    required_param<&PollArgs::limit>("limit", "Maximum number of events to return"),
    param<&PollArgs::cursor>("cursor", "Cursor to resume from (the next_id of an earlier response)"),
    param<&PollArgs::filter>("filter", "JSON filter expression"),
    param<&PollArgs::ordering>("ordering", "'none' (default, fastest) or 'insertion_ts' (ordering across shards)"),
};
constexpr auto kPollParamNames = param_names(kPollParams);
constexpr Signature kPollSignature{"Vyx.poll", kPollParamNames, 1};

PyObject* vyx_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[std::size(kPollParams)];
  if (!bind_arguments(kPollSignature, args, nargs, kwnames, a)) return nullptr;
  PollArgs p;
  if (!convert_params(kPollParams, a, p)) return nullptr;

  auto& d = data(self);
  auto h = hold(d);
  if (h.bus == nullptr) return nullptr;

  bus::ConsumeRequest request;
  request.limit = *p.limit;
  if (p.cursor) request.cursor = std::string(*p.cursor);
  if (p.filter) {
    auto filter = bus::Filter::parse(*p.filter);
    if (!filter) {
      raise(PyExc_ValueError, filter.error().to_string());
      return nullptr;
    }
    request.filter = std::move(*filter);
  }
  if (p.ordering) {
    if (*p.ordering == "none") {
      request.ordering = bus::Ordering::kNone;
    } else if (*p.ordering == "insertion_ts") {
      request.ordering = bus::Ordering::kInsertionTs;
    } else {
      raise(PyExc_ValueError,
            fmt::format("Invalid ordering: {}. Use 'none' or 'insertion_ts'", *p.ordering));
      return nullptr;
    }
  }

  // A poll seldom waits: driven on this thread, it costs no hand-over to a worker and back.
  auto polled = wait_on(d, h.bus->poll(std::move(request)), true);
  if (!polled) return nullptr;
  if (!*polled) {
    raise(PyExc_RuntimeError, bus::message(polled->error()));
    return nullptr;
  }
  auto& response = **polled;
  PollResponseData out;
  out.events.reserve(response.events.size());
  for (const auto& e : response.events) out.events.push_back(stored_event_data(e));
  out.next_id = std::move(response.next_id);
  out.has_more = response.has_more;
  out.skipped = std::move(response.skipped);
  out.failed_shards = std::move(response.failed_shards);
  return make_poll_response(std::move(out)).release();
}

PyObject* vyx_num_shards(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.bus == nullptr) return nullptr;
  return new_u64(h.bus->num_shards()).release();
}

PyObject* vyx_stats(PyObject* self, PyObject*) {
  auto h = hold(data(self));
  if (h.bus == nullptr) return nullptr;
  const auto& c = h.bus->counters();
  return make_stats({c.events_ingested(), c.events_dropped(), c.batches_dispatched.load(), c.events_unconfirmed.load()})
      .release();
}

PyObject* vyx_flush(PyObject* self, PyObject*) {
  auto& d = data(self);
  auto h = hold(d);
  if (h.bus == nullptr) return nullptr;
  auto flushed = wait_on(d, h.bus->flush());
  if (!flushed) return nullptr;
  if (!*flushed) {
    raise(PyExc_RuntimeError, "flush: " + bus::message(flushed->error()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Takes the bus out under the exclusive hold and shuts it down; a second call finds the slot
// empty and does nothing. A failed shutdown cannot be retried: the slot stays empty. On a
// thread where its wait is refused (a callback the library runs on a runtime's thread) it is
// refused before anything changes: the bus runs on, its events are still delivered, and a
// shutdown from another thread still shuts it down.
PyObject* shut_down(PyObject* self) {
  auto& d = data(self);
  if (refused_in_child(d)) return nullptr;
  if (wait_refused_here()) return nullptr;
  d.slot->closing.store(true, std::memory_order_release);
  std::unique_lock lock(d.slot->lock, std::defer_lock);
  lock_without_gil(lock);
  std::unique_ptr<bus::EventBus> taken = std::move(d.slot->bus);
  if (!taken) Py_RETURN_NONE;
  auto result = wait_on(d, bus::EventBus::shutdown(std::move(taken)));
  if (!result) return nullptr;
  if (!*result) {
    raise(PyExc_RuntimeError, bus::message(result->error()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* vyx_shutdown(PyObject* self, PyObject*) { return shut_down(self); }

PyObject* vyx_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

constexpr const char* kExitParams[] = {"_exc_type", "_exc_val", "_exc_tb"};
constexpr Signature kExitSignature{"Vyx.__exit__", kExitParams, 0};

PyObject* vyx_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_arguments(kExitSignature, args, nargs, kwnames, a)) return nullptr;
  if (a[0] != nullptr) {
    auto t = to_optional_type(a[0]);
    if (!t) {
      raise_noted(t.error(), "_exc_type");
      return nullptr;
    }
  }
  Ref done = Ref::steal(shut_down(self));
  if (!done) return nullptr;
  Py_RETURN_FALSE;  // an exception raised inside the block always propagates
}

PyObject* vyx_repr(PyObject* self) {
  auto& d = data(self);
  bool active = false;
  {
    std::shared_lock lock(d.slot->lock, std::defer_lock);
    lock_without_gil(lock);
    active = d.slot->bus != nullptr;
  }
  return new_str(active ? "Vyx(active)" : "Vyx(shutdown)").release();
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef g_methods[] = {
    {"ingest_raw", fastcall(vyx_ingest_raw), METH_FASTCALL | METH_KEYWORDS,
     "ingest_raw($self, json)\n--\n\n"
     "Ingest a raw JSON string (fastest path).\n"
     "\n"
     "This is the recommended path for high-throughput ingestion: the text\n"
     "is stored directly, without parsing."},
    {"ingest", fastcall(vyx_ingest), METH_FASTCALL | METH_KEYWORDS,
     "ingest($self, event)\n--\n\n"
     "Ingest a Python dict (convenience method).\n"
     "\n"
     "The dict is serialised to JSON first; use `ingest_raw` for maximum\n"
     "performance. Values that are not JSON (NaN, infinities, a str with an\n"
     "unpaired surrogate) raise ValueError."},
    {"ingest_raw_batch", fastcall(vyx_ingest_raw_batch), METH_FASTCALL | METH_KEYWORDS,
     "ingest_raw_batch($self, events)\n--\n\n"
     "Ingest multiple raw JSON strings in a batch.\n"
     "\n"
     "Returns the number of events the bus accepted."},
    {"poll", fastcall(vyx_poll), METH_FASTCALL | METH_KEYWORDS,
     nullptr},  // poll_doc(), set when the type is made
    {"num_shards", vyx_num_shards, METH_NOARGS,
     "num_shards($self)\n--\n\nGet the number of active shards."},
    {"stats", vyx_stats, METH_NOARGS, "stats($self)\n--\n\nGet ingestion statistics."},
    {"flush", vyx_flush, METH_NOARGS,
     "flush($self)\n--\n\n"
     "Flush pending batches to the adapter.\n"
     "\n"
     "A reusable delivery barrier. Unlike the terminal `shutdown`, it lets a\n"
     "program wait for the batches in flight to reach the adapter and then\n"
     "keep publishing. Pending batches leave at once. It returns once every\n"
     "event ingested before the call has been written by the back end, and\n"
     "raises RuntimeError when flush_timeout_ms passes first (saying how many\n"
     "events were not yet delivered), when the back end does not answer, or\n"
     "when events were lost or left unconfirmed since the previous flush\n"
     "(with their count and cause; each is reported by one flush). The\n"
     "interpreter lock is released while it waits."},
    {"shutdown", vyx_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Gracefully shutdown the event bus.\n"
     "\n"
     "The interpreter lock is released while it waits for the bus to stop."},
    {"__enter__", vyx_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall(vyx_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr std::string_view kClassIntro =
    "High-performance event bus for Python.\n"
    "\n"
    "Example:\n"
    "    bus = Vyx(num_shards=4)\n"
    "    bus.ingest_raw('{\"type\": \"click\", \"x\": 1}')\n"
    "    bus.ingest({\"type\": \"view\", \"page\": \"/home\"})\n"
    "    for event in bus.poll(limit=100).events:\n"
    "        print(event.raw)\n"
    "    bus.shutdown()\n"
    "\n"
    "At most one back end is used: redis_url, else jetstream_url, else vyx_bind_addr; the\n"
    "options of the others are ignored. With none of them the bus uses the no-op back end.\n"
    "Every parameter is optional; None is the same as leaving it out.\n"
    "\n"
    "Construction (which, on the point-to-point back end, waits for the handshake with the\n"
    "peer), poll, flush and shutdown release the interpreter lock while they wait, so other\n"
    "Python threads keep running; the two ends of one link may be built from two threads of\n"
    "one process.";

std::string poll_doc() {
  return table_doc(kPollSignature.display, kPollParams,
                   "Poll events from the bus.\n\nThe interpreter lock is released while it waits.",
                   "Returns:\n    PollResponse with events and a pagination cursor\n\n"
                   "Raises:\n    RuntimeError ('adapter error: ...') when no shard could be read (the back end is down)");
}

PyType_Slot g_slots[] = {
    {Py_tp_doc, nullptr},  // class_doc(), set when the type is made
    {Py_tp_new, reinterpret_cast<void*>(vyx_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_repr, reinterpret_cast<void*>(vyx_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(vyx_dealloc)},
    {0, nullptr},
};
PyType_Spec g_spec = {"_vyx.Vyx", sizeof(Boxed<VyxData>), 0, Py_TPFLAGS_DEFAULT, g_slots};
PyTypeObject* g_type = nullptr;

}  // namespace
}  // namespace bus_local

PyTypeObject* vyx_type() {
  // The docstrings with parameter lists are made from the parameter tables, once.
  static const std::string class_text = table_doc(bus_local::kNewSignature.display, kParams, kClassIntro);
  static const std::string poll_text = poll_doc();
  g_slots[0].pfunc = const_cast<char*>(class_text.c_str());
  for (auto& m : g_methods) {
    if (m.ml_name != nullptr && std::string_view(m.ml_name) == "poll") m.ml_doc = poll_text.c_str();
  }
  return cached_type(g_type, g_spec);
}

}  // namespace vyx::python
