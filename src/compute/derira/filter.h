#pragma once

// The Filter operator: keeps, in input order and unchanged, the rows whose row view (row.h)
// satisfies the predicate. The predicate is rebuilt from its wire form once per call, before
// any row is looked at, so an invalid one fails even an empty input.

#include "compute/derira/join.h"

namespace vyx::derira {

// PlannerError "Filter predicate rebuild failed: <the wire error>" when the wire form does not
// rebuild (no nodes, an index out of range, a cycle, or past the predicate's own node, depth
// and text limits).
RowsOrError execute_filter(Rows rows, const PredicateWire& predicate);

}  // namespace vyx::derira
