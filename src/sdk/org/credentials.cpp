/*
 * Turns encoded credentials and secret file paths into one checked set, or into the first error
 * met. The work runs in two passes: everything is decoded and loaded into a single set, then that
 * set is verified, from the documents' own signatures to the bindings between them. The membership
 * is the anchor: the dispatcher grant is compared with its member and organisation, and each
 * capability grant with its organisation. An error carries a kind, from which the fixed code word
 * is looked up, and a text built on the spot.
 */
#include "sdk/org/credentials.h"

#include <fmt/format.h>

#include "core/hex.h"
#include "mesh/org/authority.h"

namespace vyx::sdk::org {

namespace {

using Kind = OrgCredentialError::Kind;
using mesh::org::OrgError;

OrgCredentialError make(Kind kind, std::string text) { return {kind, std::move(text)}; }

}  // namespace

std::string_view OrgCredentialError::code() const noexcept {
  // Indexed by the numeric value of the kind, so the entries must stay in the order of the enum,
  // and a new kind needs its word at the same position. DispatcherOrgMismatch, for example, has
  // value 6 and gives "acting_org_mismatch".
  static constexpr std::string_view kCodes[] = {
      "persistent_identity_required", "node_authority_required",       "node_authority_org_mismatch",
      "member_binding_mismatch",      "signature_invalid",             "dispatcher_binding_mismatch",
      "acting_org_mismatch",          "grant_not_for_acting_org",      "duplicate_grant",
      "audience_secret_mismatch",     "audience_install_refused",      "audience_secret_file",
      "not_currently_valid",          "dispatcher_scope_excludes_capability", "missing_capability_grant",
      "ambiguous_capability_grant",
  };
  return kCodes[static_cast<std::size_t>(kind)];
}

// Serves for more than a failed signature: create also reports a wrong size, a decoding failure
// and a refused validity window through it. All of these share the code "signature_invalid", and
// the reason in the text tells them apart.
OrgCredentialError OrgCredentialError::invalid_signature(std::string_view subject, OrgError reason) {
  return make(Kind::InvalidSignature,
              fmt::format("{} signature is invalid: {}", subject, mesh::org::message(reason)));
}

// Eight bytes give the 16 hex digits, so two organisations sharing that prefix look alike in a
// message. Compare the ids themselves, not this text.
std::string org_short(const mesh::org::OrgId& org) {
  return "OrgId(" + core::to_hex(ByteView(org.bytes().data(), 8)) + ")";
}

std::string entity_short(const mesh::identity::EntityId& entity) { return entity.debug_string(); }

std::expected<OrgCredentials, OrgCredentialError> OrgCredentials::create(ByteView membership_bytes,
                                                                         ByteView dispatcher_bytes,
                                                                         std::span<const Bytes> grant_bytes,
                                                                         std::span<const std::string> path_texts) {
  using mesh::org::OrgCapabilityGrant;
  using mesh::org::OrgDispatcherGrant;
  using mesh::org::OrgMembershipCert;
  // The exact size is tested before decoding, so missing or trailing bytes give InvalidWireFormat
  // whatever the decoder would report.
  if (membership_bytes.size() != OrgMembershipCert::kWireSize) {
    return std::unexpected(OrgCredentialError::invalid_signature("membership", OrgError::InvalidWireFormat));
  }
  auto membership = OrgMembershipCert::from_bytes(membership_bytes);
  if (!membership) return std::unexpected(OrgCredentialError::invalid_signature("membership", membership.error()));
  auto dispatcher = OrgDispatcherGrant::from_bytes(dispatcher_bytes);
  if (!dispatcher) {
    return std::unexpected(OrgCredentialError::invalid_signature("dispatcher grant", dispatcher.error()));
  }
  // The later checks read the copies held in the set, so what is verified is exactly what is
  // returned.
  OrgCredentials set{*membership, *dispatcher, {}, {}};
  for (std::size_t i = 0; i < grant_bytes.size(); ++i) {
    auto grant = OrgCapabilityGrant::from_bytes(grant_bytes[i]);
    // A grant that did not decode has no id to name, so its zero-based position stands in: a bad
    // second grant is "capability grant #1".
    if (!grant) {
      return std::unexpected(OrgCredentialError::invalid_signature(fmt::format("capability grant #{}", i), grant.error()));
    }
    set.grants.push_back(std::move(*grant));
  }
  // A failure from here on drops `set`, whose secrets wipe their keys as they go.
  for (const auto& text : path_texts) {
    // Files are loaded before any signature is checked, so a refused file is reported even when
    // the membership would fail too. One secret is added per path, which keeps secrets[i] and
    // path_texts[i] paired for the messages below.
    auto secret = mesh::org::load_grant_audience_secret(std::filesystem::path(text));
    if (!secret) {
      return std::unexpected(make(Kind::AudienceSecretRefused, fmt::format("audience secret file {} was refused: {}",
                                                                           text, mesh::org::message(secret.error()))));
    }
    set.secrets.push_back(std::move(*secret));
  }
  // The membership verifies itself: window limits, organisation key, signature; no clock.
  const auto& m = set.membership;
  if (auto w = mesh::org::check_window(m.not_before, m.not_after, mesh::org::kMaxOrgCertTtlSecs); !w) {
    return std::unexpected(OrgCredentialError::invalid_signature("membership", w.error()));
  }
  const auto input = m.signing_input();
  if (auto s = mesh::org::verify_org_signature(m.org, ByteView(input.data(), input.size()), m.signature); !s) {
    return std::unexpected(OrgCredentialError::invalid_signature("membership", s.error()));
  }
  if (auto v = set.dispatcher.verify(); !v) {
    return std::unexpected(OrgCredentialError::invalid_signature("dispatcher grant", v.error()));
  }
  // Both documents have passed their own checks by now, so a genuine dispatcher grant made out to
  // another entity is what ends here.
  if (!(set.dispatcher.dispatcher == m.member)) {
    return std::unexpected(make(Kind::DispatcherMemberMismatch,
                                fmt::format("dispatcher grant empowers {} but the membership names {}",
                                            entity_short(set.dispatcher.dispatcher), entity_short(m.member))));
  }
  if (!(set.dispatcher.org == m.org)) {
    return std::unexpected(make(Kind::DispatcherOrgMismatch, fmt::format("membership org {} and dispatcher grant org {} disagree",
                                                                         org_short(m.org), org_short(set.dispatcher.org))));
  }
  // A grant passes both of its checks before the next is looked at. If the first is issued to
  // another organisation and the second has a bad signature, the error is GrantNotForActingOrg for
  // the first.
  for (const auto& g : set.grants) {
    if (auto v = g.verify(); !v) {
      return std::unexpected(
          OrgCredentialError::invalid_signature("capability grant " + core::to_hex(g.grant_id), v.error()));
    }
    if (!(g.grantee_org == m.org)) {
      return std::unexpected(make(Kind::GrantNotForActingOrg,
                                  fmt::format("capability grant {} is issued to {}, not the acting org",
                                              core::to_hex(g.grant_id), org_short(g.grantee_org))));
    }
  }
  // Compares each grant with those before it: three grants give the pairs (1,0), (2,0) and (2,1),
  // while none or one gives no comparison. The same grant supplied twice is refused as well.
  for (std::size_t i = 0; i < set.grants.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (set.grants[j].grant_id == set.grants[i].grant_id) {
        return std::unexpected(
            make(Kind::DuplicateGrantId, "duplicate capability grant id " + core::to_hex(set.grants[i].grant_id)));
      }
    }
  }
  // The secrets are in the order of their files.
  for (std::size_t i = 0; i < set.secrets.size(); ++i) {
    const auto& secret = set.secrets[i];
    // `matched` means that a grant accepts the secret, `named` only that a grant has its id. The
    // test goes from secrets to grants, so a grant supplied without a secret file passes.
    bool matched = false, named = false;
    for (const auto& g : set.grants) {
      matched = matched || secret.matches_grant(g);
      named = named || g.grant_id == secret.grant_id();
    }
    if (matched) continue;
    if (named) {
      // The grant is held, so the file names the right grant and its audience or key is wrong:
      // the file is damaged, or holds a key that was never the grant's.
      return std::unexpected(make(Kind::UnmatchedAudienceSecret,
                                  fmt::format("audience secret file {} names grant {} but its audience id or key is "
                                              "not the grant's",
                                              path_texts[i], core::to_hex(secret.grant_id()))));
    }
    return std::unexpected(make(Kind::UnmatchedAudienceSecret, fmt::format("audience secret for grant {} matches no held grant",
                                                                           core::to_hex(secret.grant_id()))));
  }
  return set;
}

}  // namespace vyx::sdk::org
