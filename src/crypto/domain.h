#pragma once

#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "crypto/digest.h"
#include "crypto/ed25519.h"
#include "crypto/error.h"

namespace vyx::crypto {

// Domain separation: every signed or hashed record type has its own fixed ASCII tag (for
// example "vyx.subnet.floor.v1" or "vyx-org-cert-v1"), placed directly in front of the record's
// bytes with no length and no separator, so a signature or digest made for one record type
// never verifies as another. A tag that needs a terminator (some tags are followed by a zero
// byte) carries it in the string_view.

// BLAKE3-256 (plain mode) of tag || bytes.
Digest256 domain_digest(std::string_view tag, ByteView bytes) noexcept;

// BLAKE3-256 (plain mode) of the tag followed, for each part in order, by the part's length as
// an unsigned 64-bit little-endian number and the part's bytes. Unlike domain_digest the
// boundaries between parts are bound: the parts "ab","c" and "a","bc" hash differently.
Digest256 transcript_digest(std::string_view tag, std::span<const ByteView> parts) noexcept;
Digest256 transcript_digest(std::string_view tag, std::initializer_list<ByteView> parts) noexcept;

// Ed25519 over tag || message.
Ed25519Signature sign_with_domain(const Ed25519Keypair& keypair, std::string_view tag, ByteView message);
// Strict verification (ed25519_verify) of a signature over tag || message.
std::expected<void, Error> verify_with_domain(const Ed25519PublicKey& public_key, std::string_view tag,
                                              ByteView message, const Ed25519Signature& signature);

}  // namespace vyx::crypto
