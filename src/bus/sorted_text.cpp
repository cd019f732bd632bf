#include "bus/sorted_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/json_text.h"
#include "core/json_writer.h"

namespace vyx::bus {

namespace {

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Writes one checked value. Every offset is into `s`, the value's own text, which the checker
// has seen whole, so the scans below need no bounds or syntax checks; the checker takes no text
// of 4 GiB or more, so an offset fits 32 bits.
class SortedWriter {
 public:
  SortedWriter(std::string_view s, std::string& out) : s_(s), out_(out) { index_containers(); }

  // Writes the value that starts at p; the offset past it.
  std::size_t value(std::size_t p);

 private:
  struct Span {
    std::uint32_t open;
    std::uint32_t close;
  };
  struct Member {
    std::string_view name;   // into the text, or into the decoded names once all are read
    std::uint32_t value;     // the offset of its value
    std::int32_t decoded;    // its index among the decoded names; -1 when it had no escapes
  };

  // The close of every object and array, found in one pass, so that a member's value is
  // stepped over at once however much it holds.
  void index_containers();
  std::size_t close_of(std::size_t open) const {
    auto it = std::lower_bound(spans_.begin(), spans_.end(), open,
                               [](const Span& sp, std::size_t at) { return sp.open < at; });
    return it->close;
  }
  std::size_t skip_space(std::size_t p) const noexcept {
    while (p < s_.size() && is_json_space(s_[p])) ++p;
    return p;
  }
  std::size_t string_end(std::size_t p) const noexcept {
    for (++p;; ++p) {
      if (s_[p] == '"') return p + 1;
      if (s_[p] == '\\') ++p;
    }
  }
  std::size_t scalar_end(std::size_t p) const noexcept {
    while (p < s_.size() && !is_json_space(s_[p]) && s_[p] != ',' && s_[p] != ']' && s_[p] != '}') ++p;
    return p;
  }
  std::size_t end_of(std::size_t p) const {
    const char c = s_[p];
    if (c == '{' || c == '[') return close_of(p) + 1;
    if (c == '"') return string_end(p);
    return scalar_end(p);
  }
  std::size_t object(std::size_t p);
  std::size_t array(std::size_t p);
  std::size_t string(std::size_t p);
  std::size_t number(std::size_t p);

  std::string_view s_;
  std::string& out_;
  std::vector<Span> spans_;  // in the order of their opening brackets
};

void SortedWriter::index_containers() {
  std::vector<std::uint32_t> open;
  for (std::size_t p = 0; p < s_.size(); ++p) {
    switch (s_[p]) {
      case '"': p = string_end(p) - 1; break;
      case '{': case '[':
        open.push_back(static_cast<std::uint32_t>(spans_.size()));
        spans_.push_back({static_cast<std::uint32_t>(p), 0});
        break;
      case '}': case ']':
        spans_[open.back()].close = static_cast<std::uint32_t>(p);
        open.pop_back();
        break;
      default: break;
    }
  }
}

std::size_t SortedWriter::value(std::size_t p) {
  switch (s_[p]) {
    case '{': return object(p);
    case '[': return array(p);
    case '"': return string(p);
    case 't': out_ += "true"; return p + 4;
    case 'f': out_ += "false"; return p + 5;
    case 'n': out_ += "null"; return p + 4;
    default: return number(p);
  }
}

std::size_t SortedWriter::object(std::size_t p) {
  std::vector<Member> members;
  std::vector<std::string> decoded;
  std::size_t q = skip_space(p + 1);
  if (s_[q] != '}') {
    for (;;) {
      const std::size_t name_end = string_end(q);
      Member m{s_.substr(q + 1, name_end - q - 2), 0, -1};
      if (m.name.find('\\') != std::string_view::npos) {
        std::string scratch;
        m.decoded = static_cast<std::int32_t>(decoded.size());
        decoded.emplace_back(PayloadValue(s_, q).string(scratch));
      }
      q = skip_space(skip_space(name_end) + 1);  // past the colon
      m.value = static_cast<std::uint32_t>(q);
      members.push_back(m);
      q = skip_space(end_of(q));
      if (s_[q] == '}') break;
      q = skip_space(q + 1);
    }
  }
  const std::size_t close = q;
  // The decoded names no longer move.
  for (Member& m : members) {
    if (m.decoded >= 0) m.name = decoded[static_cast<std::size_t>(m.decoded)];
  }
  std::vector<std::uint32_t> order(members.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto by_name = [&](std::uint32_t a, std::uint32_t b) { return members[a].name < members[b].name; };
  // Names already in strictly ascending order, as a writer that sorts leaves them, keep it.
  const bool ascending =
      std::adjacent_find(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return !by_name(a, b); }) ==
      order.end();
  // Stable: of the members of one name, the last in the text comes last and is the one kept.
  if (!ascending) std::stable_sort(order.begin(), order.end(), by_name);
  out_ += '{';
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Member& m = members[order[i]];
    if (i + 1 < order.size() && members[order[i + 1]].name == m.name) continue;
    if (!first) out_ += ',';
    first = false;
    if (m.decoded < 0 && core::json::is_plain_json_text(m.name)) {
      out_ += '"';
      out_ += m.name;
      out_ += '"';
    } else {
      core::json::append_json_string(out_, m.name);
    }
    out_ += ':';
    value(m.value);
  }
  out_ += '}';
  return close + 1;
}

std::size_t SortedWriter::array(std::size_t p) {
  out_ += '[';
  std::size_t q = skip_space(p + 1);
  if (s_[q] != ']') {
    for (;;) {
      q = skip_space(value(q));
      if (s_[q] == ']') break;
      out_ += ',';
      q = skip_space(q + 1);
    }
  }
  out_ += ']';
  return q + 1;
}

std::size_t SortedWriter::string(std::size_t p) {
  const std::size_t end = string_end(p);
  const std::string_view inner = s_.substr(p + 1, end - p - 2);
  if (inner.find('\\') == std::string_view::npos && core::json::is_plain_json_text(inner)) {
    out_.append(s_.substr(p, end - p));
  } else {
    std::string scratch;
    core::json::append_json_string(out_, PayloadValue(s_, p).string(scratch));
  }
  return end;
}

// The reader's kinds of number: an integer that fits 64 bits (non-negative as unsigned,
// negative as signed, "-0" excepted) is written as its digits, which JSON's grammar makes its
// only form; anything else is a double, written in its shortest round-trip form.
std::size_t SortedWriter::number(std::size_t p) {
  const std::size_t end = scalar_end(p);
  const std::string_view token = s_.substr(p, end - p);
  const bool negative = token.front() == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t magnitude = 0;
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
    if (ec == std::errc() && (!negative || (magnitude != 0 && magnitude <= kMinMagnitude))) {
      out_.append(token);
      return end;
    }
  }
  double v = 0;
  const auto [at, ec] = std::from_chars(token.data(), token.data() + token.size(), v, std::chars_format::general);
  // The checker let through no overflow: out of range is a value too small for a double.
  if (ec == std::errc::result_out_of_range) v = negative ? -0.0 : 0.0;
  core::json::append_f64(out_, v);
  return end;
}

}  // namespace

std::string write_sorted_json(PayloadValue value) {
  const std::string_view text = value.raw();
  std::string out;
  out.reserve(text.size());
  SortedWriter(text, out).value(0);
  return out;
}

}  // namespace vyx::bus
