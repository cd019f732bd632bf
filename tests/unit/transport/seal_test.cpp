/*
 * Seals packets and payloads and opens them again, checking the bytes, the refusals and the replay
 * window. The Sealing tests run once per backend on a pair of ciphers that share a key and
 * session: a helper lays out header, plaintext and room for the tag, the sender seals that buffer,
 * and the receiver parses and opens it. The PacketAead tests go below the packet layer and hold
 * the backends to one another's output, and to libsodium's, for whole buffers and for payloads in
 * pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sodium.h>

#include <cstring>
#include <thread>
#include <vector>

#include "transport/header.h"
#include "transport/seal.h"
#include "test_util.h"

namespace vyx::transport {
namespace {

// The two 32-bit halves differ, so folding them into a nonce prefix gives a value unlike either
// half.
constexpr std::uint64_t kSealSession = 0x0123456789ABCDEFull;

// A sealed data packet with the given plaintext, laid out as the wire has it.
Bytes sealed_packet(const PacketCipher& cipher, ByteView plaintext, std::uint8_t flags = kFlagReliable) {
  VyxHeader h;
  h.flags = flags;
  h.subprotocol_id = 0x0A00;
  h.channel_hint = 0x1234;
  // Taken from the cipher so that header and cipher name the same session.
  h.session_id = cipher.session_id();
  h.stream_id = 7;
  h.sequence = 99;
  h.origin_hash = 0xFEEDFACECAFEBEEFull;
  // Counts the plaintext without its tag, and the field has 16 bits, so callers must stay below
  // 65,536 bytes.
  h.payload_len = static_cast<std::uint16_t>(plaintext.size());
  h.event_count = 1;
  Bytes packet(HEADER_SIZE + plaintext.size() + TAG_SIZE);
  // The header has to be in place before sealing because the tag covers it. Counter and nonce
  // prefix are left unset here; seal_packet writes them.
  h.encode(std::span<std::uint8_t, HEADER_SIZE>(packet.data(), HEADER_SIZE));
  std::copy(plaintext.begin(), plaintext.end(), packet.begin() + HEADER_SIZE);
  cipher.seal_packet(packet);
  return packet;
}

// Takes the receiver's whole path, replay window included, so opening the same packet twice
// through one cipher is refused the second time. A packet the parser rejects is reported as
// kLength too, whatever the parser disliked.
std::expected<SharedBytes, OpenRefusal> open(PacketCipher& rx, ByteView packet) {
  auto parsed = ParsedPacket::parse(testing::datagram(packet), SocketAddress());
  if (!parsed) return std::unexpected(OpenRefusal::kLength);
  return open_received(rx, std::move(*parsed));
}

class Sealing : public ::testing::TestWithParam<AeadBackend> {
 protected:
  // Declared before the two ciphers, whose initialisers read it.
  std::array<std::uint8_t, 32> key = testing::key_of(0x40);
  PacketCipher tx{key, kSealSession, make_packet_counter(), GetParam()};
  // Same key and session as the sender but a counter of its own, so nothing passes between the two
  // except the packet bytes.
  PacketCipher rx{key, kSealSession, make_packet_counter(), GetParam()};
};

TEST_P(Sealing, RoundTripAndNonceLayout) {
  const Bytes plain(1400, 0x5A);
  const Bytes first = sealed_packet(tx, plain);
  const Bytes second = sealed_packet(tx, plain);
  auto h1 = VyxHeader::decode_fields(std::span<const std::uint8_t, HEADER_SIZE>(first.data(), HEADER_SIZE));
  auto h2 = VyxHeader::decode_fields(std::span<const std::uint8_t, HEADER_SIZE>(second.data(), HEADER_SIZE));
  // The prefix is the session id's halves combined by exclusive or: 0x01234567 ^ 0x89ABCDEF =
  // 0x88888888.
  EXPECT_EQ(h1.nonce_prefix, static_cast<std::uint32_t>(kSealSession ^ (kSealSession >> 32)));
  EXPECT_EQ(h1.packet_counter, 0u);
  EXPECT_EQ(h2.packet_counter, 1u);
  // The plaintexts are equal, so the counter's part in the nonce is what makes the sealed bytes
  // differ. Equal bytes here would mean a nonce had been used twice.
  EXPECT_NE(Bytes(first.begin() + HEADER_SIZE, first.end()), Bytes(second.begin() + HEADER_SIZE, second.end()));
  for (const Bytes* p : {&first, &second}) {
    auto opened = open(rx, *p);
    ASSERT_TRUE(opened.has_value()) << message(opened.error());
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), plain);
  }
}

TEST_P(Sealing, EveryAuthenticatedByteIsBound) {
  const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
  const Bytes good = sealed_packet(tx, plain);
  // One bit is flipped in turn in the header, the ciphertext and the tag.
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    // Unaffected: the relay byte and the nonce prefix, which the receiver forms itself.
    const bool free = i == 6 || (i >= 12 && i < 16);
    // A new cipher each time, because every variant carries the same counter unless the flip hits
    // that field. With a shared one, the variant accepted at byte 6 would commit the counter, and
    // the one at byte 12 would be refused as a replay.
    PacketCipher fresh(key, kSealSession, make_packet_counter(), GetParam());
    auto parsed = ParsedPacket::parse(testing::datagram(bad), SocketAddress());
    if (!parsed) {
      // A parser refusal is fine for a byte that matters, but must not happen for one the receiver
      // ignores.
      EXPECT_FALSE(free) << "byte " << i;
      continue;  // magic, version or limits changed: refused before opening
    }
    auto opened = open_received(fresh, std::move(*parsed));
    EXPECT_EQ(opened.has_value(), free) << "byte " << i;
  }
}

TEST_P(Sealing, ForgeriesAndReplaysLeaveTheWindowAlone) {
  const Bytes plain = {1, 2, 3};
  const Bytes p0 = sealed_packet(tx, plain);
  const Bytes p1 = sealed_packet(tx, plain);
  Bytes forged = p1;
  // Damages the tag and leaves the counter as it was. If the forgery were recorded in the window,
  // the genuine p1 below would be turned away as a replay.
  forged.back() ^= 0x80;
  const ReplayWindow before = rx.replay_window();
  EXPECT_EQ(open(rx, forged).error(), OpenRefusal::kAuthentication);
  EXPECT_EQ(rx.replay_window(), before);
  // Counter 1 is opened ahead of counter 0, so p0 arrives late at the end of the test and must
  // still be accepted.
  ASSERT_TRUE(open(rx, p1).has_value());
  const ReplayWindow after_p1 = rx.replay_window();
  EXPECT_EQ(open(rx, p1).error(), OpenRefusal::kReplay);
  EXPECT_EQ(rx.replay_window(), after_p1);
  EXPECT_TRUE(open(rx, p0).has_value()) << "out of order inside the window";
}

// The extra byte makes the datagram one longer than header, two payload bytes and tag. The refusal
// must come before the window is touched, which is why it still equals a new one.
TEST_P(Sealing, LengthRuleComesFirst) {
  Bytes p = sealed_packet(tx, Bytes{9, 9});
  p.push_back(0);
  EXPECT_EQ(open(rx, p).error(), OpenRefusal::kLength);
  EXPECT_EQ(rx.replay_window(), ReplayWindow());
}

TEST_P(Sealing, ShortSealedPayloadsAndTagOnly) {
  const auto aad = VyxHeader().associated_data();
  // Fifteen bytes are one short of a tag. The temporary has no other holder, so this takes the
  // in-place path, whose message differs from that of the copying path below.
  auto r = rx.decrypt_to_bytes(0, aad, SharedBytes::copy_of(Bytes(15, 0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "decryption error: buffer too small");
  SharedBytes shared = SharedBytes::copy_of(Bytes(15, 0));
  // The second holder is what forces the copying path.
  SharedBytes keep = shared;
  r = rx.decrypt_to_bytes(0, aad, shared);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "decryption error: decryption failed");

  // A heartbeat: header and a tag over an empty plaintext.
  const Bytes hb = sealed_packet(tx, {}, kFlagHeartbeat);
  // An empty plaintext leaves the 16-byte tag after a 68-byte header.
  ASSERT_EQ(hb.size(), 84u);
  auto opened = open(rx, hb);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST_P(Sealing, OpensInPlaceOnlyWhenUnshared) {
  const Bytes plain(64, 0x33);
  const Bytes p = sealed_packet(tx, plain);
  const auto aad = VyxHeader::decode_fields(std::span<const std::uint8_t, HEADER_SIZE>(p.data(), HEADER_SIZE)).associated_data();
  // The sealed part alone, without the header, is what decrypt_to_bytes takes; the header goes in
  // separately as associated data.
  SharedBytes sealed = SharedBytes::copy_of(ByteView(p).subspan(HEADER_SIZE));
  const std::uint8_t* where = sealed.data();
  SharedBytes observer = sealed;  // another reader: must not see the buffer change
  auto copied = rx.decrypt_to_bytes(0, aad, sealed);
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->data(), where);
  EXPECT_EQ(Bytes(observer.view().begin(), observer.view().end()), Bytes(p.begin() + HEADER_SIZE, p.end()));
  // Both remaining conditions for opening in place: the observer lets go, and the move below gives
  // up this function's own handle. Passing `sealed` by copy would keep a second holder and force a
  // new buffer. Counter 0 can be opened again since decrypt_to_bytes does not commit it.
  observer = {};
  auto in_place = rx.decrypt_to_bytes(0, aad, std::move(sealed));
  ASSERT_TRUE(in_place);
  EXPECT_EQ(in_place->data(), where);
  EXPECT_EQ(Bytes(in_place->view().begin(), in_place->view().end()), plain);
}

TEST_P(Sealing, ConcurrentOpensOfOneCipher) {
  constexpr int kThreads = 8, kPackets = 200;
  std::vector<Bytes> packets;
  // The fill byte is the index modulo 256, which lets a thread recognise its own packet's
  // plaintext.
  for (int i = 0; i < kThreads * kPackets; ++i) packets.push_back(sealed_packet(tx, Bytes(300, static_cast<std::uint8_t>(i))));
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t takes packets t, t + 8, t + 16 and so on, so the 1,600 packets are split without
    // overlap and `opened` is the one thing the threads write in common.
    threads.emplace_back([&, t] {
      // Opening alone (no replay commit): threads run ahead of one another by far more than
      // the window, and what is under test is the cipher shared between them.
      for (int i = t; i < kThreads * kPackets; i += kThreads) {
        const Bytes& p = packets[i];
        const auto h = VyxHeader::decode_fields(std::span<const std::uint8_t, HEADER_SIZE>(p.data(), HEADER_SIZE));
        auto r = rx.decrypt_to_bytes(h.packet_counter, h.associated_data(),
                                     SharedBytes::copy_of(ByteView(p).subspan(HEADER_SIZE)));
        if (r && r->size() == 300 && (*r)[0] == static_cast<std::uint8_t>(i)) opened.fetch_add(1);
      }
    });
  }
  // The joins come before the count is read and before the captured locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), kThreads * kPackets);
}

// The lambda supplies the suffix of each test's name, which GoogleTest requires to be unique and
// free of punctuation.
INSTANTIATE_TEST_SUITE_P(Backends, Sealing,
                         ::testing::Values(AeadBackend::kOpenSsl, AeadBackend::kSodium, AeadBackend::kBySize),
                         [](const auto& info) {
                           switch (info.param) {
                             case AeadBackend::kOpenSsl: return "OpenSsl";
                             case AeadBackend::kSodium: return "Sodium";
                             case AeadBackend::kBySize: break;
                           }
                           return "BySize";
                         });

TEST(PacketAead, BackendsProduceTheSameBytesAsLibsodium) {
  const auto key = testing::key_of(7);
  // One nonce for all sizes and backends: the outputs can be compared byte for byte only if key,
  // nonce and associated data are the same.
  const AeadNonce nonce = packet_nonce(0xDEADBEEF, 42);
  const Bytes aad(56, 0x11);
  // Each size on both sides of kBySize's limit: what one side seals, the other opens.
  const std::size_t sizes[] = {0, 1, 63, 64, 65, kSodiumAeadUpTo, kSodiumAeadUpTo + 1, 1400, 8108};
  for (std::size_t size : sizes) {
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    Bytes reference(size + 16);
    unsigned long long len = 0;
    // The libsodium call is the yardstick; its output is the ciphertext followed by the 16-byte
    // tag, the layout seal_in_place must match.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(reference.data(), &len, plain.data(), size, aad.data(),
                                                        aad.size(), nullptr, nonce.data(), key.data()),
              0);
    const AeadBackend backends[] = {AeadBackend::kOpenSsl, AeadBackend::kSodium, AeadBackend::kBySize};
    for (AeadBackend b : backends) {
      PacketAead aead(key, b);
      Bytes buf = plain;
      // Adds room for the tag behind the plaintext; `size` then tells the sealer where the
      // plaintext ends.
      buf.resize(size + 16);
      ASSERT_TRUE(aead.seal_in_place(nonce, aad, buf, size));
      EXPECT_EQ(buf, reference) << size;
      for (AeadBackend other : backends) {
        // Opening overwrites its buffer, so each backend gets its own copy of the sealed bytes.
        Bytes copy = buf;
        auto opened = PacketAead(key, other).open_in_place(nonce, aad, copy);
        ASSERT_TRUE(opened) << size;
        EXPECT_EQ(Bytes(copy.begin(), copy.begin() + *opened), plain) << size;
      }
    }
  }
}

// What the tests of pieces seal and open under, and one of their cases: a plaintext cut into
// pieces of these sizes, in order.
struct PieceCase {
  const char* name;
  // Zero is allowed, and in the sealing test it also shifts the parity: {0, 8088} makes the first
  // piece with any bytes an odd one, hence one from elsewhere.
  std::vector<std::size_t> sizes;

  // A plaintext of the pieces' sizes together, no byte like its neighbours.
  Bytes plain() const {
    std::size_t size = 0;
    for (std::size_t n : sizes) size += n;
    Bytes out(size);
    // Neighbours differ by 7 modulo 256, so a piece read or written one byte off shows up in the
    // comparison.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
  }
};
// Unpacked by structured bindings in the tests below, so the order of the members matters.
struct PieceKey {
  Key32 key = testing::key_of(9);
  AeadNonce nonce = packet_nonce(0x01020304, 7);
  Bytes aad = Bytes(56, 0x22);
};

// A plaintext sealed from pieces, some in place in the output and some from elsewhere, split
// inside and across the cipher's 64-byte and the authenticator's 16-byte blocks: the bytes of
// the plaintext sealed whole, under every backend.
TEST(PacketAead, PiecesSealToTheBytesOfTheWholePlaintext) {
  const auto [key, nonce, aad] = PieceKey{};
  // Odd pieces come from elsewhere.
  const PieceCase cases[] = {
      {"one piece from elsewhere", {0, 8088}},
      {"frame then body", {4, 8084}},
      {"two bodies", {4, 4000, 4, 4096}},
      {"unaligned cuts", {3, 61, 17, 1, 6000, 5}},
      {"empty pieces", {0, 0, 4, 0, 2100}},
      {"short, sealed by libsodium under kBySize", {4, 200, 4, 100}},
  };
  for (const PieceCase& c : cases) {
    const Bytes plain = c.plain();
    const std::size_t size = plain.size();
    for (AeadBackend b : {AeadBackend::kOpenSsl, AeadBackend::kSodium, AeadBackend::kBySize}) {
      PacketAead aead(key, b);
      // The expected result: the same plaintext sealed in one go by the same backend.
      Bytes whole = plain;
      whole.resize(size + 16);
      ASSERT_TRUE(aead.seal_in_place(nonce, aad, whole, size)) << c.name;
      // The in-place pieces are already written in `out`, the others are left as garbage there.
      Bytes out(size + 16, 0xEE);
      const Bytes elsewhere = plain;
      std::vector<AeadPiece> pieces;
      // Offset of the current piece in the plaintext and in the output alike. For {4, 4000, 4,
      // 4096} the pieces start at 0, 4, 4004 and 4008, and the tag at 8104.
      std::size_t at = 0;
      for (std::size_t k = 0; k < c.sizes.size(); ++k) {
        if (k % 2 == 0) {
          std::memcpy(out.data() + at, plain.data() + at, c.sizes[k]);
          // This piece's source is its own destination, so the sealer must cope with input and
          // output at the same address.
          pieces.push_back({out.data() + at, c.sizes[k]});
        } else {
          pieces.push_back({elsewhere.data() + at, c.sizes[k]});
        }
        at += c.sizes[k];
      }
      ASSERT_TRUE(aead.seal_pieces(nonce, aad, pieces, out)) << c.name;
      // Covers the tag too, and any 0xEE left in the output would show here.
      EXPECT_EQ(out, whole) << c.name << " backend " << static_cast<int>(b);
      // Pieces from elsewhere are input and must come through unchanged.
      EXPECT_EQ(elsewhere, plain) << c.name;
    }
  }
  // No room for the tag: refused, nothing sealed.
  PacketAead aead(key);
  // Ten bytes hold the ciphertext, but 26 are needed with the tag.
  Bytes small(10);
  const Bytes body(10, 1);
  const AeadPiece piece{body.data(), body.size()};
  EXPECT_FALSE(aead.seal_pieces(nonce, aad, std::span<const AeadPiece>(&piece, 1), small));
}

// A payload opened into pieces (a frame's length apart from its body, cut anywhere) gives the
// bytes it opens to whole, under every backend; a wrong tag leaves every piece zeroed, and
// pieces that do not take the whole plaintext open nothing.
TEST(PacketAead, APayloadOpensIntoPiecesAsItOpensWhole) {
  const auto [key, nonce, aad] = PieceKey{};
  const PieceCase cases[] = {
      {"length then body", {4, 1312}},
      {"length then a full packet's body", {4, 8104}},
      {"cut inside the cipher's blocks", {3, 61, 17, 1, 2000}},
      {"empty pieces", {0, 4, 0, 900}},
      {"short, opened by libsodium under kBySize", {4, 200}},
  };
  for (const PieceCase& c : cases) {
    const Bytes plain = c.plain();
    const std::size_t size = plain.size();
    for (AeadBackend b : {AeadBackend::kOpenSsl, AeadBackend::kSodium, AeadBackend::kBySize}) {
      const PacketAead aead(key, b);
      Bytes sealed = plain;
      sealed.resize(size + 16);
      ASSERT_TRUE(aead.seal_in_place(nonce, aad, sealed, size)) << c.name;
      // Builds new buffers filled with 0xEE on each call, so plaintext from an earlier open, or
      // zeros that were there from the start, cannot pass for a result.
      auto open_into = [&](const Bytes& what, std::vector<Bytes>& outs) {
        outs.clear();
        std::vector<AeadOutPiece> pieces;
        for (std::size_t n : c.sizes) outs.emplace_back(n, std::uint8_t{0xEE});
        for (auto& o : outs) pieces.push_back({o.data(), o.size()});
        return aead.open_pieces(nonce, aad, what, pieces);
      };
      std::vector<Bytes> outs;
      ASSERT_TRUE(open_into(sealed, outs)) << c.name << " backend " << static_cast<int>(b);
      Bytes joined;
      for (const auto& o : outs) joined.insert(joined.end(), o.begin(), o.end());
      EXPECT_EQ(joined, plain) << c.name << " backend " << static_cast<int>(b);

      Bytes forged = sealed;
      // For {4, 1312} this changes byte 658, well inside the second piece. The first piece lies
      // wholly before it and must be zeroed all the same, because the tag speaks for the payload
      // as a whole.
      forged[size / 2] ^= 0x01;
      EXPECT_FALSE(open_into(forged, outs)) << c.name;
      for (const auto& o : outs) {
        EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](std::uint8_t x) { return x == 0; }))
            << c.name << " backend " << static_cast<int>(b) << ": a forged payload leaves nothing";
      }
    }
  }
  const PacketAead aead(key);
  Bytes sealed(1000 + 16, 1);
  ASSERT_TRUE(aead.seal_in_place(nonce, aad, sealed, 1000));
  Bytes a(4), b(995), c(997);
  // The pieces add up to 999 bytes here and to 1,001 below, one either side of the 1,000 sealed.
  // Too much room is refused just like too little.
  const AeadOutPiece short_of[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  const AeadOutPiece past[] = {{a.data(), a.size()}, {c.data(), c.size()}};
  EXPECT_FALSE(aead.open_pieces(nonce, aad, sealed, short_of));
  EXPECT_FALSE(aead.open_pieces(nonce, aad, sealed, past));
}

}  // namespace
}  // namespace vyx::transport
