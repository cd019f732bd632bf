// Org-scoped announcements into the node's scoped discovery state: what the relay gate admitted
// as new is checked against the node's audiences (its own organisation, or a consumer grant it
// holds), opened, and stored under the scoped commit lock if the security state it was checked
// against is still the installed one.
#pragma once

#include <cstdint>

#include "mesh/node/internal/org/org_state.h"
#include "mesh/org/scoped_ann.h"

namespace vyx::mesh::node::org_state {

// What became of one announcement; refusals are silent to peers and to the host.
enum class ScopedIngestOutcome : std::uint8_t {
  Inserted,
  Replaced,
  NotNewer,
  CapacityExhausted,
  TooManyCapabilities,
  Rejected,         // a check failed, or the node's own membership is revoked
  Raced,            // the authority, revocation store or grants moved while it was checked
  NotForThisNode,   // no authority, no consumer grant for it, or an exhausted revocation store
  StorePoisoned,    // the installed revocation store is poisoned
};

struct ScopedIngestResult {
  ScopedIngestOutcome outcome = ScopedIngestOutcome::NotForThisNode;
  // Whether the caller releases the announcement's relay-gate entry, so that a later copy is
  // judged again: no room now, a poisoned store, or a race against a healthy new state.
  bool release = false;
};

// `ann`'s signature has been verified by the receive path. `now_secs` is wall-clock seconds.
ScopedIngestResult ingest_scoped_announcement(OrgState& org, const org::ScopedCapabilityAnnouncement& ann,
                                              std::uint64_t now_secs);

}  // namespace vyx::mesh::node::org_state
