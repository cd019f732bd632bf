/*
 * Builds the text for a RuntimeError from its kind and the fields that kind uses, leaving the
 * wording of hosting and migration errors to their own message functions.
 */
#include "compute/runtime/error.h"

#include <fmt/format.h>

namespace vyx::compute::runtime {

std::string message(const RuntimeError& e) {
  using K = RuntimeError::Kind;
  switch (e.kind) {
    case K::RuntimeNotReady: return "daemon runtime is not ready \u2014 call DaemonRuntime::start() first";
    case K::RuntimeShutDown: return "daemon runtime has been shut down";
    case K::MeshShutDown: return "the mesh node of this daemon runtime has shut down: it delivers and hosts nothing more";
    case K::KindAlreadyRegistered: return "factory for kind '" + e.kind_name + "' is already registered";
    case K::KindNotRegistered: return "no factory registered for kind '" + e.kind_name + "'";
    case K::SnapshotIdentityMismatch:
      return fmt::format("snapshot/identity mismatch: snapshot origin {} != identity origin {}",
                         daemon::hex_id(e.snapshot_origin), daemon::hex_id(e.identity_origin));
    // Passed on without a prefix, unlike the two migration kinds below.
    case K::Hosting: return daemon::message(e.hosting);
    case K::Migration: return "migration failed: " + migration::message(e.migration);
    case K::MigrationFailure: return "migration failed: " + migration::message(e.reason);
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here, and it
  // yields an empty text.
  return {};
}

}  // namespace vyx::compute::runtime
