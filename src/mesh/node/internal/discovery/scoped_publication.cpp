#include "mesh/node/internal/discovery/scoped_publication.h"

namespace vyx::mesh::node::discovery {

namespace {

rt::WatchSender<std::uint64_t> make_sender() {
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  return std::move(tx);
}

}  // namespace

ScopedMutationPublication::ScopedMutationPublication() : tx_(make_sender()) {}

bool ScopedMutationPublication::publish_if_changed(std::uint64_t before, std::uint64_t after) {
  if (before == after) return false;
  tx_.send(after);
  return true;
}

}  // namespace vyx::mesh::node::discovery
