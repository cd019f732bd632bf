#include "query/filter.h"

#include "mesh/capability/predicate.h"
#include "query/field_scan.h"
#include "query/row.h"

namespace vyx::query {

namespace {

using mesh::capability::Predicate;
using mesh::capability::TaxonomyAxis;

// The fields the predicate's leaves read.
FieldSelection fields_read_by(const Predicate& root) {
  FieldSelection selection;
  std::vector<const Predicate*> stack{&root};
  while (!stack.empty()) {
    const Predicate* p = stack.back();
    stack.pop_back();
    if (p->kind() == Predicate::Kind::Not) {
      stack.push_back(&p->child());
      continue;
    }
    for (const Predicate& c : p->children()) stack.push_back(&c);
    std::visit(
        [&](const auto& leaf) {
          using T = std::decay_t<decltype(leaf)>;
          if constexpr (requires { leaf.key.axis; }) {
            if (leaf.key.axis == TaxonomyAxis::Dorozivod) selection.select(leaf.key.key, true, false);
          } else if constexpr (Predicate::kIsLeaf<T>) {
            selection.select(leaf.key, false, true);
          }
        },
        p->node());
  }
  return selection;
}

// Whether the predicate can be answered from a row's scanned values alone (evaluate_scanned):
// no version leaf, and no leaf on the row's own "origin" or "seq", which a row's view holds
// beside any payload member of that name.
bool answers_from_scan(const Predicate& root) {
  std::vector<const Predicate*> stack{&root};
  while (!stack.empty()) {
    const Predicate* p = stack.back();
    stack.pop_back();
    if (p->kind() == Predicate::Kind::Not) {
      stack.push_back(&p->child());
      continue;
    }
    for (const Predicate& c : p->children()) stack.push_back(&c);
    const bool ok = std::visit(
        [](const auto& leaf) {
          using T = std::decay_t<decltype(leaf)>;
          if constexpr (std::is_same_v<T, Predicate::SemverAtLeast> || std::is_same_v<T, Predicate::SemverAtMost> ||
                        std::is_same_v<T, Predicate::SemverCompatible>) {
            return false;
          } else if constexpr (requires { leaf.key.key; }) {
            return leaf.key.key != "origin" && leaf.key.key != "seq";
          } else if constexpr (Predicate::kIsLeaf<T>) {
            return leaf.key != "origin" && leaf.key != "seq";
          } else {
            return true;
          }
        },
        p->node());
    if (!ok) return false;
  }
  return true;
}

// A leaf of a predicate answers_from_scan accepts, on a row's scanned values: what it gives on
// the row's view, where a payload path is one tag and one metadata entry holding the value's
// text (append_scanned_text), and the numeric leaves read that text as parse_number does.
// Nothing when the scan does not hold the leaf's path.
std::optional<bool> scanned_leaf(const Predicate& p, const FieldScan& scan, std::string& text) {
  using P = Predicate;
  const auto value_at = [&](std::string_view path) { return scan.find(path); };
  const auto with_text = [&](const ScannedValue* v, auto&& accept) -> bool {
    text.clear();
    return append_scanned_text(text, *v) && accept(std::string_view(text));
  };
  const auto with_number = [&](const ScannedValue* v, auto&& accept) -> bool {
    const auto n = scanned_number(*v);
    return n && accept(*n);
  };
  return std::visit(
      [&](const auto& leaf) -> std::optional<bool> {
        using T = std::decay_t<decltype(leaf)>;
        if constexpr (!P::kIsLeaf<T>) {
          return std::nullopt;
        } else {
          std::string_view path;
          if constexpr (requires { leaf.key.key; }) {
            // A row's view holds payload fields as dorozivod tags only.
            if (leaf.key.axis != TaxonomyAxis::Dorozivod) return false;
            path = leaf.key.key;
          } else {
            path = leaf.key;
          }
          const ScannedValue* v = value_at(path);
          if (v == nullptr) return std::nullopt;
          if constexpr (std::is_same_v<T, P::Exists> || std::is_same_v<T, P::MetadataExists>) {
            return with_text(v, [](std::string_view) { return true; });
          } else if constexpr (std::is_same_v<T, P::Equals> || std::is_same_v<T, P::MetadataEquals>) {
            return with_text(v, [&](std::string_view t) { return t == leaf.value; });
          } else if constexpr (std::is_same_v<T, P::StringPrefix>) {
            return with_text(v, [&](std::string_view t) { return t.starts_with(leaf.prefix); });
          } else if constexpr (std::is_same_v<T, P::StringMatches> || std::is_same_v<T, P::MetadataMatches>) {
            return with_text(v, [&](std::string_view t) { return mesh::capability::contains_text(t, leaf.pattern); });
          } else if constexpr (std::is_same_v<T, P::NumericAtLeast> || std::is_same_v<T, P::MetadataNumericAtLeast>) {
            return with_number(v, [&](double n) { return n >= leaf.threshold; });
          } else if constexpr (std::is_same_v<T, P::NumericAtMost>) {
            return with_number(v, [&](double n) { return n <= leaf.threshold; });
          } else if constexpr (std::is_same_v<T, P::NumericInRange>) {
            return with_number(v, [&](double n) { return leaf.min <= n && n <= leaf.max; });
          } else {
            return std::nullopt;
          }
        }
      },
      p.node());
}

// The predicate on a row's scanned values; nothing when the scan does not hold a path it
// reads. Predicates are at most PredicateWire::kMaxDepth deep, so this recursion is bounded.
std::optional<bool> evaluate_scanned(const Predicate& p, const FieldScan& scan, std::string& text) {
  switch (p.kind()) {
    case Predicate::Kind::Not: {
      auto r = evaluate_scanned(p.child(), scan, text);
      if (!r) return r;
      return !*r;
    }
    case Predicate::Kind::And:
    case Predicate::Kind::Or: {
      const bool is_or = p.kind() == Predicate::Kind::Or;
      for (const Predicate& c : p.children()) {
        auto r = evaluate_scanned(c, scan, text);
        if (!r) return r;
        if (*r == is_or) return is_or;
      }
      return !is_or;
    }
    default:
      return scanned_leaf(p, scan, text);
  }
}

}  // namespace

struct RowFilter::Impl {
  Predicate predicate;
  FieldSelection selection;
  RowView view;
  bool from_scan = false;
  std::string text;
};

std::expected<RowFilter, MeshError> RowFilter::rebuild(const PredicateWire& wire) {
  auto rebuilt = wire.into_predicate();
  if (!rebuilt) {
    return std::unexpected(MeshError::planner("Filter predicate rebuild failed: " +
                                              mesh::capability::message(rebuilt.error())));
  }
  FieldSelection selection = fields_read_by(*rebuilt);
  const bool from_scan = answers_from_scan(*rebuilt);
  return RowFilter(std::make_unique<Impl>(Impl{std::move(*rebuilt), std::move(selection), {}, from_scan, {}}));
}

RowFilter::RowFilter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowFilter::RowFilter(RowFilter&&) noexcept = default;
RowFilter& RowFilter::operator=(RowFilter&&) noexcept = default;
RowFilter::~RowFilter() = default;

const FieldSelection& RowFilter::selection() const noexcept { return impl_->selection; }

bool RowFilter::keeps(RowFields& row) {
  if (impl_->from_scan && row.scan() != nullptr) {
    if (auto r = evaluate_scanned(impl_->predicate, *row.scan(), impl_->text)) return *r;
  }
  fill_row_view(row, &impl_->selection, impl_->view);
  return impl_->predicate.evaluate(impl_->view.tags, impl_->view.metadata);
}

RowsOrError execute_filter(Rows rows, const PredicateWire& predicate) {
  auto filter = RowFilter::rebuild(predicate);
  if (!filter) return std::unexpected(std::move(filter.error()));
  Rows out;
  core::json::Document document;
  for (ResultRow& row : rows) {
    RowFields fields(row, document);
    if (filter->keeps(fields)) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vyx::query
