/*
 * Turns a capability announcement into its JSON wire form and back, and signs and verifies it. One
 * writer, append_json, produces both the wire text and the signed payload, so the two cannot drift
 * apart. Verification rebuilds the payload from the parsed fields and does not use the received
 * bytes, so any change to how a field is written or read also changes which signatures verify.
 */
#include "mesh/capability/announcement.h"

#include "core/hex.h"
#include "mesh/identity/entity_id_json.h"

namespace vyx::mesh::capability {

namespace json = core::json;

namespace {

// The leading comma requires an earlier member, and the name is written without escaping, so pass
// only plain literals.
void append_u64(std::string& out, std::string_view name, std::uint64_t v) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(v);
}

void append_hex(std::string& out, std::string_view name, ByteView bytes) {
  out += ",\"";
  out += name;
  out += "\":\"";
  out += core::to_hex(bytes);
  out += '"';
}

// Writes each id as an array of decimal byte values, not as hex: two ids starting with bytes 1 and
// 255 give [[1,...],[255,...]].
template <std::size_t N>
void append_id_list(std::string& out, std::string_view name,
                    const std::vector<ScopeId<N>>& ids) {
  out += ",\"";
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (std::size_t j = 0; j < N; ++j) {
      if (j) out += ',';
      out += std::to_string(ids[i].bytes[j]);
    }
    out += ']';
  }
  out += ']';
}

}  // namespace

// Member order, number format and the rules for leaving members out are all part of what is
// signed. Changing any of them makes nodes with different builds disagree about the same
// announcement.
void CapabilityAnnouncement::append_json(std::string& out, bool for_signing) const {
  out += "{\"node_id\":";
  out += std::to_string(node_id);
  out += ",\"entity_id\":\"";
  out += entity_id.to_hex();
  out += '"';
  append_u64(out, "version", version);
  append_u64(out, "timestamp_ns", timestamp_ns);
  append_u64(out, "ttl_secs", ttl_secs);
  out += ",\"capabilities\":";
  capabilities.append_json(out);
  // A signature cannot cover itself, and relays raise the hop count after signing, so neither may
  // enter the payload. Everything written outside this block is signed.
  if (!for_signing) {
    if (signature) append_hex(out, "signature", *signature);
    if (hop_count != 0) append_u64(out, "hop_count", hop_count);
  }
  if (reflex_addr) {
    out += ",\"reflex_addr\":\"";
    out += reflex_addr->to_string();
    out += '"';
  }
  // Lists are written in vector order without sorting, so the same nodes in another order give a
  // different payload. An empty list is omitted and reads back as empty.
  if (!allowed_nodes.empty()) {
    out += ",\"allowed_nodes\":[";
    for (std::size_t i = 0; i < allowed_nodes.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(allowed_nodes[i]);
    }
    out += ']';
  }
  if (!allowed_subnets.empty()) append_id_list(out, "allowed_subnets", allowed_subnets);
  if (!allowed_groups.empty()) append_id_list(out, "allowed_groups", allowed_groups);
  if (owner_cert) append_hex(out, "owner_cert", *owner_cert);
  out += '}';
}

std::string CapabilityAnnouncement::to_json() const {
  std::string out;
  append_json(out, false);
  return out;
}

Bytes CapabilityAnnouncement::to_bytes() const {
  const std::string text = to_json();
  return Bytes(text.begin(), text.end());
}

Bytes CapabilityAnnouncement::signed_payload() const {
  std::string text;
  append_json(text, true);
  return Bytes(text.begin(), text.end());
}

// Every other signed field must be final before this call, since a later change to one makes
// verify fail. An existing signature does not affect the payload, so signing again is possible.
std::expected<void, identity::EntityError> CapabilityAnnouncement::sign(
    const identity::EntityKeypair& keypair) {
  auto sig = keypair.try_sign(signed_payload());
  if (!sig) return std::unexpected(sig.error());
  signature = *sig;
  return {};
}

bool CapabilityAnnouncement::verify() const {
  if (!signature) return false;
  return entity_id.verify(signed_payload(), *signature) == identity::VerifyOutcome::Valid;
}

// Metadata is part of the signed payload, so once a key has been removed here the original
// signature no longer matches. Verify and forward before calling this.
void CapabilityAnnouncement::strip_reserved_metadata() {
  for (std::string_view key : kReservedMetadataKeys) {
    if (auto it = capabilities.metadata.find(key); it != capabilities.metadata.end()) {
      capabilities.metadata.erase(it);
    }
  }
}

namespace {

// N is the decoded length: 64 bytes take 128 hex digits, 156 take 312. A value that is not a
// string and a string that does not decode give different errors.
template <std::size_t N>
json::Result<std::array<std::uint8_t, N>> read_hex_array(json::Value v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  auto bytes = core::from_hex_array<N>(v.as_string());
  if (!bytes) return std::unexpected(json::custom_error(std::string(message(bytes.error())), v));
  return *bytes;
}

json::Result<ReflexAddress> read_reflex_addr(json::Value v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "socket address"));
  auto addr = ReflexAddress::parse(v.as_string());
  if (!addr) return std::unexpected(json::custom_error("invalid socket address syntax", v));
  return *addr;
}

}  // namespace

// Reads every member append_json can write; a new field has to be added in both places, or it is
// lost when a relay writes the announcement again.
json::Result<CapabilityAnnouncement> read_announcement(json::Value v) {
  CapabilityAnnouncement a;
  auto r = json::RecordReader::for_struct(v, "CapabilityAnnouncement");
  r.required("node_id", a.node_id)
      .required("entity_id", a.entity_id)
      .required("version", a.version)
      .required("timestamp_ns", a.timestamp_ns)
      .required("ttl_secs", a.ttl_secs)
      .required("capabilities", a.capabilities, read_capability_set)
      .optional("signature", a.signature, read_hex_array<64>)
      .defaulted("hop_count", a.hop_count)
      .optional("reflex_addr", a.reflex_addr, read_reflex_addr)
      .defaulted("allowed_nodes", a.allowed_nodes)
      .defaulted("allowed_subnets", a.allowed_subnets, read_subnet_ids)
      .defaulted("allowed_groups", a.allowed_groups, read_group_ids)
      .optional("owner_cert", a.owner_cert, read_hex_array<156>);
  // Errors met while reading surface only here, so "a" may be incomplete until finish succeeds.
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return a;
}

json::Result<CapabilityAnnouncement> CapabilityAnnouncement::from_json(std::string_view text) {
  return json::read_document(text, read_announcement);
}

}  // namespace vyx::mesh::capability
