/*
 * Writes and reads the refusal record as JSON and builds the two refusals that precede any
 * payment. The factories start from one shared base and add a reason and a recovery. Reading works
 * by consumption: each sch_take_ helper removes the member it reads from a name map, so what
 * remains at the end is by definition unknown and goes into "extra". schematic_from_error_headers
 * filters on status and header before it hands the text to from_json. Failures come back as false
 * or nullopt, without a cause.
 */
#include "mcp/schematic.h"

#include <boost/json.hpp>

#include "core/json_reader.h"
#include "core/json_text.h"
#include "mcp/codes.h"
#include "mcp/model.h"

namespace vyx::mcp {

namespace json = core::json;

namespace {

// Writes the comma first, so the object must already hold a member. That is why to_json writes
// "object" and "class" by hand before calling this.
void sch_text(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  json::append_json_string(out, key);
  out.push_back(':');
  json::append_json_string(out, value);
}

void sch_bool(std::string& out, std::string_view key, bool value) {
  out.push_back(',');
  json::append_json_string(out, key);
  out += value ? ":true" : ":false";
}

// Members of one object by name, refusing a name given twice.
std::optional<std::map<std::string_view, json::Value>> sch_members(json::Value obj) {
  if (!obj.is_object()) return std::nullopt;
  // The keys are views that do not own their text, so the parsed document must outlive this map.
  std::map<std::string_view, json::Value> out;
  for (json::Member m : obj.members()) {
    if (!out.emplace(m.name(), m.value).second) return std::nullopt;
  }
  return out;
}

// Removing the member is what keeps it out of "extra" later. A missing or mistyped member, null
// included, returns false and leaves both the map and "out" untouched.
bool sch_take_text(std::map<std::string_view, json::Value>& m, std::string_view key, std::string& out) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return false;
  out = std::string(it->second.as_string());
  m.erase(it);
  return true;
}

bool sch_take_bool(std::map<std::string_view, json::Value>& m, std::string_view key, bool& out) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_bool()) return false;
  out = it->second.as_bool();
  m.erase(it);
  return true;
}

// False means a value that is present but neither string nor null. Absent and null both return
// true and leave "out" alone, which is nullopt in the fresh record from_json fills.
bool sch_take_opt(std::map<std::string_view, json::Value>& m, std::string_view key, std::optional<std::string>& out) {
  auto it = m.find(key);
  if (it == m.end()) return true;
  // Copied out first, because erase invalidates the iterator.
  const json::Value v = it->second;
  m.erase(it);
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}

// Reason, message and recovery stay empty here, so each factory must set them. The rest states
// that the tool did not run and no money moved.
FailureSchematic sch_base(std::string_view tool_id) {
  FailureSchematic s;
  s.code = "payment";
  s.stage = "admission";
  s.retryable = false;
  s.handler_executed = false;
  s.funds_moved = "no";
  s.prior_payment = "none";
  s.tool_id = std::string(tool_id);
  return s;
}

}  // namespace

FailureSchematic FailureSchematic::gate_missing(std::string_view tool_id) {
  FailureSchematic s = sch_base(tool_id);
  s.reason = "gate_missing";
  s.message = "tool is priced but the provider has no payment gate configured (fail-closed)";
  // The two bools are safe_to_retry and safe_to_requote, in that order; swapping them would still
  // compile. Both are false because neither a repeat nor a new quote helps until the operator
  // acts.
  s.recovery = Recovery{"provider_configuration_error", "provider_operator", false, false, "configure_payment_gate"};
  return s;
}

FailureSchematic FailureSchematic::missing_quote(std::string_view tool_id) {
  FailureSchematic s = sch_base(tool_id);
  s.reason = "missing_quote";
  s.message = "paid tool invoked without a payment quote header";
  // Repeating the same call cannot succeed, but asking for a new quote can, hence false then true.
  // The top-level "retryable" keeps the base's false.
  s.recovery = Recovery{"new_quote_required", "caller_agent", false, true, "request_new_quote"};
  return s;
}

std::optional<std::string> FailureSchematic::to_json() const {
  std::string out = "{\"object\":";
  json::append_json_string(out, object);
  sch_text(out, "code", code);
  sch_text(out, "stage", stage);
  sch_text(out, "reason", reason);
  sch_text(out, "message", message);
  sch_bool(out, "retryable", retryable);
  out += ",\"recovery\":{\"class\":";
  json::append_json_string(out, recovery.klass);
  sch_text(out, "actor", recovery.actor);
  sch_bool(out, "safe_to_retry", recovery.safe_to_retry);
  sch_bool(out, "safe_to_requote", recovery.safe_to_requote);
  if (recovery.next_action) sch_text(out, "next_action", *recovery.next_action);
  out.push_back('}');
  sch_bool(out, "handler_executed", handler_executed);
  sch_text(out, "funds_moved", funds_moved);
  sch_text(out, "prior_payment", prior_payment);
  if (quote_id) sch_text(out, "quote_id", *quote_id);
  if (tool_id) sch_text(out, "tool_id", *tool_id);
  for (const auto& [key, value] : extra) {
    // One extra that cannot be written abandons the whole record, so no partial text is returned.
    auto text = write_sorted_json(value);
    if (!text) return std::nullopt;
    out.push_back(',');
    json::append_json_string(out, key);
    out.push_back(':');
    out += *text;
  }
  out.push_back('}');
  return out;
}

std::optional<FailureSchematic> FailureSchematic::from_json(std::string_view text) {
  // Duplicates are kept by the parser so that sch_members can see and refuse them, at the top
  // level and inside "recovery".
  auto doc = json::Document::parse(text, json::ParseOptions{json::DuplicateKeys::KeepAll, json::kDefaultMaxNesting});
  if (!doc) return std::nullopt;
  auto top = sch_members(doc->root());
  if (!top) return std::nullopt;
  FailureSchematic s;
  auto& m = *top;
  // The chain stops at the first failure and the half-filled record is dropped. Lookup is by name,
  // so the order of members in the text does not matter.
  if (!sch_take_text(m, "object", s.object) || !sch_take_text(m, "code", s.code) ||
      !sch_take_text(m, "stage", s.stage) || !sch_take_text(m, "reason", s.reason) ||
      !sch_take_text(m, "message", s.message) || !sch_take_bool(m, "retryable", s.retryable) ||
      !sch_take_bool(m, "handler_executed", s.handler_executed) || !sch_take_text(m, "funds_moved", s.funds_moved) ||
      !sch_take_text(m, "prior_payment", s.prior_payment) || !sch_take_opt(m, "quote_id", s.quote_id) ||
      !sch_take_opt(m, "tool_id", s.tool_id)) {
    return std::nullopt;
  }
  auto rec_it = m.find("recovery");
  if (rec_it == m.end()) return std::nullopt;
  auto rec = sch_members(rec_it->second);
  // Without this erase "recovery" would also land in "extra", and to_json would write it twice.
  m.erase(rec_it);
  if (!rec || !sch_take_text(*rec, "class", s.recovery.klass) || !sch_take_text(*rec, "actor", s.recovery.actor) ||
      !sch_take_bool(*rec, "safe_to_retry", s.recovery.safe_to_retry) ||
      !sch_take_bool(*rec, "safe_to_requote", s.recovery.safe_to_requote) ||
      !sch_take_opt(*rec, "next_action", s.recovery.next_action)) {
    return std::nullopt;
  }
  // For example, an additional top-level "trace":7 is left over here, becomes extra["trace"], and
  // to_json writes it back after "tool_id". Keys are copied to strings because the views end with
  // the document.
  for (const auto& [key, value] : m) {
    auto v = json::to_boost(value);
    if (!v) return std::nullopt;
    s.extra.emplace(std::string(key), std::move(*v));
  }
  return s;
}

std::optional<FailureSchematic> schematic_from_error_headers(std::uint16_t status, const mesh::rpc::Headers& headers) {
  if (status != kCodeNotAdmitted && status != kCodeDelegationRefused && status != kCodePaymentRefused &&
      status != kCodeApprovalRefused) {
    return std::nullopt;
  }
  const mesh::rpc::Header* found = nullptr;
  for (const auto& h : headers) {
    if (!mesh::rpc::header_name_equals(h.name, kHeaderFailureSchematic)) continue;
    // A second matching header refuses the reply even if both values are identical, so the result
    // never depends on header order.
    if (found) return std::nullopt;
    found = &h;
  }
  if (!found) return std::nullopt;
  auto s = FailureSchematic::from_json(std::string_view(reinterpret_cast<const char*>(found->value.data()), found->value.size()));
  // from_json accepts any string as "object", so the tag has to be compared here.
  if (!s || s->object != kFailureObjectTag) return std::nullopt;
  return s;
}

}  // namespace vyx::mcp
