// C functions that read a bus: vyx_poll (a JSON request in, one JSON document out) and
// vyx_poll_ex (a limit and a cursor in, every event byte for byte in a record the caller
// releases with vyx_free_poll_result), which vyx_poll_ex_report extends with the shards it
// could not read and the entries it moved past, in a record of its own: VyxPollResult keeps
// the layout callers built on.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bus/consumer/filter.h"
#include "bus/consumer/payload_view.h"
#include "core/json_reader.h"
#include "core/json_text.h"
#include "core/rt/block_on.h"
#include "core/utf8.h"
#include "ffi/bus_handle.h"
#include "ffi/common.h"

using namespace vyx;
using namespace vyx::ffi;

namespace {

constexpr std::uint64_t kDefaultLimit = 100;
constexpr std::size_t kMinPollCapacity = 256;

// What an empty id or payload points at: not NULL, owning nothing, never read.
const std::uint8_t kNothing = 0;

struct PollRequest {
  bus::ConsumeRequest request;
  std::optional<std::string> cursor;  // repeated by the buffer-too-small document
};

// The request document; -3 (nothing) for a member of another name, a member of the wrong
// kind, or a document that is not an object. Names are checked before any value.
std::optional<PollRequest> parse_request(std::string_view text) {
  auto parsed = core::json::Document::parse(text, {core::json::DuplicateKeys::KeepAll});
  if (!parsed || !parsed->root().is_object()) return std::nullopt;
  auto doc = std::make_shared<const core::json::Document>(std::move(*parsed));
  const auto root = doc->root();

  static constexpr std::string_view kNames[] = {"limit", "cursor", "filter", "ordering", "shards"};
  bool seen[std::size(kNames)] = {};
  for (const auto m : root.members()) {
    std::size_t i = 0;
    while (i < std::size(kNames) && kNames[i] != m.name()) ++i;
    if (i == std::size(kNames) || seen[i]) return std::nullopt;
    seen[i] = true;
  }

  PollRequest out;
  out.request.limit = kDefaultLimit;
  for (const auto m : root.members()) {
    const auto v = m.value;
    if (v.is_null()) continue;  // null is the same as absent
    const auto name = m.name();
    if (name == "limit") {
      if (v.kind() != core::json::Kind::U64) return std::nullopt;
      out.request.limit = v.as_u64();
    } else if (name == "cursor") {
      if (!v.is_string()) return std::nullopt;
      out.cursor = std::string(v.as_string());
      out.request.cursor = out.cursor;
    } else if (name == "filter") {
      auto filter = bus::Filter::from_value(v, doc);
      if (!filter) return std::nullopt;
      out.request.filter = std::move(*filter);
    } else if (name == "ordering") {
      if (!v.is_string()) return std::nullopt;
      if (v.as_string() == "none") {
        out.request.ordering = bus::Ordering::kNone;
      } else if (v.as_string() == "insertion_ts") {
        out.request.ordering = bus::Ordering::kInsertionTs;
      } else {
        return std::nullopt;
      }
    } else {  // shards
      if (!v.is_array()) return std::nullopt;
      std::vector<std::uint16_t> shards;
      for (const auto s : v.elements()) {
        if (s.kind() != core::json::Kind::U64 || s.as_u64() > UINT16_MAX) return std::nullopt;
        shards.push_back(static_cast<std::uint16_t>(s.as_u64()));
      }
      out.request.shards = std::move(shards);
    }
  }
  return out;
}

enum class Delivered : std::uint8_t { kJson, kAsString, kLeftOut };

// Appends the event to the "events" array: its text when that is one JSON value (without the
// white space around it), else the text as a JSON string; an event that is not UTF-8 is left
// out. Both of the latter count as parse errors. The text is checked in place: a tree of its
// values would cost many times its size.
Delivered append_event(std::string& out, bool& first, ByteView raw) {
  const auto text = as_text(raw);
  if (!core::is_valid_utf8(text)) return Delivered::kLeftOut;
  const auto value = bus::PayloadView::check(text);
  if (!first) out.push_back(',');
  first = false;
  if (value) {
    out.append(value->root().raw());
    return Delivered::kJson;
  }
  core::json::append_json_string(out, text);
  return Delivered::kAsString;
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    core::json::append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

// The "failed_shards" member, only when some shard could not be read.
void append_failed_shards(std::string& out, const std::vector<std::uint16_t>& failed) {
  if (failed.empty()) return;
  out.append(",\"failed_shards\":[");
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(std::to_string(failed[i]));
  }
  out.push_back(']');
}

// The "skipped" member, only when the poll moved past entries that held no event: a poll
// that skips nothing writes the document it always did.
void append_skipped(std::string& out, const std::vector<bus::SkippedEntry>& skipped) {
  if (skipped.empty()) return;
  out.append(",\"skipped\":[");
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"shard_id\":").append(std::to_string(skipped[i].shard_id)).append(",\"id\":");
    core::json::append_json_string(out, skipped[i].id);
    out.append(",\"reason\":");
    core::json::append_json_string(out, skipped[i].reason);
    out.push_back('}');
  }
  out.push_back(']');
}

std::int32_t poll(VyxBusHandle* h, const char* request_json, char* out, std::size_t capacity) {
  PollRequest req;
  if (request_json != nullptr) {
    const std::string_view text(request_json);
    if (!core::is_valid_utf8(text)) {
      set_last_error("the poll request is not UTF-8");
      return VYX_ERR_NOT_UTF8;
    }
    auto parsed = parse_request(text);
    if (!parsed) {
      set_last_error(
          "the poll request is refused: not a JSON object of \"limit\", \"cursor\", \"filter\", \"ordering\" "
          "and \"shards\" with values of their kinds");
      return VYX_ERR_INVALID;
    }
    req = std::move(*parsed);
  } else {
    req.request.limit = kDefaultLimit;
  }
  if (capacity < kMinPollCapacity) return VYX_ERR_BUFFER_TOO_SMALL;

  auto polled = rt::block_on_here(*h->runtime, h->bus->poll(std::move(req.request)), kBlockedInRuntimeLine);
  if (!polled) {
    set_last_error(bus::message(polled.error()));
    return VYX_ERR_POLL_FAILED;
  }

  std::string doc = "{\"events\":[";
  bool first = true;
  std::uint64_t count = 0;
  std::uint64_t parse_errors = 0;
  for (const auto& e : polled->events) {
    const auto delivered = append_event(doc, first, e.raw);
    if (delivered != Delivered::kLeftOut) ++count;
    if (delivered != Delivered::kJson) ++parse_errors;
  }
  doc.append("],\"next_id\":");
  append_optional_text(doc, polled->next_id);
  doc.append(polled->has_more ? ",\"has_more\":true" : ",\"has_more\":false");
  doc.append(",\"count\":").append(std::to_string(count));
  doc.append(",\"parse_errors\":").append(std::to_string(parse_errors));
  append_failed_shards(doc, polled->failed_shards);
  append_skipped(doc, polled->skipped);
  doc.append("}");

  if (doc.size() < capacity) return write_out(doc, out, capacity);

  // It does not fit: say so, with the request's own cursor, so that a retry with a larger
  // buffer reads the same events again.
  std::string small = "{\"buffer_too_small\":true,\"count\":0,\"events\":[],\"events_dropped\":";
  small.append(std::to_string(polled->events.size()));
  small.append(",\"has_more\":true,\"next_id\":");
  append_optional_text(small, req.cursor);
  small.append(",\"parse_errors\":0}");
  write_out(small, out, capacity);
  return VYX_ERR_BUFFER_TOO_SMALL;
}

// Frees what fill_events made for the first `n` events, then the array.
void free_events(VyxEvent* events, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (events[i].id_len > 0) std::free(const_cast<std::uint8_t*>(events[i].id));
    if (events[i].raw_len > 0) std::free(const_cast<std::uint8_t*>(events[i].raw));
  }
  std::free(events);
}

// A block of exactly the bytes' length; the placeholder for none. Nothing on allocation
// failure.
std::optional<const std::uint8_t*> copy_block(ByteView bytes) {
  if (bytes.empty()) return &kNothing;
  auto* p = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (p == nullptr) return std::nullopt;
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

void free_skipped(VyxSkippedEntry* entries, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::free(entries[i].id);
    std::free(entries[i].reason);
  }
  std::free(entries);
}

// A NUL-terminated copy of text that may hold NUL bytes itself.
char* copy_text(std::string_view text) {
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// The failed shards and skipped entries as the caller's record; false on allocation failure,
// with nothing kept.
bool fill_report(const bus::ConsumeResponse& polled, VyxPollReport* out) {
  VyxPollReport report{};
  if (!polled.failed_shards.empty()) {
    const std::size_t n = polled.failed_shards.size();
    report.failed_shards = static_cast<std::uint16_t*>(std::malloc(n * sizeof(std::uint16_t)));
    if (report.failed_shards == nullptr) return false;
    std::memcpy(report.failed_shards, polled.failed_shards.data(), n * sizeof(std::uint16_t));
    report.failed_count = n;
  }
  if (!polled.skipped.empty()) {
    report.skipped = static_cast<VyxSkippedEntry*>(std::calloc(polled.skipped.size(), sizeof(VyxSkippedEntry)));
    if (report.skipped == nullptr) {
      std::free(report.failed_shards);
      return false;
    }
    for (const auto& s : polled.skipped) {
      VyxSkippedEntry& e = report.skipped[report.skipped_count++];
      e = VyxSkippedEntry{copy_text(s.id), s.id.size(), copy_text(s.reason), s.reason.size(), s.shard_id};
      if (e.id == nullptr || e.reason == nullptr) {
        free_skipped(report.skipped, report.skipped_count);
        std::free(report.failed_shards);
        return false;
      }
    }
  }
  *out = report;
  return true;
}

std::int32_t poll_ex(VyxBusHandle* h, std::size_t limit, const char* cursor, VyxPollResult* result,
                     VyxPollReport* report) {
  bus::ConsumeRequest request;
  request.limit = limit;
  if (cursor != nullptr) {
    const std::string_view text(cursor);
    // An unusable cursor text is no error here: the poll starts from the beginning.
    if (!text.empty() && core::is_valid_utf8(text)) request.cursor = std::string(text);
  }
  auto polled = rt::block_on_here(*h->runtime, h->bus->poll(std::move(request)), kBlockedInRuntimeLine);
  if (!polled) {
    set_last_error(bus::message(polled.error()));
    return VYX_ERR_POLL_FAILED;
  }

  const std::size_t n = polled->events.size();
  VyxEvent* events = nullptr;
  if (n > 0) {
    events = static_cast<VyxEvent*>(std::calloc(n, sizeof(VyxEvent)));
    if (events == nullptr) return VYX_ERR_INTERNAL;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& e = polled->events[i];
      auto id = copy_block(as_bytes(e.id));
      auto raw = id ? copy_block(e.raw) : std::nullopt;
      if (!id || !raw) {
        if (id && !e.id.empty()) std::free(const_cast<std::uint8_t*>(*id));
        free_events(events, i);
        return VYX_ERR_INTERNAL;
      }
      events[i] = VyxEvent{*id, e.id.size(), *raw, e.raw.size(), e.insertion_ts, e.shard_id};
    }
  }
  char* next_id = nullptr;
  if (polled->next_id) {
    next_id = copy_c_string(*polled->next_id);
    if (next_id == nullptr) {
      free_events(events, n);
      return polled->next_id->find('\0') != std::string::npos ? VYX_ERR_CURSOR_NOT_C_STRING : VYX_ERR_INTERNAL;
    }
  }
  if (report != nullptr && !fill_report(*polled, report)) {
    std::free(next_id);
    free_events(events, n);
    return VYX_ERR_INTERNAL;
  }
  result->events = events;
  result->count = n;
  result->next_id = next_id;
  result->has_more = polled->has_more ? 1 : 0;
  return VYX_OK;
}

}  // namespace

extern "C" {

VYX_API int32_t vyx_poll(VyxBusHandle* h, const char* request_json, char* out, size_t capacity) {
  if (out == nullptr || !well_formed(h)) return VYX_ERR_NULL;
  if (!enter(h)) return VYX_ERR_CLOSING;
  BusHold hold(h);
  return guarded([&] { return poll(h, request_json, out, capacity); });
}

VYX_API int32_t vyx_poll_ex(VyxBusHandle* h, size_t limit, const char* cursor, VyxPollResult* result) {
  if (result == nullptr || !well_formed(h)) return VYX_ERR_NULL;
  if (limit != 0 && limit > kMaxLength / sizeof(VyxEvent)) return VYX_ERR_TOO_LARGE;
  if (!enter(h)) return VYX_ERR_CLOSING;
  BusHold hold(h);
  return guarded([&] { return poll_ex(h, limit, cursor, result, nullptr); });
}

VYX_API int32_t vyx_poll_ex_report(VyxBusHandle* h, size_t limit, const char* cursor, VyxPollResult* result,
                                   VyxPollReport* report) {
  if (result == nullptr || !well_formed(h)) return VYX_ERR_NULL;
  if (limit != 0 && limit > kMaxLength / sizeof(VyxEvent)) return VYX_ERR_TOO_LARGE;
  if (!enter(h)) return VYX_ERR_CLOSING;
  BusHold hold(h);
  return guarded([&] { return poll_ex(h, limit, cursor, result, report); });
}

VYX_API void vyx_free_poll_result(VyxPollResult* result) {
  if (result == nullptr) return;
  if (result->events != nullptr && result->count != 0) free_events(result->events, result->count);
  std::free(result->next_id);
  result->events = nullptr;
  result->next_id = nullptr;
  result->count = 0;
  result->has_more = 0;
}

VYX_API void vyx_free_poll_report(VyxPollReport* report) {
  if (report == nullptr) return;
  if (report->skipped != nullptr) free_skipped(report->skipped, report->skipped_count);
  std::free(report->failed_shards);
  *report = VyxPollReport{};
}

}  // extern "C"
