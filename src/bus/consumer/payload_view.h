#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"

// An event's JSON payload read in place: checked once in full, then walked only where a filter
// looks, so that testing an event costs memory in proportion to what the filter reads rather
// than to the number of values the payload holds.
namespace vyx::bus {

class PayloadValue;

// A text that holds exactly one JSON value, white space around it allowed. It accepts exactly
// the texts that core::json::Document::parse accepts with the same nesting limit (strings valid
// UTF-8, escapes valid code points, numbers within a double's range), so that a filter sees the
// same events either way. The text is not copied: it must outlive the view and its values.
class PayloadView {
 public:
  static std::optional<PayloadView> check(std::string_view text,
                                          std::size_t max_nesting = core::json::kDefaultMaxNesting);

  PayloadValue root() const noexcept;

 private:
  PayloadView(std::string_view text, std::size_t root) : text_(text), root_(root) {}
  std::string_view text_;
  std::size_t root_;
};

// One value of a checked text: the offset of its first byte. Two words, cheap to copy. Every
// walk is a scan of the text inside the value, so nothing is kept between calls.
class PayloadValue {
 public:
  PayloadValue(std::string_view text, std::size_t at) noexcept : text_(text), at_(at) {}

  char lead() const noexcept { return text_[at_]; }
  bool is_object() const noexcept { return lead() == '{'; }
  bool is_array() const noexcept { return lead() == '['; }

  // The exact source bytes of the value.
  std::string_view raw() const noexcept;
  // The decoded text of a string value; `scratch` holds it when it had escapes.
  std::string_view string(std::string& scratch) const { return string_at(at_, scratch); }

  // The value of the last member named `key` (the one a reader that lets the last repeated
  // member win keeps); requires an object.
  std::optional<PayloadValue> last_member(std::string_view key) const;
  // The element at `index`, when the array has that many; requires an array.
  std::optional<PayloadValue> element(std::uint64_t index) const noexcept;

  // Calls f(name, value) for each member in text order, names decoded, until f returns false;
  // false when f did. Requires an object.
  template <class F>
  bool for_each_member(F&& f) const;
  // Calls f(value) for each element in order until f returns false; false when f did.
  // Requires an array.
  template <class F>
  bool for_each_element(F&& f) const;

 private:
  // Offsets of a checked text: past the value at p, past white space at p.
  std::size_t end_of_value(std::size_t p) const noexcept;
  std::size_t skip_space(std::size_t p) const noexcept;
  // The decoded text of the string at p; `scratch` holds it when it had escapes.
  std::string_view string_at(std::size_t p, std::string& scratch) const;

  std::string_view text_;
  std::size_t at_;
};

template <class F>
bool PayloadValue::for_each_member(F&& f) const {
  std::string scratch;
  std::size_t p = skip_space(at_ + 1);
  if (text_[p] == '}') return true;
  for (;;) {
    const std::string_view name = string_at(p, scratch);
    p = skip_space(end_of_value(p));
    p = skip_space(p + 1);  // the colon
    if (!f(name, PayloadValue(text_, p))) return false;
    p = skip_space(end_of_value(p));
    if (text_[p] == '}') return true;
    p = skip_space(p + 1);  // the comma
  }
}

template <class F>
bool PayloadValue::for_each_element(F&& f) const {
  std::size_t p = skip_space(at_ + 1);
  if (text_[p] == ']') return true;
  for (;;) {
    if (!f(PayloadValue(text_, p))) return false;
    p = skip_space(end_of_value(p));
    if (text_[p] == ']') return true;
    p = skip_space(p + 1);
  }
}

}  // namespace vyx::bus
