/*
 * Rebuilds a predicate from its wire form and tests rows against it. RowFilter::rebuild also
 * collects the fields the predicate's leaves read; keeps fills a view from the row with that
 * selection and evaluates the predicate on the view's tags and metadata. execute_filter builds one
 * filter per call and moves the rows that pass to the output.
 */
#include "compute/derira/filter.h"

#include "compute/derira/row.h"
#include "mesh/capability/predicate.h"

namespace vyx::derira {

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
            // push_field in row.cpp writes tags on this axis alone, so a key on another axis
            // selects nothing.
            if (leaf.key.axis == TaxonomyAxis::Dorozivod) selection.select(leaf.key.key, true, false);
          } else if constexpr (Predicate::kIsLeaf<T>) {
            selection.select(leaf.key, false, true);
          }
        },
        p->node());
  }
  return selection;
}

}  // namespace

// The view is scratch space that keeps refills for each row, so one filter must not serve two
// threads at once.
struct RowFilter::Impl {
  Predicate predicate;
  FieldSelection selection;
  RowView view;
};

std::expected<RowFilter, MeshError> RowFilter::rebuild(const PredicateWire& wire) {
  auto rebuilt = wire.into_predicate();
  if (!rebuilt) {
    return std::unexpected(MeshError::planner("Filter predicate rebuild failed: " +
                                              mesh::capability::message(rebuilt.error())));
  }
  // Must run before the next line moves the predicate away.
  FieldSelection selection = fields_read_by(*rebuilt);
  return RowFilter(std::make_unique<Impl>(Impl{std::move(*rebuilt), std::move(selection), {}}));
}

// These members are defined here, where Impl is complete, because unique_ptr needs the full type
// to destroy it. A moved-from filter has no Impl, so selection and keeps must not be called on it.
RowFilter::RowFilter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowFilter::RowFilter(RowFilter&&) noexcept = default;
RowFilter& RowFilter::operator=(RowFilter&&) noexcept = default;
RowFilter::~RowFilter() = default;

const FieldSelection& RowFilter::selection() const noexcept { return impl_->selection; }

bool RowFilter::keeps(RowFields& row) {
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

}  // namespace vyx::derira
