#include "core/json_record.h"

#include <fmt/format.h>

namespace vyx::core::json {

Error invalid_type(Value found, std::string_view expected) {
  return Error::invalid_type(found.describe(), expected, found.end_position());
}

Error invalid_value(Value found, std::string_view expected) {
  return Error::invalid_value(found.describe(), expected, found.end_position());
}

Error custom_error(std::string message, Value at) {
  return Error::custom(std::move(message), at.end_position());
}

Error no_matching_variant(std::string_view union_name, Value at) {
  return Error::no_matching_variant(union_name, at.end_position());
}

Result<void> check_depth(Value v) {
  if (v.too_deep()) return std::unexpected(Error(ErrorCode::RecursionLimitExceeded, v.begin_position()));
  return {};
}

Result<void> check_depth_within(Value v) {
  if (auto deep = v.first_too_deep()) return check_depth(*deep);
  return {};
}

Result<std::string> read_string(Value v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::string(v.as_string());
}

Result<bool> read_bool(Value v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<double> read_f64(Value v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.as_f64();
}

Result<std::uint64_t> read_unsigned(Value v, std::uint64_t max, std::string_view type_name) {
  switch (v.kind()) {
    case Kind::U64:
      if (v.as_u64() > max) return std::unexpected(invalid_value(v, type_name));
      return v.as_u64();
    case Kind::I64: return std::unexpected(invalid_value(v, type_name));
    default: return std::unexpected(invalid_type(v, type_name));
  }
}

Result<std::int64_t> read_signed(Value v, std::int64_t min, std::int64_t max,
                                 std::string_view type_name) {
  switch (v.kind()) {
    case Kind::U64:
      if (v.as_u64() > static_cast<std::uint64_t>(max)) {
        return std::unexpected(invalid_value(v, type_name));
      }
      return static_cast<std::int64_t>(v.as_u64());
    case Kind::I64:
      if (v.as_i64() < min) return std::unexpected(invalid_value(v, type_name));
      return v.as_i64();
    default: return std::unexpected(invalid_type(v, type_name));
  }
}

// ---- RecordReader ----

RecordReader::RecordReader(Value v, std::string expecting)
    : value_(v), expecting_(std::move(expecting)) {}

RecordReader RecordReader::for_struct(Value v, std::string_view name) {
  // Built on every read of a record (most of them succeed): a plain concatenation, which costs
  // a fraction of a formatting call.
  constexpr std::string_view kPrefix = "struct ";
  std::string expecting;
  expecting.reserve(kPrefix.size() + name.size());
  expecting.append(kPrefix).append(name);
  return RecordReader(v, std::move(expecting));
}

RecordReader& RecordReader::bind(std::string_view key, Presence presence,
                                 std::function<Result<void>(Value)> assign) {
  fields_.push_back({key, presence, std::move(assign)});
  return *this;
}

Result<void> RecordReader::finish() {
  if (!value_.is_object() && (objects_only_ || !value_.is_array())) {
    return std::unexpected(invalid_type(value_, expecting_));
  }
  if (auto d = check_depth(value_); !d) return d;

  if (value_.is_object()) {
    std::vector<bool> seen(fields_.size(), false);
    for (Member m : value_.members()) {
      std::string_view name = m.name();
      if (!skip_key_.empty() && name == skip_key_) continue;
      std::size_t i = 0;
      while (i < fields_.size() && fields_[i].key != name) ++i;
      if (i == fields_.size()) {
        if (deny_unknown_) {
          std::vector<std::string_view> names;
          for (const Field& f : fields_) names.push_back(f.key);
          return std::unexpected(Error::unknown_field(name, names, m.key.end_position()));
        }
        continue;
      }
      if (seen[i]) return std::unexpected(Error::duplicate_field(name, m.key.end_position()));
      seen[i] = true;
      if (auto r = fields_[i].assign(m.value); !r) return r;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].presence == Presence::Required) {
        return std::unexpected(Error::missing_field(fields_[i].key, value_.end_position()));
      }
    }
    return {};
  }

  const std::size_t total = value_.size();
  const std::size_t present = total > first_element_ ? total - first_element_ : 0;
  const std::size_t k = fields_.size();
  for (std::size_t i = 0; i < k; ++i) {
    if (i < present) {
      if (auto r = fields_[i].assign(value_.element(first_element_ + i)); !r) return r;
    } else if (fields_[i].presence != Presence::Defaulted) {
      return std::unexpected(Error::invalid_length(
          i, fmt::format("{} with {} element{}", expecting_, k, k == 1 ? "" : "s"),
          value_.end_position()));
    }
  }
  if (present > k) {
    if (excess_ == SeqExcess::TrailingCharacters) {
      return std::unexpected(Error(ErrorCode::TrailingCharacters,
                                   value_.element(first_element_ + k).begin_position()));
    }
    return std::unexpected(Error::invalid_length(
        present, fmt::format("{} element{} in sequence", k, k == 1 ? "" : "s"),
        value_.end_position()));
  }
  return {};
}

// ---- tagged unions ----

namespace {

Result<std::size_t> match_variant(Value v, const TaggedUnion& u) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  for (std::size_t i = 0; i < u.variants.size(); ++i) {
    if (u.variants[i].tag == v.as_string()) return i;
  }
  std::vector<std::string_view> tags;
  for (const Variant& var : u.variants) tags.push_back(var.tag);
  return std::unexpected(Error::unknown_variant(v.as_string(), tags, v.end_position()));
}

}  // namespace

Result<Tagged> read_tagged(Value v, const TaggedUnion& u) {
  if (!v.is_object() && !v.is_array()) {
    return std::unexpected(invalid_type(v, fmt::format("internally tagged enum {}", u.name)));
  }
  if (auto d = check_depth(v); !d) return std::unexpected(d.error());

  if (v.is_array()) {
    if (v.size() == 0) {
      return std::unexpected(Error::missing_field(u.tag_member, v.end_position()));
    }
    auto index = match_variant(v.element(0), u);
    if (!index) return std::unexpected(index.error());
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (auto d = check_depth_within(v.element(i)); !d) return std::unexpected(d.error());
    }
    return Tagged(v, &u, *index);
  }

  std::optional<std::size_t> index;
  for (Member m : v.members()) {
    if (m.name() != u.tag_member) {
      if (auto d = check_depth_within(m.value); !d) return std::unexpected(d.error());
      continue;
    }
    if (index) return std::unexpected(Error::duplicate_field(u.tag_member, m.key.end_position()));
    auto found = match_variant(m.value, u);
    if (!found) return std::unexpected(found.error());
    index = *found;
  }
  if (!index) return std::unexpected(Error::missing_field(u.tag_member, v.end_position()));
  return Tagged(v, &u, *index);
}

RecordReader Tagged::fields() const {
  RecordReader r(value_, fmt::format("struct variant {}::{}", union_->name, variant().name));
  r.sequence_excess(SeqExcess::InvalidLength);
  if (value_.is_array()) {
    r.first_element_ = 1;
  } else {
    r.skip_key_ = union_->tag_member;
  }
  return r;
}

Result<std::size_t> read_unit_variant(Value v, std::span<const std::string_view> names) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v.as_string()) return i;
  }
  return std::unexpected(Error::unknown_variant(v.as_string(), names, v.end_position()));
}

}  // namespace vyx::core::json
