#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "transport/address.h"
#include "bus/backend/p2p/internal/transport.h"

namespace vyx::bus::backend::p2p::testing {

// A loopback UDP relay between a client A (who sends to front()) and a server B: each
// datagram is forwarded, dropped, duplicated, held back until the next one in the same
// direction or a 5 ms lull (reordering) or diverted (sent from a third socket, so that its receiver sees
// another source address), as the decision function says. Runs its own thread. With a delay set,
// every datagram it sends leaves that long after it came, in the order they came.
class UdpRelay {
 public:
  enum class Action { kForward, kDrop, kDuplicate, kHold, kDivert };
  // from_a: the datagram travels from A to B.
  using Decide = std::function<Action(bool from_a, ByteView datagram)>;

  explicit UdpRelay(SocketAddress b, Decide decide = {}) : b_(b), decide_(std::move(decide)) {
    front_ = open();
    back_ = open();
    divert_ = open();
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
    ::close(divert_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  SocketAddress front() const { return local(front_); }
  // Where B sees A's forwarded datagrams come from.
  SocketAddress back() const { return local(back_); }
  void set_decide(Decide d) {
    std::lock_guard lock(mutex_);
    decide_ = std::move(d);
  }
  std::uint64_t forwarded() const { return forwarded_.load(); }
  // Each way: the path's delay, half its round trip.
  void set_delay(std::chrono::milliseconds d) { delay_ns_ = std::chrono::nanoseconds(d).count(); }

  // Datagram kinds by header flags (byte 3) and subprotocol (bytes 8..10).
  static bool is_handshake(ByteView d) { return d.size() >= 68 && (d[3] & 0x10); }
  static bool is_heartbeat(ByteView d) { return d.size() >= 68 && (d[3] & 0x20); }
  static bool is_data(ByteView d) {
    return d.size() >= 68 && !(d[3] & 0x30) && d[8] == 0 && d[9] == 0;
  }

 private:
  static int open() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto any = SocketAddress::v4(0x7f000001, 0);
    ::bind(fd, any.sockaddr_ptr(), any.sockaddr_len());
    const int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    return fd;
  }
  static SocketAddress local(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  void send(int fd, const Bytes& d, const SocketAddress& to) {
    if (const auto delay = std::chrono::nanoseconds(delay_ns_.load()); delay.count() > 0) {
      late_.push_back(Late{std::chrono::steady_clock::now() + delay, fd, d, to});
      return;
    }
    ::sendto(fd, d.data(), d.size(), 0, to.sockaddr_ptr(), to.sockaddr_len());
    ++forwarded_;
  }
  // Sends the delayed datagrams that are due; how long until the next one is (5 ms at the most).
  int send_due() {
    const auto now = std::chrono::steady_clock::now();
    while (!late_.empty() && late_.front().due <= now) {
      const Late& l = late_.front();
      ::sendto(l.fd, l.bytes.data(), l.bytes.size(), 0, l.to.sockaddr_ptr(), l.to.sockaddr_len());
      ++forwarded_;
      late_.pop_front();
    }
    if (late_.empty()) return 5;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(late_.front().due - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 5));
  }
  void handle(bool from_a, Bytes d) {
    Action act = Action::kForward;
    {
      std::lock_guard lock(mutex_);
      if (decide_) act = decide_(from_a, d);
    }
    const int fd = from_a ? back_ : front_;
    if (!from_a && !a_) return;
    const SocketAddress to = from_a ? b_ : *a_;
    auto& held = from_a ? held_ab_ : held_ba_;
    switch (act) {
      case Action::kDrop: return;
      case Action::kHold: held.push_back(std::move(d)); return;
      case Action::kDivert: send(divert_, d, to); break;
      case Action::kDuplicate: send(fd, d, to); [[fallthrough]];
      case Action::kForward: send(fd, d, to); break;
    }
    for (auto& h : held) send(fd, h, to);
    held.clear();
  }
  void release_held() {
    for (auto& h : held_ab_) send(back_, h, b_);
    held_ab_.clear();
    if (!a_) return;
    for (auto& h : held_ba_) send(front_, h, *a_);
    held_ba_.clear();
  }
  void run() {
    Bytes buf(65536);
    while (!stop_) {
      pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {divert_, POLLIN, 0}};
      const int wait = send_due();
      if (::poll(fds, 3, wait) <= 0) {
        send_due();
        // A held datagram is late, not lost: it goes once the line falls quiet.
        if (wait == 5) release_held();
        continue;
      }
      for (int i = 0; i < 3; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0) continue;
        Bytes d(buf.begin(), buf.begin() + n);
        if (i == 0) {
          a_ = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
          handle(true, std::move(d));
        } else {
          handle(false, std::move(d));
        }
      }
    }
  }

  SocketAddress b_;
  std::optional<SocketAddress> a_;
  std::mutex mutex_;
  Decide decide_;
  int front_ = -1, back_ = -1, divert_ = -1;
  std::vector<Bytes> held_ab_, held_ba_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  struct Late {
    std::chrono::steady_clock::time_point due;
    int fd;
    Bytes bytes;
    SocketAddress to;
  };
  std::atomic<std::int64_t> delay_ns_{0};
  std::deque<Late> late_;
  std::thread thread_;
};

}  // namespace vyx::bus::backend::p2p::testing
