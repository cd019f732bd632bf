#pragma once

// Whether this node would pull a blob whose reference passed through its greedy cache: a pure
// function of this node's tags and the publisher's.

#include <cstdint>
#include <string_view>

#include "mesh/capability/capability_set.h"

namespace vyx::greedy {

enum class BlobPullVerdict : std::uint8_t {
  NoStorage = 0,
  GreedyDisabled = 1,
  ProximityZero = 2,
  StorageUnhealthy = 3,
  ScopeMismatch = 4,
  Admit = 255,
};

// "no_storage", "greedy_disabled", "proximity_zero", "unhealthy", "scope_mismatch"; "admit".
std::string_view label(BlobPullVerdict v) noexcept;

// The first rule that forbids the pull, in order: no local tags or no dorozivod.blob.storage;
// greedy not enabled locally; local proximity 0; the reserved dorozivod:blob-storage-unhealthy
// tag; and, for a local greedy scope of zone or region, a publisher whose greedy and gravity
// scopes are both narrower than it. Otherwise Admit.
BlobPullVerdict should_pull_blob(const mesh::capability::TagSet& local, const mesh::capability::TagSet& publisher);

}  // namespace vyx::greedy
