/*
 * Converts invites, join requests, renewal requests and outcomes to bytes and back, and builds the
 * separate byte strings that devices sign. Each message is a four-byte magic followed by
 * fixed-size fields and length-prefixed ones, with integers in little-endian order. Writer lays
 * the fields down and Reader walks them in the same order, so a to_bytes and its from_bytes have
 * to change together. Parsing checks only the form; signatures and the admitted chain are checked
 * by separate methods that the receiver calls afterwards. Creating and verifying a request go
 * through the same challenge function, which keeps both sides signing identical bytes.
 */
#include "sdk/enrollment/records.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "core/hex.h"
#include "core/utf8.h"
#include "crypto/blake3.h"
#include "mesh/identity/token_chain.h"

namespace vyx::sdk {

using mesh::identity::EntityId;
using mesh::identity::TokenError;

namespace {

// Each magic is exactly four characters, the length has_magic compares and the parsers skip.
constexpr std::string_view kInviteMagic = "VMI1";
constexpr std::string_view kJoinMagic = "VMJ1";
constexpr std::string_view kOutcomeMagic = "VMO1";
constexpr std::string_view kRenewalMagic = "VMR1";
constexpr std::string_view kInvitePrefix = "vyx-invite:";
// Each context string opens the bytes that are signed or hashed, so a signature made for a join
// cannot pass as one for a renewal. Changing one invalidates the signatures or fingerprints
// already made with it.
constexpr std::string_view kJoinContext = "vyx-mesh enrollment join-request v1";
constexpr std::string_view kRenewalContext = "vyx-mesh enrollment renewal-request v1";
constexpr std::string_view kFingerprintContext = "vyx-mesh root-fingerprint v1";

// Appends fields to one growing buffer; the methods return the writer so that calls chain in wire
// order. take() moves the buffer out and belongs at the end of the chain.
class Writer {
 public:
  // Writes no length, so it suits only fields whose size the reader already knows, such as ids,
  // nonces and signatures.
  Writer& raw(ByteView b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Writer& raw(std::string_view s) { return raw(as_bytes(s)); }
  Writer& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& u16(std::uint16_t v) { return le(v, 2); }
  Writer& u32(std::uint32_t v) { return le(v, 4); }
  Writer& u64(std::uint64_t v) { return le(v, 8); }
  // A 32-bit length, then the bytes.
  Writer& sized(ByteView b) { return u32(static_cast<std::uint32_t>(b.size())).raw(b); }
  Writer& sized(std::string_view s) { return sized(as_bytes(s)); }
  Bytes take() { return std::move(out_); }

 private:
  // Lowest byte first, whatever the host's byte order: u16(0x0102) appends 02 and then 01.
  Writer& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes out_;
};

// Reads fixed fields front to back; every take tests the length first.
class Reader {
 public:
  // Holds a view, not a copy, so the message bytes must outlive the reader and any view it
  // returns.
  explicit Reader(ByteView b) : b_(b) {}
  std::size_t left() const noexcept { return b_.size() - at_; }
  std::optional<ByteView> take(std::size_t n) {
    // Comparing with what is left, rather than adding n to the position, cannot overflow. A failed
    // take leaves the position where it was.
    if (left() < n) return std::nullopt;
    ByteView v = b_.subspan(at_, n);
    at_ += n;
    return v;
  }
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> fixed() {
    auto v = take(N);
    if (!v) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), v->data(), N);
    return out;
  }
  // n must be at most 8, or the shift would exceed the width of the result. The bytes 05 00 00 00
  // read as 5.
  std::optional<std::uint64_t> le(std::size_t n) {
    auto v = take(n);
    if (!v) return std::nullopt;
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{(*v)[i]} << (8 * i);
    return out;
  }
  // A 32-bit length and that many bytes; nothing when either runs past the end.
  std::optional<ByteView> sized() {
    // The length comes from the sender, but take() tests it against the bytes present before
    // anything is allocated, so a claim of 0xFFFFFFFF in a short message simply fails. The four
    // length bytes are consumed by then, which is why callers stop at the first failure.
    auto n = le(4);
    if (!n) return std::nullopt;
    return take(static_cast<std::size_t>(*n));
  }
  // The same, the bytes valid UTF-8.
  std::optional<std::string> text() {
    auto v = sized();
    if (!v) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(v->data()), v->size());
    if (!core::is_valid_utf8(s)) return std::nullopt;
    return s;
  }

 private:
  ByteView b_;
  std::size_t at_ = 0;
};

// Reads four bytes without a length test; every caller first refuses input shorter than that.
bool has_magic(ByteView b, std::string_view magic) {
  return std::memcmp(b.data(), magic.data(), 4) == 0;
}

std::optional<EntityId> read_id(Reader& r) {
  auto b = r.fixed<32>();
  if (!b) return std::nullopt;
  return EntityId(*b);
}

constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Anything outside the URL alphabet gives -1, including '=', '+' and '/', so padded or standard
// base64 is refused.
int base64url_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Repeats until a whole pass removes nothing, because the list is tried in a fixed order: for a
// space followed by a newline, the first pass tests the newline too early and removes only the
// space, and the second removes the newline.
std::string_view trim_white_space(std::string_view s) {
  for (bool more = true; more;) {
    more = false;
    for (auto w : kWhiteSpace) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        more = true;
      }
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        more = true;
      }
    }
  }
  return s;
}

EnrollmentError bad_invite(std::string detail) { return EnrollmentError::of(EnrollmentErrc::MalformedInvite, std::move(detail)); }
EnrollmentError bad_request(std::string detail) { return EnrollmentError::of(EnrollmentErrc::MalformedRequest, std::move(detail)); }
JoinError bad_outcome(std::string detail) { return JoinError{JoinErrc::MalformedOutcome, 0, std::move(detail)}; }

// Every signing failure is reported as ReadOnly, the case of an identity that holds no secret key.
std::expected<mesh::identity::Signature, EnrollmentError> sign_with(const Identity& signer, ByteView challenge) {
  auto sig = signer.keypair()->try_sign(challenge);
  if (!sig) return std::unexpected(EnrollmentError::of_token(TokenError::ReadOnly));
  return *sig;
}

}  // namespace

// Only the two malformed cases show `detail`, and only Token reads `token`; the other texts are
// fixed.
std::string EnrollmentError::message() const {
  switch (code) {
    case EnrollmentErrc::MalformedInvite: return "malformed invite token: " + detail;
    case EnrollmentErrc::MalformedRequest: return "malformed join request: " + detail;
    case EnrollmentErrc::BadSignature: return "join request signature invalid: the device does not hold the presented key";
    case EnrollmentErrc::InviteExpired: return "invite has expired";
    case EnrollmentErrc::WrongNonce: return "join request presents the wrong invite nonce";
    case EnrollmentErrc::WrongRoot: return "invite/request targets a different mesh root";
    case EnrollmentErrc::InviteAlreadyUsed: return "invite already used (single-use)";
    case EnrollmentErrc::LedgerSaturated: return "invite ledger saturated; retry after outstanding invites expire";
    case EnrollmentErrc::NotRenewable: return "the presented grant is not renewable (revoked, expired, or wrong mesh)";
    case EnrollmentErrc::StaleRenewal: return "renewal request is stale or future-dated; retry with a fresh request";
    case EnrollmentErrc::Token: return mesh::identity::message(token);
  }
  return detail;
}

// Several causes share a number: a bad signature, a wrong nonce, a wrong root and a stale renewal
// are all 4, and the text sent alongside separates them. Codes 2 and 7 do not appear here because
// OperatorError assigns them.
std::uint16_t EnrollmentError::reject_code() const noexcept {
  switch (code) {
    case EnrollmentErrc::MalformedInvite:
    case EnrollmentErrc::MalformedRequest: return 1;
    case EnrollmentErrc::InviteExpired: return 3;
    case EnrollmentErrc::BadSignature:
    case EnrollmentErrc::WrongNonce:
    case EnrollmentErrc::WrongRoot:
    case EnrollmentErrc::StaleRenewal: return 4;
    case EnrollmentErrc::InviteAlreadyUsed: return 5;
    case EnrollmentErrc::LedgerSaturated:
    case EnrollmentErrc::Token: return 6;
    case EnrollmentErrc::NotRenewable: return 8;
  }
  return 6;
}

// For Rejected, the code and detail are the ones the operator sent; the other cases describe what
// this side found wrong with the reply.
std::string JoinError::message() const {
  switch (code) {
    case JoinErrc::Rejected: return fmt::format("enrollment rejected (code {}): {}", reject_code, detail);
    case JoinErrc::MalformedChain: return "the admitted delegation is malformed: " + mesh::identity::message(token);
    case JoinErrc::UntrustedChain: return "the admitted delegation does not anchor at the invited mesh root / this device";
    case JoinErrc::MalformedOutcome: return "malformed join outcome: " + detail;
  }
  return detail;
}

// ---- invites

Bytes InviteToken::to_bytes() const {
  // The fields before the rendezvous text take 64 bytes: 4 magic, 32 root, 16 nonce, 8 expiry and
  // 4 length. A 10-byte rendezvous gives 74.
  return Writer().raw(kInviteMagic).raw(root.view()).raw(nonce).u64(expires_at).sized(rendezvous).take();
}

// An expired invite still parses; expiry is for the caller to judge. Each field has its own error
// detail, so the text shows where reading stopped.
std::expected<InviteToken, EnrollmentError> InviteToken::from_bytes(ByteView bytes) {
  if (bytes.size() < 4) return std::unexpected(bad_invite("truncated"));
  if (!has_magic(bytes, kInviteMagic)) return std::unexpected(bad_invite("bad magic or version"));
  Reader r(bytes.subspan(4));
  InviteToken t;
  auto root = read_id(r);
  if (!root) return std::unexpected(bad_invite("truncated root"));
  t.root = *root;
  auto nonce = r.fixed<16>();
  if (!nonce) return std::unexpected(bad_invite("truncated nonce"));
  t.nonce = *nonce;
  auto expiry = r.le(8);
  if (!expiry) return std::unexpected(bad_invite("truncated expiry"));
  t.expires_at = *expiry;
  auto rendezvous = r.text();
  if (!rendezvous) return std::unexpected(bad_invite("bad rendezvous"));
  t.rendezvous = std::move(*rendezvous);
  // Leftover bytes are refused, so extra data cannot ride along unnoticed behind a valid invite.
  if (r.left() != 0) return std::unexpected(bad_invite("trailing bytes"));
  return t;
}

std::string InviteToken::encode() const { return std::string(kInvitePrefix) + enrollment::base64url_encode(to_bytes()); }

std::expected<InviteToken, EnrollmentError> InviteToken::decode(std::string_view text) {
  // Trimming lets a pasted invite carry surrounding blanks or a newline. White space inside the
  // encoded part is still refused as invalid base64.
  text = trim_white_space(text);
  if (!text.starts_with(kInvitePrefix)) return std::unexpected(bad_invite("missing vyx-invite: prefix"));
  auto bytes = enrollment::base64url_decode(text.substr(kInvitePrefix.size()));
  if (!bytes) return std::unexpected(bad_invite("invalid base64"));
  return from_bytes(*bytes);
}

// ---- join requests

std::expected<JoinRequest, EnrollmentError> JoinRequest::create(const Identity& device, std::string name,
                                                                std::vector<std::string> tags, const InviteToken& invite) {
  // The nonce and root are taken from the invite, which ties the request to that one invitation
  // and that mesh.
  JoinRequest req;
  req.device = device.keypair()->entity_id();
  req.nonce = invite.nonce;
  req.root = invite.root;
  req.name = std::move(name);
  req.tags = std::move(tags);
  // The signature covers every other field, so all of them must be set before this line and left
  // unchanged afterwards.
  auto sig = sign_with(device, enrollment::join_challenge(req.device, req.name, req.tags, req.nonce, req.root));
  if (!sig) return std::unexpected(std::move(sig.error()));
  req.signature = *sig;
  return req;
}

Bytes JoinRequest::to_bytes() const {
  Writer w;
  // The signature precedes the variable part, so the name's length always starts at byte 148: 4 +
  // 32 + 16 + 32 + 64. parse order in from_bytes depends on this.
  w.raw(kJoinMagic).raw(device.view()).raw(nonce).raw(root.view()).raw(signature).sized(name);
  w.u32(static_cast<std::uint32_t>(tags.size()));
  for (const auto& tag : tags) w.sized(tag);
  return w.take();
}

std::expected<JoinRequest, EnrollmentError> JoinRequest::from_bytes(ByteView bytes) {
  if (bytes.size() < 4) return std::unexpected(bad_request("truncated"));
  if (!has_magic(bytes, kJoinMagic)) return std::unexpected(bad_request("bad magic or version"));
  Reader r(bytes.subspan(4));
  JoinRequest req;
  auto device = read_id(r);
  if (!device) return std::unexpected(bad_request("truncated device"));
  req.device = *device;
  auto nonce = r.fixed<16>();
  if (!nonce) return std::unexpected(bad_request("truncated nonce"));
  req.nonce = *nonce;
  auto root = read_id(r);
  if (!root) return std::unexpected(bad_request("truncated root"));
  req.root = *root;
  auto sig = r.fixed<64>();
  if (!sig) return std::unexpected(bad_request("truncated signature"));
  req.signature = *sig;
  auto name = r.text();
  if (!name) return std::unexpected(bad_request("bad name"));
  req.name = std::move(*name);
  auto count = r.le(4);
  if (!count) return std::unexpected(bad_request("truncated tag count"));
  // The count is the sender's claim, so it is bounded before the reserve; otherwise a few bytes
  // could ask for room for billions of strings.
  if (*count > kMaxJoinTags) return std::unexpected(bad_request("too many tags"));
  req.tags.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto tag = r.text();
    if (!tag) return std::unexpected(bad_request("bad tag"));
    req.tags.push_back(std::move(*tag));
  }
  if (r.left() != 0) return std::unexpected(bad_request("trailing bytes"));
  return req;
}

// Rebuilds the challenge from the parsed fields, so a change to any of them after signing fails.
// Success shows that the sender holds the key for `device`, not that the invite exists; approve_at
// looks that up separately.
std::expected<void, EnrollmentError> JoinRequest::verify_self_signature() const {
  const Bytes challenge = enrollment::join_challenge(device, name, tags, nonce, root);
  if (device.verify(challenge, signature) != mesh::identity::VerifyOutcome::Valid) {
    return std::unexpected(EnrollmentError::of(EnrollmentErrc::BadSignature));
  }
  return {};
}

// ---- renewal requests

std::expected<RenewalRequest, EnrollmentError> RenewalRequest::create(const Identity& device, const DelegationChain& grant,
                                                                      std::uint64_t issued_at) {
  RenewalRequest req;
  req.device = device.keypair()->entity_id();
  req.root = grant.root();
  req.issued_at = issued_at;
  // The chain is serialized once and kept as bytes, so what is signed is exactly what is sent.
  req.chain = grant.chain().to_bytes();
  auto sig = sign_with(device, enrollment::renewal_challenge(req.device, req.chain, req.root, req.issued_at));
  if (!sig) return std::unexpected(std::move(sig.error()));
  req.signature = *sig;
  return req;
}

Bytes RenewalRequest::to_bytes() const {
  // The fixed part is 140 bytes (4 + 32 + 32 + 8 + 64), followed by the chain's length and bytes.
  return Writer().raw(kRenewalMagic).raw(device.view()).raw(root.view()).u64(issued_at).raw(signature).sized(chain).take();
}

std::expected<RenewalRequest, EnrollmentError> RenewalRequest::from_bytes(ByteView bytes) {
  if (bytes.size() < 4) return std::unexpected(bad_request("truncated"));
  if (!has_magic(bytes, kRenewalMagic)) return std::unexpected(bad_request("bad magic or version"));
  Reader r(bytes.subspan(4));
  RenewalRequest req;
  auto device = read_id(r);
  if (!device) return std::unexpected(bad_request("truncated device"));
  req.device = *device;
  auto root = read_id(r);
  if (!root) return std::unexpected(bad_request("truncated root"));
  req.root = *root;
  auto issued = r.le(8);
  if (!issued) return std::unexpected(bad_request("truncated issued_at"));
  req.issued_at = *issued;
  auto sig = r.fixed<64>();
  if (!sig) return std::unexpected(bad_request("truncated signature"));
  req.signature = *sig;
  auto chain = r.sized();
  if (!chain) return std::unexpected(bad_request("bad chain"));
  // The chain is copied but not parsed, so a malformed one passes here and has to be caught by
  // whoever decodes it.
  req.chain.assign(chain->begin(), chain->end());
  if (r.left() != 0) return std::unexpected(bad_request("trailing bytes"));
  return req;
}

// Covers only possession of the device key. Neither the age of issued_at nor the chain itself is
// examined.
bool RenewalRequest::verify_self_signature() const {
  return device.verify(enrollment::renewal_challenge(device, chain, root, issued_at), signature) ==
         mesh::identity::VerifyOutcome::Valid;
}

// ---- outcomes

Bytes JoinOutcome::to_bytes() const {
  // After the magic, one tag byte selects the body: 0 is followed by the sized chain, 1 by a
  // 16-bit code and the sized message. A rejection with code 5 and the text "no" takes 4 + 1 + 2 +
  // 4 + 2 = 13 bytes.
  Writer w;
  w.raw(kOutcomeMagic);
  if (const auto* a = std::get_if<JoinAdmitted>(&value)) {
    w.u8(0).sized(a->chain);
  } else {
    const auto& r = std::get<JoinRejected>(value);
    w.u8(1).u16(r.code).sized(r.message);
  }
  return w.take();
}

std::expected<JoinOutcome, JoinError> JoinOutcome::from_bytes(ByteView bytes) {
  if (bytes.size() < 4) return std::unexpected(bad_outcome("truncated"));
  if (!has_magic(bytes, kOutcomeMagic)) return std::unexpected(bad_outcome("bad magic or version"));
  // Tested separately because the tag at index 4 is read directly, outside the reader, which
  // starts just after it.
  if (bytes.size() == 4) return std::unexpected(bad_outcome("truncated tag"));
  Reader r(bytes.subspan(5));
  switch (bytes[4]) {
    case 0: {
      auto chain = r.sized();
      if (!chain) return std::unexpected(bad_outcome("bad chain"));
      if (r.left() != 0) return std::unexpected(bad_outcome("trailing bytes"));
      return JoinOutcome{JoinAdmitted{Bytes(chain->begin(), chain->end())}};
    }
    case 1: {
      auto code = r.le(2);
      if (!code) return std::unexpected(bad_outcome("truncated code"));
      auto message = r.text();
      if (!message) return std::unexpected(bad_outcome("bad message"));
      if (r.left() != 0) return std::unexpected(bad_outcome("trailing bytes"));
      // The cast loses nothing, since the code was read from two bytes.
      return rejected(static_cast<std::uint16_t>(*code), std::move(*message));
    }
    default: return std::unexpected(bad_outcome("unknown outcome tag"));
  }
}

// The two ids come from the caller, not from the reply, so a well-formed chain that starts at
// another root or ends at another device is refused as UntrustedChain.
std::expected<DelegationChain, JoinError> JoinOutcome::into_chain(const EntityId& device, const EntityId& invited_root,
                                                                  mesh::identity::UnixSecondsFn now) const {
  if (const auto* r = std::get_if<JoinRejected>(&value)) return std::unexpected(JoinError{JoinErrc::Rejected, r->code, r->message});
  auto chain = mesh::identity::TokenChain::from_bytes(std::get<JoinAdmitted>(value).chain);
  if (!chain) return std::unexpected(JoinError{JoinErrc::MalformedChain, 0, {}, chain.error()});
  // A chain with no tokens has neither a root nor a leaf to compare, so it is turned away before a
  // DelegationChain is built on it.
  if (chain->tokens().empty()) return std::unexpected(JoinError{JoinErrc::UntrustedChain});
  DelegationChain grant(std::move(*chain));
  // verify takes a registry, and an empty one means no revocation is considered at this step. The
  // clock tolerance is 60 seconds.
  const mesh::identity::RevocationRegistry none;
  if (!grant.verify(device, invited_root, none, std::chrono::seconds(60), now)) {
    return std::unexpected(JoinError{JoinErrc::UntrustedChain});
  }
  return grant;
}

// ---- rendezvous

std::optional<Rendezvous> Rendezvous::decode(std::string_view text) {
  // The text is address|key|id with exactly two bars; a third is refused, so an address cannot
  // contain one.
  const auto first = text.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('|', first + 1);
  if (second == std::string_view::npos || text.find('|', second + 1) != std::string_view::npos) return std::nullopt;
  Rendezvous out;
  out.address = std::string(text.substr(0, first));
  if (out.address.empty()) return std::nullopt;
  const std::string_view key = text.substr(first + 1, second - first - 1);
  if (key.size() != 64) return std::nullopt;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = core::hex_value(key[2 * i]);
    const int lo = core::hex_value(key[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, high half first: "7f" becomes 7 * 16 + 15 = 127.
    out.static_key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  std::string_view id = text.substr(second + 1);
  // One leading plus is accepted and dropped, as from_chars does not take it. The digit loop below
  // then refuses a second plus, a minus sign or a blank.
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The characters are known to be digits by now, so what can still fail is a number too large for
  // node_id.
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), out.node_id);
  if (ec != std::errc{} || end != id.data() + id.size()) return std::nullopt;
  return out;
}

// The id is written without a plus, so text decoded from "+7" encodes back as "7".
std::string Rendezvous::encode() const { return fmt::format("{}|{}|{}", address, core::to_hex(static_key), node_id); }

// ---- challenges, fingerprint, base64url

namespace enrollment {

Bytes join_challenge(const EntityId& device, std::string_view name, const std::vector<std::string>& tags,
                     const InviteNonce& nonce, const EntityId& root) {
  // Lengths and the tag count are part of the signed bytes, so moving a character between fields
  // changes them: the tags "ab", "c" and "a", "bc" give different challenges. This is not the wire
  // layout; here the ids carry a length too.
  Writer w;
  w.raw(kJoinContext).sized(device.view()).sized(name).u32(static_cast<std::uint32_t>(tags.size()));
  for (const auto& tag : tags) w.sized(tag);
  return w.raw(nonce).sized(root.view()).take();
}

Bytes renewal_challenge(const EntityId& device, ByteView chain, const EntityId& root, std::uint64_t issued_at) {
  // Signing issued_at stops an old request from being given a newer time without the device's key.
  return Writer().raw(kRenewalContext).sized(device.view()).sized(chain).sized(root.view()).u64(issued_at).take();
}

std::string fingerprint(const EntityId& key) {
  const auto digest = crypto::Blake3Hasher().update(kFingerprintContext).update(key.view()).finalize();
  // Eight digest bytes give 16 hex digits, shown in capitals as four groups of four joined by
  // dashes, 19 characters in all. It is a shortened form for comparing keys, and the key cannot be
  // recovered from it.
  std::string hex = core::to_hex(ByteView(digest.data(), 8));
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += static_cast<char>(hex[i] >= 'a' && hex[i] <= 'f' ? hex[i] - 'a' + 'A' : hex[i]);
  }
  return out;
}

std::string base64url_encode(ByteView bytes) {
  std::string out;
  // The exact unpadded length, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit group that is cut into four 6-bit digits from the top: "Man"
    // becomes "TWFu".
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kBase64Url[(v >> s) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero and no padding is written: "M" becomes "TQ" and "Ma" becomes
    // "TWE".
    const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
    if (rest == 2) out += kBase64Url[(v >> 6) & 63];
  }
  return out;
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  // A single leftover character carries 6 bits, too few for a byte, so no encoder output has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Only the bits not yet written are kept, so the accumulator never grows past 14 bits. For
      // "TQ", 19 * 64 + 16 = 1232 yields the byte 77 and leaves 0; "TR" yields the same byte but
      // leaves 1 and is refused below, so each byte string has one accepted spelling.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // the last digit's unused bits must be zero
  return out;
}

}  // namespace enrollment

}  // namespace vyx::sdk
