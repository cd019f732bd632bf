#include "mesh/capability/tag.h"

#include <fmt/format.h>

#include "core/json_text.h"
#include "core/random.h"
#include "crypto/siphash.h"

namespace vyx::mesh::capability {

std::string_view variant_name(TaxonomyAxis axis) noexcept {
  switch (axis) {
    case TaxonomyAxis::Hardware: return "Hardware";
    case TaxonomyAxis::Software: return "Software";
    case TaxonomyAxis::Devices: return "Devices";
    case TaxonomyAxis::Dorozivod: return "Dorozivod";
  }
  return "Hardware";
}

std::optional<TaxonomyAxis> axis_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kAxisNames.size(); ++i) {
    if (kAxisNames[i] == text) return static_cast<TaxonomyAxis>(i);
  }
  return std::nullopt;
}

std::string TagKey::to_string() const {
  std::string out(to_text(axis));
  out += '.';
  out += key;
  return out;
}

std::string TagKey::debug_string() const {
  return fmt::format("TagKey {{ axis: {}, key: {} }}", variant_name(axis),
                     core::json::debug_quote(key));
}

std::optional<std::string_view> starts_with_reserved_prefix(std::string_view text) noexcept {
  // The shortest prefix is five bytes ("heat:").
  if (text.size() < 5) return std::nullopt;
  for (std::string_view p : kReservedPrefixes) {
    if (text.starts_with(p)) return p;
  }
  return std::nullopt;
}

namespace {

std::uint8_t prefix_index(std::string_view prefix) noexcept {
  for (std::size_t i = 0; i < kReservedPrefixes.size(); ++i) {
    if (kReservedPrefixes[i] == prefix) return static_cast<std::uint8_t>(i);
  }
  return 0;
}

// '=' sorts before ':' whatever their bytes say.
int separator_rank(char c) noexcept { return c == '=' ? 0 : 1; }

}  // namespace

std::expected<Tag, CapabilityTagError> Tag::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(CapabilityTagError{CapabilityTagError::Kind::Empty});
  if (auto p = starts_with_reserved_prefix(text)) {
    return Tag(Kind::Reserved, TaxonomyAxis::Hardware, '=', prefix_index(*p),
               std::string(text.substr(p->size())), {});
  }
  const std::size_t dot = text.find('.');
  const std::optional<TaxonomyAxis> axis =
      dot == std::string_view::npos ? std::nullopt : axis_from_text(text.substr(0, dot));
  if (!axis) return Tag(Kind::Opaque, TaxonomyAxis::Hardware, '=', 0, std::string(text), {});
  const std::string_view rest = text.substr(dot + 1);
  const std::size_t sep = rest.find_first_of("=:");
  if (sep == std::string_view::npos) {
    return Tag(Kind::Flag, *axis, '=', 0, std::string(rest), {});
  }
  return Tag(Kind::KeyValue, *axis, rest[sep], 0, std::string(rest.substr(0, sep)),
             std::string(rest.substr(sep + 1)));
}

std::expected<Tag, CapabilityTagError> Tag::parse_user(std::string_view text) {
  if (auto p = starts_with_reserved_prefix(text)) {
    return std::unexpected(CapabilityTagError{CapabilityTagError::Kind::ReservedPrefix,
                                              std::string(*p), std::string(text)});
  }
  return parse(text);
}

Tag Tag::flag(TaxonomyAxis axis, std::string key) {
  return Tag(Kind::Flag, axis, '=', 0, std::move(key), {});
}

Tag Tag::key_value(TaxonomyAxis axis, std::string key, std::string value, char separator) {
  return Tag(Kind::KeyValue, axis, separator == ':' ? ':' : '=', 0, std::move(key),
             std::move(value));
}

void Tag::append_to(std::string& out) const {
  switch (kind_) {
    case Kind::Flag:
    case Kind::KeyValue:
      out += to_text(axis_);
      out += '.';
      out += first_;
      if (kind_ == Kind::KeyValue) {
        out += separator_;
        out += value_;
      }
      return;
    case Kind::Reserved:
      out += prefix();
      out += first_;
      return;
    case Kind::Opaque: out += first_; return;
  }
}

std::string Tag::to_string() const {
  std::string out;
  out.reserve(text_size());
  append_to(out);
  return out;
}

std::size_t Tag::text_size() const noexcept {
  switch (kind_) {
    case Kind::Flag: return to_text(axis_).size() + 1 + first_.size();
    case Kind::KeyValue: return to_text(axis_).size() + 2 + first_.size() + value_.size();
    case Kind::Reserved: return prefix().size() + first_.size();
    case Kind::Opaque: return first_.size();
  }
  return 0;
}

bool Tag::semantic_eq(const Tag& o) const noexcept {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Flag: return axis_ == o.axis_ && first_ == o.first_;
    case Kind::KeyValue: return axis_ == o.axis_ && first_ == o.first_ && value_ == o.value_;
    case Kind::Reserved: return prefix_ == o.prefix_ && first_ == o.first_;
    case Kind::Opaque: return first_ == o.first_;
  }
  return false;
}

bool operator==(const Tag& a, const Tag& b) noexcept {
  return a.semantic_eq(b) && (a.kind_ != Tag::Kind::KeyValue || a.separator_ == b.separator_);
}

std::strong_ordering operator<=>(const Tag& a, const Tag& b) noexcept {
  if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
  switch (a.kind_) {
    case Tag::Kind::Flag:
    case Tag::Kind::KeyValue:
      if (auto c = a.axis_ <=> b.axis_; c != 0) return c;
      if (auto c = a.first_.compare(b.first_) <=> 0; c != 0) return c;
      if (a.kind_ == Tag::Kind::Flag) return std::strong_ordering::equal;
      if (auto c = a.value_.compare(b.value_) <=> 0; c != 0) return c;
      return separator_rank(a.separator_) <=> separator_rank(b.separator_);
    case Tag::Kind::Reserved:
      if (auto c = a.prefix_ <=> b.prefix_; c != 0) return c;
      return a.first_.compare(b.first_) <=> 0;
    case Tag::Kind::Opaque: return a.first_.compare(b.first_) <=> 0;
  }
  return std::strong_ordering::equal;
}

namespace {

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

const HashKey& hash_key() noexcept {
  static const HashKey key{
      core::random_u64("TagHash", "aborting rather than hashing tag sets with a guessable key"),
      core::random_u64("TagHash", "aborting rather than hashing tag sets with a guessable key")};
  return key;
}

}  // namespace

std::size_t TagHash::operator()(const Tag& t) const noexcept {
  const HashKey& k = hash_key();
  // The small fields perturb the key; the value is hashed under a key derived from the first
  // string, so that splitting one text differently between key and value changes the hash.
  const std::uint64_t shape = static_cast<std::uint64_t>(t.kind()) |
                              (t.is_axis_tag() ? static_cast<std::uint64_t>(t.axis()) << 8 : 0) |
                              (t.is_key_value() ? static_cast<std::uint64_t>(t.separator()) << 16
                                                : 0) |
                              (t.kind() == Tag::Kind::Reserved
                                   ? static_cast<std::uint64_t>(t.prefix().size()) << 24
                                   : 0);
  std::uint64_t h = crypto::siphash13(k.k0, k.k1 ^ shape, as_bytes(t.key()));
  if (t.is_key_value()) h = crypto::siphash13(k.k0 ^ h, k.k1, as_bytes(t.value()));
  return static_cast<std::size_t>(h);
}

}  // namespace vyx::mesh::capability
