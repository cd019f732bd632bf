#include "query/field_scan.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/utf8.h"

namespace vyx::query {

namespace {

using JKind = core::json::Kind;

// The row reader's nesting limit (row.cpp), the document counting as the first level.
constexpr std::size_t kMaxNesting = 128;
// A number of at most this many integer digits and no exponent is within the range of a double
// (whose largest finite value has 309 digits).
constexpr std::size_t kSafeDigits = 300;
// Tracked members of one object are told apart by a bit each.
constexpr std::size_t kMaxChildren = 64;

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

void skip_space(const char*& p, const char* end) noexcept {
  while (p != end && is_space(*p)) ++p;
}

bool hex4(const char*& p, const char* end, unsigned& out) noexcept {
  if (end - p < 4) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = *p++;
    unsigned h;
    if (c >= '0' && c <= '9') {
      h = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      h = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      h = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    out = out << 4 | h;
  }
  return true;
}

// The bytes of `w` (in memory order, least significant first) that a string's reading has to
// look at: a quote, a backslash, a control character or a byte that is not ASCII. The lowest
// byte flagged is always one of those; flags above it may be false.
std::uint64_t special_bytes(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto zero_byte = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  return zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | control | (w & kHigh);
}

// Reads the string whose opening quote is at `p` as the reader checks one: no control
// characters, valid escapes (a leading surrogate followed at once by a trailing one), valid
// UTF-8. `content` is its source bytes between the quotes.
bool read_string(const char*& p, const char* end, std::string_view& content, bool& escaped) noexcept {
  const char* start = ++p;
  bool wide = false;
  escaped = false;
  for (;;) {
    // Straight to the next byte that needs a look, eight at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (const std::uint64_t flags = special_bytes(w)) {
        p += std::countr_zero(flags) / 8;
        break;
      }
      p += 8;
    }
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (++p == end) return false;
      const char e = *p++;
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
      if (e != 'u') return false;
      unsigned cp;
      if (!hex4(p, end, cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
        p += 2;
        unsigned low;
        if (!hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
      }
      continue;
    }
    if (c < 0x20) return false;
    wide |= c >= 0x80;
    ++p;
  }
  content = std::string_view(start, static_cast<std::size_t>(p - start));
  ++p;
  return !wide || core::is_valid_utf8(content);
}

// Reads the number at `p` as the reader does, its value into `out` when `keep`: a non-negative
// integer as U64, a negative one in range as I64, anything else as F64. False also where the
// reader would have to decide whether it is in range.
bool read_number(const char*& p, const char* end, bool keep, ScannedValue& out) noexcept {
  const char* begin = p;
  const bool negative = *p == '-';
  if (negative && ++p == end) return false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  const char* digits = p;
  if (*p == '0') {
    if (++p != end && is_digit(*p)) return false;
  } else if (is_digit(*p)) {
    for (; p != end && is_digit(*p); ++p) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
    }
  } else {
    return false;
  }
  const auto int_digits = static_cast<std::size_t>(p - digits);
  bool fraction = false, exponent = false;
  if (p != end && *p == '.') {
    if (++p == end || !is_digit(*p)) return false;
    while (p != end && is_digit(*p)) ++p;
    fraction = true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    if (++p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p != end && is_digit(*p)) ++p;
    exponent = true;
  }
  if (!keep && !exponent && int_digits <= kSafeDigits) return true;
  out.present = true;
  if (!fraction && !exponent && !overflow) {
    if (!negative) {
      out.kind = JKind::U64;
      out.u = magnitude;
      return true;
    }
    constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude != 0 && magnitude <= kMinMagnitude) {
      out.kind = JKind::I64;
      out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  double v = 0;
  const auto [stop, ec] = std::from_chars(begin, p, v, std::chars_format::general);
  if (ec != std::errc() || stop != p) return false;
  out.kind = JKind::F64;
  out.f = v;
  return true;
}

bool read_literal(const char*& p, const char* end, ScannedValue& out) noexcept {
  std::string_view word;
  switch (*p) {
    case 't': word = "true"; out.kind = JKind::Bool; out.b = true; break;
    case 'f': word = "false"; out.kind = JKind::Bool; out.b = false; break;
    default: word = "null"; out.kind = JKind::Null; break;
  }
  if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
  p += word.size();
  return true;
}

}  // namespace

FieldScan::FieldScan(const std::vector<std::string>& paths) {
  nodes_.push_back({});
  for (const std::string& path : paths) {
    if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) continue;
    const std::size_t source = paths_.size();
    paths_.push_back(path);
    int node = 0;
    for (std::size_t pos = 0;;) {
      const std::size_t dot = std::min(path.find('.', pos), path.size());
      const std::string_view name(path.data() + pos, dot - pos);
      int next = child_named(node, name);
      if (next < 0) {
        next = static_cast<int>(nodes_.size());
        nodes_.push_back({std::string(name), source, dot, -1, {}});
        nodes_[node].children.push_back(next);
      }
      node = next;
      if (dot == path.size()) break;
      pos = dot + 1;
    }
    nodes_[node].value = static_cast<int>(source);
  }
  values_.resize(paths_.size());
}

int FieldScan::child_named(int node, std::string_view name) const noexcept {
  for (int c : nodes_[node].children) {
    if (nodes_[c].name.size() == name.size() && nodes_[c].name == name) return c;
  }
  return -1;
}

std::string_view FieldScan::path_of(int node) const noexcept {
  const Node& n = nodes_[node];
  return std::string_view(paths_[n.path_source]).substr(0, n.path_length);
}

bool FieldScan::could_start_a_path(int node, std::string_view key) const {
  std::string joined;
  if (node != 0) {
    joined = path_of(node);
    joined += '.';
  }
  joined += key;
  return std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) { return p.starts_with(joined); });
}

namespace {
bool same(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
}  // namespace

const ScannedValue* FieldScan::find(std::string_view path) const noexcept {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (same(paths_[i], path)) return &values_[i];
  }
  return nullptr;
}

bool FieldScan::scan(ByteView payload) {
  for (ScannedValue& v : values_) v = {};
  stack_.clear();
  const char* p = reinterpret_cast<const char*>(payload.data());
  const char* const end = p + payload.size();
  int node = 0;  // the trie node of the value about to be read, -1 for none
  skip_space(p, end);
  for (;;) {
    // A value.
    if (p == end) return false;
    ScannedValue scratch;
    ScannedValue& out = node >= 0 && nodes_[node].value >= 0 ? values_[nodes_[node].value] : scratch;
    const bool keep = &out != &scratch;
    const char c = *p;
    if (c == '{' || c == '[') {
      if (stack_.size() + 1 > kMaxNesting) return false;
      const bool object = c == '{';
      out.present = true;
      out.kind = object ? JKind::Object : JKind::Array;
      const bool tracked = object && node >= 0 && !nodes_[node].children.empty();
      if (tracked && nodes_[node].children.size() > kMaxChildren) return false;
      stack_.push_back({object, tracked ? node : -1, 0});
      ++p;
      skip_space(p, end);
      if (p == end) return false;
      if (*p == (object ? '}' : ']')) {
        ++p;
        stack_.pop_back();
      } else if (object) {
        goto key;
      } else {
        node = -1;
        continue;
      }
    } else if (c == '"') {
      std::string_view text;
      bool escaped;
      if (!read_string(p, end, text, escaped)) return false;
      if (keep) {
        if (escaped) return false;
        out.present = true;
        out.kind = JKind::String;
        out.text = text;
      }
    } else if (c == '-' || is_digit(c)) {
      if (!read_number(p, end, keep, out)) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!read_literal(p, end, out)) return false;
      out.present = keep;
    } else {
      return false;
    }

    // After a value: the end of the text, or what follows it in its container.
    for (;;) {
      skip_space(p, end);
      if (stack_.empty()) return p == end;
      if (p == end) return false;
      const Frame& frame = stack_.back();
      if (*p == (frame.object ? '}' : ']')) {
        ++p;
        stack_.pop_back();
        continue;
      }
      if (*p != ',') return false;
      ++p;
      skip_space(p, end);
      if (p == end || *p == '}' || *p == ']') return false;
      break;
    }
    if (!stack_.back().object) {
      node = -1;
      continue;
    }

  key:
    // A member: its key, a colon, and then its value.
    {
      if (*p != '"') return false;
      std::string_view name;
      bool escaped;
      if (!read_string(p, end, name, escaped)) return false;
      skip_space(p, end);
      if (p == end || *p != ':') return false;
      ++p;
      skip_space(p, end);
      Frame& frame = stack_.back();
      node = -1;
      if (frame.node >= 0) {
        // Below an empty member name of the root, the document's paths take no "." before the
        // next name.
        if (escaped || (name.empty() && frame.node == 0)) return false;
        const auto& children = nodes_[frame.node].children;
        for (std::size_t k = 0; k < children.size(); ++k) {
          if (!same(nodes_[children[k]].name, name)) continue;
          const std::uint64_t bit = std::uint64_t{1} << k;
          if (frame.seen & bit) return false;
          frame.seen |= bit;
          node = children[k];
          break;
        }
        // A member's name holds no "." (nor is it empty) when it matched one.
        if (node < 0 && (name.empty() || name.find('.') != std::string_view::npos) &&
            could_start_a_path(frame.node, name)) {
          return false;
        }
      }
    }
  }
}

}  // namespace vyx::query
