// What the identity binding area (identity.cpp) shares with the delegation and subnet areas:
// the Identity class and its payload, the conversions of identity, entity-id and bytes
// arguments, and the one way each area raises IdentityError and TokenError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/identity/token.h"
#include "mesh/identity/token_cache.h"
#include "python/binding.h"
#include "sdk/delegation/delegation_chain.h"
#include "sdk/mesh/identity.h"

namespace vyx::python::identity_py {

// An _vyx.Identity: a key pair that always holds its secret half, the token cache (shared
// with the identities at_generation derives) and the issuer generation of its tokens.
struct IdentityData {
  std::shared_ptr<const mesh::identity::EntityKeypair> keypair;
  std::shared_ptr<mesh::identity::TokenCache> cache;
  std::uint32_t generation = 0;

  // A new, empty token cache at `generation`.
  static IdentityData wrap_at(mesh::identity::EntityKeypair keypair, std::uint32_t generation);
  // The SDK identity of the same key and generation, for bindings that call SDK operations.
  // Its token cache is a new, empty one: tokens installed here are not visible through it.
  sdk::Identity to_sdk_identity() const;
};

PyTypeObject* identity_type();
// A new Identity object holding `data`.
Ref into_pyobject(IdentityData data);

// The payload of an Identity argument; nullptr with TypeError naming `param` otherwise. The
// payload lives as long as the object.
const IdentityData* identity_arg(PyObject* o, std::string_view param);
// The content of a bytes object (a subclass too; bytearray, memoryview and str are refused
// with TypeError naming `param`). Borrowed from the object.
std::optional<ByteView> bytes_arg(PyObject* o, std::string_view param);
// 32 bytes as an entity id; IdentityError "identity: entity_id must be 32 bytes, got N"
// otherwise.
std::optional<mesh::identity::EntityId> entity_id_of(ByteView bytes);

// IdentityError with "identity: " + message, set as the pending exception.
void identity_err(std::string_view message);
// TokenError "token: <kind>", set as the pending exception.
void token_err(mesh::identity::TokenError e);
// The kind word of a token error ("invalid_signature", ...).
std::string_view token_kind(mesh::identity::TokenError e) noexcept;

// Scope words to bits ("identity: unknown scope ..." on an unknown word); the channel hash of
// a valid channel name ("identity: invalid channel name: ..."). nullopt with IdentityError set.
std::optional<mesh::identity::TokenScope> parse_scope(std::span<const std::string_view> words);
std::optional<std::uint64_t> channel_to_hash(std::string_view channel);

// The delegation area (delegation.cpp).
PyTypeObject* delegation_chain_type();
PyTypeObject* revocation_registry_type();
// A new DelegationChain holding `chain`; nullptr with the error set.
Ref chain_into_pyobject(sdk::DelegationChain chain);
// The payload of a DelegationChain / RevocationRegistry argument, or nullptr with TypeError
// naming `param`. Borrowed from the object.
const sdk::DelegationChain* chain_arg(PyObject* o, std::string_view param);
const mesh::identity::RevocationRegistry* registry_arg(PyObject* o, std::string_view param);
extern PyMethodDef derive_child_identity_def, default_revocation_store_path_def;

extern PyMethodDef parse_token_def, verify_token_def, verify_signature_def, token_is_expired_def, delegate_token_def,
    channel_hash_def;

}  // namespace vyx::python::identity_py
