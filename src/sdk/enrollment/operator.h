// The operator side of enrollment for one mesh root: mints invites, approves join requests
// into root -> device grants, keeps the device inventory, and revokes or forgets devices.
// Approval is automatic: a valid, unexpired, not yet redeemed invite is the authorization,
// so every check is fail-closed. Outstanding invites and the single-use ledger live in memory
// only; the inventory and the revocation floors are the shared per-user files.
//
// Shared between threads. Neither mutex is held across file I/O, token issue or signature
// checks, and the two are never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/delegation/device_registry.h"
#include "sdk/delegation/revocation_store.h"
#include "sdk/enrollment/records.h"

namespace vyx::sdk {

enum class OperatorErrc : std::uint8_t {
  NoMatchingInvite,  // "no outstanding invite matches this request" (code 2)
  Denied,            // "enrollment denied by the operator" (code 7)
  InvalidFloor,      // "revocation floor generation must be >= 1 (0 leaves the device fully authorized)" (6)
  Enrollment,        // the enrollment error's text, its own code
  Devices,           // the device registry error's text (6)
  Revocation,        // the revocation store error's text (6)
};

struct OperatorError {
  OperatorErrc code;
  std::variant<std::monostate, EnrollmentError, DeviceRegistryError, RevocationStoreError> inner;

  static OperatorError of(OperatorErrc c) { return {c, std::monostate{}}; }
  static OperatorError of(EnrollmentError e) { return {OperatorErrc::Enrollment, std::move(e)}; }
  static OperatorError of(EnrollmentErrc c) { return of(EnrollmentError::of(c)); }
  static OperatorError of(DeviceRegistryError e) { return {OperatorErrc::Devices, std::move(e)}; }
  static OperatorError of(RevocationStoreError e) { return {OperatorErrc::Revocation, std::move(e)}; }
  std::string message() const;
  std::uint16_t reject_code() const noexcept;
};

struct Enrollment {
  DelegationChain chain;
  mesh::identity::EntityId device;
  std::string name;
  std::vector<std::string> tags;
};

// The single-use ledger's bound: at this many unexpired redeemed nonces a further redemption
// is refused.
inline constexpr std::size_t kRedeemedLedgerLimit = 4096;
inline constexpr std::uint8_t kDefaultGrantDepth = 4;

class OperatorEnrollment {
 public:
  OperatorEnrollment(Identity root, std::filesystem::path registry_path, std::filesystem::path revocation_path);
  // The per-user default store paths; nothing when they cannot be resolved.
  static std::optional<OperatorEnrollment> with_default_paths(Identity root);

  OperatorEnrollment(OperatorEnrollment&& o) noexcept;

  // Mints an invite (a fresh random nonce; a failing random source aborts the process) valid
  // from now for `lifetime` seconds (0: already expired), and keeps it outstanding.
  InviteToken invite(std::string rendezvous, std::uint64_t lifetime_secs);
  // Outstanding invites not expired at `now` (expired ones are dropped), in no set order.
  std::vector<InviteToken> pending_invites(std::uint64_t now);

  // The checks in order: an outstanding unexpired invite for the nonce (code 2), the root
  // (4), the device's signature (4), the single-use ledger (5, or 6 when saturated), the
  // grant (6), a revocation carried forward and the inventory record (6; the nonce is
  // released so the device may retry). With `lock_wait`, an inventory whose lock another
  // process holds longer than that is such a failure.
  std::expected<Enrollment, OperatorError> approve_at(const JoinRequest& request, std::uint64_t now,
                                                      std::uint64_t grant_lifetime_secs, std::uint8_t max_depth,
                                                      std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
  // "VMJ1" bytes in, "VMO1" bytes out, on the system clock; never fails.
  Bytes handle_join_request(ByteView request, std::uint64_t grant_lifetime_secs, std::uint8_t max_depth,
                            std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

  // The record with revoked_at set when the device was revoked before: stamped in the
  // inventory (the old stamp is kept) or holding a floor in the revocation store (stamped at
  // its enrolled_at).
  std::expected<DeviceRecord, OperatorError> carry_forward_revocation(DeviceRecord record) const;
  // The same against an inventory already read (under its lock, when the caller records next).
  std::expected<DeviceRecord, OperatorError> carry_forward_revocation(DeviceRecord record,
                                                                      const DeviceRegistry::Devices& devices) const;
  // Carries the record forward and writes it, in one locked read-modify-write of the inventory.
  std::expected<DeviceRecord, OperatorError> record_carried_forward(
      DeviceRecord record, std::optional<std::chrono::milliseconds> lock_wait = std::nullopt) const;

  // Raises the device's revocation floor to 1, then stamps its record (if any) revoked now.
  //
  // What stops at once: every delegation the device issued or will issue (its gateway's
  // chain and through it the subagents'), since verifiers re-read the floors on each call,
  // and any renewal of its grant. Its own root -> device grant is not a delegation it issued:
  // it stays formally valid until it expires, and verifiers that refuse a one-link grant
  // whose leaf has a floor are what stop it sooner.
  std::expected<void, OperatorError> revoke(const mesh::identity::EntityId& device);
  // Removes the device's record; whether one existed. Its revocation floor stays.
  std::expected<bool, OperatorError> forget(const mesh::identity::EntityId& device);
  // The inventory, read without the lock.
  std::expected<std::vector<DeviceRecord>, OperatorError> devices() const;

  const Identity& root() const noexcept { return root_; }
  mesh::identity::EntityId root_id() const { return root_.keypair()->entity_id(); }
  std::string root_fingerprint() const { return enrollment::fingerprint(root_id()); }
  const std::filesystem::path& registry_path() const noexcept { return registry_path_; }
  const std::filesystem::path& revocation_path() const noexcept { return revocation_path_; }

 private:
  void release_nonce(const InviteNonce& nonce);

  Identity root_;
  std::filesystem::path registry_path_;
  std::filesystem::path revocation_path_;
  std::mutex invites_mu_;
  std::map<InviteNonce, InviteToken> outstanding_;
  std::mutex redeemed_mu_;
  std::map<InviteNonce, std::uint64_t> redeemed_;  // nonce -> its invite's expiry
};

namespace enrollment {
// Unix seconds now, 0 before 1970.
std::uint64_t unix_now() noexcept;
// A fresh invite nonce; a failing random source prints a FATAL line and aborts.
InviteNonce mint_nonce() noexcept;
}  // namespace enrollment

}  // namespace vyx::sdk
