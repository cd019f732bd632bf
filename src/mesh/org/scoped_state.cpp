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

void ScopedDiscoveryState::bump_revision() noexcept {
  if (revision_ < kRevisionSaturated - 1) {
    ++revision_;
    return;
  }
  revision_saturated_ = true;
  revision_ = kRevisionSaturated;
}

void ScopedDiscoveryState::mark_and_bump(const DirtyCapabilities::IdSet& ids) {
  if (ids.empty()) return;
  bump_revision();
  dirty_.mark(ids);
}

}  // namespace vyx::mesh::org
