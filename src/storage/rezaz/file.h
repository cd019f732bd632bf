#pragma once

// RezazFile: the append-only event log of one channel. Events are opaque payloads numbered by
// a dense sequence (seq) from 0 that the file assigns at append time. The retained events are
// kept in memory and every read is served from there; a persistent file also mirrors each
// append into its channel directory (internal/disk_segment.h) and is rebuilt from it when
// reopened.
//
// A RezazFile is a shared handle: copies share one log, any thread may call any operation.
// Appends, batches and registrations of tails are serialised by one mutex per file, so the
// disk order equals the seq order and a tail sees every event exactly once. When the last
// handle goes, the background flush task (if any) stops.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/rt/channel.h"
#include "storage/rezaz/config.h"
#include "storage/rezaz/error.h"
#include "storage/rezaz/event.h"

namespace vyx::rezaz {

// Payloads of one file may total at most this many bytes in memory.
inline constexpr std::uint64_t kMaxHeapBytes = 3'221'225'472;
// A read limit of this value serves every event.
inline constexpr std::uint64_t kNoReadLimit = UINT64_MAX;

class RezazFile;

namespace detail {
class TailBuffer;
struct FileInner;

// Test hooks: while held, a persistent file's single appends queue; the release writes every
// queued one as one group. Hold only while no append is being written.
struct FileTestAccess {
  static void hold_appends(const RezazFile& f);
  static std::size_t queued_appends(const RezazFile& f);
  static void release_appends(const RezazFile& f);
};
}  // namespace detail

// The receiving end of a tail: events in seq order, then possibly one error (Closed when the
// file was closed, Lagged when the subscriber fell behind or asked for events no longer
// retained), then the end (nullopt). Dropping it ends the subscription.
class TailReceiver {
 public:
  using Item = std::expected<RezazEvent, RezazError>;

  TailReceiver(TailReceiver&& o) noexcept;
  TailReceiver& operator=(TailReceiver&& o) noexcept;
  ~TailReceiver();

  rt::awaitable<std::optional<Item>> recv();
  // For plain threads.
  std::optional<Item> blocking_recv();
  // Never waits: rt::Error::Empty while nothing is queued, Closed once the subscription ended.
  std::expected<Item, rt::Error> try_recv();

 private:
  friend class RezazFile;
  explicit TailReceiver(std::shared_ptr<detail::TailBuffer> buf);
  void leave() noexcept;
  // The next item taken from the buffer and not yet handed out, if any.
  std::optional<Item> next_ready();

  std::shared_ptr<detail::TailBuffer> buf_;
  // Items taken from the buffer together, handed out from `next_` on.
  std::vector<Item> ready_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

class RezazFile {
 public:
  // An in-memory file: next_seq 0, nothing retained.
  static RezazFile create(std::string channel, RezazFileConfig config);
  // A file backed by the channel's directory below `dir`, rebuilt from what is on disk. Starts
  // the flush task the policy asks for on the current runtime (it must be called inside one
  // when the policy needs a task). The openers of one directory in a process share its one
  // open file; each successful open is an opening of it, as each create is.
  static RezazResult<RezazFile> open_persistent(const std::filesystem::path& dir, std::string channel,
                                                RezazFileConfig config);

  // Errors: Closed, PayloadTooLarge, SegmentOffsetOverflow, Io; on a replicated log also
  // NotLeader and ReplicationEnded (set_local_appends, end_local_appends). A refused append changes
  // nothing (a persistent file's disk files are cut back to where they were).
  RezazResult<std::uint64_t> append(ByteView payload) const;
  // All or nothing; consecutive seqs and one shared timestamp. nullopt for an empty list.
  RezazResult<std::optional<std::uint64_t>> append_batch(std::span<const Payload> payloads) const;
  // As append_batch, refused with SeqMismatch unless next_seq equals `expected`.
  RezazResult<std::optional<std::uint64_t>> append_batch_if_next_seq(
      std::uint64_t expected, std::span<const Payload> payloads) const;

  // Replication's writer: as append_batch_if_next_seq, but taken while local appends are
  // refused (see set_local_appends).
  RezazResult<std::optional<std::uint64_t>> append_replicated(std::uint64_t expected,
                                                              std::span<const Payload> payloads) const;
  // A replicated channel takes local appends only on its leader: while refused, append and
  // the batches fail with NotLeader. Allowed from creation; no longer changed once ended.
  void set_local_appends(bool allowed) const noexcept;
  // A leader's appends, taken until `until` (steady clock) and refused from then on until it
  // is called again: a leader renews this at every tick, so that one whose process could not
  // run for a while (stopped, frozen) refuses the appends that reach it on waking, before its
  // replication has heard whether another node took the lead meanwhile.
  void allow_local_appends_until(std::chrono::steady_clock::time_point until) const noexcept;
  // Refuses local appends for good, as the channel's replication ended with its node's
  // shutdown: append and the batches fail with ReplicationEnded, which tells the caller that
  // no leader is to be found through this node.
  void end_local_appends() const noexcept;
  bool local_appends_allowed() const noexcept;
  // The largest entry append and the batches take (PayloadTooLarge past it): a replicated
  // log's entries must each fit one replication message. Unlimited from creation.
  void set_entry_limit(std::uint64_t max_payload) const noexcept;

  // What readers are served, for replication's check of a log against its leader's: range
  // reads, catch-up batches, the first payload and tails see only the events below the limit
  // (every event at kNoReadLimit, the initial value); the events at and above it stay in the
  // file, and next_seq and len still count them. Raising the limit hands the events it uncovers
  // to live tails as if they were appended then; lowering it never makes a tail receive an event
  // twice. The caller appends nothing while a limit is set.
  void set_read_limit(std::uint64_t seq) const;
  std::uint64_t read_limit() const;
  // The read limit of a log whose events from `seq` on are withdrawn for good (replication found
  // that they part from its leader's): set_read_limit(seq), then every tail that was handed one
  // of those events or waits for events past them ends with `why`, as its subscriber holds or
  // waits for what no reader is served any more; so does every later tail from past `seq`.
  void withdraw_from(std::uint64_t seq, const RezazError& why) const;

  // The seq of the oldest retained event, 0 when nothing is retained.
  std::uint64_t first_retained_seq() const;
  // A catch-up batch: from the first retained event with seq >= `since` below next_seq, the
  // events while the running total of (payload length + 12) stays within `max_bytes`; the first
  // is always taken. Sizes are decided from the index before any payload is read; unreadable
  // payloads are left out.
  std::vector<RezazEvent> read_batch(std::uint64_t since, std::uint64_t max_bytes) const;

  // Retained events with start <= seq < end, below the read limit; evicted or corrupt events are
  // skipped.
  std::vector<RezazEvent> read_range(std::uint64_t start, std::uint64_t end) const;
  // As read_range, whatever the read limit: replication's view of what the file holds.
  std::vector<RezazEvent> read_held(std::uint64_t start, std::uint64_t end) const;
  // The payload of the oldest retained event, without the checksum pass read_range makes over
  // it: for readers that check the bytes against a content hash of their own, to which a
  // corrupt payload shows as a mismatch. Nothing when nothing is retained or the payload was
  // evicted.
  std::optional<Payload> first_payload_unchecked() const;
  // As first_payload_unchecked, only while the oldest retained event is event `seq`.
  std::optional<Payload> first_payload_unchecked(std::uint64_t seq) const;
  // The retained events from `from_seq` on, then live appends.
  TailReceiver tail(std::uint64_t from_seq) const;

  std::uint64_t next_seq() const;
  std::size_t len() const;
  // The payload bytes of the retained events, as the file holds them in memory.
  std::uint64_t held_bytes() const;
  // Jumps an in-memory file forward to `seq`, dropping everything retained. Errors: Closed,
  // Channel (persistent files).
  RezazResult<void> skip_to(std::uint64_t seq) const;
  RezazResult<void> sync() const;
  // Idempotent; ends every tail (after its queued items, with Closed) and flushes the disk.
  // Reads keep working. Closes the file for every holder, whoever opened it.
  RezazResult<void> close() const;
  // Gives up one opening (see open_persistent): the last one closes the file as close does, and
  // a persistent file's directory is then free for other processes at once; until then the
  // file stays open for the openers that still hold theirs. Each opener calls it once.
  RezazResult<void> release_opening() const;
  // Applies the retention limits; failures are dropped (the next sweep tries again).
  void sweep_retention() const;
  // Drops every retained event below `seq` now, as a retention sweep drops old events (a
  // persistent file is compacted into a new generation, and a failure leaves it as it was).
  // The seqs of the events kept, and next_seq, stay. Errors: Closed, Io.
  RezazResult<void> drop_before(std::uint64_t seq) const;

  bool is_closed() const noexcept;
  bool is_persistent() const noexcept;
  const std::string& channel() const noexcept;
  const RezazFileConfig& config() const noexcept;
  // The timestamps of the retained events (for tests and retention checks).
  std::vector<std::uint64_t> timestamps() const;
  // The disk generation in use; 0 for an in-memory file.
  std::uint32_t live_generation() const noexcept;

  bool same_file(const RezazFile& o) const noexcept { return inner_ == o.inner_; }

 private:
  friend struct detail::FileTestAccess;
  explicit RezazFile(std::shared_ptr<detail::FileInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::FileInner> inner_;
};

}  // namespace vyx::rezaz
