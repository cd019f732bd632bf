/*
 * Turns a JSON failure code into text and builds the errors that readers report. A syntax error
 * takes the fixed wording of its code, while the factories for data errors format a sentence that
 * names the field, variant or value concerned. Both kinds store the message without its position,
 * so to_string can add the line and column at the end. The lists of allowed names inside those
 * sentences come from one_of.
 */
#include "core/json_error.h"

#include "core/format.h"

namespace vyx::core::json {

// The switch names each code and has no default, so a compiler that warns about unhandled
// enumerators points at a code added without a text. The views refer to string literals and stay
// valid for the whole program.
std::string_view message(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorCode::ExpectedValue: return "expected value";
    case ErrorCode::ExpectedIdent: return "expected ident";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::KeyMustBeAString: return "key must be a string";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
    case ErrorCode::DocumentTooLarge: return "JSON document too large";
    case ErrorCode::MissingField: return "missing field";
    case ErrorCode::DuplicateField: return "duplicate field";
    case ErrorCode::UnknownField: return "unknown field";
    case ErrorCode::UnknownVariant: return "unknown variant";
    case ErrorCode::InvalidType: return "invalid type";
    case ErrorCode::InvalidValue: return "invalid value";
    case ErrorCode::InvalidLength: return "invalid length";
    case ErrorCode::NoMatchingVariant: return "data did not match any variant of untagged enum";
    case ErrorCode::Custom: return "invalid data";
  }
  // Reached only when the value is none of the enumerators, as after a cast from a raw number.
  return "invalid data";
}

// The qualified json::message is needed: inside the class the plain name finds the member function
// message(), which takes no code.
Error::Error(ErrorCode code, std::optional<TextPosition> position)
    : code_(code), message_(json::message(code)), position_(position) {}

Error::Error(ErrorCode code, std::string message, std::optional<TextPosition> position)
    : code_(code), message_(std::move(message)), position_(position) {}

std::string Error::to_string() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

// An empty list gives empty text, which would leave a sentence ending in "expected ", so callers
// with a possibly empty list word that case themselves.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  // Reached with three names or more; the separator goes before each name but the first, so none
  // trails.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

Error Error::missing_field(std::string_view name, std::optional<TextPosition> at) {
  return {ErrorCode::MissingField, fmt::format("missing field `{}`", name), at};
}

Error Error::duplicate_field(std::string_view name, std::optional<TextPosition> at) {
  return {ErrorCode::DuplicateField, fmt::format("duplicate field `{}`", name), at};
}

// For name "x" and fields "a" and "b" the message is "unknown field `x`, expected `a` or `b`".
Error Error::unknown_field(std::string_view name, std::span<const std::string_view> fields,
                           std::optional<TextPosition> at) {
  if (fields.empty()) {
    return {ErrorCode::UnknownField, fmt::format("unknown field `{}`, there are no fields", name),
            at};
  }
  return {ErrorCode::UnknownField,
          fmt::format("unknown field `{}`, expected {}", name, one_of(fields)), at};
}

Error Error::unknown_variant(std::string_view text, std::span<const std::string_view> variants,
                             std::optional<TextPosition> at) {
  // Without this branch the message would end in "expected" followed by nothing.
  if (variants.empty()) {
    return {ErrorCode::UnknownVariant,
            fmt::format("unknown variant `{}`, there are no variants", text), at};
  }
  return {ErrorCode::UnknownVariant,
          fmt::format("unknown variant `{}`, expected {}", text, one_of(variants)), at};
}

// Both parts go in without added quotes, because `found` carries its own: "invalid type: integer
// `5`, expected a string".
Error Error::invalid_type(std::string_view found, std::string_view expected,
                          std::optional<TextPosition> at) {
  return {ErrorCode::InvalidType, fmt::format("invalid type: {}, expected {}", found, expected),
          at};
}

Error Error::invalid_value(std::string_view found, std::string_view expected,
                           std::optional<TextPosition> at) {
  return {ErrorCode::InvalidValue, fmt::format("invalid value: {}, expected {}", found, expected),
          at};
}

// The length is printed as a bare number, as in "invalid length 3, expected 2 elements" when
// `expected` is "2 elements".
Error Error::invalid_length(std::size_t length, std::string_view expected,
                            std::optional<TextPosition> at) {
  return {ErrorCode::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected),
          at};
}

// The message extends the code's fixed text with the union's name, so the two differ here.
Error Error::no_matching_variant(std::string_view union_name, std::optional<TextPosition> at) {
  return {ErrorCode::NoMatchingVariant,
          fmt::format("data did not match any variant of untagged enum {}", union_name), at};
}

// The caller's message is used word for word; the fixed text "invalid data" is not added to it.
Error Error::custom(std::string message, std::optional<TextPosition> at) {
  return {ErrorCode::Custom, std::move(message), at};
}

}  // namespace vyx::core::json
