// The subprotocol intakes of channels, streams, announcements, sensing, folds, blobs and org
// scope as one bundle in the dispatch context, and their registration in the dispatch table.
// The bundle is built when the node starts, so what it copies (the channel configurations
// among them) is what the node held then.
#pragma once

#include <memory>

#include "mesh/node/internal/intake/announce_intake.h"
#include "mesh/node/internal/intake/channel_intake.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/fold_blob_intake.h"
#include "mesh/node/internal/intake/migration_intake.h"
#include "mesh/node/internal/intake/scoped_intake.h"
#include "mesh/node/internal/intake/window_intake.h"
#include "mesh/node/internal/sensing/node_sensing.h"

namespace vyx::mesh::node::intake {
struct IntakeUses;
}

namespace vyx::mesh::node::intake {

struct ProtocolIntakes {
  ChannelIntakeCtx channel;
  WindowIntakeCtx window;
  AnnounceIntakeCtx announce;
  FoldBlobIntakeCtx fold_blob;
  ScopedIntakeCtx scoped;
  MigrationIntakeCtx migration;
  sensing::SensingCtx sensing;
};

std::shared_ptr<const ProtocolIntakes> protocol_intakes(const IntakeUses& uses);

// One slot per subprotocol id these intakes own; each handler reads its part of the bundle
// from DispatchCtx::protocols and drops the packet while there is none.
void register_protocol_handlers(DispatchTable& table);

}  // namespace vyx::mesh::node::intake
