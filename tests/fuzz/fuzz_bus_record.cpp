// What a consumer of the bus reads from outside: the record of a stream entry that anything may
// have written with XADD, a poll's filter and its cursor, on arbitrary bytes. Nothing may
// crash or recurse without bound. Any bytes, written as a record, read back as exactly those
// bytes; a record that reads writes again to one that reads the same; a filter that reads is
// answered on any event; a cursor that reads encodes to one that reads the same positions.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bus/adapter/redis.h"
#include "bus/consumer/cursor.h"
#include "bus/consumer/filter.h"

namespace {

using namespace vyx;
using namespace vyx::bus;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_record(std::string_view text) {
  // The bytes as an event's payload: whatever they are, they come back whole.
  const InternalEvent event{SharedBytes(text), 12345, 7};
  auto back = RedisAdapter::deserialize_event(RedisAdapter::serialize_event(event));
  require(back.has_value() && as_text(back->raw) == text && back->insertion_ts == 12345 && back->shard_id == 7);

  // The bytes as a record read from a stream.
  auto read = RedisAdapter::deserialize_event(text);
  if (!read) {
    require(!read.error().empty());
    return;
  }
  const InternalEvent again{SharedBytes(as_text(read->raw)), read->insertion_ts, read->shard_id};
  auto reread = RedisAdapter::deserialize_event(RedisAdapter::serialize_event(again));
  require(reread.has_value() && reread->raw == read->raw && reread->insertion_ts == read->insertion_ts &&
          reread->shard_id == read->shard_id);
}

void check_filter(std::string_view text) {
  auto filter = Filter::parse(text);
  if (!filter) return;
  const auto compiled = filter->compile();
  (void)event_matches_filter(as_bytes(text), compiled);
  (void)event_matches_filter(as_bytes(std::string_view(R"({"a":{"b":[1,"x",{"c":null}]},"a":2})")), compiled);
  // Every filter is also an event: the text against the filters it may hold.
  (void)event_matches_filter(as_bytes(std::string_view(R"({"path":"a","value":{"b":1}})")), compiled);
}

void check_cursor(std::string_view text) {
  auto cursor = CompositeCursor::decode(text);
  if (!cursor) {
    require(!message(cursor.error()).empty());
    return;
  }
  auto again = CompositeCursor::decode(cursor->encode());
  require(again.has_value() && again->same_positions(*cursor));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_record(text);
  check_filter(text);
  check_cursor(text);
  return 0;
}
