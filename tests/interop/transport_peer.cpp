// The mesh transport as a line-driven peer, so that independent implementations written in the
// interop tests (Python's dissononce, a reference sealer on python3-cryptography) can talk to it.
// Every line in and out is space-separated words; byte strings are hexadecimal, "-" is empty.
//
//   responder <psk> <static private> <prologue>   then  packet <handshake packet>
//       -> packet <handshake packet>, keys <session id> <tx> <rx> <hop tx> <hop rx> <remote static>
//   initiator <psk> <responder public> <prologue>  -> packet <handshake packet>
//       then  packet <handshake packet>  -> keys ...
//   seal <key> <session id> <stream> <sequence> <flags> <subprotocol> <hint> <origin> <event>...
//       -> packet <sealed packet>          (one send counter per key and session)
//   open <key> <session id> <packet>
//       -> ok <plaintext> <next> <event>... | refused <why> <next>   (one window per key and session)
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/hex.h"
#include "transport/builder.h"
#include "transport/header.h"
#include "transport/noise.h"
#include "transport/seal.h"

using namespace vyx;
using namespace vyx::transport;

namespace {

// Ends the process with status 2 on bad hex, so callers get either decoded bytes or, for "-", an
// empty buffer.
Bytes unhex(const std::string& s) {
  if (s == "-") return {};
  auto b = core::from_hex(s);
  if (!b) {
    std::cerr << "bad hex: " << s << "\n";
    std::exit(2);
  }
  return *b;
}

// An empty string would vanish between the spaces and shift every later word, hence the "-".
std::string hex(ByteView b) { return b.empty() ? "-" : core::to_hex(b); }

// The length must be checked before the copy, which writes as many bytes as were decoded into a
// 32-byte array. "-" decodes to none and is refused.
std::array<std::uint8_t, 32> key32(const std::string& s) {
  Bytes b = unhex(s);
  std::array<std::uint8_t, 32> k{};
  if (b.size() != 32) {
    std::cerr << "key must be 32 bytes\n";
    std::exit(2);
  }
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Runs of spaces count as one separator; a blank line gives an empty vector, which the main loop
// must skip before it looks at the first word.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Takes the next input line whatever it holds, so a driver must send the packet line directly
// after the handshake command. End of input or another shape gives nullopt, but bad hex ends the
// process.
std::optional<Bytes> expect_packet() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  auto w = words(line);
  if (w.size() != 2 || w[0] != "packet") return std::nullopt;
  return unhex(w[1]);
}

void print_keys(const SessionKeys& k) {
  std::cout << "keys " << k.session_id << " " << hex(k.tx_key.view()) << " " << hex(k.rx_key.view()) << " "
            << hex(k.route_hop_tx_key.view()) << " " << hex(k.route_hop_rx_key.view()) << " "
            << core::to_hex(k.remote_static) << std::endl;
}

// Gives main its exit status, so returning it ends the process. Errors the driver may provoke and
// carry on from are printed without it.
int fail(const std::string& why) {
  std::cout << "error " << why << std::endl;
  return 1;
}

// Copies the message out, so that the result does not depend on the parsed packet, which is
// destroyed on return.
std::optional<Bytes> handshake_message_of(const Bytes& packet) {
  auto parsed = ParsedPacket::parse(SharedBytes::copy_of(packet), SocketAddress());
  if (!parsed) return std::nullopt;
  auto msg = parsed->handshake_message();
  if (!msg) return std::nullopt;
  return Bytes(msg->view().begin(), msg->view().end());
}

}  // namespace

int main() {
  PacketBuilder handshake_builder(Key32{});
  // Both maps last for the whole run, so counters and replay windows carry over between lines. The
  // key is the text as typed: sessions "7" and "07" would get separate state.
  std::map<std::string, std::unique_ptr<PacketBuilder>> senders;
  std::map<std::string, std::unique_ptr<PacketCipher>> receivers;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "quit") return 0;
    if (w[0] == "responder" && w.size() == 4) {
      auto hs = NoiseHandshake::responder_with_prologue(unhex(w[1]), unhex(w[2]), unhex(w[3]));
      if (!hs) return fail(message(hs.error()));
      auto pkt = expect_packet();
      if (!pkt) return fail("expected a packet line");
      auto msg = handshake_message_of(*pkt);
      if (!msg) return fail("not a handshake packet");
      // A rejected message drops this handshake but keeps the process running; the driver starts
      // again with a new command line.
      if (auto r = hs->read_message(*msg); !r) {
        std::cout << "error " << message(r.error()) << std::endl;
        continue;
      }
      auto reply = hs->write_message({});
      if (!reply) return fail(message(reply.error()));
      std::cout << "packet " << hex(handshake_builder.build_handshake(*reply)) << std::endl;
      // The keys are taken last because this consumes the handshake, and the responder must first
      // have read the initiator's message and written its reply.
      auto keys = std::move(*hs).into_session_keys();
      if (!keys) return fail(message(keys.error()));
      print_keys(*keys);
    } else if (w[0] == "initiator" && w.size() == 4) {
      auto hs = NoiseHandshake::initiator_with_prologue(unhex(w[1]), unhex(w[2]), unhex(w[3]));
      if (!hs) return fail(message(hs.error()));
      // The initiator writes first and reads the reply afterwards, the reverse of the responder.
      auto m1 = hs->write_message({});
      if (!m1) return fail(message(m1.error()));
      std::cout << "packet " << hex(handshake_builder.build_handshake(*m1)) << std::endl;
      auto pkt = expect_packet();
      if (!pkt) return fail("expected a packet line");
      auto msg = handshake_message_of(*pkt);
      if (!msg) return fail("not a handshake packet");
      if (auto r = hs->read_message(*msg); !r) {
        std::cout << "error " << message(r.error()) << std::endl;
        continue;
      }
      auto keys = std::move(*hs).into_session_keys();
      if (!keys) return fail(message(keys.error()));
      print_keys(*keys);
    } else if (w[0] == "seal" && w.size() >= 9) {
      const auto key = key32(w[1]);
      const std::uint64_t sid = std::stoull(w[2]);
      auto& b = senders[w[1] + ":" + w[2]];
      // The map lookup leaves a null pointer on first use. Making the builder only then keeps one
      // counter running across later seal lines.
      if (!b) b = PacketBuilder::with_shared_counter(key, sid, 0, make_packet_counter());
      // The hint and origin live in the reused builder, so they are set on each line to replace
      // the previous line's values.
      b->channel_hint = static_cast<std::uint16_t>(std::stoul(w[7]));
      b->origin_hash = std::stoull(w[8]);
      // Owns the event bytes that the views below point into, so it must stay alive and unchanged
      // until the packet is built.
      std::vector<Bytes> storage;
      for (std::size_t i = 9; i < w.size(); ++i) storage.push_back(unhex(w[i]));
      std::vector<ByteView> events(storage.begin(), storage.end());
      // The casts keep only the low bits: a flags word of 256 becomes 0.
      auto packet = b->build_subprotocol(std::stoull(w[3]), std::stoull(w[4]), events,
                                         static_cast<std::uint8_t>(std::stoul(w[5])),
                                         static_cast<std::uint16_t>(std::stoul(w[6])));
      std::cout << "packet " << hex(packet) << std::endl;
    } else if (w[0] == "open" && w.size() == 4) {
      const auto key = key32(w[1]);
      const std::uint64_t sid = std::stoull(w[2]);
      auto& c = receivers[w[1] + ":" + w[2]];
      if (!c) c = std::make_unique<PacketCipher>(key, sid);
      auto parsed = ParsedPacket::parse(SharedBytes::copy_of(unhex(w[3])), SocketAddress());
      if (!parsed) {
        // The packet never reached the cipher, so the number printed is the window's position as
        // earlier lines left it.
        std::cout << "refused parse " << c->replay_window().next() << std::endl;
        continue;
      }
      // Read before the packet is moved into the opening call; the count is needed afterwards to
      // split the plaintext into events.
      const std::uint16_t count = parsed->header.event_count;
      auto plain = open_received(*c, std::move(*parsed));
      if (!plain) {
        // Indexed by the error's numeric value, so the order must match the enum and a new
        // enumerator needs an entry here.
        static const char* why[] = {"length", "authentication", "replay"};
        std::cout << "refused " << why[static_cast<int>(plain.error())] << " " << c->replay_window().next() << std::endl;
        continue;
      }
      std::cout << "ok " << hex(*plain) << " " << c->replay_window().next();
      for (const auto& e : EventFrame::read_events(*plain, count)) std::cout << " " << hex(e);
      std::cout << std::endl;
    } else {
      // A known command with the wrong number of words ends up here too, such as "open" without
      // its packet, and stops the process.
      return fail("unknown command: " + line);
    }
  }
  return 0;
}
