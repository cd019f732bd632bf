// The JSON documents handed to operators: the snapshot, one audit record, a blast radius.
// Compact text, keys in declaration order, every optional field present (null when absent).
#pragma once

#include <string>

#include "supervisor/ice.h"
#include "supervisor/snapshot.h"

namespace vyx::supervisor {

std::string snapshot_json(const ZiveVoSnapshot& s);
std::string audit_record_json(const AdminAuditRecord& r);
std::string blast_radius_json(const BlastRadius& b);

// Shortest round-trip text of a float at its own width; null when not finite.
std::string f64_json(double v);
std::string f32_json(float v);

}  // namespace vyx::supervisor
