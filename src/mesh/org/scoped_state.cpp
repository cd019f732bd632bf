#include "mesh/org/scoped_state.h"

namespace vyx::mesh::org {

void DirtyCapabilities::mark(const IdSet& ids) {
  if (ids.empty() || kind_ == Kind::All) return;
  if (kind_ == Kind::Clean && ids.size() > kMaxIds) {
    mark_all();
    return;
  }
  ids_.insert(ids.begin(), ids.end());
  kind_ = Kind::Some;
  if (ids_.size() > kMaxIds) mark_all();
}

}  // namespace vyx::mesh::org
