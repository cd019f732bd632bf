#pragma once

// The index record of one event and the materialised event handed to readers.

#include <cstdint>
#include <memory>

#include "core/bytes.h"

namespace vyx::rezaz {

inline constexpr std::uint32_t kInlineFlag = 0x8000'0000u;
inline constexpr std::uint32_t kChecksumMask = 0x0FFF'FFFFu;

// The low 28 bits of the payload's XXH3-64 digest (seed 0).
std::uint32_t payload_checksum(ByteView payload) noexcept;

// One index record. An inline entry (bit 31 of `flags`) carries its 8-byte payload in place of
// `offset` and `len`: offset as 4 little-endian bytes, then len as 4.
struct RezazEntry {
  std::uint64_t seq = 0;
  std::uint32_t offset = 0;
  std::uint32_t len = 0;
  std::uint32_t flags = 0;

  bool is_inline() const noexcept { return (flags & kInlineFlag) != 0; }
  std::uint32_t checksum() const noexcept { return flags & kChecksumMask; }
  bool operator==(const RezazEntry&) const = default;
};

// Immutable payload bytes shared by reference: a slice of a buffer that may be shared with
// other events and with the file's own retained bytes. Copies never copy the bytes.
class Payload {
 public:
  Payload() = default;
  explicit Payload(Bytes bytes);
  Payload(std::shared_ptr<const Bytes> buf, std::size_t offset, std::size_t len) noexcept
      : buf_(std::move(buf)), offset_(offset), len_(len) {}
  explicit Payload(std::shared_ptr<const Bytes> buf) noexcept
      : buf_(std::move(buf)), offset_(0), len_(buf_ ? buf_->size() : 0) {}

  ByteView view() const noexcept {
    return buf_ ? ByteView(buf_->data() + offset_, len_) : ByteView();
  }
  std::size_t size() const noexcept { return len_; }
  const std::uint8_t* data() const noexcept { return view().data(); }
  Bytes to_bytes() const { return Bytes(view().begin(), view().end()); }
  // The buffer the bytes lie in, shared with whoever else holds it.
  const std::shared_ptr<const Bytes>& buffer() const noexcept { return buf_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::shared_ptr<const Bytes> buf_;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
};

// One event: its index record and its payload.
class RezazEvent {
 public:
  RezazEvent(RezazEntry entry, Payload payload) noexcept
      : entry_(entry), payload_(std::move(payload)) {}

  std::uint64_t seq() const noexcept { return entry_.seq; }
  const Payload& payload() const noexcept { return payload_; }
  ByteView bytes() const noexcept { return payload_.view(); }
  std::uint32_t checksum() const noexcept { return entry_.checksum(); }
  bool is_inline() const noexcept { return entry_.is_inline(); }
  const RezazEntry& entry() const noexcept { return entry_; }

 private:
  RezazEntry entry_;
  Payload payload_;
};

}  // namespace vyx::rezaz
