// C functions of the bus: the handle's life (vyx_init, vyx_shutdown), ingest, flush and
// statistics. Polling is in bus_poll.cpp. Every function with a handle follows the handle
// rule: its own pointer checks, then the count and flags of the handle (-8 when closing), then
// the work, leaving the count on every way out.
#include <fmt/format.h>

#include <thread>

#include "bus/consumer/payload_view.h"
#include "bus/sorted_text.h"
#include "core/json_reader.h"
#include "core/rt/block_on.h"
#include "core/utf8.h"
#include "ffi/bus_handle.h"
#include "ffi/common.h"

using namespace vyx;
using namespace vyx::ffi;

namespace {

// Drops a runtime on a thread of its own, without waiting: the caller of a failed vyx_init
// gets its NULL at once. Failing to start that thread ends the process.
void drop_detached(rt::Runtime runtime) noexcept {
  std::thread([r = std::move(runtime)]() mutable { r.shutdown(); }).detach();
}

VyxBusHandle* create_with_config(bus::EventBusConfig config) {
  auto runtime = rt::Runtime::create();
  if (!runtime) {
    set_last_error("the runtime could not be started");
    return nullptr;
  }
  auto made = rt::block_on(*runtime, bus::EventBus::create(std::move(config)), kBlockedInRuntimeLine);
  if (!made) {
    set_last_error(bus::message(made.error()));
    drop_detached(std::move(*runtime));
    return nullptr;
  }
  auto* h = new (std::nothrow) VyxBusHandle;
  if (h == nullptr) std::abort();
  h->bus = std::move(*made);
  h->runtime.emplace(std::move(*runtime));
  keep_shell(h->shell);
  return h;
}


// VYX_ERR_NOT_UTF8, saying so as the thread's last error.
std::int32_t not_utf8() {
  set_last_error("the event text is not UTF-8");
  return VYX_ERR_NOT_UTF8;
}

// VYX_ERR_INVALID for a text the in-place checker refused, with the reader's reason (which
// refuses the same texts) as the thread's last error.
std::int32_t refused_text(std::string_view what, std::string_view text) {
  core::json::ParseOptions options;
  options.duplicate_keys = core::json::DuplicateKeys::LastWins;
  auto doc = core::json::Document::parse(text, options);
  set_last_error(std::string(what) + (doc ? std::string("refused") : doc.error().to_string()));
  return VYX_ERR_INVALID;
}

std::int32_t ingest_raw(VyxBusHandle* h, const std::uint8_t* data, std::size_t len, VyxIngestResult* result) {
  if (data == nullptr || !well_formed(h)) return VYX_ERR_NULL;
  if (!enter(h)) return VYX_ERR_CLOSING;
  BusHold hold(h);
  if (len > kMaxLength) return VYX_ERR_INVALID;
  const auto text = text_of(data, len);
  if (!core::is_valid_utf8(text)) return not_utf8();
  auto r = h->bus->ingest_raw(bus::RawEvent::from_text(text));
  if (!r) {
    set_last_error(bus::message(r.error()));
    return VYX_ERR_REFUSED;
  }
  if (result != nullptr) {
    result->shard_id = r->shard_id;
    result->timestamp = r->insertion_ts;
  }
  return VYX_OK;
}

}  // namespace

extern "C" {

VYX_API VyxBusHandle* vyx_init(const char* config_json) {
  try {
    auto config = parse_init_config(config_json);
    if (!config) {
      set_last_error(config.error());
      return nullptr;
    }
    return create_with_config(std::move(*config));
  } catch (const std::exception& e) {
    set_last_error(e.what());
    return nullptr;
  } catch (...) {
    set_last_error("vyx_init failed");
    return nullptr;
  }
}

VYX_API int32_t vyx_shutdown(VyxBusHandle* h) {
  if (!well_formed(h)) return VYX_ERR_NULL;
  if (!in_own_process(h)) return VYX_ERR_CLOSING;  // what the handle holds stays the parent's
  h->gate.close();  // may already be set by an earlier call
  if (!h->gate.drain(kDrainLimit)) return VYX_ERR_INTERNAL;  // the bus keeps running; retry later
  if (h->shutdown_started.exchange(1, std::memory_order_seq_cst) != 0) {
    // Another call tears the bus down, or has done so.
    return h->shutdown_complete.wait_for(kDrainLimit) ? VYX_OK : VYX_ERR_INTERNAL;
  }
  std::unique_ptr<bus::EventBus> taken = std::move(h->bus);
  rt::Runtime runtime = std::move(*h->runtime);
  h->runtime.reset();
  bool ok = false;
  try {
    auto r = rt::block_on(runtime, bus::EventBus::shutdown(std::move(taken)), kBlockedInRuntimeLine);
    ok = r.has_value();
  } catch (...) {
    ok = false;
  }
  h->shutdown_complete.set();
  runtime.shutdown();
  return ok ? VYX_OK : VYX_ERR_INTERNAL;
}

VYX_API uint16_t vyx_num_shards(VyxBusHandle* h) {
  if (!well_formed(h) || !enter(h)) return 0;
  BusHold hold(h);
  return h->bus->num_shards();
}

VYX_API int32_t vyx_ingest(VyxBusHandle* h, const uint8_t* data, size_t len) {
  if (data == nullptr || !well_formed(h)) return VYX_ERR_NULL;
  if (!enter(h)) return VYX_ERR_CLOSING;
  BusHold hold(h);
  return guarded([&] {
    if (len > kMaxLength) return VYX_ERR_INVALID;
    const auto text = text_of(data, len);
    if (!core::is_valid_utf8(text)) return not_utf8();
    auto view = bus::PayloadView::check(text);
    if (!view) return refused_text("the event is not JSON: ", text);
    auto r = h->bus->ingest_raw(bus::RawEvent::from_text(bus::write_sorted_json(view->root())));
    if (r) return VYX_OK;
    set_last_error(bus::message(r.error()));
    return VYX_ERR_REFUSED;
  });
}

VYX_API int32_t vyx_ingest_raw(VyxBusHandle* h, const uint8_t* data, size_t len) {
  return guarded([&] { return ingest_raw(h, data, len, nullptr); });
}

VYX_API int32_t vyx_ingest_raw_ex(VyxBusHandle* h, const uint8_t* data, size_t len, VyxIngestResult* result) {
  return guarded([&] { return ingest_raw(h, data, len, result); });
}

VYX_API int32_t vyx_ingest_batch(VyxBusHandle* h, const char* events_json) {
  if (events_json == nullptr || !well_formed(h)) return VYX_ERR_NULL;
  if (!enter(h)) return VYX_ERR_CLOSING;
  BusHold hold(h);
  return guarded([&] {
    const std::string_view text(events_json);
    if (!core::is_valid_utf8(text)) return not_utf8();
    auto view = bus::PayloadView::check(text);
    if (!view) return refused_text("the batch is not JSON: ", text);
    if (!view->root().is_array()) {
      set_last_error("the batch is not a JSON array");
      return VYX_ERR_INVALID;
    }
    std::vector<bus::RawEvent> events;
    view->root().for_each_element([&](bus::PayloadValue item) {
      events.push_back(bus::RawEvent::from_text(bus::write_sorted_json(item)));
      return true;
    });
    return count_result(h->bus->ingest_raw_batch(std::move(events)));
  });
}

VYX_API int32_t vyx_ingest_raw_batch(VyxBusHandle* h, const uint8_t* const* data, const size_t* lens, size_t count) {
  if (data == nullptr || lens == nullptr || !well_formed(h)) return VYX_ERR_NULL;
  if (count == 0) return 0;  // before the handle rule: also the answer of a closing handle
  if (!enter(h)) return VYX_ERR_CLOSING;
  BusHold hold(h);
  return guarded([&] {
    std::vector<bus::RawEvent> events;
    events.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (data[i] == nullptr || lens[i] > kMaxLength) continue;
      const auto text = text_of(data[i], lens[i]);
      if (!core::is_valid_utf8(text)) continue;
      events.push_back(bus::RawEvent::from_text(text));
    }
    return count_result(h->bus->ingest_raw_batch(std::move(events)));
  });
}

VYX_API int32_t vyx_flush(VyxBusHandle* h) {
  if (!well_formed(h)) return VYX_ERR_NULL;
  if (!enter(h)) return VYX_ERR_CLOSING;
  BusHold hold(h);
  return guarded([&] {
    auto r = rt::block_on(*h->runtime, h->bus->flush(), kBlockedInRuntimeLine);
    if (r) return VYX_OK;
    set_last_error("flush: " + bus::message(r.error()));
    return VYX_ERR_INTERNAL;
  });
}

VYX_API int32_t vyx_stats(VyxBusHandle* h, char* out, size_t capacity) {
  if (out == nullptr || !well_formed(h)) return VYX_ERR_NULL;
  if (!enter(h)) return VYX_ERR_CLOSING;
  BusHold hold(h);
  return guarded([&] {
    const auto& c = h->bus->counters();
    std::uint64_t shard_batches = 0, shard_dropped = 0, shard_ingested = 0;
    for (const auto& s : h->bus->shard_manager().table().counters) {
      shard_batches += s->batches_dispatched.load();
      shard_dropped += s->events_dropped.load();
      shard_ingested += s->events_ingested.load();
    }
    const auto doc = fmt::format(
        "{{\"batches_dispatched\":{},\"events_dropped\":{},\"events_ingested\":{},"
        "\"shard_batches_dispatched\":{},\"shard_events_dropped\":{},\"shard_events_ingested\":{},"
        "\"events_unconfirmed\":{}}}",
        c.batches_dispatched.load(), c.events_dropped(), c.events_ingested(), shard_batches, shard_dropped,
        shard_ingested, c.events_unconfirmed.load());
    return write_out(doc, out, capacity);
  });
}

VYX_API int32_t vyx_stats_ex(VyxBusHandle* h, VyxStats* stats) {
  if (stats == nullptr || !well_formed(h)) return VYX_ERR_NULL;
  if (!enter(h)) return VYX_ERR_CLOSING;
  BusHold hold(h);
  const auto& c = h->bus->counters();
  stats->events_ingested = c.events_ingested();
  stats->events_dropped = c.events_dropped();
  stats->batches_dispatched = c.batches_dispatched.load();
  stats->events_unconfirmed = c.events_unconfirmed.load();
  return VYX_OK;
}

}  // extern "C"
