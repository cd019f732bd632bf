/*
 * Turns JSON values into one deterministic text, with no whitespace and object members in key-byte
 * order, so that equal values give equal bytes to sign or compare. The strict writers refuse
 * floats, while write_sorted accepts them. signed_payload_text produces an envelope's text without
 * its signature; sign_payload and verify_payload take such finished text and do no canonicalizing
 * themselves, so both sides must build it the same way. The rest checks object tags of the form
 * name@version, hashes byte sequences and reads signatures, entities and unknown members from
 * JSON. Failures travel as values in std::expected.
 */
#include "compute/payments/canonical.h"

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "compute/payments/internal/read.h"
#include "core/hex.h"
#include "core/json_text.h"
#include "core/json_writer.h"
#include "crypto/blake3.h"
#include "mesh/identity/entity_id_json.h"

namespace vyx::payments {

namespace bj = boost::json;

// MalformedTag leaves the switch for the final return, which also covers a value outside the
// enumerators. With no default label, the compiler can warn when a new kind is left out.
std::string VersionError::message() const {
  switch (kind) {
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported_version: {} got @{}, this build speaks @{}", name, found_version,
                         expected_version);
    case Kind::WrongObject: return fmt::format("wrong_object: expected `{}`, got `{}`", expected, found);
    case Kind::MalformedTag: break;
  }
  return fmt::format("malformed_tag: `{}`", found);
}

// Which field is read depends on the kind: `value` for FloatValue, `version` for TagMismatch,
// `text` for Canonicalize, Signing and FieldInvalid, and none for the other two.
std::string EnvelopeError::message() const {
  switch (kind) {
    case Kind::Canonicalize: return "envelope does not canonicalize: " + text;
    case Kind::FloatValue:
      return fmt::format("floats are not representable in payment envelopes (got {})", plain_decimal(value));
    case Kind::Unsigned: return "envelope is unsigned";
    case Kind::BadSignature: return "envelope signature does not verify against the signer identity";
    case Kind::Signing: return "signing failed: " + text;
    case Kind::TagMismatch: return "envelope object tag mismatch: " + version.message();
    case Kind::FieldInvalid: break;
  }
  return "envelope field invalid: " + text;
}

std::string plain_decimal(double v) {
  char buf[512];
  // Fixed format gives the shortest digits that read back as the same double, without an exponent:
  // 1e21 becomes 1 followed by 21 zeros. The longest finite doubles need well under 400
  // characters, so the buffer holds them.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return core::json::format_f64(v);
  return std::string(buf, r.ptr);
}

namespace {

// Members of one object ordered by their keys' bytes (as references: nothing is copied).
std::vector<const bj::key_value_pair*> sorted_members(const bj::object& o) {
  std::vector<const bj::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  // "Z" (0x5A) sorts before "a" (0x61), and "a" before "ab". Keys within one object are unique, so
  // the unstable sort still has just one possible result.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return members;
}

// Appends to `out` recursively. An error returns at once and leaves what was already written: [1,
// 2.5] in strict mode leaves "[1," behind, so callers must discard `out` on failure.
template <bool kAllowFloat>
EnvelopeResult<void> write_value(const bj::value& v, std::string& out) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; return {};
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    // A non-negative integer prints the same digits whether it is stored as uint64 or int64, so
    // the storage kind does not change the signed bytes.
    case bj::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); return {};
    case bj::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); return {};
    case bj::kind::double_:
      if constexpr (kAllowFloat) {
        core::json::append_f64(out, v.get_double());
        return {};
      } else {
        // The stored kind decides, not the numeric value: 1.0 is held as a double and is refused
        // although it is a whole number.
        return std::unexpected(EnvelopeError::float_value(v.get_double()));
      }
    case bj::kind::string: core::json::append_json_string(out, v.get_string()); return {};
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (auto r = write_value<kAllowFloat>(e, out); !r) return r;
      }
      out += ']';
      return {};
    }
    case bj::kind::object: {
      out += '{';
      bool first = true;
      for (const auto* kv : sorted_members(v.get_object())) {
        if (!first) out += ',';
        first = false;
        core::json::append_json_string(out, kv->key());
        out += ':';
        if (auto r = write_value<kAllowFloat>(kv->value(), out); !r) return r;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

EnvelopeResult<void> write_canonical(const bj::value& v, std::string& out) {
  return write_value<false>(v, out);
}

// The result can be dropped because, with floats allowed, no branch of write_value returns an
// error.
void write_sorted(const bj::value& v, std::string& out) { (void)write_value<true>(v, out); }

EnvelopeResult<std::string> canonical_text(const bj::value& v) {
  std::string out;
  out.reserve(256);
  if (auto r = write_canonical(v, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

EnvelopeResult<std::string> signed_payload_text(const bj::value& v) {
  if (!v.is_object()) return std::unexpected(EnvelopeError::canonicalize("envelope must serialize to a JSON object"));
  std::string out;
  out.reserve(256);
  out += '{';
  bool first = true;
  for (const auto* kv : sorted_members(v.get_object())) {
    // Only the top-level signature is left out; a nested member of that name stays in the payload.
    // Skipping before the comma is written keeps the text well formed: members b, signature and a,
    // with values 1, "x" and 2, give {"a":2,"b":1}.
    if (kv->key() == "signature") continue;
    if (!first) out += ',';
    first = false;
    core::json::append_json_string(out, kv->key());
    out += ':';
    if (auto r = write_canonical(kv->value(), out); !r) return std::unexpected(std::move(r.error()));
  }
  out += '}';
  return out;
}

namespace {

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> parse_version(std::string_view s) {
  // "+7" and "007" both give 7, while "+", "-1" and the empty text are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the input is. 4294967295 passes and 4294967296 does
    // not.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

VersionError malformed(std::string_view tag) {
  return {VersionError::Kind::MalformedTag, {}, {}, std::string(tag)};
}

}  // namespace

std::expected<std::pair<std::string, std::uint32_t>, VersionError> parse_tag(std::string_view tag) {
  // The last '@' splits the tag, so "a@b@3" gives the name "a@b" and version 3. An empty name is
  // refused.
  const auto at = tag.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::unexpected(malformed(tag));
  auto version = parse_version(tag.substr(at + 1));
  if (!version) return std::unexpected(malformed(tag));
  return std::pair{std::string(tag.substr(0, at)), *version};
}

// Identical texts pass without being parsed. Otherwise `expected` is parsed first, so its
// malformation is reported ahead of one in `found`, and a different name is reported ahead of a
// different version.
std::expected<void, VersionError> ensure_tag(std::string_view expected, std::string_view found) {
  if (expected == found) return {};
  auto e = parse_tag(expected);
  if (!e) return std::unexpected(std::move(e.error()));
  auto f = parse_tag(found);
  if (!f) return std::unexpected(std::move(f.error()));
  if (e->first != f->first) {
    return std::unexpected(VersionError{VersionError::Kind::WrongObject, {}, std::string(expected), std::string(found)});
  }
  if (e->second != f->second) {
    return std::unexpected(VersionError{VersionError::Kind::UnsupportedVersion, f->first, {}, {}, f->second, e->second});
  }
  // Reached when the texts differ but mean the same tag, such as "x@1" and "x@01".
  return {};
}

// Shifting makes the order independent of the host's: 258 (0x0102) gives 02 01 followed by six
// zero bytes.
std::array<std::uint8_t, 8> le_bytes(std::uint64_t v) noexcept {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

std::string transcript_hash(std::string_view domain, std::initializer_list<ByteView> parts) {
  crypto::Blake3Hasher h;
  h.update(domain);
  for (ByteView p : parts) {
    // The length before each part fixes where it ends, so the parts "ab", "c" and "a", "bc" feed
    // different bytes to the hash although their joined text is equal. Changing this layout
    // changes every resulting hash.
    h.update(ByteView(le_bytes(p.size())));
    h.update(p);
  }
  return core::to_hex(h.finalize());
}

std::string blake3_hex(ByteView data) { return core::to_hex(crypto::blake3(data)); }

std::string signature_hex(const Signature& s) { return core::to_hex(s); }

EnvelopeResult<void> verify_payload(const EntityId& signer, std::string_view payload,
                                    const std::optional<Signature>& signature) {
  if (!signature) return std::unexpected(EnvelopeError{EnvelopeError::Kind::Unsigned});
  if (signer.verify(as_bytes(payload), *signature) != mesh::identity::VerifyOutcome::Valid) {
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::BadSignature});
  }
  return {};
}

EnvelopeResult<Signature> sign_payload(const EntityId& signer, std::string_view payload,
                                       const EntityKeypair& keypair) {
  // Without this check a mismatched keypair would yield a signature that verify_payload then
  // rejects for this signer.
  if (keypair.entity_id() != signer) {
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::Signing,
                                         "keypair does not match the envelope's signer identity"});
  }
  auto s = keypair.try_sign(as_bytes(payload));
  if (!s) return std::unexpected(EnvelopeError{EnvelopeError::Kind::Signing, std::string(message(s.error()))});
  return *s;
}

namespace internal {

cj::Result<bj::value> read_any(cj::Value v) { return cj::to_boost(v); }

cj::Result<Signature> read_signature(cj::Value v) {
  if (!v.is_string()) return std::unexpected(cj::invalid_type(v, "a string"));
  auto bytes = core::from_hex(v.as_string());
  if (!bytes) return std::unexpected(cj::custom_error(std::string(core::message(bytes.error())), v));
  // This must precede the memcpy, which takes a fixed number of bytes from the decoded buffer. 64
  // bytes are 128 hex digits.
  if (bytes->size() != 64) return std::unexpected(cj::custom_error("signature must be 64 bytes", v));
  Signature s{};
  std::memcpy(s.data(), bytes->data(), s.size());
  return s;
}

cj::Result<EntityId> read_entity(cj::Value v) { return cj::read<EntityId>(v); }

// Keeps the members whose names are not in `known`, so that put_extras can write them back. One
// value that fails to convert fails the whole read.
cj::Result<Extras> read_extras(cj::Value object, std::initializer_list<std::string_view> known) {
  Extras out;
  for (cj::Member m : object.members()) {
    if (std::find(known.begin(), known.end(), m.name()) != known.end()) continue;
    auto v = read_any(m.value);
    if (!v) return std::unexpected(std::move(v.error()));
    out.insert_or_assign(std::string(m.name()), std::move(*v));
  }
  return out;
}

cj::Result<void> require_object(cj::Value v, std::string_view name) {
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, fmt::format("struct {}", name)));
  return {};
}

void put_extras(bj::object& o, const Extras& extras) {
  // Assignment replaces a member of the same name already in `o`, so extras should not contain the
  // names the caller writes itself.
  for (const auto& [k, v] : extras) o[k] = v;
}

}  // namespace internal

}  // namespace vyx::payments
