// The bus result classes as Python sees them: read-only copies that refer back to nothing.
// Built only by the classes that return them; none can be constructed from Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus/adapter/adapter.h"
#include "bus/event.h"
#include "python/binding.h"

namespace vyx::python {

// One polled event as the Python classes hold it.
struct StoredEventData {
  std::string id;
  std::string raw;  // the stored bytes as text; empty when they are not UTF-8
  // The stored bytes themselves, kept only when they are not UTF-8 (raw holds them otherwise):
  // an event is never handed over emptied.
  std::string raw_bytes;
  std::uint64_t insertion_ts = 0;
  std::uint16_t shard_id = 0;
  // The de-duplication id the Redis stream back end read back with the event; none elsewhere.
  std::optional<std::string> dedup_id;
};

// The payload is taken as text only when it is valid UTF-8, else it becomes the empty text:
// a stream shared with other producers may hold anything. The bytes stay readable as raw_bytes.
StoredEventData stored_event_data(const bus::StoredEvent& event);
StoredEventData stored_event_data(std::string id, std::string_view bytes, std::uint64_t insertion_ts,
                                  std::uint16_t shard_id);

struct PollResponseData {
  std::vector<StoredEventData> events;
  std::optional<std::string> next_id;
  bool has_more = false;
  std::vector<bus::SkippedEntry> skipped;
  std::vector<std::uint16_t> failed_shards;
};

struct StatsData {
  std::uint64_t events_ingested = 0;
  std::uint64_t events_dropped = 0;
  std::uint64_t batches_dispatched = 0;
  std::uint64_t events_unconfirmed = 0;
};

Ref make_ingest_result(std::uint16_t shard_id, std::uint64_t timestamp);
Ref make_stored_event(StoredEventData event);
Ref make_poll_response(PollResponseData response);
Ref make_stats(StatsData stats);

}  // namespace vyx::python
