#include "bus/adapter/json_scan.h"

#include <cstdint>

#include "core/hex.h"
#include "core/utf8.h"

namespace vyx::bus {

namespace {

// Numbers longer than this, or with an exponent of more than two digits, are left to the
// reader: these bounds keep every accepted number finite as a double.
constexpr std::size_t kMaxNumberLength = 32;
constexpr std::size_t kMaxExponentDigits = 2;

class Scanner {
 public:
  Scanner(std::string_view s, std::size_t pos) : s_(s), i_(pos) {}

  std::optional<std::size_t> value(std::size_t max_depth) {
    // Each entry: true for an object, false for an array.
    bool stack[128];
    if (max_depth > sizeof stack) max_depth = sizeof stack;
    std::size_t depth = 0;
    for (;;) {
      // A value is expected here.
      if (!more()) return std::nullopt;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        if (depth == max_depth) return std::nullopt;
        stack[depth++] = c == '{';
        ++i_;
        ws();
        if (!more()) return std::nullopt;
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          --depth;
        } else {
          if (c == '{' && !key()) return std::nullopt;
          continue;
        }
      } else if (!scalar()) {
        return std::nullopt;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (depth == 0) return i_;
        ws();
        if (!more()) return std::nullopt;
        const char d = s_[i_++];
        const bool object = stack[depth - 1];
        if (d == ',') {
          ws();
          if (object && !key()) return std::nullopt;
          break;
        }
        if (d == (object ? '}' : ']')) {
          --depth;
          continue;
        }
        return std::nullopt;
      }
    }
  }

 private:
  bool more() const noexcept { return i_ < s_.size(); }
  void ws() noexcept {
    while (more() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // A member name, the colon and the white space before the member's value.
  bool key() {
    if (!more() || s_[i_] != '"' || !string()) return false;
    ws();
    if (!more() || s_[i_] != ':') return false;
    ++i_;
    ws();
    return true;
  }
  bool scalar() {
    const char c = s_[i_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return false;
  }
  // A token must not run on into letters or digits ("nullx", "01"): the reader refuses some
  // of those forms, so the scan leaves them all to it.
  bool ends_cleanly() const noexcept {
    if (!more()) return true;
    const char c = s_[i_];
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
             c == '+' || c == '-' || c == '_');
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return ends_cleanly();
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool number() {
    const auto start = i_;
    if (s_[i_] == '-') ++i_;
    if (!more()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (digit(s_[i_])) {
      while (more() && digit(s_[i_])) ++i_;
    } else {
      return false;
    }
    if (more() && s_[i_] == '.') {
      ++i_;
      if (!more() || !digit(s_[i_])) return false;
      while (more() && digit(s_[i_])) ++i_;
    }
    if (more() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (more() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      const auto exp_start = i_;
      while (more() && digit(s_[i_])) ++i_;
      if (i_ == exp_start || i_ - exp_start > kMaxExponentDigits) return false;
    }
    return i_ - start <= kMaxNumberLength && ends_cleanly();
  }
  std::optional<unsigned> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = core::hex_value(s_[i_ + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(h);
    }
    i_ += 4;
    return v;
  }
  bool string() {
    ++i_;  // the opening quote
    const auto start = i_;
    bool non_ascii = false;
    while (more()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        // Escapes are ASCII, so the span as written is UTF-8 exactly when its text is.
        const bool ok = !non_ascii || core::is_valid_utf8(s_.substr(start, i_ - start));
        ++i_;
        return ok;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (!more()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          auto unit = hex4();
          if (!unit) return false;
          if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;
          if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                   e != 't') {
          return false;
        }
        continue;
      }
      non_ascii |= c >= 0x80;
      ++i_;
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_;
};

}  // namespace

std::optional<std::size_t> scan_json_value(std::string_view text, std::size_t pos, std::size_t max_depth) {
  if (pos >= text.size()) return std::nullopt;
  return Scanner(text, pos).value(max_depth);
}

}  // namespace vyx::bus
