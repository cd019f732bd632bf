#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vyx::mesh::subnet {

// A place in a hierarchy of at most four levels packed into 32 bits, level 0 in the top byte.
// A level byte of 0 means "no level"; the id 0 is the root, shown as "global". Plain value.
class SubnetId {
 public:
  static constexpr std::size_t kMaxLevels = 4;

  constexpr SubnetId() noexcept = default;
  constexpr explicit SubnetId(std::uint32_t raw) noexcept : raw_(raw) {}
  static constexpr SubnetId global() noexcept { return SubnetId{}; }

  // The id whose level i (0-based, top first) is levels[i] and whose deeper levels are 0.
  // More than four levels is a caller error (see SubnetError::TooManyLevels for checked uses).
  static constexpr SubnetId from_levels(std::uint8_t l0, std::uint8_t l1 = 0, std::uint8_t l2 = 0,
                                        std::uint8_t l3 = 0) noexcept {
    return SubnetId{(std::uint32_t{l0} << 24) | (std::uint32_t{l1} << 16) |
                    (std::uint32_t{l2} << 8) | std::uint32_t{l3}};
  }

  constexpr std::uint32_t raw() const noexcept { return raw_; }
  constexpr bool is_global() const noexcept { return raw_ == 0; }

  // Level i (0..3) as stored; 0 for "no level".
  constexpr std::uint8_t level(unsigned i) const noexcept {
    return static_cast<std::uint8_t>(raw_ >> (24 - 8 * i));
  }

  // The number of levels down to the deepest non-zero byte; a zero byte above it does not
  // shorten the depth (levels 3, 0, 1 have depth 3).
  constexpr unsigned depth() const noexcept {
    if (raw_ & 0x000000FFu) return 4;
    if (raw_ & 0x0000FF00u) return 3;
    if (raw_ & 0x00FF0000u) return 2;
    return raw_ != 0 ? 1 : 0;
  }

  static constexpr std::uint32_t prefix_mask(unsigned depth) noexcept {
    constexpr std::uint32_t kMasks[5] = {0x00000000u, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u,
                                         0xFFFFFFFFu};
    return kMasks[depth > 4 ? 4 : depth];
  }

  // The id with its deepest non-zero byte cleared; global is its own parent.
  constexpr SubnetId parent() const noexcept {
    const unsigned d = depth();
    if (d == 0) return *this;
    return SubnetId{raw_ & prefix_mask(d - 1)};
  }

  // The longest shared leading run of levels, limited to the shallower depth.
  static constexpr SubnetId common_ancestor(SubnetId a, SubnetId b) noexcept {
    const unsigned m = a.depth() < b.depth() ? a.depth() : b.depth();
    unsigned k = 0;
    while (k < m && a.level(k) == b.level(k)) ++k;
    return SubnetId{a.raw_ & prefix_mask(k)};
  }

  // True when this id is `other` or one of its ancestors; global covers everything.
  constexpr bool covers(SubnetId other) const noexcept {
    return raw_ == 0 || ((raw_ ^ other.raw_) & prefix_mask(depth())) == 0;
  }

  // "global", or the levels down to the depth in decimal joined by '.' (3.0.1).
  std::string to_string() const;
  // "SubnetId(<raw decimal>)".
  std::string debug_string() const;

  friend constexpr bool operator==(SubnetId, SubnetId) noexcept = default;
  friend constexpr auto operator<=>(SubnetId a, SubnetId b) noexcept { return a.raw_ <=> b.raw_; }

 private:
  std::uint32_t raw_ = 0;
};

struct SubnetIdHash {
  std::size_t operator()(SubnetId id) const noexcept { return id.raw(); }
};

// Errors of subnet ids and assignment rules. Shown only in their structure-like debug form.
struct SubnetError {
  struct LevelOutOfRange {
    std::uint8_t got;
  };
  struct LevelValueReserved {};
  struct TooManyLevels {
    std::size_t got;
    std::uint8_t max;
  };
  struct ParseFailed {
    std::string input;
    std::string reason;
  };
  std::variant<LevelOutOfRange, LevelValueReserved, TooManyLevels, ParseFailed> kind;

  // For example `LevelOutOfRange { got: 4 }` or `ParseFailed { input: "x", reason: "..." }`.
  std::string debug_string() const;
  friend bool operator==(const SubnetError& a, const SubnetError& b) noexcept;
};

// Checked builders from level lists and from the dotted text form ("global" or up to four
// decimal levels 0..255 joined by '.').
std::expected<SubnetId, SubnetError> subnet_from_levels(std::span<const std::uint8_t> levels);
std::expected<SubnetId, SubnetError> parse_subnet_id(std::string_view text);

}  // namespace vyx::mesh::subnet
