#include "storage/rezaz/file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <span>

#include "core/clock.h"
#include "core/endian.h"
#include "core/rt/notify.h"
#include "core/rt/per_process.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/time.h"
#include "storage/rezaz/internal/append_queue.h"
#include "storage/rezaz/internal/disk_segment.h"
#include "storage/rezaz/internal/tail_buffer.h"

namespace vyx::rezaz {

namespace fs = std::filesystem;
using detail::DiskSegment;
using File = DiskSegment::File;

namespace detail {

// One tail, as the file sees it. At most `capacity` events wait in its buffer: the Lagged or
// Closed that ends a full subscription goes in behind them.
struct TailWatcher {
  TailSender tx;
  std::size_t capacity;
  std::uint64_t from_seq;
  // Events pushed to it.
  std::uint64_t pushed = 0;

  std::uint64_t queued() const noexcept { return pushed - tx->taken.load(std::memory_order_acquire); }
};

// The retained payload bytes in append order. The buffer is growable while nobody else holds
// it and frozen while events handed out share it; `ensure_mut` copies it only in that case.
// Dropped bytes at its front stay until they outweigh a quarter of what is retained: a log that
// a byte cap trims at each append then copies a few times what it takes in, not its whole
// retained tail at every trim.
class HeapSegment {
 public:
  explicit HeapSegment(std::size_t reserve) : buf_(std::make_shared<Bytes>()) { buf_->reserve(reserve); }
  HeapSegment(Bytes bytes) : buf_(std::make_shared<Bytes>(std::move(bytes))) {}

  std::size_t size() const noexcept { return buf_->size() - start_; }
  std::uint64_t base_offset() const noexcept { return base_offset_; }
  void set_base_offset(std::uint64_t b) noexcept { base_offset_ = b; }

  // The buffer that appends go to the end of.
  Bytes& ensure_mut() {
    if (buf_.use_count() != 1) {
      buf_ = std::make_shared<Bytes>(buf_->begin() + static_cast<std::ptrdiff_t>(start_), buf_->end());
      start_ = 0;
    } else {
      // Readers that shared the buffer released it on other threads.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *buf_;
  }

  void evict_prefix_to(std::uint64_t new_base) {
    if (new_base <= base_offset_) return;
    const std::uint64_t drop = std::min<std::uint64_t>(size(), new_base - base_offset_);
    start_ += static_cast<std::size_t>(drop);
    base_offset_ += drop;
    const std::size_t kept = size();
    if (start_ <= kept / 4) return;
    if (buf_.use_count() == 1 && kept >= buf_->capacity() / 4) {
      std::atomic_thread_fence(std::memory_order_acquire);
      buf_->erase(buf_->begin(), buf_->begin() + static_cast<std::ptrdiff_t>(start_));
    } else {
      // Shared with readers, or far larger than what it still holds: a buffer of its own size.
      buf_ = std::make_shared<Bytes>(buf_->begin() + static_cast<std::ptrdiff_t>(start_), buf_->end());
    }
    start_ = 0;
  }

  // The payload of a non-inline entry as a shared slice, or nothing when it is not retained.
  std::optional<Payload> slice(std::uint64_t offset, std::uint32_t len) const {
    if (offset < base_offset_) return std::nullopt;
    const std::uint64_t pos = offset - base_offset_;
    if (pos + len > size()) return std::nullopt;
    return Payload(std::shared_ptr<const Bytes>(buf_), start_ + static_cast<std::size_t>(pos), len);
  }

 private:
  std::shared_ptr<Bytes> buf_;
  std::size_t start_ = 0;  // bytes at the front of buf_ that were dropped
  std::uint64_t base_offset_ = 0;
};

// Values kept in order whose oldest go in runs. Those dropped stay at the front of the storage
// until they outnumber a quarter of what is kept: dropping a few at a time costs about their
// own number, not a move of everything kept.
template <class T>
class Retained {
 public:
  Retained() = default;
  Retained(std::vector<T> values) : v_(std::move(values)) {}

  std::size_t size() const noexcept { return v_.size() - start_; }
  bool empty() const noexcept { return size() == 0; }
  const T* data() const noexcept { return v_.data() + start_; }
  T* data() noexcept { return v_.data() + start_; }
  const T& operator[](std::size_t i) const noexcept { return v_[start_ + i]; }
  const T& front() const noexcept { return v_[start_]; }
  operator std::span<const T>() const noexcept { return {data(), size()}; }
  std::vector<T> to_vector() const { return std::vector<T>(data(), data() + size()); }

  void push_back(const T& value) { v_.push_back(value); }
  template <class It>
  void append(It first, It last) {
    v_.insert(v_.end(), first, last);
  }
  void append(std::size_t count, const T& value) { v_.insert(v_.end(), count, value); }
  void reserve(std::size_t n) { v_.reserve(start_ + n); }
  void assign(std::size_t count, const T& value) {
    v_.assign(count, value);
    start_ = 0;
  }
  void clear() noexcept {
    v_.clear();
    start_ = 0;
  }
  void drop_front(std::size_t n) {
    start_ += std::min(n, size());
    if (start_ <= size() / 4) return;
    v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    if (v_.capacity() / 4 > v_.size()) v_.shrink_to_fit();
  }

 private:
  std::vector<T> v_;
  std::size_t start_ = 0;  // values at the front of v_ that were dropped
};

// One append and its outcome, from the moment its caller hands it over until it is written.
struct PendingAppend : QueueNode {
  PendingAppend(ByteView p, std::uint32_t c, std::uint64_t t) : payload(p), checksum(c), now(t) {}
  const ByteView payload;
  const std::uint32_t checksum;
  const std::uint64_t now;
  RezazResult<std::uint64_t> result{0};
  bool published = false;
};

// The buffers of a group of appends written together, kept for the next group.
struct GroupBuffers {
  Bytes dat, idx, ts;
  std::vector<RezazEntry> entries;
};

// Whether a file takes local appends (RezazFile::set_local_appends, end_local_appends).
enum class LocalAppends : std::uint8_t {
  kOpen,       // taken
  kNotLeader,  // refused: this node does not lead the channel now
  kEnded,      // refused for good: the channel's replication ended with its node
};

struct FileInner {
  FileInner(RezazFileConfig c, std::string ch, HeapSegment heap)
      : config(std::move(c)), channel(std::move(ch)), heap(std::move(heap)) {}
  ~FileInner() { stop_flush_task(); }

  // Ends the flush task at its current wait (it is not waited for).
  void stop_flush_task() {
    if (flush_task) flush_task->stop();
  }

  const RezazFileConfig config;
  const std::string channel;
  std::atomic<std::uint64_t> next_seq{0};
  mutable std::mutex mu;
  // Guarded by mu.
  HeapSegment heap;
  Retained<RezazEntry> entries;
  Retained<std::uint64_t> timestamps;
  // What the byte retention limit weighs of the retained entries (retention_weight of each).
  std::uint64_t weight = 0;
  std::vector<TailWatcher> watchers;
  // Where the payloads of single appends are copied for tails, one after another: one
  // allocation for many events (freed by whichever tail lets go of the last of them), not one
  // each, whose frees from the tails' threads would queue on the allocator's lock behind the
  // writer's next allocation.
  std::shared_ptr<Bytes> tail_slab;
  std::size_t tail_slab_used = 0;
  std::shared_ptr<DiskSegment> disk;
  // A persistent file's single appends, written together when they come at once.
  AppendQueue<PendingAppend> appends;
  // Guarded by mu.
  GroupBuffers group;
  // The flush task's group, when the policy asks for one.
  std::optional<rt::TaskGroup> flush_task;
  // Set once by close, before close takes mu: a write made under mu checks it there, so that
  // no append is written after close has flushed the files and given up their hold.
  std::atomic<bool> closed{false};
  // The openings not given up yet (release_opening); guarded by OpenFiles::mu. A file with none
  // left is never handed to a new opener.
  std::size_t openings = 1;
  // A persistent file's opener lock of its directory in OpenFiles: held while an opener joins
  // the file and while its last opening closes it.
  std::shared_ptr<std::mutex> opening;
  // Whether append and the batches take local appends, and why not.
  std::atomic<LocalAppends> local_appends{LocalAppends::kOpen};
  // While open, taken until this steady-clock instant (nanoseconds since its epoch).
  std::atomic<std::int64_t> local_appends_until{std::numeric_limits<std::int64_t>::max()};
  std::atomic<std::uint64_t> entry_limit{UINT64_MAX};
  // Readers see only the events below it (set_read_limit). Guarded by mu.
  std::uint64_t read_limit = kNoReadLimit;
  // Set by withdraw_from: the seq from which events are withdrawn for good, and the error that
  // ends a tail handed or asking for them.
  std::optional<std::pair<std::uint64_t, RezazError>> withdrawn;
};

}  // namespace detail

using detail::FileInner;
using detail::PendingAppend;
using detail::TailWatcher;
using detail::LocalAppends;

namespace {

// Why a local append is refused now, if it is.
std::optional<RezazError> local_refusal(const FileInner& f) {
  switch (f.local_appends.load(std::memory_order_acquire)) {
    case LocalAppends::kOpen: {
      const std::int64_t until = f.local_appends_until.load(std::memory_order_acquire);
      if (until == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch()).count();
      if (now < until) return std::nullopt;
      return RezazError::not_leader();
    }
    case LocalAppends::kNotLeader: return RezazError::not_leader();
    case LocalAppends::kEnded: return RezazError::replication_ended();
  }
  return RezazError::not_leader();
}

// Declared before a writer takes the file's lock, and begun under it when the file has tails:
// the tasks its events wake are then woken once the lock is released, all together, as one
// burst through the runtime's inbox (a wake-up each, made at once from a thread that is not a
// worker, signals an idle worker each time, and the tails would take it in turns to sleep and
// be woken). Nothing changes for a file without tails.
struct TailWakes {
  void begin() {
    if (gathered) return;
    bursts.emplace();
    gathered.emplace();
  }
  // Ended in this order: the wakes are made while the thread still counts as waking in bursts.
  std::optional<rt::WakesInBursts> bursts;
  std::optional<rt::GatheredWakes> gathered;
};

// What an event weighs against retention_max_bytes: its record and its payload.
std::uint64_t retention_weight(const RezazEntry& e) noexcept { return 20 + (e.is_inline() ? 0 : e.len); }

std::uint64_t retention_weight(std::span<const RezazEntry> entries) noexcept {
  std::uint64_t total = 0;
  for (const auto& e : entries) total += retention_weight(e);
  return total;
}

Payload inline_payload(const RezazEntry& e) {
  Bytes b(8);
  core::store_le(b.data(), e.offset);
  core::store_le(b.data() + 4, e.len);
  return Payload(std::move(b));
}

// The event of a retained entry, or nothing when its payload was evicted or is corrupt.
std::optional<RezazEvent> materialize(const RezazEntry& e, const detail::HeapSegment& heap) {
  std::optional<Payload> p;
  if (e.is_inline()) {
    p = inline_payload(e);
  } else {
    p = heap.slice(e.offset, e.len);
  }
  if (!p || payload_checksum(p->view()) != e.checksum()) return std::nullopt;
  return RezazEvent(e, std::move(*p));
}

// Offers `ev` to every interested watcher without waiting; full or abandoned ones leave.
void notify_watchers(std::vector<TailWatcher>& watchers, const RezazEvent& ev) {
  std::erase_if(watchers, [&](TailWatcher& w) {
    if (w.from_seq > ev.seq()) return false;
    if (w.queued() >= w.capacity) {
      (void)w.tx->push(std::unexpected(RezazError::lagged()));
      return true;
    }
    if (!w.tx->push(ev)) return true;
    ++w.pushed;
    return false;
  });
}

std::size_t lower_index(std::span<const RezazEntry> entries, std::uint64_t seq) {
  return static_cast<std::size_t>(
      std::lower_bound(entries.begin(), entries.end(), seq,
                       [](const RezazEntry& e, std::uint64_t s) { return e.seq < s; }) -
      entries.begin());
}

std::uint64_t heap_room(std::size_t heap_len) {
  return heap_len > kMaxHeapBytes ? 0 : kMaxHeapBytes - heap_len;
}

rt::awaitable<void> flush_loop(std::shared_ptr<DiskSegment> seg, rt::StopSignal stop,
                               std::chrono::nanoseconds interval) {
  while (!stop.stop_requested()) {
    if (interval.count() > 0) {
      (void)co_await stop.until_stopped(rt::timeout(interval, seg->sync_notify().notified()));
    } else {
      (void)co_await stop.until_stopped(seg->sync_notify().notified());
    }
    if (stop.stop_requested()) break;
    (void)seg->sync();
  }
}

// The interval of the flush task the policy asks for, or nothing when it asks for none.
std::optional<std::chrono::nanoseconds> flush_task_interval(const FsyncPolicy& p) {
  using K = FsyncPolicy::Kind;
  switch (p.kind) {
    case K::Never:
      return std::nullopt;
    case K::EveryN:
      return std::chrono::nanoseconds{0};
    case K::Interval:
      if (p.interval.count() <= 0) return std::nullopt;
      return p.interval;
    case K::IntervalOrBytes:
      if (p.interval.count() > 0) return p.interval;
      if (p.max_bytes != 0) return std::chrono::nanoseconds{0};
      return std::nullopt;
  }
  return std::nullopt;
}

// Writes `dat`, `idx` and `ts` for one append or batch; on failure cuts back what was written
// and reports Io. Requires the file's mutex.
RezazResult<void> write_disk(DiskSegment& disk, ByteView dat, ByteView idx, ByteView ts) {
  if (disk.poisoned()) return std::unexpected(RezazError::io(std::string(kPoisonedSegmentText)));
  const std::uint64_t dat0 = disk.length(File::Dat), idx0 = disk.length(File::Idx),
                      ts0 = disk.length(File::Ts);
  if (!dat.empty()) {
    if (auto r = disk.append(File::Dat, dat); !r) {
      disk.rollback_truncate(File::Dat, dat0);
      return r;
    }
  }
  if (auto r = disk.append(File::Idx, idx); !r) {
    disk.rollback_truncate(File::Idx, idx0);
    disk.rollback_truncate(File::Dat, dat0);
    return r;
  }
  if (auto r = disk.append(File::Ts, ts); !r) {
    disk.rollback_truncate(File::Ts, ts0);
    disk.rollback_truncate(File::Idx, idx0);
    disk.rollback_truncate(File::Dat, dat0);
    return r;
  }
  disk.account(idx.size() / detail::layout::kIdxRecordSize, dat.size() + idx.size() + ts.size());
  return {};
}

}  // namespace

// ---- TailReceiver

TailReceiver::TailReceiver(std::shared_ptr<detail::TailBuffer> buf) : buf_(std::move(buf)) {}

TailReceiver::TailReceiver(TailReceiver&& o) noexcept
    : buf_(std::move(o.buf_)), ready_(std::move(o.ready_)), next_(std::exchange(o.next_, 0)),
      ended_(std::exchange(o.ended_, false)) {}

TailReceiver& TailReceiver::operator=(TailReceiver&& o) noexcept {
  if (this != &o) {
    leave();
    buf_ = std::move(o.buf_);
    ready_ = std::move(o.ready_);
    next_ = std::exchange(o.next_, 0);
    ended_ = std::exchange(o.ended_, false);
  }
  return *this;
}

TailReceiver::~TailReceiver() { leave(); }

void TailReceiver::leave() noexcept {
  if (buf_) buf_->leave();
  buf_.reset();
  ready_.clear();
  next_ = 0;
}

std::optional<TailReceiver::Item> TailReceiver::next_ready() {
  if (next_ == ready_.size()) return std::nullopt;
  Item item = std::move(ready_[next_++]);
  if (next_ == ready_.size()) {
    // Emptied for the next swap with the buffer; a backlog's worth of room is not kept.
    ready_.clear();
    next_ = 0;
    if (ready_.capacity() > 4096) std::vector<Item>().swap(ready_);
  }
  if (item) buf_->taken.store(buf_->taken.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return item;
}

rt::awaitable<std::optional<TailReceiver::Item>> TailReceiver::recv() {
  using Taken = detail::TailBuffer::Taken;
  for (;;) {
    if (auto item = next_ready()) co_return item;
    if (ended_ || !buf_) co_return std::nullopt;
    const Taken t = buf_->take(ready_, detail::TailBuffer::Waiter::Task);
    if (t == Taken::Ended) ended_ = true;
    if (t == Taken::Empty) co_await buf_->notified();
  }
}

std::optional<TailReceiver::Item> TailReceiver::blocking_recv() {
  if (auto item = next_ready()) return item;
  if (ended_ || !buf_) return std::nullopt;
  if (buf_->wait_blocking(ready_) == detail::TailBuffer::Taken::Ended) {
    ended_ = true;
    return std::nullopt;
  }
  return next_ready();
}

std::expected<TailReceiver::Item, rt::Error> TailReceiver::try_recv() {
  using Taken = detail::TailBuffer::Taken;
  if (auto item = next_ready()) return std::move(*item);
  if (ended_ || !buf_) return std::unexpected(rt::Error::Closed);
  const Taken t = buf_->take(ready_, detail::TailBuffer::Waiter::None);
  if (t == Taken::Ended) {
    ended_ = true;
    return std::unexpected(rt::Error::Closed);
  }
  if (t == Taken::Empty) return std::unexpected(rt::Error::Empty);
  return std::move(*next_ready());
}

// ---- RezazFile

RezazFile RezazFile::create(std::string channel, RezazFileConfig config) {
  const auto reserve = static_cast<std::size_t>(std::min(config.heap_capacity_hint, kMaxHeapCapacityHint));
  return RezazFile(std::make_shared<FileInner>(std::move(config), std::move(channel),
                                               detail::HeapSegment(reserve)));
}

namespace {

// The open persistent files of this process, by the hold of their channel directory (one per
// directory, whatever path or link reached it). A second opener of a directory whose file is
// open, through another manager or a link, gets that file, as the openers of one manager do:
// two files over one directory would give their appends the same seqs, and the log would fail
// its next open ("damaged log: ... seq 1 does not follow seq 1"). `opening` lets one opener of
// a directory at a time read it. A child made by fork() starts with none, as it does with holds.
struct OpenFiles {
  struct Entry {
    std::shared_ptr<std::mutex> opening = std::make_shared<std::mutex>();
    std::weak_ptr<FileInner> file;
  };
  std::mutex mu;
  std::map<const void*, Entry> by_hold;  // guarded by mu
  // Stale entries are swept once the map has doubled since the last sweep, so that a process
  // holding many logs open (a blob store's chunk logs) pays no scan per open. Guarded by mu.
  std::size_t sweep_at = 64;
};

OpenFiles& open_files() {
  static rt::PerProcess<OpenFiles> per_process;
  return per_process.get();
}

// Opens the file over a directory DiskSegment::hold made.
RezazResult<std::shared_ptr<FileInner>> open_held(DiskSegment::Held held, std::string channel, RezazFileConfig config) {
  const FsyncPolicy& p = config.fsync_policy;
  const std::uint64_t every_n = p.kind == FsyncPolicy::Kind::EveryN ? std::max<std::uint64_t>(p.n, 1) : 0;
  const std::uint64_t max_bytes = p.kind == FsyncPolicy::Kind::IntervalOrBytes ? p.max_bytes : 0;
  const auto interval = flush_task_interval(p);
  std::optional<rt::Handle> runtime;
  if (interval) {
    runtime = rt::Runtime::current();
    if (!runtime) {
      return std::unexpected(RezazError::io("a persistent file with a flush policy must be opened inside the runtime"));
    }
  }
  auto opened = DiskSegment::open_held(std::move(held), every_n, max_bytes, config.discard_damaged);
  if (!opened) return std::unexpected(opened.error());
  if (!config.reserve_space) opened->segment->stop_reserving();
  auto& restored = opened->restored;
  auto inner = std::make_shared<FileInner>(std::move(config), std::move(channel),
                                           detail::HeapSegment(std::move(restored.dat)));
  inner->next_seq.store(restored.entries.empty() ? 0 : restored.entries.back().seq + 1);
  if (restored.timestamps && restored.timestamps->size() == restored.entries.size()) {
    inner->timestamps = std::move(*restored.timestamps);
  } else {
    inner->timestamps.assign(restored.entries.size(), core::unix_ns());
  }
  inner->weight = retention_weight(restored.entries);
  inner->entries = std::move(restored.entries);
  inner->disk = std::move(opened->segment);
  if (interval) {
    inner->flush_task.emplace(*runtime);
    inner->flush_task->spawn(flush_loop(inner->disk, inner->flush_task->signal(), *interval));
  }
  return inner;
}

}  // namespace

RezazResult<RezazFile> RezazFile::open_persistent(const fs::path& dir, std::string channel,
                                                  RezazFileConfig config) {
  auto held = DiskSegment::hold(dir, channel);
  if (!held) return std::unexpected(held.error());
  const void* key = held->hold.get();
  OpenFiles& files = open_files();
  std::shared_ptr<std::mutex> opening;
  {
    std::lock_guard lock(files.mu);
    // A copy of `opening` is taken only under mu: an entry whose file is gone and whose mutex
    // nobody waits on is stale.
    if (files.by_hold.size() >= files.sweep_at) {
      std::erase_if(files.by_hold,
                    [](const auto& e) { return e.second.file.expired() && e.second.opening.use_count() == 1; });
      files.sweep_at = std::max<std::size_t>(64, 2 * files.by_hold.size());
    }
    opening = files.by_hold[key].opening;
  }
  std::lock_guard one_opener(*opening);
  {
    std::lock_guard lock(files.mu);
    auto open = files.by_hold[key].file.lock();
    if (open && open->openings > 0 && !open->closed.load(std::memory_order_acquire)) {
      ++open->openings;
      return RezazFile(std::move(open));
    }
  }
  auto inner = open_held(std::move(*held), std::move(channel), std::move(config));
  if (!inner) return std::unexpected(inner.error());
  (*inner)->opening = opening;
  std::lock_guard lock(files.mu);
  files.by_hold[key].file = *inner;
  return RezazFile(std::move(*inner));
}

namespace {

constexpr std::size_t kTailSlabBytes = 16 * 1024;
// Larger payloads get a buffer each: a tail holding on to one event keeps little else alive.
constexpr std::size_t kTailSlabLargest = 512;

// A copy of `payload` for the tails to share. Requires the file's mutex.
Payload tail_payload(FileInner& f, ByteView payload) {
  if (payload.size() > kTailSlabLargest) return Payload(Bytes(payload.begin(), payload.end()));
  if (!f.tail_slab || kTailSlabBytes - f.tail_slab_used < payload.size()) {
    // Each byte of a slab is written once, before the event holding it is handed out, and a
    // tail reads only the bytes of its events.
    f.tail_slab = std::make_shared<Bytes>(kTailSlabBytes);
    f.tail_slab_used = 0;
  }
  const std::size_t at = f.tail_slab_used;
  std::copy(payload.begin(), payload.end(), f.tail_slab->begin() + static_cast<std::ptrdiff_t>(at));
  f.tail_slab_used += payload.size();
  return Payload(std::shared_ptr<const Bytes>(f.tail_slab), at, payload.size());
}

// Makes the event of `entry` visible: in memory, to readers and to tails. Requires the file's
// mutex, and the event's bytes on disk already for a persistent file.
void publish(FileInner& f, const RezazEntry& entry, ByteView payload, std::uint64_t now) {
  f.next_seq.store(entry.seq + 1, std::memory_order_release);
  Bytes& heap = f.heap.ensure_mut();
  heap.insert(heap.end(), payload.begin(), payload.end());
  f.entries.push_back(entry);
  f.weight += retention_weight(entry);
  f.timestamps.push_back(now);
  if (!f.watchers.empty()) {
    notify_watchers(f.watchers, RezazEvent(entry, tail_payload(f, payload)));
    if (f.watchers.empty()) f.tail_slab.reset();
  }
}

// The checks of an append that a file's state decides, with `pending` payload bytes taken
// by the appends before it in the same group: the entry it gets, or why it is refused.
RezazResult<RezazEntry> place(const FileInner& f, std::uint64_t seq, std::uint64_t pending, const PendingAppend& a) {
  // An append that passed the first check while close ran (one queued, or waiting for mu).
  if (f.closed.load(std::memory_order_acquire)) return std::unexpected(RezazError::closed());
  const std::uint64_t h = f.heap.size() + pending;
  if (h + a.payload.size() > kMaxHeapBytes) {
    return std::unexpected(RezazError::payload_too_large(a.payload.size(), heap_room(h)));
  }
  const std::uint64_t start = f.heap.base_offset() + h;
  if (start > UINT32_MAX) return std::unexpected(RezazError::segment_offset_overflow(start));
  return RezazEntry{.seq = seq,
                    .offset = static_cast<std::uint32_t>(start),
                    .len = static_cast<std::uint32_t>(a.payload.size()),
                    .flags = a.checksum};
}

// One append on its own. Requires the file's mutex.
RezazResult<std::uint64_t> append_one(FileInner& f, const PendingAppend& a) {
  auto entry = place(f, f.next_seq.load(std::memory_order_relaxed), 0, a);
  if (!entry) return std::unexpected(entry.error());
  if (f.disk) {
    std::uint8_t idx[detail::layout::kIdxRecordSize];
    std::uint8_t ts[detail::layout::kTsRecordSize];
    // The disk offset is the position in the generation's dat file, which is where the heap
    // ends (a persistent heap always starts at the generation's first byte).
    detail::encode_entry(*entry, idx);
    core::store_le(ts, a.now);
    if (auto r = write_disk(*f.disk, a.payload, idx, ts); !r) return std::unexpected(r.error());
  }
  publish(f, *entry, a.payload, a.now);
  return entry->seq;
}

// Appends that queued together, in their order, with one write per file: each gets the result
// it would have had alone after the ones before it. A failed write fails every append it
// carried, with the error it would have given any one of them, and leaves the files as they
// were. Requires the file's mutex.
void append_group(FileInner& f, std::span<PendingAppend* const> group) noexcept {
  auto& g = f.group;
  std::size_t accepted = 0;
  try {
    g.dat.clear();
    g.idx.clear();
    g.ts.clear();
    g.entries.clear();
    const std::uint64_t first = f.next_seq.load(std::memory_order_relaxed);
    for (PendingAppend* a : group) {
      auto entry = place(f, first + g.entries.size(), g.dat.size(), *a);
      if (!entry) {
        a->result = std::unexpected(entry.error());
        continue;
      }
      g.dat.insert(g.dat.end(), a->payload.begin(), a->payload.end());
      const std::size_t i = g.idx.size();
      g.idx.resize(i + detail::layout::kIdxRecordSize);
      detail::encode_entry(*entry, g.idx.data() + i);
      const std::size_t t = g.ts.size();
      g.ts.resize(t + detail::layout::kTsRecordSize);
      core::store_le(g.ts.data() + t, a->now);
      g.entries.push_back(*entry);
      a->result = entry->seq;
    }
    if (g.entries.empty()) return;
    // Room first, so that publishing the written events allocates nothing but tails' copies.
    f.entries.reserve(f.entries.size() + g.entries.size());
    f.timestamps.reserve(f.timestamps.size() + g.entries.size());
    Bytes& heap = f.heap.ensure_mut();
    heap.reserve(heap.size() + g.dat.size());
    if (auto r = write_disk(*f.disk, g.dat, g.idx, g.ts); !r) {
      for (PendingAppend* a : group) {
        if (a->result) a->result = std::unexpected(r.error());
      }
      return;
    }
    for (PendingAppend* a : group) {
      if (!a->result) continue;
      publish(f, g.entries[accepted++], a->payload, a->now);
      a->published = true;
    }
  } catch (const std::bad_alloc&) {
    for (PendingAppend* a : group) {
      if (a->result && !a->published) a->result = std::unexpected(RezazError::io("out of memory"));
    }
  }
  // A large payload's buffer is not kept.
  if (g.dat.capacity() > (std::size_t{1} << 20)) Bytes().swap(g.dat);
}

}  // namespace

RezazResult<std::uint64_t> RezazFile::append(ByteView payload) const {
  FileInner& f = *inner_;
  if (f.closed.load(std::memory_order_acquire)) return std::unexpected(RezazError::closed());
  if (auto refused = local_refusal(f)) return std::unexpected(std::move(*refused));
  if (const std::uint64_t limit = f.entry_limit.load(std::memory_order_relaxed); payload.size() > limit) {
    return std::unexpected(RezazError::entry_too_large(payload.size(), limit));
  }
  if (payload.size() > kMaxHeapBytes) {
    // Refused before it is read for its checksum: that pass alone took seconds.
    std::lock_guard lock(f.mu);
    return std::unexpected(RezazError::payload_too_large(payload.size(), heap_room(f.heap.size())));
  }
  PendingAppend a(payload, payload_checksum(payload), core::unix_ns());
  if (!f.disk) {
    TailWakes wakes;
    std::lock_guard lock(f.mu);
    if (!f.watchers.empty()) wakes.begin();
    return append_one(f, a);
  }
  f.appends.run(
      a,
      [&f](PendingAppend& one) {
        TailWakes wakes;
        std::lock_guard lock(f.mu);
        if (!f.watchers.empty()) wakes.begin();
        one.result = append_one(f, one);
      },
      [&f](std::span<PendingAppend* const> group) {
        TailWakes wakes;
        std::lock_guard lock(f.mu);
        if (!f.watchers.empty()) wakes.begin();
        append_group(f, group);
      });
  return std::move(a.result);
}

namespace {

RezazResult<std::optional<std::uint64_t>> append_batch_impl(FileInner& f, std::optional<std::uint64_t> expected,
                                                            std::span<const Payload> payloads) {
  if (f.closed.load(std::memory_order_acquire)) return std::unexpected(RezazError::closed());
  if (payloads.empty()) return std::optional<std::uint64_t>{};
  TailWakes wakes;
  std::lock_guard lock(f.mu);
  if (f.closed.load(std::memory_order_acquire)) return std::unexpected(RezazError::closed());
  if (!f.watchers.empty()) wakes.begin();
  const std::uint64_t now = core::unix_ns();
  const std::uint64_t first = f.next_seq.load(std::memory_order_relaxed);
  if (expected && *expected != first) return std::unexpected(RezazError::seq_mismatch(*expected, first));
  std::uint64_t total = 0;
  for (const auto& p : payloads) total += p.size();
  const std::size_t h = f.heap.size();
  if (h + total > kMaxHeapBytes) return std::unexpected(RezazError::payload_too_large(total, heap_room(h)));
  const std::uint64_t end = f.heap.base_offset() + h + total;
  if (end > UINT32_MAX) return std::unexpected(RezazError::segment_offset_overflow(end));

  std::vector<RezazEntry> entries;
  entries.reserve(payloads.size());
  std::uint64_t pos = f.heap.base_offset() + h;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    entries.push_back({.seq = first + i,
                       .offset = static_cast<std::uint32_t>(pos),
                       .len = static_cast<std::uint32_t>(payloads[i].size()),
                       .flags = payload_checksum(payloads[i].view())});
    pos += payloads[i].size();
  }
  if (f.disk) {
    Bytes dat;
    dat.reserve(total);
    for (const auto& p : payloads) dat.insert(dat.end(), p.view().begin(), p.view().end());
    Bytes idx(entries.size() * detail::layout::kIdxRecordSize);
    Bytes ts(entries.size() * detail::layout::kTsRecordSize);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      detail::encode_entry(entries[i], idx.data() + i * detail::layout::kIdxRecordSize);
      core::store_le(ts.data() + i * detail::layout::kTsRecordSize, now);
    }
    if (auto r = write_disk(*f.disk, dat, idx, ts); !r) return std::unexpected(r.error());
  }
  f.next_seq.store(first + payloads.size(), std::memory_order_release);
  Bytes& heap = f.heap.ensure_mut();
  for (const auto& p : payloads) heap.insert(heap.end(), p.view().begin(), p.view().end());
  f.entries.append(entries.begin(), entries.end());
  f.weight += retention_weight(entries);
  f.timestamps.append(entries.size(), now);
  if (!f.watchers.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i) notify_watchers(f.watchers, RezazEvent(entries[i], payloads[i]));
  }
  return std::optional<std::uint64_t>{first};
}

std::optional<RezazError> over_entry_limit(const FileInner& f, std::span<const Payload> payloads) {
  const std::uint64_t limit = f.entry_limit.load(std::memory_order_relaxed);
  for (const auto& p : payloads) {
    if (p.size() > limit) return RezazError::entry_too_large(p.size(), limit);
  }
  return std::nullopt;
}

}  // namespace

RezazResult<std::optional<std::uint64_t>> RezazFile::append_batch(std::span<const Payload> payloads) const {
  if (!inner_->closed.load(std::memory_order_acquire)) {
    if (auto refused = local_refusal(*inner_)) return std::unexpected(std::move(*refused));
  }
  if (auto over = over_entry_limit(*inner_, payloads)) return std::unexpected(std::move(*over));
  return append_batch_impl(*inner_, std::nullopt, payloads);
}

RezazResult<std::optional<std::uint64_t>> RezazFile::append_batch_if_next_seq(
    std::uint64_t expected, std::span<const Payload> payloads) const {
  if (!inner_->closed.load(std::memory_order_acquire)) {
    if (auto refused = local_refusal(*inner_)) return std::unexpected(std::move(*refused));
  }
  if (auto over = over_entry_limit(*inner_, payloads)) return std::unexpected(std::move(*over));
  return append_batch_impl(*inner_, expected, payloads);
}

RezazResult<std::optional<std::uint64_t>> RezazFile::append_replicated(std::uint64_t expected,
                                                                       std::span<const Payload> payloads) const {
  return append_batch_impl(*inner_, expected, payloads);
}

void RezazFile::set_local_appends(bool allowed) const noexcept {
  // An end is for good: a role change that comes after it (the runtime leaving Leader as it
  // stops) leaves it in place.
  const LocalAppends to = allowed ? LocalAppends::kOpen : LocalAppends::kNotLeader;
  if (allowed) inner_->local_appends_until.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_release);
  LocalAppends now = inner_->local_appends.load(std::memory_order_acquire);
  do {
    if (now == LocalAppends::kEnded) return;
  } while (!inner_->local_appends.compare_exchange_weak(now, to, std::memory_order_acq_rel, std::memory_order_acquire));
}

void RezazFile::allow_local_appends_until(std::chrono::steady_clock::time_point until) const noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  inner_->local_appends_until.store(std::min<std::int64_t>(ns, std::numeric_limits<std::int64_t>::max() - 1),
                                    std::memory_order_release);
  LocalAppends now = inner_->local_appends.load(std::memory_order_acquire);
  do {
    if (now == LocalAppends::kEnded) return;
  } while (!inner_->local_appends.compare_exchange_weak(now, LocalAppends::kOpen, std::memory_order_acq_rel,
                                                        std::memory_order_acquire));
}

void RezazFile::end_local_appends() const noexcept {
  inner_->local_appends.store(LocalAppends::kEnded, std::memory_order_release);
}

bool RezazFile::local_appends_allowed() const noexcept {
  return !local_refusal(*inner_);
}

void RezazFile::set_entry_limit(std::uint64_t max_payload) const noexcept {
  inner_->entry_limit.store(max_payload, std::memory_order_relaxed);
}

void RezazFile::set_read_limit(std::uint64_t seq) const {
  FileInner& f = *inner_;
  TailWakes wakes;
  std::lock_guard lock(f.mu);
  if (!f.watchers.empty()) wakes.begin();
  const std::uint64_t old = f.read_limit;
  f.read_limit = seq;
  const std::uint64_t next = f.next_seq.load(std::memory_order_relaxed);
  if (seq < old) {
    // Every tail has had what it asked for below the old limit: it must not get it again.
    for (auto& w : f.watchers) w.from_seq = std::max(w.from_seq, std::min(old, next));
    return;
  }
  if (f.watchers.empty()) return;
  const std::size_t hi = lower_index(f.entries, std::min(seq, next));
  for (std::size_t i = lower_index(f.entries, old); i < hi; ++i) {
    if (auto ev = materialize(f.entries[i], f.heap)) notify_watchers(f.watchers, *ev);
  }
}

void RezazFile::withdraw_from(std::uint64_t seq, const RezazError& why) const {
  set_read_limit(seq);
  FileInner& f = *inner_;
  std::lock_guard lock(f.mu);
  f.withdrawn.emplace(seq, why);
  // A tail's from_seq is raised past what it was handed whenever the limit is lowered, so one
  // above `seq` was handed (or asked for) withdrawn events.
  std::erase_if(f.watchers, [&](TailWatcher& w) {
    if (w.from_seq <= seq) return false;
    (void)w.tx->push(std::unexpected(why));
    return true;
  });
}

std::uint64_t RezazFile::read_limit() const {
  std::lock_guard lock(inner_->mu);
  return inner_->read_limit;
}

std::uint64_t RezazFile::first_retained_seq() const {
  std::lock_guard lock(inner_->mu);
  return inner_->entries.empty() ? 0 : inner_->entries.front().seq;
}

std::vector<RezazEvent> RezazFile::read_batch(std::uint64_t since, std::uint64_t max_bytes) const {
  constexpr std::uint64_t kRecordHead = 12;
  std::vector<RezazEvent> out;
  FileInner& f = *inner_;
  std::lock_guard lock(f.mu);
  const std::size_t lo = lower_index(f.entries, since);
  const std::size_t hi = lower_index(f.entries, std::min(f.next_seq.load(std::memory_order_relaxed), f.read_limit));
  std::uint64_t total = 0;
  std::size_t end = lo;
  for (std::size_t i = lo; i < hi; ++i) {
    const auto& e = f.entries[i];
    const std::uint64_t size = kRecordHead + (e.is_inline() ? 8 : e.len);
    if (i > lo && total + size > max_bytes) break;
    total += size;
    end = i + 1;
  }
  out.reserve(end - lo);
  for (std::size_t i = lo; i < end; ++i) {
    if (auto ev = materialize(f.entries[i], f.heap)) out.push_back(std::move(*ev));
  }
  return out;
}

namespace {

std::vector<RezazEvent> read_events(FileInner& f, std::uint64_t start, std::uint64_t end, bool limited) {
  std::vector<RezazEvent> out;
  std::lock_guard lock(f.mu);
  if (limited) end = std::min(end, f.read_limit);
  if (start >= end) return out;
  const std::size_t lo = lower_index(f.entries, start), hi = lower_index(f.entries, end);
  out.reserve(hi - lo);
  for (std::size_t i = lo; i < hi; ++i) {
    if (auto ev = materialize(f.entries[i], f.heap)) out.push_back(std::move(*ev));
  }
  return out;
}

}  // namespace

std::vector<RezazEvent> RezazFile::read_range(std::uint64_t start, std::uint64_t end) const {
  return read_events(*inner_, start, end, true);
}

std::vector<RezazEvent> RezazFile::read_held(std::uint64_t start, std::uint64_t end) const {
  return read_events(*inner_, start, end, false);
}

namespace {

// The payload of the oldest entry below the read limit (and of event `seq`, when given).
std::optional<Payload> oldest_payload(FileInner& f, std::optional<std::uint64_t> seq) {
  std::lock_guard lock(f.mu);
  if (f.entries.empty() || f.entries.front().seq >= f.read_limit) return std::nullopt;
  const RezazEntry& e = f.entries.front();
  if (seq && e.seq != *seq) return std::nullopt;
  if (e.is_inline()) return inline_payload(e);
  return f.heap.slice(e.offset, e.len);
}

}  // namespace

std::optional<Payload> RezazFile::first_payload_unchecked() const { return oldest_payload(*inner_, std::nullopt); }

std::optional<Payload> RezazFile::first_payload_unchecked(std::uint64_t seq) const {
  return oldest_payload(*inner_, seq);
}

TailReceiver RezazFile::tail(std::uint64_t from_seq) const {
  FileInner& f = *inner_;
  const std::size_t cap = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(f.config.tail_buffer_size, 1, (std::uint64_t{1} << 61) - 2));
  auto buf = std::make_shared<detail::TailBuffer>();
  detail::TailSender tx(buf);
  TailReceiver out(std::move(buf));
  std::lock_guard lock(f.mu);
  if (f.closed.load(std::memory_order_acquire)) {
    (void)tx->push(std::unexpected(RezazError::closed()));
    return out;
  }
  if (f.withdrawn && from_seq > f.withdrawn->first) {
    (void)tx->push(std::unexpected(f.withdrawn->second));
    return out;
  }
  std::size_t lo = f.entries.size();
  const std::size_t visible = lower_index(f.entries, f.read_limit);
  if (!f.entries.empty()) {
    lo = std::min(lower_index(f.entries, from_seq), visible);
    if (from_seq < f.entries.front().seq || visible - lo > cap) {
      (void)tx->push(std::unexpected(RezazError::lagged()));
      return out;
    }
  } else if (from_seq < f.next_seq.load(std::memory_order_relaxed)) {
    (void)tx->push(std::unexpected(RezazError::lagged()));
    return out;
  }
  std::uint64_t pushed = 0;
  for (std::size_t i = lo; i < visible; ++i) {
    if (auto ev = materialize(f.entries[i], f.heap)) {
      if (tx->push(std::move(*ev))) ++pushed;
    }
  }
  f.watchers.push_back(TailWatcher{std::move(tx), cap, from_seq, pushed});
  return out;
}

std::uint64_t RezazFile::next_seq() const {
  std::lock_guard lock(inner_->mu);
  return inner_->next_seq.load(std::memory_order_relaxed);
}

std::size_t RezazFile::len() const {
  std::lock_guard lock(inner_->mu);
  return inner_->entries.size();
}

std::uint64_t RezazFile::held_bytes() const {
  std::lock_guard lock(inner_->mu);
  return inner_->heap.size();
}

RezazResult<void> RezazFile::skip_to(std::uint64_t seq) const {
  FileInner& f = *inner_;
  if (f.closed.load(std::memory_order_acquire)) return std::unexpected(RezazError::closed());
  if (f.disk) return std::unexpected(RezazError::channel("skip_to not supported on persistent files in v1"));
  std::lock_guard lock(f.mu);
  if (f.next_seq.load(std::memory_order_relaxed) >= seq) return {};
  f.entries.clear();
  f.timestamps.clear();
  f.weight = 0;
  f.heap.evict_prefix_to(f.heap.base_offset() + f.heap.size());
  f.next_seq.store(seq, std::memory_order_release);
  return {};
}

RezazResult<void> RezazFile::sync() const {
  if (!inner_->disk) return {};
  return inner_->disk->sync();
}

RezazResult<void> RezazFile::close() const {
  FileInner& f = *inner_;
  if (f.closed.exchange(true, std::memory_order_acq_rel)) return {};
  std::vector<TailWatcher> watchers;
  {
    std::lock_guard lock(f.mu);
    watchers.swap(f.watchers);
    for (auto& w : watchers) (void)w.tx->push(std::unexpected(RezazError::closed()));
  }
  watchers.clear();
  f.stop_flush_task();
  if (!f.disk) return {};
  auto synced = f.disk->sync();
  f.disk->trim();
  f.disk->release_hold();
  return synced;
}

RezazResult<void> RezazFile::release_opening() const {
  FileInner& f = *inner_;
  // No opener joins the file between its last opening going and its close.
  std::unique_lock<std::mutex> one_opener;
  if (f.opening) one_opener = std::unique_lock(*f.opening);
  {
    std::lock_guard lock(open_files().mu);
    if (f.openings == 0 || --f.openings > 0) return {};
  }
  return close();
}

namespace {

// Drops the first `cut` retained entries (all of them when `cut` is the count), from memory and,
// for a persistent file, by compacting the disk into a new generation first: a failed
// compaction changes nothing. Requires f.mu.
RezazResult<void> drop_prefix_locked(FileInner& f, std::size_t cut) {
  const std::size_t n = f.entries.size();
  if (cut == 0) return {};
  std::uint64_t new_base = f.heap.base_offset() + f.heap.size();
  for (std::size_t i = cut; i < n; ++i) {
    if (!f.entries[i].is_inline()) {
      new_base = f.entries[i].offset;
      break;
    }
  }
  const std::span<const RezazEntry> kept(f.entries.data() + cut, n - cut);
  const std::span<const std::uint64_t> kept_ts(f.timestamps.data() + cut, n - cut);
  const std::uint64_t dropped = retention_weight(std::span<const RezazEntry>(f.entries.data(), cut));
  if (!f.disk) {
    // The offsets of the events kept stay what they were.
    f.weight -= std::min(f.weight, dropped);
    f.entries.drop_front(cut);
    f.timestamps.drop_front(cut);
    f.heap.evict_prefix_to(new_base);
    return {};
  }
  if (auto compacted = f.disk->compact_to(kept, kept_ts, new_base); !compacted) return compacted;
  std::vector<RezazEntry> entries(kept.begin(), kept.end());
  std::vector<std::uint64_t> ts(kept_ts.begin(), kept_ts.end());
  for (auto& e : entries) {
    if (!e.is_inline()) e.offset = e.offset < new_base ? 0 : static_cast<std::uint32_t>(e.offset - new_base);
  }
  f.weight -= std::min(f.weight, dropped);
  f.entries = std::move(entries);
  f.timestamps = std::move(ts);
  f.heap.evict_prefix_to(new_base);
  f.heap.set_base_offset(0);
  return {};
}

}  // namespace

void RezazFile::sweep_retention() const {
  FileInner& f = *inner_;
  const RezazFileConfig& c = f.config;
  if (!c.retention_max_events && !c.retention_max_bytes && !c.retention_max_age_ns) return;
  const std::uint64_t now = core::unix_ns();
  std::lock_guard lock(f.mu);
  const std::size_t n = f.entries.size();
  std::size_t cut = 0;
  if (c.retention_max_events && n > *c.retention_max_events) {
    cut = static_cast<std::size_t>(n - *c.retention_max_events);
  }
  if (c.retention_max_bytes) {
    // The newest events whose weight fits the limit stay: the oldest go while it is passed.
    std::uint64_t total = f.weight;
    std::size_t over = 0;
    while (over < n && total > *c.retention_max_bytes) total -= std::min(total, retention_weight(f.entries[over++]));
    cut = std::max(cut, over);
  }
  if (c.retention_max_age_ns) {
    // Only the old head of the log goes: the walk stops at the first event stamped between
    // the cutoff and now, so one stamp that reads old after younger ones (a record of zeros
    // a crash left in `ts`, a flipped bit) never takes those with it. A stamp later than now
    // (a clock set back, or damage) neither stops the walk nor is a reason to cut.
    const std::uint64_t cutoff = now < *c.retention_max_age_ns ? 0 : now - *c.retention_max_age_ns;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t t = f.timestamps[i];
      if (t < cutoff) {
        cut = std::max(cut, i + 1);
      } else if (t <= now) {
        break;
      }
    }
  }
  (void)drop_prefix_locked(f, cut);  // a failed sweep is tried again by the next one
}

RezazResult<void> RezazFile::drop_before(std::uint64_t seq) const {
  FileInner& f = *inner_;
  if (f.closed.load(std::memory_order_acquire)) return std::unexpected(RezazError::closed());
  std::lock_guard lock(f.mu);
  return drop_prefix_locked(f, lower_index(f.entries, seq));
}

bool RezazFile::is_closed() const noexcept { return inner_->closed.load(std::memory_order_acquire); }
bool RezazFile::is_persistent() const noexcept { return inner_->disk != nullptr; }
const std::string& RezazFile::channel() const noexcept { return inner_->channel; }
const RezazFileConfig& RezazFile::config() const noexcept { return inner_->config; }

std::vector<std::uint64_t> RezazFile::timestamps() const {
  std::lock_guard lock(inner_->mu);
  return inner_->timestamps.to_vector();
}

std::uint32_t RezazFile::live_generation() const noexcept {
  return inner_->disk ? inner_->disk->live_gen() : 0;
}

void detail::FileTestAccess::hold_appends(const RezazFile& f) { f.inner_->appends.hold_for_test(); }
std::size_t detail::FileTestAccess::queued_appends(const RezazFile& f) { return f.inner_->appends.queued_for_test(); }
void detail::FileTestAccess::release_appends(const RezazFile& f) { f.inner_->appends.release_for_test(); }

}  // namespace vyx::rezaz
