#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.h"

namespace vyx::transport {

// An immutable window onto a reference-counted byte block. Received datagrams, their payloads,
// the events framed in them and finished packets are all SharedBytes over one block, so handing
// a part of a datagram on never copies it; the block lives as long as any window onto it.
// The one mutation offered is in-place work on a window whose block nobody else references.
class SharedBytes {
 public:
  using Block = std::shared_ptr<std::uint8_t[]>;

  SharedBytes() = default;
  SharedBytes(Block block, std::size_t offset, std::size_t size) noexcept
      : block_(std::move(block)), offset_(offset), size_(size) {}

  // A fresh block holding a copy of `bytes`.
  static SharedBytes copy_of(ByteView bytes) {
    if (bytes.empty()) return {};
    Block block = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    return {std::move(block), 0, bytes.size()};
  }

  // The bytes of `bytes` without a copy: the vector moves into the block's owner.
  static SharedBytes adopt(Bytes&& bytes) {
    if (bytes.empty()) return {};
    auto owner = std::make_shared<Bytes>(std::move(bytes));
    const std::size_t size = owner->size();
    std::uint8_t* data = owner->data();
    return {Block(std::move(owner), data), 0, size};
  }

  const std::uint8_t* data() const noexcept { return block_ ? block_.get() + offset_ : nullptr; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  ByteView view() const noexcept { return {data(), size_}; }
  operator ByteView() const noexcept { return view(); }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

  // Bytes [offset, offset + size) of this window, sharing its block. The range must lie inside
  // the window.
  SharedBytes slice(std::size_t offset, std::size_t size) const noexcept {
    return {block_, offset_ + offset, size};
  }
  // The window shortened to its first `size` bytes (size <= this->size()).
  void truncate(std::size_t size) noexcept {
    if (size < size_) size_ = size;
  }

  // True when this window holds the only reference to its block; no other view can then read
  // what an in-place operation writes.
  bool is_unique() const noexcept { return block_ && block_.use_count() == 1; }

  // Writable access to the window, granted only while is_unique() holds.
  std::optional<std::span<std::uint8_t>> mutable_if_unique() noexcept {
    if (!is_unique()) return std::nullopt;
    return std::span<std::uint8_t>(block_.get() + offset_, size_);
  }

  // Gives up the window and hands back its block, so that a receive loop can reuse a buffer
  // once the packet read from it has been released (check use_count() == 1 before writing).
  Block take_block() && noexcept {
    offset_ = size_ = 0;
    return std::move(block_);
  }

  // The block the window lies in (null for an empty window made without one).
  const Block& block() const noexcept { return block_; }

  // How many windows (and owners) share the block: 0 for an empty window.
  long block_use_count() const noexcept { return block_.use_count(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  Block block_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vyx::transport
