/*
 * Parses JSON text into a flat array of nodes and lets small handles read them, with a copy into a
 * boost::json tree on request. A document copies the text, then the parser walks it once with an
 * explicit stack of frames instead of recursion. Child ids gather in a shared pending list and
 * move to their final place when their container closes. Nodes refer to each other by index and to
 * the text by offset, so handles and string views last until the document is parsed again or
 * destroyed. Containers past the nesting limit can be kept as childless placeholders whose
 * contents are still checked.
 */
#include "core/json_reader.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "core/hex.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "core/json_writer.h"

namespace vyx::core::json {
namespace detail {

namespace {

// kInArena marks a string whose bytes lie in the arena instead of the source text. kTooDeep marks
// a container past the nesting limit, which has a text range but no children.
enum NodeFlags : std::uint8_t { kInArena = 1, kTooDeep = 2 };

// Decoded strings that differ from their source text (they had escapes) live here; blocks never
// move, so views handed out stay valid for the life of the document.
class Arena {
 public:
  // Copies s into the current block, or into a new one when it does not fit; what was left of the
  // old block stays unused. A string longer than kBlockSize gets a block of exactly its own size.
  // The parser stores only strings that had an escape, so s has at least one byte.
  std::string_view store(std::string_view s) {
    if (s.size() > left_) {
      std::size_t size = std::max(s.size(), kBlockSize);
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get();
      left_ = size;
    }
    std::memcpy(next_, s.data(), s.size());
    std::string_view out{next_, s.size()};
    next_ += s.size();
    left_ -= s.size();
    return out;
  }

  // Frees the blocks themselves, which ends the life of the views handed out by store.
  void clear() noexcept {
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
  }

 private:
  static constexpr std::size_t kBlockSize = 16 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// An open container while it is parsed.
struct Frame {
  std::uint32_t node;     // the container
  std::uint32_t pending;  // where its children start in pending_
  // Elements or members attached so far, not ids in pending_: a member takes two ids there. While
  // a member's value is being read, this is also the slot that member will take.
  std::uint32_t count = 0;
  bool object;
  // What to do with the value that follows the last key read (duplicate handling).
  enum class Next : std::uint8_t { Append, Replace, Discard } next = Next::Append;
  // A member index, not a position in pending_: the value of slot k is at pending + 2 * k + 1.
  std::uint32_t replace_slot = 0;
  // Maps a key to its slot, and stays null until the object has enough keys to need it. The views
  // point into the text or the arena, neither of which moves during a parse.
  std::unique_ptr<std::map<std::string_view, std::uint32_t>> keys;
};

// The parser's working buffers, kept with the document so that parsing into it again reuses
// them. Empty between parses.
struct ParseScratch {
  std::vector<Frame> frames;
  std::vector<std::uint32_t> pending;
  std::string text;  // a string's decoded bytes
  // The containers open inside a too-deep one, one byte each.
  std::string skip_brackets;
  // Text ranges of dropped member values.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped;

  // Clearing the frames also frees their key indexes, whose views would not survive the next
  // parse.
  void clear() noexcept {
    frames.clear();
    pending.clear();
    text.clear();
    skip_brackets.clear();
    dropped.clear();
  }
};

}  // namespace

// One parsed value, or one key of an object. `kind` decides which union member may be read: b for
// Bool, u for U64, i for I64, f for F64, str for String and kids for Array and Object. A
// container's end and kids are filled in when it closes.
struct Node {
  Kind kind;
  std::uint8_t flags;
  std::uint32_t begin;  // offset of the first byte
  std::uint32_t end;    // offset just past the last byte
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    struct {
      const char* data;
      std::uint32_t size;
    } str;
    struct {
      std::uint32_t first;  // into DocumentData::kids
      std::uint32_t count;  // elements, or members (two kids each)
    } kids;
  } p;
};

struct DocumentData {
  std::string text;
  // A node's id is its index here. Nodes are not removed during a parse, so repeated keys and
  // dropped values remain in the array although no container refers to them.
  std::vector<Node> nodes;
  // Children of containers, contiguous per container: element nodes, or key and value nodes.
  std::vector<std::uint32_t> kids;
  // Offsets just past each line feed inside [0, scanned); line feeds only occur in whitespace,
  // so the parser records them as it skips it.
  std::vector<std::uint32_t> line_starts;
  // Stays 0 until a parse succeeds. When trailing text is allowed it ends just past the root
  // value, so later line feeds are not in line_starts.
  std::size_t scanned = 0;
  // Too-deep placeholders, in document order.
  std::vector<std::uint32_t> too_deep;
  Arena arena;
  std::uint32_t root = 0;
  ParseScratch scratch;

  // Back to the empty state, capacity kept.
  void clear() noexcept {
    // scratch is left out because the parser empties it when it is destroyed.
    text.clear();
    nodes.clear();
    kids.clear();
    line_starts.clear();
    scanned = 0;
    too_deep.clear();
    arena.clear();
    root = 0;
  }

  TextPosition position_at(std::size_t offset) const noexcept {
    offset = std::min(offset, text.size());
    if (offset <= scanned) {
      auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
      std::size_t line = 1 + static_cast<std::size_t>(it - line_starts.begin());
      std::size_t start = it == line_starts.begin() ? 0 : *(it - 1);
      return {line, offset - start};
    }
    // Beyond the scanned part the line feeds were not recorded, so they are counted from there on,
    // starting from the last known line.
    std::size_t line = 1 + line_starts.size();
    std::size_t start = line_starts.empty() ? 0 : line_starts.back();
    for (std::size_t i = scanned; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        start = i + 1;
      }
    }
    return {line, offset - start};
  }
};

namespace {

// Stands for the id of a value inside a skipped region, which gets no node. No real id reaches it:
// each node takes at least one byte of text, and reparse refuses texts of this many bytes.
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

class Parser {
 public:
  // Takes the address of the text once, so doc.text must be filled beforehand and stay unchanged
  // while parsing; unescaped strings keep pointers into it.
  Parser(DocumentData& doc, const ParseOptions& options)
      : doc_(doc), options_(options), s_(doc.text.data()), n_(doc.text.size()),
        frames_(doc.scratch.frames), pending_(doc.scratch.pending), scratch_(doc.scratch.text),
        skip_brackets_(doc.scratch.skip_brackets), dropped_(doc.scratch.dropped) {}
  // Runs on success and on failure alike, so the working buffers are empty for the next parse but
  // keep their capacity.
  ~Parser() { doc_.scratch.clear(); }

  std::expected<void, Error> run();

 private:
  // An error about the byte at `offset`, or at the end of the text.
  Error at_byte(ErrorCode code, std::size_t offset) const {
    return Error(code, position_of(offset + 1));
  }
  Error at_end(ErrorCode code) const { return Error(code, position_of(n_)); }
  Error after(ErrorCode code, std::size_t consumed) const {
    return Error(code, position_of(consumed));
  }
  // Counts from the start of the text each time. That is affordable because it runs only for an
  // error, and an error ends the parse.
  TextPosition position_of(std::size_t consumed) const {
    std::size_t line = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < consumed && i < n_; ++i) {
      if (s_[i] == '\n') {
        ++line;
        start = i + 1;
      }
    }
    return {line, consumed - start};
  }

  bool skipping() const noexcept { return skip_root_ != kNotSkipping; }

  // A member value that a repeated key replaced or discarded is no longer in the document,
  // and neither are the too-deep placeholders inside it. Its place is noted as it is dropped
  // (only while there are placeholders to forget) and the list is mended at the end.
  void drop(std::uint32_t id) {
    // A placeholder is listed when its container opens, and a value is dropped only once it is
    // complete. An empty list therefore means that this value holds none.
    if (doc_.too_deep.empty()) return;
    const Node& node = doc_.nodes[id];
    if (node.kind == Kind::Array || node.kind == Kind::Object) {
      dropped_.emplace_back(node.begin, node.end);
    }
  }
  // Takes placeholders inside dropped values off the list, so that first_too_deep does not report
  // a container that is no longer in the tree. Ranges and placeholders both run in text order, so
  // one sweep serves both. Ranges may nest: with [5,40) and [10,20) the furthest end stays 40, so
  // a placeholder at 30 goes and one at 45 stays.
  void forget_dropped_placeholders() {
    if (dropped_.empty()) return;
    std::sort(dropped_.begin(), dropped_.end());
    auto range = dropped_.begin();
    std::uint32_t covered_to = 0;  // the furthest end of the ranges begun so far
    std::erase_if(doc_.too_deep, [&](std::uint32_t id) {
      const std::uint32_t at = doc_.nodes[id].begin;
      for (; range != dropped_.end() && range->first <= at; ++range) {
        covered_to = std::max(covered_to, range->second);
      }
      return at < covered_to;
    });
  }
  // Whether the innermost open container is an object.
  bool in_object() const noexcept {
    // The outermost skipped container still has a frame; only those inside it are bracket bytes.
    // An empty skip_brackets_ thus means that the top frame is the innermost container.
    return skip_brackets_.empty() ? frames_.back().object : skip_brackets_.back() == '{';
  }

  void skip_whitespace() {
    while (pos_ < n_) {
      char c = s_[pos_];
      if (c == '\n') {
        doc_.line_starts.push_back(static_cast<std::uint32_t>(pos_ + 1));
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++pos_;
    }
  }

  // Call it after the value's last byte has been consumed, since the node's end is taken from
  // pos_. It returns an index because the array may move as it grows.
  std::uint32_t add_node(Kind kind, std::size_t begin) {
    if (skipping()) return kNoNode;
    Node node{};
    node.kind = kind;
    node.begin = static_cast<std::uint32_t>(begin);
    node.end = static_cast<std::uint32_t>(pos_);
    doc_.nodes.push_back(node);
    return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  }

  std::expected<std::uint32_t, Error> parse_string();
  std::expected<void, Error> parse_escape();
  std::expected<std::uint16_t, Error> parse_hex4();
  std::expected<std::uint32_t, Error> parse_number();
  std::expected<std::uint32_t, Error> parse_literal();
  std::expected<void, Error> open_container(char bracket);
  std::expected<void, Error> read_key();
  void close_container();
  void attach(std::uint32_t value);

  static constexpr std::size_t kNotSkipping = std::numeric_limits<std::size_t>::max();

  DocumentData& doc_;
  const ParseOptions& options_;
  const char* s_;
  std::size_t n_;
  // The next byte to read, which equals the number of bytes consumed.
  std::size_t pos_ = 0;
  std::vector<Frame>& frames_;
  std::vector<std::uint32_t>& pending_;
  std::string& scratch_;
  // Index in frames_ of the too-deep container being skipped.
  std::size_t skip_root_ = kNotSkipping;
  // The containers open inside that one, one byte each: a skipped region keeps no frames, so
  // hostile nesting below the limit costs a byte per level.
  std::string& skip_brackets_;
  // The value that ended last, waiting for run to attach it or make it the root; kNoNode if it lay
  // inside a skipped region.
  std::uint32_t last_ = kNoNode;
  // Text ranges of dropped member values (drop).
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& dropped_;
};

// Reads the four digits after the "u" of an escape, so "00e9" gives 0xE9. Fewer than four bytes
// left is reported as the end of the text, even if one of them is not a digit.
std::expected<std::uint16_t, Error> Parser::parse_hex4() {
  if (n_ - pos_ < 4) return std::unexpected(at_end(ErrorCode::EofWhileParsingString));
  std::uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(s_[pos_++]);
    if (h < 0) return std::unexpected(after(ErrorCode::InvalidEscape, pos_));
    v = static_cast<std::uint16_t>((v << 4) | h);
  }
  return v;
}

// Starts just past the backslash and appends the decoded bytes to scratch_. An error about a wrong
// byte counts that byte as read.
std::expected<void, Error> Parser::parse_escape() {
  if (pos_ == n_) return std::unexpected(at_end(ErrorCode::EofWhileParsingString));
  char c = s_[pos_++];
  switch (c) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(after(ErrorCode::InvalidEscape, pos_));
  }
  auto first = parse_hex4();
  if (!first) return std::unexpected(first.error());
  std::uint32_t cp = *first;
  // A trailing surrogate cannot come first; it is valid only after a leading one, which is handled
  // below.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return std::unexpected(after(ErrorCode::LoneLeadingSurrogate, pos_));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed at once by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (pos_ == n_) return std::unexpected(at_end(ErrorCode::EofWhileParsingString));
      if (s_[pos_++] != expected) {
        return std::unexpected(after(ErrorCode::UnexpectedEndOfHexEscape, pos_));
      }
    }
    auto second = parse_hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return std::unexpected(after(ErrorCode::LoneLeadingSurrogate, pos_));
    }
    // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return {};
}

// Starts on the opening quote, for keys and values alike. Plain bytes are only passed over; each
// escape first copies the run before it to scratch_, then adds its decoded form. A string without
// escapes needs no copy, and its node points straight into the text.
std::expected<std::uint32_t, Error> Parser::parse_string() {
  std::size_t begin = pos_++;
  std::size_t run = pos_;  // start of the bytes not yet copied to scratch_
  bool escaped = false;
  scratch_.clear();
  for (;;) {
    if (pos_ == n_) return std::unexpected(at_end(ErrorCode::EofWhileParsingString));
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') break;
    if (c == '\\') {
      scratch_.append(s_ + run, pos_ - run);
      escaped = true;
      ++pos_;
      if (auto e = parse_escape(); !e) return std::unexpected(e.error());
      run = pos_;
    } else if (c < 0x20) {
      // Raw line feeds are refused here too, which is why skip_whitespace alone can record all
      // line starts.
      return std::unexpected(at_byte(ErrorCode::ControlCharacterInString, pos_));
    } else {
      ++pos_;
    }
  }
  // Escapes are ASCII and decode to valid text, so checking the source bytes checks the
  // string. The fault is reported where the string ends.
  if (!core::is_valid_utf8(std::string_view(s_ + begin + 1, pos_ - begin - 1))) {
    return std::unexpected(after(ErrorCode::InvalidUnicodeCodePoint, pos_ + 1));
  }
  std::string_view content;
  std::uint8_t flags = 0;
  if (escaped) {
    // Copies the run after the last escape, which no later escape would flush.
    scratch_.append(s_ + run, pos_ - run);
    // Strings in a skipped region are checked like the others but not stored, as no node will
    // refer to them.
    if (!skipping()) content = doc_.arena.store(scratch_);
    flags = kInArena;
  } else {
    content = std::string_view(s_ + begin + 1, pos_ - begin - 1);
  }
  // Must come before add_node, so that the node's range takes in both quotes.
  ++pos_;  // closing quote
  std::uint32_t id = add_node(Kind::String, begin);
  if (id != kNoNode) {
    Node& node = doc_.nodes[id];
    node.flags = flags;
    node.p.str.data = content.data();
    node.p.str.size = static_cast<std::uint32_t>(content.size());
  }
  return id;
}

// Checks the JSON grammar by hand while adding up the integer part, then picks the kind. A
// non-negative integer that fits 64 bits is U64, a negative one that fits is I64, and the rest is
// F64. Thus 5 is U64, -5 is I64, and 5.0, 5e0 and -0 are F64.
std::expected<std::uint32_t, Error> Parser::parse_number() {
  std::size_t begin = pos_;
  bool negative = s_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == n_) return std::unexpected(at_end(ErrorCode::EofWhileParsingValue));
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (s_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused at the 1.
    if (pos_ < n_ && is_digit(s_[pos_])) {
      return std::unexpected(at_byte(ErrorCode::InvalidNumber, pos_));
    }
  } else if (is_digit(s_[pos_])) {
    while (pos_ < n_ && is_digit(s_[pos_])) {
      auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
      // Tests whether magnitude * 10 + d would exceed the maximum without computing it. For
      // 18446744073709551615 the last step compares 1844674407370955161 with the same limit and
      // passes; a final 6 lowers the limit by one and sets overflow. The wrapped magnitude is not
      // used after that.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(at_byte(ErrorCode::InvalidNumber, pos_));
  }
  std::size_t int_end = pos_;
  bool fractional = false;
  if (pos_ < n_ && s_[pos_] == '.') {
    ++pos_;
    if (pos_ == n_) return std::unexpected(at_end(ErrorCode::EofWhileParsingValue));
    if (!is_digit(s_[pos_])) return std::unexpected(at_byte(ErrorCode::InvalidNumber, pos_));
    while (pos_ < n_ && is_digit(s_[pos_])) ++pos_;
    fractional = true;
  }
  std::size_t frac_end = pos_;
  std::int64_t exponent = 0;
  if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) exp_negative = s_[pos_++] == '-';
    if (pos_ == n_) return std::unexpected(at_end(ErrorCode::EofWhileParsingValue));
    if (!is_digit(s_[pos_])) return std::unexpected(at_byte(ErrorCode::InvalidNumber, pos_));
    while (pos_ < n_ && is_digit(s_[pos_])) {
      // Growth stops at a billion, so a long run of exponent digits cannot overflow the integer.
      // The conversion below reads the original text; this number only helps to tell overflow from
      // underflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
    fractional = true;
  }

  std::uint32_t id = add_node(Kind::F64, begin);
  // In a skipped region there is no node to fill, so the writes below go to a local one and the
  // number is still fully checked.
  Node scratch_node{};
  Node& node = id == kNoNode ? scratch_node : doc_.nodes[id];
  if (!fractional && !overflow) {
    if (!negative) {
      node.kind = Kind::U64;
      node.p.u = magnitude;
      return id;
    }
    // "-0" has no integer form that keeps its sign; like out-of-range integers it reads as F64.
    constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude != 0 && magnitude <= kMinMagnitude) {
      node.kind = Kind::I64;
      // The magnitude 2^63 has no positive int64 counterpart to negate, so -9223372036854775808 is
      // written as the minimum directly.
      node.p.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
      return id;
    }
  }
  double value = 0;
  // Also takes integers too large for 64 bits, which become the nearest double:
  // 18446744073709551616 reads as 2^64.
  auto [end, ec] = std::from_chars(s_ + begin, s_ + pos_, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; a value too small for a double is zero.
    std::int64_t magnitude10 = exponent;
    // from_chars gives the same error for too large and too small, so the side is found from the
    // place of the first non-zero digit. 123e400 gives 400 + 3 = 403, an overflow; 0.001e-400
    // gives -400 - 2 = -402, which becomes zero. Only the sign matters, as values out of range lie
    // far from 1.
    std::size_t digits_begin = begin + (negative ? 1 : 0);
    std::size_t first_nonzero = digits_begin;
    while (first_nonzero < int_end && s_[first_nonzero] == '0') ++first_nonzero;
    if (first_nonzero < int_end) {
      magnitude10 += static_cast<std::int64_t>(int_end - first_nonzero);
    } else {
      std::size_t f = int_end + 1;
      while (f < frac_end && s_[f] == '0') ++f;
      magnitude10 -= static_cast<std::int64_t>(f - (int_end + 1));
    }
    if (magnitude10 > 0) return std::unexpected(after(ErrorCode::NumberOutOfRange, pos_));
    // The sign is kept, so a tiny negative number reads as -0.0.
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != s_ + pos_) {
    return std::unexpected(after(ErrorCode::InvalidNumber, pos_));
  }
  node.kind = Kind::F64;
  node.p.f = value;
  return id;
}

// run calls this only on t, f or n, so the default case is "null". What follows the word is not
// looked at: in "truex" the x is left for run to refuse.
std::expected<std::uint32_t, Error> Parser::parse_literal() {
  std::size_t begin = pos_;
  std::string_view word;
  Kind kind = Kind::Bool;
  switch (s_[pos_]) {
    case 't': word = "true"; break;
    case 'f': word = "false"; break;
    default: word = "null"; kind = Kind::Null; break;
  }
  ++pos_;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ == n_) return std::unexpected(at_end(ErrorCode::EofWhileParsingValue));
    if (s_[pos_++] != word[k]) return std::unexpected(after(ErrorCode::ExpectedIdent, pos_));
  }
  std::uint32_t id = add_node(kind, begin);
  if (id != kNoNode && kind == Kind::Bool) doc_.nodes[id].p.b = word[0] == 't';
  return id;
}

// Opens a container, or only notes its bracket inside a skipped region. With max_nesting 1, "[1]"
// is accepted and the inner bracket of "[[1]]" is at level 2, past the limit. It then either fails
// at once or, with deferred depth errors, becomes a placeholder and starts the skipping.
std::expected<void, Error> Parser::open_container(char bracket) {
  if (skipping()) {
    skip_brackets_ += bracket;
    ++pos_;
    return {};
  }
  bool object = bracket == '{';
  std::size_t level = frames_.size() + 1;
  Node node{};
  node.kind = object ? Kind::Object : Kind::Array;
  node.begin = static_cast<std::uint32_t>(pos_);
  if (level > options_.max_nesting) {
    if (!options_.defer_depth_errors) {
      return std::unexpected(at_byte(ErrorCode::RecursionLimitExceeded, pos_));
    }
    node.flags = kTooDeep;
    // This is the index the frame pushed below will get; close_container compares against it to
    // end the skipping.
    skip_root_ = frames_.size();
  }
  // Pushed directly because add_node would already refuse it: skipping has begun, yet the
  // placeholder itself needs a node.
  doc_.nodes.push_back(node);
  const auto id = static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  if (node.flags & kTooDeep) doc_.too_deep.push_back(id);
  Frame frame{};
  frame.node = id;
  frame.pending = static_cast<std::uint32_t>(pending_.size());
  frame.object = object;
  frames_.push_back(std::move(frame));
  ++pos_;
  return {};
}

// Ends the innermost container and leaves it in last_ for run to attach to its parent.
void Parser::close_container() {
  ++pos_;  // the closing bracket
  // Brackets inside the skipped region are matched first, so the placeholder's own frame closes
  // only when none of them is left open.
  if (!skip_brackets_.empty()) {
    skip_brackets_.pop_back();
    last_ = kNoNode;
    return;
  }
  Frame& frame = frames_.back();
  if (frame.node != kNoNode) {
    Node& node = doc_.nodes[frame.node];
    node.end = static_cast<std::uint32_t>(pos_);
    node.p.kids.first = static_cast<std::uint32_t>(doc_.kids.size());
    node.p.kids.count = (node.flags & kTooDeep) ? 0 : frame.count;
    // Inner containers have already taken their own ids off, so all from frame.pending on belongs
    // to this one. For [1,[2,3]] the inner ids move to kids first, then the id of 1 and that of
    // the inner array.
    doc_.kids.insert(doc_.kids.end(), pending_.begin() + frame.pending, pending_.end());
    pending_.resize(frame.pending);
  }
  last_ = frame.node;
  frames_.pop_back();
  // After the pop, the size equals the index of the frame just removed. If that was the
  // placeholder's, skipping ends here, and the placeholder is attached to its parent like any
  // other value.
  if (skip_root_ == frames_.size()) skip_root_ = kNotSkipping;
}

// Adds a finished value to the innermost container. For an object, read_key has already pushed the
// key and set `next`, so under Append keys and values alternate in pending_.
void Parser::attach(std::uint32_t value) {
  if (skipping()) return;
  Frame& frame = frames_.back();
  if (!frame.object) {
    pending_.push_back(value);
    ++frame.count;
    return;
  }
  switch (frame.next) {
    case Frame::Next::Append:
      pending_.push_back(value);
      ++frame.count;
      break;
    case Frame::Next::Replace: {
      // A replaced member keeps its place and its first key node: {"a":1,"b":2,"a":3} becomes a =
      // 3, b = 2.
      std::uint32_t& slot = pending_[frame.pending + 2 * frame.replace_slot + 1];
      drop(slot);
      slot = value;
      break;
    }
    case Frame::Next::Discard:
      drop(value);
      break;
  }
}

std::expected<void, Error> Parser::read_key() {
  auto key = parse_string();
  if (!key) return std::unexpected(key.error());
  if (!skipping()) {
    Frame& frame = frames_.back();
    frame.next = Frame::Next::Append;
    if (options_.duplicate_keys == DuplicateKeys::KeepAll) {
      pending_.push_back(*key);
    } else {
      // Linear search while the object is small; an ordered index beyond that keeps hostile
      // objects with many keys from costing quadratic time.
      constexpr std::uint32_t kIndexFrom = 8;
      const Node& key_node = doc_.nodes[*key];
      std::string_view name(key_node.p.str.data, key_node.p.str.size);
      auto name_of = [&](std::uint32_t slot) {
        const Node& k = doc_.nodes[pending_[frame.pending + 2 * slot]];
        return std::string_view(k.p.str.data, k.p.str.size);
      };
      std::optional<std::uint32_t> found;
      if (frame.keys) {
        if (auto it = frame.keys->find(name); it != frame.keys->end()) found = it->second;
      } else {
        for (std::uint32_t slot = 0; slot < frame.count; ++slot) {
          if (name_of(slot) == name) {
            found = slot;
            break;
          }
        }
      }
      // The repeated key is not pushed, as its value either replaces the earlier one or goes
      // nowhere. Pushing it would break the pairing of keys and values in pending_.
      if (found) {
        switch (options_.duplicate_keys) {
          case DuplicateKeys::Refuse:
            return std::unexpected(Error::duplicate_field(name, position_of(pos_)));
          case DuplicateKeys::LastWins:
            frame.next = Frame::Next::Replace;
            frame.replace_slot = *found;
            break;
          default:
            frame.next = Frame::Next::Discard;
            break;
        }
      } else {
        pending_.push_back(*key);
        // count does not yet include the current key, so the index is built when the eighth
        // distinct key arrives. Slots 0 to 6 are entered in the loop and the new key as slot 7
        // below.
        if (!frame.keys && frame.count + 1 >= kIndexFrom) {
          frame.keys = std::make_unique<std::map<std::string_view, std::uint32_t>>();
          for (std::uint32_t slot = 0; slot < frame.count; ++slot) {
            frame.keys->emplace(name_of(slot), slot);
          }
        }
        if (frame.keys) frame.keys->emplace(name, frame.count);
      }
    }
  }
  skip_whitespace();
  if (pos_ == n_) return std::unexpected(at_end(ErrorCode::EofWhileParsingObject));
  if (s_[pos_] != ':') return std::unexpected(at_byte(ErrorCode::ExpectedColon, pos_));
  ++pos_;
  return {};
}

// A loop of two states: Value reads the start of a value, AfterValue hands a finished one to its
// container and reads the comma or bracket after it. Nesting lives in frames_ and skip_brackets_,
// so deep input uses no call stack.
std::expected<void, Error> Parser::run() {
  enum class State { Value, AfterValue };
  State state = State::Value;
  for (;;) {
    if (state == State::Value) {
      skip_whitespace();
      if (pos_ == n_) return std::unexpected(at_end(ErrorCode::EofWhileParsingValue));
      char c = s_[pos_];
      if (c == '[' || c == '{') {
        if (auto e = open_container(c); !e) return e;
        skip_whitespace();
        if (pos_ == n_) {
          return std::unexpected(at_end(c == '[' ? ErrorCode::EofWhileParsingList
                                                 : ErrorCode::EofWhileParsingObject));
        }
        char next = s_[pos_];
        // An empty container must be caught here, because in the Value state a closing bracket is
        // an error. Otherwise the loop goes on with the first element, or with the value of the
        // key just read.
        if (next == (c == '[' ? ']' : '}')) {
          close_container();
          state = State::AfterValue;
        } else if (c == '{') {
          if (next != '"') return std::unexpected(at_byte(ErrorCode::KeyMustBeAString, pos_));
          if (auto e = read_key(); !e) return e;
        }
        continue;
      }
      std::expected<std::uint32_t, Error> scalar;
      if (c == '"') {
        scalar = parse_string();
      } else if (c == '-' || is_digit(c)) {
        scalar = parse_number();
      } else if (c == 't' || c == 'f' || c == 'n') {
        scalar = parse_literal();
      } else {
        return std::unexpected(at_byte(ErrorCode::ExpectedValue, pos_));
      }
      if (!scalar) return std::unexpected(scalar.error());
      last_ = *scalar;
      state = State::AfterValue;
      continue;
    }

    // A value just ended: hand it to its container, then see what follows it.
    if (frames_.empty()) break;
    attach(last_);
    // Asked after the finished container was popped, so it describes the parent, whose closing
    // bracket or comma comes next.
    bool object = in_object();
    skip_whitespace();
    if (pos_ == n_) {
      return std::unexpected(
          at_end(object ? ErrorCode::EofWhileParsingObject : ErrorCode::EofWhileParsingList));
    }
    char c = s_[pos_];
    if (c == (object ? '}' : ']')) {
      close_container();
      continue;
    }
    if (c != ',') {
      return std::unexpected(at_byte(
          object ? ErrorCode::ExpectedObjectCommaOrEnd : ErrorCode::ExpectedListCommaOrEnd, pos_));
    }
    ++pos_;
    skip_whitespace();
    if (pos_ == n_) return std::unexpected(at_end(ErrorCode::EofWhileParsingValue));
    c = s_[pos_];
    // Checked before the next value or key is read, so that "[1,]" reports a trailing comma and
    // not a missing value.
    if (c == (object ? '}' : ']')) return std::unexpected(at_byte(ErrorCode::TrailingComma, pos_));
    if (object) {
      if (c != '"') return std::unexpected(at_byte(ErrorCode::KeyMustBeAString, pos_));
      if (auto e = read_key(); !e) return e;
    }
    state = State::Value;
  }

  doc_.root = last_;
  // Waits until the whole value is read, when the list of dropped ranges is complete.
  forget_dropped_placeholders();
  if (!options_.allow_trailing) {
    skip_whitespace();
    if (pos_ != n_) return std::unexpected(at_byte(ErrorCode::TrailingCharacters, pos_));
  }
  doc_.scanned = pos_;
  return {};
}

}  // namespace
}  // namespace detail

using detail::DocumentData;
using detail::Node;

// ---- Document ----

Document::Document(std::unique_ptr<DocumentData> data) noexcept : data_(std::move(data)) {}
// Moving passes on the pointer and leaves the DocumentData where it is, so values and views taken
// earlier stay valid. These members are defined here because deleting the data needs its complete
// type.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// One value-initialised node gives root() something to read before the first parse.
Document::Document() : data_(std::make_unique<DocumentData>()) { data_->nodes.push_back(Node{}); }

std::expected<Document, Error> Document::parse(std::string_view text,
                                               const ParseOptions& options) {
  Document doc(std::make_unique<DocumentData>());
  if (auto done = doc.reparse(text, options); !done) return std::unexpected(done.error());
  return doc;
}

// Replaces the content with a new text, which is copied, and reuses the buffers of the last parse.
// Values and string views taken from the earlier content are no longer valid, whether the parse
// succeeds or fails.
std::expected<void, Error> Document::reparse(std::string_view text, const ParseOptions& options) {
  DocumentData& data = *data_;
  data.clear();
  std::expected<void, Error> done;
  // Offsets are kept in 32 bits.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    done = std::unexpected(Error(ErrorCode::DocumentTooLarge, std::nullopt));
  } else {
    data.text.assign(text);
    // A value needs at least one byte, and most of them more.
    data.nodes.reserve(std::min<std::size_t>(text.size() / 4 + 1, 1 << 16));
    done = detail::Parser(data, options).run();
  }
  // A failed parse leaves the same state as a default-constructed document, not a half-built tree.
  // The error owns its message, so clearing the text does not affect it.
  if (!done) {
    data.clear();
    data.nodes.push_back(Node{});
  }
  return done;
}

Value Document::root() const noexcept { return Value(data_.get(), data_->root); }
std::string_view Document::text() const noexcept { return data_->text; }
TextPosition Document::position_at(std::size_t offset) const noexcept {
  return data_->position_at(offset);
}

// ---- Value ----

namespace {
const Node& node_of(const DocumentData* doc, std::uint32_t id) { return doc->nodes[id]; }
}  // namespace

Kind Value::kind() const noexcept { return node_of(doc_, node_).kind; }

bool Value::is_number() const noexcept {
  Kind k = kind();
  return k == Kind::U64 || k == Kind::I64 || k == Kind::F64;
}

// These accessors do not check the kind, so the caller must do so first. They do not convert
// either: a non-negative integer is U64 even when it would fit an int64, and as_i64 is only for
// I64.
bool Value::as_bool() const noexcept { return node_of(doc_, node_).p.b; }
std::uint64_t Value::as_u64() const noexcept { return node_of(doc_, node_).p.u; }
std::int64_t Value::as_i64() const noexcept { return node_of(doc_, node_).p.i; }

// Accepts the three number kinds. Integers beyond 2^53 in magnitude may be rounded.
double Value::as_f64() const noexcept {
  const Node& n = node_of(doc_, node_);
  switch (n.kind) {
    case Kind::U64: return static_cast<double>(n.p.u);
    case Kind::I64: return static_cast<double>(n.p.i);
    default: return n.p.f;
  }
}

// Only for strings. The view is the decoded content without quotes and lasts as long as the
// document's current content.
std::string_view Value::as_string() const noexcept {
  const Node& n = node_of(doc_, node_);
  return {n.p.str.data, n.p.str.size};
}

// An object counts members, not kids. Scalars and too-deep placeholders have size 0.
std::size_t Value::size() const noexcept {
  const Node& n = node_of(doc_, node_);
  if (n.kind != Kind::Array && n.kind != Kind::Object) return 0;
  return n.p.kids.count;
}

// Only for arrays, with i below size(); neither is checked.
Value Value::element(std::size_t i) const noexcept {
  const Node& n = node_of(doc_, node_);
  return Value(doc_, doc_->kids[n.p.kids.first + i]);
}

// Member i takes two neighbouring kids, the key and then the value, so member 2 is at first + 4
// and first + 5.
Member Value::member(std::size_t i) const noexcept {
  const Node& n = node_of(doc_, node_);
  std::size_t at = n.p.kids.first + 2 * i;
  return {Value(doc_, doc_->kids[at]), Value(doc_, doc_->kids[at + 1])};
}

Value::ElementRange Value::elements() const noexcept { return ElementRange(*this); }
Value::MemberRange Value::members() const noexcept { return MemberRange(*this); }

// A linear search that returns the first match, which matters when the parse kept repeated keys. A
// value that is not an object gives nothing.
std::optional<Value> Value::find(std::string_view key) const noexcept {
  if (!is_object()) return std::nullopt;
  for (Member m : members()) {
    if (m.name() == key) return m.value;
  }
  return std::nullopt;
}

bool Value::too_deep() const noexcept {
  return (node_of(doc_, node_).flags & detail::kTooDeep) != 0;
}

// Finds the first placeholder in this value, itself included. The list is in text order, so the
// first one that starts at or after this value's begin is the only candidate, and it lies inside
// if it starts before the end. For a value spanning [10,50) and placeholders at 5, 30 and 70 the
// result is the one at 30.
std::optional<Value> Value::first_too_deep() const noexcept {
  const auto& list = doc_->too_deep;
  if (list.empty()) return std::nullopt;
  const Node& self = node_of(doc_, node_);
  auto it = std::lower_bound(list.begin(), list.end(), self.begin, [&](std::uint32_t id, auto b) {
    return doc_->nodes[id].begin < b;
  });
  if (it == list.end() || doc_->nodes[*it].begin >= self.end) return std::nullopt;
  return Value(doc_, *it);
}

// The source text as written: strings keep their quotes and escapes, and a placeholder keeps its
// whole skipped content.
std::string_view Value::raw() const noexcept {
  const Node& n = node_of(doc_, node_);
  return std::string_view(doc_->text).substr(n.begin, n.end - n.begin);
}

std::size_t Value::begin_offset() const noexcept { return node_of(doc_, node_).begin; }
std::size_t Value::end_offset() const noexcept { return node_of(doc_, node_).end; }
TextPosition Value::end_position() const noexcept { return doc_->position_at(end_offset()); }
TextPosition Value::begin_position() const noexcept {
  // The + 1 counts the first byte as read, matching the positions of parse errors.
  return doc_->position_at(begin_offset() + 1);
}

// The wording of a value in messages such as "invalid type: map, expected a string". Scalars show
// their content; containers only their sort.
std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return fmt::format("integer `{}`", as_u64());
    case Kind::I64: return fmt::format("integer `{}`", as_i64());
    case Kind::F64: return fmt::format("floating point `{}`", format_f64(as_f64()));
    case Kind::String: return "string " + debug_quote(as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// ---- conversion to the writers' tree ----

namespace {

// Copies a scalar completely, but a container only as an empty one with room reserved; to_boost
// fills in the children.
void assign_shallow(Value src, boost::json::value& dst) {
  switch (src.kind()) {
    case Kind::Null: dst = nullptr; break;
    case Kind::Bool: dst = src.as_bool(); break;
    case Kind::U64: dst = src.as_u64(); break;
    case Kind::I64: dst = src.as_i64(); break;
    case Kind::F64: dst = src.as_f64(); break;
    case Kind::String: dst = boost::json::string_view(src.as_string()); break;
    case Kind::Array: dst.emplace_array().reserve(src.size()); break;
    case Kind::Object: dst.emplace_object().reserve(src.size()); break;
  }
}

}  // namespace

// Copies a value depth first into a tree that owns its data. max_nesting counts levels from v
// itself, so 0 allows scalars only and 1 allows containers without inner containers.
std::expected<boost::json::value, Error> to_boost(Value v, std::size_t max_nesting) {
  // A placeholder has no children and would be copied as an empty container, so its presence is an
  // error whatever max_nesting says.
  if (auto deep = v.first_too_deep()) {
    return std::unexpected(Error(ErrorCode::RecursionLimitExceeded, deep->begin_position()));
  }
  auto too_deep = [](Value at) {
    return std::unexpected(Error(ErrorCode::RecursionLimitExceeded, at.begin_position()));
  };
  if ((v.is_array() || v.is_object()) && max_nesting == 0) return too_deep(v);
  // Iterative, so that copying costs no stack whatever the limit.
  struct Frame {
    Value src;
    // Stays valid while the frame is on the stack, because a parent gains no further child until
    // the current one is finished.
    boost::json::value* dst;
    std::size_t next;
  };
  boost::json::value out;
  assign_shallow(v, out);
  std::vector<Frame> stack;
  if (v.size() > 0) stack.push_back({v, &out, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.src.size()) {
      stack.pop_back();
      continue;
    }
    // Advanced before the child is pushed, since the push may move the frames and end the life of
    // `top`.
    std::size_t i = top.next++;
    Value child{top.src};
    boost::json::value* slot;
    if (top.src.is_array()) {
      child = top.src.element(i);
      slot = &top.dst->as_array().emplace_back(nullptr);
    } else {
      Member m = top.src.member(i);
      child = m.value;
      auto key = boost::json::string_view(m.name());
      // When the parse kept repeated keys, the later value overwrites the earlier one, so the copy
      // holds each name once.
      slot = &top.dst->as_object().insert_or_assign(key, nullptr).first->value();
    }
    // The stack holds one frame per enclosing container, so size + 1 is the child's level. Empty
    // containers count too: with max_nesting 1, "[[]]" is refused.
    if ((child.is_array() || child.is_object()) && stack.size() + 1 > max_nesting) {
      return too_deep(child);
    }
    assign_shallow(child, *slot);
    // Scalars and empty containers are already complete and need no frame.
    if (child.size() > 0) stack.push_back({child, slot, 0});
  }
  return out;
}

}  // namespace vyx::core::json
