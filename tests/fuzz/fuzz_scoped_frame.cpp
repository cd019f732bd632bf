// Arbitrary bytes as a 0x0C04 scoped announcement frame, and as the plaintext of a sealed
// payload. A frame that passes the layout checks must decode, re-encode to the same bytes and
// keep its views inside the input; the receive path must drop or admit it without trapping.
// As a plaintext, the input sealed under a fixed key must open to exactly the content its
// length prefix declares when the padding is minimal and zero, and be refused otherwise.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/endian.h"
#include "crypto/xchacha20poly1305.h"
#include "mesh/org/scoped_ann.h"
#include "mesh/org/scoped_relay.h"

using namespace vyx;
using namespace vyx::mesh::org;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

void check_frame(ByteView in) {
  const auto frame = check_scoped_frame(in);
  auto ann = ScopedCapabilityAnnouncement::decode(in.size() >= 2 ? in.subspan(2) : ByteView{});
  if (frame.has_value() != (ann.has_value() && in[0] == kScopedFrameVersion)) __builtin_trap();
  if (frame) {
    if (frame->announcement.data() != in.data() + 2 || frame->announcement.size() != in.size() - 2) __builtin_trap();
    const Bytes again = ann->to_wire();
    if (!std::equal(again.begin(), again.end(), frame->announcement.begin(), frame->announcement.end())) {
      __builtin_trap();
    }
    if (verify_scoped_signature(frame->announcement) != ann->verify_signature()) __builtin_trap();
  }
  static ScopedAnnRelayGate gate;
  const auto intake = receive_scoped_frame(gate, in, 7, kNow);
  if (intake.dropped.has_value() == (intake.admission != RelayAdmission::Refused)) __builtin_trap();
  if (gate.size() > ScopedAnnRelayGate::kMaxEntries) __builtin_trap();
}

void check_padding(ByteView plaintext) {
  if (plaintext.size() > kMaxScopedPaddedLen) return;
  Bytes32 key{};
  key.fill(0x44);
  ScopedCapabilityAnnouncement ann;
  ann.ciphertext = crypto::xchacha20poly1305_seal(key, ann.nonce, ann.associated_data(), plaintext);
  const auto opened = ann.open_with(key);
  const std::size_t m = plaintext.size();
  bool valid = m >= kScopedPadBlock && m % kScopedPadBlock == 0;
  std::size_t len = 0;
  if (valid) {
    len = core::load_le<std::uint16_t>(plaintext.data());
    valid = len + 2 <= m && scoped_padded_len(len) == m &&
            std::all_of(plaintext.begin() + 2 + len, plaintext.end(), [](std::uint8_t b) { return b == 0; });
  }
  if (opened.has_value() != valid) __builtin_trap();
  if (opened && !std::equal(opened->begin(), opened->end(), plaintext.begin() + 2, plaintext.begin() + 2 + len)) {
    __builtin_trap();
  }
  if (!opened && opened.error().kind != ScopedSealErrorKind::Malformed) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  check_frame(in);
  check_padding(in);
  return 0;
}
