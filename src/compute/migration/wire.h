// The messages of subprotocol 0x0500: one encoded MigrationMessage per payload. A fixed-width
// little-endian layout; the first byte is the tag.
//
//   tag  message          fields after the tag                                        size
//   0    TakeSnapshot     daemon_origin u64, target_node u64 [, to_target u8]         17, 18
//   1    SnapshotReady    daemon_origin u64, seq_through u64, chunk_index u32,
//                         total_chunks u32, length u32, payload
//                         [, orchestrator u64]                                        29 + length [+ 8]
//   2    RestoreComplete  daemon_origin u64, restored_seq u64                         17
//                         [, total_chunks u32, ranges u16, (first u32, count u32)...]  23 + 8 ranges
//   3    ReplayComplete   daemon_origin u64, replayed_seq u64, target_head (32)       49
//   4    CutoverNotify    daemon_origin u64, target_node u64                          17, 25, 33
//                         [, answer u64 [, asked u64]]
//   5    CleanupComplete  daemon_origin u64                                           9
//   6    MigrationFailed  daemon_origin u64, reason code u16, reason payload
//                         [, settle u8]                                               11 + payload [+ 1]
//   7    BufferedEvents   daemon_origin u64, count u32, events                        13 + events
//   8    ActivateTarget   daemon_origin u64                                           9
//   9    ActivateAck      daemon_origin u64, replayed_seq u64                         17
//
// A buffered event is its link (32), payload length u32, payload, received_at u64: at least
// 44 bytes. Reason payloads: none, a u16-prefixed UTF-8 string (codes 3, 5) or one byte of
// attempts (code 6). Bytes after the last field are ignored.
//
// A CutoverNotify's `answer` numbers the target's answers that moved the hand-over on, as the
// orchestrator passes them to a remote source: 1 for the one that starts the hand-over; a
// notice without it counts as the next answer. The same number again with `asked` (a count
// that grows with each such notice of the migration) is the orchestrator's word that nothing
// moved since: the message sent after that answer went astray.
//
// A RestoreComplete with `wanted` reports no restore. Sent to a target by the node whose chunks
// it gets (the orchestrator, or a source sending them to the target itself), with no ranges, it
// asks which chunks of the snapshot through `restored_seq` (of `total_chunks`) it still lacks;
// the target answers the asker the same way with the ranges of chunk indices it lacks, the
// lowest first, in up to kMaxWantedAnswers messages of at most kMaxWantedRanges ranges each
// (each saying after its ranges how many there are and which it is: the path may reorder them),
// or, once it restored the daemon, the orchestrator it answered with a plain RestoreComplete. A
// build that does not read the field takes the question for a RestoreComplete addressed to an
// orchestrator it is not, and drops it.
//
// A TakeSnapshot's `to_target` 1 asks the source to send its chunks to the target itself (an
// orchestrator that is neither source nor target); those chunks carry the `orchestrator` the
// target answers. A MigrationFailed's `settle` 1 asks the source, which may or may not have given
// the daemon up, to end the migration and say which: it answers MigrationFailed with `settle` 2
// when the daemon stays with it, CleanupComplete when it does not host it.
#pragma once

#include <algorithm>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compute/daemon/causal.h"
#include "compute/migration/error.h"
#include "transport/header.h"

namespace vyx::compute::migration {

using daemon::CausalEvent;
using daemon::CausalLink;
using daemon::SharedBytes;

inline constexpr std::uint16_t SUBPROTOCOL_MIGRATION = 0x0500;
inline constexpr std::size_t MAX_SNAPSHOT_CHUNK_SIZE = 7000;
inline constexpr std::uint32_t MAX_TOTAL_CHUNKS = 700'000;
inline constexpr std::size_t kMaxBufferedEvents = 1'000'000;
inline constexpr std::size_t kMaxReassemblyBytes = 64ULL << 20;
inline constexpr std::size_t kMinBufferedEvent = CausalLink::kSize + 4 + 8;
inline constexpr std::size_t kBufferedEventsHeader = 13;
// The most ranges one answer to a chunk question carries (823 bytes: one packet of any path).
inline constexpr std::size_t kMaxWantedRanges = 100;
// The most such answers to one question.
inline constexpr std::size_t kMaxWantedAnswers = 64;
// The node sends every 0x0500 payload as the single event of one packet: the payload limit
// less the event's 4-byte length prefix.
inline constexpr std::size_t kMaxMessageBytes = transport::MAX_PAYLOAD_SIZE - 4;

// Visits a message with one lambda per alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

namespace msg {
struct TakeSnapshot {
  std::uint64_t daemon_origin = 0;
  std::uint64_t target_node = 0;
  bool to_target = false;
};
struct SnapshotReady {
  std::uint64_t daemon_origin = 0;
  std::uint64_t seq_through = 0;
  std::uint32_t chunk_index = 0;
  std::uint32_t total_chunks = 0;
  SharedBytes snapshot_bytes;
  std::optional<std::uint64_t> orchestrator;  // sent by the source to the target itself
};
// Chunk indices [first, first + count) of a snapshot of `total_chunks`.
struct ChunkRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  bool operator==(const ChunkRange&) const = default;
};
struct ChunksWanted {
  std::uint32_t total_chunks = 0;
  std::vector<ChunkRange> ranges;  // none: the question
  // Of an answer: the messages it takes (0 from a build that does not say) and this one's place
  // among them, after the ranges on the wire.
  std::uint8_t parts = 0;
  std::uint8_t part = 0;
  // Not on the wire: where the messages of one answer add up (note_wanted), those taken, a bit
  // each (a copy the path doubled adds nothing).
  std::uint64_t taken = 0;
  bool whole() const { return parts > 0 && taken == (parts >= 64 ? ~0ull : (1ull << parts) - 1); }
  // Adds the ranges of `other`, a message of the same answer.
  void add(ChunksWanted other) {
    const std::uint64_t bit = other.parts ? 1ull << (other.part & 63) : 0;
    if (bit & taken) return;
    ranges.insert(ranges.end(), other.ranges.begin(), other.ranges.end());
    parts = std::max(parts, other.parts);
    taken |= bit;
  }
  bool operator==(const ChunksWanted& o) const {
    return total_chunks == o.total_chunks && ranges == o.ranges && parts == o.parts && part == o.part;
  }
};
struct RestoreComplete {
  std::uint64_t daemon_origin = 0;
  std::uint64_t restored_seq = 0;
  std::optional<ChunksWanted> wanted;
};
struct ReplayComplete {
  std::uint64_t daemon_origin = 0;
  std::uint64_t replayed_seq = 0;
  CausalLink target_head;
};
struct CutoverNotify {
  std::uint64_t daemon_origin = 0;
  std::uint64_t target_node = 0;
  std::optional<std::uint64_t> answer;
  std::optional<std::uint64_t> asked;  // only with `answer`
};
struct CleanupComplete {
  std::uint64_t daemon_origin = 0;
};
enum class Settle : std::uint8_t { None = 0, Ask = 1, Kept = 2 };
struct MigrationFailed {
  std::uint64_t daemon_origin = 0;
  MigrationFailureReason reason;
  Settle settle = Settle::None;
};
struct BufferedEvents {
  std::uint64_t daemon_origin = 0;
  std::vector<CausalEvent> events;
};
struct ActivateTarget {
  std::uint64_t daemon_origin = 0;
};
struct ActivateAck {
  std::uint64_t daemon_origin = 0;
  std::uint64_t replayed_seq = 0;
};
}  // namespace msg

// Alternatives in tag order.
using MigrationMessage = std::variant<msg::TakeSnapshot, msg::SnapshotReady, msg::RestoreComplete, msg::ReplayComplete,
                                      msg::CutoverNotify, msg::CleanupComplete, msg::MigrationFailed,
                                      msg::BufferedEvents, msg::ActivateTarget, msg::ActivateAck>;

std::uint64_t daemon_origin_of(const MigrationMessage& m) noexcept;
// TakeSnapshot { daemon_origin: 1, target_node: 2 }, payloads shown by their length.
std::string debug_string(const MigrationMessage& m);

namespace wire {
std::expected<Bytes, MigrationError> encode(const MigrationMessage& m);
std::expected<MigrationMessage, MigrationError> decode(ByteView bytes);
}  // namespace wire

// Reads a u16-prefixed UTF-8 string at `at`, advancing it; `field` names it in the errors.
std::expected<std::string, MigrationError> read_u16_string(ByteView bytes, std::size_t& at, std::string_view field);

// The snapshot cut into SnapshotReady chunks of at most `chunk_size` bytes (1 to 7000; more
// counts as 7000), in chunk order.
std::expected<std::vector<MigrationMessage>, MigrationError> chunk_snapshot(
    std::uint64_t daemon_origin, ByteView snapshot, std::uint64_t seq_through,
    std::size_t chunk_size = MAX_SNAPSHOT_CHUNK_SIZE);
// The bytes of a SnapshotReady message besides its chunk, and those of its `orchestrator`.
inline constexpr std::size_t SNAPSHOT_READY_OVERHEAD = 29;
inline constexpr std::size_t SNAPSHOT_READY_ORCHESTRATOR = 8;
// The bytes of one snapshot from all of its SnapshotReady chunks, in any order; nothing when they
// are not one whole snapshot's (another message, a chunk missing or twice, two snapshots').
std::optional<Bytes> join_snapshot(const std::vector<MigrationMessage>& chunks);
// The SnapshotReady chunks of one snapshot (in any order) cut again into chunks of at most
// `chunk_size` bytes, each naming the first's orchestrator; unchanged when none is larger, or
// when they are not one whole snapshot's.
std::vector<MigrationMessage> rechunk_snapshot(std::vector<MigrationMessage> chunks, std::size_t chunk_size);

}  // namespace vyx::compute::migration
