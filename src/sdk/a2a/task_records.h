// The records of agent task hand-off, as they travel between a submitter and an executor node:
// the brief a submitter hands over, the task's state, the record a status query returns and the
// acknowledgement of a submission.
//
// JSON forms. Writers are compact, keys in declared order, non-ASCII written as UTF-8. Readers
// take keys in any order, ignore unknown keys, and refuse a key given twice, a missing
// required key and a value of the wrong type; TaskBrief, TaskRecord and TaskAck also read as an
// array of their values in field order, trailing optional values left out. The readers'
// messages reach peers (rejection reasons, client errors), so they are part of the format.
//   TaskBrief   {"task_id":s,"prompt":s,"context_refs":[s...],"tags":[s...]}  (lists optional on read)
//   TaskState   {"state":"completed","result_ref":s}, {"state":"failed","error":s},
//               {"state":"requested"|"accepted"|"running"|"cancelled"}
//   TaskRecord  {"brief":TaskBrief,"state":TaskState,"updated_at":u64 seconds}
//   TaskAck     {"task_id":s,"accepted":b} plus "reason":s on a rejection (null reads as absent)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"

namespace vyx::sdk::a2a {

struct TaskBrief {
  std::string task_id;  // the submitter's name for the task, unique per submitter only
  std::string prompt;
  std::vector<std::string> context_refs;  // stored context the executor should load
  std::vector<std::string> tags;          // routing tags
  friend bool operator==(const TaskBrief&, const TaskBrief&) = default;
};

class TaskState {
 public:
  // In this order; the JSON names are the lower-case names.
  enum class Kind : std::uint8_t { Requested, Accepted, Running, Completed, Failed, Cancelled };

  static TaskState requested() { return TaskState(Kind::Requested, {}); }
  static TaskState accepted() { return TaskState(Kind::Accepted, {}); }
  static TaskState running() { return TaskState(Kind::Running, {}); }
  static TaskState completed(std::string result_ref) { return TaskState(Kind::Completed, std::move(result_ref)); }
  static TaskState failed(std::string error) { return TaskState(Kind::Failed, std::move(error)); }
  static TaskState cancelled() { return TaskState(Kind::Cancelled, {}); }

  Kind kind() const noexcept { return kind_; }
  // Completed, failed and cancelled are final; the others are in flight.
  bool terminal() const noexcept { return kind_ >= Kind::Completed; }
  bool in_flight() const noexcept { return !terminal(); }
  // Completed: the result reference; failed: the error text; empty otherwise.
  const std::string& text() const noexcept { return text_; }
  std::string_view json_name() const noexcept;

  friend bool operator==(const TaskState&, const TaskState&) = default;

 private:
  TaskState(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct TaskRecord {
  TaskBrief brief;
  TaskState state = TaskState::requested();
  std::uint64_t updated_at = 0;  // whole Unix seconds of the last state change
  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

struct TaskAck {
  std::string task_id;  // empty on a rejection
  bool accepted = false;
  std::optional<std::string> reason;  // present only on a rejection

  static TaskAck accept(std::string task_id) { return {std::move(task_id), true, std::nullopt}; }
  static TaskAck reject(std::string reason) { return {{}, false, std::move(reason)}; }
  friend bool operator==(const TaskAck&, const TaskAck&) = default;
};

// Compact JSON of each record.
void append_json(std::string& out, const TaskBrief& brief);
void append_json(std::string& out, const TaskState& state);
void append_json(std::string& out, const TaskRecord& record);
void append_json(std::string& out, const TaskAck& ack);
template <class T>
std::string to_json(const T& record) {
  std::string out;
  append_json(out, record);
  return out;
}

// A task id as a task reference: one JSON string with the writer's escapes.
std::string task_ref_json(std::string_view task_id);

// One record read from a whole text: whitespace may surround the value, anything else after
// it is "trailing characters", an empty text "EOF while parsing a value at line 1 column 0".
core::json::Result<TaskBrief> parse_task_brief(std::string_view text);
core::json::Result<TaskRecord> parse_task_record(std::string_view text);
core::json::Result<TaskAck> parse_task_ack(std::string_view text);

}  // namespace vyx::sdk::a2a

namespace vyx::core::json {

template <>
struct FromJson<sdk::a2a::TaskBrief> {
  static Result<sdk::a2a::TaskBrief> read(Value v);
};
template <>
struct FromJson<sdk::a2a::TaskState> {
  static Result<sdk::a2a::TaskState> read(Value v);
};
template <>
struct FromJson<sdk::a2a::TaskRecord> {
  static Result<sdk::a2a::TaskRecord> read(Value v);
};
template <>
struct FromJson<sdk::a2a::TaskAck> {
  static Result<sdk::a2a::TaskAck> read(Value v);
};

}  // namespace vyx::core::json
