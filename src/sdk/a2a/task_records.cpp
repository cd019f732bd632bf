#include "sdk/a2a/task_records.h"

#include <array>

#include "core/json_text.h"

namespace vyx::sdk::a2a {

namespace json = core::json;

namespace {

constexpr std::array<json::Variant, 6> kStateVariants = {{
    {"requested", "Requested"},
    {"accepted", "Accepted"},
    {"running", "Running"},
    {"completed", "Completed"},
    {"failed", "Failed"},
    {"cancelled", "Cancelled"},
}};
constexpr json::TaggedUnion kStateUnion{"TaskState", kStateVariants, "state"};

void append_key(std::string& out, std::string_view key) {
  json::append_json_string(out, key);
  out.push_back(':');
}

void append_strings(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_json_string(out, items[i]);
  }
  out.push_back(']');
}

template <class T>
json::Result<T> parse_whole(std::string_view text) {
  return json::read_document(text, [](json::Value v) { return json::read<T>(v); });
}

}  // namespace

std::string_view TaskState::json_name() const noexcept { return kStateVariants[static_cast<std::size_t>(kind_)].tag; }

void append_json(std::string& out, const TaskBrief& brief) {
  out += '{';
  append_key(out, "task_id");
  json::append_json_string(out, brief.task_id);
  out += ',';
  append_key(out, "prompt");
  json::append_json_string(out, brief.prompt);
  out += ',';
  append_key(out, "context_refs");
  append_strings(out, brief.context_refs);
  out += ',';
  append_key(out, "tags");
  append_strings(out, brief.tags);
  out += '}';
}

void append_json(std::string& out, const TaskState& state) {
  out += '{';
  append_key(out, "state");
  json::append_json_string(out, state.json_name());
  if (state.kind() == TaskState::Kind::Completed || state.kind() == TaskState::Kind::Failed) {
    out += ',';
    append_key(out, state.kind() == TaskState::Kind::Completed ? "result_ref" : "error");
    json::append_json_string(out, state.text());
  }
  out += '}';
}

void append_json(std::string& out, const TaskRecord& record) {
  out += '{';
  append_key(out, "brief");
  append_json(out, record.brief);
  out += ',';
  append_key(out, "state");
  append_json(out, record.state);
  out += ',';
  append_key(out, "updated_at");
  out += std::to_string(record.updated_at);
  out += '}';
}

void append_json(std::string& out, const TaskAck& ack) {
  out += '{';
  append_key(out, "task_id");
  json::append_json_string(out, ack.task_id);
  out += ',';
  append_key(out, "accepted");
  out += ack.accepted ? "true" : "false";
  if (ack.reason) {
    out += ',';
    append_key(out, "reason");
    json::append_json_string(out, *ack.reason);
  }
  out += '}';
}

std::string task_ref_json(std::string_view task_id) {
  std::string out;
  json::append_json_string(out, task_id);
  return out;
}

json::Result<TaskBrief> parse_task_brief(std::string_view text) { return parse_whole<TaskBrief>(text); }
json::Result<TaskRecord> parse_task_record(std::string_view text) { return parse_whole<TaskRecord>(text); }
json::Result<TaskAck> parse_task_ack(std::string_view text) { return parse_whole<TaskAck>(text); }

}  // namespace vyx::sdk::a2a

namespace vyx::core::json {

using sdk::a2a::TaskAck;
using sdk::a2a::TaskBrief;
using sdk::a2a::TaskRecord;
using sdk::a2a::TaskState;

Result<TaskBrief> FromJson<TaskBrief>::read(Value v) {
  TaskBrief b;
  auto done = RecordReader::for_struct(v, "TaskBrief")
                  .required("task_id", b.task_id)
                  .required("prompt", b.prompt)
                  .defaulted("context_refs", b.context_refs)
                  .defaulted("tags", b.tags)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return b;
}

Result<TaskState> FromJson<TaskState>::read(Value v) {
  auto tagged = read_tagged(v, sdk::a2a::kStateUnion);
  if (!tagged) return std::unexpected(tagged.error());
  using K = TaskState::Kind;
  const auto kind = static_cast<K>(tagged->index());
  std::string text;
  auto fields = tagged->fields();
  if (kind == K::Completed) fields.required("result_ref", text);
  if (kind == K::Failed) fields.required("error", text);
  if (auto done = fields.finish(); !done) return std::unexpected(done.error());
  switch (kind) {
    case K::Requested: return TaskState::requested();
    case K::Accepted: return TaskState::accepted();
    case K::Running: return TaskState::running();
    case K::Completed: return TaskState::completed(std::move(text));
    case K::Failed: return TaskState::failed(std::move(text));
    case K::Cancelled: return TaskState::cancelled();
  }
  return TaskState::cancelled();
}

Result<TaskRecord> FromJson<TaskRecord>::read(Value v) {
  TaskRecord r;
  auto done = RecordReader::for_struct(v, "TaskRecord")
                  .required("brief", r.brief)
                  .required("state", r.state)
                  .required("updated_at", r.updated_at)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return r;
}

Result<TaskAck> FromJson<TaskAck>::read(Value v) {
  TaskAck a;
  auto done = RecordReader::for_struct(v, "TaskAck")
                  .required("task_id", a.task_id)
                  .required("accepted", a.accepted)
                  .optional("reason", a.reason)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return a;
}

}  // namespace vyx::core::json
