#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>

#include "transport/aead.h"
#include "transport/crypto_error.h"
#include "transport/header.h"
#include "transport/replay_window.h"
#include "transport/shared_bytes.h"

namespace vyx::transport {

// The per-session send counter. Every builder of a session refers to the same one, so each
// packet of the session gets a distinct nonce whatever thread seals it.
using PacketCounter = std::atomic<std::uint64_t>;
using SharedPacketCounter = std::shared_ptr<PacketCounter>;
inline SharedPacketCounter make_packet_counter() { return std::make_shared<PacketCounter>(0); }

// The low 32 bits of (session_id XOR (session_id >> 32)): header bytes 12..16.
constexpr std::uint32_t nonce_prefix_of(std::uint64_t session_id) noexcept {
  return static_cast<std::uint32_t>(session_id ^ (session_id >> 32));
}
// The AEAD nonce: prefix as u32 little-endian, then the packet counter as u64 little-endian.
AeadNonce packet_nonce(std::uint32_t nonce_prefix, std::uint64_t counter) noexcept;

// The ChaCha20-Poly1305 key prepared once for repeated sealing and opening.
PacketAead packet_key(std::span<const std::uint8_t, 32> key);

// One direction of a session's packet protection: the key, the shared send counter and nonce
// prefix, and (on the receiving side) the replay window. Sealing and opening take no lock and
// may run on several threads at once; commit() serialises on a short mutex.
class PacketCipher {
 public:
  PacketCipher(std::span<const std::uint8_t, 32> key, std::uint64_t session_id,
               SharedPacketCounter counter = make_packet_counter(),
               AeadBackend backend = kDefaultAeadBackend);

  std::uint64_t session_id() const noexcept { return session_id_; }
  std::uint32_t nonce_prefix() const noexcept { return nonce_prefix_; }
  const SharedPacketCounter& counter() const noexcept { return counter_; }
  const PacketAead& aead() const noexcept { return aead_; }

  // Seals a packet laid out as the 68-byte header (every field but the nonce written), the
  // plaintext payload and 16 bytes of room for the tag: takes the next counter, writes nonce
  // prefix and counter into header bytes 12..24, authenticates the header, encrypts the payload
  // in place and writes the tag. Returns the counter used. A failure cannot be caused by input
  // and aborts with a "BUG: " line.
  std::uint64_t seal_packet(std::span<std::uint8_t> packet) const noexcept;
  // seal_packet in two steps, for packets sealed apart from where they were built (a run
  // sealed side by side on several threads): stamp takes the next counter and writes it, with
  // the nonce prefix, into the header; seal_stamped then authenticates and encrypts the packet
  // under that counter, on any thread. Together they write what seal_packet writes.
  std::uint64_t stamp(std::span<std::uint8_t> packet) const noexcept;
  // stamp of several packets in two steps: take_counters takes `n` consecutive counters at once
  // (the first is returned), stamp_with writes one of them into a packet's header.
  std::uint64_t take_counters(std::size_t n) const noexcept;
  void stamp_with(std::span<std::uint8_t> packet, std::uint64_t counter) const noexcept;
  void seal_stamped(std::span<std::uint8_t> packet, std::uint64_t counter) const noexcept;
  // seal_stamped of a packet whose payload is the pieces in their order rather than the bytes
  // after its header: the payload's place in `packet` is written as they are sealed.
  void seal_stamped(std::span<std::uint8_t> packet, std::uint64_t counter,
                    std::span<const AeadPiece> payload) const noexcept;

  // Opens a sealed payload (ciphertext then tag) received with `counter` (header bytes 16..24)
  // and the 56 bytes of associated data. Works in place when `sealed` is the only reference to
  // its buffer, otherwise on a copy; the plaintext shares that buffer. The nonce is formed from
  // this cipher's own prefix, never from the packet's bytes 12..16.
  std::expected<SharedBytes, CryptoError> decrypt_to_bytes(
      std::uint64_t counter, std::span<const std::uint8_t, ASSOCIATED_DATA_SIZE> associated_data,
      SharedBytes sealed) const;

  // Opens a sealed payload as decrypt_to_bytes does, into the pieces in their order (which take
  // exactly its plaintext) instead of a buffer of its own. False when it does not open; the
  // pieces are zeroed then.
  bool decrypt_into(std::uint64_t counter, std::span<const std::uint8_t, ASSOCIATED_DATA_SIZE> associated_data,
                    ByteView sealed, std::span<const AeadOutPiece> pieces) const noexcept;

  // Records a counter of a packet that opened; false means drop it (replay or too old), and
  // then `too_old`, when given, tells whether it lay below the window.
  bool commit(std::uint64_t counter, bool* too_old = nullptr);
  ReplayWindow replay_window() const;

 private:
  PacketAead aead_;
  std::uint64_t session_id_;
  std::uint32_t nonce_prefix_;
  SharedPacketCounter counter_;
  // The window and its lock change with every packet received, on the receive thread, while
  // the opening helpers read the fields above for each packet they open: on a line of their
  // own, those reads do not miss each time a packet is committed.
  alignas(64) mutable std::mutex replay_mutex_;
  ReplayWindow replay_;
};

// Why a received data packet or heartbeat was not delivered.
enum class OpenRefusal : std::uint8_t {
  kLength,          // "sealed payload length disagrees with the header"
  kAuthentication,  // "decryption failed"
  kReplay,          // "replayed or too old"
};
std::string_view message(OpenRefusal r) noexcept;

// The receive order of every path: the length rule (data packets only), open, then, only for a
// packet that opened, commit its counter to the window. Replays and forgeries never move it.
std::expected<SharedBytes, OpenRefusal> open_received(PacketCipher& cipher, ParsedPacket&& packet);

}  // namespace vyx::transport
