// A device's own enrollment, kept across restarts in one file at a path the host chooses: the
// device's secret seed, the grant it holds, where its operator listens and when it joined.
//
//   {"device_seed":"<64 hex>","chain":"<hex of the chain bytes>","rendezvous":"...","enrolled_at":1700000000}
//
// Written compactly with mode 0600; read in any JSON layout, all four keys required, others
// ignored. Because it holds a secret, the file is refused on load unless it is a regular file
// owned by the effective user with no group or other permission bits (checked on the opened
// file, so a link is followed to what it names).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "mesh/identity/revocation.h"
#include "sdk/delegation/delegation_chain.h"
#include "sdk/mesh/identity.h"

namespace vyx::sdk {

enum class DeviceEnrollmentErrc : std::uint8_t {
  Io,       // "device enrollment I/O at {path}: {detail}"
  Corrupt,  // "device enrollment at {path} is corrupt: {detail}"
};

struct DeviceEnrollmentError {
  DeviceEnrollmentErrc code;
  std::string path;
  std::string detail;
  std::string message() const;
};

struct DeviceEnrollment {
  Identity device;
  DelegationChain chain;
  std::string rendezvous;
  std::uint64_t enrolled_at = 0;

  const mesh::identity::EntityId& root() const noexcept { return chain.root(); }
  std::uint64_t expires_at() const noexcept { return chain.expiry(); }

  // Replaces the file at `path`. The temporary beside it, "<stem>.tmp.<pid>.<n>", is created
  // afresh (never through a link, never reusing what is there: an existing name moves on to
  // the next n), so nothing planted in the folder receives the seed. A public-only identity
  // is refused: "signer keypair is public-only".
  std::expected<void, DeviceEnrollmentError> save(const std::filesystem::path& path) const;
  // Nothing when no file exists yet. `allow_insecure` waives the owner and mode checks (never
  // the regular-file check); callers of this library leave it clear.
  static std::expected<std::optional<DeviceEnrollment>, DeviceEnrollmentError> load_allowing_insecure(
      const std::filesystem::path& path, bool allow_insecure);
  static std::expected<std::optional<DeviceEnrollment>, DeviceEnrollmentError> load(const std::filesystem::path& path) {
    return load_allowing_insecure(path, false);
  }

  // The grant verifies with this device as leaf and its own first issuer as root.
  bool is_valid(const mesh::identity::RevocationRegistry& revocations, std::chrono::seconds skew,
                mesh::identity::UnixSecondsFn now = mesh::identity::system_unix_secs) const;
  // now + window (saturating) has reached the grant's expiry.
  bool needs_renewal(std::uint64_t window, std::uint64_t now) const noexcept;
};

namespace enrollment {
std::string hex_lower(ByteView bytes);
// An optional "0x", then an even number of hex digits of either case; nothing otherwise.
std::optional<Bytes> hex_to_vec(std::string_view text);
}  // namespace enrollment

}  // namespace vyx::sdk
