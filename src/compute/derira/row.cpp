/*
 * Turns a result row into a view of named text fields, or picks a single value from it by a dotted
 * path. row_view parses the payload as JSON and flattens it through push_field;
 * extract_string_projection and extract_numeric parse it on each call and let resolve walk to one
 * value. A payload that does not parse is no error: the view then has just origin and seq, and the
 * extractors return none for other paths.
 */
#include "compute/derira/row.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/float_text.h"
#include "core/json_reader.h"
#include "core/json_text.h"

namespace vyx::derira {

namespace {

namespace json = core::json;
using mesh::capability::TaxonomyAxis;

// The payload reader's nesting limit, in levels of arrays and objects.
constexpr std::size_t kPayloadMaxNesting = 128;

std::optional<json::Document> parse_payload(const Bytes& payload) {
  const json::ParseOptions options{json::DuplicateKeys::LastWins, kPayloadMaxNesting, false,
                                   false};
  auto doc = json::Document::parse(as_text(payload), options);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The members of an object in ascending key-byte order.
std::vector<json::Member> sorted_members(const json::Value& object) {
  std::vector<json::Member> members;
  members.reserve(object.size());
  for (json::Member m : object.members()) members.push_back(m);
  // Sorting makes the result independent of the order in which members were written: {"b":1,"a":2}
  // and {"a":2,"b":1} give the same compact text.
  std::sort(members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.name() < b.name(); });
  return members;
}

// Payload nesting is bounded by the reader, so these walks recurse at most that deep.
void flatten(std::string& path, const json::Value& value, RowView& view) {
  // For example, {"a":{"b":1},"c":true} gives a.b = 1 and c = true. Nulls and arrays give no
  // field, and neither does a value whose path is still empty, such as a bare number at the root.
  switch (value.kind()) {
    case json::Kind::Object:
      for (const json::Member& m : sorted_members(value)) {
        const std::size_t mark = path.size();
        if (!path.empty()) path += '.';
        path += m.name();
        flatten(path, m.value, view);
        // One path buffer serves the whole walk; cutting it back to mark drops this member's name
        // before the next one is added.
        path.resize(mark);
      }
      return;
    case json::Kind::String:
      if (!path.empty()) push_field(view, path, value.as_string());
      return;
    case json::Kind::Bool:
      if (!path.empty()) push_field(view, path, value.as_bool() ? "true" : "false");
      return;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64:
      if (!path.empty()) {
        std::string text;
        append_number_text(text, value);
        push_field(view, path, text);
      }
      return;
    case json::Kind::Null:
    case json::Kind::Array: return;
  }
}

// Strings stay quoted here, so the number 1 and the string "1" give different texts, while flatten
// writes both as 1.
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
      for (const json::Member& m : sorted_members(value)) {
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
std::optional<json::Value> resolve(const json::Document& doc, std::string_view path) {
  // The path a.b is split into a and then b, so it does not find a member literally named a.b. An
  // empty path looks for a member with an empty name.
  json::Value current = doc.root();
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

// Zero-padded to 16 digits, so 255 becomes 00000000000000ff and text order equals numeric order.
std::string origin_hex(std::uint64_t origin) { return fmt::format("{:016x}", origin); }

void push_field(RowView& view, std::string_view path, std::string_view text) {
  // When a path comes twice, the tags keep both values while the metadata holds the later one.
  view.tags.push_back(Tag::key_value(TaxonomyAxis::Dorozivod, std::string(path), std::string(text)));
  view.metadata.insert_or_assign(std::string(path), std::string(text));
}

void flatten_json(std::string_view prefix, const json::Value& value, RowView& view) {
  std::string path(prefix);
  flatten(path, value, view);
}

RowView row_view(const ResultRow& row) {
  RowView view;
  // These two go in before the payload, so a top-level payload number or string named origin or
  // seq replaces the metadata value and adds a second tag.
  push_field(view, "origin", origin_hex(row.origin));
  push_field(view, "seq", std::to_string(row.seq.value));
  if (auto doc = parse_payload(row.payload)) flatten_json("", doc->root(), view);
  return view;
}

void append_number_text(std::string& out, const json::Value& number) {
  switch (number.kind()) {
    case json::Kind::U64: out += std::to_string(number.as_u64()); return;
    case json::Kind::I64: out += std::to_string(number.as_i64()); return;
    default: break;
  }
  // out may already hold text with an e in it, such as true, so the search for the exponent starts
  // where this number begins. A text of 1e30 becomes 1e+30; 1e-7 stays as it is.
  const std::size_t start = out.size();
  core::append_shortest(out, number.as_f64(), -5);
  // The exponent always carries its sign.
  const auto e = out.find('e', start);
  if (e != std::string::npos && out[e + 1] != '-') out.insert(e + 1, 1, '+');
}

// The two built-in names are tested first, so a top-level payload member called seq or origin
// cannot be picked here. A payload string comes back in quotes, and a JSON null as the text null,
// not as none.
std::optional<std::string> extract_string_projection(const ResultRow& row, std::string_view path) {
  if (path == "seq") return std::to_string(row.seq.value);
  if (path == "origin") return origin_hex(row.origin);
  auto doc = parse_payload(row.payload);
  if (!doc) return std::nullopt;
  auto value = resolve(*doc, path);
  if (!value) return std::nullopt;
  std::string out;
  append_compact(out, *value);
  return out;
}

// Not every integer above 2^53 fits a double: 9007199254740993 comes back as 9007199254740992.
// Strings, nulls, arrays and objects give none, even a string such as "5".
std::optional<double> extract_numeric(const ResultRow& row, std::string_view path) {
  if (path == "seq") return static_cast<double>(row.seq.value);
  if (path == "origin") return static_cast<double>(row.origin);
  auto doc = parse_payload(row.payload);
  if (!doc) return std::nullopt;
  auto value = resolve(*doc, path);
  if (!value) return std::nullopt;
  switch (value->kind()) {
    case json::Kind::U64: return static_cast<double>(value->as_u64());
    case json::Kind::I64: return static_cast<double>(value->as_i64());
    case json::Kind::F64: return value->as_f64();
    case json::Kind::Bool: return value->as_bool() ? 1.0 : 0.0;
    default: return std::nullopt;
  }
}

}  // namespace vyx::derira
