/*
 * Encrypts outgoing packets and opens received ones with ChaCha20-Poly1305. Sending takes a number
 * from the session's shared counter, writes it into the header and encrypts under a nonce built
 * from that same number, so stamping comes before sealing. Receiving rebuilds the nonce from the
 * counter it is given, opens the payload, and only then commits the counter to the replay window.
 * Only that window needs the mutex; the counter is atomic.
 */
#include "transport/seal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/abort.h"
#include "core/endian.h"

namespace vyx::transport {

namespace {
// A seal fails only inside the library, never because of its input.
void sealing_failed(std::uint64_t session_id) noexcept {
  core::bug(fmt::format("ChaCha20-Poly1305 encryption failed (session={:x}): {}", session_id,
                        message(CryptoError::encryption("encryption failed"))));
}
}  // namespace

// The prefix fills bytes 0 to 3 and the counter bytes 4 to 11. Prefix 0x01020304 with counter 5
// gives 04 03 02 01 05 followed by seven zero bytes.
AeadNonce packet_nonce(std::uint32_t nonce_prefix, std::uint64_t counter) noexcept {
  AeadNonce nonce;
  core::store_le<std::uint32_t>(nonce.data(), nonce_prefix);
  core::store_le<std::uint64_t>(nonce.data() + 4, counter);
  return nonce;
}

PacketAead packet_key(std::span<const std::uint8_t, 32> key) { return PacketAead(key); }

// A null counter is replaced by a new one starting at 0, so `counter_` can be dereferenced without
// a check.
PacketCipher::PacketCipher(std::span<const std::uint8_t, 32> key, std::uint64_t session_id,
                           SharedPacketCounter counter, AeadBackend backend)
    : aead_(key, backend),
      session_id_(session_id),
      nonce_prefix_(nonce_prefix_of(session_id)),
      counter_(counter ? std::move(counter) : make_packet_counter()) {}

std::uint64_t PacketCipher::seal_packet(std::span<std::uint8_t> packet) const noexcept {
  const std::uint64_t counter = stamp(packet);
  seal_stamped(packet, counter);
  return counter;
}

std::uint64_t PacketCipher::stamp(std::span<std::uint8_t> packet) const noexcept {
  const std::uint64_t counter = take_counters(1);
  stamp_with(packet, counter);
  return counter;
}

// The addition reserves the whole range at once: with the counter at 10, taking 3 returns 10, the
// caller owns 10 to 12, and the next caller starts at 13.
std::uint64_t PacketCipher::take_counters(std::size_t n) const noexcept {
  return counter_->fetch_add(n, std::memory_order_seq_cst);
}

void PacketCipher::stamp_with(std::span<std::uint8_t> packet, std::uint64_t counter) const noexcept {
  // The smallest packet is 68 + 16 = 84 bytes, with an empty payload. seal_stamped subtracts both
  // sizes without checking again and relies on this.
  if (packet.size() < HEADER_SIZE + TAG_SIZE) {
    core::bug("sealed packet shorter than header and tag");
  }
  core::store_le<std::uint32_t>(packet.data() + header_offset::kNoncePrefix, nonce_prefix_);
  core::store_le<std::uint64_t>(packet.data() + header_offset::kPacketCounter, counter);
}

// The counter must be the one stamped into this packet, because the receiver builds its nonce from
// the header's counter. The header must be final, since the associated data is taken from it here.
void PacketCipher::seal_stamped(std::span<std::uint8_t> packet, std::uint64_t counter) const noexcept {
  std::array<std::uint8_t, ASSOCIATED_DATA_SIZE> aad;
  associated_data_of(packet.first<HEADER_SIZE>(), aad);
  const AeadNonce nonce = packet_nonce(nonce_prefix_, counter);
  const std::size_t plaintext = packet.size() - HEADER_SIZE - TAG_SIZE;
  if (!aead_.seal_in_place(nonce, aad, packet.subspan(HEADER_SIZE), plaintext)) {
    sealing_failed(session_id_);
  }
}

void PacketCipher::seal_stamped(std::span<std::uint8_t> packet, std::uint64_t counter,
                                std::span<const AeadPiece> payload) const noexcept {
  std::array<std::uint8_t, ASSOCIATED_DATA_SIZE> aad;
  associated_data_of(packet.first<HEADER_SIZE>(), aad);
  const AeadNonce nonce = packet_nonce(nonce_prefix_, counter);
  if (!aead_.seal_pieces(nonce, aad, payload, packet.subspan(HEADER_SIZE))) {
    sealing_failed(session_id_);
  }
}

std::expected<SharedBytes, CryptoError> PacketCipher::decrypt_to_bytes(
    std::uint64_t counter, std::span<const std::uint8_t, ASSOCIATED_DATA_SIZE> associated_data,
    SharedBytes sealed) const {
  // Ownership decides the path: a caller that moves in its only reference gets in-place
  // decryption, while one that keeps a reference still has its ciphertext intact.
  const bool in_place = sealed.is_unique();
  if (sealed.size() < TAG_SIZE) {
    return std::unexpected(CryptoError::decryption(in_place ? "buffer too small" : "decryption failed"));
  }
  const AeadNonce nonce = packet_nonce(nonce_prefix_, counter);
  if (!in_place) {
    // Opened out of place into a buffer of its own: the copy is the decryption's own pass.
    const std::size_t size = sealed.size() - TAG_SIZE;
    // A payload that is only a tag has plaintext size 0; at least one byte is still allocated.
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(size, 1));
    const AeadOutPiece piece{block.get(), size};
    if (!aead_.open_pieces(nonce, associated_data, sealed.view(), std::span<const AeadOutPiece>(&piece, 1))) {
      return std::unexpected(CryptoError::decryption("decryption failed"));
    }
    return SharedBytes(std::move(block), 0, size);
  }
  auto writable = sealed.mutable_if_unique();
  // open_in_place zeroes what it decrypted when the tag does not match.
  auto size = aead_.open_in_place(nonce, associated_data, *writable);
  if (!size) return std::unexpected(CryptoError::decryption("decryption failed"));
  sealed.truncate(*size);
  return sealed;
}

bool PacketCipher::decrypt_into(std::uint64_t counter,
                                std::span<const std::uint8_t, ASSOCIATED_DATA_SIZE> associated_data, ByteView sealed,
                                std::span<const AeadOutPiece> pieces) const noexcept {
  return aead_.open_pieces(packet_nonce(nonce_prefix_, counter), associated_data, sealed, pieces);
}

bool PacketCipher::commit(std::uint64_t counter, bool* too_old) {
  std::lock_guard lock(replay_mutex_);
  if (replay_.commit(counter)) return true;
  // Asked under the same lock as the failed commit, so the answer describes the window that
  // refused the counter. On success `too_old` is left untouched.
  if (too_old) *too_old = replay_.below_window(counter);
  return false;
}

ReplayWindow PacketCipher::replay_window() const {
  std::lock_guard lock(replay_mutex_);
  return replay_;
}

std::string_view message(OpenRefusal r) noexcept {
  switch (r) {
    case OpenRefusal::kLength: return "sealed payload length disagrees with the header";
    case OpenRefusal::kAuthentication: return "decryption failed";
    case OpenRefusal::kReplay: return "replayed or too old";
  }
  return "refused";
}

std::expected<SharedBytes, OpenRefusal> open_received(PacketCipher& cipher, ParsedPacket&& packet) {
  const VyxHeader& h = packet.header;
  // Heartbeats and handshakes are exempt from the length rule. For other packets a payload_len of
  // 100 requires exactly 116 bytes here.
  if (!h.is_heartbeat() && !h.is_handshake() &&
      packet.payload.size() != static_cast<std::size_t>(h.payload_len) + TAG_SIZE) {
    return std::unexpected(OpenRefusal::kLength);
  }
  const auto aad = h.associated_data();
  auto plain = cipher.decrypt_to_bytes(h.packet_counter, aad, std::move(packet.payload));
  if (!plain) return std::unexpected(OpenRefusal::kAuthentication);
  // Committing last means a forged packet cannot use up the counter of a genuine one that arrives
  // later.
  if (!cipher.commit(h.packet_counter)) return std::unexpected(OpenRefusal::kReplay);
  return std::move(*plain);
}

}  // namespace vyx::transport
