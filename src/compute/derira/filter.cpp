#include "compute/derira/filter.h"

#include "compute/derira/row.h"
#include "mesh/capability/predicate.h"

namespace vyx::derira {

RowsOrError execute_filter(Rows rows, const PredicateWire& predicate) {
  auto rebuilt = predicate.into_predicate();
  if (!rebuilt) {
    return std::unexpected(MeshError::planner("Filter predicate rebuild failed: " +
                                              mesh::capability::message(rebuilt.error())));
  }
  Rows out;
  for (ResultRow& row : rows) {
    const RowView view = row_view(row);
    // Planned evaluation: And and Or children cheapest first, stopping at the deciding one.
    if (rebuilt->evaluate(view.tags, view.metadata)) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vyx::derira
