// One event bus whose back end is the point-to-point adapter, for the two-process tests. It
// ingests `--send` events of its own, polls until `--expect` events of its peer arrived (or
// `--timeout-ms` passed), prints one JSON summary line, then keeps the link up until its
// standard input closes, so that the peer can finish too.
//
//   p2p_peer --role initiator|responder --bind HOST:PORT --peer HOST:PORT --psk HEX
//            [--peer-public HEX] [--secret HEX --public HEX] [--reliability none|light|full]
//            [--send N] [--expect N] [--tag TEXT] [--timeout-ms T] [--handshake-retries N]
//            [--expect-from TAG] [--heartbeats N]
// With --expect-from, events of any other sender count as unexpected. With --heartbeats, the
// summary waits (within the same --timeout-ms) until N heartbeats of the peer arrived too: a
// quick exchange may end before the first one, or the one sent meanwhile may be lost.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "bus/adapter/vyx_config.h"
#include "bus/backend/p2p/adapter.h"
#include "bus/event_bus.h"
#include "core/hex.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"

using namespace vyx;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "p2p_peer: " << why << "\n";
  std::exit(2);
}

boost::asio::ip::udp::endpoint endpoint_of(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) usage("bad address " + text);
  return {boost::asio::ip::make_address(text.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

std::array<std::uint8_t, 32> key_of(const std::string& hex) {
  auto k = core::from_hex_array<32>(hex);
  if (!k) usage("bad key " + hex);
  return *k;
}

// The number after "n": in an event this program wrote.
std::optional<long> number_in(std::string_view raw) {
  const auto at = raw.find("\"n\":");
  if (at == std::string_view::npos) return std::nullopt;
  return std::stol(std::string(raw.substr(at + 4)));
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto arg = [&](const std::string& k, const std::string& fallback = {}) {
    auto it = args.find(k);
    if (it == args.end()) {
      if (fallback.empty()) usage("missing " + k);
      return fallback;
    }
    return it->second;
  };

  bus::VyxAdapterConfig vc;
  vc.role = arg("--role") == "responder" ? bus::VyxRole::kResponder : bus::VyxRole::kInitiator;
  vc.bind_addr = endpoint_of(arg("--bind"));
  vc.peer_addr = endpoint_of(arg("--peer"));
  vc.psk = crypto::SecretKey(key_of(arg("--psk")));
  const std::string reliability = arg("--reliability", "none");
  vc.reliability = reliability == "full"    ? bus::VyxReliability::kFull
                   : reliability == "light" ? bus::VyxReliability::kLight
                                            : bus::VyxReliability::kNone;
  vc.heartbeat_interval = 50ms;
  vc.session_timeout = 2s;
  vc.handshake_timeout = 1s;
  vc.handshake_retries = static_cast<std::uint32_t>(std::stoul(arg("--handshake-retries", "10")));
  if (vc.role == bus::VyxRole::kInitiator) {
    vc.peer_static_pubkey = key_of(arg("--peer-public"));
  } else {
    bus::VyxStaticKeypair pair;
    pair.secret_key = crypto::SecretKey(key_of(arg("--secret")));
    pair.public_key = key_of(arg("--public"));
    vc.static_keypair = std::move(pair);
  }
  const long send = std::stol(arg("--send", "0"));
  const long expect = std::stol(arg("--expect", "0"));
  const std::string tag = arg("--tag", "peer");
  const std::string expect_from = args.count("--expect-from") ? args["--expect-from"] : std::string();
  const auto patience = std::chrono::milliseconds(std::stol(arg("--timeout-ms", "30000")));
  const auto heartbeats = std::stoull(arg("--heartbeats", "0"));

  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4});
  if (!runtime) usage("no runtime");

  bus::BatchConfig batching;
  batching.max_delay = 2ms;
  auto config = bus::EventBusConfigBuilder()
                    .num_shards(4)
                    .ring_buffer_capacity(1 << 16)
                    .backpressure_mode(bus::BackpressureMode::fail_producer())
                    .batch(batching)
                    .adapter(bus::AdapterConfig::vyx(std::move(vc)))
                    .adapter_factory(bus::backend::p2p::vyx_adapter_factory())
                    .build();
  if (!config) usage(bus::message(config.error()));
  auto built = rt::block_on(*runtime, bus::EventBus::create(std::move(*config)));
  if (!built) {
    std::cout << fmt::format("{{\"tag\":\"{}\",\"error\":\"{}\"}}", tag, bus::message(built.error())) << std::endl;
    return 1;
  }
  std::unique_ptr<bus::EventBus> bus = std::move(*built);

  for (long i = 0; i < send;) {
    auto r = bus->ingest_raw(bus::RawEvent::from_text(fmt::format("{{\"from\":\"{}\",\"n\":{}}}", tag, i)));
    if (r) {
      ++i;
    } else {
      std::this_thread::sleep_for(1ms);  // the ring is full: let the workers drain it
    }
  }

  std::set<long> seen;
  long received = 0, duplicates = 0, unexpected = 0;
  std::optional<std::string> cursor;
  const auto until = std::chrono::steady_clock::now() + patience;
  while (static_cast<long>(seen.size()) < expect && std::chrono::steady_clock::now() < until) {
    bus::ConsumeRequest req;
    req.limit = 1000;
    req.cursor = cursor;
    auto page = rt::block_on(*runtime, bus->poll(std::move(req)));
    if (!page) usage(bus::message(page.error()));
    for (const auto& e : page->events) {
      const auto n = number_in(as_text(e.raw));
      const auto text = as_text(e.raw);
      if (!n || text.find("\"from\":\"" + tag + "\"") != std::string_view::npos ||
          (!expect_from.empty() && text.find("\"from\":\"" + expect_from + "\"") == std::string_view::npos)) {
        ++unexpected;
        continue;
      }
      ++received;
      if (!seen.insert(*n).second) ++duplicates;
    }
    if (page->next_id) cursor = page->next_id;
    if (page->events.empty()) std::this_thread::sleep_for(2ms);
  }
  auto flushed = rt::block_on(*runtime, bus->flush());

  const auto* adapter = dynamic_cast<const bus::backend::p2p::VyxAdapter*>(bus->adapter().get());
  while (adapter->stats().heartbeats_received < heartbeats && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  const auto st = adapter->stats();
  const auto& c = bus->counters();
  const bool healthy = rt::block_on(*runtime, bus->adapter()->is_healthy());
  std::cout << fmt::format(
                   "{{\"tag\":\"{}\",\"received\":{},\"unique\":{},\"duplicates\":{},\"unexpected\":{},"
                   "\"flushed\":{},\"healthy\":{},\"events_failed\":{},\"events_dispatched\":{},"
                   "\"packets_sent\":{},\"packets_resent\":{},\"packets_received\":{},\"duplicates_dropped\":{},"
                   "\"datagrams_dropped\":{},\"heartbeats_received\":{},\"control_packets_sent\":{},"
                   "\"handshakes_completed\":{}}}",
                   tag, received, seen.size(), duplicates, unexpected, flushed.has_value(), healthy,
                   c.events_failed.load(), c.events_dispatched.load(), st.packets_sent, st.packets_resent,
                   st.packets_received, st.duplicates_dropped, st.datagrams_dropped, st.heartbeats_received,
                   st.control_packets_sent, st.handshakes_completed)
            << std::endl;

  // Stay reachable (heartbeats, acknowledgements) until the driver closes our input.
  for (std::string line; std::getline(std::cin, line);) {
  }
  (void)rt::block_on(*runtime, bus::EventBus::shutdown(std::move(bus)));
  return 0;
}
