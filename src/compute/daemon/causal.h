// Causal chains. Every daemon owns one chain: each output it emits is a link that names the
// daemon (origin hash), its position (sequence), the previous head (parent hash) and what the
// daemon had observed of other chains (a Bloom filter of origins). Links are 32 bytes on every
// wire that carries them: origin_hash, horizon_encoded, sequence, parent_hash, each u64 LE.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "compute/daemon/error.h"
#include "transport/shared_bytes.h"

namespace vyx::compute::daemon {

using transport::SharedBytes;

struct CausalLink {
  static constexpr std::size_t kSize = 32;

  std::uint64_t origin_hash = 0;
  std::uint64_t horizon_encoded = 0;
  std::uint64_t sequence = 0;
  std::uint64_t parent_hash = 0;

  std::array<std::uint8_t, kSize> to_bytes() const noexcept;
  static CausalLink from_bytes(const std::uint8_t* p) noexcept;  // p: 32 readable bytes

  friend bool operator==(const CausalLink&, const CausalLink&) = default;
};

struct CausalEvent {
  SharedBytes payload;
  CausalLink link;
  std::uint64_t received_at = 0;  // wall-clock ns since the epoch when stamped

  friend bool operator==(const CausalEvent&, const CausalEvent&) = default;
};

// The tip of one daemon's own chain. The next link's parent hash covers the head link and the
// head payload; a head that advanced (append_chained) holds that hash, computed while the
// payload was at hand, instead of the payload (then empty): delivery keeps no reference to
// the event it emitted last.
struct ChainHead {
  std::uint64_t origin_hash = 0;
  CausalLink link;
  SharedBytes payload;
  std::optional<std::uint64_t> next_parent_hash;  // when set, `payload` is not read

  static ChainHead genesis(std::uint64_t origin) { return {origin, {origin, 0, 0, 0}, {}}; }
  static ChainHead fork_genesis(std::uint64_t origin, std::uint64_t fork_parent_hash) {
    return {origin, {origin, 0, 0, fork_parent_hash}, {}};
  }
};

// The highest sequence delivered per origin; in memory only.
struct ObservedHorizon {
  boost::unordered_flat_map<std::uint64_t, std::uint64_t> seen;
  std::uint64_t advances = 0;

  // Enters one delivered event: creates the origin's entry at 0 and raises it when `sequence`
  // is greater.
  void observe(std::uint64_t origin, std::uint64_t sequence);
  // The 64-bit Bloom filter of the origins, three probes each. It depends on the set of
  // origins only, so it is kept up to date as origins are added by observe.
  std::uint64_t encode() const noexcept;

 private:
  // The filter of the origins entered through observe; `seen` changed another way (a copy
  // assigned whole) is noticed by its size.
  mutable std::uint64_t bloom_ = 0;
  // The origin entered last with its entry's value, while `seen` has the size it had then: a
  // repeat that raises nothing is answered without a lookup.
  std::uint64_t last_origin_ = 0;
  std::uint64_t last_sequence_ = 0;
  std::size_t last_size_ = 0;
  mutable std::size_t bloom_origins_ = 0;
};

// The three-probe Bloom bits of one origin.
std::uint64_t bloom_bits(std::uint64_t origin) noexcept;

// XXH3-64 of the head link's 32 bytes followed by the head payload: the next link's parent
// (the head's `next_parent_hash` when it has one).
std::uint64_t parent_hash_of(const ChainHead& head) noexcept;

// Moves the head one output forward and appends the emitted event to `out`; false, and
// nothing changed, when the head's sequence is exhausted ("causal sequence overflow").
bool append_chained(ChainHead& head, std::uint64_t horizon, SharedBytes&& payload, std::vector<CausalEvent>& out);

// Wall-clock nanoseconds since the epoch, cached per thread for up to 1 ms of monotonic time.
std::uint64_t current_timestamp() noexcept;

}  // namespace vyx::compute::daemon
