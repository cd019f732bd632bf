// The point-to-point bus adapter's figures, printed from one run, each between two processes
// (this program starts a copy of itself as the other side):
//  - one-way latency (p50, p99) of single events, 1,000 a second, from ingest on one bus to
//    poll on the other (max_delay 200 us), beside a plain UDP ping-pong of datagrams of the
//    same size between the same two processes (half the round trip);
//  - events per second carried from one bus to the other over loopback (100-byte events,
//    reliability "none"), with the fraction that arrived on a line of its own, beside the
//    transport's own sealed-packet rate: one thread framing and sealing packets of the same
//    events (77 to a packet, 8,092 bytes) and sending them, one thread in the other process
//    receiving and opening them, counted in the same events;
//  - beside them, ZeroMQ with CURVE: PUSH to PULL across two processes over loopback TCP, the
//    same events and count, one event a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "bus/adapter/vyx_config.h"
#include "bus/event_bus.h"
#include "core/hex.h"
#include "core/random.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "transport/header.h"
#include "transport/noise.h"
#include "transport/seal.h"
#include "bus/backend/p2p/adapter.h"
#include "sealed_packets.h"
#include "zmq_curve.h"

// Runs every measurement as a conversation between this process and a fresh copy of itself. main
// first looks for a child argument, and a copy started with one plays its side and returns;
// without one, the benchmarks run and the summary is printed. A benchmark starts its peer through
// Child, learns from a text line that the peer is ready, sends the traffic, and reads the peer's
// totals back as another line. Results go into the shared figures map, which main reads after the
// last benchmark. Intervals that start in one process and end in the other need mono_ns to read
// the same clock in both.
extern char** environ;

using namespace vyx;
using namespace std::chrono_literals;

namespace {

using bench::loopback;
using bench::mono_ns;

constexpr std::size_t kEventBytes = 100;
// Each event takes 4 bytes of length beside its own 100, so 77 events fill 8,008 bytes of payload;
// header and tag add the other 84 of the 8,092. The integer division leaves out an event that
// would fit only in part.
constexpr std::size_t kEventsPerDatagram = vyx::transport::MAX_PAYLOAD_SIZE / (kEventBytes + 4);  // 77
constexpr std::size_t kDatagramBytes =
    vyx::transport::HEADER_SIZE + kEventsPerDatagram * (kEventBytes + 4) + vyx::transport::TAG_SIZE;  // 8092
constexpr std::uint64_t kEvents = 2'000'000;
// At one event a millisecond this makes a latency run of a little over two seconds, and leaves
// about 20 samples above the p99.
constexpr int kLatencySamples = 2000;
constexpr auto kMaxDelay = 200us;
// A latency event ({"t":<19 digits>}) as one datagram: header, length, event, tag.
constexpr std::size_t kLatencyEventBytes = 25;
// With the same 84 bytes of header and tag, this comes to 84 + 4 + 25 = 113 bytes. The ping-pong
// sends datagrams of this size so that its figure can stand beside the bus's latency.
constexpr std::size_t kLatencyDatagramBytes =
    vyx::transport::HEADER_SIZE + 4 + kLatencyEventBytes + vyx::transport::TAG_SIZE;
// 64 MiB, which by payload alone is room for about 8,290 datagrams of 8,092 bytes, roughly a third
// of what the sealed-packet run sends.
constexpr int kSocketBuffer = 64 << 20;
// Shards of both buses, and inbound shards of the receiving adapter.
constexpr std::uint16_t kShards = 4;

// Filled by the benchmarks under fixed names and read by main when they are done. A benchmark that
// runs again overwrites its entries, so the summary shows the last pass.
std::map<std::string, double> figures;


// Binds to port 0 so that the kernel picks an unused port, reads the number back with getsockname,
// and closes the socket so that a bus can bind the port itself. Both numbers must be known before
// either bus exists, because each side's configuration names its own port and its peer's.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void big_buffers(int fd) { bench::big_buffers(fd, kSocketBuffer); }

// The receiving copy of this program, talking over its standard input and output.
struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  // Two pipes make the conversation: `in` carries our lines to the child's standard input, `out`
  // its standard output to us. The child closes its copies of our ends; if it kept in[1] open, it
  // would never see end of file on its input after we close ours.
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Inserted before argv is built, since argv holds pointers into these strings and a later
    // insertion could move them.
    args.insert(args.begin(), "/proc/self/exe");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to = ::fdopen(in[1], "w");
    from = ::fdopen(out[0], "r");
  }
  // Blocks until the child has written a whole line, which makes it the point where the two
  // processes fall into step. At end of file it returns an empty string; sscanf then matches
  // nothing and the caller's variables keep their initial zeros.
  std::string line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, from)) return {};
    return buf;
  }
  // The flush is needed because a pipe is fully buffered: without it the line would stay here
  // while the child waits for it.
  void say(const std::string& s) {
    std::fputs((s + "\n").c_str(), to);
    std::fflush(to);
  }
  // The order matters. Closing `to` gives the child end of file, which is what child_bus waits for
  // before it shuts down; waiting for the process first would leave both sides waiting for each
  // other.
  ~Child() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    int status;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

// Datagrams the kernel dropped for want of room in a receiving socket's buffer (this network
// namespace, every socket).
std::uint64_t udp_receive_buffer_errors() {
  // The file holds pairs of lines, one of names and one of values with the same prefix, so it is
  // read two lines at a time and a value is found by the position of its name. The count runs on
  // from before this program, so a caller takes the difference of two readings. If the file can't
  // be opened the result is 0, and so is that difference.
  FILE* f = std::fopen("/proc/net/snmp", "r");
  if (!f) return 0;
  char names[1024], values[1024];
  std::uint64_t found = 0;
  while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
    if (std::strncmp(names, "Udp:", 4) != 0) continue;
    std::vector<std::string> keys;
    // strtok keeps one hidden position, so the names must be split to the end before the values
    // are started.
    for (char* t = std::strtok(names + 4, " \n"); t; t = std::strtok(nullptr, " \n")) keys.emplace_back(t);
    std::size_t i = 0;
    for (char* t = std::strtok(values + 4, " \n"); t; t = std::strtok(nullptr, " \n"), ++i) {
      if (i < keys.size() && keys[i] == "RcvbufErrors") found = std::strtoull(t, nullptr, 10);
    }
    break;
  }
  std::fclose(f);
  return found;
}

// --- the transport's own rate: sealed packets, one thread on each side ---

int bound_socket() {
  // The buffers are enlarged before the port is announced, because the parent may start sending as
  // soon as it reads the PORT line.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  big_buffers(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("PORT %u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  return fd;
}

// Receives and opens every packet until half a second passes without a datagram.
int child_sealed(std::uint64_t datagrams) {
  const int fd = bound_socket();
  // The receive timeout ends the wait for datagrams that were lost; without it a single loss could
  // leave the child blocked and the parent waiting for its SEALED line.
  timeval tv{0, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto r = bench::receive_sealed(fd, datagrams);
  std::printf("SEALED %llu %lld %lld\n", static_cast<unsigned long long>(r.opened), static_cast<long long>(r.first_ns),
              static_cast<long long>(r.last_ns));
  std::fflush(stdout);
  return 0;
}

void BM_SealedPackets(benchmark::State& state) {
  // 2,000,000 / 77 gives 25,974 whole packets, which carry 1,999,998 events. The delivered
  // fraction is therefore taken over packets, not over kEvents.
  const std::uint64_t datagrams = kEvents / kEventsPerDatagram;
  const auto framed = bench::framed_events(kEventsPerDatagram, kEventBytes);
  for (auto _ : state) {
    Child child({"--child-sealed", std::to_string(datagrams)});
    unsigned port = 0;
    std::sscanf(child.line().c_str(), "PORT %u", &port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    big_buffers(fd);
    bench::send_sealed(fd, bench::loopback(port), framed, kEventsPerDatagram, datagrams);
    ::close(fd);
    unsigned long long opened = 0;
    long long first = 0, last = 0;
    std::sscanf(child.line().c_str(), "SEALED %llu %lld %lld", &opened, &first, &last);
    // The time runs from the first to the last timestamp reported by the receiver, so starting the
    // child and waiting out its timeout don't count. The lower bound avoids a division by zero
    // when both stamps are equal. For example, 25,974 packets opened in 0.1 s are 259,740
    // packets/s and, times 77, 19,999,980 events/s.
    const double secs = std::max(1e-9, (last - first) / 1e9);
    state.SetIterationTime(secs);
    figures["sealed_events"] = opened * kEventsPerDatagram / secs;
    figures["sealed_datagrams"] = opened / secs;
    figures["sealed_delivered"] = static_cast<double>(opened) / datagrams;
    state.counters["events_per_s"] = figures["sealed_events"];
    state.counters["delivered"] = figures["sealed_delivered"];
  }
}

// --- a plain UDP ping-pong: the floor of one-way latency between the two processes ---

int child_echo() {
  const int fd = bound_socket();
  std::vector<std::uint8_t> buf(vyx::transport::MAX_PACKET_SIZE);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A receive error, which gives -1, ends the loop as well. The socket has no timeout, so the
    // child stays until the parent sends that last datagram.
    if (n <= 1) break;  // a 1-byte datagram ends it
    ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  return 0;
}

// Sorts the caller's vector in place and takes the element at the rounded-down rank, without
// interpolation, then turns nanoseconds into microseconds. With 2,000 samples p50 is the element
// at index 999 and p99 the one at 1979. An empty vector gives 0.
double percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))] / 1e3;
}

void BM_UdpPingPong(benchmark::State& state) {
  for (auto _ : state) {
    Child child({"--child-echo"});
    unsigned port = 0;
    std::sscanf(child.line().c_str(), "PORT %u", &port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A lost datagram costs at most one second and yields no sample, which is why the number of
    // samples is reported with the percentiles.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> d(kLatencyDatagramBytes, 0x42), back(kLatencyDatagramBytes);
    std::vector<std::int64_t> one_way;
    // The same cadence as the bus's latency events: one every millisecond.
    for (int i = 0; i < kLatencySamples; ++i) {
      const std::int64_t t = mono_ns();
      ::send(fd, d.data(), d.size(), 0);
      // Half the round trip stands for one way: an echo that returns after 30,000 ns counts as
      // 15,000 ns, or 15 us.
      if (::recv(fd, back.data(), back.size(), 0) > 0) one_way.push_back((mono_ns() - t) / 2);
      std::this_thread::sleep_for(1ms);
    }
    // Must go out before the end of the loop body, where Child's destructor waits for the echo
    // process to exit.
    const std::uint8_t quit = 0;
    ::send(fd, &quit, 1, 0);
    ::close(fd);
    figures["udp_samples"] = static_cast<double>(one_way.size());
    figures["udp_p50_us"] = percentile(one_way, 0.50);
    figures["udp_p99_us"] = percentile(one_way, 0.99);
    // A nominal value, since manual timing needs one; the result of this benchmark is in the
    // percentiles.
    state.SetIterationTime(1e-3);
    state.counters["p50_us"] = figures["udp_p50_us"];
    state.counters["p99_us"] = figures["udp_p99_us"];
  }
}

// --- bus to bus ---

struct LinkKeys {
  std::string psk, secret, pub;
};

// The parent draws the keys for both sides and turns them into hex because they reach the child as
// command-line arguments. make_bus turns them back into bytes.
LinkKeys draw_keys() {
  auto pair = vyx::transport::StaticKeypair::generate();
  std::array<std::uint8_t, 32> psk;
  core::fill_random_or_abort(psk, "bench psk", "aborting");
  return {core::to_hex(psk), core::to_hex(pair.private_key.view()), core::to_hex(pair.public_key)};
}

// Builds either end of the link. Both ends get the same pre-shared key; the initiator also has to
// know the responder's public key beforehand, while the responder holds the full key pair. The
// call blocks until the bus is created and ends the process on failure, so callers get a usable
// bus or don't continue.
std::unique_ptr<bus::EventBus> make_bus(const rt::Runtime& runtime, bool initiator, std::uint16_t self,
                                        std::uint16_t peer, const LinkKeys& k, std::uint16_t shards) {
  bus::VyxAdapterConfig vc;
  vc.role = initiator ? bus::VyxRole::kInitiator : bus::VyxRole::kResponder;
  vc.bind_addr = {boost::asio::ip::make_address("127.0.0.1"), self};
  vc.peer_addr = {boost::asio::ip::make_address("127.0.0.1"), peer};
  vc.psk = crypto::SecretKey(*core::from_hex_array<32>(k.psk));
  vc.handshake_retries = 20;
  vc.num_shards = shards;  // the receiving side spreads the peer's streams over its bus's shards
  if (initiator) {
    vc.peer_static_pubkey = *core::from_hex_array<32>(k.pub);
  } else {
    bus::VyxStaticKeypair pair;
    pair.secret_key = crypto::SecretKey(*core::from_hex_array<32>(k.secret));
    pair.public_key = *core::from_hex_array<32>(k.pub);
    vc.static_keypair = std::move(pair);
  }
  bus::BatchConfig batching;
  batching.max_delay = kMaxDelay;  // how long a lone event may wait for company
  // With fail_producer a full ring refuses the event instead of holding up the caller, and the
  // sending loop in BM_BusToBus relies on this to try the same event again. The ring capacity is
  // 2,097,152, a little above the 2,000,000 events of a run.
  auto config = bus::EventBusConfigBuilder()
                    .num_shards(shards)
                    .ring_buffer_capacity(std::uint64_t{1} << 21)
                    .backpressure_mode(bus::BackpressureMode::fail_producer())
                    .batch(batching)
                    .adapter(bus::AdapterConfig::vyx(std::move(vc)))
                    .adapter_factory(bus::backend::p2p::vyx_adapter_factory())
                    .build();
  if (!config) std::abort();
  auto bus = rt::block_on(runtime, bus::EventBus::create(std::move(*config)));
  if (!bus) {
    std::fprintf(stderr, "bus: %s\n", bus::message(bus.error()).c_str());
    std::exit(1);
  }
  return std::move(*bus);
}

int child_bus(std::uint16_t self, std::uint16_t peer, const LinkKeys& k, std::uint64_t events, int samples) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4});
  auto bus = make_bus(runtime, false, self, peer, k, kShards);
  std::printf("READY\n");
  std::fflush(stdout);
  char line[128];
  // Serves as the starting gate: the time in the line isn't parsed here, as the parent does the
  // subtraction itself.
  if (!std::fgets(line, sizeof line, stdin)) return 1;  // "GO <t0>": the sender's start
  std::optional<std::string> cursor;
  std::uint64_t got = 0;
  // Set only after GO has arrived. The parent builds its two million events between READY and GO,
  // and that time must not count towards the two seconds of silence that end the loop below.
  std::int64_t last = mono_ns();
  // The cursor lives outside the lambda, so each call continues after the previous page, and the
  // latency loop goes on where the bulk loop stopped. A failed poll looks like an empty page and
  // so counts as silence.
  auto poll = [&](std::uint64_t limit) {
    bus::ConsumeRequest req;
    req.limit = limit;
    req.cursor = cursor;
    // Driven on this thread, as the C and Python polls are.
    auto page = rt::block_on_here(runtime, bus->poll(std::move(req)));
    if (page && page->next_id) cursor = page->next_id;
    return page ? std::move(page->events) : std::vector<bus::StoredEvent>{};
  };
  // When the last event reached the receiving adapter, ready to poll.
  const auto* adapter = dynamic_cast<const bus::backend::p2p::VyxAdapter*>(bus->adapter().get());
  // Remains 0 until the adapter has accounted for every event. If some were lost on the way that
  // total is never reached, and the time of the last non-empty page is used instead.
  std::int64_t stored = 0;
  while (got < events) {
    if (!stored) {
      // Everything sent has reached the receiving back end: stored, or dropped at its limit.
      const auto st = adapter->stats();
      if (st.events_received + st.events_dropped_full >= events) stored = mono_ns();
    }
    // Asks for up to 40,000 events at once, so that the cost of a poll is spread over many events.
    auto page = poll(kShards * 10000);
    if (!page.empty()) {
      got += page.size();
      last = mono_ns();
    } else if (mono_ns() - last > 2'000'000'000) {
      break;  // two seconds without an event: the rest was lost
    }
  }
  if (!stored) stored = last;
  const auto st = adapter->stats();
  std::printf("BUS %llu %lld %lld %llu %llu\n", static_cast<unsigned long long>(got), static_cast<long long>(last),
              static_cast<long long>(stored), static_cast<unsigned long long>(st.events_dropped_full),
              static_cast<unsigned long long>(st.datagrams_dropped));
  std::fflush(stdout);

  std::vector<std::int64_t> lat;
  last = mono_ns();
  while (static_cast<int>(lat.size()) < samples && mono_ns() - last < 2'000'000'000) {
    for (const auto& e : poll(100)) {
      const std::int64_t now = mono_ns();
      const auto text = as_text(e.raw);
      const auto at = text.find("\"t\":");
      // Bulk events can still turn up here if the first loop gave up on silence. They have no "t"
      // field, so they are passed over and don't extend the two-second limit.
      if (at == std::string_view::npos) continue;
      // The sender's clock reading is the event's own payload, so the difference covers ingest,
      // the batching wait, the network and the poll. stoll stops at the closing brace.
      lat.push_back(now - std::stoll(std::string(text.substr(at + 4))));
      last = now;
    }
  }
  const std::size_t samples_got = lat.size();
  const double p50 = percentile(lat, 0.50), p99 = percentile(lat, 0.99);
  std::printf("LAT %.1f %.1f %zu\n", p50, p99, samples_got);
  std::fflush(stdout);
  // Keeps the receiving bus up until the parent closes the pipe. In BM_BusToBus that happens after
  // the sending bus has shut down, so the sender never loses its peer while it is still closing.
  while (std::fgets(line, sizeof line, stdin)) {
  }
  (void)rt::block_on(runtime, bus::EventBus::shutdown(std::move(bus)));
  return 0;
}

void BM_BusToBus(benchmark::State& state) {
  for (auto _ : state) {
    const LinkKeys k = draw_keys();
    const std::uint16_t responder = free_port(), initiator = free_port();
    Child child({"--child-bus", std::to_string(responder), std::to_string(initiator), k.psk, k.secret, k.pub,
                 std::to_string(kEvents), std::to_string(kLatencySamples)});
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4});
    // Created before READY is read, so that both ends come up at the same time and the handshake
    // finds a peer.
    auto bus = make_bus(runtime, true, initiator, responder, k, kShards);
    if (child.line().rfind("READY", 0) != 0) state.SkipWithError("the receiving bus did not start");

    const std::string pad(kEventBytes, 'x');
    std::vector<bus::RawEvent> events;
    events.reserve(kEvents);
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      std::string e = fmt::format("{{\"n\":{},\"p\":\"", i);
      // Pads each event to exactly 100 bytes whatever the length of its number. For i = 0 the
      // opening part is 12 bytes, so 86 are padding and 2 close the object; for i = 1,999,999 it
      // is 18, with 80 of padding. All of this happens before t0, so formatting isn't timed.
      e += pad.substr(0, kEventBytes - e.size() - 2);
      e += "\"}";
      events.push_back(bus::RawEvent::from_text(e));
    }
    const std::uint64_t kernel_errors_before = udp_receive_buffer_errors();
    const std::int64_t t0 = mono_ns();
    child.say("GO " + std::to_string(t0));
    for (std::size_t i = 0; i < events.size();) {
      // The index moves on only when the bus accepts the event, so a refusal means another try and
      // not a loss.
      auto r = bus->ingest_raw(events[i]);
      if (r) {
        ++i;
      } else {
        std::this_thread::yield();  // a full ring: the workers catch up
      }
    }
    const std::int64_t ingested = mono_ns();
    // When the sending back end had taken every event (sent, as reliability "none" sends).
    std::int64_t sent = 0;
    while (!sent) {
      // An event is finished here once it is dispatched, failed or dropped; counting only
      // dispatched ones could wait for events that will never be sent. After ten seconds the wait
      // is given up and the current time is taken as the finish.
      const auto& c = bus->counters();
      if (c.events_dispatched.load() + c.events_failed.load() + c.events_dropped() >= kEvents) {
        sent = mono_ns();
      } else if (mono_ns() - ingested > 10'000'000'000) {
        sent = mono_ns();
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
    unsigned long long got = 0;
    long long last = 0, stored = 0;
    unsigned long long dropped_full = 0, datagrams_dropped = 0;
    // The child writes this line when it has polled everything or seen two seconds of silence, so
    // the call may block well after the sender is done.
    std::sscanf(child.line().c_str(), "BUS %llu %lld %lld %llu %llu", &got, &last, &stored, &dropped_full,
                &datagrams_dropped);
    // The four loss figures have different units: the kernel's and the receiver's checks count
    // datagrams, the other two count events. They can't simply be added up to the missing events.
    figures["lost_kernel"] = static_cast<double>(udp_receive_buffer_errors() - kernel_errors_before);
    figures["lost_full"] = static_cast<double>(dropped_full);
    figures["lost_checks"] = static_cast<double>(datagrams_dropped);
    figures["lost_sender"] = static_cast<double>(bus->counters().events_dropped() + bus->counters().events_failed.load());
    // Counts what reached the receiving back end, including events it dropped at its limit, up to
    // the time `stored`. With 1,900,000 polled and 100,000 dropped by 0.5 s after t0, this is
    // 4,000,000 events/s, while bus_events counts only the polled ones, up to the last page.
    figures["link_events"] = (got + dropped_full) / std::max(1e-9, (stored - t0) / 1e9);
    figures["ingest_events"] = kEvents / std::max(1e-9, (ingested - t0) / 1e9);
    figures["sent_events"] = kEvents / std::max(1e-9, (sent - t0) / 1e9);
    const double secs = std::max(1e-9, (last - t0) / 1e9);
    state.SetIterationTime(secs);
    figures["bus_events"] = got / secs;
    figures["bus_delivered"] = static_cast<double>(got) / kEvents;
    state.counters["events_per_s"] = figures["bus_events"];
    state.counters["delivered"] = figures["bus_delivered"];

    // One event at a time, each on its own, 1 ms apart.
    for (int i = 0; i < kLatencySamples; ++i) {
      // Stamped right before ingest. The gap of 1 ms is longer than max_delay, so an event
      // normally has no company and waits out the batching delay.
      std::string e = fmt::format("{{\"t\":{:019}}}", mono_ns());  // kLatencyEventBytes
      (void)bus->ingest_raw(bus::RawEvent::from_text(e));
      std::this_thread::sleep_for(1ms);
    }
    double p50 = 0, p99 = 0;
    std::size_t n = 0;
    std::sscanf(child.line().c_str(), "LAT %lf %lf %zu", &p50, &p99, &n);
    figures["lat_p50_us"] = p50;
    figures["lat_p99_us"] = p99;
    figures["lat_samples"] = static_cast<double>(n);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    (void)rt::block_on(runtime, bus::EventBus::shutdown(std::move(bus)));
  }
}

// ZeroMQ with CURVE carrying the same events: PUSH here, PULL in a copy of this program.
void BM_ZmqCurvePushPull(benchmark::State& state) {
  for (auto _ : state) {
    const double rate = bench::zmq_curve_push_pull(kEventBytes, kEvents);
    figures["zmq_events"] = rate;
    // Turns the rate back into a duration: 1,000,000 events/s gives 2 s. A rate of 0 would divide
    // by zero, so a nominal millisecond is reported.
    state.SetIterationTime(rate > 0 ? kEvents / rate : 1e-3);
    state.counters["events_per_s"] = rate;
  }
}

// One iteration is a whole experiment with its own child process, so the library must not repeat
// it to settle its timing. Manual time is used because the interval of interest is taken from
// clock readings, partly made in the child, and leaves out process start and teardown.
BENCHMARK(BM_UdpPingPong)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedPackets)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusToBus)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZmqCurvePushPull)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The child modes are handled before the benchmark library sees the arguments. A child's
  // standard output is the pipe its parent reads, so it must print only its protocol lines and
  // must not run the benchmarks itself.
  if (int rc = 0; bench::run_zmq_child_if_asked(argc, argv, rc)) return rc;
  if (argc >= 3 && std::strcmp(argv[1], "--child-sealed") == 0) return child_sealed(std::stoull(argv[2]));
  if (argc >= 2 && std::strcmp(argv[1], "--child-echo") == 0) return child_echo();
  if (argc >= 9 && std::strcmp(argv[1], "--child-bus") == 0) {
    return child_bus(static_cast<std::uint16_t>(std::stoi(argv[2])), static_cast<std::uint16_t>(std::stoi(argv[3])),
                     LinkKeys{argv[4], argv[5], argv[6]}, std::stoull(argv[7]), std::stoi(argv[8]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A figure that was never set, for instance because a filter left its benchmark out, reads as 0;
  // the ratios further down are printed only when their divisor is above 0.
  auto f = [](const char* k) { return figures.count(k) ? figures[k] : 0.0; };
  const double max_delay_us = std::chrono::duration<double, std::micro>(kMaxDelay).count();
  // A lone event may wait the full 200 us for company, so the goal allows for that delay and adds
  // 150 us for everything else: 350 us.
  const double p50_goal = max_delay_us + 150;
  std::printf("\none-way latency of single events, 1,000 a second, ingest to poll (max_delay %.0f us): "
              "p50 %.1f us, p99 %.1f us (%.0f samples)\n",
              max_delay_us, f("lat_p50_us"), f("lat_p99_us"), f("lat_samples"));
  std::printf("plain UDP ping-pong of %zu-byte datagrams, half the round trip: p50 %.1f us, p99 %.1f us "
              "(%.0f samples)\n",
              kLatencyDatagramBytes, f("udp_p50_us"), f("udp_p99_us"), f("udp_samples"));
  std::printf("latency goal: p50 %.1f us within max_delay + 150 us = %.0f us: %s; p99 %.1f us under 1000 us: %s\n",
              f("lat_p50_us"), p50_goal, f("lat_p50_us") <= p50_goal ? "met" : "missed", f("lat_p99_us"),
              f("lat_p99_us") < 1000 ? "met" : "missed");
  std::printf("bus to bus over loopback, %zu-byte events, reliability none: %.0f events/s ingested on one bus "
              "and polled from the other; %.0f events/s reaching the receiving back end (stored or dropped at its limit)\n",
              kEventBytes, f("bus_events"), f("link_events"));
  std::printf("delivered fraction, reliability none: %.4f of %llu events\n", f("bus_delivered"),
              static_cast<unsigned long long>(kEvents));
  std::printf("(not delivered: %.0f events refused or failed on the sending bus, %.0f dropped at the receiver's "
              "held-events limit, %.0f datagrams refused by the receiver's checks, %.0f datagrams lost in "
              "receiving kernel buffers)\n",
              f("lost_sender"), f("lost_full"), f("lost_checks"), f("lost_kernel"));
  std::printf("transport sealed-packet rate, one thread framing, sealing and sending, one receiving and opening, "
              "%zu-byte packets of %zu events: %.0f events/s (%.0f packets/s, %.4f delivered)\n",
              kDatagramBytes, kEventsPerDatagram, f("sealed_events"), f("sealed_datagrams"), f("sealed_delivered"));
  // Both ratios share the sealed-packet rate as divisor. At 10,000,000 sealed events/s, a bus that
  // delivers 6,000,000 scores 0.600 and reaches the goal.
  if (f("sealed_events") > 0) {
    std::printf("ratio bus to bus vs sealed packets: %.3f (polled), %.3f (reaching the back end); goal at least 0.5\n",
                f("bus_events") / f("sealed_events"), f("link_events") / f("sealed_events"));
  }
  std::printf("(the sending side alone ingested %.0f events/s from one thread; its back end had sent them all at "
              "%.0f events/s)\n",
              f("ingest_events"), f("sent_events"));
  if (f("zmq_events") > 0) {
    std::printf("ZeroMQ %s with CURVE, PUSH to PULL across two processes over loopback TCP, %zu-byte events, one a "
                "message: %.0f events/s\n",
                bench::zmq_version_text().c_str(), kEventBytes, f("zmq_events"));
    if (f("bus_events") > 0) std::printf("ratio bus to bus vs ZeroMQ CURVE: %.2f\n", f("bus_events") / f("zmq_events"));
  }
  return 0;
}
