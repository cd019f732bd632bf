#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "mesh/capability/predicate.h"

namespace vyx::mesh::capability {

// How often clauses with one label were evaluated over a run, and how often they held.
struct ClauseStats {
  std::string label;
  std::uint64_t evaluated = 0;
  std::uint64_t matched = 0;

  friend bool operator==(const ClauseStats&, const ClauseStats&) = default;
};

// Keyed by label text alone, in ascending byte order: clauses that print the same label
// (the same leaf twice, every Not, And or Or nodes with equal child counts) share an entry.
using ClauseStatsTable = std::map<std::string, ClauseStats, std::less<>>;

// Folds one trace into the table, parent before children, children in evaluation order.
// Only evaluated clauses appear in a trace, so `evaluated` counts real evaluations. Walks
// with an explicit stack, so traces of any depth are safe. The caller owns the table.
void accumulate_trace(const ClauseTrace& trace, ClauseStatsTable& table);

}  // namespace vyx::mesh::capability
