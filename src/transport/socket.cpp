#include "transport/socket.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "transport/header.h"
#include "transport/segments.h"

namespace vyx::transport {

namespace asio = boost::asio;

struct VyxSocket::Impl {
  Impl(asio::any_io_executor ex) : socket(std::move(ex)) {}
  // Whether runs go to the kernel as segmented messages; off for good once it refused one.
  std::atomic<bool> segments{true};
  ~Impl() {
    if (socket.is_open()) {
      boost::system::error_code ec;
      socket.close(ec);
    } else if (poisoned_fd >= 0) {
      ::close(poisoned_fd);
    } else if (fd >= 0 && !closed.load()) {
      ::close(fd);  // never needed a wait, so never handed to the reactor
    }
  }

  // The descriptor is in the reactor only while a wait needs it. Left there, every datagram
  // that arrives wakes the worker in the reactor's wait, although the batched receive thread
  // is the one that reads it. Both require `mutex`.
  boost::system::error_code register_locked() {
    boost::system::error_code ec;
    if (!socket.is_open()) socket.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    if (!ec) ++waits;
    return ec;
  }
  void wait_ended_locked() {
    if (--waits != 0 || closed.load() || !socket.is_open()) return;
    boost::system::error_code ec;
    (void)socket.release(ec);  // no wait is in flight, so none is cancelled
  }

  // Registers a wait for readiness unless the socket was closed; the lock keeps registration
  // and close() from touching the socket object at the same moment.
  asio::awaitable<boost::system::error_code> wait(asio::socket_base::wait_type type) {
    boost::system::error_code ec;
    bool issued = false;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, type, &issued](auto handler) {
          std::lock_guard lock(mutex);
          boost::system::error_code failed = make_error_code(asio::error::bad_descriptor);
          if (!closed.load()) failed = register_locked();
          if (closed.load() || failed) {
            auto ex = asio::get_associated_executor(handler, socket.get_executor());
            asio::post(ex, [h = std::move(handler), failed]() mutable { std::move(h)(failed); });
            return;
          }
          issued = true;
          socket.async_wait(type, std::move(handler));
        },
        token);
    if (issued) {
      std::lock_guard lock(mutex);
      wait_ended_locked();
    }
    co_return ec;
  }

  asio::ip::udp::socket socket;
  SocketAddress local;
  int fd = -1;
  bool v6 = false;
  std::size_t waits = 0;  // waits registered and not yet ended
  int poisoned_fd = -1;
  std::atomic<bool> closed{false};
  // Whether the socket asked for error reports, and whether a sender met one since the queue
  // was last read.
  std::atomic<bool> reports{false};
  std::atomic<bool> reports_pending{false};
  std::mutex mutex;
  std::shared_ptr<const UnreachableSink> sink;  // requires `mutex`
  std::shared_ptr<const TooBigSink> too_big;    // requires `mutex`

  // Whether a call that failed with `e` is to be made again: the failure may have been a
  // report pending on the socket, which the failed call took off (it did nothing else).
  bool retry_after(int e, int& tries) noexcept {
    if (!reports.load(std::memory_order_relaxed) || !may_be_pending_report(e)) return false;
    reports_pending.store(true, std::memory_order_relaxed);
    return ++tries <= kPendingReportRetries;
  }
};

namespace {

IoError last_os_error() { return IoError::os_errno(errno); }

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

std::expected<VyxSocket, IoError> VyxSocket::with_config(asio::any_io_executor executor,
                                                         const SocketAddress& bind_address,
                                                         std::size_t receive_buffer_bytes,
                                                         std::size_t send_buffer_bytes) {
  const int family = bind_address.is_v6() ? AF_INET6 : AF_INET;
  if (!bind_address.is_v4() && !bind_address.is_v6()) {
    return std::unexpected(IoError::os_errno(EAFNOSUPPORT));
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(last_os_error());
  auto fail = [fd](int e) {
    ::close(fd);
    return std::unexpected(IoError::os_errno(e));
  };
  const int rcv = static_cast<int>(std::min<std::size_t>(receive_buffer_bytes, INT32_MAX));
  const int snd = static_cast<int>(std::min<std::size_t>(send_buffer_bytes, INT32_MAX));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return fail(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return fail(errno);
  // No SO_REUSEADDR, on any port: on Linux two UDP sockets that both set it may bind one
  // address and then split its datagrams, so a second node on a port already in use would
  // start and quietly take half of the first one's traffic. A UDP port is free again as soon as
  // its socket closes, so a restarted node rebinds without it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  if (::bind(fd, bind_address.sockaddr_ptr(), bind_address.sockaddr_len()) != 0) return fail(errno);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(errno);
  auto impl = std::make_shared<Impl>(std::move(executor));
  impl->fd = fd;
  impl->v6 = family == AF_INET6;
  impl->local = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(SocketAddress());
  return VyxSocket(std::move(impl));
}

const SocketAddress& VyxSocket::local_address() const noexcept { return impl_->local; }
int VyxSocket::native_handle() const noexcept { return impl_->fd; }
bool VyxSocket::is_closed() const noexcept { return impl_->closed.load(); }

std::expected<std::size_t, IoError> VyxSocket::try_send_to(ByteView datagram, const SocketAddress& destination) const {
  if (impl_->closed.load()) return std::unexpected(IoError::os_errno(EBADF));
  int tries = 0;
  for (;;) {
    const ssize_t n = ::sendto(impl_->fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               destination.sockaddr_ptr(), destination.sockaddr_len());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || impl_->retry_after(errno, tries)) continue;
    return std::unexpected(last_os_error());
  }
}

std::size_t VyxSocket::try_send_each(ByteView datagram, std::span<const SocketAddress> destinations) const {
  constexpr std::size_t kChunk = 32;
  std::array<mmsghdr, kChunk> headers{};
  iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  std::size_t sent = 0;
  std::size_t next = 0;
  int tries = 0;  // of the send to destinations[next]
  while (next < destinations.size() && !impl_->closed.load()) {
    const std::size_t n = std::min(kChunk, destinations.size() - next);
    for (std::size_t i = 0; i < n; ++i) {
      msghdr& h = headers[i].msg_hdr;
      h = {};
      h.msg_name = const_cast<sockaddr*>(destinations[next + i].sockaddr_ptr());
      h.msg_namelen = destinations[next + i].sockaddr_len();
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(impl_->fd, headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      next += static_cast<std::size_t>(r);
      tries = 0;
    } else if (r == 0 || (errno != EINTR && !impl_->retry_after(errno, tries))) {
      ++next;  // the send to the first of them failed: skipped, as a lone send's failure would be
      tries = 0;
    }
  }
  return sent;
}


std::size_t VyxSocket::try_send_run(std::span<const ByteView> datagrams, const SocketAddress& destination) const {
  // An IPv6 socket reaches IPv4 peers too, at mapped addresses; an IPv4 one only those.
  if (!(impl_->v6 ? destination.is_v6() || destination.is_v4() : destination.is_v4())) return 0;
  constexpr std::size_t kMessages = 16;
  std::array<mmsghdr, kMessages> headers{};
  std::array<SegmentControl, kMessages> controls{};
  std::array<std::size_t, kMessages> counts{};
  std::array<iovec, kMessages * kMaxSegments> iov{};
  std::size_t sent = 0;
  bool unsegmented_retry = false;
  int tries = 0;
  while (sent < datagrams.size() && !impl_->closed.load()) {
    const bool segments = impl_->segments.load(std::memory_order_relaxed);
    std::size_t messages = 0;
    std::size_t laid = 0;
    for (std::size_t at = sent; at < datagrams.size() && messages < kMessages; ++messages) {
      const std::size_t n = segments ? segment_run(datagrams.subspan(at)) : 1;
      for (std::size_t k = 0; k < n; ++k) {
        iov[laid + k] = {const_cast<std::uint8_t*>(datagrams[at + k].data()), datagrams[at + k].size()};
      }
      msghdr& h = headers[messages].msg_hdr;
      h = {};
      h.msg_name = const_cast<sockaddr*>(destination.sockaddr_ptr());
      h.msg_namelen = destination.sockaddr_len();
      h.msg_iov = &iov[laid];
      h.msg_iovlen = n;
      if (n > 1) attach_segment_size(h, controls[messages].bytes, static_cast<std::uint16_t>(datagrams[at].size()));
      counts[messages] = n;
      laid += n;
      at += n;
    }
    const int r = ::sendmmsg(impl_->fd, headers.data(), static_cast<unsigned>(messages), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || impl_->retry_after(errno, tries))) continue;
    if (r <= 0) {
      // A segmented message refused: the same datagrams one by one tell whether it was the
      // offload (they go: it stays off) or the datagrams (they fail too: left to the caller).
      if (r < 0 && counts[0] > 1 && refuses_segmentation(errno) && !unsegmented_retry) {
        impl_->segments.store(false, std::memory_order_relaxed);
        unsegmented_retry = true;
        continue;
      }
      if (unsegmented_retry) impl_->segments.store(true, std::memory_order_relaxed);
      break;
    }
    unsegmented_retry = false;
    for (int m = 0; m < r; ++m) sent += counts[static_cast<std::size_t>(m)];
    if (static_cast<std::size_t>(r) < messages) break;
  }
  return sent;
}

asio::awaitable<std::expected<std::size_t, IoError>> VyxSocket::send_to(ByteView datagram,
                                                                        const SocketAddress& destination) const {
  auto impl = impl_;
  for (;;) {
    auto sent = try_send_to(datagram, destination);
    if (sent || !would_block(sent.error().code.value())) co_return sent;
    if (auto ec = co_await impl->wait(asio::socket_base::wait_write)) {
      co_return std::unexpected(IoError::os(std::error_code(ec.value(), std::system_category())));
    }
  }
}

asio::awaitable<std::expected<Datagram, IoError>> VyxSocket::recv_from() const {
  auto impl = impl_;
  SharedBytes::Block block = std::make_shared_for_overwrite<std::uint8_t[]>(MAX_DATAGRAM_SIZE);
  for (;;) {
    if (impl->closed.load()) co_return std::unexpected(IoError::os_errno(EBADF));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(impl->fd, block.get(), MAX_DATAGRAM_SIZE, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      Datagram d;
      d.bytes = SharedBytes(std::move(block), 0, static_cast<std::size_t>(n));
      d.source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(SocketAddress());
      co_return d;
    }
    if (errno == EINTR) continue;
    if (!would_block(errno)) {
      // A pending report fails one receive alone: the queue is read, and the receive goes on.
      const int e = errno;
      int tries = 0;
      if (impl->retry_after(e, tries) && drain_error_reports() > 0) continue;
      co_return std::unexpected(IoError::os_errno(e));
    }
    // A socket whose queue holds reports polls readable (in error) until it is read.
    if (impl->reports.load(std::memory_order_relaxed)) (void)drain_error_reports();
    if (auto ec = co_await impl->wait(asio::socket_base::wait_read)) {
      co_return std::unexpected(IoError::os(std::error_code(ec.value(), std::system_category())));
    }
  }
}

bool VyxSocket::enable_error_reports(UnreachableSink sink) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->sink = std::make_shared<const UnreachableSink>(std::move(sink));
  }
  if (!ask_for_error_reports(impl_->fd, impl_->v6)) return false;
  impl_->reports.store(true, std::memory_order_release);
  return true;
}

void VyxSocket::on_too_big(TooBigSink sink) {
  std::lock_guard lock(impl_->mutex);
  impl_->too_big = std::make_shared<const TooBigSink>(std::move(sink));
}

std::size_t VyxSocket::drain_error_reports() const {
  if (!impl_->reports.load(std::memory_order_acquire) || impl_->closed.load()) return 0;
  std::shared_ptr<const UnreachableSink> sink;
  std::shared_ptr<const TooBigSink> too_big;
  {
    std::lock_guard lock(impl_->mutex);
    sink = impl_->sink;
    too_big = impl_->too_big;
  }
  impl_->reports_pending.store(false, std::memory_order_relaxed);
  static const UnreachableSink kNone;
  return drain_error_queue(impl_->fd, sink ? *sink : kNone, 64, too_big.get());
}

bool VyxSocket::error_reports_pending() const noexcept {
  return impl_->reports_pending.load(std::memory_order_relaxed);
}

void VyxSocket::close() noexcept {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed.exchange(true)) return;
  // release() cancels the waits in flight and leaves the reactor; the descriptor stays ours.
  // A socket that never waited is not in the reactor.
  boost::system::error_code ec;
  const int fd = impl_->socket.is_open() ? impl_->socket.release(ec) : impl_->fd;
  if (ec) {
    impl_->socket.close(ec);
    return;
  }
  impl_->poisoned_fd = fd;
  // Wakes a batched receive thread waiting for the socket to become readable (replacing the
  // descriptor below would not): it then finds the descriptor gone and ends.
  ::shutdown(fd, SHUT_RDWR);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    // Atomically replaces the socket under the same number: users of the number now get
    // ENOTSOCK, and the number cannot be handed to a new socket while we hold it.
    ::dup3(null_fd, fd, O_CLOEXEC);
    ::close(null_fd);
  }
}

}  // namespace vyx::transport
