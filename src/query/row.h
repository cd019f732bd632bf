#pragma once

// How operators look into a row. Two names are a row's own: "origin" (16 lowercase hex digits)
// and "seq" (decimal); every other name is a dotted path of member names into the JSON payload
// (member names are not escaped, so a member "a.b" and a member b inside a meet at one path).
// A payload is read as one JSON document with at most 128 levels of nesting, repeated member
// names keeping the last value; a payload that does not read is no error, it just has no
// fields, projections or numbers.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/tag.h"
#include "query/query.h"

namespace vyx::query {

class FieldScan;
struct ScannedValue;
using mesh::capability::Metadata;
using mesh::capability::Tag;

// The row as a predicate sees it: each field (path, text) once as the tag dorozivod.path=text
// and once as the metadata entry path -> text (the last recorded value of a path wins there;
// every tag stays).
struct RowView {
  std::vector<Tag> tags;
  Metadata metadata;
};

void push_field(RowView& view, std::string_view path, std::string_view text);

// One row as operators look into it: its origin, its seq and its payload, borrowed (the bytes
// must outlive it). The payload is read as JSON at most once, at the first look inside it, into
// a document the caller lends (and may lend again to the next row, so its storage serves
// every row of a scan); every later look (a filter's, a projection's, an aggregate's) shares
// that reading. A scan may also lend the row a FieldScan that read this payload: looks at its
// paths are then answered from it and the document is not built.
class RowFields {
 public:
  RowFields(std::uint64_t origin, SeqNum seq, ByteView payload, core::json::Document& document) noexcept
      : origin_(origin), seq_(seq), payload_(payload), document_(document) {}
  RowFields(const ResultRow& row, core::json::Document& document) noexcept
      : RowFields(row.origin, row.seq, row.payload, document) {}

  std::uint64_t origin() const noexcept { return origin_; }
  SeqNum seq() const noexcept { return seq_; }
  ByteView payload() const noexcept { return payload_; }
  // The payload's root value, or null when the payload does not read.
  const core::json::Value* root();
  // The scan that read this payload (field_scan.h), if any; it must outlive the row.
  void use_scan(const FieldScan* scan) noexcept { scan_ = scan; }
  const FieldScan* scan() const noexcept { return scan_; }

 private:
  std::uint64_t origin_;
  SeqNum seq_;
  ByteView payload_;
  core::json::Document& document_;
  const FieldScan* scan_ = nullptr;
  bool read_ = false;
  std::optional<core::json::Value> root_;
};

// The fields of a row view that a reader of it needs: each path as a tag, a metadata entry or
// both. The view holds only those, in the full view's order; subtrees of the payload that lead
// to none of them are not walked.
struct FieldSelection {
  struct Field {
    std::string path;
    bool tag = false;
    bool metadata = false;
  };
  std::vector<Field> fields;

  // Adds the path's tag or its metadata entry to the selection.
  void select(std::string_view path, bool tag, bool metadata);
};

// Refills `view` with the row's fields: all of them without a selection (row_view), otherwise
// only the selected ones. The payload is read only when a selected path could be in it.
void fill_row_view(RowFields& row, const FieldSelection* selection, RowView& view);

// Records the scalar fields of `value` under `prefix`: object members in key-byte order, joined
// with "."; strings as they are, booleans as true/false, numbers as number_text gives them.
// Null, arrays (and whatever they hold) and a scalar at an empty prefix record nothing.
void flatten_json(std::string_view prefix, const core::json::Value& value, RowView& view);

// "origin", "seq", then the payload's fields.
RowView row_view(const ResultRow& row);

// A JSON number's field text: unsigned and negative integers in decimal, any other number as
// its shortest round-trip digits, in fixed notation while 1e-5 <= |v| < 1e16 ("1000.0",
// "0.00001", "2.5") and in exponent form outside it ("1e+16", "2.5e-7"); zero as 0.0.
void append_number_text(std::string& out, const core::json::Value& number);

// The text a row's view records for a scanned value (field_scan.h): a string's characters, true
// or false, a number as append_number_text writes it. False (and nothing written) for a value
// the view does not record: an absent one, null, an array or an object.
bool append_scanned_text(std::string& out, const ScannedValue& value);
// The number the numeric readers see in a scanned value: what parse_number gives for the text
// above, or what extract_numeric gives (a boolean counts there, not here, see the callers).
std::optional<double> scanned_number(const ScannedValue& value);

// The value at `path` as text: the row's own origin or seq for exactly "origin" and "seq",
// otherwise the compact JSON of the payload value the path reaches (strings quoted, objects
// with members in key order), or none when the payload does not read or the path does not
// resolve.
std::optional<std::string> extract_string_projection(RowFields& row, std::string_view path);
std::optional<std::string> extract_string_projection(const ResultRow& row, std::string_view path);

// The number at `path`: seq or origin as a float for exactly those names, otherwise a JSON
// number (integers converted from their exact value), true as 1.0 or false as 0.0; none for
// strings, null, arrays, objects and unresolved paths.
std::optional<double> extract_numeric(RowFields& row, std::string_view path);
std::optional<double> extract_numeric(const ResultRow& row, std::string_view path);

// 16 lowercase hex digits, zero-padded.
std::string origin_hex(std::uint64_t origin);

}  // namespace vyx::query
