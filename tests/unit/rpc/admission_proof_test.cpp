/*
 * Checks how an organisation's admission proof for an RPC call is signed into a request header.
 * One test feeds in bad intents, lifetimes and header sizes and compares the full error text. The
 * other decodes a good header byte by byte, rebuilds the signed transcript from the same inputs
 * and verifies the signature against it. Both draw their input from one helper that builds a valid
 * admission and one that supplies a predictable request digest.
 */
#include <gtest/gtest.h>

#include "core/codec.h"
#include "crypto/blake3.h"
#include "mesh/rpc/admission_proof.h"
#include "mesh/rpc/frame.h"
#include "rpc_test_util.h"

namespace vyx::mesh::rpc {
namespace {

using namespace testing;

// Depends on the service name alone, so a test can recompute the digest that went into the
// signature.
crypto::Digest256 fixed_digest(const RpcRequestPayload& r) { return crypto::blake3(as_bytes(r.service)); }

// Each field gets its own fill byte, so swapping two of them would change the transcript. The
// signer is a fresh key per call, so signatures can only be compared within one admission.
OrgCallAdmission admission(std::string_view service, std::uint64_t ttl = 10) {
  OrgCallAdmission a;
  a.membership.fill(1);
  a.dispatcher.fill(2);
  a.acting_org.fill(3);
  a.provider_org.fill(4);
  a.provider_entity_id.fill(5);
  a.intent_capability = capability_authority_id(service_tag(service));
  a.ttl_secs = ttl;
  a.signer = std::make_shared<identity::EntityKeypair>(identity::EntityKeypair::generate());
  return a;
}

TEST(AdmissionProof, RefusalsNameTheirCause) {
  const RpcRequestPayload req = request();  // service "echo"
  struct Case {
    const char* name;
    OrgCallAdmission a;
    std::string error;
  };
  RpcRequestPayload too_big = request();
  too_big.headers = {{"h", Bytes(5000, 0)}};
  const std::vector<Case> cases = {
      {"intent for another service", admission("echp"), "codec (Encode): org admission: intent capability does not match the invoked service `echo`"},
      {"ttl 0", admission("echo", 0), "codec (Encode): org admission: proof TTL 0s out of range (1..=30)"},
      {"ttl 31", admission("echo", 31), "codec (Encode): org admission: proof TTL 31s out of range (1..=30)"},
  };
  for (const Case& c : cases) {
    auto r = sign_admission_proof(c.a, 7, req, fixed_digest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(message(r.error()), c.error) << c.name;
  }
  // Both ends of the lifetime range are accepted.
  EXPECT_TRUE(sign_admission_proof(admission("echo", 1), 7, req, fixed_digest));
  EXPECT_TRUE(sign_admission_proof(admission("echo", 30), 7, req, fixed_digest));
  // The digest callback passed here cannot fail, so this refusal comes from the size limits that
  // signing itself applies to the request.
  auto bounds = sign_admission_proof(admission("echo"), 7, too_big, fixed_digest);
  EXPECT_EQ(message(bounds.error()),
            "codec (Encode): org admission: request digest failed: length 5000 exceeds limit 4096 for header value");
}

TEST(AdmissionProof, EncodesTheProofAndSignsTheBinding) {
  OrgCallAdmission a = admission("echo");
  const RpcRequestPayload req = request();
  auto h = sign_admission_proof(a, 7, req, fixed_digest).value();
  EXPECT_EQ(h.name, "vyx-org-admission");
  // membership (varint 156 = 9c 01), dispatcher (b9 01), grant absent (00), expiry, signature (40).
  ASSERT_GT(h.value.size(), 2u + 156 + 2 + 185 + 1);
  // Varints carry the low seven bits first: 0x1C + (1 << 7) = 28 + 128 = 156.
  EXPECT_EQ(h.value[0], 0x9C);
  EXPECT_EQ(h.value[1], 0x01);
  EXPECT_EQ(h.value[2 + 156], 0xB9);
  EXPECT_EQ(h.value[2 + 156 + 2 + 185], 0x00);
  core::Reader rd(h.value);
  (void)rd.read_bytes();
  (void)rd.read_bytes();
  (void)rd.read_option_tag();
  // The expiry is set during signing, so the test has to take it from the header. The three reads
  // before it skip the earlier fields and must keep their order.
  const std::uint64_t expires = rd.read_u64().value();
  auto sig = rd.read_bytes().value();
  // The copy below writes as many bytes as were read, so the length is checked first.
  ASSERT_EQ(sig.size(), 64u);
  // Membership and dispatcher enter as hashes, and the absent grant as a zero digest.
  const auto transcript = call_binding_transcript(a.acting_org, a.signer->entity_id(), a.provider_org,
                                                  a.provider_entity_id, 7, a.intent_capability, expires,
                                                  crypto::blake3(a.membership), crypto::blake3(a.dispatcher),
                                                  crypto::Digest256{}, fixed_digest(req));
  identity::Signature s{};
  std::copy(sig.begin(), sig.end(), s.begin());
  // What is signed is a hash of the transcript derived under a context string, not the transcript
  // itself.
  EXPECT_EQ(a.signer->entity_id().verify(crypto::blake3_derive_key("vyx-org-call-v1", transcript), s),
            identity::VerifyOutcome::Valid);
  // Another call id, another signature.
  auto other = sign_admission_proof(a, 8, req, fixed_digest).value();
  // The signature is the last field, so the final 64 bytes are enough to compare.
  EXPECT_NE(Bytes(other.value.end() - 64, other.value.end()), Bytes(h.value.end() - 64, h.value.end()));
}

}  // namespace
}  // namespace vyx::mesh::rpc
