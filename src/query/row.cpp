/*
 * Turns one row (origin, seq, JSON payload) into what operators ask of it: a flat view of tags and
 * metadata, a text projection, or a number. Payload looks go through RowFields, which parses into
 * the caller's document on first need, or are answered from a lent FieldScan when it holds the
 * paths. View building runs through flatten or record_scanned into a Recorder, which drops
 * whatever the selection does not name. Projections and numbers instead follow a single path with
 * resolve. Both routes share the same number formatting and conversion helpers, so a field gives
 * the same text or number whether it came from the scan or the document.
 */
#include "query/row.h"

#include <fmt/format.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>

#include "core/float_text.h"
#include "core/json_reader.h"
#include "core/json_text.h"
#include "mesh/capability/predicate.h"
#include "query/field_scan.h"

namespace vyx::query {

namespace {

namespace json = core::json;
using mesh::capability::TaxonomyAxis;

// The payload reader's nesting limit, in levels of arrays and objects.
constexpr std::size_t kPayloadMaxNesting = 128;

// RowFields::root parses with these, so views, projections and numbers agree on which payloads
// read at all.
const json::ParseOptions kPayloadOptions{json::DuplicateKeys::LastWins, kPayloadMaxNesting, false,
                                         false};

// Objects with more members than this sort them on the heap.
using SortedMembers = boost::container::small_vector<json::Member, 8>;

// The members of an object in ascending key-byte order; only those for which keep(member)
// holds.
template <class Keep>
SortedMembers sorted_members(const json::Value& object, Keep&& keep) {
  // Filtering runs to completion before the sort, so keep sees members in document order and is
  // never interleaved with the caller's loop over the result.
  SortedMembers members;
  for (json::Member m : object.members()) {
    if (keep(m)) members.push_back(m);
  }
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.name() < b.name(); });
  return members;
}

// Where flatten records fields: the whole view, or the selected fields only.
class Recorder {
 public:
  Recorder(const FieldSelection* selection, RowView& view) : selection_(selection), view_(view) {}

  // Whether a field at `prefix` or below it could be recorded (every deeper path extends it).
  bool reaches(std::string_view prefix) const {
    if (selection_ == nullptr) return true;
    // A plain text prefix test, not a segment test: with "user.name" selected, both "user" and
    // "us" pass and "users" does not. A false hit only costs a walk, because wants compares whole
    // paths before anything is recorded.
    return std::any_of(selection_->fields.begin(), selection_->fields.end(),
                       [&](const FieldSelection::Field& f) { return f.path.starts_with(prefix); });
  }
  // The selection's entry for `path`: null when it is not selected, `all` without a selection.
  const FieldSelection::Field* wants(std::string_view path) const {
    if (selection_ == nullptr) return &kAll;
    for (const auto& f : selection_->fields) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }
  // The path comes as its own argument because kAll, used when there is no selection, has an empty
  // one. Tags accumulate while metadata is overwritten: {"a.b":1,"a":{"b":2}} visits "a" first, so
  // both tags stay and the metadata entry ends as 1.
  void record(const FieldSelection::Field& field, std::string_view path, std::string_view text) {
    if (field.tag) {
      view_.tags.push_back(
          Tag::key_value(TaxonomyAxis::Dorozivod, std::string(path), std::string(text)));
    }
    if (field.metadata) view_.metadata.insert_or_assign(std::string(path), std::string(text));
  }

 private:
  static inline const FieldSelection::Field kAll{{}, true, true};
  const FieldSelection* selection_;
  RowView& view_;
};

// Payload nesting is bounded by the reader, so these walks recurse at most that deep.
void flatten(std::string& path, const json::Value& value, Recorder& out, std::string& text) {
  if (value.kind() == json::Kind::Object) {
    // One path buffer serves the whole walk. enter cuts it back to this object's own length before
    // adding a member, which also discards what the previous member or its subtree left behind.
    const std::size_t mark = path.size();
    const auto enter = [&](const json::Member& m) {
      path.resize(mark);
      if (mark != 0) path += '.';
      path += m.name();
    };
    const auto leads_to_a_field = [&](const json::Member& m) {
      enter(m);
      return out.reaches(path);
    };
    // The filter has already run over all members by now and left the last one in path, so each
    // member must be entered again here.
    for (const json::Member& m : sorted_members(value, leads_to_a_field)) {
      enter(m);
      flatten(path, m.value, out, text);
    }
    path.resize(mark);
    return;
  }
  // The empty path also covers a payload that is a bare scalar such as 42, which therefore yields
  // no field.
  if (path.empty() || value.kind() == json::Kind::Null || value.kind() == json::Kind::Array) return;
  const FieldSelection::Field* field = out.wants(path);
  if (field == nullptr) return;
  switch (value.kind()) {
    case json::Kind::String: out.record(*field, path, value.as_string()); return;
    case json::Kind::Bool: out.record(*field, path, value.as_bool() ? "true" : "false"); return;
    default:
      text.clear();
      append_number_text(text, value);
      out.record(*field, path, text);
      return;
  }
}

// Takes unpacked values so that document numbers and scanned numbers share one format. Only the
// argument that kind selects is read.
void append_number(std::string& out, json::Kind kind, std::uint64_t u, std::int64_t i, double f) {
  switch (kind) {
    case json::Kind::U64: out += std::to_string(u); return;
    case json::Kind::I64: out += std::to_string(i); return;
    default: break;
  }
  // out may already hold text, such as earlier members of a compact object, so the search for the
  // exponent must begin where this number does.
  const std::size_t start = out.size();
  core::append_shortest(out, f, -5);
  // The exponent always carries its sign.
  const auto e = out.find('e', start);
  // Digits of 1e16 become 1e+16, while 2.5e-7 already has its sign and stays.
  if (e != std::string::npos && out[e + 1] != '-') out.insert(e + 1, 1, '+');
}

// Records the selected fields from the row's scan, as flatten would from its document: each
// path reaches one value, and only a string, a boolean or a number is recorded. False when the
// scan does not hold every selected path.
bool record_scanned(const FieldScan& scan, const FieldSelection& selection, Recorder& out, std::string& text) {
  // All lookups finish before the first record. On false the caller flattens the document into the
  // same view, so a field recorded before the failure would leave its tag twice.
  boost::container::small_vector<const ScannedValue*, 4> values;
  for (const auto& f : selection.fields) {
    values.push_back(scan.find(f.path));
    if (values.back() == nullptr) return false;
  }
  for (std::size_t k = 0; k < values.size(); ++k) {
    const FieldSelection::Field& f = selection.fields[k];
    text.clear();
    // A path the scan holds but whose value is absent, null, an array or an object records nothing
    // and still counts as answered.
    if (!f.path.empty() && append_scanned_text(text, *values[k])) out.record(f, f.path, text);
  }
  return true;
}

// Members are sorted at every level, so payloads that differ only in member order give equal text:
// {"b":1,"a":[true,null]} becomes {"a":[true,null],"b":1}. Recursion is bounded by the reader's
// nesting limit.
void append_compact(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: out += "null"; return;
    case json::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: append_number_text(out, value); return;
    case json::Kind::String: json::append_json_string(out, value.as_string()); return;
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (json::Value e : value.elements()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, e);
      }
      out += ']';
      return;
    }
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      const auto every = [](const json::Member&) { return true; };
      for (const json::Member& m : sorted_members(value, every)) {
        if (!first) out += ',';
        first = false;
        json::append_json_string(out, m.name());
        out += ':';
        append_compact(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

// The value that `path` reaches from the document's root: each "."-separated segment (empty
// ones included) must name a member of an object.
std::optional<json::Value> resolve(const json::Value& root, std::string_view path) {
  // Arrays are not indexed, so "a.0" finds nothing when a is an array. The path splits at every
  // dot, so a member literally named "a.b" is not reachable here although flatten records it under
  // that path. "a." ends by looking up a member with an empty name inside a.
  json::Value current = root;
  while (true) {
    const auto dot = path.find('.');
    const std::string_view segment = path.substr(0, dot);
    if (!current.is_object()) return std::nullopt;
    auto next = current.find(segment);
    if (!next) return std::nullopt;
    current = *next;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

// 255 gives 00000000000000ff; the fixed width makes text order match numeric order.
std::string origin_hex(std::uint64_t origin) { return fmt::format("{:016x}", origin); }

void push_field(RowView& view, std::string_view path, std::string_view text) {
  view.tags.push_back(Tag::key_value(TaxonomyAxis::Dorozivod, std::string(path), std::string(text)));
  view.metadata.insert_or_assign(std::string(path), std::string(text));
}

const json::Value* RowFields::root() {
  if (!read_) {
    // Set before parsing, so a payload that fails is remembered as unreadable and not parsed again
    // on each look. The returned pointer refers into this object and must not outlive it.
    read_ = true;
    if (document_.reparse(as_text(payload_), kPayloadOptions)) root_.emplace(document_.root());
  }
  return root_ ? &*root_ : nullptr;
}

// Merging flags keeps one entry per path, which wants relies on since it stops at the first match,
// and which keeps record_scanned from recording a path twice.
void FieldSelection::select(std::string_view path, bool tag, bool metadata) {
  for (Field& f : fields) {
    if (f.path == path) {
      f.tag |= tag;
      f.metadata |= metadata;
      return;
    }
  }
  fields.push_back({std::string(path), tag, metadata});
}

// Adds to whatever the view already holds, unlike fill_row_view, which clears it first.
void flatten_json(std::string_view prefix, const json::Value& value, RowView& view) {
  Recorder out(nullptr, view);
  std::string path(prefix);
  std::string text;
  flatten(path, value, out, text);
}

void fill_row_view(RowFields& row, const FieldSelection* selection, RowView& view) {
  view.tags.clear();
  view.metadata.clear();
  Recorder out(selection, view);
  std::string text;
  if (const auto* f = out.wants("origin")) out.record(*f, "origin", origin_hex(row.origin()));
  if (const auto* f = out.wants("seq")) out.record(*f, "seq", std::to_string(row.seq().value));
  // Every path starts with the empty string, so this returns only for a selection with no fields
  // at all.
  if (!out.reaches("")) return;
  // The scan is used only with a selection: a full view needs every field, and a scan answers just
  // for the paths it holds.
  if (row.scan() != nullptr && selection != nullptr && record_scanned(*row.scan(), *selection, out, text)) return;
  if (const json::Value* root = row.root()) {
    std::string path;
    flatten(path, *root, out, text);
  }
}

RowView row_view(const ResultRow& row) {
  json::Document document;
  RowFields fields(row, document);
  RowView view;
  fill_row_view(fields, nullptr, view);
  return view;
}

void append_number_text(std::string& out, const json::Value& number) {
  const json::Kind kind = number.kind();
  // The integer accessors are called only for their own kind; the zeros passed otherwise are never
  // read.
  append_number(out, kind, kind == json::Kind::U64 ? number.as_u64() : 0,
                kind == json::Kind::I64 ? number.as_i64() : 0, number.as_f64());
}

// Must stay in step with the scalar cases of flatten, or a row's view would depend on whether a
// scan was lent.
bool append_scanned_text(std::string& out, const ScannedValue& v) {
  if (!v.present) return false;
  switch (v.kind) {
    case json::Kind::String: out += v.text; return true;
    case json::Kind::Bool: out += v.b ? "true" : "false"; return true;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: append_number(out, v.kind, v.u, v.i, v.f); return true;
    default: return false;
  }
}

std::optional<double> scanned_number(const ScannedValue& v) {
  if (!v.present) return std::nullopt;
  switch (v.kind) {
    // Integers beyond 2^53 round to the nearest double: 9007199254740993 becomes 9007199254740992.
    case json::Kind::U64: return static_cast<double>(v.u);
    case json::Kind::I64: return static_cast<double>(v.i);
    case json::Kind::F64: return v.f;
    case json::Kind::String: return mesh::capability::parse_number(v.text);
    default: return std::nullopt;
  }
}

std::optional<std::string> extract_string_projection(RowFields& row, std::string_view path) {
  // The row's own names are tested first, so a payload member called "seq" is never what this
  // projects.
  if (path == "seq") return std::to_string(row.seq().value);
  if (path == "origin") return origin_hex(row.origin());
  const json::Value* root = row.root();
  if (root == nullptr) return std::nullopt;
  auto value = resolve(*root, path);
  if (!value) return std::nullopt;
  std::string out;
  // Quotes keep types apart: "7" projects with its quotes and 7 without. A null member projects as
  // the text null, whereas a missing one gives no value.
  append_compact(out, *value);
  return out;
}

std::optional<std::string> extract_string_projection(const ResultRow& row, std::string_view path) {
  // This document lasts for one call, so each call parses anew; several looks at one row are
  // cheaper through a shared RowFields.
  json::Document document;
  RowFields fields(row, document);
  return extract_string_projection(fields, path);
}

std::optional<double> extract_numeric(RowFields& row, std::string_view path) {
  if (path == "seq") return static_cast<double>(row.seq().value);
  if (path == "origin") return static_cast<double>(row.origin());
  if (row.scan() != nullptr) {
    // An entry found here is final, even when it gives no number; only a path the scan does not
    // hold goes on to the document.
    if (const ScannedValue* v = row.scan()->find(path)) {
      // A JSON number or boolean; a string is no number here.
      if (!v->present || v->kind == json::Kind::String) return std::nullopt;
      // Handled before scanned_number, which gives nothing for booleans.
      if (v->kind == json::Kind::Bool) return v->b ? 1.0 : 0.0;
      return scanned_number(*v);
    }
  }
  const json::Value* root = row.root();
  if (root == nullptr) return std::nullopt;
  auto value = resolve(*root, path);
  if (!value) return std::nullopt;
  // Has to give the same results as the scan branch above, so a change to one belongs in both.
  switch (value->kind()) {
    case json::Kind::U64: return static_cast<double>(value->as_u64());
    case json::Kind::I64: return static_cast<double>(value->as_i64());
    case json::Kind::F64: return value->as_f64();
    case json::Kind::Bool: return value->as_bool() ? 1.0 : 0.0;
    default: return std::nullopt;
  }
}

std::optional<double> extract_numeric(const ResultRow& row, std::string_view path) {
  json::Document document;
  RowFields fields(row, document);
  return extract_numeric(fields, path);
}

}  // namespace vyx::query
