// The point-to-point bus adapter's figures, printed from one run, each between two processes
// (this program starts a copy of itself as the receiving side):
//  - events per second carried from one bus to the other over loopback (100-byte events,
//    reliability "none"), beside a raw unencrypted sendmmsg/recvmmsg blast of datagrams of the
//    same size (the adapter fills each with 77 such events: 8,092 bytes) between the same two
//    processes, counted in the same events;
//  - the one-way latency (p50, p99) of a single event from ingest on one bus to poll on the
//    other.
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
#include "mesh/transport/header.h"
#include "mesh/transport/noise.h"
#include "bus/backend/p2p/adapter.h"

extern char** environ;

using namespace vyx;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kEventBytes = 100;
constexpr std::size_t kEventsPerDatagram = mesh::transport::MAX_PAYLOAD_SIZE / (kEventBytes + 4);  // 77
constexpr std::size_t kDatagramBytes =
    mesh::transport::HEADER_SIZE + kEventsPerDatagram * (kEventBytes + 4) + mesh::transport::TAG_SIZE;  // 8092
constexpr std::uint64_t kEvents = 2'000'000;
constexpr int kLatencySamples = 2000;
constexpr int kSocketBuffer = 64 << 20;
// Shards of both buses, and inbound shards of the receiving adapter.
constexpr std::uint16_t kShards = 4;

std::map<std::string, double> figures;

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

void big_buffers(int fd) {
  // Past net.core.*mem_max where the process may (as root); the plain option otherwise.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

// The receiving copy of this program, talking over its standard input and output.
struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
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
  std::string line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, from)) return {};
    return buf;
  }
  void say(const std::string& s) {
    std::fputs((s + "\n").c_str(), to);
    std::fflush(to);
  }
  ~Child() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    int status;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

// --- the raw blast ---

int child_raw(std::uint64_t datagrams) {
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
  timeval tv{0, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  constexpr int kBatch = 64;
  std::vector<std::vector<std::uint8_t>> bufs(kBatch, std::vector<std::uint8_t>(mesh::transport::MAX_PACKET_SIZE));
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  std::uint64_t got = 0;
  std::int64_t first = 0, last = 0;
  while (got < datagrams) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) break;  // half a second of silence: the sender is done
    if (got == 0) first = mono_ns();
    got += static_cast<std::uint64_t>(n);
    last = mono_ns();
  }
  std::printf("RAW %llu %lld %lld\n", static_cast<unsigned long long>(got), static_cast<long long>(first),
              static_cast<long long>(last));
  std::fflush(stdout);
  return 0;
}

void BM_RawBlast(benchmark::State& state) {
  const std::uint64_t datagrams = kEvents / kEventsPerDatagram;
  for (auto _ : state) {
    Child child({"--child-raw", std::to_string(datagrams)});
    unsigned port = 0;
    std::sscanf(child.line().c_str(), "PORT %u", &port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    big_buffers(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    std::vector<std::uint8_t> d(kDatagramBytes, 0x42);
    constexpr int kBatch = 64;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {d.data(), d.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    for (std::uint64_t sent = 0; sent < datagrams;) {
      const int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(std::min<std::uint64_t>(kBatch, datagrams - sent)), 0);
      if (n > 0) sent += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    unsigned long long got = 0;
    long long first = 0, last = 0;
    std::sscanf(child.line().c_str(), "RAW %llu %lld %lld", &got, &first, &last);
    const double secs = std::max(1e-9, (last - first) / 1e9);
    state.SetIterationTime(secs);
    figures["raw_events"] = got * kEventsPerDatagram / secs;
    figures["raw_datagrams"] = got / secs;
    figures["raw_delivered"] = static_cast<double>(got) / datagrams;
    state.counters["events_per_s"] = figures["raw_events"];
    state.counters["delivered"] = figures["raw_delivered"];
  }
}

// --- bus to bus ---

struct LinkKeys {
  std::string psk, secret, pub;
};

LinkKeys draw_keys() {
  auto pair = mesh::transport::StaticKeypair::generate();
  std::array<std::uint8_t, 32> psk;
  core::fill_random_or_abort(psk, "bench psk", "aborting");
  return {core::to_hex(psk), core::to_hex(pair.private_key.view()), core::to_hex(pair.public_key)};
}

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
  batching.max_delay = 200us;  // a lone event leaves at once; full batches are not held back by it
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
  if (!std::fgets(line, sizeof line, stdin)) return 1;  // "GO <t0>": the sender's start
  std::optional<std::string> cursor;
  std::uint64_t got = 0;
  std::int64_t last = mono_ns();
  auto poll = [&](std::uint64_t limit) {
    bus::ConsumeRequest req;
    req.limit = limit;
    req.cursor = cursor;
    auto page = rt::block_on(runtime, bus->poll(std::move(req)));
    if (page && page->next_id) cursor = page->next_id;
    return page ? std::move(page->events) : std::vector<bus::StoredEvent>{};
  };
  // When the last event reached the receiving adapter, ready to poll.
  const auto* adapter = dynamic_cast<const bus::backend::p2p::VyxAdapter*>(bus->adapter().get());
  std::int64_t stored = 0;
  while (got < events) {
    if (!stored && adapter->stats().events_received >= events) stored = mono_ns();
    auto page = poll(kShards * 10000);
    if (!page.empty()) {
      got += page.size();
      last = mono_ns();
    } else if (mono_ns() - last > 2'000'000'000) {
      break;  // two seconds without an event: the rest was lost
    }
  }
  if (!stored) stored = last;
  std::printf("BUS %llu %lld %lld\n", static_cast<unsigned long long>(got), static_cast<long long>(last),
              static_cast<long long>(stored));
  std::fflush(stdout);

  std::vector<std::int64_t> lat;
  last = mono_ns();
  while (static_cast<int>(lat.size()) < samples && mono_ns() - last < 2'000'000'000) {
    for (const auto& e : poll(100)) {
      const std::int64_t now = mono_ns();
      const auto text = as_text(e.raw);
      const auto at = text.find("\"t\":");
      if (at == std::string_view::npos) continue;
      lat.push_back(now - std::stoll(std::string(text.substr(at + 4))));
      last = now;
    }
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[static_cast<std::size_t>(p * (lat.size() - 1))] / 1e3; };
  std::printf("LAT %.1f %.1f %zu\n", pct(0.50), pct(0.99), lat.size());
  std::fflush(stdout);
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
    auto bus = make_bus(runtime, true, initiator, responder, k, kShards);
    if (child.line().rfind("READY", 0) != 0) state.SkipWithError("the receiving bus did not start");

    const std::string pad(kEventBytes, 'x');
    std::vector<bus::RawEvent> events;
    events.reserve(kEvents);
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      std::string e = fmt::format("{{\"n\":{},\"p\":\"", i);
      e += pad.substr(0, kEventBytes - e.size() - 2);
      e += "\"}";
      events.push_back(bus::RawEvent::from_text(e));
    }
    const std::int64_t t0 = mono_ns();
    child.say("GO " + std::to_string(t0));
    for (std::size_t i = 0; i < events.size();) {
      auto r = bus->ingest_raw(events[i]);
      if (r) {
        ++i;
      } else {
        std::this_thread::yield();  // a full ring: the workers catch up
      }
    }
    const std::int64_t ingested = mono_ns();
    unsigned long long got = 0;
    long long last = 0, stored = 0;
    std::sscanf(child.line().c_str(), "BUS %llu %lld %lld", &got, &last, &stored);
    figures["link_events"] = got / std::max(1e-9, (stored - t0) / 1e9);
    figures["ingest_events"] = kEvents / std::max(1e-9, (ingested - t0) / 1e9);
    const double secs = std::max(1e-9, (last - t0) / 1e9);
    state.SetIterationTime(secs);
    figures["bus_events"] = got / secs;
    figures["bus_delivered"] = static_cast<double>(got) / kEvents;
    state.counters["events_per_s"] = figures["bus_events"];
    state.counters["delivered"] = figures["bus_delivered"];

    // One event at a time, each on its own, 1 ms apart.
    for (int i = 0; i < kLatencySamples; ++i) {
      std::string e = fmt::format("{{\"t\":{}}}", mono_ns());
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

BENCHMARK(BM_RawBlast)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusToBus)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child-raw") == 0) return child_raw(std::stoull(argv[2]));
  if (argc >= 9 && std::strcmp(argv[1], "--child-bus") == 0) {
    return child_bus(static_cast<std::uint16_t>(std::stoi(argv[2])), static_cast<std::uint16_t>(std::stoi(argv[3])),
                     LinkKeys{argv[4], argv[5], argv[6]}, std::stoull(argv[7]), std::stoi(argv[8]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto f = [](const char* k) { return figures.count(k) ? figures[k] : 0.0; };
  std::printf("\nbus to bus over loopback, %zu-byte events, reliability none: %.0f events/s ingested on one bus "
              "and polled from the other (%.4f delivered); %.0f events/s up to the receiving back end "
              "(stored, ready to poll)\n",
              kEventBytes, f("bus_events"), f("bus_delivered"), f("link_events"));
  std::printf("raw sendmmsg/recvmmsg blast of %zu-byte datagrams (%zu events each): %.0f events/s "
              "(%.0f datagrams/s, %.4f delivered)\n",
              kDatagramBytes, kEventsPerDatagram, f("raw_events"), f("raw_datagrams"), f("raw_delivered"));
  if (f("raw_events") > 0) {
    std::printf("ratio bus to bus vs raw: %.3f (polled), %.3f (stored)\n", f("bus_events") / f("raw_events"),
                f("link_events") / f("raw_events"));
  }
  std::printf("(the sending side alone ingested %.0f events/s from one thread)\n", f("ingest_events"));
  std::printf("one-way latency of a single event, ingest to poll: p50 %.1f us, p99 %.1f us (%.0f samples)\n",
              f("lat_p50_us"), f("lat_p99_us"), f("lat_samples"));
  return 0;
}
