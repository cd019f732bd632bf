/*
 * Builds the error values of the log, turns them into readable text, and converts write tokens to
 * and from their text form. Each factory fills a kind plus whichever of the generic slots `a`,
 * `b`, `c` and `text` that kind uses, and `message()` reads the same slots back by kind, so a
 * factory and its case must change together. Tokens have their own small error enum, which
 * `WriteToken::parse` returns and the free `message` function words.
 */
#include "storage/rezaz/error.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "core/sharded_map.h"

namespace vyx::rezaz {

RezazError RezazError::payload_too_large(std::uint64_t size, std::uint64_t max) {
  return {.kind = RezazErrorKind::PayloadTooLarge, .a = size, .b = max};
}
RezazError RezazError::segment_offset_overflow(std::uint64_t offset) {
  return {.kind = RezazErrorKind::SegmentOffsetOverflow, .a = offset};
}
// The bounds are half-open: `lo` is the first retained sequence and `hi` is one past the last, so
// with 10 and 20 the message reads "[10, 20)" and 20 itself is outside.
RezazError RezazError::seq_out_of_range(std::uint64_t seq, std::uint64_t lo, std::uint64_t hi) {
  return {.kind = RezazErrorKind::SeqOutOfRange, .a = seq, .b = lo, .c = hi};
}
RezazError RezazError::seq_mismatch(std::uint64_t expected, std::uint64_t actual) {
  return {.kind = RezazErrorKind::SeqMismatch, .a = expected, .b = actual};
}
RezazError RezazError::channel(std::string text) {
  return {.kind = RezazErrorKind::Channel, .text = std::move(text)};
}
RezazError RezazError::encode(std::string text) {
  return {.kind = RezazErrorKind::Encode, .text = std::move(text)};
}
RezazError RezazError::decode(std::string text) {
  return {.kind = RezazErrorKind::Decode, .text = std::move(text)};
}
RezazError RezazError::unauthorized() { return {.kind = RezazErrorKind::Unauthorized}; }
RezazError RezazError::io(std::string text) {
  return {.kind = RezazErrorKind::Io, .text = std::move(text)};
}
// The caller passes the error number in, as later library calls may overwrite `errno`. Only its
// description survives, inside `text`; the number itself is not kept.
RezazError RezazError::io_errno(std::string_view op, std::string_view path, int err) {
  return io(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}
RezazError RezazError::closed() { return {.kind = RezazErrorKind::Closed}; }
RezazError RezazError::lagged() { return {.kind = RezazErrorKind::Lagged}; }
// Shares its kind with `payload_too_large`, so code that switches on the kind handles both alike;
// the non-empty `text` is what selects the longer wording in `message()`, such as "(max 64 on a
// replicated log)".
RezazError RezazError::entry_too_large(std::uint64_t size, std::uint64_t max) {
  return {.kind = RezazErrorKind::PayloadTooLarge, .a = size, .b = max, .text = "on a replicated log"};
}

RezazError RezazError::not_leader() { return {.kind = RezazErrorKind::NotLeader}; }
RezazError RezazError::replication_ended() { return {.kind = RezazErrorKind::ReplicationEnded}; }

std::string RezazError::message() const {
  switch (kind) {
    case RezazErrorKind::PayloadTooLarge:
      if (!text.empty()) return fmt::format("payload too large: {} bytes (max {} {})", a, b, text);
      return fmt::format("payload too large: {} bytes (max {})", a, b);
    case RezazErrorKind::SegmentOffsetOverflow:
      return fmt::format("segment offset overflow: offset {} exceeds u32::MAX", a);
    case RezazErrorKind::SeqOutOfRange:
      return fmt::format("sequence {} is outside the retained range [{}, {})", a, b, c);
    case RezazErrorKind::SeqMismatch:
      return fmt::format("seq guard failed: expected next_seq {}, found {}", a, b);
    case RezazErrorKind::Channel:
      return "channel error: " + text;
    case RezazErrorKind::Encode:
      return "encode failed: " + text;
    case RezazErrorKind::Decode:
      return "decode failed: " + text;
    case RezazErrorKind::Unauthorized:
      return "unauthorized";
    case RezazErrorKind::Io:
      return "io: " + text;
    case RezazErrorKind::Closed:
      return "file closed";
    case RezazErrorKind::Lagged:
      return "tail subscriber lagged; stream disconnected";
    case RezazErrorKind::NotLeader:
      return "replication: appends go to the leader";
    case RezazErrorKind::ReplicationEnded:
      return "replication: the log's node was shut down; it takes no more appends";
  }
  // Reached only if `kind` holds a value that no case above names.
  return "unknown rezaz error";
}

std::string_view message(WriteTokenParseError e) noexcept {
  switch (e) {
    case WriteTokenParseError::BadFormat:
      return "expected `<origin_hex>:<seq>`";
    case WriteTokenParseError::BadOrigin:
      return "origin must be 16 lowercase hex chars";
    case WriteTokenParseError::BadSeq:
      return "seq must be a decimal u64";
  }
  return "unknown write token error";
}

// The origin is zero-padded to the exact width `parse` demands: origin 255 with seq 7 gives
// "00000000000000ff:7".
std::string WriteToken::to_string() const { return fmt::format("{:016x}:{}", origin_hash, seq); }

namespace {

// The ordinary unsigned parse: one optional leading '+', then at least one digit of `base`,
// nothing else, no overflow.
bool parse_unsigned(std::string_view s, unsigned base, std::uint64_t& out) {
  // Just one sign is dropped: "+5" reads as 5, "+" alone fails the empty check below, and "++5"
  // fails at its second sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char ch : s) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In base 10 with
    // `v` at 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  // Written only on success, so a failed parse leaves the caller's value untouched.
  out = v;
  return true;
}

}  // namespace

std::expected<WriteToken, WriteTokenParseError> WriteToken::parse(std::string_view text) {
  // Splits at the first colon; a second one lands in the seq part and is reported as `BadSeq`,
  // provided the origin was accepted.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(WriteTokenParseError::BadFormat);
  const std::string_view origin = text.substr(0, colon);
  const std::string_view seq = text.substr(colon + 1);
  WriteToken t;
  if (origin.size() != 16 || !parse_unsigned(origin, 16, t.origin_hash)) {
    return std::unexpected(WriteTokenParseError::BadOrigin);
  }
  if (!parse_unsigned(seq, 10, t.seq)) return std::unexpected(WriteTokenParseError::BadSeq);
  return t;
}

std::size_t WriteTokenHash::operator()(const WriteToken& t) const noexcept {
  // The seq is mixed before the XOR because a plain XOR would send every token with equal halves
  // to 0 and make swapped pairs such as (1, 2) and (2, 1) collide.
  return static_cast<std::size_t>(core::mix_hash(t.origin_hash ^ core::mix_hash(t.seq)));
}

}  // namespace vyx::rezaz
