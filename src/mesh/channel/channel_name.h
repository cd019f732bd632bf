#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vyx::mesh::channel {

inline constexpr std::size_t kMaxChannelNameLength = 255;

struct ChannelError {
  enum class Kind : std::uint8_t { Empty, TooLong, InvalidChar, InvalidFormat, AlreadyExists };
  Kind kind;
  std::size_t length = 0;  // TooLong
  std::string detail;      // InvalidChar: the character (UTF-8); InvalidFormat: the reason;
                           // AlreadyExists: the channel name

  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};
std::string message(const ChannelError& e);

// A validated channel name: 1 to 255 bytes of a-z, 0-9, '-', '.', '_' and '/', in
// '/'-separated segments that are neither "." nor "..". Immutable text shared by reference,
// so copies never copy the name; equality and hashing are by text.
class ChannelName {
 public:
  static std::expected<ChannelName, ChannelError> create(std::string_view text);

  std::string_view str() const noexcept { return *text_; }
  const std::string& string() const noexcept { return *text_; }
  std::string to_string() const { return *text_; }

  friend bool operator==(const ChannelName& a, const ChannelName& b) noexcept {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }

 private:
  explicit ChannelName(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::shared_ptr<const std::string> text_;
};

// XXH3-64, seed 0, of the exact name bytes: the number tokens, rosters, configuration
// indexes and packet headers (its low 16 bits) use. It has no per-process seed, so every node
// computes the same hash.
std::uint64_t channel_hash(std::string_view name) noexcept;

// A name with its hash, computed once. Equality and hashing follow the name.
class ChannelId {
 public:
  explicit ChannelId(ChannelName name) : name_(std::move(name)), hash_(channel_hash(name_.str())) {}

  const ChannelName& name() const noexcept { return name_; }
  std::uint64_t hash() const noexcept { return hash_; }
  std::uint16_t hint() const noexcept { return static_cast<std::uint16_t>(hash_); }

  friend bool operator==(const ChannelId& a, const ChannelId& b) noexcept {
    return a.hash_ == b.hash_ && a.name_ == b.name_;
  }

 private:
  ChannelName name_;
  std::uint64_t hash_;
};

struct ChannelIdHash {
  std::size_t operator()(const ChannelId& id) const noexcept { return static_cast<std::size_t>(id.hash()); }
};

// XXH3-64, seed 0, of channel + '#' + group: stands in for the channel hash when a
// queue-group join is verified against a token chain.
std::uint64_t queue_group_hash(std::string_view channel, std::string_view group) noexcept;

}  // namespace vyx::mesh::channel
