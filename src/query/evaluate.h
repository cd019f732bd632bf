#pragma once

// Evaluation of a query tree against a chain reader: every row the node yields, in a fixed
// order, or the first error met anywhere below it. Evaluation is synchronous, keeps nothing
// between calls and only reads the tree and the reader; target_nodes and cost are ignored.
// It walks the tree with a heap stack, children depth first and left before right, so a tree
// of any depth evaluates without exhausting the thread's stack.
//
// A read, the Filters stacked right above it and an aggregate over them run as one scan, row by
// row: each row's payload is read as JSON at most once for all of them, and a row is copied out
// of the reader only when the scan's result keeps it (an aggregate keeps none). Every other
// operator builds its whole row list before its parent runs. The results and errors are those
// of the operators run one after another.
//
// A range read takes shares of the reader's payloads; the reader is asked once per read and no
// snapshot is taken, so two reads of one query (a LatestRead's two calls, a join's two inputs)
// may see a chain that grew in between.

#include "query/chain_reader.h"
#include "query/join.h"

namespace vyx::query {

RowsOrError collect_operator_rows(const OperatorNode& node, const ChainReader& reader);

// Window rows: origin 0, seq = the window's start, payload the encoded WindowBoundary of the
// rows with seq / size == index, sorted stably by (seq, origin); end = start + size saturating.
// Only non-empty windows, in ascending order. Size 0 is a PlannerError.
RowsOrError execute_window(Rows rows, const WindowSpec& spec);

}  // namespace vyx::query
