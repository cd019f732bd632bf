#include <netinet/ip.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "core/rt/channel.h"
#include "core/rt/spin.h"
#include "transport/batched_io.h"
#include "transport/error_queue.h"

namespace vyx::transport {

namespace {

using Batch = std::vector<Datagram>;
using namespace std::chrono_literals;

constexpr std::size_t kChannelBatches = 64;
constexpr int kTunedBufferBytes = 64 * 1024 * 1024;
constexpr int kBusyPollMicros = 50;
constexpr auto kMaxBackoff = 100ms;
// After a datagram the thread looks for the next one without sleeping for this long, when it
// has a spinning place: an answer (a credit grant, a reply) usually follows within it, and a
// sleeping thread costs each of them a wake-up. Past it the thread sleeps until the socket is
// readable. Beacons that the intake finished (an idle mesh's only traffic) start no such wait:
// nothing follows them, and a star's hub sends each of its peers one for every other peer.
constexpr auto kSpinAfterTraffic = 50us;
// The same while a reply is awaited: a peer answers once its handler is done, often more than
// kSpinAfterTraffic after the last datagram that came (the answer before, when the caller's
// next request went out at once; a handler that checks a signature takes some 35 µs), and the
// caller's thread asleep by then costs the answer a wake-up. Bounded, for a handler that takes
// long. Read as the intake ends a batch and again whenever the socket is found empty, since a
// request sent after the last batch awaits its reply too.
constexpr auto kSpinWhileReplyAwaited = 300us;

// Best effort: a refused buffer size skips the later settings, the last two are independent.
// A process allowed to (CAP_NET_ADMIN) takes its buffers past the system's cap (rmem_max is
// often 4 MiB or less: fewer bytes than a peer's windows of bulk replies put in flight, which
// the kernel then drops); any other gets what the cap allows.
void tune(int fd) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kTunedBufferBytes, sizeof kTunedBufferBytes) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kTunedBufferBytes, sizeof kTunedBufferBytes) != 0) {
    return;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kTunedBufferBytes, sizeof kTunedBufferBytes) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kTunedBufferBytes, sizeof kTunedBufferBytes) != 0) {
    return;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_BUSY_POLL, &kBusyPollMicros, sizeof kBusyPollMicros);
  const int pmtu = IP_PMTUDISC_DO;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
}

// The thread's stop flag and the descriptor that wakes it from its wait: the event counter is
// raised once, at stop, and never drained, so every later wait returns at once.
struct Control {
  std::atomic<bool> stop{false};
  std::atomic<bool> running{true};
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~Control() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void request_stop() noexcept {
    stop.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
  bool stopping() const noexcept { return stop.load(std::memory_order_acquire); }

  // Sleeps until the socket has a datagram (or is shut down or gone), a stop is requested, or
  // `limit` passed (negative: no limit). Without an event descriptor it falls back to waiting
  // at most 1 ms, so that a stop is still noticed. True when the socket polled in error: its
  // error queue holds reports, and it polls so until they are read.
  bool wait(int socket_fd, int limit_ms) const noexcept {
    pollfd fds[2];
    nfds_t n = 0;
    if (socket_fd >= 0) fds[n++] = {socket_fd, POLLIN, 0};
    if (wake_fd >= 0) {
      fds[n++] = {wake_fd, POLLIN, 0};
    } else {
      limit_ms = limit_ms < 0 ? 1 : std::min(limit_ms, 1);
    }
    const int ready = ::poll(fds, n, limit_ms);
    return ready > 0 && socket_fd >= 0 && (fds[0].revents & POLLERR) != 0;
  }
};

void receive_loop(VyxSocket socket, rt::Sender<Batch> tx, std::shared_ptr<Control> control,
                  BatchedPacketReceiver::Intake intake, BatchedPacketReceiver::Idle on_idle) {
  ::pthread_setname_np(::pthread_self(), "vyx-batch-recv");
  BatchedTransport transport = BatchedTransport::create(socket.native_handle());
  auto backoff = std::chrono::milliseconds(1);
  // Until when the thread looks for the next datagram without sleeping, and until when it does
  // while the owner awaits a reply.
  auto spin_until = std::chrono::steady_clock::time_point{};
  auto awaited_until = std::chrono::steady_clock::time_point{};
  // Nothing waiting: a short spin while traffic is recent, else sleep until the socket is
  // readable. The receive reports an empty socket as an empty batch, not as an error.
  // Work the intake left for a later turn keeps the thread looking too, until it is done.
  auto idle = [&] {
    const BatchedPacketReceiver::IdleLook look = on_idle ? on_idle(false) : BatchedPacketReceiver::IdleLook{};
    const auto now = std::chrono::steady_clock::now();
    if (look.held || now < spin_until || (look.reply_awaited && now < awaited_until)) {
      // A yield, not a pause: a wake-up that a send on this machine causes usually puts this
      // thread on the sender's processor, and a spin that kept it would hold the sender off
      // until the spin ran out. On contested processors the thread sleeps instead.
      if (rt::SpinPlace place; place && rt::spin_yield()) return;
    }
    if (on_idle) (void)on_idle(true);
    if (control->wait(socket.native_handle(), -1)) (void)socket.drain_error_reports();
  };
  while (!control->stopping()) {
    auto batch = transport.recv_batch();
    if (batch) {
      backoff = std::chrono::milliseconds(1);
      if (batch->empty()) {
        idle();
        continue;
      }
      // Reports a sender met while this thread was busy receiving.
      if (socket.error_reports_pending()) (void)socket.drain_error_reports();
      if (intake) {
        const BatchedPacketReceiver::Taken taken = intake(std::span<Datagram>(*batch));
        const std::size_t count = std::min(taken.count, batch->size());
        if (count < batch->size() || !taken.beacons_only) {
          const auto now = std::chrono::steady_clock::now();
          spin_until = now + (taken.reply_awaited ? kSpinWhileReplyAwaited : kSpinAfterTraffic);
          awaited_until = now + kSpinWhileReplyAwaited;
        }
        batch->erase(batch->begin(), batch->begin() + static_cast<std::ptrdiff_t>(count));
        if (batch->empty()) continue;  // all finished here: look for more at once
      } else {
        spin_until = std::chrono::steady_clock::now() + kSpinAfterTraffic;
      }
      if (!tx.blocking_send(std::move(*batch))) break;  // the receiving side is gone
      continue;
    }
    if (control->stopping()) break;
    const int e = batch.error().code.value();
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
      idle();
    } else if (may_be_pending_report(e)) {
      // A report pending on the socket failed this receive alone (error_queue.h): its queue is
      // read, and the receive goes on at once.
      (void)socket.drain_error_reports();
    } else if (e == EBADF || e == ENOTSOCK) {
      break;  // the socket is gone
    } else {
      control->wait(-1, static_cast<int>(backoff.count()));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
    }
  }
  control->running.store(false, std::memory_order_release);
  // Leaving closes the sending side: recv() reports the receiver closed once drained.
}

}  // namespace

struct BatchedPacketReceiver::Impl {
  explicit Impl(rt::Receiver<Batch> r) : rx(std::move(r)) {}
  rt::Receiver<Batch> rx;
  std::shared_ptr<Control> control = std::make_shared<Control>();
  std::thread thread;
  Batch current;
  std::size_t next = 0;
};

BatchedPacketReceiver::BatchedPacketReceiver(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<BatchedPacketReceiver>, IoError> BatchedPacketReceiver::create(VyxSocket socket,
                                                                                             Intake intake, Idle idle) {
  tune(socket.native_handle());
  auto [tx, rx] = rt::channel<Batch>(kChannelBatches);
  auto impl = std::make_unique<Impl>(std::move(rx));
  try {
    impl->thread = std::thread(receive_loop, std::move(socket), std::move(tx), impl->control, std::move(intake),
                               std::move(idle));
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::spawn_failed(e.code()));
  }
  return std::unique_ptr<BatchedPacketReceiver>(new BatchedPacketReceiver(std::move(impl)));
}

BatchedPacketReceiver::~BatchedPacketReceiver() {
  if (!impl_) return;
  impl_->control->request_stop();
  impl_->rx.close();  // wakes a thread blocked on a full channel
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool BatchedPacketReceiver::is_running() const noexcept {
  return impl_->control->running.load(std::memory_order_acquire);
}

boost::asio::awaitable<std::expected<Datagram, IoError>> BatchedPacketReceiver::recv() {
  Impl& impl = *impl_;
  while (impl.next >= impl.current.size()) {
    auto batch = co_await impl.rx.recv();
    if (!batch) co_return std::unexpected(IoError::receiver_closed());
    impl.current = std::move(*batch);
    impl.next = 0;
  }
  co_return std::move(impl.current[impl.next++]);
}

std::optional<Datagram> BatchedPacketReceiver::try_recv() {
  Impl& impl = *impl_;
  while (impl.next >= impl.current.size()) {
    auto batch = impl.rx.try_recv();
    if (!batch) return std::nullopt;
    impl.current = std::move(*batch);
    impl.next = 0;
  }
  return std::move(impl.current[impl.next++]);
}

}  // namespace vyx::transport
