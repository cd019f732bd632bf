// Sends a node's UDP port what strangers on the internet may: usage
//   vyx_flood HOST PORT NODE_ID_HEX PUBLIC_KEY_HEX PSK_HEX KIND RATE SECONDS [SOCKETS]
// KIND is one of
//   random   random bytes of random length
//   header   a session header that parses, junk after it
//   direct   a direct first handshake message, a fresh ephemeral key each
//   routed   a routed first handshake message (an "RT" frame), a fresh ephemeral key and a
//            made-up initiator id each
//   replay   one routed first message, built once, sent again and again
//   session  sealed-looking data packets under made-up session ids
// RATE is packets a second (0: as fast as one processor sends). Packets leave round-robin from
// SOCKETS sockets (default 2000), each bound to its own port. Prints what it sent as one JSON
// line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/endian.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/intake/handshake_responder.h"
#include "transport/builder.h"
#include "transport/header.h"
#include "transport/noise.h"

namespace {

using namespace vyx;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoul(std::string(s.substr(2 * i, 2)), nullptr, 16));
  return out;
}

struct Target {
  std::uint64_t node_id = 0;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> psk;
};

Bytes first_message(const Target& t, std::uint64_t initiator, bool routed) {
  const auto prologue = mesh::node::connect::handshake_prologue(initiator, t.node_id);
  auto hs = transport::NoiseHandshake::initiator_with_prologue(ByteView(t.psk.data(), t.psk.size()),
                                                               ByteView(t.key.data(), t.key.size()),
                                                               ByteView(prologue.data(), prologue.size()));
  if (!hs) std::abort();
  std::array<std::uint8_t, 8> id{};
  core::store_le(id.data(), initiator);
  auto msg = hs->write_message(ByteView(id.data(), id.size()));
  if (!msg) std::abort();
  const std::array<std::uint8_t, 32> zero{};
  transport::PacketBuilder builder{std::span<const std::uint8_t, 32>(zero)};
  const auto packet = builder.build_handshake(ByteView(*msg));
  if (!routed) return Bytes(packet.view().begin(), packet.view().end());
  return mesh::node::intake::routed_handshake_frame(initiator, t.node_id, packet.view());
}

Bytes header_and(std::mt19937_64& rng, std::uint8_t flags, std::size_t payload) {
  transport::VyxHeader h;
  h.flags = flags;
  h.session_id = rng();
  h.packet_counter = rng() >> 16;
  h.stream_id = rng() & 0xff;
  h.sequence = rng() & 0xffff;
  h.payload_len = static_cast<std::uint16_t>(payload);
  h.event_count = 1;
  Bytes out(transport::HEADER_SIZE + payload + 16);
  const auto head = h.encode();
  std::memcpy(out.data(), head.data(), head.size());
  for (std::size_t i = head.size(); i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 9) {
    std::fprintf(stderr, "usage: %s HOST PORT NODE_ID_HEX PUBLIC_KEY_HEX PSK_HEX KIND RATE SECONDS [SOCKETS]\n", argv[0]);
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  Target t;
  t.node_id = std::stoull(argv[3], nullptr, 16);
  t.key = unhex(argv[4]);
  t.psk = unhex(argv[5]);
  const std::string kind = argv[6];
  const double rate = std::atof(argv[7]);
  const double seconds = std::atof(argv[8]);
  const int count = argc > 9 ? std::atoi(argv[9]) : 2000;
  if (t.key.size() != 32 || t.psk.size() != 32) return 2;

  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd);
      break;
    }
    sockets.push_back(fd);
  }
  if (sockets.empty()) return 1;

  std::mt19937_64 rng(std::random_device{}());
  const Bytes replayed = first_message(t, rng(), true);
  auto next = [&]() -> Bytes {
    if (kind == "random") {
      Bytes b(16 + rng() % 1385);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return b;
    }
    if (kind == "header") return header_and(rng, static_cast<std::uint8_t>(rng() & 0x0f), 16 + rng() % 1200);
    if (kind == "session") return header_and(rng, transport::kFlagReliable, 64 + rng() % 1200);
    if (kind == "direct") return first_message(t, rng(), false);
    if (kind == "routed") return first_message(t, rng(), true);
    if (kind == "replay") return replayed;
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    std::exit(2);
  };

  std::uint64_t sent = 0, bytes = 0, failed = 0;
  // What the node sends back, to any of the ports: an answer bigger than its message would
  // make the node an amplifier toward a forged source.
  std::uint64_t answers = 0, answer_bytes = 0;
  std::array<std::uint8_t, 65536> in{};
  auto drain = [&](int fd) {
    for (;;) {
      const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      if (n < 0) return;
      ++answers;
      answer_bytes += static_cast<std::uint64_t>(n);
    }
  };
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::size_t turn = 0;
  for (auto now = start; now < end; now = Clock::now()) {
    if (rate > 0) {
      const double due = std::chrono::duration<double>(now - start).count() * rate;
      if (static_cast<double>(sent + failed) >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
    }
    const Bytes p = next();
    const int fd = sockets[turn++ % sockets.size()];
    drain(fd);
    if (::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(p.size())) {
      ++sent;
      bytes += p.size();
    } else {
      ++failed;
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last answers on their way
  for (const int fd : sockets) drain(fd);
  std::printf("{\"kind\":\"%s\",\"sent\":%llu,\"bytes\":%llu,\"failed\":%llu,\"seconds\":%.3f,\"rate\":%.0f,\"sockets\":%zu,\"answers\":%llu,\"answer_bytes\":%llu}\n",
              kind.c_str(), static_cast<unsigned long long>(sent), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(failed), took, static_cast<double>(sent) / took, sockets.size(),
              static_cast<unsigned long long>(answers), static_cast<unsigned long long>(answer_bytes));
  return 0;
}
