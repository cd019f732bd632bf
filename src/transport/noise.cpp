/*
 * Runs the two-message handshake as a small state machine and turns its result into directional
 * session keys. The factories seed a hash of the transcript and a chaining key; write_message and
 * read_message then feed the pre-shared key, the ephemeral keys and one Diffie-Hellman result per
 * message into them, in the same order on both sides. Any difference in inputs or order therefore
 * surfaces as a failed tag in read_message. into_session_keys splits the last chaining key and
 * derives the session keys from the halves. A separate locked stock hands out ephemeral pairs made
 * ahead of time.
 */
#include "transport/noise.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>

#include "crypto/blake2s.h"
#include "crypto/x25519.h"
#include "core/endian.h"

namespace vyx::transport {

namespace {

using crypto::SecretKey;

constexpr std::size_t kDh = 32;
constexpr std::size_t kTagSize = 16;
// Goes into each key that derive_key makes, so two peers must agree on it byte for byte.
constexpr std::string_view kKdfSalt = "vyx-kdf-v1";

// kFirst and kSecond name the message due next, whichever side writes it, so the role and the step
// together decide whose turn it is. Nothing leads out of kFailed.
enum class Step : std::uint8_t { kFirst, kSecond, kFinished, kFailed };

ByteView view(const Key32& k) { return {k.data(), k.size()}; }
ByteView view(const SecretKey& k) { return {k.data(), k.size()}; }

// HKDF of the Noise framework over HMAC-BLAKE2s, two or three outputs.
void hkdf(const SecretKey& chaining_key, ByteView ikm, SecretKey& out1, SecretKey& out2,
          SecretKey* out3 = nullptr) {
  // The input is condensed into a temporary key first; each output is then an HMAC under that key
  // over the previous output followed by a counter byte of 1, 2 or 3.
  SecretKey temp(crypto::hmac_blake2s(view(chaining_key), ikm));
  const std::uint8_t one = 0x01;
  SecretKey o1(crypto::hmac_blake2s(view(temp), {&one, 1}));
  std::array<std::uint8_t, 33> buf;
  std::copy_n(o1.data(), 32, buf.data());
  buf[32] = 0x02;
  SecretKey o2(crypto::hmac_blake2s(view(temp), buf));
  if (out3 != nullptr) {
    std::copy_n(o2.data(), 32, buf.data());
    buf[32] = 0x03;
    *out3 = SecretKey(crypto::hmac_blake2s(view(temp), buf));
  }
  // The buffer still holds a copy of an output that becomes a chaining key or cipher key, and a
  // plain array does not clear itself.
  crypto::secure_wipe(buf);
  out1 = std::move(o1);
  out2 = std::move(o2);
}

// The 12-byte nonce is four zero bytes, then the counter in little-endian order: for n = 1, byte 4
// is 1 and the rest are 0.
std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  core::store_le<std::uint64_t>(nonce.data() + 4, n);
  return nonce;
}

}  // namespace

struct NoiseHandshake::State {
  bool initiator = false;
  Step step = Step::kFirst;
  // Symmetric state.
  SecretKey ck;
  // Running hash of everything both sides have seen. It is the associated data of each encryption,
  // which ties a payload to the whole exchange before it.
  Key32 h{};
  SecretKey k;
  bool has_k = false;
  // Nonce counter under k. It goes back to 0 whenever k is replaced, so a nonce is not repeated
  // under one key.
  std::uint64_t n = 0;
  // Keys.
  SecretKey psk;
  std::optional<crypto::X25519Keypair> s;  // responder only
  Key32 rs{};                              // initiator: the responder's static key
  std::optional<crypto::X25519Keypair> e;
  Key32 re{};
  std::optional<SecretKey> fixed_e;
  std::optional<crypto::X25519Keypair> drawn_e;

  void mix_hash(ByteView data) {
    h = crypto::Blake2sHasher().update(h).update(data).finalize();
  }
  // Replaces both the chaining key and the cipher key. The outputs go to temporaries because ck is
  // itself an input of the derivation.
  void mix_key(ByteView ikm) {
    SecretKey new_ck, temp_k;
    hkdf(ck, ikm, new_ck, temp_k);
    ck = std::move(new_ck);
    k = std::move(temp_k);
    has_k = true;
    n = 0;
  }
  // Like mix_key, but the middle of three outputs goes into the transcript hash, so the hash also
  // depends on the pre-shared key.
  void mix_key_and_hash(ByteView ikm) {
    SecretKey new_ck, temp_h, temp_k;
    hkdf(ck, ikm, new_ck, temp_h, &temp_k);
    ck = std::move(new_ck);
    mix_hash(view(temp_h));
    k = std::move(temp_k);
    has_k = true;
    n = 0;
  }
  // Appends to out, which already holds the ephemeral public key, and hashes only the part added
  // here.
  void encrypt_and_hash(ByteView plaintext, Bytes& out) {
    const std::size_t at = out.size();
    if (!has_k) {
      out.insert(out.end(), plaintext.begin(), plaintext.end());
    } else {
      out.resize(at + plaintext.size() + kTagSize);
      const auto nonce = noise_nonce(n++);
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data() + at, out.data() + at + plaintext.size(),
                                                         nullptr, plaintext.data(), plaintext.size(), h.data(),
                                                         h.size(), nullptr, nonce.data(), k.data());
    }
    // Must follow the encryption: the tag is computed over the hash as it was before this
    // ciphertext, and the reader checks it against that same value.
    mix_hash(ByteView(out).subspan(at));
  }
  // On failure neither the counter nor the hash moves and no plaintext is left behind. On success
  // the ciphertext is hashed, not the plaintext, to match what the writer hashed.
  bool decrypt_and_hash(ByteView ciphertext, Bytes& plaintext) {
    if (!has_k) {
      plaintext.assign(ciphertext.begin(), ciphertext.end());
    } else {
      if (ciphertext.size() < kTagSize) return false;
      const std::size_t size = ciphertext.size() - kTagSize;
      plaintext.resize(size);
      const auto nonce = noise_nonce(n);
      if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plaintext.data(), nullptr, ciphertext.data(), size,
                                                             ciphertext.data() + size, h.data(), h.size(),
                                                             nonce.data(), k.data()) != 0) {
        plaintext.clear();
        return false;
      }
      ++n;
    }
    mix_hash(ciphertext);
    return true;
  }
  std::expected<void, std::string> dh(const crypto::X25519Keypair& own, const Key32& remote) {
    auto shared = crypto::x25519(own.secret.view(), remote);
    if (!shared) return std::unexpected(std::string(crypto::message(shared.error())));
    mix_key(view(*shared));
    return {};
  }
  // A fixed key wins over a pair drawn ahead, and that wins over a fresh one.
  crypto::X25519Keypair new_ephemeral() {
    if (fixed_e) return crypto::X25519Keypair::from_secret(fixed_e->view());
    if (drawn_e) {
      crypto::X25519Keypair pair = std::move(*drawn_e);
      // Moving out of an optional leaves it engaged, so the reset is what keeps the pair from
      // being handed out twice.
      drawn_e.reset();
      return pair;
    }
    return crypto::X25519Keypair::generate();
  }
};

StaticKeypair StaticKeypair::generate() {
  auto pair = crypto::X25519Keypair::generate();
  StaticKeypair out;
  out.private_key = std::move(pair.secret);
  out.public_key = pair.public_key;
  return out;
}

StaticKeypair StaticKeypair::from_private(std::span<const std::uint8_t, 32> private_key) {
  StaticKeypair out;
  out.private_key = SecretKey(private_key);
  out.public_key = crypto::x25519_public_from_secret(private_key);
  return out;
}

// Different labels over the same input key give independent keys, which lets one split key serve
// both a session direction and a route-hop direction.
SecretKey derive_key(std::span<const std::uint8_t, 32> input_key, ByteView label) {
  // Keys of exactly 32 bytes are always accepted by keyed BLAKE2s.
  SecretKey prk(*crypto::blake2s_keyed(input_key, as_bytes(kKdfSalt)));
  return SecretKey(*crypto::blake2s_keyed(view(prk), label));
}

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() = default;

std::expected<NoiseHandshake, CryptoError> NoiseHandshake::initiator_with_prologue(
    ByteView psk, ByteView responder_static_public, ByteView prologue) {
  if (psk.size() != 32) return std::unexpected(CryptoError::handshake("failed to build initiator: pre-shared key must be 32 bytes"));
  if (responder_static_public.size() != 32) {
    return std::unexpected(CryptoError::handshake("failed to build initiator: remote static key must be 32 bytes"));
  }
  auto st = std::make_unique<State>();
  st->initiator = true;
  st->psk = SecretKey(psk.first<32>());
  std::copy_n(responder_static_public.data(), 32, st->rs.data());
  // The protocol name is 37 bytes, longer than the 32-byte hash, so Noise starts from its digest
  // rather than from the padded name. The chaining key starts as the same value.
  st->h = crypto::blake2s(as_bytes(NOISE_PROTOCOL_NAME));
  st->ck = SecretKey(st->h);
  // Prologue first, then the responder's static key: the responder factories mix in the same
  // order, and a differing prologue makes the first message fail to decrypt.
  st->mix_hash(prologue);
  st->mix_hash(view(st->rs));
  return NoiseHandshake(std::move(st));
}

std::expected<NoiseHandshake, CryptoError> NoiseHandshake::responder_with_prologue(
    ByteView psk, ByteView own_static_private, ByteView prologue) {
  if (psk.size() != 32) return std::unexpected(CryptoError::handshake("failed to build responder: pre-shared key must be 32 bytes"));
  if (own_static_private.size() != 32) {
    return std::unexpected(CryptoError::handshake("failed to build responder: static private key must be 32 bytes"));
  }
  auto st = std::make_unique<State>();
  st->initiator = false;
  st->psk = SecretKey(psk.first<32>());
  st->s = crypto::X25519Keypair::from_secret(own_static_private.first<32>());
  st->h = crypto::blake2s(as_bytes(NOISE_PROTOCOL_NAME));
  st->ck = SecretKey(st->h);
  st->mix_hash(prologue);
  // The responder hashes its own public key where the initiator hashed the one it was given, so
  // the two hashes agree only if the initiator holds the right key.
  st->mix_hash(view(st->s->public_key));
  return NoiseHandshake(std::move(st));
}

// The two halves of the pair must belong together, which is not checked here: with a foreign
// public key the hashes could still match, but the Diffie-Hellman results would not.
std::expected<NoiseHandshake, CryptoError> NoiseHandshake::responder_with_keypair(ByteView psk, const StaticKeypair& own,
                                                                                ByteView prologue) {
  if (psk.size() != 32) return std::unexpected(CryptoError::handshake("failed to build responder: pre-shared key must be 32 bytes"));
  auto st = std::make_unique<State>();
  st->initiator = false;
  st->psk = SecretKey(psk.first<32>());
  // The private key is cloned because the caller keeps its pair for further handshakes.
  st->s = crypto::X25519Keypair{own.private_key.clone(), own.public_key};
  st->h = crypto::blake2s(as_bytes(NOISE_PROTOCOL_NAME));
  st->ck = SecretKey(st->h);
  st->mix_hash(prologue);
  st->mix_hash(view(st->s->public_key));
  return NoiseHandshake(std::move(st));
}

bool NoiseHandshake::is_initiator() const noexcept { return state_ && state_->initiator; }
bool NoiseHandshake::is_finished() const noexcept { return state_ && state_->step == Step::kFinished; }

std::expected<Bytes, CryptoError> NoiseHandshake::write_message(ByteView payload) {
  auto fail = [this](std::string_view why) {
    if (state_) state_->step = Step::kFailed;
    return std::unexpected(CryptoError::handshake("write_message failed: " + std::string(why)));
  };
  if (!state_) return fail("handshake was moved from");
  State& st = *state_;
  if (st.step == Step::kFailed) return fail("handshake already failed");
  // The initiator writes the first message and the responder the second; read_message has the
  // mirror image of this test.
  const bool my_turn = (st.initiator && st.step == Step::kFirst) || (!st.initiator && st.step == Step::kSecond);
  if (!my_turn) {
    // Out of turn is a caller slip, not a protocol failure: the state stays as it was.
    return std::unexpected(CryptoError::handshake(std::string("write_message failed: ") +
                                                  (st.step == Step::kFinished ? "handshake already finished" : "not this side's turn to write")));
  }
  // The payload limit is 65535 - 32 - 16 = 65487 bytes, which leaves room for the ephemeral key
  // and the tag. Going over it ends the handshake.
  if (payload.size() > NOISE_MAX_MESSAGE - kDh - kTagSize) return fail("message too long");

  Bytes out;
  out.reserve(kDh + payload.size() + kTagSize);
  // The pre-shared key enters once per side, ahead of the first ephemeral key: here for the
  // initiator, in read_message for the responder.
  if (st.initiator) {
    st.mix_key_and_hash(view(st.psk));  // psk
  }
  st.e = st.new_ephemeral();  // e
  out.insert(out.end(), st.e->public_key.begin(), st.e->public_key.end());
  st.mix_hash(view(st.e->public_key));
  st.mix_key(view(st.e->public_key));  // the psk modifier turns every e into a key input
  // The responder's re was filled by read_message, which the turn check guarantees has already
  // succeeded.
  auto dh = st.initiator ? st.dh(*st.e, st.rs)    // es
                         : st.dh(*st.e, st.re);   // ee
  if (!dh) return fail(dh.error());
  // The Diffie-Hellman step has just set a new key and a zero counter, so the payload is sealed
  // under a key used for nothing else.
  st.encrypt_and_hash(payload, out);
  st.step = st.initiator ? Step::kSecond : Step::kFinished;
  return out;
}

std::expected<Bytes, CryptoError> NoiseHandshake::read_message(ByteView message) {
  auto fail = [this](std::string_view why) {
    if (state_) state_->step = Step::kFailed;
    return std::unexpected(CryptoError::handshake("read_message failed: " + std::string(why)));
  };
  if (!state_) return fail("handshake was moved from");
  State& st = *state_;
  if (st.step == Step::kFailed) return fail("handshake already failed");
  const bool my_turn = (!st.initiator && st.step == Step::kFirst) || (st.initiator && st.step == Step::kSecond);
  if (!my_turn) {
    return std::unexpected(CryptoError::handshake(std::string("read_message failed: ") +
                                                  (st.step == Step::kFinished ? "handshake already finished" : "not this side's turn to read")));
  }
  if (message.size() > NOISE_MAX_MESSAGE) return fail("message too long");
  // An empty payload still gives 32 + 16 = 48 bytes, the shortest message write_message produces.
  if (message.size() < kDh + kTagSize) return fail("message too short");

  if (!st.initiator) {
    st.mix_key_and_hash(view(st.psk));  // psk
  }
  std::copy_n(message.data(), kDh, st.re.data());  // e
  st.mix_hash(view(st.re));
  st.mix_key(view(st.re));
  // Same shared secret as the writer's, from the opposite halves. The initiator's e exists because
  // it had to write before its turn to read; the responder's s is set by both of its factories.
  auto dh = st.initiator ? st.dh(*st.e, st.re)    // ee
                         : st.dh(*st.s, st.re);   // es
  if (!dh) return fail(dh.error());
  Bytes payload;
  // A wrong pre-shared key, prologue or static key, or an altered message, shows up here. The
  // state has already absorbed the message by then, so the handshake cannot be resumed with
  // another one.
  if (!st.decrypt_and_hash(message.subspan(kDh), payload)) return fail("decryption failed");
  st.step = st.initiator ? Step::kFinished : Step::kSecond;
  return payload;
}

void NoiseHandshake::use_ephemeral(crypto::X25519Keypair ephemeral) {
  if (state_) state_->drawn_e = std::move(ephemeral);
}

void NoiseHandshake::fix_ephemeral_for_testing(std::span<const std::uint8_t, 32> ephemeral_private) {
  if (state_) state_->fixed_e = SecretKey(ephemeral_private);
}

// Repeats the split of into_session_keys without consuming the state or deriving the labelled
// keys.
std::expected<std::array<Key32, 2>, CryptoError> NoiseHandshake::split_for_testing() const {
  if (!is_finished()) return std::unexpected(CryptoError::handshake("handshake not finished"));
  SecretKey k1, k2;
  hkdf(state_->ck, {}, k1, k2);
  std::array<Key32, 2> out;
  std::copy_n(k1.data(), 32, out[0].data());
  std::copy_n(k2.data(), 32, out[1].data());
  return out;
}

// Before the handshake is finished this is the running hash so far; after a move it is all zeros.
Key32 NoiseHandshake::handshake_hash() const noexcept { return state_ ? state_->h : Key32{}; }

std::expected<SessionKeys, CryptoError> NoiseHandshake::into_session_keys() && {
  if (!is_finished()) return std::unexpected(CryptoError::handshake("handshake not finished"));
  // Taking the state makes a second call fail as not finished, while a call that came too early
  // leaves the handshake in place to go on.
  std::unique_ptr<State> st = std::move(state_);
  SecretKey k1, k2;  // Split(): initiator-to-responder, responder-to-initiator
  hkdf(st->ck, {}, k1, k2);
  SecretKey i_tx = derive_key(k1.view(), as_bytes("initiator-tx"));
  SecretKey i_rx = derive_key(k2.view(), as_bytes("initiator-rx"));
  SecretKey hop_i_tx = derive_key(k1.view(), as_bytes("route-hop-tx-v1"));
  SecretKey hop_i_rx = derive_key(k2.view(), as_bytes("route-hop-rx-v1"));
  SessionKeys keys;
  // Both sides end with the same transcript hash, so its first eight bytes give them the same
  // identifier without sending it.
  keys.session_id = core::load_le<std::uint64_t>(st->h.data());
  // The labels are named from the initiator's point of view, so the responder swaps each pair: the
  // key from k1 with "initiator-tx" is the initiator's tx_key and the responder's rx_key.
  if (st->initiator) {
    keys.tx_key = std::move(i_tx);
    keys.rx_key = std::move(i_rx);
    keys.route_hop_tx_key = std::move(hop_i_tx);
    keys.route_hop_rx_key = std::move(hop_i_rx);
    keys.remote_static = st->rs;
  } else {
    keys.tx_key = std::move(i_rx);
    keys.rx_key = std::move(i_tx);
    keys.route_hop_tx_key = std::move(hop_i_rx);
    keys.route_hop_rx_key = std::move(hop_i_tx);
  }
  return keys;
}

// The lock is released before the fallback draws a pair, so other threads do not wait on a scalar
// multiplication.
crypto::X25519Keypair EphemeralStock::take() {
  {
    std::lock_guard lock(mu_);
    if (ready_) {
      crypto::X25519Keypair pair = std::move(*ready_);
      ready_.reset();
      return pair;
    }
  }
  return crypto::X25519Keypair::generate();
}

void EphemeralStock::refill() {
  if (ready()) return;
  crypto::X25519Keypair pair = crypto::X25519Keypair::generate();  // drawn outside the lock
  std::lock_guard lock(mu_);
  // Checked again because another thread may have filled the stock during the draw; the surplus
  // pair is then dropped.
  if (!ready_) ready_ = std::move(pair);
}

bool EphemeralStock::ready() const {
  std::lock_guard lock(mu_);
  return ready_.has_value();
}

}  // namespace vyx::transport
