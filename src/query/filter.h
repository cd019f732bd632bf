#pragma once

// The Filter operator: keeps, in input order and unchanged, the rows whose row view (row.h)
// satisfies the predicate. The predicate is rebuilt from its wire form once per call, before
// any row is looked at, so an invalid one fails even an empty input.

#include <memory>

#include "query/join.h"

namespace vyx::query {

class RowFields;
struct FieldSelection;

// A Filter's predicate, rebuilt once and then asked row by row. It looks only at the fields
// its leaves name: tag leaves of the dorozivod axis and metadata leaves (a tag leaf of another
// axis sees no field of a row). A row that a FieldScan read is answered from the scanned values
// straight away when no leaf is a version leaf or names the row's own origin or seq; otherwise
// from the row's view. Not shareable between threads: it reuses one view per row.
class RowFilter {
 public:
  // PlannerError "Filter predicate rebuild failed: <the wire error>" when the wire form does
  // not rebuild (no nodes, an index out of range, a cycle, or past the predicate's own node,
  // depth and text limits).
  static std::expected<RowFilter, MeshError> rebuild(const PredicateWire& wire);

  RowFilter(RowFilter&&) noexcept;
  RowFilter& operator=(RowFilter&&) noexcept;
  ~RowFilter();

  // Planned evaluation: And and Or children cheapest first, stopping at the deciding one.
  bool keeps(RowFields& row);
  // The fields of a row the predicate reads.
  const FieldSelection& selection() const noexcept;

 private:
  struct Impl;
  explicit RowFilter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The rows of `rows` that the predicate keeps; the rebuild errors of RowFilter.
RowsOrError execute_filter(Rows rows, const PredicateWire& predicate);

}  // namespace vyx::query
