/*
 * Puts verify_org_admission, the provider's check of an org call, through calls that depart from
 * an admissible one in a chosen respect. A Call holds the credentials, the signing inputs and the
 * provider's context. It is signed and encoded only when run() asks for its headers, so changes
 * made before then reach signer and verifier alike, and edits to the encoded bytes come last. The
 * replay guard is the state that runs can share: a test that passes its own guard sees its earlier
 * calls, while the other run() starts with an empty one. Further tests admit a proof made by the
 * RPC layer's signing code, compare the hashes, transcript and signature with independent tools,
 * and pin the reason numbers and the clock arithmetic.
 */
#include "mesh/org/admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/hex.h"
#include "crypto/blake3.h"
#include "mesh/rpc/admission_proof.h"
#include "mesh/rpc/frame.h"
#include "support/py_oracle.h"
#include "unit/org/org_keys.h"

namespace vyx::mesh::org::admission_test {
namespace {

using namespace testing;
using D = AdmissionDenied;

// Nanoseconds in a second. Proof expiries and ClockSample::wall_ns count nanoseconds, while kNow
// and the credential windows count seconds, so the present of a proof is kNow * kSec, or 1.8e18,
// which fits in 64 bits.
constexpr std::uint64_t kSec = 1'000'000'000;
constexpr std::uint64_t kNow = 1'800'000'000;  // wall clock of the tests, Unix seconds

// The parties: provider org P with node N, caller org C with member M, and strangers.
struct Parties {
  identity::EntityKeypair provider_org = key_of(0x01);
  identity::EntityKeypair provider_node = key_of(0x02);
  identity::EntityKeypair caller_org = key_of(0x03);
  // The RPC test builds this key a second time from 0x04 for its signer, so the two seeds must
  // stay equal.
  identity::EntityKeypair member = key_of(0x04);
  identity::EntityKeypair stranger = key_of(0x05);
  identity::EntityKeypair other_org = key_of(0x06);
  CapabilityAuthorityId cap = CapabilityAuthorityId::for_service("echo");
};

// One call as a case builds it: the credentials, the signed expiry and the provider's view.
struct Call {
  OrgMembershipCert cert;
  OrgDispatcherGrant dispatch;
  std::optional<OrgCapabilityGrant> grant;
  // Unix nanoseconds. The expiry is part of the signed transcript, so a different value gives a
  // different proof for the same call.
  std::uint64_t expires_at_ns = 0;
  // Points into a Parties object, which must therefore outlive the Call and its copies.
  const identity::EntityKeypair* signer = nullptr;
  std::optional<std::uint64_t> signed_call_id;  // when the signer bound another call id
  bool corrupt_signature = false;
  // proof() signs from this context and the verifier reads the same one. Changing the call id here
  // therefore still gives a matching signature; signed_call_id or signer makes the two sides
  // differ.
  AdmissionContext ctx;
  ClockSample clock;
  bool authority_unchanged = true;
  bool policy_admits = true;
  int header_count = 1;
  std::function<void(Bytes&)> edit_value;
  // The capacity cases below show the first number bounding all live entries, the second those of
  // one caller and the fourth those of one external org. The third takes part in the bound on the
  // external pool.
  AdmissionReplayConfig replay_config{8, 4, 2, 4};
  // Runs on the new guard before the call is verified. The run() that is handed a guard uses
  // neither this nor replay_config.
  std::function<void(AdmissionReplayGuard&)> prefill;

  // Builds the proof with a blank signature first, because the binding is taken from the proof's
  // own credentials and expiry and only then signed.
  OrgCallProof proof() const {
    OrgCallProof p{cert, dispatch, grant, expires_at_ns, {}};
    const CallBinding b = p.binding_for_verify(ctx.provider_org, ctx.provider_node, signed_call_id.value_or(ctx.call_id),
                                               ctx.capability, ctx.request_digest);
    p.signature = b.sign(*signer);
    // One bit is flipped after signing, so the length and the other fields stay intact and only
    // the signature check has something to refuse.
    if (corrupt_signature) p.signature[10] ^= 1;
    return p;
  }
  // Repeats one encoded proof header_count times; a count of 0 gives an empty list, which is the
  // "no header" case.
  std::vector<Bytes> headers() const {
    Bytes value = proof().encode();
    if (edit_value) edit_value(value);
    return std::vector<Bytes>(static_cast<std::size_t>(header_count), value);
  }
};

// Starts 10,000 s after the clock's epoch, so that mono(0) is an ordinary instant with room before
// it.
MonoInstant mono(long s) { return MonoInstant{} + std::chrono::seconds(10'000 + s); }

// Everything here passes. The credential windows run from 1,000 s before kNow to 100,000 s after
// it, the proof ends 10 s after the clock sample, and the certificate has generation 5, which the
// revocation cases set against floors of 5 and 6. Skew is 0, so the boundary cases hold to the
// exact second or nanosecond.
Call granted_call(const Parties& p) {
  Call c;
  const std::uint64_t nb = kNow - 1000, na = kNow + 100'000;
  c.cert = signed_cert(p.caller_org, p.member.entity_id(), nb, na, 5);
  c.dispatch = signed_dispatcher(p.caller_org, p.member.entity_id(), DispatcherScope::only(p.cap), nb, na);
  c.grant = signed_grant(p.provider_org, org_of(p.caller_org), p.cap, kRightCall, nb, na);
  c.expires_at_ns = kNow * kSec + 10 * kSec;
  c.signer = &p.member;
  c.ctx.provider_org = org_of(p.provider_org);
  c.ctx.capability = p.cap;
  c.ctx.request_digest = bytes_of(0xD0);
  c.ctx.call_id = 77;
  c.ctx.skew_secs = 0;
  c.ctx.caller = p.member.entity_id();
  c.ctx.provider_node = p.provider_node.entity_id();
  c.ctx.access = OrgAccess::Granted;
  c.ctx.unary = true;
  c.clock = ClockSample{kNow * kSec, mono(0)};
  return c;
}

// A member of the provider's own org calling with "same_org" access.
Call same_org_call(const Parties& p) {
  // Certificate and dispatcher grant are reissued under the provider org's key. The capability
  // grant has to go as well, since this kind of access refuses a call that carries one.
  Call c = granted_call(p);
  c.cert = signed_cert(p.provider_org, p.member.entity_id(), kNow - 1000, kNow + 100'000, 5);
  c.dispatch = signed_dispatcher(p.provider_org, p.member.entity_id(), DispatcherScope::any(), kNow - 1000,
                                 kNow + 100'000);
  c.grant.reset();
  c.ctx.access = OrgAccess::SameOrg;
  return c;
}

// Verifies the call against the given guard. The two callbacks answer as the case asked, for the
// authority check and the provider's policy. When verified is given, it carries checked
// credentials from one run to the next.
std::expected<AdmittedOrgCall, AdmissionDenied> run(const Call& c, AdmissionReplayGuard& guard,
                                                    VerifiedCredentials* verified = nullptr) {
  const auto headers = c.headers();
  return verify_org_admission(
      c.ctx, headers, guard, c.clock, [&] { return c.authority_unchanged; },
      [&](const OrgCallProof&) { return c.policy_admits; }, verified);
}

// Makes a new guard for each call, so no case meets the entries of another and the same call can
// be admitted in several cases.
std::expected<AdmittedOrgCall, AdmissionDenied> run(const Call& c) {
  auto guard = AdmissionReplayGuard::create(c.replay_config).value();
  if (c.prefill) c.prefill(*guard);
  return run(c, *guard);
}

// Each expected reason shows which check answered, and a row that would also fail a later check
// fixes their order. Replay and CallIdCollision need a guard that has already seen the call, so
// the next test covers them.
TEST(OrgAdmission, EveryRefusalInItsOrder) {
  const Parties p;
  const auto with = [&](Call (*base)(const Parties&), auto change) {
    Call c = base(p);
    change(c);
    return c;
  };
  const auto granted = [&](auto change) { return with(granted_call, change); };
  const auto same_org = [&](auto change) { return with(same_org_call, change); };
  const std::uint64_t nb = kNow - 1000, na = kNow + 100'000;
  const OrgId caller_org = org_of(p.caller_org);
  const auto other_entity = p.stranger.entity_id();
  // Far-future entries of other callers, to fill the guard's bounds.
  const auto fill = [&](std::uint8_t who, const OrgId& org, int count) {
    // Capturing by copy matters for org: it may be a temporary that is gone by the time prefill
    // runs. The parties are held by reference and live until the test ends.
    return [=, &p](AdmissionReplayGuard& g) {
      for (int i = 0; i < count; ++i) {
        // The second byte differs for each entry, which makes each one a separate caller with a
        // single entry. Their deadline, mono(100'000), keeps them live at mono(0), the instant of
        // the call.
        Bytes32 id = bytes_of(who);
        id[1] = static_cast<std::uint8_t>(i);
        g.admit(identity::EntityId(id), org, org_of(p.provider_org), 1, bytes_of(0xEE), mono(100'000), mono(0));
      }
    };
  };

  struct Case {
    const char* name;
    Call call;
    // Without a value the call must be admitted.
    std::optional<D> denied;
  };
  // Padding to 1025 bytes is refused and padding to 1024 is admitted, so bytes after the signature
  // are passed over while the whole header stays within 1024. The index 2 + 156 + 2 + 185 = 345 is
  // the option byte, behind the certificate and the dispatcher grant with their two-byte lengths.
  const Case cases[] = {
      {"granted call", granted_call(p), std::nullopt},
      {"same-org call", same_org_call(p), std::nullopt},
      {"no org access", granted([](Call& c) { c.ctx.access = OrgAccess::None; }), D::NotOrgProtected},
      {"no header", granted([](Call& c) { c.header_count = 0; }), D::MissingHeader},
      {"two headers", granted([](Call& c) { c.header_count = 2; }), D::MultipleHeaders},
      {"1025 bytes", granted([](Call& c) { c.edit_value = [](Bytes& v) { v.resize(1025, 0); }; }), D::MalformedProof},
      {"trailing bytes within 1024", granted([](Call& c) { c.edit_value = [](Bytes& v) { v.resize(1024, 0xAB); }; }),
       std::nullopt},
      {"option byte 2", granted([](Call& c) { c.edit_value = [](Bytes& v) { v[2 + 156 + 2 + 185] = 2; }; }),
       D::MalformedProof},
      {"grant of 317 bytes", granted([](Call& c) {
         // The grant's length is at bytes 346 and 347. As varints 318 is BE 02 and 317 is BD 02,
         // so one byte changes. Erasing the first byte of the grant, at 348, keeps the rest in
         // step with the new length, and the refusal is then about the length itself.
         c.edit_value = [](Bytes& v) {
           const std::size_t at = 2 + 156 + 2 + 185 + 1;
           v[at] = 0xBD;  // varint 317
           v.erase(v.begin() + static_cast<std::ptrdiff_t>(at + 2));
         };
       }),
       D::MalformedProof},
      {"63-byte signature", granted([](Call& c) {
         // The last 65 bytes are the length 64 and the signature. Lowering the length and dropping
         // a byte together leaves a properly framed field that is one byte short.
         c.edit_value = [](Bytes& v) {
           v[v.size() - 65] = 63;
           v.pop_back();
         };
       }),
       D::MalformedProof},
      {"streaming", granted([](Call& c) { c.ctx.unary = false; }), D::StreamingUnsupported},
      {"another peer delivered it", granted([&](Call& c) { c.ctx.caller = other_entity; }), D::MemberBindingMismatch},
      {"dispatcher grant of another org", granted([&](Call& c) {
         c.dispatch = signed_dispatcher(p.other_org, p.member.entity_id(), DispatcherScope::any(), nb, na);
       }),
       D::ActingOrgMismatch},
      {"same org with a grant", same_org([&](Call& c) {
         c.grant = signed_grant(p.provider_org, org_of(p.provider_org), p.cap, kRightCall, nb, na);
       }),
       D::UnexpectedCapabilityGrant},
      {"same org from another org", same_org([&](Call& c) {
         // Both credentials move to caller_org, because changing only one of them would already
         // stop at ActingOrgMismatch.
         c.cert = signed_cert(p.caller_org, p.member.entity_id(), nb, na);
         c.dispatch = signed_dispatcher(p.caller_org, p.member.entity_id(), DispatcherScope::any(), nb, na);
       }),
       D::GranteeMismatch},
      {"granted without a grant", granted([](Call& c) { c.grant.reset(); }), D::MissingCapabilityGrant},
      {"grant of another issuer",
       granted([&](Call& c) { c.grant = signed_grant(p.other_org, caller_org, p.cap, kRightCall, nb, na); }),
       D::ForeignIssuer},
      {"grant for another org", granted([&](Call& c) {
         c.grant = signed_grant(p.provider_org, org_of(p.other_org), p.cap, kRightCall, nb, na);
       }),
       D::GranteeMismatch},
      {"DISCOVER only",
       granted([&](Call& c) { c.grant = signed_grant(p.provider_org, caller_org, p.cap, kRightDiscover, nb, na); }),
       D::InsufficientRights},
      {"grant on another capability", granted([&](Call& c) {
         c.grant = signed_grant(p.provider_org, caller_org, CapabilityAuthorityId::for_service("other"), kRightCall,
                                nb, na);
       }),
       D::CapabilityMismatch},
      {"grant for another node", granted([&](Call& c) {
         // The grant is signed again after the edit, so the target alone decides.
         c.grant->target = GrantTarget::node(other_entity);
         resign(p.provider_org, *c.grant);
       }),
       D::TargetNotCovered},
      {"grant for this node", granted([&](Call& c) {
         // The same edit with the serving node's own id must be admitted, which a signature left
         // from before the edit would prevent.
         c.grant->target = GrantTarget::node(p.provider_node.entity_id());
         resign(p.provider_org, *c.grant);
       }),
       std::nullopt},
      {"dispatcher grant of another member", granted([&](Call& c) {
         // The scope covers any capability, so only the member is wrong. The next row has the
         // right member and the wrong capability, and gets the same reason.
         c.dispatch = signed_dispatcher(p.caller_org, other_entity, DispatcherScope::any(), nb, na);
       }),
       D::DispatcherGrantScope},
      {"dispatcher grant for another capability", granted([&](Call& c) {
         c.dispatch = signed_dispatcher(p.caller_org, p.member.entity_id(),
                                        DispatcherScope::only(CapabilityAuthorityId::for_service("x")), nb, na);
       }),
       D::DispatcherGrantScope},
      {"certificate signature broken", granted([](Call& c) { c.cert.signature[1] ^= 1; }), D::MembershipInvalid},
      {"skew 301 fails at the certificate", granted([](Call& c) { c.ctx.skew_secs = 301; }), D::MembershipInvalid},
      {"skew 300", granted([](Call& c) { c.ctx.skew_secs = 300; }), std::nullopt},
      {"generation below the floor", granted([](Call& c) { c.ctx.revocation = [](auto&, auto&) { return 6u; }; }),
       D::MembershipRevoked},
      {"generation at the floor", granted([](Call& c) { c.ctx.revocation = [](auto&, auto&) { return 5u; }; }),
       std::nullopt},
      {"no floor for the pair",
       granted([](Call& c) { c.ctx.revocation = [](auto&, auto&) { return std::optional<std::uint32_t>(); }; }),
       std::nullopt},
      {"dispatcher grant expired", granted([&](Call& c) {
         // The window ends at kNow itself. With no skew that is already too late: not_after is the
         // first second outside the window.
         c.dispatch = signed_dispatcher(p.caller_org, p.member.entity_id(), DispatcherScope::any(), nb, kNow);
       }),
       D::DispatcherGrantInvalid},
      {"capability grant signature broken", granted([](Call& c) { c.grant->signature[0] ^= 1; }),
       D::CapabilityGrantInvalid},
      {"expiry at the longest lifetime", granted([](Call& c) { c.expires_at_ns = kNow * kSec + 30 * kSec; }),
       std::nullopt},
      {"expiry a nanosecond beyond", granted([](Call& c) { c.expires_at_ns = kNow * kSec + 30 * kSec + 1; }),
       D::ProofExpired},
      {"last nanosecond of the proof", granted([](Call& c) { c.clock.wall_ns = c.expires_at_ns - 1; }), std::nullopt},
      {"proof expired", granted([](Call& c) { c.clock.wall_ns = c.expires_at_ns; }), D::ProofExpired},
      {"skew stretches the lifetime", granted([](Call& c) {
         // The longest lifetime grows by the skew: 30 + 300 = 330 s.
         c.ctx.skew_secs = 300;
         c.expires_at_ns = kNow * kSec + 330 * kSec;
       }),
       std::nullopt},
      {"binding signature broken", granted([](Call& c) { c.corrupt_signature = true; }), D::BindingInvalid},
      {"signed by another key", granted([&](Call& c) { c.signer = &p.stranger; }), D::BindingInvalid},
      {"signed for another call", granted([](Call& c) { c.signed_call_id = 78; }), D::BindingInvalid},
      {"authority moved", granted([](Call& c) { c.authority_unchanged = false; }), D::AuthorityChanged},
      {"replay capacity", same_org([&](Call& c) {
         // Two entries from two different callers fill the total of 2. The calling member holds
         // none, so its own bound of 1 is not what refuses.
         c.replay_config = {2, 1, 1, 1};
         c.prefill = fill(0x90, org_of(p.provider_org), 2);
       }),
       D::ReplayCapacity},
      {"caller capacity", granted([&](Call& c) {
         // The member's call 99 uses up its allowance of 1, while three of the four places in the
         // guard are still free.
         c.replay_config = {4, 1, 0, 4};
         c.prefill = [&](AdmissionReplayGuard& g) {
           g.admit(p.member.entity_id(), caller_org, org_of(p.provider_org), 99, bytes_of(1), mono(100'000), mono(0));
         };
       }),
       D::PerCallerReplayCapacity},
      {"external org capacity", granted([&](Call& c) {
         // Another caller of the same org has taken the org's single place. The member has no
         // entry, so the per-caller bound of 2 is not reached.
         c.replay_config = {4, 2, 0, 1};
         c.prefill = fill(0x91, caller_org, 1);
       }),
       D::PerOrganizationReplayCapacity},
      {"external pool", granted([&](Call& c) {
         // The only entry belongs to other_org, so neither the member nor caller_org holds one.
         // What is full is the room that external orgs share, in keeping with 4 - 3 = 1 place left
         // to them.
         c.replay_config = {4, 2, 3, 1};
         c.prefill = fill(0x92, org_of(p.other_org), 1);
       }),
       D::ExternalPoolReplayCapacity},
      {"policy refuses", granted([](Call& c) { c.policy_admits = false; }), D::ProviderPolicyRejected},
  };
  for (const Case& c : cases) {
    auto r = run(c.call);
    if (!c.denied) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not read
      // from an admitted result.
      EXPECT_TRUE(r.has_value()) << c.name << ": denied " << static_cast<int>(r.error());
    } else {
      // Must end the test on an unexpected admission, because the next line reads error(), which a
      // result holding a value does not have.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.denied) << c.name << ": got " << static_cast<int>(r.error());
    }
  }
}

TEST(OrgAdmission, ReplayEntriesComeOnlyFromVerifiedProofsAndOutliveAPolicyRefusal) {
  const Parties p;
  auto guard = AdmissionReplayGuard::create(AdmissionReplayConfig{}).value();
  Call c = granted_call(p);
  auto admitted = run(c, *guard);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->member, p.member.entity_id());
  EXPECT_EQ(admitted->acting_org, org_of(p.caller_org));
  EXPECT_EQ(admitted->provider_org, org_of(p.provider_org));
  EXPECT_EQ(admitted->capability, p.cap);
  EXPECT_EQ(admitted->to_record().expires_at_ns, c.expires_at_ns);
  // Ed25519 signing is deterministic, so this run produces the same proof byte for byte, and the
  // guard sees a replay and not a collision.
  EXPECT_EQ(run(c, *guard).error(), D::Replay);

  // A broken signature on the same call id is a binding failure, not a collision.
  Call broken = c;
  broken.corrupt_signature = true;
  EXPECT_EQ(run(broken, *guard).error(), D::BindingInvalid);
  Call fresh = c;
  // One nanosecond more makes a validly signed but different proof for call 77.
  fresh.expires_at_ns += 1;
  EXPECT_EQ(run(fresh, *guard).error(), D::CallIdCollision);

  // Refused by policy, the proof still cannot be used again.
  Call refused = c;
  refused.ctx.call_id = 78;
  refused.policy_admits = false;
  EXPECT_EQ(run(refused, *guard).error(), D::ProviderPolicyRejected);
  refused.policy_admits = true;
  EXPECT_EQ(run(refused, *guard).error(), D::Replay);
  // Calls 77 and 78. The broken proof and the colliding one added no entry.
  EXPECT_EQ(guard->live_total(), 2u);

  // The entry of call 77 (expiring 10 s after the sample) lives 300 s longer on the monotonic
  // clock: a new proof for the call collides until then.
  Call later = c;
  // Both clocks advance together: the wall clock so that the new expiry is within its lifetime,
  // the monotonic one because the entry's end is measured on it. That end is 10 + 300 = 310 s, so
  // 309 still collides and 310 no longer does.
  later.clock = ClockSample{(kNow + 309) * kSec, mono(309)};
  later.expires_at_ns = later.clock.wall_ns + 10 * kSec;
  EXPECT_EQ(run(later, *guard).error(), D::CallIdCollision);
  later.clock = ClockSample{(kNow + 310) * kSec, mono(310)};
  EXPECT_TRUE(run(later, *guard).has_value());
}

TEST(OrgAdmission, RememberedCredentialsGiveTheSameAnswers) {
  const Parties p;
  auto guard = AdmissionReplayGuard::create(AdmissionReplayConfig{}).value();
  VerifiedCredentials verified;
  Call c = granted_call(p);
  ASSERT_TRUE(run(c, *guard, &verified).has_value());
  // A new call id keeps the guard from answering Replay, so the second admission can draw on what
  // the first left in verified.
  c.ctx.call_id++;
  ASSERT_TRUE(run(c, *guard, &verified).has_value());
  // A remembered certificate still meets the clock and the floors; a changed one is verified.
  Call late = c;
  late.ctx.call_id++;
  // Exactly the certificate's not_after. The proof's expiry moves to one second beyond it, so that
  // ProofExpired cannot be the reason.
  late.clock.wall_ns = (kNow + 100'000) * kSec;
  late.expires_at_ns = late.clock.wall_ns + kSec;
  EXPECT_EQ(run(late, *guard, &verified).error(), D::MembershipInvalid);
  Call revoked = c;
  revoked.ctx.call_id++;
  revoked.ctx.revocation = [](auto&, auto&) { return 9u; };
  EXPECT_EQ(run(revoked, *guard, &verified).error(), D::MembershipRevoked);
  Call forged = c;
  forged.ctx.call_id++;
  // The serial changes without a new signature, so the certificate must not be taken for the
  // remembered one on the strength of its org and member.
  forged.cert.serial++;
  EXPECT_EQ(run(forged, *guard, &verified).error(), D::MembershipInvalid);
}

TEST(OrgAdmission, TheCallerSidesProofIsAdmitted) {
  // The proof as the RPC layer's caller side signs it (at the real clock), verified as the
  // serving node does.
  const Parties p;
  Call c = granted_call(p);
  // The signing function is given no time, so the credentials have to be valid at the real present
  // and not at kNow.
  const std::uint64_t now = current_timestamp();
  c.cert = signed_cert(p.caller_org, p.member.entity_id(), now - 100, now + 1000, 5);
  c.dispatch = signed_dispatcher(p.caller_org, p.member.entity_id(), DispatcherScope::only(p.cap), now - 100, now + 1000);
  c.grant = signed_grant(p.provider_org, org_of(p.caller_org), p.cap, kRightCall, now - 100, now + 1000);
  rpc::OrgCallAdmission a;
  a.membership = c.cert.to_bytes();
  a.dispatcher = c.dispatch.to_bytes();
  a.grant = c.grant->to_bytes();
  a.acting_org = org_of(p.caller_org).bytes();
  a.provider_org = org_of(p.provider_org).bytes();
  a.provider_entity_id = p.provider_node.entity_id().bytes();
  // The rpc functions must arrive at the same id as CapabilityAuthorityId::for_service("echo")
  // does for p.cap, or the two sides would bind different capabilities.
  a.intent_capability = rpc::capability_authority_id(rpc::service_tag("echo"));
  a.ttl_secs = 10;
  a.signer = std::make_shared<identity::EntityKeypair>(key_of(0x04));
  rpc::RpcRequestPayload request;
  request.service = "echo";
  // Signer and verifier both get the context's digest, so hashing of the request plays no part in
  // this test.
  const auto digest = [&](const rpc::RpcRequestPayload&) { return c.ctx.request_digest; };
  auto header = rpc::sign_admission_proof(a, c.ctx.call_id, request, digest);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->name, "vyx-org-admission");
  const auto proof = OrgCallProof::decode(header->value);
  ASSERT_TRUE(proof.has_value());
  // Decoding passes over bytes behind the signature, so only this comparison shows that the
  // signing side adds none.
  EXPECT_EQ(proof->encode(), header->value);

  auto guard = AdmissionReplayGuard::create(AdmissionReplayConfig{}).value();
  const std::vector<Bytes> headers{header->value};
  // Takes a new clock sample each time but keeps the header and the guard, which makes the second
  // call a replay.
  const auto admit = [&] {
    return verify_org_admission(c.ctx, headers, *guard, ClockSample::now(), [] { return true; },
                                [](const OrgCallProof&) { return true; });
  };
  auto admitted = admit();
  ASSERT_TRUE(admitted.has_value()) << static_cast<int>(admitted.error());
  EXPECT_EQ(admitted->member, p.member.entity_id());
  EXPECT_EQ(admitted->to_record().caller_entity, p.member.entity_id().bytes());
  EXPECT_EQ(admit().error(), D::Replay);
  // Signed for another provider node, it does not bind here.
  a.provider_entity_id = p.stranger.entity_id().bytes();
  // Signed for the next call id, and the context then moves on to the same id. The guard has no
  // entry for it, and the provider node is the only thing that differs.
  header = rpc::sign_admission_proof(a, c.ctx.call_id + 1, request, digest);
  c.ctx.call_id++;
  const std::vector<Bytes> other{header->value};
  EXPECT_EQ(verify_org_admission(c.ctx, other, *guard, ClockSample::now(), [] { return true; },
                                 [](const OrgCallProof&) { return true; })
                .error(),
            D::BindingInvalid);
}

TEST(OrgAdmission, BindingBytesMatchIndependentTools) {
  const Parties p;
  const Call c = granted_call(p);
  const OrgCallProof proof = c.proof();
  const CallBinding b =
      proof.binding_for_verify(c.ctx.provider_org, c.ctx.provider_node, c.ctx.call_id, c.ctx.capability,
                               c.ctx.request_digest);
  EXPECT_EQ(core::to_hex(b.membership_hash), test::b3sum_hash(c.cert.to_bytes()));
  EXPECT_EQ(core::to_hex(b.grant_hash), test::b3sum_hash(c.grant->to_bytes()));

  // The transcript, packed by python from the parts in their order.
  const std::string transcript = test::run_python(
      "import struct\n"
      "h = bytes.fromhex\n"
      "t = h('" + org_of(p.caller_org).to_hex() + "') + h('" + p.member.entity_id().to_hex() + "') + h('" +
      org_of(p.provider_org).to_hex() + "') + h('" + p.provider_node.entity_id().to_hex() + "')\n"
      "t += struct.pack('<Q', 77) + h('" + p.cap.to_hex() + "') + struct.pack('<Q', " +
      std::to_string(c.expires_at_ns) + ")\n"
      "t += h('" + core::to_hex(b.membership_hash) + "') + h('" + core::to_hex(b.dispatcher_hash) + "') + h('" +
      core::to_hex(b.grant_hash) + "') + b'\\xd0' * 32\n"
      "print(len(t), t.hex())\n");
  const auto t = b.transcript();
  // Four ids of 32 bytes make 128, the call id 8, the capability 32, the expiry 8, and three
  // hashes with the request digest another 128: 304 in all. The integers are little-endian, so
  // call id 77 starts with the byte 4D.
  EXPECT_EQ(transcript, "304 " + core::to_hex(t));
  EXPECT_EQ(core::to_hex(b.transcript_hash()), test::b3sum_derive_key("vyx-org-call-v1", t));
  // The signature is over the hash of the transcript, not over the transcript itself.
  EXPECT_TRUE(test::py_ed25519_verify(p.member.entity_id().view(), b.transcript_hash(), proof.signature));

  // The header layout: the byte-string prefixes of the three credentials and the signature.
  const Bytes v = proof.encode();
  // Lengths are varints with the low seven bits first: 156 is 9C 01, 185 is B9 01 and 318 is BE
  // 02. The second length is at 2 + 156 = 158, the option byte at 160 + 185 = 345 and the grant's
  // length at 346. The malformed-header cases above count on these offsets.
  EXPECT_EQ(v[0], 0x9C);
  EXPECT_EQ(v[1], 0x01);
  EXPECT_EQ(v[158], 0xB9);
  EXPECT_EQ(v[159], 0x01);
  EXPECT_EQ(v[345], 1);
  EXPECT_EQ(v[346], 0xBE);
  EXPECT_EQ(v[347], 0x02);
  EXPECT_EQ(v[v.size() - 65], 0x40);
}

TEST(OrgAdmission, ReasonsHaveTheirFixedNumbersAndCoarseAnswers) {
  using C = CoarseAdmissionReason;
  // A row's position is the number its reason must have, so the rows follow the order of the enum.
  // Inserting or moving a reason shifts the numbers behind it and fails here.
  const std::pair<D, C> table[] = {
      {D::NotOrgProtected, C::Denied}, {D::MissingHeader, C::Denied}, {D::MultipleHeaders, C::Denied},
      {D::MalformedProof, C::Denied}, {D::StreamingUnsupported, C::NotSupported},
      {D::MemberBindingMismatch, C::Denied}, {D::ActingOrgMismatch, C::Denied},
      {D::UnexpectedCapabilityGrant, C::Denied}, {D::MissingCapabilityGrant, C::Denied},
      {D::ForeignIssuer, C::Denied}, {D::GranteeMismatch, C::Denied}, {D::InsufficientRights, C::Denied},
      {D::CapabilityMismatch, C::Denied}, {D::TargetNotCovered, C::Denied}, {D::DispatcherGrantScope, C::Denied},
      {D::DispatcherGrantInvalid, C::Denied}, {D::MembershipInvalid, C::Denied}, {D::MembershipRevoked, C::Denied},
      {D::CapabilityGrantInvalid, C::Denied}, {D::ProofExpired, C::Denied}, {D::BindingInvalid, C::Denied},
      {D::ProviderAuthorityUnavailable, C::Unavailable}, {D::AuthorityChanged, C::Unavailable},
      {D::Replay, C::Denied}, {D::CallIdCollision, C::Denied}, {D::ReplayCapacity, C::Unavailable},
      {D::PerCallerReplayCapacity, C::Unavailable}, {D::PerOrganizationReplayCapacity, C::Unavailable},
      {D::ExternalPoolReplayCapacity, C::Unavailable}, {D::ProviderPolicyRejected, C::Denied},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
    EXPECT_EQ(rpc::coarse_reason(table[i].first), table[i].second) << i;
  }
}

TEST(AdmissionClock, DeadlinesFollowTheWallClockAndSaturate) {
  // Wall second 1000 is paired with mono(0). Second 1005 is 5 s ahead; 999 is past and gives the
  // sample's own instant, not an earlier one; UINT64_MAX is beyond the range and gives the maximum
  // where plain arithmetic would overflow.
  const ClockSample s{1000 * kSec, mono(0)};
  EXPECT_EQ(s.monotonic_deadline_for(1005 * kSec), mono(5));
  EXPECT_EQ(s.monotonic_deadline_for(999 * kSec), mono(0));
  EXPECT_EQ(s.monotonic_deadline_for(UINT64_MAX), MonoInstant::max());
  const ClockSample n = ClockSample::now();
  // The bound is second 1,700,000,000 in nanoseconds. It is loose, but a wall time counted in
  // seconds or milliseconds would fall far below it.
  EXPECT_GT(n.wall_ns, kNow * kSec - 100'000'000 * kSec);
}

}  // namespace
}  // namespace vyx::mesh::org::admission_test
