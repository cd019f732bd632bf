#include <sys/uio.h>

#include <cerrno>
#include <mutex>
#include <cstring>

#include "transport/batched_io.h"
#include "transport/header.h"

namespace vyx::transport {

namespace {

// Receive buffers come back here when the last reference to a datagram is dropped, on whatever
// thread that happens, and serve later batches: a receive loop whose consumers keep up then
// allocates only the small reference-count record per datagram, never the 8 KiB buffer (whose
// release and reallocation would make the allocator trim and refault the heap at every batch).
// The buffer given out is referenced by the datagram alone, so in-place opening still applies.
class BufferPool {
 public:
  static constexpr std::size_t kKeep = 4 * BATCH_SIZE;

  ~BufferPool() {
    for (std::uint8_t* p : free_) delete[] p;
  }

  static SharedBytes::Block take(const std::shared_ptr<BufferPool>& pool) {
    std::uint8_t* p = nullptr;
    {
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
  struct Return {
    std::shared_ptr<BufferPool> pool;
    void operator()(std::uint8_t* p) const noexcept {
      {
        std::lock_guard lock(pool->mutex_);
        if (pool->free_.size() < kKeep) {
          pool->free_.push_back(p);
          return;
        }
      }
      delete[] p;
    }
  };

  std::mutex mutex_;
  std::vector<std::uint8_t*> free_;
};

}  // namespace

struct BatchedTransport::Slots {
  std::array<iovec, BATCH_SIZE> iov{};
  // Sends fill these as IPv4 addresses; receives take whatever the socket's family reports, so
  // a socket bound to an IPv6 address sees its real sources rather than a truncated address.
  std::array<sockaddr_in6, BATCH_SIZE> addresses{};
  std::array<mmsghdr, BATCH_SIZE> headers{};
  // Receive buffers; a slot whose buffer was handed out gets another before the next call.
  std::array<SharedBytes::Block, BATCH_SIZE> buffers{};
  bool receives = false;
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();

  // Each header points at its own address and its own single scatter entry.
  void link(std::size_t i, socklen_t name_length) {
    mmsghdr& h = headers[i];
    std::memset(&h, 0, sizeof h);
    h.msg_hdr.msg_name = &addresses[i];
    h.msg_hdr.msg_namelen = name_length;
    h.msg_hdr.msg_iov = &iov[i];
    h.msg_hdr.msg_iovlen = 1;
  }
};

BatchedTransport::BatchedTransport(int descriptor, bool with_receive_buffers)
    : fd_(descriptor), slots_(std::make_unique<Slots>()) {
  slots_->receives = with_receive_buffers;
  if (with_receive_buffers) {
    for (auto& b : slots_->buffers) b = BufferPool::take(slots_->pool);
  }
}

BatchedTransport BatchedTransport::create(int descriptor) { return BatchedTransport(descriptor, true); }
BatchedTransport BatchedTransport::new_send_only(int descriptor) { return BatchedTransport(descriptor, false); }
BatchedTransport::BatchedTransport(BatchedTransport&&) noexcept = default;
BatchedTransport& BatchedTransport::operator=(BatchedTransport&&) noexcept = default;
BatchedTransport::~BatchedTransport() = default;
int BatchedTransport::descriptor() const noexcept { return fd_; }

std::expected<std::vector<Datagram>, IoError> BatchedTransport::recv_batch() {
  if (!slots_->receives) return std::unexpected(IoError::send_only_receive());
  Slots& s = *slots_;
  for (std::size_t i = 0; i < BATCH_SIZE; ++i) {
    if (!s.buffers[i]) s.buffers[i] = BufferPool::take(s.pool);
    s.iov[i] = {s.buffers[i].get(), MAX_DATAGRAM_SIZE};
    std::memset(&s.addresses[i], 0, sizeof s.addresses[i]);
    s.link(i, sizeof s.addresses[i]);
  }
  const int n = ::recvmmsg(fd_, s.headers.data(), BATCH_SIZE, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::vector<Datagram>{};
    return std::unexpected(IoError::os_errno(errno));
  }
  std::vector<Datagram> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Datagram d;
    d.bytes = SharedBytes(std::move(s.buffers[i]), 0, s.headers[i].msg_len);
    const msghdr& m = s.headers[i].msg_hdr;
    d.source = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(m.msg_name), m.msg_namelen)
                   .value_or(SocketAddress());
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<std::size_t, IoError> BatchedTransport::send_batch(const SocketAddress& destination,
                                                                 std::span<const ByteView> datagrams) {
  if (!destination.is_v4()) return std::unexpected(IoError::ipv6_unsupported());
  Slots& s = *slots_;
  std::size_t total = 0;
  while (total < datagrams.size()) {
    const std::size_t chunk = std::min(BATCH_SIZE, datagrams.size() - total);
    for (std::size_t i = 0; i < chunk; ++i) {
      const ByteView d = datagrams[total + i];
      s.iov[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      std::memcpy(&s.addresses[i], &destination.as_v4(), sizeof(sockaddr_in));
      s.link(i, sizeof(sockaddr_in));
    }
    std::size_t sent = 0;
    while (sent < chunk) {
      const int r = ::sendmmsg(fd_, s.headers.data() + sent, static_cast<unsigned>(chunk - sent), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Datagrams already handed to the kernel must be counted, or the caller would send
        // them a second time: only a call that sent nothing at all is a failure.
        if (sent == 0 && total == 0) return std::unexpected(IoError::os_errno(errno));
        break;
      }
      if (r == 0) break;
      sent += static_cast<std::size_t>(r);
    }
    total += sent;
    if (sent < chunk) break;
  }
  return total;
}

}  // namespace vyx::transport
