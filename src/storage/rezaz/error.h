#pragma once

// The error of every log operation, and the write-token receipt with its text form.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vyx::rezaz {

// The variants of RezazError, in their fixed order.
enum class RezazErrorKind : std::uint8_t {
  PayloadTooLarge,        // "payload too large: {size} bytes (max {max})", or "(max {max} {text})"
  SegmentOffsetOverflow,  // "segment offset overflow: offset {offset} exceeds u32::MAX"
  SeqOutOfRange,          // "sequence {seq} is outside the retained range [{lo}, {hi})"
  SeqMismatch,            // "seq guard failed: expected next_seq {expected}, found {actual}"
  Channel,                // "channel error: {text}"
  Encode,                 // "encode failed: {text}"
  Decode,                 // "decode failed: {text}"
  Unauthorized,           // "unauthorized"
  Io,                     // "io: {text}"
  Closed,                 // "file closed"
  Lagged,                 // "tail subscriber lagged; stream disconnected"
  NotLeader,              // "replication: appends go to the leader"
  ReplicationEnded,       // "replication: the log's node was shut down; it takes no more appends"
};

// Which fields are meaningful depends on `kind`: `a` and `b` are size/max, offset, expected/
// actual; `a`, `b`, `c` are seq/lo/hi; `text` carries the text of the text variants.
struct RezazError {
  RezazErrorKind kind = RezazErrorKind::Io;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  std::string text;

  static RezazError payload_too_large(std::uint64_t size, std::uint64_t max);
  // An entry past the entry limit of a replicated log (RezazFile::set_entry_limit).
  static RezazError entry_too_large(std::uint64_t size, std::uint64_t max);
  static RezazError segment_offset_overflow(std::uint64_t offset);
  static RezazError seq_out_of_range(std::uint64_t seq, std::uint64_t lo, std::uint64_t hi);
  static RezazError seq_mismatch(std::uint64_t expected, std::uint64_t actual);
  static RezazError channel(std::string text);
  static RezazError encode(std::string text);
  static RezazError decode(std::string text);
  static RezazError unauthorized();
  static RezazError io(std::string text);
  // An operating-system failure: `op` and `path` in front of the system's own message.
  static RezazError io_errno(std::string_view op, std::string_view path, int err);
  static RezazError closed();
  static RezazError lagged();
  static RezazError not_leader();
  static RezazError replication_ended();

  std::string message() const;
  bool operator==(const RezazError&) const = default;
};

template <class T>
using RezazResult = std::expected<T, RezazError>;

// The two fixed Io texts of the log.
inline constexpr std::string_view kPoisonedSegmentText =
    "rezaz segment is poisoned (partial-write rollback could not restore on-disk state to match "
    "in-memory); close and re-open the channel to recover";
inline constexpr std::string_view kCompactLimitText =
    "compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to "
    "reset)";

enum class WriteTokenParseError : std::uint8_t {
  BadFormat,  // "expected `<origin_hex>:<seq>`"
  BadOrigin,  // "origin must be 16 lowercase hex chars"
  BadSeq,     // "seq must be a decimal u64"
};
std::string_view message(WriteTokenParseError e) noexcept;

// The receipt of one write: the writer's origin hash and the seq of the written event. Text
// form: the origin as 16 lowercase hexadecimal digits, ":", the seq in decimal.
struct WriteToken {
  std::uint64_t origin_hash = 0;
  std::uint64_t seq = 0;

  std::string to_string() const;
  static std::expected<WriteToken, WriteTokenParseError> parse(std::string_view text);

  bool operator==(const WriteToken&) const = default;
};

struct WriteTokenHash {
  std::size_t operator()(const WriteToken& t) const noexcept;
};

}  // namespace vyx::rezaz
