// The Python bus class Vyx: one EventBus on a runtime of its own. Construction turns thirty
// optional arguments into a bus configuration and starts the bus; the methods are thin
// blocking wrappers around the bus's operations. No method releases the interpreter lock, and
// the runtime's threads never call into Python. Only the interpreter's built-in exception
// classes are raised.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <shared_mutex>

#include "bus/adapter/vyx_config.h"
#include "bus/config.h"
#include "bus/consumer/filter.h"
#include "bus/event_bus.h"
#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "ffi/bus_options.h"
#include "python/areas.h"
#include "python/binding.h"
#include "python/results.h"
#include "bus/backend/p2p/adapter.h"

namespace vyx::python {

namespace {

constexpr std::string_view kShutDown = "EventBus has been shut down";

// The bus while it runs, empty once shutdown took it out. Every method but shutdown holds the
// lock shared for its whole duration, shutdown holds it exclusively, so a shutdown never pulls
// the bus away from a call that is using it.
struct alignas(128) BusSlot {
  std::shared_mutex lock;
  std::unique_ptr<bus::EventBus> bus;
};

struct VyxData {
  // Released in reverse order: the slot (and a bus still in it) first, then the runtime.
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<BusSlot> slot;
};

VyxData& data(PyObject* self) { return unbox<VyxData>(self); }

// Runs one bus operation to completion on the object's runtime, on the calling thread. An
// exception out of the runtime (it was shut down under the call) becomes RuntimeError.
template <class T>
std::optional<T> wait_on(VyxData& d, rt::awaitable<T> op) {
  try {
    return rt::block_on(d.runtime->handle(), std::move(op));
  } catch (const std::exception& e) {
    raise(PyExc_RuntimeError, e.what());
  } catch (...) {
    raise(PyExc_RuntimeError, "bus operation failed");
  }
  return std::nullopt;
}

// --- construction ------------------------------------------------------------------------------

constexpr const char* kParams[] = {
    "num_shards",
    "ring_buffer_capacity",
    "backpressure_mode",
    "redis_url",
    "redis_prefix",
    "redis_pipeline_size",
    "redis_pool_size",
    "redis_connect_timeout_ms",
    "redis_command_timeout_ms",
    "redis_max_stream_len",
    "jetstream_url",
    "jetstream_prefix",
    "jetstream_connect_timeout_ms",
    "jetstream_request_timeout_ms",
    "jetstream_max_messages",
    "jetstream_max_bytes",
    "jetstream_max_age_ms",
    "jetstream_replicas",
    "vyx_bind_addr",
    "vyx_peer_addr",
    "vyx_psk",
    "vyx_role",
    "vyx_peer_public_key",
    "vyx_secret_key",
    "vyx_public_key",
    "vyx_reliability",
    "vyx_heartbeat_interval_ms",
    "vyx_session_timeout_ms",
    "vyx_batched_io",
    "vyx_packet_pool_size",
};
constexpr std::size_t kParamCount = std::size(kParams);
constexpr Signature kNewSignature{"Vyx", kParams, 0};

// The arguments after conversion; text views borrow from the argument objects, which live
// for the whole call.
struct Options {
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
  std::optional<std::string_view> vyx_bind_addr;
  ffi::PointToPointOptions p2p;
};

// Converts one optional argument; false with the exception (and its note) set on failure.
template <class T, class Convert>
bool convert(PyObject* arg, const char* param, std::optional<T>& out, Convert conv) {
  if (!given(arg)) return true;
  auto v = conv(arg);
  if (!v) {
    raise_noted(v.error(), param);
    return false;
  }
  out = *v;
  return true;
}

// Converts the thirty arguments in table order; the first failure raises.
bool convert_options(PyObject** a, Options& o) {
  auto text = [](PyObject* x) { return to_str(x); };
  auto u64 = [](PyObject* x) { return to_int<std::uint64_t>(x); };
  auto i64 = [](PyObject* x) { return to_int<std::int64_t>(x); };
  std::optional<std::string_view> ignored_text;
  std::optional<std::uint64_t> ignored_u64;
  std::optional<std::int64_t> ignored_i64;
  auto& p = o.p2p;
  return convert(a[0], kParams[0], o.num_shards, [](PyObject* x) { return to_int<std::uint16_t>(x); }) &&
         convert(a[1], kParams[1], o.ring_buffer_capacity, u64) &&
         convert(a[2], kParams[2], o.backpressure_mode, text) &&
         convert(a[3], kParams[3], o.redis_url, text) && convert(a[4], kParams[4], o.redis_prefix, text) &&
         convert(a[5], kParams[5], o.redis_pipeline_size, u64) &&
         convert(a[6], kParams[6], o.redis_pool_size, u64) &&
         convert(a[7], kParams[7], o.redis_connect_timeout_ms, u64) &&
         convert(a[8], kParams[8], o.redis_command_timeout_ms, u64) &&
         convert(a[9], kParams[9], o.redis_max_stream_len, u64) &&
         convert(a[10], kParams[10], o.jetstream_url, text) &&
         // The JetStream settings are converted, so a wrong type is still refused, and then
         // play no further part.
         convert(a[11], kParams[11], ignored_text, text) && convert(a[12], kParams[12], ignored_u64, u64) &&
         convert(a[13], kParams[13], ignored_u64, u64) && convert(a[14], kParams[14], ignored_i64, i64) &&
         convert(a[15], kParams[15], ignored_i64, i64) && convert(a[16], kParams[16], ignored_u64, u64) &&
         convert(a[17], kParams[17], ignored_u64, u64) &&
         convert(a[18], kParams[18], o.vyx_bind_addr, text) && convert(a[19], kParams[19], p.peer_addr, text) &&
         convert(a[20], kParams[20], p.psk, text) && convert(a[21], kParams[21], p.role, text) &&
         convert(a[22], kParams[22], p.peer_public_key, text) &&
         convert(a[23], kParams[23], p.secret_key, text) && convert(a[24], kParams[24], p.public_key, text) &&
         convert(a[25], kParams[25], p.reliability, text) &&
         convert(a[26], kParams[26], p.heartbeat_interval_ms, u64) &&
         convert(a[27], kParams[27], p.session_timeout_ms, u64) &&
         convert(a[28], kParams[28], p.batched_io, [](PyObject* x) { return to_bool(x); }) &&
         convert(a[29], kParams[29], p.packet_pool_size, u64);
}

// Fills the builder from the options; false with the exception set on a refused option.
bool configure(const Options& o, bus::EventBusConfigBuilder& b) {
  if (o.num_shards) b.num_shards(*o.num_shards);
  if (o.ring_buffer_capacity) b.ring_buffer_capacity(*o.ring_buffer_capacity);
  if (o.backpressure_mode) {
    const auto mode = *o.backpressure_mode;
    if (mode == "drop_newest") {
      b.backpressure_mode(bus::BackpressureMode::drop_newest());
    } else if (mode == "drop_oldest") {
      b.backpressure_mode(bus::BackpressureMode::drop_oldest());
    } else if (mode == "fail_producer") {
      b.backpressure_mode(bus::BackpressureMode::fail_producer());
    } else {
      raise(PyExc_ValueError, fmt::format("Invalid backpressure mode: {}", mode));
      return false;
    }
  }
  // The first back end given wins; the options of the others are not even looked at.
  if (o.redis_url) {
    auto r = bus::RedisAdapterConfig::from_url(std::string(*o.redis_url));
    if (o.redis_prefix) r = std::move(r).with_prefix(*o.redis_prefix);
    if (o.redis_pipeline_size) r.pipeline_size = *o.redis_pipeline_size;
    r.pool_size = o.redis_pool_size;
    if (o.redis_connect_timeout_ms) r.connect_timeout = ffi::millis(*o.redis_connect_timeout_ms);
    if (o.redis_command_timeout_ms) r.command_timeout = ffi::millis(*o.redis_command_timeout_ms);
    r.max_stream_len = o.redis_max_stream_len;
    b.adapter(bus::AdapterConfig::redis(std::move(r)));
  } else if (o.jetstream_url) {
    raise(PyExc_RuntimeError, "JetStream support not enabled. Rebuild with --features jetstream");
    return false;
  } else if (o.vyx_bind_addr) {
    ffi::PointToPointOptions p = o.p2p;
    p.bind_addr = *o.vyx_bind_addr;
    auto record = ffi::point_to_point_config(p);
    if (!record) {
      raise(PyExc_ValueError, record.error());
      return false;
    }
    b.adapter(bus::AdapterConfig::vyx(std::move(*record)));
  }
  return true;
}

PyObject* vyx_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[kParamCount];
  if (!bind_arguments(kNewSignature, args, kwargs, a)) return nullptr;
  Options o;
  if (!convert_options(a, o)) return nullptr;

  // Built before any option is examined; on every later failure it is released (waiting for
  // its threads) when this function returns, before the exception reaches Python.
  auto runtime = rt::GuardedRuntime::create();
  if (!runtime) {
    raise(PyExc_RuntimeError, runtime.error().detail);
    return nullptr;
  }
  VyxData d{std::move(*runtime), nullptr};

  bus::EventBusConfigBuilder builder;
  if (!configure(o, builder)) return nullptr;
  auto config = builder.build();
  if (!config) {
    raise(PyExc_ValueError, bus::message(config.error()));
    return nullptr;
  }
  // The point-to-point back end is built through the factory the configuration carries.
  config->adapter_factory = bus::backend::p2p::vyx_adapter_factory();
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

// The shared hold of the common pattern; nullptr (RuntimeError set) when the bus is gone.
struct SharedHold {
  std::shared_lock<std::shared_mutex> lock;
  bus::EventBus* bus = nullptr;
};
SharedHold hold(VyxData& d) {
  SharedHold h{std::shared_lock(d.slot->lock), d.slot->bus.get()};
  if (h.bus == nullptr) {
    h.lock.unlock();
    raise(PyExc_RuntimeError, kShutDown);
  }
  return h;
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
  Ref dumped = Ref::steal(PyObject_CallMethod(json.get(), "dumps", "O", *dict));
  if (!dumped) return nullptr;
  auto text = to_str(dumped.get());
  if (!text) {
    raise(text.error().type.get(), text.error().message);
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

constexpr const char* kPollParams[] = {"limit", "cursor", "filter", "ordering"};
constexpr Signature kPollSignature{"Vyx.poll", kPollParams, 1};

PyObject* vyx_poll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!bind_arguments(kPollSignature, args, nargs, kwnames, a)) return nullptr;
  auto limit = to_int<std::uint64_t>(a[0]);
  if (!limit) {
    raise_noted(limit.error(), "limit");
    return nullptr;
  }
  auto text = [](PyObject* x) { return to_str(x); };
  std::optional<std::string_view> cursor, filter_text, ordering_text;
  if (!convert(a[1], "cursor", cursor, text) || !convert(a[2], "filter", filter_text, text) ||
      !convert(a[3], "ordering", ordering_text, text)) {
    return nullptr;
  }

  auto& d = data(self);
  auto h = hold(d);
  if (h.bus == nullptr) return nullptr;

  bus::ConsumeRequest request;
  request.limit = *limit;
  if (cursor) request.cursor = std::string(*cursor);
  if (filter_text) {
    auto filter = bus::Filter::parse(*filter_text);
    if (!filter) {
      raise(PyExc_ValueError, filter.error().to_string());
      return nullptr;
    }
    request.filter = std::move(*filter);
  }
  if (ordering_text) {
    if (*ordering_text == "none") {
      request.ordering = bus::Ordering::kNone;
    } else if (*ordering_text == "insertion_ts") {
      request.ordering = bus::Ordering::kInsertionTs;
    } else {
      raise(PyExc_ValueError,
            fmt::format("Invalid ordering: {}. Use 'none' or 'insertion_ts'", *ordering_text));
      return nullptr;
    }
  }

  auto polled = wait_on(d, h.bus->poll(std::move(request)));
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
  return make_stats({c.events_ingested(), c.events_dropped(), c.batches_dispatched.load()}).release();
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
// empty and does nothing. A failed shutdown cannot be retried: the slot stays empty.
PyObject* shut_down(PyObject* self) {
  auto& d = data(self);
  std::unique_lock lock(d.slot->lock);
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
    std::shared_lock lock(d.slot->lock);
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
     "performance."},
    {"ingest_raw_batch", fastcall(vyx_ingest_raw_batch), METH_FASTCALL | METH_KEYWORDS,
     "ingest_raw_batch($self, events)\n--\n\n"
     "Ingest multiple raw JSON strings in a batch.\n"
     "\n"
     "Returns the number of events the bus accepted."},
    {"poll", fastcall(vyx_poll), METH_FASTCALL | METH_KEYWORDS,
     "poll($self, limit, cursor=None, filter=None, ordering=None)\n--\n\n"
     "Poll events from the bus.\n"
     "\n"
     "Args:\n"
     "    limit: Maximum number of events to return\n"
     "    cursor: Cursor to resume from (the next_id of an earlier response)\n"
     "    filter: JSON filter expression\n"
     "    ordering: 'none' (default, fastest) or 'insertion_ts' (ordering across shards)\n"
     "\n"
     "Returns:\n"
     "    PollResponse with events and a pagination cursor"},
    {"num_shards", vyx_num_shards, METH_NOARGS,
     "num_shards($self)\n--\n\nGet the number of active shards."},
    {"stats", vyx_stats, METH_NOARGS, "stats($self)\n--\n\nGet ingestion statistics."},
    {"flush", vyx_flush, METH_NOARGS,
     "flush($self)\n--\n\n"
     "Flush pending batches to the adapter.\n"
     "\n"
     "A reusable delivery barrier. Unlike the terminal `shutdown`, it lets a\n"
     "program wait for the batches in flight to reach the adapter and then\n"
     "keep publishing."},
    {"shutdown", vyx_shutdown, METH_NOARGS, "shutdown($self)\n--\n\nGracefully shutdown the event bus."},
    {"__enter__", vyx_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall(vyx_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kClassDoc =
    "Vyx(num_shards=None, ring_buffer_capacity=None, backpressure_mode=None, redis_url=None, "
    "redis_prefix=None, redis_pipeline_size=None, redis_pool_size=None, redis_connect_timeout_ms=None, "
    "redis_command_timeout_ms=None, redis_max_stream_len=None, jetstream_url=None, jetstream_prefix=None, "
    "jetstream_connect_timeout_ms=None, jetstream_request_timeout_ms=None, jetstream_max_messages=None, "
    "jetstream_max_bytes=None, jetstream_max_age_ms=None, jetstream_replicas=None, vyx_bind_addr=None, "
    "vyx_peer_addr=None, vyx_psk=None, vyx_role=None, vyx_peer_public_key=None, vyx_secret_key=None, "
    "vyx_public_key=None, vyx_reliability=None, vyx_heartbeat_interval_ms=None, vyx_session_timeout_ms=None, "
    "vyx_batched_io=None, vyx_packet_pool_size=None)\n--\n\n"
    "High-performance event bus for Python.\n"
    "\n"
    "Example:\n"
    "    bus = Vyx(num_shards=4)\n"
    "    bus.ingest_raw('{\"type\": \"click\", \"x\": 1}')\n"
    "    bus.ingest({\"type\": \"view\", \"page\": \"/home\"})\n"
    "    for event in bus.poll(limit=100).events:\n"
    "        print(event.raw)\n"
    "    bus.shutdown()";

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(vyx_new)},
    {Py_tp_methods, g_methods},
    {Py_tp_repr, reinterpret_cast<void*>(vyx_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<VyxData>)},
    {0, nullptr},
};
PyType_Spec g_spec = {"builtins.Vyx", sizeof(Boxed<VyxData>), 0, Py_TPFLAGS_DEFAULT, g_slots};
PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* vyx_type() { return cached_type(g_type, g_spec); }

}  // namespace vyx::python
