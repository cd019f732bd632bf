/*
 * Turns a JSON value into text by walking it recursively, with each object's members sorted first,
 * and appends that text to one growing buffer through Sink. The same walk serves signing and
 * hashing, where a float stops it with an error, and authored values, where floats pass. Signing
 * and verifying work on the text that signed_payload_text builds, so both sides must reach the
 * same bytes from the same members. Tag parsing, transcript hashing and the field readers stand
 * beside this and keep no state. DirectWriter is the second way to write members: it appends them
 * in the order of its calls, without sorting.
 */
#include "payments/canonical.h"

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/hex.h"
#include "core/json_text.h"
#include "core/json_writer.h"
#include "core/utf8.h"
#include "crypto/blake3.h"
#include "mesh/identity/entity_id_json.h"
#include "payments/internal/read.h"

namespace vyx::payments {

namespace bj = boost::json;

// A kind whose case only breaks takes the last line, so the function returns a text for a value
// outside the enum too.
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
  // Fixed notation gets long at both ends of the range: 1e308 has 309 digits and 5e-324 has 324
  // after the point. Both fit in 512 characters with sign and point.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return core::json::format_f64(v);
  return std::string(buf, r.ptr);
}

namespace {

// Members of one object ordered by their keys' bytes, as references (nothing is copied); records
// have a few dozen members at most, so the list lives on the stack.
using MemberList = boost::container::small_vector<const bj::key_value_pair*, 24>;

// The pointers refer into `o`, so the list is good only while the object lives unchanged.
// Uppercase sorts before lowercase and multi-byte UTF-8 after ASCII: "Z" (0x5A), "a" (0x61), "é"
// (0xC3 first).
MemberList sorted_members(const bj::object& o) {
  MemberList members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  auto less = [](const auto* a, const auto* b) {
    const std::string_view x = a->key(), y = b->key();
    // Most keys differ in their first byte; the rest compare as unsigned bytes.
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      // Plain char may be signed, which would put 0xC3 before 0x61 and disagree with the
      // string_view comparison below.
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  };
  // Insertion sort on short lists: each member moves left past the greater ones, and keys already
  // in order cost one comparison each.
  if (members.size() <= 16) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      const auto* m = members[i];
      std::size_t j = i;
      for (; j > 0 && less(m, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = m;
    }
  } else {
    std::sort(members.begin(), members.end(), less);
  }
  return members;
}

// Whether any byte of the word is below 0x20, a quote or a backslash (the bytes rule 3 escapes).
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
// Tests eight bytes at once: subtracting n from a byte below n borrows and sets its high bit, and
// `& ~w` drops bytes that had that bit already, so UTF-8 bytes from 0x80 up do not count. The xor
// turns a quote or backslash into zero, which the subtraction of 1 then finds. A borrow can mark a
// higher byte wrongly, but only above a byte that truly matched, so the yes or no is exact.
inline bool needs_escape(std::uint64_t w) noexcept {
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return ((below_space | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighs) != 0;
}

// Writes straight into the caller's string: room is made in large steps and the string is cut
// to what was written when the sink goes.
class Sink {
 public:
  // Writing starts after the text the string already holds. Until the sink is gone the string's
  // size includes unused room, so nobody else may read or append to it.
  explicit Sink(std::string& out) : out_(out), pos_(out.size()) {}
  ~Sink() { out_.resize(pos_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // The pointer holds only until the next call that may grow the string. Room is not counted as
  // written until advance() or put() moves the position.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (out_.size() - pos_ < n) [[unlikely]] grow(n);
    return out_.data() + pos_;
  }
  void advance(std::size_t n) noexcept { pos_ += n; }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++pos_;
  }
  [[gnu::always_inline]] void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    pos_ += s.size();
  }

 private:
  // Doubling keeps the number of reallocations small over many short writes; the second operand
  // covers a single write larger than that.
  [[gnu::noinline]] void grow(std::size_t n) { out_.resize(std::max(out_.size() * 2, pos_ + n + 256)); }

  std::string& out_;
  std::size_t pos_;
};

// A string by rule 3: runs that need no escape are copied whole, eight bytes tested at a time.
void put_string(Sink& sink, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* const start = sink.room(6 * s.size() + 2);
  char* o = start;
  *o++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  // `run` marks the first byte read but not yet copied; it moves only when an escape has been
  // written.
  const char* run = p;
  while (p < end) {
    // The word is loaded only while eight bytes remain, so it never reads past the end. A word
    // with a match falls through to the single-byte test, which steps up to the byte concerned.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!needs_escape(w)) {
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    std::memcpy(o, run, static_cast<std::size_t>(p - run));
    o += p - run;
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\f': *o++ = 'f'; break;
      case '\n': *o++ = 'n'; break;
      case '\r': *o++ = 'r'; break;
      case '\t': *o++ = 't'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHex[c >> 4];
        *o++ = kHex[c & 0xF];
        break;
    }
    run = ++p;
  }
  // Copies what follows the last escape, or the whole string when there was none.
  std::memcpy(o, run, static_cast<std::size_t>(end - run));
  o += end - run;
  *o++ = '"';
  sink.advance(static_cast<std::size_t>(o - start));
}

template <class Int>
void put_int(Sink& sink, Int v) {
  // The longest 64-bit integers, 18446744073709551615 and -9223372036854775808, take 20
  // characters, so to_chars cannot run out of room.
  char* at = sink.room(24);
  sink.advance(static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - at));
}

// The flag is passed down through arrays and objects, so a float nested at any depth is treated
// like one at the top. An error returns at once and leaves the text written so far.
template <bool kAllowFloat>
EnvelopeResult<void> write_value(const bj::value& v, Sink& out) {
  switch (v.kind()) {
    case bj::kind::null: out.put("null"); return {};
    case bj::kind::bool_: out.put(v.get_bool() ? "true" : "false"); return {};
    // Signed and unsigned kinds print the same digits for the same number, so how a parser stored
    // 5 does not change the bytes.
    case bj::kind::uint64: put_int(out, v.get_uint64()); return {};
    case bj::kind::int64: put_int(out, v.get_int64()); return {};
    case bj::kind::double_:
      if constexpr (kAllowFloat) {
        std::string f;
        core::json::append_f64(f, v.get_double());
        out.put(f);
        return {};
      } else {
        return std::unexpected(EnvelopeError::float_value(v.get_double()));
      }
    case bj::kind::string: put_string(out, v.get_string()); return {};
    case bj::kind::array: {
      out.put('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.put(',');
        first = false;
        if (auto r = write_value<kAllowFloat>(e, out); !r) return r;
      }
      out.put(']');
      return {};
    }
    case bj::kind::object: {
      out.put('{');
      bool first = true;
      for (const auto* kv : sorted_members(v.get_object())) {
        if (!first) out.put(',');
        first = false;
        put_string(out, kv->key());
        out.put(':');
        if (auto r = write_value<kAllowFloat>(kv->value(), out); !r) return r;
      }
      out.put('}');
      return {};
    }
  }
  return {};
}

}  // namespace

EnvelopeResult<void> write_canonical(const bj::value& v, std::string& out) {
  Sink sink(out);
  return write_value<false>(v, sink);
}

// With floats allowed no branch of write_value returns an error, so the result can be dropped.
void write_sorted(const bj::value& v, std::string& out) {
  Sink sink(out);
  (void)write_value<true>(v, sink);
}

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
  {
    // The inner block ends the sink before `out` is returned; its destructor is what cuts off the
    // unused room.
    Sink sink(out);
    sink.put('{');
    bool first = true;
    for (const auto* kv : sorted_members(v.get_object())) {
      // Only the top level is filtered: a "signature" inside a nested object stays in the signed
      // text. The test comes before the comma, so skipping leaves no stray separator.
      if (kv->key() == "signature") continue;
      if (!first) sink.put(',');
      first = false;
      put_string(sink, kv->key());
      sink.put(':');
      if (auto r = write_value<false>(kv->value(), sink); !r) return std::unexpected(std::move(r.error()));
    }
    sink.put('}');
  }
  return out;
}

namespace {

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> parse_version(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `n` is at most 2^32 - 1 before the next multiplication and
    // cannot overflow 64 bits. "4294967295" passes, "4294967296" is refused, and "007" reads as 7.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

VersionError malformed(std::string_view tag) {
  return {VersionError::Kind::MalformedTag, {}, {}, std::string(tag)};
}

}  // namespace

std::expected<std::pair<std::string, std::uint32_t>, VersionError> parse_tag(std::string_view tag) {
  // The last "@" divides the tag: "a@b@2" is the name "a@b" at version 2. "@1" has no name and
  // "a@" no version; both are malformed.
  const auto at = tag.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::unexpected(malformed(tag));
  auto version = parse_version(tag.substr(at + 1));
  if (!version) return std::unexpected(malformed(tag));
  return std::pair{std::string(tag.substr(0, at)), *version};
}

std::expected<void, VersionError> ensure_tag(std::string_view expected, std::string_view found) {
  if (expected == found) return {};
  auto e = parse_tag(expected);
  if (!e) return std::unexpected(std::move(e.error()));
  auto f = parse_tag(found);
  if (!f) return std::unexpected(std::move(f.error()));
  // Names are compared before versions, so a different object at a different version is reported
  // as the wrong object.
  if (e->first != f->first) {
    return std::unexpected(VersionError{VersionError::Kind::WrongObject, {}, std::string(expected), std::string(found)});
  }
  if (e->second != f->second) {
    return std::unexpected(VersionError{VersionError::Kind::UnsupportedVersion, f->first, {}, {}, f->second, e->second});
  }
  return {};
}

std::array<std::uint8_t, 8> le_bytes(std::uint64_t v) noexcept {
  std::array<std::uint8_t, 8> b{};
  // The lowest byte comes first on any host: 258 gives 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

std::string transcript_hash(std::string_view domain, std::initializer_list<ByteView> parts) {
  crypto::Blake3Hasher h;
  h.update(domain);
  for (ByteView p : parts) {
    // The length before each part fixes where it ends: the parts "ab", "c" and "a", "bc" give
    // different hashes although their joined bytes are equal.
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
  // Checked before signing, since a signature by another key would only fail later, in
  // verify_payload.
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
  // The length must be settled before the copy below, which reads 64 bytes whatever was decoded.
  if (bytes->size() != 64) return std::unexpected(cj::custom_error("signature must be 64 bytes", v));
  Signature s{};
  std::memcpy(s.data(), bytes->data(), s.size());
  return s;
}

cj::Result<EntityId> read_entity(cj::Value v) { return cj::read<EntityId>(v); }

cj::Result<AtomicAmount> read_amount(cj::Value v) {
  if (!v.is_string()) return std::unexpected(cj::invalid_type(v, "a string"));
  auto a = AtomicAmount::parse(v.as_string());
  if (!a) return std::unexpected(cj::custom_error(a.error().message(), v));
  return *a;
}

// `known` must list every member the record reads by name, or that member is kept here as well. If
// a name comes twice, the later value stays.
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
  // Assignment replaces a member of the same name, so an extra sharing a named field's key would
  // overwrite it; read_extras leaves the known names out.
  for (const auto& [k, v] : extras) o[k] = v;
}

// Writes the separator and the key, so a value must follow at once. The braces around the members
// are not written here.
void DirectWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  cj::append_json_string(out_, k);
  out_ += ':';
}

// The text is checked before the key is written, so false leaves the output as it was.
bool DirectWriter::text(std::string_view k, std::string_view value) {
  if (!core::is_valid_utf8(value)) return false;
  key(k);
  cj::append_json_string(out_, value);
  return true;
}

// `json` goes in as it stands, so it must already be one complete JSON value.
void DirectWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
}

void DirectWriter::u64(std::string_view k, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  raw(k, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Returns false for an extra that bears a known name, a key that is not UTF-8 or a value that
// cannot be written. Extras before it are already in the output by then, so the caller must
// discard the text.
bool DirectWriter::extras(const Extras& extras, std::initializer_list<std::string_view> known) {
  for (const auto& [k, v] : extras) {
    if (std::find(known.begin(), known.end(), k) != known.end() || !core::is_valid_utf8(k)) return false;
    auto value = cj::write_compact(v, cj::NonFinite::Null);
    if (!value) return false;
    raw(k, *value);
  }
  return true;
}

}  // namespace internal

}  // namespace vyx::payments
