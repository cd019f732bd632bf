// The beat gate: admits each (incarnation, sequence number) of each provider and interest at
// most once and in order, and closes a stream whose provider signed two different beats with
// one number. Held behind its own mutex by the node; takes no lock itself.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "mesh/node/internal/sensing/identity.h"

namespace vyx::mesh::node::sensing {

enum class Admission : std::uint8_t { Admitted = 0, Duplicate = 1, StaleIncarnation = 2, Equivocation = 3, Closed = 4 };

struct GateEntry {
  std::uint64_t incarnation = 0;
  std::uint64_t seq = 0;
  Digest256 transcript{};
  bool closed = false;
  std::uint64_t closed_incarnation = 0;
  std::uint64_t last_touch = 0;
};

class IncarnationSeqGate {
 public:
  static constexpr std::size_t kCapacity = 8192;
  static constexpr std::size_t kShrinkTo = 6144;

  // A rejected beat changes only its entry's last touch. An equivocation closes the entry for
  // its incarnation and every earlier one. Past 8192 entries the gate keeps 6144: closed
  // entries first, then the most recently touched open ones.
  Admission admit(std::uint64_t origin, const Digest256& interest, std::uint64_t incarnation, std::uint64_t seq,
                  const Digest256& transcript);

  std::size_t size() const noexcept { return entries_.size(); }
  const GateEntry* entry(std::uint64_t origin, const Digest256& interest) const;

 private:
  void shrink();

  std::map<std::pair<std::uint64_t, Digest256>, GateEntry> entries_;
  std::uint64_t touches_ = 0;
};

}  // namespace vyx::mesh::node::sensing
