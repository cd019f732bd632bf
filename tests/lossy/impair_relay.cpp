// A UDP relay that impairs what it carries, for the lossy test tier: a client sends to the
// relay's front socket, the relay forwards from its back socket to the target, and the target's
// answers go back to the last client address seen. Each datagram, in either direction, is
// dropped with probability --drop, refused when longer than --max-datagram (what a path that
// drops IP fragments does to a datagram over its MTU), copied once more with probability --dup,
// and held for --delay-ms plus a uniform draw in [-jitter, +jitter] (so that datagrams overtake
// one another). Every draw comes from one generator seeded by --seed: a run repeats exactly
// given the same arrival order. With --rate-mbit each direction is also a bottleneck link of
// that rate in front of a drop-tail queue of --queue-bytes (64 KiB by default): a datagram leaves
// once those ahead of it have, and one that finds the queue full is dropped, as a router's
// does when a sender outruns the slowest hop of its path.
//
//   vyx_impair_relay --target HOST:PORT [--listen HOST:PORT] [--drop P] [--dup P]
//                    [--delay-ms D] [--jitter-ms J] [--max-datagram BYTES] [--seed N] [--held]
//                    [--rate-mbit R [--queue-bytes Q] [--rate-mbit-to-target R0]]
//
// --rate-mbit-to-target gives the client-to-target direction a rate of its own (an asymmetric
// path: a client on a line whose uplink is a fraction of its downlink).
//
// HOST is an IPv4 address or an IPv6 one in brackets ([::1]); the relay listens on the loopback
// address of the target's family unless --listen names another of that family.
//
// The first line out is "port <front port>"; the relay runs until its standard input closes
// (or SIGTERM / SIGINT), then prints its counters as one JSON line and exits. With --held it
// carries everything untouched until "go" arrives on its standard input (so that a test can
// set up a session first and impair only what follows). "counts" on its input prints the
// counters so far; "cap N" changes the datagram size cap to N bytes from then on (0: none), as
// a path does whose MTU shrinks without a word to the sender; "cut" drops every datagram both
// ways from then on (a cable pulled, a Wi-Fi roam, a tunnel re-keying) and "mend" ends that.
// "lose N" drops the next N datagrams towards the client, whether impairing or not (an answer
// lost on the way, at a moment a test chooses). "lose-kind S N" drops the next N datagrams
// towards the target whose header names subprotocol S (hexadecimal, as 0c00), whether impairing
// or not (one kind of message lost, the rest carried).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "impair_relay: %s\n", what.c_str());
  std::exit(2);
}

// A socket address of either family: "1.2.3.4:port" or "[::1]:port".
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&ss); }
  // The same address with port 0 (where the back socket binds).
  Addr any_port() const {
    Addr a = *this;
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = 0;
    else reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = 0;
    return a;
  }
  uint16_t port() const {
    return ntohs(family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port
                                      : reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  }
};

Addr parse_addr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) die("address needs HOST:PORT: " + std::string(text));
  std::string host(text.substr(0, colon));
  const auto port = htons(static_cast<uint16_t>(std::atoi(std::string(text.substr(colon + 1)).c_str())));
  Addr a;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1) {
      die("not an IPv6 address: " + host);
    }
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  in4->sin_family = AF_INET;
  in4->sin_port = port;
  if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) die("not an IPv4 address ([...] for IPv6): " + host);
  a.len = sizeof(sockaddr_in);
  return a;
}

struct Options {
  Addr listen;  // by default the loopback address of the target's family
  bool have_listen = false;
  Addr target;
  bool have_target = false;
  double drop = 0, dup = 0;
  std::chrono::microseconds delay{0}, jitter{0};
  size_t max_datagram = 0;  // 0: no cap
  uint64_t seed = 1;
  bool held = false;
  double rate_mbit = 0;  // 0: no bottleneck
  double rate_mbit_to_target = 0;  // 0: as rate_mbit
  size_t queue_bytes = 64 << 10;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view k = argv[i];
    if (k == "--held") {
      o.held = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + std::string(k));
    std::string_view v = argv[++i];
    std::string s(v);
    if (k == "--listen") o.listen = parse_addr(v), o.have_listen = true;
    else if (k == "--target") o.target = parse_addr(v), o.have_target = true;
    else if (k == "--drop") o.drop = std::strtod(s.c_str(), nullptr);
    else if (k == "--dup") o.dup = std::strtod(s.c_str(), nullptr);
    else if (k == "--delay-ms") o.delay = std::chrono::microseconds(static_cast<int64_t>(std::strtod(s.c_str(), nullptr) * 1000));
    else if (k == "--jitter-ms") o.jitter = std::chrono::microseconds(static_cast<int64_t>(std::strtod(s.c_str(), nullptr) * 1000));
    else if (k == "--max-datagram") o.max_datagram = std::strtoull(s.c_str(), nullptr, 10);
    else if (k == "--seed") o.seed = std::strtoull(s.c_str(), nullptr, 10);
    else if (k == "--rate-mbit") o.rate_mbit = std::strtod(s.c_str(), nullptr);
    else if (k == "--queue-bytes") o.queue_bytes = std::strtoull(s.c_str(), nullptr, 10);
    else if (k == "--rate-mbit-to-target") o.rate_mbit_to_target = std::strtod(s.c_str(), nullptr);
    else die("unknown option " + std::string(k));
  }
  if (!o.have_target) die("--target is required");
  if (!o.have_listen) o.listen = parse_addr(o.target.family() == AF_INET6 ? "[::1]:0" : "127.0.0.1:0");
  if (o.listen.family() != o.target.family()) die("--listen and --target must be of one address family");
  if (o.jitter > o.delay) die("--jitter-ms must not exceed --delay-ms");
  if (o.rate_mbit < 0 || o.rate_mbit_to_target < 0) die("a rate must not be negative");
  if (o.rate_mbit_to_target > 0 && o.rate_mbit == 0) die("--rate-mbit-to-target needs --rate-mbit");
  return o;
}

int udp_socket(const Addr& bind_to) {
  int fd = ::socket(bind_to.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  int size = 16 << 20;
  // Root may go past the system's buffer limits; otherwise take what the plain option gives.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd, bind_to.ptr(), bind_to.len) != 0)
    die(std::string("bind: ") + std::strerror(errno));
  return fd;
}

// Counters of one direction.
struct Counts {
  uint64_t received = 0, forwarded = 0, dropped = 0, oversize = 0, duplicated = 0, reordered = 0, send_errors = 0,
           cut = 0, queue_full = 0;
};

struct Held {
  Clock::time_point due;
  uint64_t order;  // arrival order within its direction, also the tie-break
  int dir;         // 0: client to target, 1: target to client
  std::vector<unsigned char> bytes;
  bool operator>(const Held& o) const { return due != o.due ? due > o.due : order > o.order; }
};

class Relay {
 public:
  explicit Relay(const Options& o) : opt_(o), rng_(o.seed), impairing_(!o.held) {
    front_ = udp_socket(o.listen);
    back_ = udp_socket(o.listen.any_port());
  }

  uint16_t front_port() const {
    Addr a;
    a.len = sizeof a.ss;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a.ss), &a.len);
    return a.port();
  }

  void run() {
    std::vector<unsigned char> buf(65536);
    while (!g_stop) {
      // Wait until the next held datagram is due, to the nanosecond: a wait in whole
      // milliseconds, cut down, would be 0 for the last millisecond before each due time and
      // spin the relay through it (with datagrams a few tens of microseconds apart, a relay
      // under load spun nearly all the time).
      std::chrono::nanoseconds wait = std::chrono::milliseconds(200);
      if (!held_.empty()) wait = std::clamp<std::chrono::nanoseconds>(held_.top().due - Clock::now(), {}, wait);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
      const timespec timeout{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
      pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      int n = ::ppoll(fds, 3, &timeout, nullptr);
      if (n < 0 && errno != EINTR) die(std::string("poll: ") + std::strerror(errno));
      if (n > 0) {
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
          char c[256];
          ssize_t got = ::read(STDIN_FILENO, c, sizeof c);
          if (got <= 0) break;  // the driver has gone or closed us
          std::string_view said(c, static_cast<size_t>(got));
          if (said.find("go") != std::string_view::npos) impairing_ = true;
          if (said.find("counts") != std::string_view::npos) report();
          if (said.find("cut") != std::string_view::npos) cut_ = true;
          if (said.find("mend") != std::string_view::npos) cut_ = false;
          if (auto at = said.find("lose-kind "); at != std::string_view::npos) {
            char* end = nullptr;
            const std::string rest(said.substr(at + 10));
            lose_kind_ = static_cast<uint16_t>(std::strtoul(rest.c_str(), &end, 16));
            lose_kind_count_ = std::strtoull(end, nullptr, 10);
          } else if (auto at = said.find("lose "); at != std::string_view::npos) {
            lose_to_client_ = std::strtoull(std::string(said.substr(at + 5)).c_str(), nullptr, 10);
          }
          if (auto at = said.find("cap "); at != std::string_view::npos) {
            opt_.max_datagram = std::strtoull(std::string(said.substr(at + 4)).c_str(), nullptr, 10);
          }
        }
        if (fds[0].revents & POLLIN) drain(front_, 0, buf);
        if (fds[1].revents & POLLIN) drain(back_, 1, buf);
      }
      release_due();
    }
  }

  void report() const {
    auto dir = [](const Counts& c) {
      char out[448];
      std::snprintf(out, sizeof out,
                    "{\"received\":%llu,\"forwarded\":%llu,\"dropped\":%llu,\"oversize\":%llu,"
                    "\"duplicated\":%llu,\"reordered\":%llu,\"send_errors\":%llu,\"cut\":%llu,\"queue_full\":%llu}",
                    (unsigned long long)c.received, (unsigned long long)c.forwarded, (unsigned long long)c.dropped,
                    (unsigned long long)c.oversize, (unsigned long long)c.duplicated,
                    (unsigned long long)c.reordered, (unsigned long long)c.send_errors, (unsigned long long)c.cut,
                    (unsigned long long)c.queue_full);
      return std::string(out);
    };
    std::printf("{\"to_target\":%s,\"to_client\":%s}\n", dir(counts_[0]).c_str(), dir(counts_[1]).c_str());
    std::fflush(stdout);
  }

 private:
  void drain(int fd, int dir, std::vector<unsigned char>& buf) {
    for (;;) {
      Addr from;
      from.len = sizeof from.ss;
      ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from.ss), &from.len);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        if (errno == ECONNREFUSED) continue;  // an earlier send met a closed port
        die(std::string("recvfrom: ") + std::strerror(errno));
      }
      if (dir == 0) client_ = from, have_client_ = true;
      else if (!have_client_) continue;  // nobody to answer yet
      admit(dir, buf.data(), static_cast<size_t>(got));
    }
  }

  void admit(int dir, const unsigned char* p, size_t n) {
    Counts& c = counts_[dir];
    uint64_t order = c.received++;
    if (cut_) {
      ++c.cut;
      return;
    }
    // A mesh packet names its subprotocol at bytes 8..9, little-endian, after the magic "YV".
    if (dir == 0 && lose_kind_count_ > 0 && n >= 10 && p[0] == 0x59 && p[1] == 0x56 &&
        (p[8] | (p[9] << 8)) == lose_kind_) {
      --lose_kind_count_;
      ++c.dropped;
      return;
    }
    if (dir == 1 && lose_to_client_ > 0) {
      --lose_to_client_;
      ++c.dropped;
      return;
    }
    if (!impairing_) {
      send(dir, order, p, n);
      return;
    }
    if (opt_.max_datagram && n > opt_.max_datagram) {
      ++c.oversize;
      return;
    }
    if (opt_.drop > 0 && unit_(rng_) < opt_.drop) {
      ++c.dropped;
      return;
    }
    int copies = 1;
    if (opt_.dup > 0 && unit_(rng_) < opt_.dup) ++copies, ++c.duplicated;
    for (int i = 0; i < copies; ++i) {
      auto leaves = Clock::now();
      if (opt_.rate_mbit > 0 && !through_bottleneck(dir, n, leaves)) {
        ++c.queue_full;
        continue;
      }
      if (opt_.delay.count() == 0 && opt_.rate_mbit == 0) {
        send(dir, order, p, n);
        continue;
      }
      auto spread = opt_.jitter.count();
      auto offset = spread ? std::uniform_int_distribution<int64_t>(-spread, spread)(rng_) : 0;
      held_.push(Held{leaves + opt_.delay + std::chrono::microseconds(offset), order, dir,
                      std::vector<unsigned char>(p, p + n)});
    }
  }

  // Queues an n-byte datagram at direction dir's bottleneck: false when the queue has no room
  // for it, else `leaves` becomes the instant its last bit is on the wire.
  bool through_bottleneck(int dir, size_t n, Clock::time_point& leaves) {
    const auto now = leaves;
    const auto start = std::max(now, link_free_[dir]);
    const double mbit = dir == 0 && opt_.rate_mbit_to_target > 0 ? opt_.rate_mbit_to_target : opt_.rate_mbit;
    const double bytes_per_ns = mbit * 1e6 / 8 / 1e9;
    const double queued = std::chrono::duration<double, std::nano>(start - now).count() * bytes_per_ns;
    if (queued + static_cast<double>(n) > static_cast<double>(opt_.queue_bytes)) return false;
    link_free_[dir] = start + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) / bytes_per_ns));
    leaves = link_free_[dir];
    return true;
  }

  void release_due() {
    auto now = Clock::now();
    while (!held_.empty() && held_.top().due <= now) {
      const Held& h = held_.top();
      send(h.dir, h.order, h.bytes.data(), h.bytes.size());
      held_.pop();
    }
  }

  void send(int dir, uint64_t order, const unsigned char* p, size_t n) {
    Counts& c = counts_[dir];
    if (order < latest_sent_[dir]) ++c.reordered;
    else latest_sent_[dir] = order;
    const Addr& to = dir == 0 ? opt_.target : client_;
    int fd = dir == 0 ? back_ : front_;
    if (::sendto(fd, p, n, 0, to.ptr(), to.len) < 0) ++c.send_errors;
    else ++c.forwarded;
  }

  Options opt_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  bool impairing_;
  bool cut_ = false;
  uint64_t lose_to_client_ = 0;  // datagrams towards the client still to drop ("lose N")
  uint16_t lose_kind_ = 0;        // the subprotocol of "lose-kind S N"
  uint64_t lose_kind_count_ = 0;  // its datagrams towards the target still to drop
  int front_ = -1, back_ = -1;
  Addr client_;
  bool have_client_ = false;
  Counts counts_[2];
  uint64_t latest_sent_[2] = {0, 0};
  Clock::time_point link_free_[2] = {};  // when each direction's bottleneck has sent all it holds
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  Relay relay(opt);
  std::printf("port %u\n", relay.front_port());
  std::fflush(stdout);
  relay.run();
  relay.report();
  return 0;
}
