// The error of every runtime operation; hosting and migration errors travel inside it with
// their own messages.
#pragma once

#include <cstdint>
#include <string>

#include "compute/daemon/error.h"
#include "compute/migration/error.h"

namespace vyx::compute::runtime {

// A kind plus one field for each possible payload. The notes beside the enumerators name the
// fields that count for a kind; the others keep their defaults and carry no meaning.
struct RuntimeError {
  enum class Kind : std::uint8_t {
    RuntimeNotReady,
    RuntimeShutDown,
    MeshShutDown,  // the runtime's node shut down while it was ready
    KindAlreadyRegistered,     // kind
    KindNotRegistered,         // kind
    SnapshotIdentityMismatch,  // snapshot_origin, identity_origin
    Hosting,                   // hosting
    Migration,                 // migration
    MigrationFailure,          // reason
  };
  Kind kind = Kind::RuntimeNotReady;
  std::string kind_name;
  std::uint64_t snapshot_origin = 0;
  std::uint64_t identity_origin = 0;
  daemon::DaemonError hosting;
  migration::MigrationError migration;
  migration::MigrationFailureReason reason;

  // Meant for kinds without a payload: of(Kind::KindNotRegistered) would give a message with an
  // empty name between the quotes.
  static RuntimeError of(Kind k) { return {.kind = k}; }
  static RuntimeError kind_already_registered(std::string k) { return {.kind = Kind::KindAlreadyRegistered, .kind_name = std::move(k)}; }
  static RuntimeError kind_not_registered(std::string k) { return {.kind = Kind::KindNotRegistered, .kind_name = std::move(k)}; }
  // The snapshot's origin comes first. Both arguments have the same type, so swapping them
  // compiles and reverses the message.
  static RuntimeError mismatch(std::uint64_t s, std::uint64_t i) {
    return {.kind = Kind::SnapshotIdentityMismatch, .snapshot_origin = s, .identity_origin = i};
  }
  static RuntimeError from(daemon::DaemonError e) { return {.kind = Kind::Hosting, .hosting = std::move(e)}; }
  static RuntimeError from(migration::MigrationError e) { return {.kind = Kind::Migration, .migration = std::move(e)}; }
  static RuntimeError failure(migration::MigrationFailureReason r) { return {.kind = Kind::MigrationFailure, .reason = std::move(r)}; }

  // Compares all fields, including those the kind does not use; the factories leave these at their
  // defaults, so they do not disturb the comparison.
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

std::string message(const RuntimeError& e);

}  // namespace vyx::compute::runtime
