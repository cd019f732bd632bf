#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vyx::core::json {

// Why a JSON text could not be read. The syntax codes come from the parser; the data codes from
// readers that map a parsed value onto a record. Their texts are part of several wire formats
// (peers see them in rejection reasons), so they never change.
enum class ErrorCode : std::uint8_t {
  EofWhileParsingValue,
  EofWhileParsingObject,
  EofWhileParsingList,
  EofWhileParsingString,
  ExpectedValue,
  ExpectedIdent,
  ExpectedColon,
  ExpectedObjectCommaOrEnd,
  ExpectedListCommaOrEnd,
  KeyMustBeAString,
  TrailingComma,
  TrailingCharacters,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  ControlCharacterInString,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
  InvalidUnicodeCodePoint,
  RecursionLimitExceeded,
  DocumentTooLarge,
  // Data errors: their message names the field, variant or value concerned.
  MissingField,
  DuplicateField,
  UnknownField,
  UnknownVariant,
  InvalidType,
  InvalidValue,
  InvalidLength,
  NoMatchingVariant,
  Custom,
};

// The fixed text of a code. For data codes it is the lead of the message ("missing field").
std::string_view message(ErrorCode code) noexcept;

// Line and column as the reader counts them: lines from 1, the column is the number of bytes
// read on that line, so the offending byte itself is at its 1-based column and an error at the
// very start of an empty text is at line 1 column 0.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// A failed read: the code, the complete message without position, and the position when known.
class Error {
 public:
  Error(ErrorCode code, std::optional<TextPosition> position);
  Error(ErrorCode code, std::string message, std::optional<TextPosition> position);

  ErrorCode code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<TextPosition>& position() const noexcept { return position_; }
  // The message followed by " at line L column C" when the position is known.
  std::string to_string() const;

  // Data errors, worded as every reader of the system words them. `found` is the wording of
  // the offending value (Value::describe) and `expected` what the reader wanted ("a string",
  // "u32", "struct TagKey", ...).
  static Error missing_field(std::string_view name, std::optional<TextPosition> at);
  static Error duplicate_field(std::string_view name, std::optional<TextPosition> at);
  static Error unknown_field(std::string_view name, std::span<const std::string_view> fields,
                             std::optional<TextPosition> at);
  static Error unknown_variant(std::string_view text, std::span<const std::string_view> variants,
                               std::optional<TextPosition> at);
  static Error invalid_type(std::string_view found, std::string_view expected,
                            std::optional<TextPosition> at);
  static Error invalid_value(std::string_view found, std::string_view expected,
                             std::optional<TextPosition> at);
  static Error invalid_length(std::size_t length, std::string_view expected,
                              std::optional<TextPosition> at);
  static Error no_matching_variant(std::string_view union_name, std::optional<TextPosition> at);
  static Error custom(std::string message, std::optional<TextPosition> at);

 private:
  ErrorCode code_;
  std::string message_;
  std::optional<TextPosition> position_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how the messages list names. Empty for none.
std::string one_of(std::span<const std::string_view> names);

}  // namespace vyx::core::json
