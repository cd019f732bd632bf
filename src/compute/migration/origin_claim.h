// The origins whose snapshot is being taken for a migration, each claimed by one caller from its
// check for a migration already under way to its record's insert: the snapshot is taken between
// the two with no lock of a record table held, and a second caller for the same origin is
// refused meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "compute/daemon/registry.h"
#include "core/sharded_map.h"

namespace vyx::compute::migration {

class OriginClaims {
 public:
  // The claim of one origin; given back when it goes.
  class Claim {
   public:
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim(Claim&& o) noexcept : claims_(std::exchange(o.claims_, nullptr)), origin_(o.origin_) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (claims_ != nullptr) claims_->held_.erase(origin_);
    }

   private:
    friend class OriginClaims;
    Claim(OriginClaims* claims, std::uint64_t origin) : claims_(claims), origin_(origin) {}
    OriginClaims* claims_;
    std::uint64_t origin_;
  };

  // The claim of `origin`, or nothing while another caller holds it.
  std::optional<Claim> take(std::uint64_t origin) {
    if (!held_.write(origin, [&](auto& m) { return m.try_emplace(origin, true).second; })) return std::nullopt;
    return Claim(this, origin);
  }

 private:
  core::ShardedMap<std::uint64_t, bool, daemon::U64Hash> held_;
};

}  // namespace vyx::compute::migration
