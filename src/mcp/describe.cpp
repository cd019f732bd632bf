/*
 * Serves and reads the catalog of bridged tools as JSON. Lowered tools become BridgedToolInfo
 * records; CatalogCell turns a snapshot of them into ready-made record texts, and DescribeHandler
 * answers by joining the texts the caller may see. On the reading side, a direct one-pass reader
 * tries the usual written form and the general reader takes whatever it gives up on. The writer,
 * the direct reader and the general reader share one set of field names and required fields, so a
 * change to a record must be made in all three.
 */
#include "mcp/describe.h"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <type_traits>

#include "core/hex.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "mcp/codes.h"

namespace vyx::mcp {

namespace json = core::json;
using mesh::rpc::HandlerResult;
using mesh::rpc::RpcContext;
using mesh::rpc::RpcHandlerError;
using mesh::rpc::RpcResponsePayload;

namespace {

std::expected<boost::json::value, json::Error> parse_schema_text(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return json::to_boost(doc->root());
}

json::Result<boost::json::value> describe_read_value(json::Value v) { return json::to_boost(v); }

// An explicit null gives the same empty optional as an absent member.
json::Result<std::optional<boost::json::value>> describe_read_opt_value(json::Value v) {
  if (v.is_null()) return std::optional<boost::json::value>{};
  auto r = json::to_boost(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<boost::json::value>(std::move(*r));
}

// The general reader's view of a record. The names, and the split between required and defaulted,
// must match kFieldNames and kRequired in DirectReader, or the two readers would accept different
// replies.
json::Result<BridgedToolInfo> read_tool_info(json::Value v) {
  BridgedToolInfo t;
  auto done = json::RecordReader::for_struct(v, "BridgedToolInfo")
                  .required("tool_id", t.tool_id)
                  .required("name", t.name)
                  .defaulted("description", t.description)
                  .required("input_schema", t.input_schema, describe_read_value)
                  .defaulted("output_schema", t.output_schema, describe_read_opt_value)
                  .required("version", t.version)
                  .required("compat_tier", t.compat_tier)
                  .required("credential_status", t.credential_status)
                  .required("substitutability", t.substitutability)
                  .required("visibility", t.visibility)
                  .required("invocation_scope", t.invocation_scope)
                  .defaulted("schema_hash", t.schema_hash)
                  .defaulted("pricing_terms", t.pricing_terms)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return t;
}

void put_key(std::string& out, std::string_view key) {
  json::append_json_string(out, key);
  out.push_back(':');
}

void put_text(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  put_key(out, key);
  json::append_json_string(out, value);
}

void put_schema(std::string& out, std::string_view key, const boost::json::value& v) {
  out.push_back(',');
  put_key(out, key);
  auto text = write_sorted_json(v);
  // A schema that cannot be written becomes null, which keeps the member and the surrounding JSON
  // well formed.
  out += text ? *text : std::string("null");
}

// ---- the direct reader of the describe reply ----
//
// A search reads one reply per provider on the searching thread, and the general record reader
// builds a document tree, then a tree of Boost values from it, then copies every text into the
// records. Replies are nearly always in the form write_describe_response gives them (records
// as objects, each field once), so that form is read here in one pass straight into the
// records and the Boost values of the schemas; members it does not know are read and dropped. Whatever this reader is not sure to read as
// the general one does (an escape it cannot decode, a number out of range, an unknown form, a
// duplicate field, any error at all) makes it give up; read_describe_response then reads the
// text with the general reader, which gives the result or the error with its position.
// A schema a search only checks: read as the value would be, kept nowhere.
struct Skipped {};

// The records read (BridgedToolInfo), or only their texts, borrowed (BridgedToolTexts): one
// grammar for both, so that the two accept the same replies with the same texts.
template <class Record>
class DirectReader {
 public:
  // `decoded` keeps the texts that had escapes, for a reader of borrowed texts.
  explicit DirectReader(std::string_view text, std::deque<std::string>* decoded = nullptr)
      : p_(text.data()), end_(text.data() + text.size()), decoded_(decoded) {}

  // Succeeds when the text is a single object with exactly one "tools" member and nothing but
  // whitespace after it. A partly filled list is dropped with the nullopt.
  std::optional<std::vector<Record>> read() {
    std::vector<Record> tools;
    bool have_tools = false;
    if (!take('{')) return std::nullopt;
    if (!take('}')) {
      for (;;) {
        std::string_view name;
        if (!key(name)) return std::nullopt;
        if (name == "tools") {
          if (have_tools || !tool_list(tools)) return std::nullopt;
          have_tools = true;
        } else {
          Skipped skipped;
          if (!value(skipped, 1)) return std::nullopt;
        }
        if (!next_member()) break;
      }
      if (!take('}')) return std::nullopt;
    }
    skip_ws();
    if (!have_tools || p_ != end_) return std::nullopt;
    return tools;
  }

 private:
  // Schemas nested deeper give up: the general reader's depth limits apply then.
  static constexpr int kMaxDepth = 64;

  // The order is the one append_describe_record writes in. Each value serves both as an index into
  // kFieldNames and as a bit position in the mask of fields seen.
  enum Field : unsigned {
    kToolId, kName, kDescription, kInputSchema, kOutputSchema, kVersion, kCompatTier, kCredentialStatus,
    kSubstitutability, kVisibility, kInvocationScope, kSchemaHash, kPricingTerms, kFieldCount
  };
  static constexpr std::string_view kFieldNames[kFieldCount] = {
      "tool_id",          "name",        "description",       "input_schema",     "output_schema",
      "version",          "compat_tier", "credential_status", "substitutability", "visibility",
      "invocation_scope", "schema_hash", "pricing_terms"};
  // The four fields left out are description, output_schema, schema_hash and pricing_terms, the
  // ones read_tool_info reads as defaulted.
  static constexpr unsigned kRequired = (1u << kToolId) | (1u << kName) | (1u << kInputSchema) | (1u << kVersion) |
                                        (1u << kCompatTier) | (1u << kCredentialStatus) |
                                        (1u << kSubstitutability) | (1u << kVisibility) | (1u << kInvocationScope);

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  // Whitespace, then whether `c` stands there (taken when it does).
  bool take(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // After a member or element: a comma (taken) means another follows.
  bool next_member() { return take(','); }

  // A string's decoded text: borrowed from the source when it has no escapes, else decoded
  // into `scratch`.
  bool string(std::string_view& out, std::string& scratch) {
    skip_ws();
    if (p_ == end_ || *p_ != '"') return false;
    const char* begin = ++p_;
    bool high = false;
    bool escaped = false;
    const char* run = begin;
    for (;;) {
      // Eight plain bytes at a time: none a quote, a backslash, a control or a non-ASCII byte.
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
        // Each term sets a byte's top bit when that byte needs a closer look. A quote XORed with
        // the quote pattern is 0, and subtracting 1 borrows into the top bit; a newline, 0x0A,
        // less 0x20 does the same; w itself marks non-ASCII bytes. A borrow can also mark the byte
        // above a real match, which is harmless because the byte loop then looks at each one.
        const std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                      ((w - kOnes * 0x20) & ~w) | w;
        if (special & kHigh) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        // Cleared at the first escape only; later escapes in the same string append to what is
        // already decoded.
        if (!escaped) scratch.clear();
        escaped = true;
        // Copies the plain stretch before the backslash in one go; run then restarts after the
        // escape.
        scratch.append(run, p_);
        ++p_;
        if (!escape(scratch)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      high |= c >= 0x80;
      ++p_;
    }
    // Checking the source bytes is enough for the decoded text too: escapes are plain ASCII in the
    // source, and escape() refuses lone surrogates, so what it appends is valid.
    if (high && !core::is_valid_utf8(std::string_view(begin, static_cast<std::size_t>(p_ - begin)))) return false;
    if (escaped) {
      scratch.append(run, p_);
      // This view points into the scratch and holds until the next string with an escape is read
      // through the same scratch.
      out = scratch;
    } else {
      out = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
    }
    ++p_;
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = core::hex_value(*p_++);
      if (h < 0) return false;
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    // A low surrogate may not come first; a high one must be followed at once by an escaped low
    // one.
    if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    core::json::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // A member's name and its colon.
  bool key(std::string_view& out) {
    if (!string(out, key_scratch_)) return false;
    return take(':');
  }

  // Whether the next member's name is `name` written without escapes (taken with its colon
  // when it is).
  bool plain_key(std::string_view name) {
    skip_ws();
    const auto n = name.size();
    // The 2 counts the quotes, so "tool_id" needs 9 bytes to be left before they are compared.
    // When the name differs, the position stays at the opening quote and key() can read the same
    // name in full.
    if (static_cast<std::size_t>(end_ - p_) < n + 2 || p_[0] != '"' || p_[n + 1] != '"' ||
        std::memcmp(p_ + 1, name.data(), n) != 0) {
      return false;
    }
    p_ += n + 2;
    return take(':');
  }

  bool text(std::string& out) {
    std::string_view s;
    if (!string(s, text_scratch_)) return false;
    out.assign(s.data(), s.size());
    return true;
  }
  // Borrowed from the reply, or from a decoded copy kept for the reader's caller.
  bool text(std::string_view& out) {
    if (!string(out, text_scratch_)) return false;
    // The view starts at the scratch exactly when the text had escapes. The copy goes into a deque
    // because adding to its end leaves earlier elements in place, so views handed out before stay
    // valid. A reader of borrowed texts must therefore be given a deque.
    if (out.data() == text_scratch_.data()) out = decoded_->emplace_back(out);
    return true;
  }

  // Moves on only for a full match, so is_null can test for null and leave any other value to be
  // read. What follows the word is not looked at here: "nullx" fails at the comma or bracket
  // expected next.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A number as the general reader keeps it: an integer that fits as u64 (non-negative) or
  // i64 (negative, not -0), anything else as a double read from its text.
  template <class Sink>
  bool number(Sink& out) {
    // When the value is skipped, the same grammar and range checks still run; just the assignments
    // are left out. That is what keeps both record types accepting the same replies.
    constexpr bool kKeep = std::is_same_v<Sink, boost::json::value>;
    const char* begin = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    auto digit = [this] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (*p_ == '0') {
      ++p_;
      // JSON allows no leading zeros: "0" and "0.5" pass, "01" does not.
      if (digit()) return false;
    } else if (digit()) {
      while (digit()) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        // Tested before the multiplication. For 18446744073709551616 the last step compares
        // 1844674407370955161 with (UINT64_MAX - 6) / 10 = 1844674407370955160 and reports
        // overflow; with a final 5 the two are equal and it fits. After an overflow the wrapped
        // magnitude is not used.
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++p_;
      }
    } else {
      return false;
    }
    bool fractional = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
      fractional = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
      fractional = true;
    }
    if (!fractional && !overflow) {
      if (!negative) {
        if constexpr (kKeep) out = magnitude;
        return true;
      }
      constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        // 2 to the power 63 does not fit a signed 64-bit integer before negation, so the smallest
        // value is given directly. A magnitude of 0 or beyond this limit goes on to the double
        // below.
        if constexpr (kKeep) out = magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    double v = 0;
    auto [stop, ec] = std::from_chars(begin, p_, v, std::chars_format::general);
    // A number outside the range of a double, such as 1e400, makes the reader give up instead of
    // storing an infinity or a zero.
    if (ec != std::errc() || stop != p_) return false;
    if constexpr (kKeep) out = v;
    return true;
  }

  // Any value into Boost's tree (or only read, into Skipped); an object's repeated name keeps
  // its first place and takes the later value, as the general reader's copy does.
  template <class Sink>
  bool value(Sink& out, int depth) {
    constexpr bool kKeep = std::is_same_v<Sink, boost::json::value>;
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        // A schema starts at depth 1, so 64 nested containers are read and the 65th gives up.
        // Scalars are not limited, as they do not recurse.
        if (depth > kMaxDepth) return false;
        ++p_;
        // Kept: the members go into an object; skipped, each value is only read.
        boost::json::object* obj = nullptr;
        if constexpr (kKeep) obj = &out.emplace_object();
        if (take('}')) return true;
        do {
          std::string_view name;
          if (!key(name)) return false;
          if constexpr (kKeep) {
            // The slot first: the name may live in the scratch that the value's own keys reuse.
            auto& slot =
                obj->insert_or_assign(boost::json::string_view(name.data(), name.size()), nullptr).first->value();
            // The slot stays valid during the recursion because nested values change the slot's
            // own content, not the object that holds it.
            if (!value(slot, depth + 1)) return false;
          } else {
            if (!value(out, depth + 1)) return false;
          }
        } while (next_member());
        // A trailing comma fails before this point, since next_member has taken it and key() then
        // finds a brace where a name must start.
        return take('}');
      }
      case '[': {
        if (depth > kMaxDepth) return false;
        ++p_;
        boost::json::array* arr = nullptr;
        if constexpr (kKeep) arr = &out.emplace_array();
        if (take(']')) return true;
        do {
          if constexpr (kKeep) {
            if (!value(arr->emplace_back(nullptr), depth + 1)) return false;
          } else {
            if (!value(out, depth + 1)) return false;
          }
        } while (next_member());
        return take(']');
      }
      case '"': {
        std::string_view s;
        if (!string(s, text_scratch_)) return false;
        // The assignment copies the text, which matters because the view may point into the
        // scratch that the next string overwrites.
        if constexpr (kKeep) out = boost::json::string_view(s.data(), s.size());
        return true;
      }
      case 't':
        // Set before the word is checked; if the check fails, the whole tree is discarded anyway.
        if constexpr (kKeep) out = true;
        return literal("true");
      case 'f':
        if constexpr (kKeep) out = false;
        return literal("false");
      case 'n':
        if constexpr (kKeep) out = nullptr;
        return literal("null");
      default: return number(out);
    }
  }

  bool is_null() {
    skip_ws();
    return literal("null");
  }

  template <class Text>
  bool optional_text(std::optional<Text>& out) {
    if (is_null()) {
      out.reset();
      return true;
    }
    // The engaged optional picks the overload: a std::string takes a copy, a string_view borrows.
    return text(out.emplace());
  }

  // A schema: kept as a value, or only checked.
  bool schema(boost::json::value& out) { return value(out, 1); }
  bool schema() {
    Skipped skipped;
    return value(skipped, 1);
  }
  bool optional_schema(std::optional<boost::json::value>& out) {
    if (is_null()) {
      out.reset();
      return true;
    }
    return value(out.emplace(), 1);
  }
  // For a schema that is not kept: reports whether a non-null one is there, and still reads it
  // through so that a malformed one is refused.
  bool optional_schema(bool& present) {
    present = !is_null();
    if (!present) return true;
    Skipped skipped;
    return value(skipped, 1);
  }

  bool tool(Record& t) {
    if (!take('{')) return false;
    unsigned seen = 0;
    if (!take('}')) {
      unsigned expect = 0;  // the field the writer puts next: tried first
      do {
        unsigned f = expect;
        // When an optional field was left out, the guess misses once and then recovers: after name
        // the reader expects description, finds input_schema by the search below, and next expects
        // output_schema.
        if (f >= kFieldCount || !plain_key(kFieldNames[f])) {
          std::string_view name;
          if (!key(name)) return false;
          f = 0;
          while (f < kFieldCount && kFieldNames[f] != name) ++f;
        }
        if (f == kFieldCount) {
          Skipped skipped;
          if (!value(skipped, 1)) return false;
          // In a do-while loop, continue jumps to the condition, so the comma after an unknown
          // member is still taken. The expected field stays as it was.
          continue;
        }
        // A repeated field is left to the general reader, which decides what it means.
        if (seen & (1u << f)) return false;
        seen |= 1u << f;
        expect = f + 1;
        bool ok = false;
        switch (static_cast<Field>(f)) {
          case kToolId: ok = text(t.tool_id); break;
          case kName: ok = text(t.name); break;
          case kDescription: ok = optional_text(t.description); break;
          case kInputSchema:
            if constexpr (std::is_same_v<Record, BridgedToolInfo>) {
              ok = schema(t.input_schema);
            } else {
              ok = schema();
            }
            break;
          case kOutputSchema: ok = optional_schema(t.output_schema); break;
          case kVersion: ok = text(t.version); break;
          case kCompatTier: ok = text(t.compat_tier); break;
          case kCredentialStatus: ok = text(t.credential_status); break;
          case kSubstitutability: ok = text(t.substitutability); break;
          case kVisibility: ok = text(t.visibility); break;
          case kInvocationScope: ok = text(t.invocation_scope); break;
          case kSchemaHash: ok = text(t.schema_hash); break;
          case kPricingTerms: ok = optional_text(t.pricing_terms); break;
          case kFieldCount: break;
        }
        if (!ok) return false;
      } while (next_member());
      if (!take('}')) return false;
    }
    // All nine required bits must be set, so an empty object fails here.
    return (seen & kRequired) == kRequired;
  }

  bool tool_list(std::vector<Record>& tools) {
    if (!take('[')) return false;
    // A written record takes 200-300 bytes: room for most catalogs at once (growing moves
    // every record read so far).
    tools.reserve(static_cast<std::size_t>(end_ - p_) / 200 + 1);
    if (take(']')) return true;
    do {
      if (!tool(tools.emplace_back())) return false;
    } while (next_member());
    return take(']');
  }

  const char* p_;
  const char* end_;
  std::deque<std::string>* decoded_;
  // Names and texts have separate scratches, so a decoded name survives the reading of a text
  // value. It does not survive another escaped name inside a nested object.
  std::string key_scratch_;
  std::string text_scratch_;
};

}  // namespace

std::string CatalogError::message() const {
  return "bridged tool " + json::debug_quote(tool_id) + " has a malformed " + which + " schema: " + detail;
}

// Parses the schema texts first, as they are the one thing that can fail, and reports which of the
// two was malformed. A tool without an input schema keeps the record's default value for it, and
// the hash is then taken over that default.
std::expected<BridgedToolInfo, CatalogError> to_bridged_tool_info(const LoweredTool& tool) {
  const auto& d = tool.descriptor;
  BridgedToolInfo info;
  if (d.input_schema) {
    auto parsed = parse_schema_text(*d.input_schema);
    if (!parsed) return std::unexpected(CatalogError{d.tool_id, "input", parsed.error().to_string()});
    info.input_schema = std::move(*parsed);
  }
  if (d.output_schema) {
    auto parsed = parse_schema_text(*d.output_schema);
    if (!parsed) return std::unexpected(CatalogError{d.tool_id, "output", parsed.error().to_string()});
    info.output_schema = std::move(*parsed);
  }
  // Must follow the assignment of input_schema, which is what it hashes; the output schema has no
  // part in it.
  info.schema_hash = schema_hash(info.input_schema);
  info.tool_id = d.tool_id;
  info.name = d.name;
  info.version = d.version;
  info.description = d.description;
  info.pricing_terms = d.pricing_terms;
  auto meta = [&](std::string_view field) {
    auto it = tool.bridge_metadata.find(metadata_key(d.tool_id, field));
    // Missing metadata gives an empty string, not an error, so the record still carries the field
    // when written.
    return it == tool.bridge_metadata.end() ? std::string() : it->second;
  };
  info.compat_tier = meta("compat_tier");
  info.credential_status = meta("credential_status");
  info.substitutability = meta("substitutability");
  info.visibility = meta("visibility");
  info.invocation_scope = meta("invocation_scope");
  return info;
}

std::expected<std::vector<BridgedToolInfo>, CatalogError> to_bridged_tools(const std::vector<LoweredTool>& tools) {
  std::vector<BridgedToolInfo> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    auto info = to_bridged_tool_info(t);
    // One malformed schema fails the whole list; no partial catalog is returned.
    if (!info) return std::unexpected(std::move(info.error()));
    out.push_back(std::move(*info));
  }
  return out;
}

// The first member goes without a leading comma and put_text and put_schema add one before each of
// theirs, so tool_id has to stay first. Keeping the order of DirectReader's Field lets the reader
// match names without searching. Absent optional fields are left out, not written as null.
void append_describe_record(std::string& out, const BridgedToolInfo& t) {
  out.push_back('{');
  put_key(out, "tool_id");
  json::append_json_string(out, t.tool_id);
  put_text(out, "name", t.name);
  if (t.description) put_text(out, "description", *t.description);
  put_schema(out, "input_schema", t.input_schema);
  if (t.output_schema) put_schema(out, "output_schema", *t.output_schema);
  put_text(out, "version", t.version);
  put_text(out, "compat_tier", t.compat_tier);
  put_text(out, "credential_status", t.credential_status);
  put_text(out, "substitutability", t.substitutability);
  put_text(out, "visibility", t.visibility);
  put_text(out, "invocation_scope", t.invocation_scope);
  put_text(out, "schema_hash", t.schema_hash);
  if (t.pricing_terms) put_text(out, "pricing_terms", *t.pricing_terms);
  out.push_back('}');
}

std::string write_describe_response(const std::vector<BridgedToolInfo>& tools) {
  std::string out = "{\"tools\":[";
  bool first = true;
  for (const auto& t : tools) {
    if (!first) out.push_back(',');
    first = false;
    append_describe_record(out, t);
  }
  out += "]}";
  return out;
}

std::optional<std::vector<BridgedToolInfo>> read_describe_response_direct(std::string_view text) {
  // Texts of 4294967295 bytes or more are left to the general reader.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return DirectReader<BridgedToolInfo>(text).read();
}

// The views in the result point into `text` or into `decoded`, so both must outlive the records.
std::optional<std::vector<BridgedToolTexts>> read_describe_texts(std::string_view text,
                                                                 std::deque<std::string>& decoded) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return DirectReader<BridgedToolTexts>(text, &decoded).read();
}

json::Result<std::vector<BridgedToolInfo>> read_describe_response(std::string_view text) {
  // A nullopt here is not yet an error: the general reader starts again from the beginning of the
  // text and decides.
  if (auto tools = read_describe_response_direct(text)) return std::move(*tools);
  return read_describe_response_general(text);
}

// Builds the document tree and reads records from it. The first bad record ends the read with its
// error, and a missing "tools" is an error, while an empty array gives an empty list.
json::Result<std::vector<BridgedToolInfo>> read_describe_response_general(std::string_view text) {
  return json::read_document(text, [](json::Value v) -> json::Result<std::vector<BridgedToolInfo>> {
    std::vector<BridgedToolInfo> tools;
    auto read_list = [](json::Value list) -> json::Result<std::vector<BridgedToolInfo>> {
      if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
      if (auto d = json::check_depth(list); !d) return std::unexpected(d.error());
      std::vector<BridgedToolInfo> out;
      for (json::Value e : list.elements()) {
        auto t = read_tool_info(e);
        if (!t) return std::unexpected(std::move(t.error()));
        out.push_back(std::move(*t));
      }
      return out;
    };
    auto done = json::RecordReader::for_struct(v, "DescribeResponse").required("tools", tools, read_list).finish();
    if (!done) return std::unexpected(done.error());
    return tools;
  });
}

namespace {
// The two forms write_describe_request gives, {} and {"tool_id":"<id>"} with an id of plain
// characters (valid UTF-8 without quotes, backslashes or control characters), read in place;
// nullopt for any other text.
std::optional<std::optional<std::string>> read_written_describe_request(std::string_view text) {
  // The outer optional tells whether the form was recognized, the inner one whether an id was
  // given: "{}" yields a present outer value holding an empty inner one.
  if (text == "{}") return std::optional<std::string>();
  constexpr std::string_view head = "{\"tool_id\":\"", tail = "\"}";
  // The length test stops head and tail from sharing a quote: {"tool_id":"} starts with one and
  // ends with the other but has 13 bytes, not the 14 both need.
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) {
    return std::nullopt;
  }
  const std::string_view id = text.substr(head.size(), text.size() - head.size() - tail.size());
  for (const char c : id) {
    // A quote inside means the text is not this simple form, as in {"tool_id":"a","x":"b"}, where
    // the cut would otherwise yield a","x":"b as the id.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  if (!core::is_valid_utf8(id)) return std::nullopt;
  return std::optional<std::string>(std::string(id));
}
}  // namespace

json::Result<std::optional<std::string>> read_describe_request(std::string_view text) {
  if (auto written = read_written_describe_request(text)) return std::move(*written);
  return json::read_document(text, [](json::Value v) -> json::Result<std::optional<std::string>> {
    std::optional<std::string> id;
    // A missing tool_id leaves the id empty, which asks for the whole catalog.
    auto done = json::RecordReader::for_struct(v, "DescribeRequest").defaulted("tool_id", id).finish();
    if (!done) return std::unexpected(done.error());
    return id;
  });
}

std::string write_describe_request(const std::optional<std::string>& tool_id) {
  if (!tool_id) return "{}";
  std::string out = "{\"tool_id\":";
  json::append_json_string(out, *tool_id);
  out.push_back('}');
  return out;
}

namespace {
// {"tools":[...]} of record texts, in one block.
mesh::rpc::SharedBytes join_records(const std::vector<const std::string*>& kept) {
  constexpr std::string_view head = "{\"tools\":[", tail = "]}";
  static_assert(head.size() + tail.size() == kDescribeReplyFrame);
  std::size_t size = head.size() + tail.size();
  // Records of 200 and 300 bytes take 12 + 200 + 1 + 300 = 513 bytes; an empty list takes the 12
  // of the frame.
  for (std::size_t i = 0; i < kept.size(); ++i) size += kept[i]->size() + (i > 0 ? 1 : 0);
  // The block is not zeroed, so the puts below must fill exactly the size counted above, commas
  // included.
  auto block = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  auto* at = block.get();
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(head);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) put(",");
    put(*kept[i]);
  }
  put(tail);
  return mesh::rpc::SharedBytes(std::move(block), 0, size);
}

// Serializes each record once per snapshot, so that requests need no JSON writing. records[i][k]
// is the text of tool k in part i, and DescribeHandler::answer relies on these matching positions.
std::shared_ptr<const PreparedCatalog> prepare_catalog(CatalogSnapshot snapshot) {
  auto prepared = std::make_shared<PreparedCatalog>();
  prepared->records.reserve(snapshot->size());
  for (const auto& part : *snapshot) {
    auto& texts = prepared->records.emplace_back();
    texts.reserve(part.tools.size());
    for (const auto& t : part.tools) append_describe_record(texts.emplace_back(), t);
  }
  // A reply shared by all callers is sound only if no part is restricted by owner. An empty
  // catalog passes this test too, but answer() refuses its callers before looking at the shared
  // reply.
  if (std::all_of(snapshot->begin(), snapshot->end(), [](const CatalogPart& p) { return p.allow_any_caller; })) {
    std::vector<const std::string*> all;
    for (const auto& texts : prepared->records) {
      for (const auto& t : texts) all.push_back(&t);
    }
    prepared->whole = join_records(all);
  }
  // Moved last, because the loops and the test above still read through it.
  prepared->snapshot = std::move(snapshot);
  return prepared;
}
}  // namespace

// Starts from an empty catalog, so readers have a prepared value to use before the first store().
CatalogCell::CatalogCell() : prepared_(prepare_catalog(std::make_shared<const std::vector<CatalogPart>>())) {}

CatalogSnapshot CatalogCell::load() const {
  std::lock_guard lock(mu_);
  return prepared_->snapshot;
}

// Hands out a shared pointer copied under the lock; a request keeps its catalog alive and
// unchanged even if store() replaces it meanwhile.
std::shared_ptr<const PreparedCatalog> CatalogCell::load_prepared() const {
  std::lock_guard lock(mu_);
  return prepared_;
}

void CatalogCell::store(CatalogSnapshot next) {
  // The serialization happens before the lock is taken, so readers wait for no more than a pointer
  // assignment. The snapshot must not be null, since it is read here.
  auto prepared = prepare_catalog(std::move(next));
  std::lock_guard lock(mu_);
  prepared_ = std::move(prepared);
}

std::vector<BridgedToolInfo> render(const std::vector<const BridgedToolInfo*>& visible,
                                    const std::optional<std::string>& filter) {
  std::vector<BridgedToolInfo> out;
  for (const auto* t : visible) {
    // Keeps the order given and does not stop at the first match, so an id that occurs twice is
    // returned twice.
    if (!filter || t->tool_id == *filter) out.push_back(*t);
  }
  return out;
}

namespace {
DescribeHandler::Request request_of(const RpcContext& ctx) {
  const auto body = ctx.request.body.view();
  // An empty body counts as a request without a filter, the same as "{}".
  if (body.empty()) return std::optional<std::string>();
  return read_describe_request(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}
}  // namespace

HandlerResult<RpcResponsePayload> DescribeHandler::answer(const RpcContext& ctx) const {
  return answer(ctx, request_of(ctx));
}

// Admission is decided before the parse result is looked at, so a caller who sees no part gets the
// refusal even with a malformed body. The prepared catalog is loaded once, so snapshot and texts
// belong together for the whole answer.
HandlerResult<RpcResponsePayload> DescribeHandler::answer(const RpcContext& ctx, const Request& request) const {
  const auto prepared = catalog_->load_prepared();
  const auto& parts = *prepared->snapshot;
  auto visible = [&ctx](const CatalogPart& part) {
    return part.allow_any_caller || part.owner_scope.contains(ctx.caller_origin);
  };
  if (std::none_of(parts.begin(), parts.end(), visible)) {
    return std::unexpected(RpcHandlerError::application(kCodeNotAdmitted, std::string(kNotAdmittedText)));
  }
  if (!request) {
    return std::unexpected(
        RpcHandlerError::application(kCodeBadArguments, "invalid describe request: " + request.error().to_string()));
  }
  const std::optional<std::string>& filter = *request;
  RpcResponsePayload reply;
  // The shared reply exists only when each part admits any caller, so no visibility check is
  // needed here, and the body is not joined again.
  if (!filter && prepared->whole) {
    reply.body = *prepared->whole;
    return reply;
  }
  // The texts of the kept records: all those the caller sees, or those of the one tool id.
  std::vector<const std::string*> kept;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!visible(parts[i])) continue;
    for (std::size_t k = 0; k < parts[i].tools.size(); ++k) {
      // An id that is unknown, or that lies in a part hidden from the caller, is skipped in the
      // same way: the reply is an empty tools list and does not tell the two apart.
      if (filter && parts[i].tools[k].tool_id != *filter) continue;
      kept.push_back(&prepared->records[i][k]);
    }
  }
  // Copies the texts into a new block, so the reply does not depend on the pointers in `kept`.
  reply.body = join_records(kept);
  return reply;
}

std::optional<mesh::rpc::SelfAnswered> DescribeHandler::prepare(RpcContext& ctx, const rt::Handle&) {
  // Without an early reply nothing is computed here, and the answer is left to call().
  if (!ctx.early_reply) return std::nullopt;
  auto request = request_of(ctx);
  // The reply goes out here, through the same answer() that call() uses, so both ways give the
  // same result for the same catalog.
  ctx.early_reply->answer(answer(ctx, request));
  return mesh::rpc::SelfAnswered{std::nullopt, RpcHandlerError::internal({})};
}

// Contains no co_await, so once started it runs to its answer without suspending in between; ctx
// is taken by value and lives in the coroutine's frame.
rt::awaitable<HandlerResult<RpcResponsePayload>> DescribeHandler::call(RpcContext ctx) { co_return answer(ctx); }

}  // namespace vyx::mcp
