#pragma once

#include <cstdint>

#include "core/rt/watch.h"
#include "mesh/fold/change_counter.h"

namespace vyx::mesh::fold {

// A receiver that has seen the counter's current value.
rt::WatchReceiver<std::uint64_t> subscribe(const ChangeCounter& counter);

template <class FoldT>
rt::WatchReceiver<std::uint64_t> subscribe_changes(const FoldT& fold) {
  return subscribe(fold.changes());
}

}  // namespace vyx::mesh::fold
