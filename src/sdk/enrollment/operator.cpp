/*
 * Runs the issuing side of enrollment: an invite is minted and remembered by its nonce, and a
 * later request presenting that nonce is turned into a grant plus an inventory record. approve_at
 * carries that whole path, and handle_join_request wraps it for callers that hold only bytes. Two
 * in-memory maps, each with its own mutex, decide whether a nonce can still be used, while the
 * inventory and the revocation floors are read from or updated in their files on demand. Revoking
 * raises the floor before stamping the inventory, and a later enrollment of the same device
 * consults both, so enrolling again does not clear a revocation.
 */
#include "sdk/enrollment/operator.h"

#include <cstdio>
#include <cstdlib>

#include "core/random.h"
#include "sdk/delegation/device_registry.h"

namespace vyx::sdk {

namespace fs = std::filesystem;
using mesh::identity::EntityId;

// Each std::get relies on `code` naming the alternative held in `inner`. The of() factories set
// the two together; a pair built by hand that disagrees would throw here, and would terminate in
// the noexcept reject_code.
std::string OperatorError::message() const {
  switch (code) {
    case OperatorErrc::NoMatchingInvite: return "no outstanding invite matches this request";
    case OperatorErrc::Denied: return "enrollment denied by the operator";
    case OperatorErrc::InvalidFloor: return "revocation floor generation must be >= 1 (0 leaves the device fully authorized)";
    case OperatorErrc::Enrollment: return std::get<EnrollmentError>(inner).message();
    case OperatorErrc::Devices: return std::get<DeviceRegistryError>(inner).message();
    case OperatorErrc::Revocation: return std::get<RevocationStoreError>(inner).message();
  }
  return {};
}

// These numbers travel to the device in a rejected outcome. Failures of either store share 6 with
// the fallback, so only the message tells them apart.
std::uint16_t OperatorError::reject_code() const noexcept {
  switch (code) {
    case OperatorErrc::NoMatchingInvite: return 2;
    case OperatorErrc::Denied: return 7;
    case OperatorErrc::Enrollment: return std::get<EnrollmentError>(inner).reject_code();
    case OperatorErrc::InvalidFloor:
    case OperatorErrc::Devices:
    case OperatorErrc::Revocation: return 6;
  }
  return 6;
}

namespace enrollment {

std::uint64_t unix_now() noexcept { return mesh::identity::system_unix_secs(); }

InviteNonce mint_nonce() noexcept {
  InviteNonce nonce{};
  // Aborting means a failed fill never hands back the zeroed nonce; invites sharing one nonce
  // would overwrite each other in outstanding_.
  if (auto filled = core::fill_random(nonce); !filled) {
    std::fprintf(stderr, "FATAL: InviteToken::mint getrandom failure (%s); aborting to avoid a predictable invite nonce\n",
                 filled.error().message().c_str());
    std::abort();
  }
  return nonce;
}

}  // namespace enrollment

OperatorEnrollment::OperatorEnrollment(Identity root, fs::path registry_path, fs::path revocation_path)
    : root_(std::move(root)), registry_path_(std::move(registry_path)), revocation_path_(std::move(revocation_path)) {}

// Mutexes cannot be moved, so the new object starts with its own and takes over only the maps,
// under the source's locks. The identity is copied, not moved.
OperatorEnrollment::OperatorEnrollment(OperatorEnrollment&& o) noexcept
    : root_(o.root_), registry_path_(std::move(o.registry_path_)), revocation_path_(std::move(o.revocation_path_)) {
  std::scoped_lock lock(o.invites_mu_, o.redeemed_mu_);
  outstanding_ = std::move(o.outstanding_);
  redeemed_ = std::move(o.redeemed_);
}

std::optional<OperatorEnrollment> OperatorEnrollment::with_default_paths(Identity root) {
  auto devices = default_device_registry_path();
  auto revocations = default_revocation_store_path();
  if (!devices || !revocations) return std::nullopt;
  return std::optional<OperatorEnrollment>(std::in_place, std::move(root), *devices, *revocations);
}

InviteToken OperatorEnrollment::invite(std::string rendezvous, std::uint64_t lifetime_secs) {
  InviteToken t;
  t.root = root_id();
  t.nonce = enrollment::mint_nonce();
  const std::uint64_t now = enrollment::unix_now();
  // Saturates instead of wrapping: with a lifetime of UINT64_MAX any `now` above 0 exceeds the
  // difference of 0, so the expiry becomes UINT64_MAX rather than a moment in the past.
  t.expires_at = now > UINT64_MAX - lifetime_secs ? UINT64_MAX : now + lifetime_secs;
  t.rendezvous = std::move(rendezvous);
  std::lock_guard lock(invites_mu_);
  outstanding_.insert_or_assign(t.nonce, t);
  return t;
}

std::vector<InviteToken> OperatorEnrollment::pending_invites(std::uint64_t now) {
  std::lock_guard lock(invites_mu_);
  // invite() does not purge, so an expired invite leaves the map here or in approve_at.
  std::erase_if(outstanding_, [now](const auto& kv) { return kv.second.is_expired(now); });
  std::vector<InviteToken> out;
  out.reserve(outstanding_.size());
  for (const auto& [nonce, t] : outstanding_) out.push_back(t);
  return out;
}

// Undoes the reservation made in approve_at. The invite itself is still outstanding at that point,
// so the device can present the same nonce again.
void OperatorEnrollment::release_nonce(const InviteNonce& nonce) {
  std::lock_guard lock(redeemed_mu_);
  redeemed_.erase(nonce);
}

std::expected<Enrollment, OperatorError> OperatorEnrollment::approve_at(const JoinRequest& request, std::uint64_t now,
                                                                        std::uint64_t grant_lifetime_secs,
                                                                        std::uint8_t max_depth,
                                                                        std::optional<std::chrono::milliseconds> lock_wait) {
  InviteToken invite;
  {
    // The invite is copied out so the lock can be dropped before the slower signature check and
    // file work.
    std::lock_guard lock(invites_mu_);
    std::erase_if(outstanding_, [now](const auto& kv) { return kv.second.is_expired(now); });
    auto it = outstanding_.find(request.nonce);
    if (it == outstanding_.end()) return std::unexpected(OperatorError::of(OperatorErrc::NoMatchingInvite));
    invite = it->second;
  }
  // The root and signature are checked before the ledger is touched, so a request that fails
  // either one does not use up the invite.
  if (request.root != root_id()) return std::unexpected(OperatorError::of(EnrollmentErrc::WrongRoot));
  if (auto ok = request.verify_self_signature(); !ok) return std::unexpected(OperatorError::of(std::move(ok.error())));
  {
    // Lookup and insertion happen under one lock, before the grant is issued: of two simultaneous
    // requests with the same nonce, the second finds the entry and gets InviteAlreadyUsed.
    std::lock_guard lock(redeemed_mu_);
    // An entry can be forgotten once its invite has expired, because the outstanding lookup above
    // refuses that nonce by then. Purging first also means the limit below counts only unexpired
    // entries.
    std::erase_if(redeemed_, [now](const auto& kv) { return kv.second <= now; });
    if (redeemed_.contains(request.nonce)) return std::unexpected(OperatorError::of(EnrollmentErrc::InviteAlreadyUsed));
    if (redeemed_.size() >= kRedeemedLedgerLimit) return std::unexpected(OperatorError::of(EnrollmentErrc::LedgerSaturated));
    redeemed_.emplace(request.nonce, invite.expires_at);
  }
  // The lifetime is checked by the token issuer; past what a duration holds it is too long anyway.
  const auto lifetime = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(grant_lifetime_secs, mesh::identity::kMaxTokenLifetimeSecs + 1)));
  // The clamp keeps the signed cast in range: UINT64_MAX would otherwise turn into -1 second,
  // whereas now it arrives as one second over the maximum.
  auto chain = DelegationChain::derive_device(root_, request.device, lifetime, max_depth);
  if (!chain) return std::unexpected(OperatorError::of(EnrollmentError::of_token(chain.error())));

  if (auto recorded = record_carried_forward(DeviceRecord{request.device, request.name, request.tags, now, std::nullopt},
                                             lock_wait);
      !recorded) {
    release_nonce(request.nonce);
    return std::unexpected(std::move(recorded.error()));
  }
  {
    // The invite goes last, once the record is written. Until then a repeat of the request meets
    // the ledger (code 5); afterwards it finds no invite (code 2).
    std::lock_guard lock(invites_mu_);
    outstanding_.erase(request.nonce);
  }
  return Enrollment{std::move(*chain), request.device, request.name, request.tags};
}

// A parse failure and a refused approval both become an encoded rejection, so the caller has a
// reply to send in each case. On success only the chain is sent back; the name and tags stay in
// the inventory.
Bytes OperatorEnrollment::handle_join_request(ByteView bytes, std::uint64_t grant_lifetime_secs, std::uint8_t max_depth,
                                              std::optional<std::chrono::milliseconds> lock_wait) {
  auto request = JoinRequest::from_bytes(bytes);
  if (!request) return JoinOutcome::rejected(request.error()).to_bytes();
  auto approved = approve_at(*request, enrollment::unix_now(), grant_lifetime_secs, max_depth, lock_wait);
  if (!approved) return JoinOutcome::rejected(approved.error().reject_code(), approved.error().message()).to_bytes();
  return JoinOutcome::admitted(approved->chain).to_bytes();
}

std::expected<DeviceRecord, OperatorError> OperatorEnrollment::carry_forward_revocation(DeviceRecord record) const {
  auto devices = DeviceRegistry::load(registry_path_);
  if (!devices) return std::unexpected(OperatorError::of(std::move(devices.error())));
  return carry_forward_revocation(std::move(record), *devices);
}

std::expected<DeviceRecord, OperatorError> OperatorEnrollment::record_carried_forward(
    DeviceRecord record, std::optional<std::chrono::milliseconds> lock_wait) const {
  std::optional<std::expected<DeviceRecord, OperatorError>> carried;
  // Copied first because the callback moves `record` away, while update_record still needs the id.
  const EntityId device = record.device;
  auto written = DeviceRegistry::update_record(
      registry_path_, device, [&](const DeviceRegistry::Devices& devices, std::optional<DeviceRecord>& slot) {
        // The result leaves through `carried`, so a carry-forward error keeps its own type instead
        // of becoming a registry error. The final dereference relies on the callback having run
        // whenever update_record reports success.
        carried = carry_forward_revocation(std::move(record), devices);
        if (!*carried) return false;
        slot = **carried;
        return true;
      },
      lock_wait);
  if (!written) return std::unexpected(OperatorError::of(std::move(written.error())));
  return std::move(*carried);
}

std::expected<DeviceRecord, OperatorError> OperatorEnrollment::carry_forward_revocation(
    DeviceRecord record, const DeviceRegistry::Devices& devices) const {
  // An existing stamp wins and the revocation store is not read. A device revoked at 2000 and
  // enrolled again at 3000 keeps 2000.
  if (auto it = devices.find(record.device); it != devices.end() && it->second.revoked_at) {
    record.revoked_at = it->second.revoked_at;
    return record;
  }
  // Through the trusted-file reader: a store that another user could have written is refused,
  // never taken as "no floors".
  auto floors = RevocationStore::load(revocation_path_);
  if (!floors) return std::unexpected(OperatorError::of(std::move(floors.error())));
  // This catches a device whose record was forgotten, since forget leaves the floor in place.
  // Enrolled again at 3000 with floor 1, it is recorded as revoked at 3000.
  if (floors->floor(record.device) != 0) record.revoked_at = record.enrolled_at;
  return record;
}

std::expected<void, OperatorError> OperatorEnrollment::revoke(const EntityId& device) {
  const std::uint64_t now = enrollment::unix_now();
  // The floor comes first: if the inventory update then fails, the revocation already holds, and
  // the call can be repeated.
  if (auto raised = RevocationStore::revoke_below(revocation_path_, device, 1); !raised) {
    return std::unexpected(OperatorError::of(std::move(raised.error())));
  }
  auto stamped = DeviceRegistry::update_record(registry_path_, device,
                                               [&](const DeviceRegistry::Devices&, std::optional<DeviceRecord>& record) {
                                                 // A device without a record is still revoked through
                                                 // its floor, and no record is created for it.
                                                 // Revoking twice moves the stamp to the later time.
                                                 if (record) record->revoked_at = now;
                                                 return true;
                                               });
  if (!stamped) return std::unexpected(OperatorError::of(std::move(stamped.error())));
  return {};
}

std::expected<bool, OperatorError> OperatorEnrollment::forget(const EntityId& device) {
  bool removed = false;
  auto done = DeviceRegistry::update_record(registry_path_, device,
                                            [&](const DeviceRegistry::Devices&, std::optional<DeviceRecord>& record) {
                                              // Noted before the reset, which would erase the
                                              // answer. Forgetting an unknown device is a success
                                              // that returns false.
                                              removed = record.has_value();
                                              record.reset();
                                              return true;
                                            });
  if (!done) return std::unexpected(OperatorError::of(std::move(done.error())));
  return removed;
}

std::expected<std::vector<DeviceRecord>, OperatorError> OperatorEnrollment::devices() const {
  auto devices = DeviceRegistry::load(registry_path_);
  if (!devices) return std::unexpected(OperatorError::of(std::move(devices.error())));
  std::vector<DeviceRecord> out;
  out.reserve(devices->size());
  for (auto& [id, r] : *devices) out.push_back(std::move(r));
  return out;
}

}  // namespace vyx::sdk
