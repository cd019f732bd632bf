/*
 * Checks a JSON text in one pass without building a tree, then answers lookups by scanning the
 * text again from a value's offset. PayloadView::check runs a Checker, which hands back just the
 * offset of the root, and PayloadValue pairs the text with such an offset. The check has to come
 * first: the string and bracket scans of PayloadValue stop at the closing character they look for,
 * not at the end of the text, so on unchecked text they could run past it. Lookups step over a
 * value with end_of_value, and a string is copied only when it holds an escape.
 */
#include "bus/consumer/payload_view.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "core/hex.h"
#include "core/json_text.h"
#include "core/utf8.h"

namespace vyx::bus {

namespace {

// The four characters JSON allows between tokens; std::isspace would also let vertical tabs and
// form feeds through.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Walks the whole text by the reader's grammar and keeps nothing but the open brackets. Each
// rule below is the reader's: where they would part, a filter would see different events.
class Checker {
 public:
  Checker(std::string_view text, std::size_t max_nesting) : s_(text), max_nesting_(max_nesting) {}

  // The offset of the root value when the text is one value with white space around it.
  std::optional<std::size_t> run();

 private:
  void skip_space() noexcept {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  bool at_end() const noexcept { return pos_ == s_.size(); }
  bool hex4(std::uint32_t& out);
  bool escape();
  bool string();
  bool number();
  bool literal();
  bool key() {
    if (!string()) return false;
    skip_space();
    if (at_end() || s_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  std::string_view s_;
  std::size_t max_nesting_;
  // Never passes s_.size(), so the subtraction s_.size() - pos_ in hex4 and escape cannot wrap
  // around.
  std::size_t pos_ = 0;
  std::string open_;  // the open brackets, innermost last
};

bool Checker::hex4(std::uint32_t& out) {
  if (s_.size() - pos_ < 4) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = core::hex_value(s_[pos_++]);
    if (h < 0) return false;
    out = (out << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

// Entered with pos_ just past the backslash; on success pos_ is past the whole escape, both halves
// of a surrogate pair included.
bool Checker::escape() {
  if (at_end()) return false;
  switch (s_[pos_++]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    case 'u': break;
    default: return false;
  }
  std::uint32_t cp = 0;
  if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
  if (cp < 0xD800 || cp > 0xDBFF) return true;
  // A leading surrogate must be followed at once by the escape of a trailing one.
  if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
  pos_ += 2;
  return hex4(cp) && cp >= 0xDC00 && cp <= 0xDFFF;
}

// Entered on the opening quote and left just past the closing one. Raw control characters below
// 0x20 are refused; they must be written as escapes.
bool Checker::string() {
  const std::size_t begin = ++pos_;
  for (;;) {
    if (at_end()) return false;
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') break;
    if (c == '\\') {
      ++pos_;
      if (!escape()) return false;
    } else if (c < 0x20) {
      return false;
    } else {
      ++pos_;
    }
  }
  // Escapes are ASCII, so checking the source bytes checks the decoded text.
  const bool valid = core::is_valid_utf8(s_.substr(begin, pos_ - begin));
  ++pos_;
  return valid;
}

// Entered on '-' or a digit. The grammar is walked by hand because std::from_chars is looser: it
// takes 01 and 1. as numbers.
bool Checker::number() {
  const std::size_t begin = pos_;
  if (s_[pos_] == '-') ++pos_;
  if (at_end()) return false;
  // Stays 0 when the integer part is a lone 0, which then counts as a short integer.
  std::size_t int_digits = 0;
  if (s_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(s_[pos_])) return false;
  } else if (is_digit(s_[pos_])) {
    while (!at_end() && is_digit(s_[pos_])) ++pos_, ++int_digits;
  } else {
    return false;
  }
  bool fractional = false;
  if (!at_end() && s_[pos_] == '.') {
    ++pos_;
    if (at_end() || !is_digit(s_[pos_])) return false;
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
    fractional = true;
  }
  if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (at_end() || !is_digit(s_[pos_])) return false;
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
    // An exponent alone is enough to make the number a double: 1e5 takes the from_chars route
    // below.
    fractional = true;
  }
  // An integer of up to 19 digits is held exactly; anything else is read as a double, which
  // may be out of range. Whether that is an error (overflow) or zero (underflow) is the
  // reader's rule, so the rare number out of range is handed to the reader itself.
  if (!fractional && int_digits <= 19) return true;
  const std::string_view token = s_.substr(begin, pos_ - begin);
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value,
                                         std::chars_format::general);
  if (ec == std::errc()) return end == token.data() + token.size();
  // For example 1e400 lands here and is parsed alone as a document, so the reader's verdict on it
  // is the one used.
  return ec == std::errc::result_out_of_range && core::json::Document::parse(token).has_value();
}

bool Checker::literal() {
  std::string_view word;
  switch (s_[pos_]) {
    case 't': word = "true"; break;
    case 'f': word = "false"; break;
    // Stands for 'n' alone, since run calls this only on t, f or n. A text cut short, such as nul,
    // fails the comparison because substr stops at the end.
    default: word = "null"; break;
  }
  if (s_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

// A loop with two states instead of recursion: want_value says whether a value must start here or
// one has just ended. For {"a":[1]} the object opens and its key is read, the array opens, 1 ends,
// then ']' and '}' each pop a bracket, and the empty stack ends the loop.
std::optional<std::size_t> Checker::run() {
  // The reader keeps offsets in 32 bits.
  if (s_.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  skip_space();
  const std::size_t root = pos_;
  bool want_value = true;
  for (;;) {
    if (want_value) {
      skip_space();
      if (at_end()) return std::nullopt;
      const char c = s_[pos_];
      if (c == '[' || c == '{') {
        // The bracket being opened counts: with a limit of 2, [[1]] passes and [[[1]]] does not.
        if (open_.size() + 1 > max_nesting_) return std::nullopt;
        open_.push_back(c);
        ++pos_;
        skip_space();
        if (at_end()) return std::nullopt;
        if (s_[pos_] == (c == '[' ? ']' : '}')) {
          ++pos_;
          open_.pop_back();
          want_value = false;
        } else if (c == '{') {
          // The first key and its colon are consumed here, so the next round finds the member's
          // value, just as it would an array's element.
          if (s_[pos_] != '"' || !key()) return std::nullopt;
        }
        continue;
      }
      bool ok = false;
      if (c == '"') {
        ok = string();
      } else if (c == '-' || is_digit(c)) {
        ok = number();
      } else if (c == 't' || c == 'f' || c == 'n') {
        ok = literal();
      }
      if (!ok) return std::nullopt;
      want_value = false;
      continue;
    }

    // A value just ended: see what follows it in its container.
    if (open_.empty()) break;
    const bool object = open_.back() == '{';
    const char close = object ? '}' : ']';
    skip_space();
    if (at_end()) return std::nullopt;
    if (s_[pos_] == close) {
      ++pos_;
      open_.pop_back();
      continue;
    }
    if (s_[pos_] != ',') return std::nullopt;
    ++pos_;
    skip_space();
    // Refuses a trailing comma, as in [1,].
    if (at_end() || s_[pos_] == close) return std::nullopt;
    if (object && (s_[pos_] != '"' || !key())) return std::nullopt;
    want_value = true;
  }
  skip_space();
  if (!at_end()) return std::nullopt;
  return root;
}

}  // namespace

std::optional<PayloadView> PayloadView::check(std::string_view text, std::size_t max_nesting) {
  auto root = Checker(text, max_nesting).run();
  if (!root) return std::nullopt;
  return PayloadView(text, *root);
}

PayloadValue PayloadView::root() const noexcept { return PayloadValue(text_, root_); }

std::size_t PayloadValue::skip_space(std::size_t p) const noexcept {
  while (p < text_.size() && is_space(text_[p])) ++p;
  return p;
}

// Gives the offset just past the value starting at p. Strings and containers rely on the check for
// their closing character.
std::size_t PayloadValue::end_of_value(std::size_t p) const noexcept {
  const char c = text_[p];
  if (c == '"') {
    for (++p;; ++p) {
      const char b = text_[p];
      if (b == '"') return p + 1;
      if (b == '\\') ++p;
    }
  }
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (;; ++p) {
      switch (text_[p]) {
        // Strings are passed whole so that brackets inside them are not counted; the 1 taken off
        // is given back by the loop's ++p.
        case '"': p = end_of_value(p) - 1; break;
        case '{': case '[': ++depth; break;
        case '}': case ']':
          if (--depth == 0) return p + 1;
          break;
        default: break;
      }
    }
  }
  // Numbers and literals have no closing character, so they run to a delimiter, or to the end of
  // the text for a bare root such as 42.
  while (p < text_.size()) {
    const char b = text_[p];
    if (is_space(b) || b == ',' || b == ']' || b == '}') break;
    ++p;
  }
  return p;
}

// Returns a view of the text itself when there is no escape, otherwise of scratch, which the next
// decoding into the same scratch overwrites.
std::string_view PayloadValue::string_at(std::size_t p, std::string& scratch) const {
  const std::size_t begin = p + 1;
  const std::size_t end = end_of_value(p) - 1;
  const std::string_view source = text_.substr(begin, end - begin);
  if (source.find('\\') == std::string_view::npos) return source;
  scratch.clear();
  const auto hex4 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<std::uint32_t>(core::hex_value(source[at + k]));
    return v;
  };
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '\\') {
      scratch.push_back(source[i]);
      continue;
    }
    const char e = source[++i];
    switch (e) {
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = hex4(i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // the checker saw its trailing half follow
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(i + 3) - 0xDC00);
          i += 6;
        }
        core::json::append_utf8(scratch, static_cast<char32_t>(cp));
        break;
      }
      default: scratch.push_back(e); break;  // '"', '\\' and '/'
    }
  }
  return scratch;
}

std::string_view PayloadValue::raw() const noexcept { return text_.substr(at_, end_of_value(at_) - at_); }

// Goes through the whole object even after a match, because a later member may replace it: "a" in
// {"a":1,"a":2} gives 2. The name is compared at once, before the next member's decoding can reuse
// its buffer.
std::optional<PayloadValue> PayloadValue::last_member(std::string_view key) const {
  std::optional<PayloadValue> found;
  for_each_member([&](std::string_view name, PayloadValue value) {
    if (name == key) found = value;
    return true;
  });
  return found;
}

// Elements have no stored offsets, so the ones before index are scanned first and the walk stops
// at the match. In [5,6], index 1 gives 6 and index 2 gives nothing.
std::optional<PayloadValue> PayloadValue::element(std::uint64_t index) const noexcept {
  std::optional<PayloadValue> found;
  std::uint64_t i = 0;
  for_each_element([&](PayloadValue value) {
    if (i++ != index) return true;
    found = value;
    return false;
  });
  return found;
}

}  // namespace vyx::bus
