#include "storage/dirxfer/fetch.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/file_io.h"
#include "core/rt/semaphore.h"
#include "core/rt/task_group.h"
#include "mesh/node/mesh_node.h"
#include "storage/dirxfer/blocking.h"
#include "storage/dirxfer/path_rules.h"
#include "storage/dirxfer/staging.h"
#include "storage/dirxfer/store.h"
#include "storage/meshblob/mesh_blob_adapter.h"

namespace vyx::dirxfer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFetchByteBudget = kByteBudget;
constexpr std::uint64_t kFilePermitCap = kFileReservationCap;
constexpr std::size_t kInlineWriteBytes = kInlineIoBytes;
// A chunk-list file keeps up to this many chunk pulls in flight, and the pulls of one rebuild
// beyond each file's first hold at most this many bytes at once (sixteen 4 MiB chunks): one
// chunk at a time leaves the transfer waiting on each chunk's round trips and write. Each pull
// is a reliable stream with a window of some 32 packets, so eight kept about 2 MB in flight,
// under 2 ms of a transfer at 1.3 GB/s; with sixteen, as the whole-blob fetch keeps, a 256 MiB
// fetch between two processes on three processors ran 2-4 % faster (ten rounds).
constexpr std::size_t kChunksInFlight = 16;
constexpr std::size_t kReadAheadBudget = 67108864;  // 64 MiB
// A whole-blob fetch keeps up to as many chunk pulls in flight as a holder serves at once, and
// those beyond the first only while their declared sizes stay within 64 MiB: each pull is a
// reliable stream of its own, whose window in packets limits it on a long lossy path.
constexpr std::size_t kBlobChunksInFlight = 16;
constexpr std::size_t kBlobReadAheadBudget = 67108864;  // 64 MiB

const char* const kTreeRefused = "dir transfer: BlobRef::Tree not supported by the directory wrapper";

mode_t creation_bits(std::uint32_t mode) {
  const mode_t bits = mode & 0777;
  return bits == 0 ? 0666 : bits;
}

std::expected<core::Fd, DirError> open_for_write(const fs::path& path, std::uint32_t mode) {
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, creation_bits(mode)));
  if (!fd.ok()) return std::unexpected(DirError::from_errno(errno));
  return fd;
}

std::expected<void, DirError> write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DirError::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The recorded permission bits exactly, whatever the umask did at creation.
std::expected<void, DirError> apply_mode(int fd, std::uint32_t mode) {
  if ((mode & 0777) != 0 && ::fchmod(fd, mode & 0777) != 0) return std::unexpected(DirError::from_errno(errno));
  return {};
}

std::expected<void, DirError> write_file(const fs::path& path, ByteView bytes, std::uint32_t mode) {
  auto fd = open_for_write(path, mode);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = write_all(fd->get(), bytes); !ok) return ok;
  return apply_mode(fd->get(), mode);
}

// What the file tasks of one rebuild share. Once one file fails the rebuild stops: the chunk
// pulls of the other files are cut short, and files waiting for their turn start none.
struct Rebuild {
  std::shared_ptr<mesh::node::MeshNode> node;
  std::uint64_t source = 0;
  rt::Semaphore files;
  rt::Semaphore bytes{kFetchByteBudget};
  rt::Semaphore ahead{kReadAheadBudget};
  rt::TaskGroup stopping;  // no member: only its stop signal is used
  Rebuild(std::size_t concurrency, rt::TaskGroup stopping) : files(concurrency), stopping(std::move(stopping)) {}

  // Stops the rebuild for the failure of one file. The first failure is the fetch's error: the
  // files it stopped fail too, but only for having been stopped.
  void fail(const DirError& e) {
    {
      std::lock_guard lock(mutex);
      if (!first_failure) first_failure = e;
    }
    stopping.stop();
  }
  std::optional<DirError> failure() {
    std::lock_guard lock(mutex);
    return first_failure;
  }

 private:
  std::mutex mutex;
  std::optional<DirError> first_failure;
};

using transfer_result_t = mesh::node::transfer::FetchResult;

DirError stopped() { return DirError::from_blob(blob::BlobError::cancelled()); }

// One chunk of a whole-blob fetch, from `source` or, without one, from whichever connected
// peer delivers it; the task keeps the node.
rt::awaitable<transfer_result_t> pull_any(std::shared_ptr<mesh::node::MeshNode> node,
                                          std::optional<std::uint64_t> source, blob::ChunkRef chunk,
                                          mesh::node::transfer::ReplyPlace into = nullptr) {
  if (source) co_return co_await node->transfer_fetch_chunk(*source, chunk.hash, chunk.size, nullptr, std::move(into));
  co_return co_await node->transfer_fetch_chunk_discovered(chunk.hash);
}

// Chunk pulls in flight, oldest first, each with what it holds of its fetch's read-ahead.
// Pulls still out when the fetch gives up are withdrawn, and `abandon` waits until they end.
template <typename Hold>
struct Pulls {
  struct Pull {
    rt::JoinHandle<transfer_result_t> job;
    Hold hold;
  };
  std::deque<Pull> jobs;
  Pulls() = default;
  Pulls(const Pulls&) = delete;
  Pulls& operator=(const Pulls&) = delete;
  ~Pulls() {
    for (auto& p : jobs) p.job.cancel();
  }
  rt::awaitable<void> abandon() {
    for (auto& p : jobs) p.job.cancel();
    for (auto& p : jobs) (void)co_await p.job.result();
    jobs.clear();
  }
};

// The blocks of a file being rebuilt, allocated ahead of its writes: a file system that
// allocates each block as a write first reaches it (ext4's delayed allocation) spends as much
// processor time on that as on the copy into the page cache, while one allocation of a long
// range costs next to nothing. The range runs at most kPreallocateAhead past the farthest
// write, so a fetch that fails early has not claimed the room of the whole file; the file's
// size still grows with its writes alone. Where the file system cannot do it, or has no room,
// the writes go as they would without it (and report what they report).
constexpr std::uint64_t kPreallocateAhead = 33554432;  // 32 MiB
struct Preallocation {
  std::uint64_t total = 0;  // the file's size once rebuilt
  std::uint64_t end = 0;    // allocated up to here
  bool gave_up = false;
  // Before a write that ends at `reach`. The file's writes run one at a time.
  void ahead_of(int fd, std::uint64_t reach) {
    if (gave_up || reach <= end || end >= total) return;
    const std::uint64_t to = reach >= total || total - reach <= kPreallocateAhead ? total : reach + kPreallocateAhead;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end), static_cast<off_t>(to - end)) != 0) {
      // A range claimed in part (no room, or no quota, for all of it) is given back: past the
      // end of the file only blocks of this range can be allocated, and the truncation to the
      // size the file has frees them without touching its bytes.
      const int err = errno;
      gave_up = true;
      struct stat st {};
      if ((err == ENOSPC || err == EDQUOT) && ::fstat(fd, &st) == 0) (void)::ftruncate(fd, st.st_size);
      return;
    }
    end = to;
  }
};

std::expected<void, DirError> write_all_at(int fd, ByteView bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const auto n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DirError::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// What happened to one chunk of a file being rebuilt: its pull ended, or all of its bytes are
// written; or the file's writes failed, or stopped after a stop asked for their end.
struct ChunkEvent {
  enum class Kind : std::uint8_t { kPulled, kWritten, kWriteFailed, kWritesIdle };
  Kind kind = Kind::kPulled;
  std::size_t index = 0;
  std::optional<transfer_result_t> pulled;  // kPulled: none for a pull that ended without an outcome
  std::optional<DirError> error;            // kWriteFailed
};

// The writes of one file being rebuilt. A chunk's bytes come in order from the thread that
// takes in its pull's packets, from the blocking pool just after the pull's check hashed them,
// or from the file's task (what came only with the result); they are written one write at a
// time, in the order they are handed in, by whichever thread finds no write under way. A thread
// that may block writes at once what it brought, and what others queued meanwhile: the bytes it
// has just hashed go from its own cache into the page cache, with no hand-off to another thread
// for each window. A thread that may not block hands the writing to the blocking pool. Each
// chunk written in full, and the first failure, are posted to the file's events.
class FileWrites : public std::enable_shared_from_this<FileWrites> {
 public:
  FileWrites(core::Fd fd, const blob::BlobRef::Manifest& m, rt::Handle runtime, rt::Sender<ChunkEvent> events)
      : fd_(std::move(fd)),
        runtime_(std::move(runtime)),
        events_(std::move(events)),
        offsets_(m.chunks.size()),
        sizes_(m.chunks.size()),
        queued_(m.chunks.size()),
        written_(m.chunks.size()) {
    for (std::uint64_t at = 0, i = 0; i < m.chunks.size(); at += m.chunks[i].size, ++i) {
      offsets_[i] = at;
      sizes_[i] = m.chunks[i].size;
    }
    preallocation_.total = std::accumulate(sizes_.begin(), sizes_.end(), std::uint64_t{0});
  }

  // The bytes at `at` of chunk `index`. Bytes not where that chunk's bytes so far end, or past
  // its declared size, fail the file.
  void take(std::size_t index, std::uint64_t at, transport::SharedBytes bytes, bool may_block) {
    std::unique_lock lock(mutex_);
    if (stopped_ || failed_) return;
    if (at != queued_[index] || bytes.size() > sizes_[index] - at) {
      fail_locked(DirError::from_blob(blob::BlobError::backend("dir transfer: chunk bytes out of place")));
      return;
    }
    if (bytes.size() == 0) return;
    queued_[index] += bytes.size();
    queue_.push_back(Write{index, at, std::move(bytes)});
    if (writing_) return;
    writing_ = true;
    lock.unlock();
    if (may_block) {
      write_queued();
      return;
    }
    try {
      (void)runtime_.spawn_blocking([self = shared_from_this()] { self->write_queued(); });
    } catch (...) {
      lock.lock();
      writing_ = false;
      queue_.clear();
      fail_locked(DirError::from_io(std::make_error_code(std::errc::not_enough_memory), "no room to hand a write on"));
    }
  }

  // The bytes of chunk `index` handed in so far.
  std::uint64_t queued(std::size_t index) {
    std::lock_guard lock(mutex_);
    return queued_[index];
  }

  // No write starts after this. True while one is still under way: its end posts kWritesIdle.
  bool stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
    idle_wanted_ = writing_;
    return writing_;
  }

  int fd() const { return fd_.get(); }

 private:
  struct Write {
    std::size_t index;
    std::uint64_t at;  // in the chunk
    transport::SharedBytes bytes;
  };

  void fail_locked(DirError e) {
    if (failed_) return;
    failed_ = true;
    (void)events_.try_send(ChunkEvent{.kind = ChunkEvent::Kind::kWriteFailed, .error = std::move(e)});
  }

  // Runs with writing_ set, until the queue is empty; one thread at a time.
  void write_queued() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty() && !stopped_ && !failed_) {
      auto w = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const std::uint64_t offset = offsets_[w.index] + w.at;
      preallocation_.ahead_of(fd_.get(), offset + w.bytes.size());
      const std::uint64_t length = w.bytes.size();
      auto ok = write_all_at(fd_.get(), w.bytes.view(), offset);
      w.bytes = {};
      lock.lock();
      if (!ok) {
        fail_locked(std::move(ok.error()));
        break;
      }
      written_[w.index] += length;
      if (written_[w.index] == sizes_[w.index]) {
        (void)events_.try_send(ChunkEvent{.kind = ChunkEvent::Kind::kWritten, .index = w.index});
      }
    }
    queue_.clear();
    writing_ = false;
    if (idle_wanted_) (void)events_.try_send(ChunkEvent{.kind = ChunkEvent::Kind::kWritesIdle});
  }

  core::Fd fd_;
  rt::Handle runtime_;
  rt::Sender<ChunkEvent> events_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint64_t> sizes_;
  std::mutex mutex_;
  std::deque<Write> queue_;             // guarded by mutex_, in the order handed in
  std::vector<std::uint64_t> queued_;   // guarded by mutex_
  std::vector<std::uint64_t> written_;  // guarded by mutex_
  bool writing_ = false;                // guarded by mutex_
  bool stopped_ = false;                // guarded by mutex_
  bool failed_ = false;                 // guarded by mutex_
  bool idle_wanted_ = false;            // guarded by mutex_
  Preallocation preallocation_;         // the one writing thread's
};

// One chunk pull as a task of its own, its bytes handed to the file's writes as they come and
// then its outcome posted to the file's events whichever way it ends (a task cancelled or
// failing posts a pull without an outcome); the task keeps the node.
rt::awaitable<void> pull_chunk_to(std::shared_ptr<mesh::node::MeshNode> node, std::uint64_t source,
                                  blob::ChunkRef chunk, std::size_t index, rt::Sender<ChunkEvent> events,
                                  std::weak_ptr<FileWrites> writes) {
  struct Post {
    rt::Sender<ChunkEvent>& to;
    ChunkEvent event;
    ~Post() { (void)to.try_send(std::move(event)); }
  } post{events, ChunkEvent{.kind = ChunkEvent::Kind::kPulled, .index = index}};
  // The writes are the file task's: once it has ended, late windows go nowhere.
  auto arrivals = std::make_shared<const std::function<void(std::uint64_t, transport::SharedBytes, bool)>>(
      [writes = std::move(writes), index](std::uint64_t at, transport::SharedBytes bytes, bool may_block) {
        if (auto w = writes.lock()) w->take(index, at, std::move(bytes), may_block);
      });
  post.event.pulled = co_await node->transfer_fetch_chunk(source, chunk.hash, chunk.size, std::move(arrivals));
}

// The chunks are pulled in order, up to kChunksInFlight of them at once: the first within the
// file's own byte reservation, every further one only while the rebuild's read-ahead budget
// has room for its declared size. A chunk's bytes are written at their place in the file as
// they come, before the chunk is verified, and whatever the other chunks do (FileWrites), so
// that the writes run beside the transfer rather than after it; the file is done only once
// every chunk is verified and all of its bytes are written. A chunk that fails its check fails
// the file, whose staging tree then goes. A chunk's bytes, and its slot among the pulls, are
// held from its pull until its last write is done. A chunk must arrive at the size its
// reference declares, which places every later one.
rt::awaitable<std::expected<std::uint64_t, DirError>> fetch_blob_to_file(Rebuild& rb, const blob::BlobRef::Manifest& m,
                                                                         const fs::path& path, std::uint32_t mode) {
  auto open_target = [path, mode] { return open_for_write(path, mode); };
  auto opened = co_await on_blocking_pool(std::move(open_target));
  if (!opened) co_return std::unexpected(opened.error());
  auto runtime = rt::Runtime::current();
  auto [events, inbox] = rt::unbounded_channel<ChunkEvent>();
  auto writes = std::make_shared<FileWrites>(std::move(*opened), m, *runtime, events);

  // A pull holds no permit while it is within the file's own reservation.
  struct Slot {
    std::optional<rt::JoinHandle<void>> job;  // while the chunk is being pulled
    std::optional<rt::SemaphorePermit> hold;
    bool verified = false;
    bool written = false;
  };
  std::vector<std::optional<Slot>> slots(m.chunks.size());  // the chunks pulled or being written
  // Pulls still out when the fetch itself is dropped are withdrawn as they end, and the writes
  // start no more.
  struct WithdrawLeft {
    std::vector<std::optional<Slot>>& slots;
    FileWrites& writes;
    ~WithdrawLeft() {
      for (auto& s : slots) {
        if (s && s->job) s->job->cancel();
      }
      (void)writes.stop();
    }
  } withdraw_left{slots, *writes};
  std::size_t pulling = 0;
  std::size_t next = 0;
  bool own_slot_free = true;
  auto fill = [&] {
    while (next < m.chunks.size() && pulling < kChunksInFlight) {
      std::optional<rt::SemaphorePermit> ahead;
      if (own_slot_free) {
        own_slot_free = false;
      } else {
        const auto size = std::clamp<std::size_t>(m.chunks[next].size, 1, kReadAheadBudget);
        ahead = rb.ahead.try_acquire(size);
        if (!ahead) break;
      }
      slots[next].emplace(Slot{runtime->spawn(pull_chunk_to(rb.node, rb.source, m.chunks[next], next, events, writes)),
                               std::move(ahead), false, m.chunks[next].size == 0});
      ++pulling;
      ++next;
    }
  };
  // On a failure: the pulls still out are withdrawn and waited for, and so is a write under way,
  // so nothing touches the file once this returns.
  auto abandon = [&]() -> rt::awaitable<void> {
    for (auto& s : slots) {
      if (s && s->job) s->job->cancel();
    }
    for (auto& s : slots) {
      if (s && s->job) (void)co_await s->job->result();
    }
    if (writes->stop()) {
      for (;;) {
        auto event = co_await inbox.recv();
        if (!event || event->kind == ChunkEvent::Kind::kWritesIdle) break;
      }
    }
  };

  std::uint64_t total = 0;
  std::size_t done = 0;
  std::optional<DirError> failed;
  // A chunk verified and written in full frees its slot.
  auto settle = [&](std::size_t index) {
    auto& slot = *slots[index];
    if (!slot.verified || !slot.written) return;
    total += m.chunks[index].size;
    ++done;
    --pulling;
    if (!slot.hold) own_slot_free = true;
    slots[index].reset();
    fill();
  };
  fill();
  while (done < m.chunks.size() && !failed) {
    if (rb.stopping.stop_requested()) {
      failed = stopped();
      break;
    }
    // A stop (another file of the tree failed) ends the wait even while pulls hang on a gone
    // holder.
    auto waited = co_await rb.stopping.until_stopped(inbox.recv());
    if (!waited) {
      failed = stopped();
      break;
    }
    auto event = std::move(*waited);
    if (!event) {
      failed = stopped();
      break;
    }
    const std::size_t index = event->index;
    switch (event->kind) {
      case ChunkEvent::Kind::kWritesIdle:
        break;
      case ChunkEvent::Kind::kWriteFailed:
        failed = std::move(*event->error);
        break;
      case ChunkEvent::Kind::kWritten: {
        slots[index]->written = true;
        settle(index);
        break;
      }
      case ChunkEvent::Kind::kPulled: {
        if (!event->pulled) {
          failed = stopped();
          break;
        }
        if (!*event->pulled) {
          failed = DirError::from_blob(event->pulled->error());
          break;
        }
        auto bytes = std::move(**event->pulled);
        if (bytes.size() != m.chunks[index].size) {
          failed = DirError::from_blob(blob::BlobError::backend(fmt::format(
              "dir transfer: chunk {} fetched size {} != declared {}", blob::hex32(m.chunks[index].hash), bytes.size(),
              m.chunks[index].size)));
          break;
        }
        // The pull's task has ended: its slot now stands for the bytes until they are written.
        auto& slot = *slots[index];
        slot.job.reset();
        slot.verified = true;
        // What did not come ahead of the result is written from the verified bytes.
        const std::uint64_t queued = writes->queued(index);
        if (queued < bytes.size()) writes->take(index, queued, bytes.slice(queued, bytes.size() - queued), false);
        settle(index);
        break;
      }
    }
  }
  if (failed) {
    co_await abandon();
    co_return std::unexpected(std::move(*failed));
  }
  (void)writes->stop();
  if (auto ok = apply_mode(writes->fd(), mode); !ok) co_return std::unexpected(ok.error());
  co_return total;
}

// One file, fetched and written within the permits its task holds.
rt::awaitable<std::expected<std::uint64_t, DirError>> fetch_file(Rebuild& rb, const fs::path& path,
                                                                 const blob::BlobRef& ref, std::uint32_t mode) {
  if (const auto* m = ref.as_manifest()) co_return co_await fetch_blob_to_file(rb, *m, path, mode);
  // A stop (another file of the tree failed) cuts the pull short: one on a holder that went
  // would otherwise wait out its reply time-out, and the fetch with it.
  auto pulled = co_await rb.stopping.until_stopped(transfer_fetch_blob(*rb.node, rb.source, ref));
  if (!pulled) co_return std::unexpected(stopped());
  auto bytes = std::move(*pulled);
  if (!bytes) co_return std::unexpected(DirError::from_blob(bytes.error()));
  const std::uint64_t n = bytes->size();
  if (n <= kInlineWriteBytes) {
    if (auto ok = write_file(path, *bytes, mode); !ok) co_return std::unexpected(ok.error());
  } else {
    auto write_whole = [path, b = std::move(*bytes), mode] { return write_file(path, b, mode); };
    auto ok = co_await on_blocking_pool(std::move(write_whole));
    if (!ok) co_return std::unexpected(ok.error());
  }
  co_return n;
}

// A failure to write a file names it as the manifest does (the staging path it was written to
// is gone by the time the caller reads the error).
DirError naming_entry(DirError e, std::string_view entry) {
  if (e.kind == DirErrorKind::Io) e.text = lossy_utf8(entry) + ": " + e.text;
  return e;
}

rt::awaitable<std::expected<std::uint64_t, DirError>> file_task(std::shared_ptr<Rebuild> rb, fs::path path,
                                                                std::string entry, blob::BlobRef ref,
                                                                std::size_t permits, std::uint32_t mode) {
  auto file_permit = co_await rb->files.acquire();
  auto byte_permits = co_await rb->bytes.acquire(permits);
  if (rb->stopping.stop_requested()) co_return std::unexpected(stopped());
  auto written = co_await fetch_file(*rb, path, ref, mode);
  if (!written) written = std::unexpected(naming_entry(std::move(written.error()), entry));
  // A failed file stops the rebuild before its permits pass to a file waiting for them, so
  // that the waiting file starts no pull that would wait out a reply time-out of its own.
  if (!written) rb->fail(written.error());
  co_return written;
}

using FileJob = rt::JoinHandle<std::expected<std::uint64_t, DirError>>;

// Stops every file task and waits until each has ended, so none writes after the caller
// removes the staging tree.
rt::awaitable<void> stop_and_join(Rebuild& rb, std::vector<FileJob>& jobs, std::size_t from) {
  rb.stopping.stop();
  for (std::size_t i = from; i < jobs.size(); ++i) (void)co_await jobs[i].result();
}

}  // namespace

rt::awaitable<blob::BlobResult<Bytes>> transfer_fetch_blob(mesh::node::MeshNode& node, std::uint64_t source,
                                                           const blob::BlobRef& ref) {
  return fetch_blob_chunks(node, source, ref, kTreeRefused);
}

namespace {

// A Small or Manifest blob's verified chunks, in order, each handed to `sink` as it arrives.
rt::awaitable<blob::BlobResult<void>> pull_blob_chunks(mesh::node::MeshNode& node, std::optional<std::uint64_t> source,
                                                      const blob::BlobRef& ref, std::string_view tree_refusal,
                                                      std::optional<std::uint64_t> bulk_cap,
                                                      const std::function<void(transport::SharedBytes)>& sink,
                                                      const ChunkPlace& place = nullptr) {
  if (ref.as_tree()) co_return std::unexpected(blob::BlobError::backend(std::string(tree_refusal)));
  auto chunk = [&](const blob::Hash32& hash, std::uint64_t declared) {
    return source ? node.transfer_fetch_chunk(*source, hash, declared) : node.transfer_fetch_chunk_discovered(hash);
  };
  if (const auto* s = ref.as_small()) {
    auto bytes = co_await chunk(s->hash, s->size);
    if (!bytes) co_return std::unexpected(bytes.error());
    sink(std::move(*bytes));
    co_return blob::BlobResult<void>{};
  }
  const auto& m = *ref.as_manifest();
  // A decoded reference's total is the sum of its chunk sizes.
  if (bulk_cap && m.total_size > *bulk_cap) {
    co_return std::unexpected(blob::BlobError::backend(
        fmt::format("mesh blob: Manifest total_size {} exceeds bulk-fetch cap {}", m.total_size, *bulk_cap)));
  }
  // The verified chunks as they arrive: the total a reference declares is not trusted for memory.
  auto runtime = rt::Runtime::current();
  auto owner = node.shared_from_this();
  Pulls<std::size_t> pulls;  // each pull holds its chunk's declared size
  std::size_t held = 0;
  std::size_t next = 0;
  auto fill = [&] {
    while (next < m.chunks.size() && pulls.jobs.size() < kBlobChunksInFlight) {
      const std::size_t size = std::clamp<std::size_t>(m.chunks[next].size, 1, kBlobReadAheadBudget);
      if (!pulls.jobs.empty() && held + size > kBlobReadAheadBudget) break;
      auto into = place && source ? place(next, m.chunks[next].size) : nullptr;
      pulls.jobs.push_back({runtime->spawn(pull_any(owner, source, m.chunks[next], std::move(into))), size});
      held += size;
      ++next;
    }
  };
  std::optional<blob::BlobError> failed;
  fill();
  while (!pulls.jobs.empty()) {
    auto got = co_await pulls.jobs.front().job.result();
    const auto& c = m.chunks[next - pulls.jobs.size()];
    held -= pulls.jobs.front().hold;
    pulls.jobs.pop_front();
    if (!got) {
      failed = blob::BlobError::cancelled();
      break;
    }
    if (!*got) {
      failed = std::move(got->error());
      break;
    }
    const auto v = (*got)->view();
    if (bulk_cap && v.size() != c.size) {
      failed = blob::BlobError::backend(
          fmt::format("mesh blob: chunk {} fetched size {} != declared {}", blob::hex32(c.hash), v.size(), c.size));
      break;
    }
    fill();
    sink(std::move(**got));
  }
  if (failed) {
    co_await pulls.abandon();
    co_return std::unexpected(std::move(*failed));
  }
  co_return blob::BlobResult<void>{};
}

}  // namespace


rt::awaitable<blob::BlobResult<Bytes>> fetch_blob_chunks(mesh::node::MeshNode& node, std::optional<std::uint64_t> source,
                                                         const blob::BlobRef& ref, std::string_view tree_refusal,
                                                         std::optional<std::uint64_t> bulk_cap) {
  // Grown as verified chunks arrive, each let go once copied.
  Bytes out;
  auto append = [&](transport::SharedBytes chunk) {
    const auto v = chunk.view();
    out.insert(out.end(), v.begin(), v.end());
  };
  auto done = co_await pull_blob_chunks(node, source, ref, tree_refusal, bulk_cap, append);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return out;
}

rt::awaitable<blob::BlobResult<std::vector<transport::SharedBytes>>> fetch_blob_chunk_list(
    mesh::node::MeshNode& node, std::optional<std::uint64_t> source, const blob::BlobRef& ref,
    std::string_view tree_refusal, std::optional<std::uint64_t> bulk_cap) {
  std::vector<transport::SharedBytes> out;
  auto keep = [&](transport::SharedBytes chunk) { out.push_back(std::move(chunk)); };
  auto done = co_await pull_blob_chunks(node, source, ref, tree_refusal, bulk_cap, keep);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return out;
}

rt::awaitable<blob::BlobResult<void>> fetch_blob_each_chunk(mesh::node::MeshNode& node,
                                                           std::optional<std::uint64_t> source,
                                                           const blob::BlobRef& ref, std::string_view tree_refusal,
                                                           std::function<void(transport::SharedBytes)> sink,
                                                           ChunkPlace place) {
  co_return co_await pull_blob_chunks(node, source, ref, tree_refusal, std::nullopt, sink, place);
}

namespace {

// The rebuild of reconstruct_tree, its files stopped once `stopping` is (a child group of a
// fetch that may be cut short, or a group of its own).
rt::awaitable<std::expected<DirFetchReport, DirError>> rebuild_tree(fs::path root, std::vector<DirEntry> entries,
                                                                    std::shared_ptr<mesh::node::MeshNode> node,
                                                                    std::uint64_t source, std::size_t concurrency,
                                                                    rt::TaskGroup stopping) {
  DirFetchReport report;
  std::set<fs::path> dirs;
  for (const auto& e : entries) {
    // Files are made by path: one past the longest path the kernel takes can never be made, and
    // such a tree (a deep one) would only cost memory in paths before the first of it failed.
    const std::size_t room = PATH_MAX - 1 - std::min<std::size_t>(root.native().size() + 1, PATH_MAX - 1);
    if (e.path.size() > room) {
      co_return std::unexpected(naming_entry(
          DirError::from_io(std::make_error_code(std::errc::filename_too_long),
                            fmt::format("a path of {} bytes, and below this destination a path of at most {} "
                                        "bytes can be made",
                                        e.path.size(), room)),
          e.path));
    }
    auto joined = safe_join(root, e.path);
    if (!joined) co_return std::unexpected(joined.error());
    dirs.insert(std::holds_alternative<DirEntry::Dir>(e.kind) ? *joined : joined->parent_path());
  }
  auto make_dirs = [root, dirs = std::move(dirs)]() -> std::expected<std::uint64_t, DirError> {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(DirError::from_io(ec));
    std::uint64_t n = 0;
    for (const auto& d : dirs) {
      if (fs::exists(d, ec)) continue;
      fs::create_directories(d, ec);
      if (ec) return std::unexpected(naming_entry(DirError::from_io(ec), d.lexically_relative(root).generic_string()));
      ++n;
    }
    return n;
  };
  auto created = co_await on_blocking_pool(std::move(make_dirs));
  if (!created) co_return std::unexpected(created.error());
  report.dirs_created = *created;

  auto runtime = rt::Runtime::current();
  auto rb = std::make_shared<Rebuild>(concurrency == 0 ? kDefaultFetchConcurrency : concurrency, std::move(stopping));
  rb->node = std::move(node);
  rb->source = source;
  std::vector<FileJob> jobs;
  for (const auto& e : entries) {
    const auto* f = std::get_if<DirEntry::File>(&e.kind);
    if (!f) continue;
    auto fail = [&](DirError err) -> rt::awaitable<std::expected<DirFetchReport, DirError>> {
      co_await stop_and_join(*rb, jobs, 0);
      co_return std::unexpected(std::move(err));
    };
    auto path = safe_join(root, e.path);
    if (!path) co_return co_await fail(path.error());
    auto ref = blob::BlobRef::decode(f->blob);
    if (!ref) co_return co_await fail(DirError::from_blob(ref.error()));
    if (!*ref) co_return co_await fail(DirError::bad_manifest("entry " + e.path + " has no blob ref"));
    const std::uint64_t declared = (*ref)->as_small()     ? (*ref)->as_small()->size
                                   : (*ref)->as_manifest() ? (*ref)->as_manifest()->total_size
                                                           : (*ref)->as_tree()->total_size;
    const auto permits = static_cast<std::size_t>(std::clamp<std::uint64_t>(declared, 1, kFilePermitCap));
    jobs.push_back(runtime->spawn(file_task(rb, std::move(*path), e.path, std::move(**ref), permits, f->mode)));
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto r = co_await jobs[i].result();
    std::optional<DirError> err;
    if (!r) {
      err = DirError::from_blob(blob::BlobError::backend(fmt::format("dir fetch task panicked: {}", r.error().message())));
    } else if (!*r) {
      err = std::move(r->error());
    }
    if (err) {
      co_await stop_and_join(*rb, jobs, i + 1);
      co_return std::unexpected(rb->failure().value_or(std::move(*err)));
    }
    report.files_written += 1;
    report.bytes_written += **r;
  }

  SymlinkSet links;
  for (const auto& e : entries) {
    if (!std::holds_alternative<DirEntry::Symlink>(e.kind)) continue;
    if (auto c = normal_components(e.path)) links.insert(std::move(*c));
  }
  struct LinkToMake {
    std::string target;
    fs::path path;
    std::string entry;
  };
  std::vector<LinkToMake> to_create;
  for (const auto& e : entries) {
    const auto* l = std::get_if<DirEntry::Symlink>(&e.kind);
    if (!l) continue;
    auto path = safe_join(root, e.path);
    if (!path) co_return std::unexpected(path.error());
    if (auto ok = check_link_target(e.path, l->target, links); !ok) co_return std::unexpected(ok.error());
    to_create.push_back({l->target, std::move(*path), e.path});
  }
  // A link whose name a directory of the tree already took (a file below the link's path) is
  // skipped and left out of the count. Any other failure (a full file system, a quota) fails the
  // fetch as a file that cannot be written does, rather than installing the tree without it.
  auto make_links = [to_create = std::move(to_create)]() -> std::expected<std::uint64_t, DirError> {
    std::uint64_t n = 0;
    for (const auto& link : to_create) {
      if (::symlink(link.target.c_str(), link.path.c_str()) == 0) {
        ++n;
      } else if (errno != EEXIST) {
        return std::unexpected(naming_entry(DirError::from_errno(errno), link.entry));
      }
    }
    return n;
  };
  auto made = co_await on_blocking_pool(std::move(make_links));
  if (!made) co_return std::unexpected(made.error());
  report.symlinks_created = *made;
  co_return report;
}

// How a fetch is cut short from outside (its caller cancelled: a C handle freed, a node shut
// down, a Ctrl-C): the rebuild's files stop, unless the swap into the destination has begun,
// which is never interrupted. The two are decided under one lock, so a cut either comes before
// the swap (and the destination keeps its old content) or finds it under way.
class Cut {
 public:
  explicit Cut(rt::Handle runtime) : stopping_(std::move(runtime)) {}
  // The group the rebuild's stop hangs from (see Rebuild); it has no members of its own.
  const rt::TaskGroup& stopping() const noexcept { return stopping_; }
  // Stops the rebuild; false when its swap had begun, which then goes on to its end.
  bool cut_short() {
    std::lock_guard lock(mutex_);
    if (swapping_) return false;
    stopping_.stop();
    return true;
  }
  // Whether the swap may begin: false once the fetch is cut short.
  bool begin_swap() {
    std::lock_guard lock(mutex_);
    if (stopping_.stop_requested()) return false;
    swapping_ = true;
    return true;
  }

 private:
  rt::TaskGroup stopping_;
  std::mutex mutex_;
  bool swapping_ = false;  // guarded by mutex_
};

// The part of a fetch that writes beside the destination: its staging directory made, the tree
// rebuilt in it and swapped in. It runs as a task of its own, so that a cancellation of the
// fetch does not unwind it mid-way: a cut stops its files, which it waits for, and it removes
// the staging directory on every path but a swap's.
rt::awaitable<std::expected<DirFetchReport, DirError>> rebuild_and_swap(std::shared_ptr<Cut> cut,
                                                                        std::shared_ptr<mesh::node::MeshNode> node,
                                                                        std::uint64_t source,
                                                                        std::vector<DirEntry> entries, fs::path dest,
                                                                        DestinationSplit split,
                                                                        std::size_t concurrency) {
  // What a killed fetch left beside the destination goes first (an old tree it had moved
  // aside back into place), then a destination that can never be replaced is refused before
  // anything is fetched.
  auto make_staging = [dest, split = std::move(split)]() -> std::expected<std::shared_ptr<Staging>, DirError> {
    (void)sweep_leftovers(split);
    if (auto ok = check_destination(dest); !ok) return std::unexpected(ok.error());
    auto made = alloc_temp_dir(split);
    if (!made) return std::unexpected(made.error());
    return std::make_shared<Staging>(std::move(*made));
  };
  auto staging = co_await on_blocking_pool(std::move(make_staging));
  if (!staging) co_return std::unexpected(staging.error());
  auto report = co_await rebuild_tree((*staging)->tree(), std::move(entries), std::move(node), source, concurrency,
                                      cut->stopping().child());
  if (report && !cut->begin_swap()) report = std::unexpected(stopped());
  if (!report) {
    auto remove_staging = [at = *staging]() -> std::expected<void, DirError> {
      at->remove();
      return {};
    };
    (void)co_await on_blocking_pool(std::move(remove_staging));
    co_return std::unexpected(report.error());
  }
  auto install = [from = *staging, dest] { return install_tree(*from, dest); };
  auto installed = co_await on_blocking_pool(std::move(install));
  if (!installed) co_return std::unexpected(installed.error());
  co_return *report;
}

}  // namespace

rt::awaitable<std::expected<DirFetchReport, DirError>> reconstruct_tree(fs::path root, std::vector<DirEntry> entries,
                                                                        std::shared_ptr<mesh::node::MeshNode> node,
                                                                        std::uint64_t source, std::size_t concurrency) {
  auto runtime = rt::Runtime::current();
  co_return co_await rebuild_tree(std::move(root), std::move(entries), std::move(node), source, concurrency,
                                  rt::TaskGroup(*runtime));
}

rt::awaitable<std::expected<DirFetchReport, DirError>> fetch_dir(std::shared_ptr<mesh::node::MeshNode> node,
                                                                 std::uint64_t source, blob::BlobRef manifest_ref,
                                                                 fs::path dest, std::size_t concurrency) {
  auto bytes = co_await fetch_blob_chunks(*node, source, manifest_ref, kTreeRefused, meshblob::kBulkFetchCap);
  if (!bytes) co_return std::unexpected(DirError::from_blob(bytes.error()));
  auto manifest = DirManifest::decode(*bytes);
  if (!manifest) co_return std::unexpected(DirError::bad_manifest("decode: " + core::message(manifest.error())));
  if (manifest->version != kDirManifestVersion) {
    co_return std::unexpected(DirError::bad_manifest(fmt::format("unsupported manifest version {}", manifest->version)));
  }
  // Two entries of one path would have two tasks write one file at once.
  if (auto unique = check_unique_paths(manifest->entries); !unique) co_return std::unexpected(unique.error());
  auto split = split_destination(dest);
  if (!split) co_return std::unexpected(split.error());

  auto runtime = rt::Runtime::current();
  auto cut = std::make_shared<Cut>(*runtime);
  auto job = runtime->spawn(rebuild_and_swap(cut, std::move(node), source, std::move(manifest->entries),
                                             std::move(dest), std::move(*split), concurrency));
  std::exception_ptr cancelled;
  try {
    co_return co_await job.wait();
  } catch (...) {
    if (!rt::is_cancellation(std::current_exception())) throw;
    cancelled = std::current_exception();
  }
  // Cancelled: the rebuild is stopped and waited for, so that nothing of it is left beside the
  // destination once this returns. A swap already under way is waited out, and its outcome is
  // the fetch's.
  const bool swapped = !cut->cut_short();
  co_await boost::asio::this_coro::reset_cancellation_state();
  auto ended = co_await job.result();
  if (swapped && ended) co_return std::move(*ended);
  std::rethrow_exception(cancelled);
}

}  // namespace vyx::dirxfer
