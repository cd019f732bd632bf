#include "bus/consumer/filter.h"

#include <algorithm>
#include <charconv>

namespace vyx::bus {

namespace json = core::json;

namespace {

constexpr std::string_view kNoMatch = "Filter";

// The members named key of an object: how many there are, and the last one.
struct Lookup {
  std::size_t count = 0;
  std::optional<json::Value> value;
};

Lookup lookup(json::Value obj, std::string_view key) {
  Lookup l;
  for (auto m : obj.members()) {
    if (m.name() == key) {
      ++l.count;
      l.value = m.value;
    }
  }
  return l;
}

// A member a form reads: present exactly once.
std::optional<json::Value> single(json::Value obj, std::string_view key) {
  auto l = lookup(obj, key);
  if (l.count != 1) return std::nullopt;
  return l.value;
}

struct EqParts {
  std::string path;
  json::Value value;
};

std::optional<EqParts> read_eq_condition(json::Value v) {
  if (v.is_array()) {
    if (v.size() != 2 || !v.element(0).is_string()) return std::nullopt;
    return EqParts{std::string(v.element(0).as_string()), v.element(1)};
  }
  if (!v.is_object()) return std::nullopt;
  auto path = single(v, "path");
  auto value = single(v, "value");
  if (!path || !value || !path->is_string()) return std::nullopt;
  return EqParts{std::string(path->as_string()), *value};
}

std::optional<json::Value> find_last(json::Value obj, std::string_view key) {
  std::optional<json::Value> found;
  for (auto m : obj.members()) {
    if (m.name() == key) found = m.value;
  }
  return found;
}

// The members of an object that count, the last one of each name, sorted by name: objects
// are compared through these, in time near their size whatever their order.
std::vector<json::Member> effective_members(json::Value obj) {
  std::vector<json::Member> members;
  members.reserve(obj.size());
  for (auto m : obj.members()) members.push_back(m);
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& x, const json::Member& y) { return x.name() < y.name(); });
  // Of each run of one name, keep its last member: the one written last.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name() == members[i].name()) continue;
    members[kept++] = members[i];
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  return members;
}

// Whether a scalar's first byte can begin a value of the expected kind.
bool may_be_kind(char lead, json::Kind kind) {
  switch (kind) {
    case json::Kind::Null: return lead == 'n';
    case json::Kind::Bool: return lead == 't' || lead == 'f';
    case json::Kind::String: return lead == '"';
    case json::Kind::Array: return lead == '[';
    case json::Kind::Object: return lead == '{';
    default: return lead == '-' || (lead >= '0' && lead <= '9');
  }
}

// json_values_equal with a payload value read in place: containers are walked in the text,
// and only a scalar of the expected kind is read, alone, to compare it as the reader gives it.
bool payload_equals(PayloadValue at, json::Value expected) {
  if (!may_be_kind(at.lead(), expected.kind())) return false;
  switch (expected.kind()) {
    case json::Kind::Array: {
      const std::size_t n = expected.size();
      std::size_t i = 0;
      const bool same = at.for_each_element([&](PayloadValue e) {
        if (i == n || !payload_equals(e, expected.element(i))) return false;
        ++i;
        return true;
      });
      return same && i == n;
    }
    case json::Kind::Object: {
      // Each name of the payload must be one of the expected ones; the last member of a name
      // counts, and every expected name must be met.
      const auto members = effective_members(expected);
      std::vector<std::optional<PayloadValue>> found(members.size());
      const bool known = at.for_each_member([&](std::string_view name, PayloadValue value) {
        auto it = std::lower_bound(members.begin(), members.end(), name,
                                   [](const json::Member& m, std::string_view n) { return m.name() < n; });
        if (it == members.end() || it->name() != name) return false;
        found[static_cast<std::size_t>(it - members.begin())] = value;
        return true;
      });
      if (!known) return false;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (!found[i] || !payload_equals(*found[i], members[i].value)) return false;
      }
      return true;
    }
    default: {
      // A short scalar is read into one document per thread, parsed again each time, so that
      // comparing it allocates nothing; a long one into a document of its own, which does
      // not stay.
      constexpr std::size_t kReusedUpTo = 4096;
      const auto raw = at.raw();
      if (raw.size() <= kReusedUpTo) {
        thread_local json::Document scalar;
        return scalar.reparse(raw) && json_values_equal(scalar.root(), expected);
      }
      auto doc = json::Document::parse(raw);
      return doc && json_values_equal(doc->root(), expected);
    }
  }
}

}  // namespace

std::expected<Filter, json::Error> Filter::parse(std::string_view text) {
  json::ParseOptions opts;
  opts.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto doc = json::Document::parse(text, opts);
  if (!doc) return std::unexpected(doc.error());
  auto shared = std::make_shared<const json::Document>(std::move(*doc));
  return from_value(shared->root(), shared);
}

std::expected<Filter, json::Error> Filter::from_value(json::Value v,
                                                      std::shared_ptr<const json::Document> doc) {
  const auto no_match = [] {
    return std::unexpected(json::Error::no_matching_variant(kNoMatch, std::nullopt));
  };
  if (!v.is_object()) return no_match();

  Filter f;
  f.doc_ = doc;
  // $and, then $or: a list of filters each.
  for (auto [key, kind] : {std::pair{"$and", Kind::kAnd}, std::pair{"$or", Kind::kOr}}) {
    auto list = single(v, key);
    if (!list || !list->is_array()) continue;
    std::vector<Filter> children;
    children.reserve(list->size());
    bool ok = true;
    for (auto element : list->elements()) {
      auto child = from_value(element, doc);
      if (!child) {
        ok = false;
        break;
      }
      children.push_back(std::move(*child));
    }
    if (!ok) continue;
    f.kind_ = kind;
    f.children_ = std::move(children);
    return f;
  }
  if (auto inner = single(v, "$not")) {
    if (auto child = from_value(*inner, doc)) {
      f.kind_ = Kind::kNot;
      f.children_.push_back(std::move(*child));
      return f;
    }
  }
  if (auto cond = single(v, "$eq")) {
    if (auto parts = read_eq_condition(*cond)) {
      f.kind_ = Kind::kEqWrapped;
      f.path_ = std::move(parts->path);
      f.value_ = parts->value;
      return f;
    }
  }
  {
    auto path = single(v, "path");
    auto value = single(v, "value");
    if (path && value && path->is_string()) {
      f.kind_ = Kind::kEq;
      f.path_ = std::string(path->as_string());
      f.value_ = *value;
      return f;
    }
  }
  return no_match();
}

CompiledFilter Filter::compile() const {
  CompiledFilter c;
  c.doc_ = doc_;
  switch (kind_) {
    case Kind::kAnd: c.kind_ = CompiledFilter::Kind::kAnd; break;
    case Kind::kOr: c.kind_ = CompiledFilter::Kind::kOr; break;
    case Kind::kNot: c.kind_ = CompiledFilter::Kind::kNot; break;
    case Kind::kEqWrapped:
    case Kind::kEq:
      c.kind_ = CompiledFilter::Kind::kEq;
      c.segments_ = compile_path(path_);
      c.expected_ = value_;
      return c;
  }
  c.children_.reserve(children_.size());
  for (const auto& child : children_) c.children_.push_back(child.compile());
  return c;
}

CompiledSegment CompiledSegment::from_str(std::string_view piece) {
  CompiledSegment s{std::string(piece), std::nullopt};
  std::string_view digits = piece;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return s;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return s;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && p == digits.data() + digits.size()) s.index = v;
  return s;
}

std::vector<CompiledSegment> compile_path(std::string_view path) {
  std::vector<CompiledSegment> out;
  if (path.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(CompiledSegment::from_str(path.substr(start)));
      return out;
    }
    out.push_back(CompiledSegment::from_str(path.substr(start, dot - start)));
    start = dot + 1;
  }
}

bool json_values_equal(json::Value a, json::Value b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.as_bool() == b.as_bool();
    case json::Kind::U64: return a.as_u64() == b.as_u64();
    case json::Kind::I64: return a.as_i64() == b.as_i64();
    case json::Kind::F64: return a.as_f64() == b.as_f64();
    case json::Kind::String: return a.as_string() == b.as_string();
    case json::Kind::Array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a.element(i), b.element(i))) return false;
      }
      return true;
    }
    case json::Kind::Object: {
      const auto ma = effective_members(a);
      const auto mb = effective_members(b);
      if (ma.size() != mb.size()) return false;
      for (std::size_t i = 0; i < ma.size(); ++i) {
        if (ma[i].name() != mb[i].name() || !json_values_equal(ma[i].value, mb[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

// One walk of a compiled filter over either form of a payload: its parsed document, or its
// text read in place (PayloadView), so that both give the same result by construction.
struct FilterWalk {
  static std::optional<json::Value> member(json::Value at, std::string_view key) { return find_last(at, key); }
  static std::optional<json::Value> element(json::Value at, std::uint64_t index) {
    if (index >= at.size()) return std::nullopt;
    return at.element(static_cast<std::size_t>(index));
  }
  static bool equals(json::Value at, json::Value expected) { return json_values_equal(at, expected); }

  static std::optional<PayloadValue> member(PayloadValue at, std::string_view key) { return at.last_member(key); }
  static std::optional<PayloadValue> element(PayloadValue at, std::uint64_t index) { return at.element(index); }
  static bool equals(PayloadValue at, json::Value expected) { return payload_equals(at, expected); }

  template <class V>
  static bool matches(const CompiledFilter& f, V doc) {
    switch (f.kind_) {
      case CompiledFilter::Kind::kAnd:
        if (f.children_.empty()) return false;
        for (const auto& c : f.children_) {
          if (!matches(c, doc)) return false;
        }
        return true;
      case CompiledFilter::Kind::kOr:
        for (const auto& c : f.children_) {
          if (matches(c, doc)) return true;
        }
        return false;
      case CompiledFilter::Kind::kNot: return !matches(f.children_.front(), doc);
      case CompiledFilter::Kind::kEq: {
        V at = doc;
        for (const auto& seg : f.segments_) {
          std::optional<V> next;
          if (at.is_object()) {
            next = member(at, seg.key);
          } else if (at.is_array() && seg.index) {
            next = element(at, *seg.index);
          }
          if (!next) return false;
          at = *next;
        }
        return equals(at, *f.expected_);
      }
    }
    return false;
  }
};

bool CompiledFilter::matches(json::Value doc) const { return FilterWalk::matches(*this, doc); }

bool CompiledFilter::matches(const PayloadView& payload) const { return FilterWalk::matches(*this, payload.root()); }

bool event_matches_filter(ByteView raw, const CompiledFilter& filter) {
  auto payload = PayloadView::check(as_text(raw));
  return payload && filter.matches(*payload);
}

}  // namespace vyx::bus
