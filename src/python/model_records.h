// The records of the task and memory models and the filter keywords of their queries and
// watches (model_records.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/zuzove.h"

namespace vyx::python {

Ref make_task(const zuzove::Task& t);
Ref make_memory(const zuzove::MemoryRef& m);
Ref task_list(const std::vector<zuzove::Task>& tasks);
Ref memory_list(const zuzove::MemoryList& memories);

// A sequence of str that is not itself a str (a str is refused with "Can't extract `str` to
// `Vec`").
Converted<std::vector<std::string>> to_tags(PyObject* arg);

// `limit`: an int of the signed 64-bit range that is not 0 to 2^32-1 is an OverflowError "out
// of range integral type conversion attempted"; a larger one keeps the integer conversion's own
// text.
Converted<std::uint32_t> to_limit(PyObject* arg);
template <class Args>
std::optional<ConversionError> convert_limit(PyObject* arg, Args& out) {
  auto v = to_limit(arg);
  if (!v) return std::move(v.error());
  out.limit = *v;
  return std::nullopt;
}

// The task filter keywords, in their order.
struct TaskFilterArgs {
  std::optional<std::string_view> status;
  std::optional<std::string_view> title_contains;
  std::optional<std::uint64_t> created_after_ns;
  std::optional<std::uint64_t> created_before_ns;
  std::optional<std::uint64_t> updated_after_ns;
  std::optional<std::uint64_t> updated_before_ns;
  std::optional<std::string_view> order_by;
  std::optional<std::uint32_t> limit;
};
inline constexpr Param<TaskFilterArgs> kTaskFilterParams[] = {
    param<&TaskFilterArgs::status>("status", "'pending' or 'completed' (any case)."),
    param<&TaskFilterArgs::title_contains>("title_contains", "Case-insensitive substring of the title."),
    param<&TaskFilterArgs::created_after_ns>("created_after_ns", "created_ns >= this."),
    param<&TaskFilterArgs::created_before_ns>("created_before_ns", "created_ns <= this."),
    param<&TaskFilterArgs::updated_after_ns>("updated_after_ns", "updated_ns >= this."),
    param<&TaskFilterArgs::updated_before_ns>("updated_before_ns", "updated_ns <= this."),
    param<&TaskFilterArgs::order_by>("order_by", "id_asc|id_desc|created_asc|created_desc|updated_asc|updated_desc."),
    {"limit", "At most this many records, after ordering.", convert_limit<TaskFilterArgs>, false},
};

struct MemoryFilterArgs {
  std::optional<std::string_view> source;
  std::optional<std::string_view> content_contains;
  std::optional<std::string_view> tag;
  std::optional<std::vector<std::string>> any_tag;
  std::optional<std::vector<std::string>> all_tags;
  std::optional<bool> pinned;
  std::optional<std::uint64_t> created_after_ns;
  std::optional<std::uint64_t> created_before_ns;
  std::optional<std::uint64_t> updated_after_ns;
  std::optional<std::uint64_t> updated_before_ns;
  std::optional<std::string_view> order_by;
  std::optional<std::uint32_t> limit;
};
std::optional<ConversionError> convert_any_tag(PyObject* arg, MemoryFilterArgs& out);
std::optional<ConversionError> convert_all_tags(PyObject* arg, MemoryFilterArgs& out);
inline constexpr Param<MemoryFilterArgs> kMemoryFilterParams[] = {
    param<&MemoryFilterArgs::source>("source", "Exact source."),
    param<&MemoryFilterArgs::content_contains>("content_contains", "Case-insensitive substring of the content."),
    param<&MemoryFilterArgs::tag>("tag", "An exact tag the memory carries."),
    {"any_tag", "At least one of these tags.", convert_any_tag, false},
    {"all_tags", "Every one of these tags.", convert_all_tags, false},
    param<&MemoryFilterArgs::pinned>("pinned", "The pinned flag."),
    param<&MemoryFilterArgs::created_after_ns>("created_after_ns", "created_ns >= this."),
    param<&MemoryFilterArgs::created_before_ns>("created_before_ns", "created_ns <= this."),
    param<&MemoryFilterArgs::updated_after_ns>("updated_after_ns", "updated_ns >= this."),
    param<&MemoryFilterArgs::updated_before_ns>("updated_before_ns", "updated_ns <= this."),
    param<&MemoryFilterArgs::order_by>("order_by", "id_asc|id_desc|created_asc|created_desc|updated_asc|updated_desc."),
    {"limit", "At most this many records, after ordering.", convert_limit<MemoryFilterArgs>, false},
};

// The core filter of the converted keywords, or nullopt with ValueError set (a bad status is
// reported before a bad ordering).
std::optional<zuzove::TasksFilterSpec> task_spec(const TaskFilterArgs& a);
std::optional<zuzove::MemoriesFilterSpec> memory_spec(const MemoryFilterArgs& a);

}  // namespace vyx::python
