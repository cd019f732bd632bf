/*
 * Turns an MCP tool declaration into the descriptor and the flat metadata map under which it is
 * published, and hashes its schemas. A declaration read from JSON text goes through the lowering
 * step, which derives one channel-safe id and uses it for the descriptor and for each metadata
 * key. Both schema texts and schema hashes rest on one recursive JSON writer with sorted members,
 * so member order never changes the output. The hash path also sorts the string lists under
 * "required", which the descriptor text leaves in their given order. Credential classification
 * stands apart and works only from the launch command and environment names.
 */
#include "mcp/model.h"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/hex.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "crypto/blake2s.h"
#include "crypto/siphash.h"

namespace vyx::mcp {

namespace json = core::json;

namespace {

constexpr std::size_t kMaxToolIdLen = 200;
// Leaves room for "_" and six hex digits: 193 + 1 + 6 = 200, so a derived id still fits the limit.
// Change it together with the suffix format in tool_id_for.
constexpr std::size_t kDerivedKeep = kMaxToolIdLen - 7;

bool tool_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
}

// Decides whether a name can serve as its own id. Empty segments are refused up front, then each
// segment is compared whole, so "a/../b" fails while "a..b" passes. Upper case fails too, as
// tool_id_char does not accept it.
bool is_channel_safe(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolIdLen) return false;
  if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos) return false;
  if (!std::all_of(name.begin(), name.end(), tool_id_char)) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto seg = name.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// Only the 26 ASCII letters change; other bytes, including those of multi-byte characters, pass
// through whatever the locale.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Doubles: the shortest digits that read back, plain between decimal exponents -5 and 15,
// otherwise mantissa, "e", sign and exponent.
bool append_double(std::string& out, double d) {
  // Infinity and NaN have no JSON form, so the whole write fails here before anything is appended.
  if (!std::isfinite(d)) return false;
  char buf[64];
  // The shortest scientific form needs at most 24 characters, so the buffer cannot overflow and
  // the error code is not looked at.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // std::from_chars accepts a leading "-" but not a "+", hence the skip.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  if (negative) out.push_back('-');
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      // For 0.00012 the digits are "12" and the exponent is -4, so three zeros follow the point:
      // "0.00012".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // Digits that end before the decimal point are padded: 1500 has digits "15" and exponent 3,
      // so int_len is 4 and the text is "1500.0". The ".0" keeps a double distinct from an
      // integer, so 1.0 and 1 yield different texts and different schema hashes.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    // Going through an int drops the zero padding of std::to_chars: 1e-07 comes out as "1e-7".
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return true;
}

// An object's members in key order (equal keys keep their order), as canonical texts write them.
std::vector<const boost::json::key_value_pair*> members_by_key(const boost::json::object& obj) {
  // Holds pointers into `obj`, so the object must outlive the result and stay unmodified while it
  // is used. Keys compare by unsigned byte value, which puts "Z" before "a".
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.push_back(&kv);
  std::stable_sort(members.begin(), members.end(),
                   [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
  return members;
}

// Appends to `out` and recurses into containers. After a false return `out` holds a partial text,
// so a caller has to discard it, as write_sorted_json does, or overwrite it, as hash_of_schema
// does.
bool write_value(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return true;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return true;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return true;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return true;
    case boost::json::kind::double_: return append_double(out, v.get_double());
    case boost::json::kind::string: {
      std::string_view s = v.get_string();
      // Text that is not valid UTF-8 fails the whole document instead of being repaired; member
      // names get the same check below.
      if (!core::is_valid_utf8(s)) return false;
      json::append_json_string(out, s);
      return true;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_value(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (auto* kv : members_by_key(v.get_object())) {
        if (!first) out.push_back(',');
        first = false;
        if (!core::is_valid_utf8(kv->key())) return false;
        json::append_json_string(out, kv->key());
        out.push_back(':');
        if (!write_value(out, kv->value())) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

json::Result<boost::json::value> read_any(json::Value v) { return json::to_boost(v); }

}  // namespace

namespace spec {
std::expected<Tool, json::Error> parse_tool(std::string_view text) {
  return json::read_document(text, [](json::Value v) -> json::Result<Tool> {
    Tool t;
    // Read into a local first and moved into the tool only once finish() has reported success;
    // "name" is the one member the reader requires.
    std::optional<boost::json::value> output;
    auto done = json::RecordReader::for_struct(v, "Tool")
                    .required("name", t.name)
                    .optional("title", t.title)
                    .optional("description", t.description)
                    .defaulted("inputSchema", t.input_schema, read_any)
                    .optional("outputSchema", output, read_any)
                    .finish();
    if (!done) return std::unexpected(done.error());
    t.output_schema = std::move(output);
    return t;
  });
}
}  // namespace spec

// These spellings are published in the bridge metadata and are also what
// credential_status_from_label matches, so changing one changes both directions.
std::string_view label(CredentialStatus s) noexcept {
  switch (s) {
    case CredentialStatus::Credentialed: return "credentialed";
    case CredentialStatus::ExternalApi: return "external_api";
    case CredentialStatus::Unknown: return "unknown";
    case CredentialStatus::None: return "none";
  }
  // Reached only by a value outside the enumerators, which is then reported as unknown.
  return "unknown";
}

std::string_view label(Substitutability s) noexcept {
  return s == Substitutability::ProviderEquivalent ? "provider_equivalent" : "provider_local";
}

std::optional<CredentialStatus> credential_status_from_label(std::string_view text) noexcept {
  // Searches through label() so that the spellings live in one place; a new enumerator has to be
  // added to this list or its label will not read back.
  for (auto s : {CredentialStatus::Credentialed, CredentialStatus::ExternalApi, CredentialStatus::Unknown,
                 CredentialStatus::None}) {
    if (label(s) == text) return s;
  }
  return std::nullopt;
}

// Repeats the spellings of label(Substitutability), so the two must be edited together. The match
// is exact and case-sensitive.
std::optional<Substitutability> substitutability_from_label(std::string_view text) noexcept {
  if (text == "provider_local") return Substitutability::ProviderLocal;
  if (text == "provider_equivalent") return Substitutability::ProviderEquivalent;
  return std::nullopt;
}

std::optional<CredentialOverride> credential_override_from_text(std::string_view text) noexcept {
  if (text == "detect") return CredentialOverride::Detect;
  if (text == "credentialed") return CredentialOverride::Credentialed;
  if (text == "no-credentials") return CredentialOverride::NoCredentials;
  return std::nullopt;
}

// A safe name is its own id; another is lowered to a readable stem plus a hash, "Get Weather"
// giving "get_weather_" and six hex digits. A derived id is itself channel-safe, so passing it in
// again returns it unchanged. An empty name yields just "_" and the hash.
std::string tool_id_for(std::string_view name) {
  if (is_channel_safe(name)) return std::string(name);
  Bytes input(name.begin(), name.end());
  // The hash covers the original name and this end byte, under a fixed zero key, so ids are the
  // same in each run. It tells apart names with equal stems, such as "Foo" and "FOO", up to a
  // collision in the 24 bits kept. Altering key, byte or mask would rename every derived tool.
  input.push_back(0xFF);
  const std::uint64_t h = crypto::siphash13(0, 0, input) & 0xFFFFFF;
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "%06llx", static_cast<unsigned long long>(h));
  std::string mapped;
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto ch = core::first_utf8_char(rest);
    // A zero length counts as one byte, otherwise the loop would never advance. A multi-byte
    // character becomes a single "_".
    const std::size_t len = ch.length == 0 ? 1 : ch.length;
    const char c = rest.front();
    if (len == 1 && c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      mapped.push_back(c);
    } else {
      mapped.push_back('_');
    }
    rest.remove_prefix(len);
  }
  // The stem is pure ASCII by now, so the cut cannot split a character. The hash was taken over
  // the full name, so long names that differ only past the cut still get their own suffix.
  if (mapped.size() > kDerivedKeep) mapped.resize(kDerivedKeep);
  mapped.push_back('_');
  mapped += suffix;
  return mapped;
}

// For example "tool::get_weather::visibility". An id from tool_id_for cannot contain ":", so the
// separators stay unambiguous.
std::string metadata_key(std::string_view tool_id, std::string_view field) {
  std::string key = "tool::";
  key += tool_id;
  key += "::";
  key += field;
  return key;
}

LoweredTool lower_tool(const spec::Tool& tool, const LoweringContext& ctx) {
  LoweredTool out;
  const std::string id = tool_id_for(tool.name);
  auto& d = out.descriptor;
  d.tool_id = id;
  d.name = tool.title ? *tool.title : tool.name;
  d.version = ctx.server_version.empty() ? "0" : ctx.server_version;
  d.description = tool.description;
  auto input = write_sorted_json(tool.input_schema);
  // An input schema that cannot be written is published as the empty object, whereas an unwritable
  // output schema is left out.
  d.input_schema = input ? std::move(*input) : std::string("{}");
  if (tool.output_schema) {
    auto output = write_sorted_json(*tool.output_schema);
    if (output) d.output_schema = std::move(*output);
  }
  // Pricing is looked up by the MCP name, not by the derived id.
  if (auto it = ctx.pricing.find(tool.name); it != ctx.pricing.end()) d.pricing_terms = it->second;
  // Kept beside the id because a derived id cannot be turned back into the name, and ToolInvoker
  // is called with the MCP name.
  out.mcp_name = tool.name;
  auto& m = out.bridge_metadata;
  m[metadata_key(id, "compat_tier")] = std::string(mesh::rpc::kBridgeCompatTier);
  m[metadata_key(id, "credential_status")] = std::string(label(ctx.credential_status));
  m[metadata_key(id, "substitutability")] = std::string(label(ctx.substitutability));
  // Visibility and invocation scope are fixed here for each lowered tool; nothing in the context
  // changes them.
  m[metadata_key(id, "visibility")] = "owner_only";
  m[metadata_key(id, "invocation_scope")] = "same_root_identity";
  if (d.pricing_terms) m[metadata_key(id, "pricing_terms")] = *d.pricing_terms;
  return out;
}

// `under` is the name of the member that holds `v`, or empty at the root and for array elements.
// It exists only to recognise lists held by a "required" member, at whatever depth.
boost::json::value canonicalize_json_under(const boost::json::value& v, std::optional<std::string_view> under) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      // A boost object holds each name once (the last value of a repeated one); the writer
      // orders them, so the canonical object is rebuilt in sorted order here.
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : obj) members.push_back(&kv);
      std::stable_sort(members.begin(), members.end(),
                       [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      boost::json::object out;
      out.reserve(members.size());
      for (auto* kv : members) out.emplace(kv->key(), canonicalize_json_under(kv->value(), kv->key()));
      return out;
    }
    case boost::json::kind::array: {
      boost::json::array out;
      const auto& arr = v.get_array();
      out.reserve(arr.size());
      for (const auto& e : arr) out.push_back(canonicalize_json_under(e, std::nullopt));
      // Order carries no meaning in a list of required names, so ["b","a"] becomes ["a","b"]. One
      // non-string element, as in ["b",1], leaves the list as it was, and repeated names are kept.
      if (under && *under == "required" &&
          std::all_of(out.begin(), out.end(), [](const boost::json::value& e) { return e.is_string(); })) {
        std::stable_sort(out.begin(), out.end(), [](const boost::json::value& a, const boost::json::value& b) {
          return std::string_view(a.get_string()) < std::string_view(b.get_string());
        });
      }
      return out;
    }
    default: return v;
  }
}

std::expected<std::string, std::string> write_sorted_json(const boost::json::value& v) {
  std::string out;
  if (!write_value(out, v)) return std::unexpected(std::string("value cannot be written as JSON"));
  return out;
}

namespace {
// What write_sorted_json writes for canonicalize_json_under(v, under), written straight from
// `v`: a search hashes the schema of every tool it finds, and the canonical copy cost more
// than the text.
bool write_canonical(std::string& out, const boost::json::value& v, bool under_required) {
  // Has to follow the same rules as canonicalize_json_under; a change to one without the other
  // makes the hash differ from that of the canonical copy.
  if (const auto* arr = v.if_array()) {
    const bool all_text = std::all_of(arr->begin(), arr->end(), [](const boost::json::value& e) { return e.is_string(); });
    if (under_required && all_text) {
      std::vector<const boost::json::value*> sorted;
      sorted.reserve(arr->size());
      for (const auto& e : *arr) sorted.push_back(&e);
      std::stable_sort(sorted.begin(), sorted.end(), [](const boost::json::value* a, const boost::json::value* b) {
        return std::string_view(a->get_string()) < std::string_view(b->get_string());
      });
      out.push_back('[');
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (!write_value(out, *sorted[i])) return false;
      }
      out.push_back(']');
      return true;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : *arr) {
      if (!first) out.push_back(',');
      first = false;
      // Elements are not directly under "required", so an array nested inside such a list keeps
      // its order.
      if (!write_canonical(out, e, false)) return false;
    }
    out.push_back(']');
    return true;
  }
  if (const auto* obj = v.if_object()) {
    out.push_back('{');
    bool first = true;
    for (auto* kv : members_by_key(*obj)) {
      if (!first) out.push_back(',');
      first = false;
      if (!core::is_valid_utf8(kv->key())) return false;
      json::append_json_string(out, kv->key());
      out.push_back(':');
      if (!write_canonical(out, kv->value(), std::string_view(kv->key()) == "required")) return false;
    }
    out.push_back('}');
    return true;
  }
  return write_value(out, v);
}

std::string hash_of_schema(const boost::json::value& schema) {
  std::string bytes;
  // Assignment replaces the partial text a failed write leaves behind, so an unwritable schema
  // gets the hash of the empty object.
  if (!write_canonical(bytes, schema, false)) bytes = "{}";
  const auto digest = crypto::blake2s(as_bytes(bytes));
  // Keeps the first 16 bytes of the digest, which gives 32 hex digits.
  return core::to_hex(ByteView(digest.data(), 16));
}

// Many tools take no arguments and declare the empty object; a search hashes every tool.
const std::string& empty_schema_hash() {
  // Computed on first use; initialisation of a local static is thread-safe, and the returned
  // reference stays valid for later calls.
  static const std::string empty = hash_of_schema(boost::json::object{});
  return empty;
}

// Matches only {}; a null schema is hashed as the text "null".
bool is_empty_object(const boost::json::value& v) { return v.is_object() && v.get_object().empty(); }
}  // namespace

std::string schema_hash(const boost::json::value& schema) {
  return is_empty_object(schema) ? empty_schema_hash() : hash_of_schema(schema);
}

// Yields the same hash as schema_hash, added after whatever `out` already holds; for the empty
// object no temporary string is made.
void append_schema_hash(std::string& out, const boost::json::value& schema) {
  out += is_empty_object(schema) ? empty_schema_hash() : hash_of_schema(schema);
}

bool is_known_external_api(std::string_view program, const std::vector<std::string>& args) {
  static constexpr std::string_view kKnown[] = {"server-github", "server-gitlab",      "server-slack",
                                                "server-brave-search", "server-google-maps", "server-sentry",
                                                "server-linear", "server-notion"};
  // A case-insensitive substring test, so a package scope or version suffix does not hide a name:
  // "@x/Server-GitHub@1" hits. Arguments are tested as well because the program may be just a
  // launcher such as npx.
  auto hit = [](std::string_view text) {
    const std::string lower = ascii_lower(text);
    return std::any_of(std::begin(kKnown), std::end(kKnown),
                       [&](std::string_view k) { return lower.find(k) != std::string::npos; });
  };
  if (hit(program)) return true;
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return hit(a); });
}

namespace credentials {
std::expected<CredentialStatus, ClassifyError> classify(std::string_view program, const std::vector<std::string>& args,
                                                        const std::vector<std::pair<std::string, std::string>>& env,
                                                        std::optional<CredentialOverride> override_, bool force) {
  // Declaring that there are no credentials counts only together with `force`; without it the call
  // fails instead of falling back to detection. This is the one path to None, since detection that
  // finds nothing ends in Unknown. `force` has no effect on the other paths.
  if (override_ == CredentialOverride::NoCredentials) {
    if (!force) return std::unexpected(ClassifyError{});
    return CredentialStatus::None;
  }
  if (override_ == CredentialOverride::Credentialed) return CredentialStatus::Credentialed;
  // Matched anywhere in the upper-cased variable name, so "github_token" hits TOKEN. The short
  // "KEY" also covers the longer key markers and takes in names like "MONKEY", leaning towards
  // Credentialed.
  static constexpr std::string_view kMarkers[] = {"TOKEN", "SECRET",     "PASSWORD",    "PASSWD", "CREDENTIAL",
                                                  "APIKEY", "API_KEY",   "ACCESS_KEY",  "PRIVATE_KEY",
                                                  "AUTH",  "BEARER",     "SESSION",     "COOKIE", "KEY"};
  for (const auto& [key, value] : env) {
    (void)value;  // only names are examined, never values
    const std::string upper = ascii_upper(key);
    if (std::any_of(std::begin(kMarkers), std::end(kMarkers),
                    [&](std::string_view m) { return upper.find(m) != std::string::npos; })) {
      return CredentialStatus::Credentialed;
    }
  }
  // Comes after the environment check, so a known server started with a token variable is
  // Credentialed and the same server without one is ExternalApi.
  if (is_known_external_api(program, args)) return CredentialStatus::ExternalApi;
  return CredentialStatus::Unknown;
}
}  // namespace credentials

}  // namespace vyx::mcp
