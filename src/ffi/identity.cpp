// C functions of identities and permission tokens: an Ed25519 identity with its key generation
// and a local token cache behind a VyxIdentityHandle, and the token, signature and static key
// functions that need no handle. Everything runs on the calling thread; no runtime is used.
// A function checks its plain arguments first, in the documented order, then the handle.
#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "core/hex.h"
#include "core/utf8.h"
#include "crypto/secret.h"
#include "ffi/common.h"
#include "ffi/gate.h"
#include "frontend/identity.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/identity/identity_state.h"
#include "mesh/identity/token.h"
#include "mesh/identity/token_cache.h"
#include "vyx/vyx.h"

namespace identity = vyx::mesh::identity;
using vyx::ByteView;
using vyx::ffi::kMaxLength;

// Never returned to the allocator: after vyx_identity_free it is a closed shell.
struct VyxIdentityHandle {
  std::shared_ptr<const identity::EntityKeypair> keypair;  // always with the secret half
  std::shared_ptr<identity::TokenCache> cache;
  vyx::ffi::CallGate gate;
  std::uint32_t generation = 0;  // fixed for the handle's life
  vyx::ffi::ShellLink shell;
};

namespace {

using vyx::ffi::guarded;

std::int32_t code_of(identity::TokenError e) {
  using E = identity::TokenError;
  switch (e) {
    case E::InvalidSignature: return VYX_ERR_BAD_SIGNATURE;
    case E::NotYetValid: return VYX_ERR_TOKEN_NOT_YET_VALID;
    case E::Expired: return VYX_ERR_TOKEN_EXPIRED;
    case E::DelegationExhausted: return VYX_ERR_DELEGATION_EXHAUSTED;
    case E::DelegationNotAllowed: return VYX_ERR_DELEGATION_NOT_ALLOWED;
    case E::NotAuthorized:
    case E::Revoked: return VYX_ERR_NOT_AUTHORIZED;
    case E::InvalidFormat:
    case E::ZeroTtl:
    case E::TtlTooLong: return VYX_ERR_BAD_TOKEN;
    case E::ReadOnly: return VYX_ERR_BAD_ARGUMENT;
  }
  return VYX_ERR_INTERNAL;
}

VyxIdentityHandle* new_handle(std::shared_ptr<const identity::EntityKeypair> keypair, std::uint32_t generation) {
  auto* h = new VyxIdentityHandle;
  h->keypair = std::move(keypair);
  h->cache = std::make_shared<identity::TokenCache>();
  h->generation = generation;
  vyx::ffi::keep_shell(h->shell);
  return h;
}

// A call counted into the handle; `entered` is false (nothing counted) when it is closing.
class IdentityCall {
 public:
  explicit IdentityCall(VyxIdentityHandle* h) noexcept : h_(h), entered_(h->gate.enter()) {}
  ~IdentityCall() {
    if (entered_) h_->gate.leave();
  }
  IdentityCall(const IdentityCall&) = delete;
  IdentityCall& operator=(const IdentityCall&) = delete;
  bool entered() const noexcept { return entered_; }

 private:
  VyxIdentityHandle* h_;
  bool entered_;
};

// A NUL-terminated UTF-8 argument; nothing for NULL or text that is not UTF-8.
std::optional<std::string_view> c_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view text(s);
  if (!vyx::core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

identity::EntityId entity_id_of(const std::uint8_t* p) {
  return identity::EntityId(std::span<const std::uint8_t, 32>(p, 32));
}

template <class T, class F>
T value_of(VyxIdentityHandle* h, F read) noexcept {
  if (h == nullptr) return 0;
  IdentityCall call(h);
  if (!call.entered()) return 0;
  return read(*h);
}

std::int32_t store_token(const identity::PermissionToken& token, std::uint8_t** out, std::size_t* out_len) {
  const auto bytes = token.to_bytes();
  return vyx::ffi::alloc_bytes(bytes, out, out_len);
}

// The first of the three length checks of a token argument: too long for any object, then
// not the wire length.
std::int32_t check_token_length(std::size_t len) {
  if (len > kMaxLength) return VYX_ERR_INVALID;
  if (len != identity::token_layout::kSize) return VYX_ERR_BAD_TOKEN;
  return VYX_OK;
}

std::string parsed_token_json(const identity::PermissionToken& t) {
  std::string scope;
  for (const auto& w : identity::kScopeWords) {
    if (t.scope.contains(w.bit)) {
      if (!scope.empty()) scope.push_back(',');
      scope += fmt::format("\"{}\"", w.word);
    }
  }
  return fmt::format(
      "{{\"issuer_hex\":\"{}\",\"subject_hex\":\"{}\",\"scope\":[{}],\"channel_hash\":{},\"not_before\":{},"
      "\"not_after\":{},\"delegation_depth\":{},\"issuer_generation\":{},\"nonce\":{},\"signature_hex\":\"{}\"}}",
      t.issuer.to_hex(), t.subject.to_hex(), scope, t.channel_hash, t.not_before, t.not_after,
      static_cast<unsigned>(t.delegation_depth), t.issuer_generation, t.nonce, vyx::core::to_hex(t.signature));
}

}  // namespace

extern "C" {

// ---- constructors and release -----------------------------------------------------------------

VYX_API int32_t vyx_identity_generate(VyxIdentityHandle** out) {
  if (out == nullptr) return VYX_ERR_NULL;
  return guarded([&] {
    *out = new_handle(std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate()), 0);
    return VYX_OK;
  });
}

VYX_API int32_t vyx_identity_from_seed(const uint8_t* seed, size_t seed_len, VyxIdentityHandle** out) {
  if (seed == nullptr || out == nullptr) return VYX_ERR_NULL;
  if (seed_len != 32) return VYX_ERR_BAD_ARGUMENT;
  return guarded([&] {
    auto pair = identity::EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed, 32));
    *out = new_handle(std::make_shared<const identity::EntityKeypair>(std::move(pair)), 0);
    return VYX_OK;
  });
}

VYX_API int32_t vyx_identity_from_state(const uint8_t* state, size_t state_len, VyxIdentityHandle** out) {
  if (state == nullptr || out == nullptr) return VYX_ERR_NULL;
  if (state_len != identity::kIdentityStateSize || state[0] != identity::kIdentityStateVersion) return VYX_ERR_BAD_ARGUMENT;
  return guarded([&] {
    auto restored = identity::IdentityState::from_bytes(ByteView(state, state_len));
    if (!restored) return VYX_ERR_BAD_ARGUMENT;
    *out = new_handle(restored->keypair(), restored->generation());
    return VYX_OK;
  });
}

VYX_API int32_t vyx_identity_at_generation(VyxIdentityHandle* h, uint32_t generation, VyxIdentityHandle** out) {
  if (h == nullptr || out == nullptr) return VYX_ERR_NULL;
  IdentityCall call(h);
  if (!call.entered()) return VYX_ERR_CLOSING;
  if (generation < h->generation) return VYX_ERR_BAD_ARGUMENT;
  return guarded([&] {
    *out = new_handle(h->keypair, generation);
    return VYX_OK;
  });
}

VYX_API void vyx_identity_free(VyxIdentityHandle* h) {
  if (h == nullptr || !h->gate.close()) return;
  // Calls still inside after the limit keep what they use: leaking beats releasing under them.
  if (!h->gate.drain(vyx::ffi::kDrainLimit)) return;
  h->keypair.reset();  // a key pair shared with another handle stays alive for that one
  h->cache.reset();
}

// ---- reading the identity ---------------------------------------------------------------------

VYX_API size_t vyx_identity_state_size(void) { return identity::kIdentityStateSize; }

VYX_API int32_t vyx_identity_to_state(VyxIdentityHandle* h, uint8_t* out37) {
  if (h == nullptr || out37 == nullptr) return VYX_ERR_NULL;
  IdentityCall call(h);
  if (!call.entered()) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto state = identity::IdentityState::create(h->keypair, h->generation);
    if (!state) return VYX_ERR_INTERNAL;
    const auto blob = state->to_bytes();
    std::memcpy(out37, blob.data(), blob.size());
    return VYX_OK;
  });
}

VYX_API int32_t vyx_identity_to_seed(VyxIdentityHandle* h, uint8_t* out32) {
  if (h == nullptr || out32 == nullptr) return VYX_ERR_NULL;
  IdentityCall call(h);
  if (!call.entered()) return VYX_ERR_CLOSING;
  const auto seed = h->keypair->secret_bytes();
  std::memcpy(out32, seed.data(), seed.size());
  return VYX_OK;
}

VYX_API int32_t vyx_identity_entity_id(VyxIdentityHandle* h, uint8_t* out32) {
  if (h == nullptr || out32 == nullptr) return VYX_ERR_NULL;
  IdentityCall call(h);
  if (!call.entered()) return VYX_ERR_CLOSING;
  const auto& id = h->keypair->entity_id().bytes();
  std::memcpy(out32, id.data(), id.size());
  return VYX_OK;
}

VYX_API uint32_t vyx_identity_generation(VyxIdentityHandle* h) {
  return value_of<std::uint32_t>(h, [](VyxIdentityHandle& x) { return x.generation; });
}

VYX_API uint64_t vyx_identity_node_id(VyxIdentityHandle* h) {
  return value_of<std::uint64_t>(h, [](VyxIdentityHandle& x) { return x.keypair->node_id(); });
}

VYX_API uint64_t vyx_identity_origin_hash(VyxIdentityHandle* h) {
  return value_of<std::uint64_t>(h, [](VyxIdentityHandle& x) { return x.keypair->origin_hash(); });
}

VYX_API size_t vyx_identity_token_cache_len(VyxIdentityHandle* h) {
  return value_of<std::size_t>(h, [](VyxIdentityHandle& x) { return x.cache->len(); });
}

VYX_API int32_t vyx_identity_sign(VyxIdentityHandle* h, const uint8_t* msg, size_t msg_len, uint8_t* out_sig64) {
  if (h == nullptr || out_sig64 == nullptr || (msg == nullptr && msg_len != 0)) return VYX_ERR_NULL;
  IdentityCall call(h);
  if (!call.entered()) return VYX_ERR_CLOSING;
  if (msg_len > kMaxLength) return VYX_ERR_INVALID;
  const auto sig = h->keypair->sign(vyx::ffi::bytes_of(msg, msg_len));
  std::memcpy(out_sig64, sig.data(), sig.size());
  return VYX_OK;
}

// ---- tokens with an identity ------------------------------------------------------------------

VYX_API int32_t vyx_identity_issue_token(VyxIdentityHandle* h, const uint8_t* subject, size_t subject_len,
                                         const char* scope_json, const char* channel, uint32_t ttl_secs,
                                         uint8_t delegation_depth, uint8_t** out_token, size_t* out_len) {
  if (h == nullptr || out_token == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  if (subject == nullptr || subject_len != 32) return VYX_ERR_BAD_ARGUMENT;
  const auto scope_text = c_text(scope_json);
  if (!scope_text) return VYX_ERR_NOT_UTF8;
  const auto scope = vyx::frontend::parse_scope_list(*scope_text);
  if (!scope) return VYX_ERR_BAD_ARGUMENT;
  const auto channel_text = c_text(channel);
  if (!channel_text) return VYX_ERR_NOT_UTF8;
  const auto channel_hash = vyx::frontend::channel_name_to_hash(*channel_text);
  if (!channel_hash) return VYX_ERR_BAD_ARGUMENT;
  IdentityCall call(h);
  if (!call.entered()) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto token = identity::PermissionToken::try_issue_with_generation(
        *h->keypair, entity_id_of(subject), identity::TokenScope{*scope}, *channel_hash,
        std::chrono::seconds(ttl_secs), delegation_depth, h->generation);
    if (!token) return code_of(token.error());
    return store_token(*token, out_token, out_len);
  });
}

VYX_API int32_t vyx_delegate_token(VyxIdentityHandle* h, const uint8_t* parent, size_t parent_len,
                                   const uint8_t* subject, size_t subject_len, const char* scope_json,
                                   uint8_t** out_token, size_t* out_len) {
  if (h == nullptr || parent == nullptr || subject == nullptr || scope_json == nullptr || out_token == nullptr ||
      out_len == nullptr) {
    return VYX_ERR_NULL;
  }
  if (auto rc = check_token_length(parent_len); rc != VYX_OK) return rc;
  if (subject_len != 32) return VYX_ERR_BAD_ARGUMENT;
  const auto scope_text = c_text(scope_json);
  if (!scope_text) return VYX_ERR_NOT_UTF8;
  const auto scope = vyx::frontend::parse_scope_list(*scope_text);
  if (!scope) return VYX_ERR_BAD_ARGUMENT;
  IdentityCall call(h);
  if (!call.entered()) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto parsed = identity::PermissionToken::from_bytes(ByteView(parent, parent_len));
    if (!parsed) return code_of(parsed.error());
    // The child is stamped with the delegating handle's own generation, as every token it
    // issues is, so that a revocation floor raised for an older generation also covers it.
    auto child = parsed->delegate_with_generation(*h->keypair, h->generation, entity_id_of(subject),
                                                  identity::TokenScope{*scope});
    if (!child) return code_of(child.error());
    return store_token(*child, out_token, out_len);
  });
}

VYX_API int32_t vyx_identity_install_token(VyxIdentityHandle* h, const uint8_t* token, size_t token_len) {
  if (h == nullptr || token == nullptr) return VYX_ERR_NULL;
  if (auto rc = check_token_length(token_len); rc != VYX_OK) return rc;
  IdentityCall call(h);
  if (!call.entered()) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto parsed = identity::PermissionToken::from_bytes(ByteView(token, token_len));
    if (!parsed) return code_of(parsed.error());
    // Only the signature is checked here; expiry, subject and revocation are the reader's.
    if (!parsed->verify_signature()) return VYX_ERR_BAD_SIGNATURE;
    h->cache->insert_unchecked(*parsed);
    return VYX_OK;
  });
}

VYX_API int32_t vyx_identity_lookup_token(VyxIdentityHandle* h, const uint8_t* subject, size_t subject_len,
                                          const char* channel, uint8_t** out_token, size_t* out_len) {
  if (h == nullptr || out_token == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  if (subject == nullptr || subject_len != 32) return VYX_ERR_BAD_ARGUMENT;
  const auto channel_text = c_text(channel);
  if (!channel_text) return VYX_ERR_NOT_UTF8;
  const auto channel_hash = vyx::frontend::channel_name_to_hash(*channel_text);
  if (!channel_hash) return VYX_ERR_BAD_ARGUMENT;
  IdentityCall call(h);
  if (!call.entered()) return VYX_ERR_CLOSING;
  return guarded([&] {
    auto found = h->cache->get(entity_id_of(subject), *channel_hash);
    if (!found) {
      *out_token = nullptr;
      *out_len = 0;
      return VYX_OK;
    }
    return store_token(*found, out_token, out_len);
  });
}

// ---- tokens without an identity ---------------------------------------------------------------

VYX_API int32_t vyx_parse_token(const uint8_t* token, size_t token_len, char** out_json, size_t* out_len) {
  if (token == nullptr || out_json == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  if (auto rc = check_token_length(token_len); rc != VYX_OK) return rc;
  return guarded([&] {
    auto parsed = identity::PermissionToken::from_bytes(ByteView(token, token_len));
    if (!parsed) return VYX_ERR_BAD_TOKEN;
    const auto json = parsed_token_json(*parsed);
    char* copy = vyx::ffi::copy_c_string(json);
    if (copy == nullptr) return VYX_ERR_INTERNAL;
    *out_json = copy;
    *out_len = json.size();
    return VYX_OK;
  });
}

VYX_API int32_t vyx_verify_token(const uint8_t* token, size_t token_len, int32_t* out_valid) {
  if (token == nullptr || out_valid == nullptr) return VYX_ERR_NULL;
  if (auto rc = check_token_length(token_len); rc != VYX_OK) return rc;
  auto parsed = identity::PermissionToken::from_bytes(ByteView(token, token_len));
  if (!parsed) return VYX_ERR_BAD_TOKEN;
  *out_valid = parsed->verify_signature() ? 1 : 0;
  return VYX_OK;
}

VYX_API int32_t vyx_token_is_expired(const uint8_t* token, size_t token_len, int32_t* out_expired) {
  if (token == nullptr || out_expired == nullptr) return VYX_ERR_NULL;
  if (auto rc = check_token_length(token_len); rc != VYX_OK) return rc;
  auto parsed = identity::PermissionToken::from_bytes(ByteView(token, token_len));
  if (!parsed) return VYX_ERR_BAD_TOKEN;
  *out_expired = identity::system_unix_secs() >= parsed->not_after ? 1 : 0;
  return VYX_OK;
}

VYX_API int32_t vyx_verify_signature(const uint8_t* public_key, size_t key_len, const uint8_t* msg, size_t msg_len,
                                     const uint8_t* sig, size_t sig_len, int32_t* out_valid) {
  if (out_valid == nullptr) return VYX_ERR_NULL;
  if (sig == nullptr || (msg_len != 0 && msg == nullptr)) return VYX_ERR_NULL;
  if (public_key == nullptr || key_len != 32 || sig_len != 64) return VYX_ERR_BAD_ARGUMENT;
  if (msg_len > kMaxLength) return VYX_ERR_INVALID;
  const auto outcome = entity_id_of(public_key).verify_bytes(vyx::ffi::bytes_of(msg, msg_len), ByteView(sig, 64));
  *out_valid = outcome == identity::VerifyOutcome::Valid ? 1 : 0;
  return VYX_OK;
}

VYX_API char* vyx_generate_keypair(void) {
  try {
    const auto pair = vyx::frontend::StaticKeypairText::generate();
    auto json = fmt::format("{{\"public_key\":\"{}\",\"secret_key\":\"{}\"}}", pair.public_key(), pair.secret_key());
    char* out = vyx::ffi::copy_c_string(json);
    vyx::crypto::secure_wipe({reinterpret_cast<std::uint8_t*>(json.data()), json.size()});
    return out;
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
