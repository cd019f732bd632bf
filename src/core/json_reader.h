#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_error.h"

namespace vyx::core::json {

namespace detail {
struct DocumentData;
}

// Numbers keep the kind their text gives: a non-negative integer is U64, a negative one I64,
// anything with a fraction or exponent F64. Integers outside both ranges, and "-0", read as F64
// (the raw text stays available for callers that need the digits).
enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

enum class DuplicateKeys : std::uint8_t {
  Refuse,     // "duplicate field `k`" at the second occurrence
  LastWins,   // the member keeps its first place and takes the later value
  FirstWins,  // later occurrences are validated and dropped
  KeepAll,    // every member is kept in order; the record readers decide
};

// The document counts as the first level of nesting.
inline constexpr std::size_t kDefaultMaxNesting = 127;

struct ParseOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
  std::size_t max_nesting = kDefaultMaxNesting;
  // Accept text after the first value; Value::end_offset of the root tells where it stopped.
  bool allow_trailing = false;
  // A container deeper than max_nesting does not fail the parse: its text is still checked in
  // full, but it is kept as an empty placeholder (Value::too_deep) so that the reader of the
  // enclosing record decides. Records skip such members when they ignore them and refuse them
  // ("recursion limit exceeded") when they have to look inside.
  bool defer_depth_errors = false;

  // What record readers parse with: duplicates kept for them to refuse by field, depth errors
  // deferred, no trailing text.
  static ParseOptions for_records() noexcept {
    return {DuplicateKeys::KeepAll, kDefaultMaxNesting, false, true};
  }
};

class Value;

// A member of an object: its key (a string value, so its position is known) and its value.
struct Member;

// A handle on one value of a parsed Document. It is two words, cheap to copy, and valid for as
// long as the Document it came from.
class Value {
 public:
  // The elements or members of a value by position, each read when the iterator is read.
  template <class T, T (Value::*At)(std::size_t) const noexcept>
  class IndexRange;

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept;
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // The accessors require the matching kind; as_f64 accepts every number kind.
  bool as_bool() const noexcept;
  std::uint64_t as_u64() const noexcept;
  std::int64_t as_i64() const noexcept;
  double as_f64() const noexcept;
  // The decoded text of a string (escapes resolved; always valid UTF-8).
  std::string_view as_string() const noexcept;

  // Elements of an array or members of an object; 0 for scalars and too-deep placeholders.
  std::size_t size() const noexcept;
  Value element(std::size_t i) const noexcept;  // requires i < size() on an array
  Member member(std::size_t i) const noexcept;  // requires i < size() on an object
  using ElementRange = IndexRange<Value, &Value::element>;
  using MemberRange = IndexRange<Member, &Value::member>;
  ElementRange elements() const noexcept;
  MemberRange members() const noexcept;
  // The first member with that key.
  std::optional<Value> find(std::string_view key) const noexcept;

  // A container nested deeper than the limit, kept without its contents (ParseOptions).
  bool too_deep() const noexcept;
  // Whether this value or anything inside it is such a placeholder; the first one when so.
  std::optional<Value> first_too_deep() const noexcept;

  // The exact source bytes of the value, whitespace and escapes as written.
  std::string_view raw() const noexcept;
  std::size_t begin_offset() const noexcept;
  std::size_t end_offset() const noexcept;
  // Where the reader stands just after the value, and on its first byte.
  TextPosition end_position() const noexcept;
  TextPosition begin_position() const noexcept;

  // How messages name the value: string "a\"b", integer `5`, floating point `1.5`,
  // boolean `true`, null, sequence, map.
  std::string describe() const;

 private:
  friend class Document;
  Value(const detail::DocumentData* doc, std::uint32_t node) noexcept : doc_(doc), node_(node) {}
  const detail::DocumentData* doc_;
  std::uint32_t node_;
};

struct Member {
  Value key;
  Value value;
  std::string_view name() const noexcept { return key.as_string(); }
};

template <class T, T (Value::*At)(std::size_t) const noexcept>
class Value::IndexRange {
 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    T operator*() const noexcept { return (owner_.*At)(i_); }
    iterator& operator++() noexcept { ++i_; return *this; }
    iterator operator++(int) noexcept { auto t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const noexcept { return i_ == o.i_; }
   private:
    friend class IndexRange;
    iterator(Value owner, std::size_t i) : owner_(owner), i_(i) {}
    Value owner_{nullptr, 0};
    std::size_t i_ = 0;
  };
  iterator begin() const noexcept { return {owner_, 0}; }
  iterator end() const noexcept { return {owner_, owner_.size()}; }
 private:
  friend class Value;
  explicit IndexRange(Value owner) : owner_(owner) {}
  Value owner_;
};

// One parsed JSON text: a read-only tree of values that remembers where each value stood.
// The document owns a copy of the text, so raw() slices stay valid as long as the document;
// moving a Document keeps every Value taken from it valid.
//
// Parsing is iterative: hostile nesting costs heap proportional to the input, never stack.
// Strings must be valid UTF-8 and escapes must form valid code points.
class Document {
 public:
  // The empty document: its root is a null with no text.
  Document();

  static std::expected<Document, Error> parse(std::string_view text,
                                              const ParseOptions& options = {});
  // Parses `text` in place of what the document held, reusing its storage: a reader of many
  // small texts saves the allocations of a document per text. Values taken from the document
  // before are invalid afterwards. On failure the document is left as Document() leaves it.
  std::expected<void, Error> reparse(std::string_view text, const ParseOptions& options = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const noexcept;
  std::string_view text() const noexcept;
  // Line and column after the first `offset` bytes of the text.
  TextPosition position_at(std::size_t offset) const noexcept;

 private:
  explicit Document(std::unique_ptr<detail::DocumentData> data) noexcept;
  std::unique_ptr<detail::DocumentData> data_;
};

// Copies a value into Boost.JSON's mutable tree (the writers' input). Members repeated under
// DuplicateKeys::KeepAll collapse, the last one winning. Boost.JSON frees its trees
// recursively, so nesting beyond `max_nesting` (counted from `v`) is refused with "recursion
// limit exceeded", as is a too-deep placeholder.
std::expected<boost::json::value, Error> to_boost(Value v,
                                                  std::size_t max_nesting = kDefaultMaxNesting);

}  // namespace vyx::core::json
