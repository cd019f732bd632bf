/*
 * Counts evaluations and matches per clause label by walking a trace depth-first.
 */
#include "mesh/capability/trace_stats.h"

#include <vector>

namespace vyx::mesh::capability {

void accumulate_trace(const ClauseTrace& trace, ClauseStatsTable& table) {
  std::vector<const ClauseTrace*> work{&trace};
  while (!work.empty()) {
    const ClauseTrace* t = work.back();
    work.pop_back();
    auto it = table.find(t->label);
    if (it == table.end()) it = table.emplace(t->label, ClauseStats{t->label, 0, 0}).first;
    ++it->second.evaluated;
    if (t->result) ++it->second.matched;
    // Pushed last to first because the stack pops from the back: children A, B go on as B, A.
    for (std::size_t i = t->children.size(); i-- > 0;) work.push_back(&t->children[i]);
  }
}

}  // namespace vyx::mesh::capability
