// The mesh node's figures, printed from one run, every node of it a real node on its own
// loopback socket, the sessions set up by real handshakes:
//  - events per second over one stream from one node to another (fire-and-forget, the
//    default 64 KiB window, 100-byte and 1 KiB events, sent in calls of 10,000 events and
//    polled from the receiver's inbound queue), beside the transport's own sealed-packet rate
//    measured in the same run: one thread framing, sealing and sending packets of the same
//    events (as many to a packet as the stream packs), one thread receiving and opening them;
//  - publish fan-out of 100-byte events (77 to a publish, one packet to each subscriber) from
//    one node to 8 subscriber nodes, in events delivered per second, each publish made once
//    every subscriber's window has room for it;
//  - one-way latency (p50, p99) of single 100-byte events on a stream, 1,000 a second, from the
//    call to send to the receiver's poll, beside a plain UDP ping-pong of datagrams of the
//    packet's size between two threads (half the round trip);
//  - beside the stream rates, ZeroMQ with CURVE: PUSH to PULL across two processes over loopback
//    TCP, the same event sizes and counts, one event a message;
//  - what idle connected sessions cost: 2 and 20 nodes in a star (one hub connected to every
//    other node), each node on a runtime of its own (one worker per processor available), the
//    default heartbeat of 5 s, sending nothing, started by start() or as the front ends start
//    them (start_arc); over 10 s, the process's processor time and context switches, voluntary
//    and involuntary (getrusage), and each thread's voluntary switches (/proc/self/task), per
//    session.
// Ratio lines compare figures of the same run: a loaded machine moves every figure, the
// ratios far less.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/channel/channel_name.h"
#include "mesh/channel/config_registry.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/inbound_queues.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "transport/header.h"
#include "transport/seal.h"
#include "sealed_packets.h"
#include "zmq_curve.h"

namespace node_access = vyx::mesh::node::node_access;

using namespace vyx;
using namespace std::chrono_literals;
using mesh::node::MeshNode;
using mesh::node::MeshNodeConfig;
using bench::loopback;
using bench::mono_ns;
using vyx::transport::SharedBytes;

namespace {

constexpr std::size_t kSmall = 100;
constexpr std::size_t kLarge = 1024;
constexpr std::size_t kEventsPerCall = 10'000;
constexpr std::size_t kSubscribers = 8;
constexpr int kLatencySamples = 2000;
constexpr std::uint64_t kStreamId = 0x40;  // shard 0 of 4
constexpr int kSocketBuffer = 16 << 20;

std::map<std::string, double> figures;
std::map<std::string, std::string> idle_threads;  // per star size: voluntary switches by thread

// Events of `size` bytes a packet of a stream carries (the stream packs greedily).
constexpr std::size_t events_per_packet(std::size_t size) { return vyx::transport::MAX_PAYLOAD_SIZE / (size + 4); }

// Events sent per figure: about 60 MB of events, so that one measurement lasts long enough.
constexpr std::size_t events_for(std::size_t size) { return size == kSmall ? 600'000 : 60'000; }

double percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))] / 1e3;
}

// --- the transport's own rate: sealed packets, one thread on each side ---

void big_buffers(int fd) { bench::big_buffers(fd, kSocketBuffer); }

// A socket bound to 127.0.0.1 on a port of the kernel's choice; its port in `port`.
int loopback_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  big_buffers(fd);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Packets of the events a stream packs into one; the receiver takes them until half a second
// passes without a datagram.
void BM_SealedPackets(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t per_packet = events_per_packet(size);
  const std::size_t datagrams = events_for(size) / per_packet;
  const auto framed = bench::framed_events(per_packet, size);
  for (auto _ : state) {
    std::uint16_t port = 0;
    const int rx_fd = loopback_socket(port);
    timeval tv{0, 500'000};
    ::setsockopt(rx_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bench::SealedReceipt got;
    std::atomic<bool> ready{false};
    std::thread receiver([&] { got = bench::receive_sealed(rx_fd, datagrams, &ready); });
    while (!ready) std::this_thread::yield();
    std::uint16_t unused = 0;
    const int fd = loopback_socket(unused);
    bench::send_sealed(fd, loopback(port), framed, per_packet, datagrams);
    receiver.join();
    ::close(fd);
    ::close(rx_fd);
    const double secs = std::max(1e-9, (got.last_ns - got.first_ns) / 1e9);
    state.SetIterationTime(secs);
    const std::string k = std::to_string(size);
    figures["sealed_events_" + k] = got.opened * per_packet / secs;
    figures["sealed_delivered_" + k] = static_cast<double>(got.opened) / datagrams;
    state.counters["events_per_s"] = figures["sealed_events_" + k];
    state.counters["delivered"] = figures["sealed_delivered_" + k];
  }
}

// --- a plain UDP ping-pong: the floor of one-way latency ---

void BM_UdpPingPong(benchmark::State& state) {
  const std::size_t bytes = vyx::transport::HEADER_SIZE + 4 + kSmall + vyx::transport::TAG_SIZE;
  for (auto _ : state) {
    std::uint16_t echo_port = 0;
    const int echo_fd = loopback_socket(echo_port);
    std::thread echo([&] {
      std::vector<std::uint8_t> buf(vyx::transport::MAX_PACKET_SIZE);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(echo_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 1) break;  // a 1-byte datagram ends it
        ::sendto(echo_fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
    std::uint16_t unused = 0;
    const int fd = loopback_socket(unused);
    sockaddr_in to = loopback(echo_port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> d(bytes, 0x42), back(bytes);
    std::vector<std::int64_t> one_way;
    for (int i = 0; i < kLatencySamples; ++i) {
      const std::int64_t t = mono_ns();
      ::send(fd, d.data(), d.size(), 0);
      if (::recv(fd, back.data(), back.size(), 0) > 0) one_way.push_back((mono_ns() - t) / 2);
      std::this_thread::sleep_for(1ms);
    }
    const std::uint8_t quit = 0;
    ::send(fd, &quit, 1, 0);
    echo.join();
    ::close(fd);
    ::close(echo_fd);
    figures["udp_bytes"] = static_cast<double>(bytes);
    figures["udp_samples"] = static_cast<double>(one_way.size());
    figures["udp_p50_us"] = percentile(one_way, 0.50);
    figures["udp_p99_us"] = percentile(one_way, 0.99);
    state.SetIterationTime(1e-3);
    state.counters["p50_us"] = figures["udp_p50_us"];
    state.counters["p99_us"] = figures["udp_p99_us"];
  }
}

// --- mesh nodes ---

MeshNodeConfig node_config() {
  auto c = MeshNodeConfig::make(vyx::transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{9, 8, 7});
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  return c;
}

rt::Runtime make_runtime(const char* name, std::size_t workers) {
  return *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = workers, .thread_name = name});
}

std::shared_ptr<MeshNode> make_node(rt::Runtime& runtime) {
  auto n = rt::block_on(runtime, MeshNode::create(mesh::identity::EntityKeypair::generate(), node_config()));
  if (!n) {
    std::fprintf(stderr, "node: %s\n", bus::message(to_adapter_error(n.error())).c_str());
    std::exit(1);
  }
  return *n;
}

void start(rt::Runtime& runtime, MeshNode& node) {
  rt::block_on(runtime, [](MeshNode& n) -> rt::awaitable<void> {
    (void)n.start();
    co_return;
  }(node));
}

// `initiator` connects to `responder` (not started yet) with a real handshake.
void handshake(rt::Runtime& ri, MeshNode& initiator, rt::Runtime& rr, MeshNode& responder) {
  auto accepted = rr.spawn(responder.accept(initiator.node_id()));
  auto connected = rt::block_on(ri, initiator.connect(responder.local_address(),
                                                      responder.keys().static_keypair.public_key,
                                                      responder.node_id()));
  auto got = rt::block_on(rr, accepted.result());
  if (!connected || !got || !got->has_value()) {
    std::fprintf(stderr, "handshake failed: %s\n", connected ? "accept" : bus::message(to_adapter_error(connected.error())).c_str());
    std::exit(1);
  }
}

void shutdown(rt::Runtime& runtime, MeshNode& node) { (void)rt::block_on(runtime, node.shutdown()); }

// Between two empty polls a poller for rates sleeps: spinning pollers would take the processor
// from the nodes they measure. The latency poller spins.
enum class Idle { kSleep, kSpin };

void idle(Idle how) {
  if (how == Idle::kSleep) {
    std::this_thread::sleep_for(50us);
  } else {
    std::this_thread::yield();
  }
}

// Counts what reaches one shard of `node` until `expected` events or two idle seconds; `on_event`
// sees every event as it is polled.
template <class F>
std::uint64_t drain(MeshNode& node, std::uint16_t shard, std::uint64_t expected, std::int64_t& last, Idle how,
                    F&& on_event) {
  std::uint64_t got = 0;
  last = mono_ns();
  while (got < expected) {
    auto page = node_access::inbound(node).poll(shard, 4096);
    if (!page.events.empty()) {
      for (const auto& e : page.events) on_event(e);
      got += page.events.size();
      last = mono_ns();
    } else if (mono_ns() - last > 2'000'000'000) {
      break;
    } else {
      idle(how);
    }
  }
  return got;
}

struct NodePair {
  rt::Runtime ra = make_runtime("bench-a", 2);
  rt::Runtime rb = make_runtime("bench-b", 2);
  std::shared_ptr<MeshNode> a = make_node(ra);
  std::shared_ptr<MeshNode> b = make_node(rb);
  NodePair() {
    start(ra, *a);
    handshake(ra, *a, rb, *b);
    start(rb, *b);
  }
  ~NodePair() {
    shutdown(ra, *a);
    shutdown(rb, *b);
  }
};

// One stream from a to b, `size`-byte events, calls of 10,000 events; a call refused before
// any packet left (no credit yet) is made again at once.
void BM_StreamThroughput(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t total = events_for(size);
  for (auto _ : state) {
    NodePair p;
    auto stream = p.a->open_stream(p.b->node_id(), kStreamId, {});
    if (!stream) {
      state.SkipWithError("open_stream failed");
      break;
    }
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::memset(block.get(), 'x', size);
    const std::vector<SharedBytes> call(kEventsPerCall, SharedBytes(block, 0, size));
    const std::uint16_t shard = node_access::inbound(*p.b).shard_for(kStreamId);
    std::uint64_t got = 0;
    std::int64_t last = 0;
    std::thread receiver([&] { got = drain(*p.b, shard, total, last, Idle::kSleep, [](const core::StoredEvent&) {}); });

    const std::int64_t t0 = mono_ns();
    std::uint64_t refused = 0;
    std::string failure;
    for (std::size_t sent = 0; sent < total && failure.empty();) {
      auto r = p.a->send_on_stream_blocking(p.ra.handle(), *stream, call);
      if (r) {
        sent += call.size();
      } else if (r.error().kind == mesh::node::streams::StreamError::Kind::kBackpressure) {
        ++refused;
        std::this_thread::yield();
      } else {
        failure = mesh::node::streams::message(r.error());
      }
    }
    const std::int64_t sent_at = mono_ns();
    receiver.join();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    const auto stats = p.a->stream_stats(p.b->node_id(), kStreamId);
    const double secs = std::max(1e-9, (last - t0) / 1e9);
    state.SetIterationTime(secs);
    const std::string k = std::to_string(size);
    figures["stream_events_" + k] = got / secs;
    figures["stream_delivered_" + k] = static_cast<double>(got) / total;
    figures["stream_send_events_" + k] = total / std::max(1e-9, (sent_at - t0) / 1e9);
    figures["stream_refused_" + k] = static_cast<double>(refused);
    figures["stream_waits_" + k] = stats ? static_cast<double>(stats->backpressure_events) : 0;
    figures["stream_grants_" + k] = stats ? static_cast<double>(stats->credit_grants_received) : 0;
    figures["stream_packets_" + k] = stats ? static_cast<double>(stats->tx_seq) : 0;
    state.counters["events_per_s"] = figures["stream_events_" + k];
    state.counters["delivered"] = figures["stream_delivered_" + k];
  }
}

// Single events, 1,000 a second, each carrying its send time.
void BM_StreamLatency(benchmark::State& state) {
  for (auto _ : state) {
    NodePair p;
    auto stream = p.a->open_stream(p.b->node_id(), kStreamId, {});
    if (!stream) {
      state.SkipWithError("open_stream failed");
      break;
    }
    const std::uint16_t shard = node_access::inbound(*p.b).shard_for(kStreamId);
    std::vector<std::int64_t> lat;
    std::int64_t last = 0;
    std::thread receiver([&] {
      (void)drain(*p.b, shard, kLatencySamples, last, Idle::kSpin, [&](const core::StoredEvent& e) {
        const std::int64_t now = mono_ns();
        std::int64_t t = 0;
        if (e.raw.size() >= sizeof t) std::memcpy(&t, e.raw.data(), sizeof t);
        lat.push_back(now - t);
      });
    });
    std::vector<std::uint8_t> bytes(kSmall, 'y');
    std::vector<std::int64_t> call;
    for (int i = 0; i < kLatencySamples; ++i) {
      const std::int64_t t = mono_ns();
      std::memcpy(bytes.data(), &t, sizeof t);
      (void)p.a->send_on_stream_blocking(p.ra.handle(), *stream, {SharedBytes::copy_of(bytes)});
      call.push_back(mono_ns() - t);
      std::this_thread::sleep_for(1ms);
    }
    receiver.join();
    figures["lat_samples"] = static_cast<double>(lat.size());
    figures["lat_call_p50_us"] = percentile(call, 0.50);
    figures["lat_call_p99_us"] = percentile(call, 0.99);
    figures["lat_p50_us"] = percentile(lat, 0.50);
    figures["lat_p99_us"] = percentile(lat, 0.99);
    state.SetIterationTime(1e-3);
    state.counters["p50_us"] = figures["lat_p50_us"];
    state.counters["p99_us"] = figures["lat_p99_us"];
  }
}

// One publisher, 8 subscriber nodes subscribed over the wire to an open channel; publishes of
// 77 events of 100 bytes, each one packet to every subscriber. Each publish waits until every
// subscriber's publish stream has the credit for it; a subscriber that refuses one anyway is
// counted.
void BM_PublishFanOut(benchmark::State& state) {
  const std::size_t per_publish = events_per_packet(kSmall);
  const std::size_t publishes = events_for(kSmall) / per_publish / 8;
  for (auto _ : state) {
    rt::Runtime rp = make_runtime("bench-pub", 2);
    rt::Runtime rs = make_runtime("bench-sub", 4);
    auto pub = make_node(rp);
    const auto news = mesh::channel::ChannelId(*mesh::channel::ChannelName::create("news"));
    auto registry = std::make_shared<mesh::channel::ChannelConfigRegistry>();
    registry->insert(mesh::channel::ChannelConfig(news));
    pub->set_channel_configs(registry);
    start(rp, *pub);
    std::vector<std::shared_ptr<MeshNode>> subs;
    for (std::size_t i = 0; i < kSubscribers; ++i) {
      subs.push_back(make_node(rs));
      handshake(rp, *pub, rs, *subs.back());
      start(rs, *subs.back());
    }
    for (auto& s : subs) {
      auto r = rt::block_on(rs, s->subscribe_channel(pub->node_id(), news.name()));
      if (!r) {
        std::fprintf(stderr, "subscribe: %s\n", bus::message(to_adapter_error(r.error())).c_str());
        std::exit(1);
      }
    }
    const std::uint64_t publish_stream = mesh::node::channels::publish_stream_id(news.hash());
    std::vector<std::uint64_t> got(kSubscribers);
    std::vector<std::int64_t> last(kSubscribers);
    std::atomic<bool> sending{true};
    // Every subscriber polls from a thread of its own, as a separate process would.
    std::vector<std::thread> receivers;
    for (std::size_t i = 0; i < kSubscribers; ++i) {
      receivers.emplace_back([&, i] {
        const std::uint16_t shard = node_access::inbound(*subs[i]).shard_for(publish_stream);
        last[i] = mono_ns();
        for (;;) {
          auto page = node_access::inbound(*subs[i]).poll(shard, 4096);
          if (!page.events.empty()) {
            got[i] += page.events.size();
            last[i] = mono_ns();
          } else if (!sending && mono_ns() - last[i] > 500'000'000) {
            break;
          } else {
            idle(Idle::kSleep);
          }
        }
      });
    }
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(kSmall);
    std::memset(block.get(), 'z', kSmall);
    const std::vector<SharedBytes> events(per_publish, SharedBytes(block, 0, kSmall));
    const mesh::node::channels::ChannelPublisher publisher{news, {}};
    std::uint64_t refused = 0;
    const std::uint64_t cost = mesh::node::channels::packet_charge(events);
    // A publish goes out once every subscriber's publish stream has the credit for it, as a
    // producer that respects the receivers' windows would do it.
    auto credit_for_all = [&] {
      for (const auto& s : subs) {
        const auto st = pub->stream_stats(s->node_id(), publish_stream);
        if (st && st->tx_credit_remaining < cost) return false;
      }
      return true;
    };
    const std::int64_t t0 = mono_ns();
    for (std::size_t i = 0; i < publishes; ++i) {
      for (const std::int64_t since = mono_ns(); !credit_for_all() && mono_ns() - since < 2'000'000'000;) {
        std::this_thread::yield();
      }
      auto r = rt::block_on(rp, pub->publish_many(publisher, events));
      if (!r) {
        refused += kSubscribers;  // every subscriber refused it
        continue;
      }
      refused += r->errors.size();
    }
    sending = false;
    for (auto& t : receivers) t.join();
    std::uint64_t all = 0;
    std::int64_t end = t0;
    for (std::size_t i = 0; i < kSubscribers; ++i) {
      all += got[i];
      end = std::max(end, last[i]);
    }
    const double secs = std::max(1e-9, (end - t0) / 1e9);
    state.SetIterationTime(secs);
    figures["fanout_deliveries"] = all / secs;
    figures["fanout_published"] = publishes * per_publish / secs;
    figures["fanout_delivered"] = static_cast<double>(all) / (publishes * per_publish * kSubscribers);
    figures["fanout_refused"] = static_cast<double>(refused) / (publishes * kSubscribers);
    state.counters["deliveries_per_s"] = figures["fanout_deliveries"];
    state.counters["delivered"] = figures["fanout_delivered"];
    for (auto& s : subs) shutdown(rs, *s);
    shutdown(rp, *pub);
  }
}

// --- idle sessions ---

constexpr auto kIdleSettle = 2s;    // connection-time work (announcements, first beats) ends
constexpr auto kIdleWindow = 10s;   // measured

struct ProcessUsage {
  double cpu_s = 0;
  double switches = 0;  // voluntary and involuntary, all threads
  std::map<std::string, double> voluntary;  // per thread name, its trailing "-<n>" left out
};

ProcessUsage process_usage() {
  ProcessUsage u;
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  u.cpu_s = r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  u.switches = static_cast<double>(r.ru_nvcsw + r.ru_nivcsw);
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
      std::string line, name;
      double voluntary = 0;
      while (std::getline(status, line)) {
        if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) voluntary = std::stod(line.substr(24));
      }
      if (const auto dash = name.rfind('-'); dash != std::string::npos &&
                                             name.find_first_not_of("0123456789", dash + 1) == std::string::npos) {
        name = name.substr(0, dash) + "-N";
      }
      u.voluntary[name] += voluntary;
    }
    ::closedir(d);
  }
  return u;
}

// `nodes` idle nodes, node 0 connected to each of the others; started by start_arc when the second
// argument is 1.
void BM_IdleSessions(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  const bool arc = state.range(1) != 0;
  const std::string k = std::to_string(nodes) + (arc ? "_arc" : "");
  for (auto _ : state) {
    std::vector<rt::Runtime> runtimes;
    std::vector<std::shared_ptr<MeshNode>> mesh;
    for (std::size_t i = 0; i < nodes; ++i) {
      runtimes.push_back(*rt::Runtime::create());
      auto c = MeshNodeConfig::make(vyx::transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{9, 8, 7});
      auto n = rt::block_on(runtimes.back(), MeshNode::create(mesh::identity::EntityKeypair::generate(), c));
      if (!n) {
        std::fprintf(stderr, "node: %s\n", bus::message(to_adapter_error(n.error())).c_str());
        std::exit(1);
      }
      mesh.push_back(*n);
    }
    // Started as the node's own API starts it, or as the front ends do (start_arc, which adds
    // the direct-path upgrade loop).
    auto start_node = [arc](rt::Runtime& runtime, MeshNode& node) {
      rt::block_on(runtime, [](MeshNode& n, bool arc) -> rt::awaitable<void> {
        (void)(arc ? n.start_arc() : n.start());
        co_return;
      }(node, arc));
    };
    start_node(runtimes[0], *mesh[0]);
    for (std::size_t i = 1; i < nodes; ++i) {
      handshake(runtimes[0], *mesh[0], runtimes[i], *mesh[i]);
      start_node(runtimes[i], *mesh[i]);
    }
    std::this_thread::sleep_for(kIdleSettle);
    const ProcessUsage before = process_usage();
    const std::int64_t t0 = mono_ns();
    std::this_thread::sleep_for(kIdleWindow);
    const ProcessUsage after = process_usage();
    const double secs = (mono_ns() - t0) / 1e9;
    state.SetIterationTime(secs);
    const double per = secs * static_cast<double>(nodes - 1);  // session-seconds
    figures["idle_cpu_ms_" + k] = (after.cpu_s - before.cpu_s) * 1e3 / per;
    figures["idle_wakeups_" + k] = (after.switches - before.switches) / per;
    std::string by_thread;
    for (const auto& [name, v] : after.voluntary) {
      const auto was = before.voluntary.find(name);
      const double d = (v - (was == before.voluntary.end() ? 0.0 : was->second)) / per;
      if (d >= 0.05) by_thread += (by_thread.empty() ? "" : ", ") + name + " " + std::to_string(d).substr(0, 5);
    }
    idle_threads[k] = by_thread;
    state.counters["cpu_ms_per_s"] = figures["idle_cpu_ms_" + k];
    state.counters["wakeups_per_s"] = figures["idle_wakeups_" + k];
    for (std::size_t i = nodes; i-- > 0;) shutdown(runtimes[i], *mesh[i]);
  }
}

BENCHMARK(BM_UdpPingPong)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedPackets)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamThroughput)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishFanOut)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// ZeroMQ with CURVE carrying the same events: PUSH here, PULL in a copy of this program.
void BM_ZmqCurvePushPull(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const double rate = bench::zmq_curve_push_pull(size, events_for(size));
    figures["zmq_events_" + std::to_string(size)] = rate;
    state.SetIterationTime(rate > 0 ? events_for(size) / rate : 1e-3);
    state.counters["events_per_s"] = rate;
  }
}

BENCHMARK(BM_ZmqCurvePushPull)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessions)->Args({2, 0})->Args({20, 0})->Args({2, 1})->Args({20, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (int rc = 0; bench::run_zmq_child_if_asked(argc, argv, rc)) return rc;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto f = [](const std::string& k) { return figures.count(k) ? figures[k] : 0.0; };
  std::printf("\n");
  for (const std::size_t size : {kSmall, kLarge}) {
    const std::string k = std::to_string(size);
    std::printf("one stream between two nodes, %zu-byte events (%zu to a packet), window 64 KiB, fire-and-forget: "
                "%.0f events/s polled by the receiver (%.4f delivered; the sender's calls alone %.0f events/s, "
                "%.0f calls refused for credit, %.0f credit shortfalls; %.0f packets, %.0f grants)\n",
                size, events_per_packet(size), f("stream_events_" + k), f("stream_delivered_" + k),
                f("stream_send_events_" + k), f("stream_refused_" + k), f("stream_waits_" + k),
                f("stream_packets_" + k), f("stream_grants_" + k));
    std::printf("transport sealed-packet rate, packets of %zu %zu-byte events, one thread sealing and sending, one "
                "receiving and opening: %.0f events/s (%.4f delivered)\n",
                events_per_packet(size), size, f("sealed_events_" + k), f("sealed_delivered_" + k));
    if (f("sealed_events_" + k) > 0) {
      std::printf("ratio stream vs sealed packets (%zu bytes): %.3f; goal at least 0.5\n", size,
                  f("stream_events_" + k) / f("sealed_events_" + k));
    }
    if (f("zmq_events_" + k) > 0) {
      std::printf("ZeroMQ %s with CURVE, PUSH to PULL across two processes over loopback TCP, %zu-byte events, "
                  "one a message: %.0f events/s\n",
                  bench::zmq_version_text().c_str(), size, f("zmq_events_" + k));
      if (f("stream_events_" + k) > 0) {
        std::printf("ratio stream vs ZeroMQ CURVE (%zu bytes): %.2f\n", size,
                    f("stream_events_" + k) / f("zmq_events_" + k));
      }
    }
  }
  std::printf("publish fan-out to %zu subscriber nodes, %zu events of %zu bytes a publish: %.0f events/s published, "
              "%.0f deliveries/s (%.4f delivered, %.4f of the per-subscriber sends refused for credit)\n",
              kSubscribers, events_per_packet(kSmall), kSmall, f("fanout_published"), f("fanout_deliveries"),
              f("fanout_delivered"), f("fanout_refused"));
  if (f("sealed_events_100") > 0 && f("stream_events_100") > 0) {
    std::printf("ratio fan-out deliveries vs sealed packets (100 bytes): %.3f; vs one stream: %.3f\n",
                f("fanout_deliveries") / f("sealed_events_100"), f("fanout_deliveries") / f("stream_events_100"));
  }
  std::printf("one-way latency of single %zu-byte events on a stream, 1,000 a second, send call to poll: p50 %.1f us, "
              "p99 %.1f us (%.0f samples)\n",
              kSmall, f("lat_p50_us"), f("lat_p99_us"), f("lat_samples"));
  std::printf("(the blocking send call itself, from the caller's thread until it returned: p50 %.1f us, p99 %.1f us)\n",
              f("lat_call_p50_us"), f("lat_call_p99_us"));
  std::printf("plain UDP ping-pong of %.0f-byte datagrams, half the round trip: p50 %.1f us, p99 %.1f us (%.0f samples)\n",
              f("udp_bytes"), f("udp_p50_us"), f("udp_p99_us"), f("udp_samples"));
  if (f("udp_p50_us") > 0) {
    std::printf("ratio latency p50 stream vs plain UDP: %.2f (p99 %.2f); goal within 3\n",
                f("lat_p50_us") / f("udp_p50_us"), f("lat_p99_us") / std::max(1e-9, f("udp_p99_us")));
  }
  for (const bool arc : {false, true}) {
    for (const std::size_t nodes : {2, 20}) {
      const std::string k = std::to_string(nodes) + (arc ? "_arc" : "");
      if (!idle_threads.count(k)) continue;
      std::printf("idle connected sessions, %zu nodes in a star, heartbeat 5 s, started by %s: %.3f ms of processor "
                  "time and %.1f wake-ups a second per session; goal at most 0.5 ms and 5 (voluntary switches a "
                  "session-second by thread: %s)\n",
                  nodes, arc ? "start_arc" : "start", f("idle_cpu_ms_" + k), f("idle_wakeups_" + k),
                  idle_threads[k].c_str());
    }
  }
  return 0;
}
