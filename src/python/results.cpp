/*
 * Turns plain C++ bus results into Python objects and gives their classes attributes, reprs,
 * length and iteration. A make_ function takes a data struct, fetches the class through its
 * _type() function and boxes the struct; the slots then read it back with unbox, so the struct
 * inside the object is the only state. stored_event_data runs earlier and decides whether a
 * payload is kept as text or as bytes. PollResponse builds its event objects only when asked,
 * either as a full list or one at a time through an EventIterator that holds its own copy of the
 * page.
 */
#include "python/results.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "python/areas.h"

namespace vyx::python {

// Being inline, the namespace lets the rest of vyx::python use these names unqualified, while its
// name still allows them to be picked out exactly, as stats_type() does with
// results_local::g_stats_type.
inline namespace results_local {
namespace {

// The five bus result classes carry no module in their type names (their __module__ is
// "builtins"), unlike every other class of the module.
constexpr unsigned long kResultFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The order of the fields matters: make_ingest_result fills them by position, timestamp first,
// although its own parameters come the other way round.
struct IngestResultData {
  std::uint64_t timestamp = 0;
  std::uint16_t shard_id = 0;
};

// Owns its events instead of pointing into a PollResponse, so the iterator stays valid after the
// response is gone. position is the index of the next event to hand out and equals events.size()
// once all are given.
struct EventIteratorData {
  std::vector<StoredEventData> events;
  std::size_t position = 0;
};

// --- IngestResult ------------------------------------------------------------------------------

PyGetSetDef g_ingest_result_getset[] = {
    {"timestamp", [](PyObject* self, void*) { return new_u64(unbox<IngestResultData>(self).timestamp).release(); },
     nullptr, nullptr, nullptr},
    {"shard_id", [](PyObject* self, void*) { return new_u64(unbox<IngestResultData>(self).shard_id).release(); },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* ingest_result_repr(PyObject* self) {
  const auto& r = unbox<IngestResultData>(self);
  return new_str(fmt::format("IngestResult(shard_id={}, timestamp={})", r.shard_id, r.timestamp)).release();
}

// dealloc_boxed must be instantiated with the same struct that the getters unbox and that sizes
// the object in the spec below; a mismatch would destroy the payload as the wrong type. The zero
// entry ends the table.
PyType_Slot g_ingest_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("Result of an ingestion operation.")},
    {Py_tp_getset, g_ingest_result_getset},
    {Py_tp_repr, reinterpret_cast<void*>(ingest_result_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<IngestResultData>)},
    {0, nullptr},
};
PyType_Spec g_ingest_result_spec = {"builtins.IngestResult", sizeof(Boxed<IngestResultData>), 0, kResultFlags,
                                    g_ingest_result_slots};
PyTypeObject* g_ingest_result_type = nullptr;

// --- StoredEvent -------------------------------------------------------------------------------

PyGetSetDef g_stored_event_getset[] = {
    {"id", [](PyObject* self, void*) { return new_str(unbox<StoredEventData>(self).id).release(); }, nullptr,
     nullptr, nullptr},
    {"raw", [](PyObject* self, void*) { return new_str(unbox<StoredEventData>(self).raw).release(); }, nullptr,
     nullptr, nullptr},
    {"raw_bytes",
     [](PyObject* self, void*) {
       // At most one of raw and raw_bytes is filled, so an empty raw_bytes means the bytes are in
       // raw. An event with no payload has both empty and gives b"". The reference binds to the
       // chosen field without copying it; the only copy is the one Python makes.
       const auto& e = unbox<StoredEventData>(self);
       const std::string& b = e.raw_bytes.empty() ? e.raw : e.raw_bytes;
       return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
     },
     nullptr, const_cast<char*>("The event's bytes exactly as stored (raw is empty when they are not UTF-8)."),
     nullptr},
    {"insertion_ts",
     [](PyObject* self, void*) { return new_u64(unbox<StoredEventData>(self).insertion_ts).release(); }, nullptr,
     nullptr, nullptr},
    {"shard_id", [](PyObject* self, void*) { return new_u64(unbox<StoredEventData>(self).shard_id).release(); },
     nullptr, nullptr, nullptr},
    {"dedup_id",
     [](PyObject* self, void*) -> PyObject* {
       // Absent and empty are different here: no id gives None, while an id that is present but
       // empty gives the empty str.
       const auto& id = unbox<StoredEventData>(self).dedup_id;
       if (!id) Py_RETURN_NONE;
       return new_str(*id).release();
     },
     nullptr,
     const_cast<char*>("The event's de-duplication id as the Redis stream back end stored it (the same for "
                       "every copy of one ingested event), or None from other back ends."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Hands raw to Python's json.loads and returns whatever that gives, so a payload of [1, 2] yields
// a list and not a dict. When the stored bytes are not UTF-8, raw is empty and loads raises its
// decode error. Nothing is kept, so each call parses again and returns a fresh object.
PyObject* stored_event_parse(PyObject* self, PyObject*) {
  Ref json = import_module("json");
  if (!json) return nullptr;
  Ref raw = new_str(unbox<StoredEventData>(self).raw);
  if (!raw) return nullptr;
  // loads is Python code: a thread ended inside it at exit parks before `raw` is dropped.
  return parking_at_exit([&] { return PyObject_CallMethod(json.get(), "loads", "O", raw.get()); });
}

PyMethodDef g_stored_event_methods[] = {
    {"parse", stored_event_parse, METH_NOARGS, "parse($self)\n--\n\nParse the raw JSON into a Python dict."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* stored_event_repr(PyObject* self) {
  const auto& e = unbox<StoredEventData>(self);
  // The id is shown as it is, between single quotes, with nothing escaped.
  return new_str(fmt::format("StoredEvent(id='{}', shard_id={}, insertion_ts={})", e.id, e.shard_id,
                             e.insertion_ts))
      .release();
}

PyType_Slot g_stored_event_slots[] = {
    {Py_tp_doc, const_cast<char*>("A stored event returned from polling.")},
    {Py_tp_getset, g_stored_event_getset},
    {Py_tp_methods, g_stored_event_methods},
    {Py_tp_repr, reinterpret_cast<void*>(stored_event_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<StoredEventData>)},
    {0, nullptr},
};
PyType_Spec g_stored_event_spec = {"builtins.StoredEvent", sizeof(Boxed<StoredEventData>), 0, kResultFlags,
                                   g_stored_event_slots};
PyTypeObject* g_stored_event_type = nullptr;

// --- PollResponse ------------------------------------------------------------------------------

PyObject* poll_response_events(PyObject* self, void*) {
  // Each read of the attribute builds a new list with new event objects, so changes to a returned
  // list do not reach the response. Reading events[i] in a loop over 100 events would create
  // 10,000 objects; keep the list in a variable or iterate the response instead.
  const auto& events = unbox<PollResponseData>(self).events;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    Ref item = make_stored_event(events[i]);
    // Dropping the partly filled list here is allowed: slots not yet set are null and the list's
    // deallocation skips them.
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the reference, hence release(); keeping it in item as well would
    // drop it twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
}

PyObject* poll_response_next_id(PyObject* self, void*) {
  const auto& next = unbox<PollResponseData>(self).next_id;
  if (!next) Py_RETURN_NONE;
  return new_str(*next).release();
}

PyObject* poll_response_skipped(PyObject* self, void*) {
  const auto& skipped = unbox<PollResponseData>(self).skipped;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(skipped.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    // Each step runs only if the one before it succeeded, so a failure leaves reason empty, the
    // single check below catches it, and no further object is created while an exception is set.
    Ref shard = new_u64(skipped[i].shard_id);
    Ref id = shard ? new_str(skipped[i].id) : Ref();
    Ref reason = id ? new_str(skipped[i].reason) : Ref();
    if (!reason) return nullptr;
    // PyTuple_Pack takes references of its own, so the three Refs still release theirs at the end
    // of the pass. The tuple itself is a new reference, which the list then takes over.
    PyObject* item = PyTuple_Pack(3, shard.get(), id.get(), reason.get());
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* poll_response_failed_shards(PyObject* self, void*) {
  const auto& failed = unbox<PollResponseData>(self).failed_shards;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(failed.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    Ref shard = new_u64(failed[i]);
    if (!shard) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), shard.release());
  }
  return list.release();
}

PyGetSetDef g_poll_response_getset[] = {
    {"events", poll_response_events, nullptr, nullptr, nullptr},
    {"next_id", poll_response_next_id, nullptr, nullptr, nullptr},
    {"has_more", [](PyObject* self, void*) { return PyBool_FromLong(unbox<PollResponseData>(self).has_more); },
     nullptr, nullptr, nullptr},
    {"skipped", poll_response_skipped, nullptr,
     const_cast<char*>("Stream entries the poll moved past because they hold no readable event (written by\n"
                       "another program, say), as (shard_id, id, reason) tuples in the order met; the id\n"
                       "is empty when the entry had none. Each is reported by the poll whose cursor moves\n"
                       "past it."),
     nullptr},
    {"failed_shards", poll_response_failed_shards, nullptr,
     const_cast<char*>("Shards the poll could not read (the server went away, say), in the order met: their\n"
                       "events are not in this page and their place in the cursor stays, so a later poll\n"
                       "reads them from there. The poll fails as a whole only when no shard could be read."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Counts only the events, not skipped entries or failed shards. Since the type defines no truth
// slot, Python uses this length for truth too: a page with no events is false even when has_more
// is true or next_id is set, so a polling loop should test those attributes and not the response.
Py_ssize_t poll_response_len(PyObject* self) {
  return static_cast<Py_ssize_t>(unbox<PollResponseData>(self).events.size());
}

// Copies the whole event vector into a new iterator starting at 0, so several loops over one
// response run independently and each begins at the first event.
PyObject* poll_response_iter(PyObject* self) {
  return box(event_iterator_type(), EventIteratorData{unbox<PollResponseData>(self).events, 0}).release();
}

// Shows the number of events, not their contents: a page of 3 prints events=[...3]. has_more is
// written in lower case as true or false, unlike Python's own True and False.
PyObject* poll_response_repr(PyObject* self) {
  const auto& r = unbox<PollResponseData>(self);
  return new_str(fmt::format("PollResponse(events=[...{}], next_id={}, has_more={})", r.events.size(),
                             debug_optional_text(r.next_id), r.has_more ? "true" : "false"))
      .release();
}

PyType_Slot g_poll_response_slots[] = {
    {Py_tp_doc, const_cast<char*>("Poll response containing events and cursor.")},
    {Py_tp_getset, g_poll_response_getset},
    {Py_sq_length, reinterpret_cast<void*>(poll_response_len)},
    {Py_tp_iter, reinterpret_cast<void*>(poll_response_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(poll_response_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<PollResponseData>)},
    {0, nullptr},
};
PyType_Spec g_poll_response_spec = {"builtins.PollResponse", sizeof(Boxed<PollResponseData>), 0, kResultFlags,
                                    g_poll_response_slots};
PyTypeObject* g_poll_response_type = nullptr;

// --- EventIterator -----------------------------------------------------------------------------

PyObject* event_iterator_next(PyObject* self) {
  auto& it = unbox<EventIteratorData>(self);
  if (it.position >= it.events.size()) return nullptr;  // StopIteration, and it stays at the end
  // The event is copied out of the vector, which stays whole; only position moves. With 2 events
  // the calls use indexes 0 and 1, and the third finds position 2 and stops.
  return make_stored_event(it.events[it.position++]).release();
}

PyType_Slot g_event_iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(event_iterator_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<EventIteratorData>)},
    {0, nullptr},
};
PyType_Spec g_event_iterator_spec = {"builtins.EventIterator", sizeof(Boxed<EventIteratorData>), 0, kResultFlags,
                                     g_event_iterator_slots};
PyTypeObject* g_event_iterator_type = nullptr;

// --- Stats -------------------------------------------------------------------------------------

PyGetSetDef g_stats_getset[] = {
    {"events_ingested", [](PyObject* self, void*) { return new_u64(unbox<StatsData>(self).events_ingested).release(); },
     nullptr, nullptr, nullptr},
    {"events_dropped", [](PyObject* self, void*) { return new_u64(unbox<StatsData>(self).events_dropped).release(); },
     nullptr, nullptr, nullptr},
    {"batches_dispatched",
     [](PyObject* self, void*) { return new_u64(unbox<StatsData>(self).batches_dispatched).release(); }, nullptr,
     "Batches handed to the adapter. The direct observer for\n"
     "dispatch progress, and the only counter that moves under the\n"
     "default `drop_oldest` mode \xe2\x80\x94 where the producer always\n"
     "succeeds and `events_dropped` never increments.",
     nullptr},
    {"events_unconfirmed",
     [](PyObject* self, void*) { return new_u64(unbox<StatsData>(self).events_unconfirmed).release(); }, nullptr,
     "Events whose batch the back end did not confirm (it did not answer\n"
     "in time, or the connection broke after the batch was sent): they may\n"
     "or may not be written, under their de-duplication ids. They are not\n"
     "in `events_dropped`, which counts only events known to be lost.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* stats_repr(PyObject* self) {
  const auto& s = unbox<StatsData>(self);
  return new_str(fmt::format("Stats(events_ingested={}, events_dropped={}, batches_dispatched={}, "
                             "events_unconfirmed={})",
                             s.events_ingested, s.events_dropped, s.batches_dispatched, s.events_unconfirmed))
      .release();
}

PyType_Slot g_stats_slots[] = {
    {Py_tp_doc, const_cast<char*>("Ingestion statistics.")},
    {Py_tp_getset, g_stats_getset},
    {Py_tp_repr, reinterpret_cast<void*>(stats_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<StatsData>)},
    {0, nullptr},
};
PyType_Spec g_stats_spec = {"builtins.Stats", sizeof(Boxed<StatsData>), 0, kResultFlags, g_stats_slots};
PyTypeObject* g_stats_type = nullptr;

}  // namespace
}  // namespace results_local

// Each accessor must pair a pointer with the spec of the same class, because the make_ functions
// box a struct into whatever type comes back, and the spec fixes both the object's size and its
// deallocator.
PyTypeObject* ingest_result_type() { return cached_type(g_ingest_result_type, g_ingest_result_spec); }
PyTypeObject* stored_event_type() { return cached_type(g_stored_event_type, g_stored_event_spec); }
PyTypeObject* poll_response_type() { return cached_type(g_poll_response_type, g_poll_response_spec); }
PyTypeObject* event_iterator_type() { return cached_type(g_event_iterator_type, g_event_iterator_spec); }
PyTypeObject* stats_type() { return cached_type(results_local::g_stats_type, results_local::g_stats_spec); }

StoredEventData stored_event_data(const bus::StoredEvent& event) {
  // A view over the event's own buffer, with no copy. It is valid only while event lives, which
  // suffices because the overload called next copies the bytes into a string.
  const std::string_view bytes(reinterpret_cast<const char*>(event.raw.data()), event.raw.size());
  auto d = stored_event_data(event.id, bytes, event.insertion_ts, event.shard_id);
  // The other overload has no parameter for this id and leaves it unset, so it has to be added
  // afterwards; callers that use that overload directly get None in Python unless they set it
  // themselves.
  d.dedup_id = event.dedup_id;
  return d;
}

StoredEventData stored_event_data(std::string id, std::string_view bytes, std::uint64_t insertion_ts,
                                  std::uint16_t shard_id) {
  // Filled by position, so it depends on the field order of StoredEventData: the two empty braces
  // are raw and raw_bytes, and dedup_id, left out at the end, starts with no value.
  StoredEventData d{std::move(id), {}, {}, insertion_ts, shard_id};
  // Exactly one field receives the bytes: the two characters {} go to raw, while a payload
  // containing the byte 0xFF, which UTF-8 never uses, goes whole to raw_bytes. The raw_bytes
  // getter relies on this split.
  if (core::is_valid_utf8(bytes)) {
    d.raw = std::string(bytes);
  } else {
    d.raw_bytes = std::string(bytes);
  }
  return d;
}

Ref make_ingest_result(std::uint16_t shard_id, std::uint64_t timestamp) {
  return box(ingest_result_type(), IngestResultData{timestamp, shard_id});
}
Ref make_stored_event(StoredEventData event) { return box(stored_event_type(), std::move(event)); }
Ref make_poll_response(PollResponseData response) { return box(poll_response_type(), std::move(response)); }
// The object keeps the counts it was given, so it is a snapshot: later counts show only in a newly
// made Stats.
Ref make_stats(StatsData stats) { return box(stats_type(), stats); }

}  // namespace vyx::python
