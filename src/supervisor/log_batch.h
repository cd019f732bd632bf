// Daemon log lines on their way to the loop, kept beside the inbox's queue in one batch: each
// line a small header followed by its text, back to back in fixed-size chunks. Daemons log
// from their hot paths, so a line costs its sender a copy into a chunk that is already there,
// not an event with a string of its own: the loop swaps the whole batch for the one it has
// read, whose chunks the senders then fill again. Growing never moves what is written.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt/notify.h"
#include "supervisor/event.h"

namespace vyx::supervisor {

// A chunk is one huge page where the system offers them: a burst of lines into fresh memory
// then costs one page fault per 2 MiB rather than one per 4 KiB.
inline constexpr std::size_t kLogChunkBytes = std::size_t{2} << 20;

struct LogChunk {
  struct Free {
    void operator()(std::uint8_t* p) const noexcept { ::operator delete(p, std::align_val_t{kLogChunkBytes}); }
  };
  std::unique_ptr<std::uint8_t[], Free> bytes;
  std::size_t capacity = 0;
  std::size_t used = 0;

  // A new chunk of `capacity` bytes (at least kLogChunkBytes), not yet touched.
  static LogChunk allocate(std::size_t capacity) {
    const std::size_t cap = capacity > kLogChunkBytes ? capacity : kLogChunkBytes;
    LogChunk c{std::unique_ptr<std::uint8_t[], Free>(static_cast<std::uint8_t*>(::operator new(cap, std::align_val_t{kLogChunkBytes}))),
               cap, 0};
    if (cap == kLogChunkBytes) (void)::madvise(c.bytes.get(), cap, MADV_HUGEPAGE);
    return c;
  }
  // A chunk of kLogChunkBytes whose pages are already in memory: a write into it faults no more.
  static LogChunk ready() {
    LogChunk c = allocate(kLogChunkBytes);
    for (std::size_t i = 0; i < kLogChunkBytes; i += 4096) static_cast<volatile std::uint8_t*>(c.bytes.get())[i] = 0;
    return c;
  }
};

// Chunks made ready for the senders ahead of need. Fresh memory costs its first writer a page
// fault and the zeroing of each page, about a quarter of the time of a burst of lines; a
// sender that has filled its chunks takes a ready one from here instead, and each take asks
// the maker (make_log_chunks, on the loop's runtime) to top the stock up again. A supervisor
// starts with one chunk ready, for its first lines, and makes the rest once lines come;
// without a maker the senders allocate their chunks themselves. Chunks a batch no longer
// fills come back here too, as far as the stock is short. Thread-safe.
class LogChunkStock {
 public:
  static constexpr std::size_t kReady = 4;

  // A ready chunk, or nothing when the stock is out; asks the maker for more either way.
  std::optional<LogChunk> take() {
    std::optional<LogChunk> out;
    {
      std::lock_guard lock(mutex_);
      if (!ready_.empty()) {
        out.emplace(std::move(ready_.back()));
        ready_.pop_back();
      }
    }
    wanted_.notify_one();
    return out;
  }
  // An empty chunk of kLogChunkBytes back from a batch: kept when the stock is short, else freed.
  void give(LogChunk c) {
    c.used = 0;
    std::lock_guard lock(mutex_);
    if (ready_.size() < kReady) ready_.push_back(std::move(c));
  }
  // For the maker: makes chunks ready until the stock holds `upto` (at most kReady).
  void fill(std::size_t upto = kReady) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (ready_.size() >= std::min(upto, kReady)) return;
      }
      give(LogChunk::ready());  // made outside the lock: the senders do not wait for the pages
    }
  }
  std::size_t ready() const {
    std::lock_guard lock(mutex_);
    return ready_.size();
  }
  // Ends when the senders want chunks.
  rt::awaitable<void> wanted() { return wanted_.notified(); }

 private:
  mutable std::mutex mutex_;
  std::vector<LogChunk> ready_;  // guarded by mutex_
  rt::Notify wanted_;
};

class LogBatch {
 public:
  static constexpr std::size_t kChunkBytes = kLogChunkBytes;

  LogBatch() = default;
  // Takes its chunks from `stock` (when given) before it allocates any, and gives back at clear
  // the ones it did not fill. Batches that swap share one stock.
  explicit LogBatch(LogChunkStock* stock) : stock_(stock) {}

  void append(std::optional<std::uint64_t> daemon_id, LogLevel level, std::string_view message) {
    // A line is a 4-byte header, then the daemon id when it differs from the line before's,
    // then the text's length when it does not fit the header, then the text.
    const bool new_id = daemon_id != last_id_;
    const bool long_size = message.size() > kShortSize;
    const std::size_t need = 4 + (new_id ? 8 : 0) + (long_size ? 8 : 0) + message.size();
    Chunk& c = room_for(need);
    std::uint8_t* p = c.bytes.get() + c.used;
    const std::uint32_t header = static_cast<std::uint32_t>(long_size ? 0 : message.size()) << 8 |
                                 (daemon_id ? kHasId : 0u) | (new_id ? kNewId : 0u) | (long_size ? kLongSize : 0u) |
                                 static_cast<std::uint32_t>(level) << 4;
    std::memcpy(p, &header, 4);
    p += 4;
    if (new_id) {
      const std::uint64_t id = daemon_id.value_or(0);
      std::memcpy(p, &id, 8);
      p += 8;
    }
    if (long_size) {
      const std::uint64_t n = message.size();
      std::memcpy(p, &n, 8);
      p += 8;
    }
    if (!message.empty()) std::memcpy(p, message.data(), message.size());
    c.used += need;
    last_id_ = daemon_id;
    ++lines_;
    text_bytes_ += message.size();
  }
  bool empty() const noexcept { return lines_ == 0; }
  std::size_t size() const noexcept { return lines_; }
  // The lines' texts together.
  std::size_t text_bytes() const noexcept { return text_bytes_; }

  // Reads the lines in the order they were appended.
  class Reader {
   public:
    // The next line's event, or nothing after the last.
    std::optional<ev::DaemonLog> next() {
      while (chunk_ < b_->chunks_.size()) {
        const Chunk& c = b_->chunks_[chunk_];
        if (offset_ < c.used) {
          const std::uint8_t* p = c.bytes.get() + offset_;
          std::uint32_t header = 0;
          std::memcpy(&header, p, 4);
          p += 4;
          if (header & kNewId) {
            std::uint64_t id = 0;
            std::memcpy(&id, p, 8);
            p += 8;
            id_ = header & kHasId ? std::optional<std::uint64_t>(id) : std::nullopt;
          }
          std::uint64_t n = header >> 8;
          if (header & kLongSize) {
            std::memcpy(&n, p, 8);
            p += 8;
          }
          const char* text = reinterpret_cast<const char*>(p);
          offset_ = static_cast<std::size_t>(p - c.bytes.get()) + n;
          return ev::DaemonLog{id_, std::string(text, n), static_cast<LogLevel>(header >> 4 & 0xf)};
        }
        ++chunk_;
        offset_ = 0;
      }
      return std::nullopt;
    }

   private:
    friend class LogBatch;
    explicit Reader(const LogBatch& b) : b_(&b) {}
    const LogBatch* b_;
    std::size_t chunk_ = 0, offset_ = 0;
    std::optional<std::uint64_t> id_;
  };
  Reader reader() const { return Reader(*this); }

  // Empty again. The chunks this batch filled stay for the next one, which the senders fill
  // while the loop reads the other: a steady flood of lines keeps reusing the same memory, and
  // when it slows down the chunks it no longer fills go back to the stock (or are freed) at the
  // next clear. A line larger than a chunk had one of its own, which goes.
  void clear() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      Chunk& c = chunks_[i];
      if (c.capacity != kChunkBytes) continue;
      if (c.used == 0) {
        if (stock_) stock_->give(std::move(c));
        continue;
      }
      c.used = 0;
      if (kept != i) chunks_[kept] = std::move(c);
      ++kept;
    }
    chunks_.resize(kept);
    current_ = 0;
    lines_ = 0;
    text_bytes_ = 0;
    last_id_.reset();
  }

  void swap(LogBatch& o) noexcept {
    chunks_.swap(o.chunks_);
    std::swap(current_, o.current_);
    std::swap(lines_, o.lines_);
    std::swap(text_bytes_, o.text_bytes_);
    std::swap(last_id_, o.last_id_);
  }

 private:
  static constexpr std::uint32_t kHasId = 1, kNewId = 2, kLongSize = 4;
  static constexpr std::size_t kShortSize = 0xffffff;
  using Chunk = LogChunk;

  // The chunk the next `need` bytes go into: the current one while it has room, else the
  // next one kept from an earlier batch, else one from the stock, else a new one.
  Chunk& room_for(std::size_t need) {
    if (current_ < chunks_.size() && chunks_[current_].capacity - chunks_[current_].used >= need) [[likely]] {
      return chunks_[current_];
    }
    return next_chunk(need);
  }
  [[gnu::noinline]] Chunk& next_chunk(std::size_t need) {
    if (current_ < chunks_.size() && chunks_[current_].used != 0) ++current_;
    while (current_ < chunks_.size() && chunks_[current_].capacity < need) ++current_;  // kept chunks are empty
    if (current_ < chunks_.size()) return chunks_[current_];
    std::optional<Chunk> c;
    if (stock_ && need <= kChunkBytes) c = stock_->take();
    chunks_.push_back(c ? std::move(*c) : Chunk::allocate(need));
    current_ = chunks_.size() - 1;
    return chunks_.back();
  }

  LogChunkStock* stock_ = nullptr;
  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;
  std::size_t lines_ = 0;
  std::size_t text_bytes_ = 0;
  std::optional<std::uint64_t> last_id_;  // of the last line appended
};

// The text the lines waiting for the loop may hold together, besides the inbox's count: the log
// ring keeps only half of it anyway.
inline constexpr std::size_t kLogLaneBytes = std::size_t{16} << 20;

// The lines queued since the loop last took them; guarded by the inbox's lock (rt::Sender::
// try_send_side and rt::Receiver::take_side run their callbacks under it).
struct LogLane {
  LogChunkStock stock;
  LogBatch pending{&stock};
  // pending's text_bytes, stored under the lock, read by senders without it.
  std::atomic<std::size_t> pending_bytes{0};
};

}  // namespace vyx::supervisor
