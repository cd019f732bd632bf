// What a publish reports, apart from the publish path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include "bus/error.h"
#include "mesh/transport/shared_bytes.h"

namespace vyx::mesh::node::channels {

// Failures of single recipients sit in `errors` inside a successful PublishResult, so a caller
// must look there as well as at the result itself.
struct PublishReport {
  std::size_t attempted = 0;
  std::size_t delivered = 0;
  std::vector<std::pair<std::uint64_t, bus::AdapterError>> errors;  // recipient order
};

using PublishResult = std::expected<PublishReport, bus::AdapterError>;
using Events = std::vector<transport::SharedBytes>;

struct TryPublishSent {};
// Kept apart from AdapterError, so a missing session can be told from a failed send by type.
struct TryPublishNoSession {};
using TryPublishOutcome = std::variant<TryPublishSent, TryPublishNoSession, bus::AdapterError>;

}  // namespace vyx::mesh::node::channels
