#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"
#include "transport/aead.h"
#include "transport/crypto_error.h"

namespace vyx::transport {

// The one handshake the mesh speaks.
inline constexpr std::string_view NOISE_PROTOCOL_NAME = "Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s";
// Handshake messages and their payloads are bounded by the Noise framework's limit.
inline constexpr std::size_t NOISE_MAX_MESSAGE = 65535;
// The prologue the mesh node's connect and accept paths start with (32 bytes in all).
inline constexpr std::string_view MESH_PROLOGUE_PREFIX = "vyx-handshake-v1";

// An X25519 key pair. The responder of a handshake holds one; the initiator knows only the
// responder's public key.
struct StaticKeypair {
  crypto::SecretKey private_key;
  Key32 public_key{};

  // Drawn from the operating system's random source; a failing source aborts.
  static StaticKeypair generate();
  static StaticKeypair from_private(std::span<const std::uint8_t, 32> private_key);
};

// What a finished handshake yields; each side's send keys are the other side's receive keys.
// `remote_static` is the responder's public key on the initiator and all zeros on the
// responder (the initiator is anonymous).
struct SessionKeys {
  std::uint64_t session_id = 0;
  crypto::SecretKey tx_key;
  crypto::SecretKey rx_key;
  crypto::SecretKey route_hop_tx_key;
  crypto::SecretKey route_hop_rx_key;
  Key32 remote_static{};
  // The peer's handshake message carried the pieces mark: it takes events in pieces.
  bool peer_takes_pieces = false;
  // It carried the reach mark after it too: it takes the grant that tells the reach.
  bool peer_takes_reach = false;
  // The answer showed the peer no mark of this side's (a routed answer carries none): a peer
  // that takes the grant telling the reach learns that this side takes it too from a notice
  // (VyxSession::take_reach_notice).
  bool own_marks_unshown = false;
};

// BLAKE2s-256 keyed with `input_key` over "vyx-kdf-v1" gives a pseudo-random key, which keys a
// second BLAKE2s-256 over `label` (at most 64 bytes).
crypto::SecretKey derive_key(std::span<const std::uint8_t, 32> input_key, ByteView label);

// The Noise_NKpsk0_25519_ChaChaPoly_BLAKE2s handshake of two messages: the initiator knows the
// responder's static key in advance, both mix the mesh-wide pre-shared key in before the first
// message, and the initiator stays anonymous. Calling order: initiator write_message, responder
// read_message then write_message, initiator read_message; then into_session_keys on each side.
// A failed step leaves the handshake unusable. Used by one task at a time; move it, don't share.
class NoiseHandshake {
 public:
  static std::expected<NoiseHandshake, CryptoError> initiator_with_prologue(
      ByteView psk, ByteView responder_static_public, ByteView prologue);
  static std::expected<NoiseHandshake, CryptoError> responder_with_prologue(
      ByteView psk, ByteView own_static_private, ByteView prologue);
  // The same for a responder that holds its whole key pair: the public key is taken as it is,
  // not worked out again from the private one (a base-point multiplication per handshake).
  static std::expected<NoiseHandshake, CryptoError> responder_with_keypair(ByteView psk, const StaticKeypair& own,
                                                                          ByteView prologue);

  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  ~NoiseHandshake();

  bool is_initiator() const noexcept;
  // Both messages processed.
  bool is_finished() const noexcept;

  std::expected<Bytes, CryptoError> write_message(ByteView payload);
  std::expected<Bytes, CryptoError> read_message(ByteView message);

  // Consumes the handshake. Fails with "handshake not finished" before both messages.
  std::expected<SessionKeys, CryptoError> into_session_keys() &&;

  // This side's ephemeral key pair, drawn ahead of time (EphemeralStock), instead of one drawn
  // when it writes its message. Call before this side writes; a pair is for one handshake.
  void use_ephemeral(crypto::X25519Keypair ephemeral);

  // Known-answer testing and cross-implementation checks only: fixes the ephemeral private key
  // this side will use instead of drawing one (call before this side writes its message), and
  // exposes the raw Noise Split() keys (initiator-to-responder first) and the final handshake
  // hash once the handshake is finished.
  void fix_ephemeral_for_testing(std::span<const std::uint8_t, 32> ephemeral_private);
  std::expected<std::array<Key32, 2>, CryptoError> split_for_testing() const;
  Key32 handshake_hash() const noexcept;

 private:
  struct State;
  explicit NoiseHandshake(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// One ephemeral key pair drawn before the handshake that takes it, so that a responder's
// answer waits for one scalar multiplication less: the pair is drawn again after an answer
// has left, while the node waits for its next datagram. Each pair is handed out once.
// Thread-safe.
class EphemeralStock {
 public:
  // The pair in stock, else one drawn now; the stock is empty afterwards.
  crypto::X25519Keypair take();
  // Draws a pair when the stock is empty.
  void refill();
  bool ready() const;

 private:
  mutable std::mutex mu_;
  std::optional<crypto::X25519Keypair> ready_;
};

}  // namespace vyx::transport
