#pragma once

// The disk side of a persistent log. Layout of a channel directory (the channel name's
// "/"-separated segments below the manager's directory):
//
//   manifest        16 bytes: "REDM", version 1, live generation (u32 LE, never 0), three zero
//                   bytes, low 32 bits of XXH3-64 of bytes 0..11 (u32 LE)
//   manifest.tmp    only while the manifest is replaced (or left by an interrupted replace)
//   v0000000001/    one directory per generation ("v" + 10 decimal digits); the live one holds
//     dat           the non-inline payloads, concatenated in seq order, no framing
//     idx           20-byte records: seq u64, offset u32, len u32, flags u32 (all LE)
//     ts            one u64 LE nanosecond timestamp per idx record
//
// A channel below another ("a/b" below "a") has its directory inside the upper one's, so a
// segment after the first that is one of the names above (manifest, manifest.tmp, dat, idx, ts,
// a generation name) is refused at open.
//
// Files are created 0666 and directories 0777, less the process's umask, so that backup tools
// and group readers see logs as they see the program's other files; an owner who wants them
// private sets a private umask or keeps the manager's directory private. A directory holding
// dat/idx/ts directly (an older layout) is moved into generation 1 at open.
//
// Open checks what it reads back (consecutive seqs, payloads back to back, checksums): what a
// crash leaves at the end of the files is cut; damage before that, or an idx or dat missing
// from the generation the manifest names, fails the open (naming the file and the record) and
// leaves the files as they were, unless the opener asked for a damaged log to be emptied.
// Open reads idx up to its last written extent and, of dat and ts, only what idx names: an
// unwritten (sparse) tail of any length is cut without being read or held. No open of a log
// file blocks: a FIFO or device at one of its names is refused.
//
// While a log is open, each of its three files reserves space past its content (preallocation),
// so that an append seldom changes a file's length or allocates a block: a sync then flushes
// the files' data alone, without writing their inodes (or, where the file system keeps a
// journal, committing it). The reserved tail reads as zeros, which open treats as what a crash
// leaves unwritten (it cuts it), and a close cuts it too; after a crash it stays in place until
// the next open.
//
// One process at a time holds a channel directory (hold_directory, taken before open reads
// anything): an open from a second process fails while the first keeps the log open.
//
// Every writing call runs under the owning file's state mutex; `sync` may run concurrently
// with appends (it flushes duplicated descriptors and never takes a writer mutex). A sync
// flushes the three files at once, so a crash during it may leave any of them short of what
// was written, each at its own length: open proves each record whole (its index record, its
// payload and their checksum) or cuts it, and everything an earlier sync flushed stays whole.
// Concurrent syncs share flushes (group_commit.h): each returns after a flush of all three
// files that started once every append made before the sync had been written.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/rt/notify.h"
#include "storage/rezaz/error.h"
#include "storage/rezaz/event.h"
#include "storage/rezaz/internal/fs.h"
#include "storage/rezaz/internal/group_commit.h"
#include "storage/rezaz/internal/group_flush.h"

namespace vyx::rezaz::detail {

namespace layout {
inline constexpr std::size_t kManifestSize = 16;
inline constexpr std::array<std::uint8_t, 4> kManifestMagic = {'R', 'E', 'D', 'M'};
inline constexpr std::uint8_t kManifestVersion = 1;
inline constexpr std::size_t kManifestMagicOff = 0;
inline constexpr std::size_t kManifestVersionOff = 4;
inline constexpr std::size_t kManifestGenOff = 5;
inline constexpr std::size_t kManifestReservedOff = 9;
inline constexpr std::size_t kManifestChecksumOff = 12;

inline constexpr std::size_t kIdxRecordSize = 20;
inline constexpr std::size_t kIdxSeqOff = 0;
inline constexpr std::size_t kIdxOffsetOff = 8;
inline constexpr std::size_t kIdxLenOff = 12;
inline constexpr std::size_t kIdxFlagsOff = 16;
inline constexpr std::size_t kTsRecordSize = 8;
}  // namespace layout

// Bytes of the manifest naming `generation`.
std::array<std::uint8_t, layout::kManifestSize> encode_manifest(std::uint32_t generation);
// The generation a manifest names, or nothing when it is not a valid manifest.
std::optional<std::uint32_t> decode_manifest(ByteView bytes);
void encode_entry(const RezazEntry& e, std::uint8_t* out);
RezazEntry decode_entry(const std::uint8_t* in);
// "v" followed by the generation, zero-padded to 10 digits.
std::string generation_dir_name(std::uint32_t generation);

// What open recovered from disk. The timestamps are always present: records that had none on
// disk carry the open time.
struct RestoredState {
  std::vector<RezazEntry> entries;
  Bytes dat;
  std::optional<std::vector<std::uint64_t>> timestamps;
};

class DiskSegment {
 public:
  enum class File : std::uint8_t { Dat = 0, Idx = 1, Ts = 2 };

  struct Opened {
    std::shared_ptr<DiskSegment> segment;
    RestoredState restored;
  };
  // Opens (creating, migrating and repairing as needed) the channel's directory below `base`.
  // With `discard_damaged`, a log that fails its checks (or lost a file of its generation) is
  // emptied and opened instead of refused: for content-addressed logs whose writer is about to
  // store the verified content again.
  static RezazResult<Opened> open(const std::filesystem::path& base, std::string_view channel,
                                  std::uint64_t fsync_every_n, std::uint64_t fsync_max_bytes,
                                  bool discard_damaged = false);
  // The first step of open, on its own: the channel's directory, made and held. Within one
  // process every holder of a directory gets the same `hold`, so its address tells a caller that
  // the directory is one it already opened, under whatever path or link.
  struct Held {
    std::filesystem::path dir;
    std::shared_ptr<const void> hold;
  };
  static RezazResult<Held> hold(const std::filesystem::path& base, std::string_view channel);
  // The rest of open, over a directory `hold` made.
  static RezazResult<Opened> open_held(Held held, std::uint64_t fsync_every_n, std::uint64_t fsync_max_bytes,
                                       bool discard_damaged = false);

  // Cuts the reserved space while the directory is still held: once the hold is given up,
  // another process may be writing the files.
  ~DiskSegment() {
    if (hold_) trim();
  }
  DiskSegment(const DiskSegment&) = delete;
  DiskSegment& operator=(const DiskSegment&) = delete;

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Appends at the end of one file's content under its writer mutex.
  RezazResult<void> append(File f, ByteView data);
  std::uint64_t length(File f) const noexcept {
    return lens_[static_cast<int>(f)].load(std::memory_order_acquire);
  }
  // Cuts the file back to `len`; poisons the segment when that fails.
  void rollback_truncate(File f, std::uint64_t len);
  // Counts a successful append of `events` events and `bytes` bytes (all three files written)
  // toward the flush policy and toward the syncs that follow it.
  void account(std::uint64_t events, std::uint64_t bytes);
  // Returns once dat, idx and ts have been flushed together (one journal commit rather than
  // three) by a flush that covers every append accounted before the call; concurrent syncs
  // share that flush. The first failure of that flush, in the order dat, idx, ts, is returned.
  RezazResult<void> sync();
  // Flushes run by syncs so far (for tests and figures).
  std::uint64_t flushes() const noexcept { return commit_.flushes(); }
  // Replaces the live generation by one holding exactly `kept` (offsets rebased by
  // `new_base`) and their timestamps.
  RezazResult<void> compact_to(std::span<const RezazEntry> kept,
                               std::span<const std::uint64_t> timestamps, std::uint64_t new_base);

  // Appends from now on reserve no space past the content (for logs written once).
  void stop_reserving() noexcept { reserving_.store(false, std::memory_order_relaxed); }
  // Cuts each file's reserved tail once the file is closed and writes no more (best effort:
  // an open cuts what is left).
  void trim() noexcept;
  // Gives up the directory's hold once the file is closed and writes no more: another process
  // may then open the log.
  void release_hold() noexcept { hold_.reset(); }

  std::uint32_t live_gen() const noexcept { return live_gen_.load(std::memory_order_acquire); }
  const std::filesystem::path& dir() const noexcept { return dir_; }

  // The flush task's wake-up: remembered when given while the task is busy.
  rt::Notify& sync_notify() noexcept { return sync_notify_; }
  // Test hook: mark the segment poisoned.
  void poison_for_test() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  DiskSegment() = default;
  std::filesystem::path file_path(File f) const;
  // One flush of the three files.
  RezazResult<void> flush_files();
  // Reserves space in file `f` (its writer mutex held) so that `end` bytes of content fit.
  void reserve(File f, std::uint64_t end) noexcept;

  std::shared_ptr<const void> hold_;  // the channel directory's hold (hold_directory)
  std::filesystem::path dir_;
  rt::Notify sync_notify_;
  struct Handle {
    std::mutex mu;
    Fd fd;
  };
  std::array<Handle, 3> writers_;
  // Each file's length on disk, its content and the space reserved past it; guarded by the
  // file's writer mutex.
  std::array<std::uint64_t, 3> reserved_{};
  // Cleared when the file system refuses to reserve space: the files then grow by their writes.
  std::atomic<bool> reserving_{true};
  std::array<Handle, 3> flushers_;
  // Used under all three flusher mutexes.
  GroupFlush group_flush_{3};
  GroupCommit commit_;
  std::array<std::atomic<std::uint64_t>, 3> lens_{};
  std::uint64_t fsync_every_n_ = 0;
  std::uint64_t fsync_max_bytes_ = 0;
  std::atomic<std::uint64_t> appends_since_sync_{0};
  std::atomic<std::uint64_t> bytes_since_sync_{0};
  std::atomic<std::uint32_t> live_gen_{0};
  std::atomic<bool> poisoned_{false};
};

}  // namespace vyx::rezaz::detail
