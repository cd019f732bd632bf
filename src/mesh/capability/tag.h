#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/capability/error.h"

namespace vyx::mesh::capability {

// The four axes of structured tags. The declaration order is the sort order.
enum class TaxonomyAxis : std::uint8_t { Hardware, Software, Devices, Dorozivod };

inline constexpr std::array<std::string_view, 4> kAxisNames = {"hardware", "software", "devices",
                                                                "dorozivod"};

// "hardware", ...: the form in tag text and JSON.
constexpr std::string_view to_text(TaxonomyAxis axis) noexcept {
  return kAxisNames[static_cast<std::size_t>(axis)];
}
// "Hardware", ...: the form in debug renderings.
std::string_view variant_name(TaxonomyAxis axis) noexcept;
// Exact, case-sensitive match of the text form.
std::optional<TaxonomyAxis> axis_from_text(std::string_view text) noexcept;

// The addressable part of an axis tag, without a value: hardware.gpu.vendor names the axis
// Hardware and the key "gpu.vendor".
struct TagKey {
  TaxonomyAxis axis = TaxonomyAxis::Hardware;
  std::string key;

  // "hardware.gpu.vendor".
  std::string to_string() const;
  // TagKey { axis: Hardware, key: "gpu.vendor" }
  std::string debug_string() const;

  friend bool operator==(const TagKey&, const TagKey&) = default;
  friend std::strong_ordering operator<=>(const TagKey&, const TagKey&) = default;
};

// Prefixes that only the system itself may emit, in their fixed list order (which is also
// their byte order). The colon belongs to the prefix.
inline constexpr std::array<std::string_view, 5> kReservedPrefixes = {
    "causal:", "dorozivod:", "fork-of:", "heat:", "scope:"};

// The reserved prefix `text` begins with, or nothing (exact and case-sensitive).
std::optional<std::string_view> starts_with_reserved_prefix(std::string_view text) noexcept;

// One capability tag, in one of four kinds:
//   Flag      axis.key                 hardware.gpu
//   KeyValue  axis.key=value or :value hardware.cpu_cores=16, software.os:linux
//   Reserved  reserved prefix + rest   scope:region:eu
//   Opaque    any other non-empty text gpu-node (kept verbatim)
// Strings are owned, case-sensitive and never trimmed. A KeyValue remembers its separator so
// that it prints back as written; equality, hashing and order see the separator, while
// semantic_eq ignores it. Keys of axis tags hold neither '=' nor ':' when parsed; the codec's
// constructors take keys as given. Texts must be UTF-8: the compact and JSON readers check it,
// and the bindings hand over only valid text.
class Tag {
 public:
  enum class Kind : std::uint8_t { Flag, KeyValue, Reserved, Opaque };

  // Every tag from the wire, from stored or JSON sets and from the system's own producers of
  // reserved tags. Fails only on the empty text.
  static std::expected<Tag, CapabilityTagError> parse(std::string_view text);
  // Tags supplied by users and applications: a reserved prefix is refused, otherwise as parse.
  static std::expected<Tag, CapabilityTagError> parse_user(std::string_view text);

  static Tag flag(TaxonomyAxis axis, std::string key);
  static Tag key_value(TaxonomyAxis axis, std::string key, std::string value,
                       char separator = '=');

  Kind kind() const noexcept { return kind_; }
  bool is_axis_tag() const noexcept { return kind_ == Kind::Flag || kind_ == Kind::KeyValue; }
  bool is_key_value() const noexcept { return kind_ == Kind::KeyValue; }

  // Flag and KeyValue only.
  TaxonomyAxis axis() const noexcept { return axis_; }
  std::string_view key() const noexcept { return first_; }
  // The value of a KeyValue; the empty text for every other kind.
  std::string_view value() const noexcept { return value_; }
  // '=' or ':' for a KeyValue.
  char separator() const noexcept { return separator_; }
  // Reserved only.
  std::string_view prefix() const noexcept { return kReservedPrefixes[prefix_]; }
  std::string_view rest() const noexcept { return first_; }
  // Opaque only.
  std::string_view text() const noexcept { return first_; }

  // The canonical text used in JSON, in the compact form and in signed payloads.
  std::string to_string() const;
  void append_to(std::string& out) const;
  // The byte length of to_string().
  std::size_t text_size() const noexcept;

  // Equality that ignores a KeyValue's separator.
  bool semantic_eq(const Tag& other) const noexcept;

  friend bool operator==(const Tag& a, const Tag& b) noexcept;
  // Kind (Flag, KeyValue, Reserved, Opaque), then field by field; '=' before ':'.
  friend std::strong_ordering operator<=>(const Tag& a, const Tag& b) noexcept;

 private:
  Tag(Kind kind, TaxonomyAxis axis, char separator, std::uint8_t prefix, std::string first,
      std::string value)
      : kind_(kind), axis_(axis), separator_(separator), prefix_(prefix),
        first_(std::move(first)), value_(std::move(value)) {}

  Kind kind_;
  TaxonomyAxis axis_;
  char separator_;
  std::uint8_t prefix_;  // index into kReservedPrefixes
  std::string first_;    // key, rest or text
  std::string value_;
};

// Hashes exactly what equality compares, keyed per process so that peers cannot choose tag
// sets that collide.
struct TagHash {
  using is_avalanching = void;
  std::size_t operator()(const Tag& tag) const noexcept;
};

}  // namespace vyx::mesh::capability
