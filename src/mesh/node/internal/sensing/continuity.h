// Observation cells: whether a provider's admitted beats arrive continuously, and by when the
// next one is due. Only beats on the primary stream confirm continuity; a re-sent beat can
// break it (another incarnation) or send it back to unconfirmed (another epoch).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "mesh/node/internal/sensing/frames.h"
#include "mesh/node/internal/sensing/table.h"

namespace vyx::mesh::node::sensing {

enum class ContinuityCause : std::uint8_t { None, IncarnationChanged, EpochChanged };

// What a cell reads of an admitted attestation.
struct BeatRecord {
  WireDuration interval;
  std::optional<WireDuration> status_window;
  std::uint64_t incarnation = 0;
  std::uint64_t epoch = 0;
  std::uint64_t seq = 0;
  ReadinessState status = ReadinessState::Ready;
  bool primary = false;

  static BeatRecord of(const ReadinessAttestation& a, bool primary);
};

// What a local consumer sees of a cell.
struct ConsumerView {
  ReadinessState status = ReadinessState::Unavailable;
  std::optional<WireDuration> status_window;
  std::uint64_t epoch = 0;
  friend bool operator==(const ConsumerView&, const ConsumerView&) = default;
};

struct ObservationCell {
  // A new cell: due `interval` × `miss_factor` after `now`, unconfirmed.
  ObservationCell(MonoTime now, WireDuration interval, std::uint32_t miss_factor);

  MonoTime deadline;
  WireDuration interval;
  std::optional<WireDuration> last_interval;
  std::optional<MonoTime> last_beat_at;
  std::optional<WireDuration> last_status_window;
  std::uint64_t last_incarnation = 0;
  std::uint64_t last_epoch = 0;
  std::uint64_t last_seq = 0;
  ReadinessState last_status = ReadinessState::Unavailable;
  Continuity last_verdict = Continuity::Unconfirmed;
  std::uint32_t miss_factor = 3;
  Continuity state = Continuity::Unconfirmed;
  ContinuityCause cause = ContinuityCause::None;

  // How long after its last reset the cell stays due: interval × miss factor, with the last
  // beat's interval counted too while continuous; saturating.
  WireDuration span() const;
  std::pair<Continuity, ReadinessState> on_admitted_beat(MonoTime now, const BeatRecord& beat);
  // Keeps the deadline at the last reset plus the span under the new interval.
  void update_interval(WireDuration next);
  ConsumerView consumer_view() const;
};

// `d` × `factor`, the largest duration when that does not fit.
WireDuration saturating_mul(const WireDuration& d, std::uint32_t factor);

}  // namespace vyx::mesh::node::sensing
