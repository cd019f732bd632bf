#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_error.h"
#include "core/json_reader.h"

// Mapping parsed JSON onto records. Every record reader of the system answers malformed input
// with the same messages, and peers see them, so they are built here once:
//   "missing field `x`", "duplicate field `x`", "invalid type: <found>, expected <what>",
//   "invalid value: <found>, expected <what>", "invalid length N, expected <what>",
//   "unknown variant `x`, expected one of `a`, `b`", ...
// each positioned just after the value it is about (a duplicate: after its key; a missing
// field: after the object).
namespace vyx::core::json {

template <class T>
using Result = std::expected<T, Error>;

// Errors about one value, positioned just after it.
Error invalid_type(Value found, std::string_view expected);
Error invalid_value(Value found, std::string_view expected);
Error custom_error(std::string message, Value at);
// "data did not match any variant of untagged enum Name": for readers that try several forms.
Error no_matching_variant(std::string_view union_name, Value at);

// A reader that is about to look inside a container calls this first: a container kept as a
// too-deep placeholder is refused with "recursion limit exceeded" at its opening bracket.
Result<void> check_depth(Value v);
// The same for the first placeholder anywhere inside `v`: for values kept unread (buffered).
Result<void> check_depth_within(Value v);

// ---- typed readers ----

Result<std::string> read_string(Value v);           // "a string"
Result<bool> read_bool(Value v);                    // "a boolean"
Result<double> read_f64(Value v);                   // "f64"; integers are converted
Result<std::uint64_t> read_unsigned(Value v, std::uint64_t max, std::string_view type_name);
Result<std::int64_t> read_signed(Value v, std::int64_t min, std::int64_t max,
                                 std::string_view type_name);

// The exact source bytes of a value, kept verbatim (an event's payload, a signed body).
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// FromJson<T>::read(Value) -> Result<T>. Specialise it for a record type to let the containers
// and RecordReader read it without naming a reader function.
template <class T, class = void>
struct FromJson;

template <>
struct FromJson<std::string> {
  static Result<std::string> read(Value v) { return read_string(v); }
};
template <>
struct FromJson<bool> {
  static Result<bool> read(Value v) { return read_bool(v); }
};
template <>
struct FromJson<double> {
  static Result<double> read(Value v) { return read_f64(v); }
};
template <>
struct FromJson<Value> {
  static Result<Value> read(Value v) { return v; }
};
template <>
struct FromJson<RawJson> {
  static Result<RawJson> read(Value v) { return RawJson{std::string(v.raw())}; }
};

namespace detail {
template <class Int>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<Int>;
  switch (sizeof(Int)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

// Integers: out of range is "invalid value: integer `-1`, expected u32"; a fraction is
// "invalid type: floating point `1.5`, expected u32".
template <class Int>
struct FromJson<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
  static Result<Int> read(Value v) {
    if constexpr (std::is_signed_v<Int>) {
      auto r = read_signed(v, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(),
                           detail::integer_name<Int>());
      if (!r) return std::unexpected(r.error());
      return static_cast<Int>(*r);
    } else {
      auto r = read_unsigned(v, std::numeric_limits<Int>::max(), detail::integer_name<Int>());
      if (!r) return std::unexpected(r.error());
      return static_cast<Int>(*r);
    }
  }
};

// null reads as nothing; anything else as T.
template <class T>
struct FromJson<std::optional<T>> {
  static Result<std::optional<T>> read(Value v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = FromJson<T>::read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct FromJson<std::vector<T>> {
  static Result<std::vector<T>> read(Value v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    if (auto d = check_depth(v); !d) return std::unexpected(d.error());
    std::vector<T> out;
    out.reserve(v.size());
    for (Value e : v.elements()) {
      auto r = FromJson<T>::read(e);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// A key given twice keeps the later value.
template <class T>
struct FromJson<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(Value v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    if (auto d = check_depth(v); !d) return std::unexpected(d.error());
    std::map<std::string, T> out;
    for (Member m : v.members()) {
      auto r = FromJson<T>::read(m.value);
      if (!r) return std::unexpected(r.error());
      out.insert_or_assign(std::string(m.name()), std::move(*r));
    }
    return out;
  }
};

template <class T>
Result<T> read(Value v) {
  return FromJson<T>::read(v);
}

// Parses `text` as one document for record readers (ParseOptions::for_records) and hands its
// root to `reader`, a callable Value -> Result<T>. The result must not refer to the document.
template <class F>
auto read_document(std::string_view text, F&& reader) -> std::invoke_result_t<F, Value> {
  auto doc = Document::parse(text, ParseOptions::for_records());
  if (!doc) return std::unexpected(doc.error());
  return std::forward<F>(reader)(doc->root());
}

// ---- records ----

// What a positional record does with elements beyond its fields. Read straight from the text
// the surplus is "trailing characters" at the first extra element; read from a value that an
// enclosing tagged union buffered it is "invalid length N, expected K elements in sequence".
enum class SeqExcess : std::uint8_t { TrailingCharacters, InvalidLength };

// Reads one record: bind each field in declaration order, then finish(). The object form takes
// members in any order, skips members it does not know (unless deny_unknown_fields), refuses a
// bound field given twice, and reports missing required fields in declaration order after the
// whole object was read. The positional form is an array of the fields in declaration order.
// The first fault in document order is the one reported. Keys must outlive the reader
// (string literals); outputs must outlive finish().
//
//   CapacityQuery q;
//   auto done = RecordReader::for_struct(v, "CapacityQuery")
//                   .optional("matcher", q.matcher, read_tag_matcher)
//                   .required("group_by", q.group_by, read_group_by)
//                   .required("limit", q.limit)
//                   .finish();
class RecordReader {
 public:
  // `expecting` is how messages name the record: "struct CapacityQuery".
  RecordReader(Value v, std::string expecting);
  static RecordReader for_struct(Value v, std::string_view name);

  // Must be present (in the positional form: its element must exist).
  template <class T, class F = decltype(&FromJson<T>::read)>
  RecordReader& required(std::string_view key, T& out, F reader = &FromJson<T>::read) {
    return bind(key, Presence::Required, [&out, reader](Value v) -> Result<void> {
      auto r = std::invoke(reader, v);
      if (!r) return std::unexpected(r.error());
      out = std::move(*r);
      return {};
    });
  }

  // Absent or null leaves `out` empty; `reader` reads the inner T. The positional form still
  // needs the element (null for nothing).
  template <class T, class F = decltype(&FromJson<T>::read)>
  RecordReader& optional(std::string_view key, std::optional<T>& out,
                         F reader = &FromJson<T>::read) {
    return bind(key, Presence::Optional, [&out, reader](Value v) -> Result<void> {
      if (v.is_null()) {
        out.reset();
        return {};
      }
      auto r = std::invoke(reader, v);
      if (!r) return std::unexpected(r.error());
      out = std::move(*r);
      return {};
    });
  }

  // Absent leaves `out` as the caller set it, also when trailing elements of the positional
  // form are left out.
  template <class T, class F = decltype(&FromJson<T>::read)>
  RecordReader& defaulted(std::string_view key, T& out, F reader = &FromJson<T>::read) {
    return bind(key, Presence::Defaulted, [&out, reader](Value v) -> Result<void> {
      auto r = std::invoke(reader, v);
      if (!r) return std::unexpected(r.error());
      out = std::move(*r);
      return {};
    });
  }

  // "unknown field `x`, expected one of ..." for members that no field names.
  RecordReader& deny_unknown_fields() noexcept {
    deny_unknown_ = true;
    return *this;
  }
  // Refuses the positional form: for documents whose format is one object, where an array in
  // its place is a wrong file rather than the same record written another way.
  RecordReader& objects_only() noexcept {
    objects_only_ = true;
    return *this;
  }
  RecordReader& sequence_excess(SeqExcess excess) noexcept {
    excess_ = excess;
    return *this;
  }

  Result<void> finish();

 private:
  friend class Tagged;
  enum class Presence : std::uint8_t { Required, Optional, Defaulted };
  struct Field {
    std::string_view key;
    Presence presence;
    std::function<Result<void>(Value)> assign;
  };
  RecordReader& bind(std::string_view key, Presence presence,
                     std::function<Result<void>(Value)> assign);

  Value value_;
  std::string expecting_;
  std::vector<Field> fields_;
  bool deny_unknown_ = false;
  bool objects_only_ = false;
  SeqExcess excess_ = SeqExcess::TrailingCharacters;
  // Set for the body of a tagged union: the tag member, or the tag element, is not a field.
  std::string_view skip_key_;
  std::size_t first_element_ = 0;
};

// ---- tagged unions ----

// One variant: the text of its tag in JSON ("tag_stem") and its type name ("TagStem").
struct Variant {
  std::string_view tag;
  std::string_view name;
};

// A union whose JSON object names its variant in a member (anywhere among the members), or
// whose positional form is an array starting with that name. Variants in declaration order,
// which is the order the unknown-variant message lists them in.
struct TaggedUnion {
  std::string_view name;
  std::span<const Variant> variants;
  std::string_view tag_member = "kind";
};

// The variant a tagged value names, and a reader for the variant's own fields.
class Tagged {
 public:
  std::size_t index() const noexcept { return index_; }
  const Variant& variant() const noexcept { return union_->variants[index_]; }
  // Reads the fields of the variant: the members other than the tag, or the elements after
  // it. A variant without fields calls finish() right away (which refuses extra elements).
  RecordReader fields() const;

 private:
  friend Result<Tagged> read_tagged(Value v, const TaggedUnion& u);
  Tagged(Value v, const TaggedUnion* u, std::size_t index) : value_(v), union_(u), index_(index) {}
  Value value_;
  const TaggedUnion* union_;
  std::size_t index_;
};

// Finds the variant: "missing field `kind`", "duplicate field `kind`", "invalid type: <found>,
// expected variant identifier", "unknown variant `x`, expected one of ...", and for a value
// that is neither object nor array "invalid type: <found>, expected internally tagged enum
// Name". Every other member is looked through for too-deep nesting, as the union holds it.
Result<Tagged> read_tagged(Value v, const TaggedUnion& u);

// A variant named by a plain string (an enumeration without fields): its index in `names`.
Result<std::size_t> read_unit_variant(Value v, std::span<const std::string_view> names);

}  // namespace vyx::core::json
