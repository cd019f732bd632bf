#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/prefetch.h"
#include "transport/batched_io.h"
#include "transport/error_queue.h"
#include "transport/header.h"
#include "transport/segments.h"

namespace vyx::transport {

namespace {

// Receive buffers come back here when the last reference to a datagram is dropped, on whatever
// thread that happens, and serve later batches: a receive loop whose consumers keep up then
// allocates only the small reference-count record per datagram, never the 8 KiB buffer (whose
// release and reallocation would make the allocator trim and refault the heap at every batch).
// The buffer given out is referenced by the datagram alone, so in-place opening still applies.
//
// The thread that receives (the first to call claim()) keeps the buffers it releases itself in
// a list of its own, taken without the lock: it drops most of a bulk transfer's datagrams once
// their handlers ran, and a lock taken and given back for every datagram, twice, waited each
// time for the stores of the copies just before it. Buffers released on other threads go
// through the lock, as before.
class BufferPool {
 public:
  // Enough for the datagrams of a few batches of coalesced receives (a bulk transfer's batches
  // split into about 400 datagrams on a 1,500-byte path): kept for four batches of 64 only, each
  // such batch deleted and allocated again most of its buffers, and their frees made the
  // allocator consolidate its free lists on the receive thread.
  static constexpr std::size_t kKeep = 16 * BATCH_SIZE;
  // What the shared list keeps of the buffers other threads release.
  static constexpr std::size_t kKeepShared = kKeep / 2;

  BufferPool() { own_.reserve(kKeep); }
  ~BufferPool() {
    for (std::uint8_t* p : free_) delete[] p;
    for (std::uint8_t* p : own_) delete[] p;
  }

  // Makes the calling thread the one whose releases skip the lock, unless one is already.
  void claim() noexcept {
    if (owner_.load(std::memory_order_relaxed) != std::thread::id()) return;
    std::thread::id none;
    owner_.compare_exchange_strong(none, std::this_thread::get_id(), std::memory_order_relaxed);
  }

  static SharedBytes::Block take(const std::shared_ptr<BufferPool>& pool) {
    std::uint8_t* p = nullptr;
    if (pool->owns_this_thread() && !pool->own_.empty()) {
      p = pool->own_.back();
      pool->own_.pop_back();
    } else {
      std::lock_guard lock(pool->mutex_);
      if (!pool->free_.empty()) {
        p = pool->free_.back();
        pool->free_.pop_back();
      }
    }
    if (p == nullptr) p = new std::uint8_t[MAX_DATAGRAM_SIZE];
    return SharedBytes::Block(p, Return{pool});
  }

 private:
  bool owns_this_thread() const noexcept { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  struct Return {
    std::shared_ptr<BufferPool> pool;
    void operator()(std::uint8_t* p) const noexcept {
      BufferPool& b = *pool;
      if (b.owns_this_thread()) {
        if (b.own_.size() < kKeep) {
          b.own_.push_back(p);  // within what the constructor reserved
          return;
        }
      } else {
        std::lock_guard lock(b.mutex_);
        if (b.free_.size() < kKeepShared) {
          b.free_.push_back(p);
          return;
        }
      }
      delete[] p;
    }
  };

  std::atomic<std::thread::id> owner_{};
  // The owner's alone: only the thread in owner_ touches it.
  std::vector<std::uint8_t*> own_;
  std::mutex mutex_;
  std::vector<std::uint8_t*> free_;
};

// A receive that the kernel coalesced from one flow's datagrams is at most this long; a slot
// takes what its pooled buffers cannot hold in an overflow area of its own.
constexpr std::size_t kMaxCoalescedBytes = 65536;
// The most pooled buffers a slot lays out for the segments of one coalesced receive: a bulk
// sender's full packets (some 8 KiB) fill a receive of 64 KiB with eight.
constexpr std::size_t kSlotBuffers = 8;

// The segment size the kernel reports for a coalesced receive, or 0 for a datagram that came
// alone.
std::size_t segment_size(msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  return 0;
}

}  // namespace

struct BatchedTransport::Slots {
  // Room for one control message of an int: the segment size of a send or of a receive.
  struct Control {
    alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };

  // Sends: one scatter entry per datagram, a message per run. Receives: the slot's pooled
  // buffers (see `segment`), then its overflow area when receives may be coalesced.
  std::array<iovec, (kSlotBuffers + 1) * BATCH_SIZE> iov{};
  // Sends fill these with the destination; receives take whatever the socket's family reports, so
  // a socket bound to an IPv6 address sees its real sources rather than a truncated address.
  std::array<sockaddr_in6, BATCH_SIZE> addresses{};
  std::array<mmsghdr, BATCH_SIZE> headers{};
  std::array<Control, BATCH_SIZE> controls{};
  // How many datagrams each message of a send carries.
  std::array<std::size_t, BATCH_SIZE> segments{};
  // Receive buffers, kSlotBuffers a slot; a buffer handed out is replaced before the next call.
  std::array<std::array<SharedBytes::Block, kSlotBuffers>, BATCH_SIZE> buffers{};
  // The segment size of the last coalesced receive when a receive of 64 KiB of such segments
  // fits in kSlotBuffers of them, else 0. While it is set, a slot's pooled buffers are laid out
  // one a segment of that size, so that the datagrams of the next coalesced receives land each
  // in a buffer of its own and are handed on without a copy; otherwise a slot takes one buffer
  // of a whole datagram and what follows in its overflow area, from which the later datagrams
  // of a coalesced receive are copied out.
  std::size_t segment = 0;
  // Slot i's scatter entries start at iov[first[i]]: parts[i] of them, its buffers first.
  std::array<std::size_t, BATCH_SIZE> first{};
  std::array<std::size_t, BATCH_SIZE> parts{};
  // The next buffer for a datagram split from a coalesced receive, taken one ahead.
  SharedBytes::Block spare;
  // How many leading slots must be laid out again before the next receive: those the last one
  // filled (the kernel writes only the messages it fills, and their buffers were handed on).
  // The others stay as they were laid out, for the segment guess and coalescing recorded here.
  // A receive thread with nothing to read tries again and again: each try laid out all 64
  // slots, a microsecond and more a try, for a call that then usually takes one datagram.
  std::size_t stale = BATCH_SIZE;
  std::size_t laid_guess = 0;
  bool laid_coalesces = false;
  bool receives = false;
  // Whether sends hand runs to the kernel in one piece; off for good once the kernel refused.
  bool segments_sends = true;
  // The segment size of the last coalesced receive when it was too small for kSlotBuffers
  // buffers to take 64 KiB of it (a 1,500-byte path's), else 0. While it is set, a slot lays
  // out one pooled buffer of that size, so that the first datagram of a coalesced receive keeps
  // a buffer of its own, and the rest of the receive in its overflow area.
  std::size_t small_segment = 0;
  std::size_t laid_small = 0;
  // Set while the socket delivers coalesced receives; each slot then has an overflow area of
  // kMaxCoalescedBytes. The datagrams that lie wholly in it are handed on as windows onto it
  // (opened out of place, so they need no buffer of their own); the slot takes a fresh area
  // while any of them is still held when it is laid out again.
  bool coalesces = false;
  std::array<SharedBytes::Block, BATCH_SIZE> overflows{};
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();

  // Each header points at its own address and its `count` scatter entries from `first`.
  void link(std::size_t i, socklen_t name_length, std::size_t first, std::size_t count) {
    mmsghdr& h = headers[i];
    std::memset(&h, 0, sizeof h);
    h.msg_hdr.msg_name = &addresses[i];
    h.msg_hdr.msg_namelen = name_length;
    h.msg_hdr.msg_iov = &iov[first];
    h.msg_hdr.msg_iovlen = count;
  }
  void attach_control(std::size_t i) {
    msghdr& m = headers[i].msg_hdr;
    m.msg_control = controls[i].bytes;
    m.msg_controllen = sizeof controls[i].bytes;
  }

  // Lays `datagrams` (at most BATCH_SIZE) out as messages to `destination` and returns how
  // many.
  std::size_t lay_out(const SocketAddress& destination, std::span<const ByteView> datagrams) {
    std::size_t messages = 0;
    for (std::size_t next = 0; next < datagrams.size(); ++messages) {
      const std::size_t n = segments_sends ? segment_run(datagrams.subspan(next)) : 1;
      for (std::size_t k = 0; k < n; ++k) {
        const ByteView d = datagrams[next + k];
        iov[next + k] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      }
      std::memcpy(&addresses[messages], destination.sockaddr_ptr(), destination.sockaddr_len());
      link(messages, destination.sockaddr_len(), next, n);
      segments[messages] = n;
      if (n > 1) {
        static_assert(sizeof(Control) >= sizeof(SegmentControl) && alignof(Control) >= alignof(SegmentControl));
        attach_segment_size(headers[messages].msg_hdr, controls[messages].bytes,
                            static_cast<std::uint16_t>(datagrams[next].size()));
      }
      next += n;
    }
    return messages;
  }

  // Copies bytes [offset, offset + size) of what slot `i` received, across its scatter entries,
  // to `out`.
  void copy_received(std::size_t i, std::size_t offset, std::size_t size, std::uint8_t* out) const {
    for (std::size_t k = first[i]; size > 0 && k < first[i] + parts[i]; ++k) {
      const iovec& part = iov[k];
      if (offset >= part.iov_len) {
        offset -= part.iov_len;
        continue;
      }
      const std::size_t n = std::min(size, part.iov_len - offset);
      std::memcpy(out, static_cast<const std::uint8_t*>(part.iov_base) + offset, n);
      out += n;
      size -= n;
      offset = 0;
    }
  }
};

BatchedTransport::BatchedTransport(int descriptor, bool with_receive_buffers)
    : fd_(descriptor), slots_(std::make_unique<Slots>()) {
  Slots& s = *slots_;
  s.receives = with_receive_buffers;
  int gso_size = 0;
  socklen_t length = sizeof gso_size;
  s.segments_sends = ::getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &gso_size, &length) == 0;
  if (!with_receive_buffers) return;
  for (auto& b : s.buffers) b[0] = BufferPool::take(s.pool);
  const int on = 1;
  if (::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0) {
    s.coalesces = true;
  }
}

BatchedTransport BatchedTransport::create(int descriptor) { return BatchedTransport(descriptor, true); }
BatchedTransport BatchedTransport::new_send_only(int descriptor) { return BatchedTransport(descriptor, false); }
BatchedTransport::BatchedTransport(BatchedTransport&& other) noexcept
    : fd_(other.fd_), slots_(std::move(other.slots_)) {}
BatchedTransport& BatchedTransport::operator=(BatchedTransport&& other) noexcept {
  if (this != &other) {
    stop_coalescing();
    fd_ = other.fd_;
    slots_ = std::move(other.slots_);
  }
  return *this;
}
BatchedTransport::~BatchedTransport() { stop_coalescing(); }
int BatchedTransport::descriptor() const noexcept { return fd_; }
bool BatchedTransport::segments_sends() const noexcept { return slots_ && slots_->segments_sends; }
bool BatchedTransport::coalesces_receives() const noexcept { return slots_ && slots_->coalesces; }

// Another reader of the socket would find receives it cannot split.
void BatchedTransport::stop_coalescing() noexcept {
  if (!slots_ || !slots_->coalesces) return;
  const int off = 0;
  (void)::setsockopt(fd_, SOL_UDP, UDP_GRO, &off, sizeof off);
  slots_->coalesces = false;
}

std::expected<std::vector<Datagram>, IoError> BatchedTransport::recv_batch() {
  if (!slots_->receives) return std::unexpected(IoError::send_only_receive());
  Slots& s = *slots_;
  s.pool->claim();
  // One segment size for every slot of the call: that of the last coalesced receive seen.
  const std::size_t segment_guess = s.coalesces ? s.segment : 0;
  const std::size_t small_segment = s.coalesces && segment_guess == 0 ? s.small_segment : 0;
  const std::size_t guessed = segment_guess == 0 ? 1 : kMaxCoalescedBytes / segment_guess;
  const std::size_t buffer_size =
      segment_guess != 0 ? segment_guess : (small_segment != 0 ? small_segment : MAX_DATAGRAM_SIZE);
  // Where a slot's overflow area begins in what it receives.
  const std::size_t laid = guessed * buffer_size;
  if (segment_guess != s.laid_guess || s.coalesces != s.laid_coalesces || small_segment != s.laid_small) {
    s.stale = BATCH_SIZE;
    s.laid_guess = segment_guess;
    s.laid_coalesces = s.coalesces;
    s.laid_small = small_segment;
  }
  for (std::size_t i = 0; i < s.stale; ++i) {
    auto& buffers = s.buffers[i];
    std::size_t k = i * (kSlotBuffers + 1);
    s.first[i] = k;
    for (std::size_t j = 0; j < guessed; ++j) {
      if (!buffers[j]) buffers[j] = BufferPool::take(s.pool);
      s.iov[k++] = {buffers[j].get(), buffer_size};
    }
    if (s.coalesces && laid < kMaxCoalescedBytes) {
      auto& area = s.overflows[i];
      if (area && area.use_count() == 1) {
        // The last window onto it was let go, maybe on another thread: its reads came first.
        std::atomic_thread_fence(std::memory_order_acquire);
      } else {
        area = std::make_shared_for_overwrite<std::uint8_t[]>(kMaxCoalescedBytes);
      }
      s.iov[k++] = {area.get(), kMaxCoalescedBytes - laid};
    }
    s.parts[i] = k - s.first[i];
    std::memset(&s.addresses[i], 0, sizeof s.addresses[i]);
    s.link(i, sizeof s.addresses[i], s.first[i], s.parts[i]);
    if (s.coalesces) s.attach_control(i);
  }
  s.stale = 0;
  const int n = ::recvmmsg(fd_, s.headers.data(), BATCH_SIZE, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    // An empty socket leaves every message as it was; after any other failure nothing is
    // assumed of them.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::vector<Datagram>{};
    s.stale = BATCH_SIZE;
    return std::unexpected(IoError::os_errno(errno));
  }
  s.stale = static_cast<std::size_t>(n);
  std::vector<Datagram> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) {
    const auto i = static_cast<std::size_t>(r);
    msghdr& m = s.headers[i].msg_hdr;
    const SocketAddress source =
        SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(m.msg_name), m.msg_namelen)
            .value_or(SocketAddress());
    const std::size_t length = s.headers[i].msg_len;
    const std::size_t segment = s.coalesces ? segment_size(m) : 0;
    // A coalesced receive becomes the datagrams it was made of, each holding a pooled buffer of
    // its own (so that it is opened in place) and none 64 KiB: a datagram that begins one of the
    // slot's buffers and ends within it keeps that buffer, any other is copied into a buffer of
    // its own. Longer datagrams than MAX_DATAGRAM_SIZE are truncated, as when they come alone.
    const std::size_t step = segment == 0 ? length : std::min(segment, length);
    std::size_t part_start = 0;
    std::size_t part = 0;
    for (std::size_t offset = 0; offset < length || (offset == 0 && length == 0); offset += step) {
      const std::size_t size = std::min({step, length - offset, MAX_DATAGRAM_SIZE});
      while (part < guessed && part_start + s.iov[s.first[i] + part].iov_len <= offset) {
        part_start += s.iov[s.first[i] + part].iov_len;
        ++part;
      }
      if (part < guessed && part_start == offset && size <= s.iov[s.first[i] + part].iov_len) {
        out.push_back(Datagram{SharedBytes(std::move(s.buffers[i][part]), 0, size), source});
      } else if (s.coalesces && offset >= laid && laid < kMaxCoalescedBytes) {
        out.push_back(Datagram{SharedBytes(s.overflows[i], offset - laid, size), source});
      } else {
        // The buffer after this one is asked for while this one is filled: a pooled buffer was
        // last written where its packet was opened, on another processor.
        if (!s.spare) s.spare = BufferPool::take(s.pool);
        SharedBytes::Block block = std::move(s.spare);
        s.spare = BufferPool::take(s.pool);
        core::prefetch_range_for_write(s.spare.get(), size);
        s.copy_received(i, offset, size, block.get());
        out.push_back(Datagram{SharedBytes(std::move(block), 0, size), source});
      }
      if (length == 0) break;
    }
    if (segment != 0) {
      const bool fits = segment <= MAX_DATAGRAM_SIZE && kMaxCoalescedBytes / segment <= kSlotBuffers;
      s.segment = fits ? segment : 0;
      s.small_segment = !fits && segment <= MAX_DATAGRAM_SIZE ? segment : 0;
    }
  }
  return out;
}

std::expected<std::size_t, IoError> BatchedTransport::send_batch(const SocketAddress& destination,
                                                                 std::span<const ByteView> datagrams) {
  if (!destination.is_v4() && !destination.is_v6()) return std::unexpected(IoError::os_errno(EAFNOSUPPORT));
  Slots& s = *slots_;
  // Sends lay their messages out over the receive slots' headers and scatter entries.
  s.stale = BATCH_SIZE;
  std::size_t total = 0;
  while (total < datagrams.size()) {
    const std::size_t chunk = std::min(BATCH_SIZE, datagrams.size() - total);
    std::size_t sent = 0;
    // Set while the datagrams of a run the kernel would not segment go out one by one: if they
    // are refused too, it was they that the kernel refused, not the offload.
    bool retrying_unsegmented = false;
    // On a socket that asked for error reports, a send may fail only because one was pending
    // (error_queue.h), and the reader's drain sets the socket's error again for each report
    // still queued: made again, up to kPendingReportRetries times in a row, before the failure counts.
    int pending_retries = 0;
    while (sent < chunk) {
      const std::size_t messages = s.lay_out(destination, datagrams.subspan(total + sent, chunk - sent));
      const int r = ::sendmmsg(fd_, s.headers.data(), static_cast<unsigned>(messages), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        if (may_be_pending_report(e) && ++pending_retries <= kPendingReportRetries) continue;
        if (s.segments[0] > 1 && refuses_segmentation(e)) {
          s.segments_sends = false;
          retrying_unsegmented = e == EINVAL;
          continue;
        }
        if (retrying_unsegmented) s.segments_sends = true;
        // Datagrams already handed to the kernel must be counted, or the caller would send
        // them a second time: only a call that sent nothing at all is a failure.
        if (sent == 0 && total == 0) return std::unexpected(IoError::os_errno(e));
        break;
      }
      if (r == 0) break;
      retrying_unsegmented = false;
      pending_retries = 0;
      for (int m = 0; m < r; ++m) sent += s.segments[static_cast<std::size_t>(m)];
    }
    total += sent;
    if (sent < chunk) break;
  }
  return total;
}

}  // namespace vyx::transport
