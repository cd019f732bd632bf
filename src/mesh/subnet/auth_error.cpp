#include "mesh/subnet/auth_error.h"

#include <array>

namespace vyx::mesh::subnet {

namespace {

constexpr std::array<std::string_view, 34> kWords = {
    "unknown_authority",
    "wrong_subject",
    "wrong_authority",
    "wrong_topology_epoch",
    "scope_not_ancestor",
    "invalid_rights",
    "expired",
    "not_yet_valid",
    "lifetime_too_wide",
    "revoked",
    "issuer_not_authorized",
    "issuer_attenuation_broadened",
    "right_not_granted",
    "wrong_session",
    "wrong_verifier",
    "wrong_challenge",
    "identity_pin_conflict",
    "too_many_gateway_contexts",
    "mixed_gateway_epochs",
    "invalid_signature",
    "invalid_format",
    "invalid_validity_window",
    "clock_skew_too_large",
    "empty_export_name",
    "duplicate_export_name",
    "unknown_export_name",
    "empty_authority_roots",
    "duplicate_authority_root",
    "duplicate_authority",
    "zero_grant_lifetime",
    "invalid_id_hex",
    "path_too_deep",
    "invalid_path_level",
    "invalid_access",
};

}  // namespace

std::string_view kind_word(SubnetProvisionError e) noexcept {
  const auto i = static_cast<std::size_t>(e);
  return i < kWords.size() ? kWords[i] : std::string_view("unknown");
}

std::string message(SubnetProvisionError e) { return "subnet:" + std::string(kind_word(e)); }

}  // namespace vyx::mesh::subnet
