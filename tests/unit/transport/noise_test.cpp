/*
 * Tests the NKpsk0 handshake against published vectors and against its own rules for failure. The
 * initiator writes message 1, the responder reads it and answers with message 2, and only after
 * the initiator has read that can both sides turn their state into session keys. Runs over the
 * vectors pin both ephemeral keys to make the bytes reproducible; the others compare the two sides
 * with each other. The last tests carry the messages in packets and use the derived keys to seal
 * and open an event.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "transport/builder.h"
#include "transport/noise.h"
#include "test_util.h"

namespace vyx::transport {
namespace {

using testing::hex;
using testing::unhex;

// The published vector file: blank-line separated blocks of key=value lines.
std::vector<std::map<std::string, std::string>> load_vectors() {
  std::ifstream in(std::string(VYX_SOURCE_DIR) + "/tests/data/noise-NKpsk0_25519_ChaChaPoly_BLAKE2s.txt");
  // Starts with one empty block so that out.back() is valid from the first line. A file that
  // cannot be opened leaves just that block, which is dropped at the end; the empty list then
  // fails the count check in ReproducesThePublishedVectors.
  std::vector<std::map<std::string, std::string>> out(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // Opens a block only after a filled one, so repeated blank lines add no empty entries.
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    auto eq = line.find('=');
    out.back()[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// Noise builds the ChaCha20-Poly1305 nonce from 4 zero bytes and the 64-bit counter in
// little-endian order: n = 258 puts 02 at index 4 and 01 at index 5. The output is 16 bytes longer
// than the plaintext, for the tag.
Bytes noise_encrypt(const Key32& key, std::uint64_t n, ByteView plaintext) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  Bytes out(plaintext.size() + 16);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), nullptr, 0,
                                            nullptr, nonce.data(), key.data());
  return out;
}

TEST(Noise, ReproducesThePublishedVectors) {
  const auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 4u);
  for (const auto& v : vectors) {
    ASSERT_EQ(v.at("handshake"), NOISE_PROTOCOL_NAME);
    const Bytes resp_static = unhex(v.at("resp_static"));
    // The initiator must know this key in advance, because the NK pattern never sends the
    // responder's static key.
    const auto responder_pub = StaticKeypair::from_private(std::span<const std::uint8_t, 32>(resp_static.data(), 32)).public_key;
    const Bytes psk = unhex(v.at("preshared_key"));
    const Bytes prologue = v.contains("prologue") ? unhex(v.at("prologue")) : Bytes{};
    auto init = NoiseHandshake::initiator_with_prologue(psk, responder_pub, prologue);
    auto resp = NoiseHandshake::responder_with_prologue(psk, resp_static, prologue);
    ASSERT_TRUE(init && resp);
    const Bytes ie = unhex(v.at("gen_init_ephemeral"));
    const Bytes re = unhex(v.at("gen_resp_ephemeral"));
    // Has to happen before either side writes: each message begins with its sender's ephemeral
    // public key, and random ones would not reproduce the recorded ciphertexts.
    init->fix_ephemeral_for_testing(std::span<const std::uint8_t, 32>(ie.data(), 32));
    resp->fix_ephemeral_for_testing(std::span<const std::uint8_t, 32>(re.data(), 32));

    auto m0 = init->write_message(unhex(v.at("msg_0_payload")));
    ASSERT_TRUE(m0);
    EXPECT_EQ(hex(*m0), v.at("msg_0_ciphertext"));
    // Both sides hash each message into their state, so the responder has to read message 1
    // exactly as written before its answer can match.
    auto p0 = resp->read_message(*m0);
    ASSERT_TRUE(p0) << message(p0.error());
    EXPECT_EQ(hex(*p0), v.at("msg_0_payload"));
    auto m1 = resp->write_message(unhex(v.at("msg_1_payload")));
    ASSERT_TRUE(m1);
    EXPECT_EQ(hex(*m1), v.at("msg_1_ciphertext"));
    auto p1 = init->read_message(*m1);
    ASSERT_TRUE(p1) << message(p1.error());
    EXPECT_EQ(hex(*p1), v.at("msg_1_payload"));

    // Transport messages: initiator-to-responder under the first Split() key, the reply under
    // the second, each with nonce 0 and no associated data.
    auto split_i = init->split_for_testing();
    auto split_r = resp->split_for_testing();
    ASSERT_TRUE(split_i && split_r);
    // Both sides return the two keys in the same order, not sorted into sending and receiving as
    // SessionKeys does.
    EXPECT_EQ(*split_i, *split_r);
    EXPECT_EQ(hex(noise_encrypt((*split_i)[0], 0, unhex(v.at("msg_2_payload")))), v.at("msg_2_ciphertext"));
    EXPECT_EQ(hex(noise_encrypt((*split_i)[1], 0, unhex(v.at("msg_3_payload")))), v.at("msg_3_ciphertext"));
  }
}

// A responder that holds its whole key pair and answers with an ephemeral drawn ahead of time
// (the node's routed answers) writes the same second message and derives the same keys as
// the published vectors.
TEST(Noise, KeypairResponderWithADrawnEphemeralMatchesTheVectors) {
  for (const auto& v : load_vectors()) {
    const Bytes resp_static = unhex(v.at("resp_static"));
    const auto own = StaticKeypair::from_private(std::span<const std::uint8_t, 32>(resp_static.data(), 32));
    const Bytes psk = unhex(v.at("preshared_key"));
    const Bytes prologue = v.contains("prologue") ? unhex(v.at("prologue")) : Bytes{};
    auto init = *NoiseHandshake::initiator_with_prologue(psk, own.public_key, prologue);
    auto resp = *NoiseHandshake::responder_with_keypair(psk, own, prologue);
    const Bytes ie = unhex(v.at("gen_init_ephemeral"));
    const Bytes re = unhex(v.at("gen_resp_ephemeral"));
    init.fix_ephemeral_for_testing(std::span<const std::uint8_t, 32>(ie.data(), 32));
    // Hands over a complete pair instead of secret bytes, and must come before the responder
    // writes message 2, which carries the public half.
    resp.use_ephemeral(crypto::X25519Keypair::from_secret(std::span<const std::uint8_t, 32>(re.data(), 32)));

    auto p0 = resp.read_message(*init.write_message(unhex(v.at("msg_0_payload"))));
    ASSERT_TRUE(p0) << message(p0.error());
    auto m1 = resp.write_message(unhex(v.at("msg_1_payload")));
    ASSERT_TRUE(m1);
    EXPECT_EQ(hex(*m1), v.at("msg_1_ciphertext"));
    ASSERT_TRUE(init.read_message(*m1));
    EXPECT_EQ(*init.split_for_testing(), *resp.split_for_testing());
    // Index 1 is the key for replies, so here it is the responder's sending key.
    EXPECT_EQ(hex(noise_encrypt((*resp.split_for_testing())[1], 0, unhex(v.at("msg_3_payload")))), v.at("msg_3_ciphertext"));
  }
  // The pre-shared key must have 32 bytes; 31 are refused at construction, before any message
  // exists.
  EXPECT_TRUE(NoiseHandshake::responder_with_keypair(Bytes(31, 0), StaticKeypair::generate(), {})
                  .error()
                  .text.starts_with("failed to build responder: "));
}

// The initiator's side of the same: a first message written with a pair drawn ahead of time.
TEST(Noise, InitiatorWithADrawnEphemeralMatchesTheVectors) {
  for (const auto& v : load_vectors()) {
    const Bytes resp_static = unhex(v.at("resp_static"));
    const auto own = StaticKeypair::from_private(std::span<const std::uint8_t, 32>(resp_static.data(), 32));
    const Bytes psk = unhex(v.at("preshared_key"));
    const Bytes prologue = v.contains("prologue") ? unhex(v.at("prologue")) : Bytes{};
    auto init = *NoiseHandshake::initiator_with_prologue(psk, own.public_key, prologue);
    auto resp = *NoiseHandshake::responder_with_keypair(psk, own, prologue);
    const Bytes ie = unhex(v.at("gen_init_ephemeral"));
    const Bytes re = unhex(v.at("gen_resp_ephemeral"));
    // The reverse of the previous test: the initiator takes the drawn pair, and the responder's
    // ephemeral is fixed by the testing hook.
    init.use_ephemeral(crypto::X25519Keypair::from_secret(std::span<const std::uint8_t, 32>(ie.data(), 32)));
    resp.fix_ephemeral_for_testing(std::span<const std::uint8_t, 32>(re.data(), 32));

    auto m0 = init.write_message(unhex(v.at("msg_0_payload")));
    ASSERT_TRUE(m0);
    EXPECT_EQ(hex(*m0), v.at("msg_0_ciphertext"));
    ASSERT_TRUE(resp.read_message(*m0));
    auto m1 = resp.write_message(unhex(v.at("msg_1_payload")));
    ASSERT_TRUE(m1);
    ASSERT_TRUE(init.read_message(*m1));
    // Message 2 is not compared with the vector here; equal split keys show that both sides ended
    // in the same state.
    EXPECT_EQ(*init.split_for_testing(), *resp.split_for_testing());
  }
}

TEST(Noise, EphemeralStockHandsEachPairOutOnce) {
  EphemeralStock stock;
  EXPECT_FALSE(stock.ready());
  const auto drawn_now = stock.take();  // nothing in stock: drawn on the spot
  // Recomputing the public half from the secret shows that the two belong together.
  EXPECT_EQ(drawn_now.public_key, crypto::x25519_public_from_secret(drawn_now.secret.view()));
  stock.refill();
  ASSERT_TRUE(stock.ready());
  stock.refill();  // a ready pair stays
  const auto first = stock.take();
  // Taking a pair empties the stock, so one ephemeral cannot serve two handshakes; the
  // inequalities below check that a refill brings a new one.
  EXPECT_FALSE(stock.ready());
  EXPECT_EQ(first.public_key, crypto::x25519_public_from_secret(first.secret.view()));
  stock.refill();
  const auto second = stock.take();
  EXPECT_NE(first.public_key, second.public_key);
  EXPECT_NE(first.public_key, drawn_now.public_key);
}

// The keys of both ends of one finished handshake, kept together so that tests can compare them.
struct Pair {
  SessionKeys initiator;
  SessionKeys responder;
};

// Runs a whole handshake with empty payloads. Inputs that have to agree are passed separately for
// each side, so a test can break exactly one of them. The first error in protocol order is
// returned, and later steps are not run.
std::expected<Pair, CryptoError> run_handshake(ByteView psk_i, ByteView psk_r, ByteView responder_pub,
                                               ByteView responder_priv, ByteView prologue_i, ByteView prologue_r) {
  auto init = NoiseHandshake::initiator_with_prologue(psk_i, responder_pub, prologue_i);
  auto resp = NoiseHandshake::responder_with_prologue(psk_r, responder_priv, prologue_r);
  if (!init) return std::unexpected(init.error());
  if (!resp) return std::unexpected(resp.error());
  auto m1 = init->write_message({});
  if (!m1) return std::unexpected(m1.error());
  if (auto r = resp->read_message(*m1); !r) return std::unexpected(r.error());
  auto m2 = resp->write_message({});
  if (!m2) return std::unexpected(m2.error());
  if (auto r = init->read_message(*m2); !r) return std::unexpected(r.error());
  // Using up the handshake takes an rvalue, hence the moves; neither object is touched afterwards.
  auto ki = std::move(*init).into_session_keys();
  auto kr = std::move(*resp).into_session_keys();
  if (!ki) return std::unexpected(ki.error());
  if (!kr) return std::unexpected(kr.error());
  return Pair{std::move(*ki), std::move(*kr)};
}

TEST(Noise, BothSidesDeriveMirroredSessionKeys) {
  const auto psk = testing::key_of(1);
  auto responder = StaticKeypair::generate();
  // The mesh prefix fills the front of a 32-byte prologue and the rest stays zero, so the prefix
  // must not be longer than 32 bytes.
  Bytes prologue(32, 0);
  std::copy(MESH_PROLOGUE_PREFIX.begin(), MESH_PROLOGUE_PREFIX.end(), prologue.begin());
  auto pair = run_handshake(psk, psk, responder.public_key, responder.private_key.view(), prologue, prologue);
  ASSERT_TRUE(pair) << message(pair.error());
  const SessionKeys& i = pair->initiator;
  const SessionKeys& r = pair->responder;
  EXPECT_EQ(i.session_id, r.session_id);
  // One side's tx key is the other's rx key, for packets and route hops alike. The inequalities
  // that follow check that directions and uses do not share a key.
  EXPECT_TRUE(i.tx_key == r.rx_key);
  EXPECT_TRUE(i.rx_key == r.tx_key);
  EXPECT_TRUE(i.route_hop_tx_key == r.route_hop_rx_key);
  EXPECT_TRUE(i.route_hop_rx_key == r.route_hop_tx_key);
  EXPECT_FALSE(i.tx_key == i.rx_key);
  EXPECT_FALSE(i.tx_key == i.route_hop_tx_key);
  EXPECT_EQ(i.remote_static, responder.public_key);
  // In the NK pattern the initiator has no static key, so the responder has none to report.
  EXPECT_EQ(r.remote_static, Key32{});
}

TEST(Noise, MismatchedInputsFailTheReadingSide) {
  const auto psk = testing::key_of(1);
  const auto other_psk = testing::key_of(2);
  auto responder = StaticKeypair::generate();
  auto stranger = StaticKeypair::generate();
  const Bytes p1 = {'a'}, p2 = {'b'};
  struct Case {
    const char* name;
    std::expected<Pair, CryptoError> result;
  };
  // These views point into responder, which must outlive the runs below.
  const ByteView pub = responder.public_key, priv = responder.private_key.view();
  // Each run breaks one input. All three feed the state that produces the tag of message 1, so the
  // responder refuses that first message, and run_handshake returns its read error.
  Case cases[] = {
      {"pre-shared key", run_handshake(psk, other_psk, pub, priv, p1, p1)},
      {"prologue", run_handshake(psk, psk, pub, priv, p1, p2)},
      {"responder key", run_handshake(psk, psk, stranger.public_key, priv, p1, p1)},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().kind, CryptoErrorKind::kHandshake) << c.name;
    EXPECT_TRUE(c.result.error().text.starts_with("read_message failed: ")) << c.name << ": " << c.result.error().text;
  }
}

TEST(Noise, StepsOutOfOrderAndMalformedMessages) {
  const auto psk = testing::key_of(1);
  auto responder = StaticKeypair::generate();
  auto init = *NoiseHandshake::initiator_with_prologue(psk, responder.public_key, {});
  auto resp = *NoiseHandshake::responder_with_prologue(psk, responder.private_key.view(), {});

  // Moves resp into a temporary, so the steps below need new responders.
  auto early = NoiseHandshake(std::move(resp)).into_session_keys();
  ASSERT_FALSE(early);
  EXPECT_EQ(message(early.error()), "handshake error: handshake not finished");

  auto resp2 = *NoiseHandshake::responder_with_prologue(psk, responder.private_key.view(), {});
  // The initiator speaks first: a responder that has not read message 1 may not write.
  EXPECT_TRUE(resp2.write_message({}).error().text.starts_with("write_message failed: "));
  auto m1 = *init.write_message({});
  // With an empty payload, message 1 is a 32-byte ephemeral key plus a 16-byte tag. The malformed
  // variants below are made from it.
  ASSERT_EQ(m1.size(), 48u);
  EXPECT_TRUE(init.write_message({}).error().text.starts_with("write_message failed: "));
  // Having written message 1 is not enough: without reading the answer, the initiator gets no
  // keys.
  auto after_one = std::move(init).into_session_keys();
  EXPECT_EQ(after_one.error().text, "handshake not finished");

  // The lengths leave nothing, cut into the ephemeral key, and miss the last byte of the tag. Each
  // gets a fresh responder, so that an earlier failed read cannot influence the result.
  for (std::size_t len : {0u, 31u, 47u}) {
    auto r = *NoiseHandshake::responder_with_prologue(psk, responder.private_key.view(), {});
    auto out = r.read_message(ByteView(m1).first(len));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text.starts_with("read_message failed: ")) << len;
  }
  auto r = *NoiseHandshake::responder_with_prologue(psk, responder.private_key.view(), {});
  Bytes too_long(NOISE_MAX_MESSAGE + 1, 0);
  EXPECT_TRUE(r.read_message(too_long).error().text.starts_with("read_message failed: "));

  // A small-order ephemeral key gives an all-zero shared secret, which is refused.
  auto r2 = *NoiseHandshake::responder_with_prologue(psk, responder.private_key.view(), {});
  Bytes low_order = m1;
  // Replaces only the ephemeral key; the 16-byte tag behind it stays.
  std::fill(low_order.begin(), low_order.begin() + 32, 0);
  EXPECT_TRUE(r2.read_message(low_order).error().text.starts_with("read_message failed: "));

  // Key lengths are checked at construction: a 31-byte pre-shared key stops the initiator, a
  // 33-byte private key the responder.
  EXPECT_TRUE(NoiseHandshake::initiator_with_prologue(Bytes(31, 0), responder.public_key, {})
                  .error()
                  .text.starts_with("failed to build initiator: "));
  EXPECT_TRUE(NoiseHandshake::responder_with_prologue(psk, Bytes(33, 0), {})
                  .error()
                  .text.starts_with("failed to build responder: "));
}

TEST(Noise, HandshakePacketsWithEmptyPayloadsAre116Bytes) {
  const auto psk = testing::key_of(9);
  auto responder = StaticKeypair::generate();
  auto init = *NoiseHandshake::initiator_with_prologue(psk, responder.public_key, {});
  auto resp = *NoiseHandshake::responder_with_prologue(psk, responder.private_key.view(), {});
  PacketBuilder builder(Key32{});
  const SharedBytes pkt1 = builder.build_handshake(*init.write_message({}));
  // 68 header bytes plus the 48-byte message.
  ASSERT_EQ(pkt1.size(), 116u);
  auto parsed1 = ParsedPacket::parse(pkt1, SocketAddress());
  ASSERT_TRUE(parsed1);
  ASSERT_TRUE(parsed1->handshake_message());
  ASSERT_TRUE(resp.read_message(*parsed1->handshake_message()));
  const SharedBytes pkt2 = builder.build_handshake(*resp.write_message({}));
  ASSERT_EQ(pkt2.size(), 116u);
  auto parsed2 = ParsedPacket::parse(pkt2, SocketAddress());
  ASSERT_TRUE(init.read_message(*parsed2->handshake_message()));
  EXPECT_EQ(parsed2->header.flags, kFlagHandshake);
  EXPECT_EQ(parsed2->header.payload_len, 48u);
  // A session id comes only out of the finished handshake, so both of its packets go without one.
  EXPECT_EQ(parsed2->header.session_id, 0u);
  EXPECT_EQ(builder.cipher().counter()->load(), 0u) << "handshake packets consume no counter";

  // The relayed form carries an 8-byte payload in message 1.
  auto init2 = *NoiseHandshake::initiator_with_prologue(psk, responder.public_key, {});
  // 32 bytes of key, 8 of payload and 16 of tag make 56.
  EXPECT_EQ(init2.write_message(Bytes(8, 1))->size(), 56u);
}

TEST(Noise, SessionsSealAndOpenWithTheDerivedKeys) {
  const auto psk = testing::key_of(3);
  auto responder = StaticKeypair::generate();
  auto pair = run_handshake(psk, psk, responder.public_key, responder.private_key.view(), {}, {});
  ASSERT_TRUE(pair);
  const std::uint64_t sid = pair->initiator.session_id;
  // Seals nothing itself here but supplies the counter that the builder shares. Senders with the
  // same key and session id need one common counter, because a nonce must not repeat under one
  // key.
  PacketCipher tx(pair->initiator.tx_key.view(), sid);
  PacketCipher rx(pair->responder.rx_key.view(), sid);
  auto b = PacketBuilder::with_shared_counter(pair->initiator.tx_key.view(), sid, 0, tx.counter());
  const Bytes event = {'p', 'i', 'n', 'g'};
  const ByteView events[] = {event};
  auto parsed = ParsedPacket::parse(b->build(1, 1, events, 0), SocketAddress());
  ASSERT_TRUE(parsed);
  // rx holds the responder's receiving key, so opening succeeds only if it equals the initiator's
  // sending key.
  auto plain = open_received(rx, std::move(*parsed));
  ASSERT_TRUE(plain);
  auto got = EventFrame::read_events(*plain, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Bytes(got[0].view().begin(), got[0].view().end()), event);
}

}  // namespace
}  // namespace vyx::transport
