/*
 * Checks the MCP model layer against fixed expectations: the ids derived from tool names, the
 * lowering of a parsed tool entry into a descriptor and bridge metadata, the canonical JSON text
 * with its hash, and the credential classification. Tool entries enter through spec::parse_tool
 * and plain JSON through parse_value. Python serves as an independent oracle for the id suffix and
 * for the schema digest, so those two do not rest on literals alone. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>

#include "core/hex.h"
#include "core/json_reader.h"
#include "crypto/blake2s.h"
#include "mcp/model.h"
#include "support/py_oracle.h"

namespace vyx::mcp {
namespace {

// The expectation records a failed parse but does not return, and the result is dereferenced
// straight after, so the text given here must be valid JSON.
boost::json::value parse_value(std::string_view text) {
  auto doc = core::json::Document::parse(text);
  EXPECT_TRUE(doc.has_value());
  return *core::json::to_boost(doc->root());
}

TEST(ToolId, ChannelSafeNamesStayAndOthersAreDerived) {
  EXPECT_EQ(tool_id_for("get_weather"), "get_weather");
  EXPECT_EQ(tool_id_for("search/web"), "search/web");
  EXPECT_EQ(tool_id_for("read.file"), "read.file");
  // A derived id is the lowercased name with "_" for each refused character, then "_" and six hex
  // digits: 11 characters become 11 + 7 = 18.
  EXPECT_EQ(tool_id_for("Get Weather"), "get_weather_13e290");
  // A slash between two non-empty segments is kept, as in "search/web", but an empty segment makes
  // the name a derived one and both slashes are replaced.
  EXPECT_EQ(tool_id_for("x//y"), "x__y_257c6e");
  // Segments of "." or "..", and a slash at either end, also force derivation. The replacement is
  // one for one, so the length grows by exactly the seven-character suffix.
  for (std::string_view derived : {"../etc", "a/./b", "/a", "a/"}) {
    const auto id = tool_id_for(derived);
    EXPECT_EQ(id.size(), derived.size() + 7) << derived;
    EXPECT_EQ(id.find('/'), std::string::npos);
  }
  // The two dots and the slash give three underscores, although a dot inside an ordinary segment
  // is kept, as in "read.file".
  EXPECT_TRUE(tool_id_for("../etc").starts_with("___etc_"));
  // One "_" per non-ASCII character, not per byte.
  const auto unicode = tool_id_for("\xc3\x9cn\xc3\xaf" "code Tool");
  // The literal is split before "code" because its "c" is a hex digit and would otherwise be read
  // as part of the \xaf escape.
  EXPECT_TRUE(unicode.starts_with("_n_code_tool_")) << unicode;
  // Twelve characters plus the suffix make 19; counting the 14 bytes instead would make 21.
  EXPECT_EQ(unicode.size(), 19u);
  // An empty name has no stem, which leaves "_" and the six digits.
  EXPECT_EQ(tool_id_for("").size(), 7u);
  // 200 is the longest id. A name of that length passes unchanged, while one of 250 is cut to 193
  // characters so that 193 + 7 is again 200.
  EXPECT_EQ(tool_id_for(std::string(200, 'a')), std::string(200, 'a'));
  const auto long_id = tool_id_for(std::string(250, 'a'));
  EXPECT_EQ(long_id.size(), 200u);
  EXPECT_EQ(long_id.substr(0, 194), std::string(193, 'a') + "_");
}

TEST(ToolId, SuffixIsSipHash13OfTheNameAndFf) {
  // An independent SipHash-1-3 written in Python from its definition.
  const std::string script = R"PY(
M=(1<<64)-1
def rotl(x,b): return ((x<<b)|(x>>(64-b)))&M
def rnd(v):
    v0,v1,v2,v3=v
    v0=(v0+v1)&M; v1=rotl(v1,13); v1^=v0; v0=rotl(v0,32)
    v2=(v2+v3)&M; v3=rotl(v3,16); v3^=v2
    v0=(v0+v3)&M; v3=rotl(v3,21); v3^=v0
    v2=(v2+v1)&M; v1=rotl(v1,17); v1^=v2; v2=rotl(v2,32)
    return [v0,v1,v2,v3]
def sip13(m):
    v=[0x736f6d6570736575,0x646f72616e646f6d,0x6c7967656e657261,0x7465646279746573]
    b=len(m)<<56
    for i in range(0,len(m)-len(m)%8,8):
        w=int.from_bytes(m[i:i+8],'little'); v[3]^=w; v=rnd(v); v[0]^=w
    t=m[len(m)-len(m)%8:]
    w=b|int.from_bytes(t,'little'); v[3]^=w; v=rnd(v); v[0]^=w
    v[2]^=0xff
    for _ in range(3): v=rnd(v)
    return v[0]^v[1]^v[2]^v[3]
for n in ["Get Weather","A Much Longer Tool Name!"]:
    print("%06x"%(sip13(n.encode()+b"\xff")&0xffffff))
)PY";
  // The two names cover different block layouts: with the 0xff byte they are 12 and 25 bytes, that
  // is one full block and 4 bytes, and three full blocks and 1 byte.
  const auto out = test::run_python(script);
  // The offsets skip the stem and its "_": 11 + 1 and 24 + 1. What remains is the low 24 bits of
  // the hash as six hex digits.
  EXPECT_EQ(out, tool_id_for("Get Weather").substr(12) + "\n" + tool_id_for("A Much Longer Tool Name!").substr(25));
}

TEST(Lowering, DescriptorAndMetadata) {
  auto tool = spec::parse_tool(R"({"name":"Get Weather","title":"Weather","inputSchema":{"b":1,"a":[2.5,1e21]},"x":0})");
  ASSERT_TRUE(tool) << tool.error().to_string();
  LoweringContext ctx;
  ctx.pricing["Get Weather"] = R"({"p":1})";
  // Terms are looked up by the MCP name, so this entry under the derived id must have no effect.
  ctx.pricing["get_weather_13e290"] = "ignored";
  ctx.credential_status = CredentialStatus::None;
  const auto lowered = lower_tool(*tool, ctx);
  EXPECT_EQ(lowered.mcp_name, "Get Weather");
  EXPECT_EQ(lowered.descriptor.tool_id, "get_weather_13e290");
  // The title, when there is one, becomes the descriptor's name; the original name survives in
  // mcp_name.
  EXPECT_EQ(lowered.descriptor.name, "Weather");
  // Stands in for a server version that the context does not give.
  EXPECT_EQ(lowered.descriptor.version, "0");
  // The schema is stored in canonical form, with keys sorted and 1e21 rewritten as 1e+21, not as
  // the text that was read.
  EXPECT_EQ(lowered.descriptor.input_schema, R"({"a":[2.5,1e+21],"b":1})");
  EXPECT_FALSE(lowered.descriptor.output_schema);
  EXPECT_EQ(lowered.descriptor.pricing_terms, R"({"p":1})");
  const std::map<std::string, std::string> want = {
      {"tool::get_weather_13e290::compat_tier", "mcp_bridge"},
      {"tool::get_weather_13e290::credential_status", "none"},
      {"tool::get_weather_13e290::invocation_scope", "same_root_identity"},
      {"tool::get_weather_13e290::pricing_terms", R"({"p":1})"},
      {"tool::get_weather_13e290::substitutability", "provider_local"},
      {"tool::get_weather_13e290::visibility", "owner_only"}};
  EXPECT_EQ(lowered.bridge_metadata, want);

  auto bare = spec::parse_tool(R"({"name":"t"})");
  ASSERT_TRUE(bare);
  ctx.server_version = "1.2.0";
  const auto plain = lower_tool(*bare, ctx);
  // A missing input schema lowers to an empty object, whereas a missing output schema stays unset.
  EXPECT_EQ(plain.descriptor.input_schema, "{}");
  EXPECT_EQ(plain.descriptor.version, "1.2.0");
  // One fewer than above: no terms are priced for "t", so the pricing_terms key is left out.
  EXPECT_EQ(plain.bridge_metadata.size(), 5u);
}

TEST(Lowering, EntryReaderRefusals) {
  struct Case {
    std::string_view text;
    // Compared as a prefix, so whatever the message says after it is not fixed by this test.
    std::string_view lead;
  } cases[] = {
      {R"({"title":"x"})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":5})", "invalid type"},
      {R"({"name":"a"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = spec::parse_tool(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.lead)) << r.error().message();
  }
  // A schema nested 100,000 deep is refused by the reader, not walked.
  std::string deep = R"({"name":"a","inputSchema":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets balance, so depth is the one ground for refusing this text.
  auto r = spec::parse_tool(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

TEST(SchemaHash, CanonicalFormAndBlake2sOracle) {
  EXPECT_EQ(schema_hash(boost::json::object()), "c037b78fe4d5b8306d697512856dbcab");
  const auto a = parse_value(R"({"type":"object","required":["units","city"],"properties":{"city":{"type":"string"}}})");
  const auto b = parse_value(R"({ "properties" : {"city":{"type":"string"}}, "required":["city","units"], "type":"object"})");
  // The inputs differ in whitespace, key order and the order of "required", none of which may
  // change the hash.
  EXPECT_EQ(schema_hash(a), schema_hash(b));
  const auto canonical = *write_sorted_json(canonicalize_json_under(a, std::nullopt));
  EXPECT_EQ(canonical, R"({"properties":{"city":{"type":"string"}},"required":["city","units"],"type":"object"})");
  // Only all-string "required" arrays are sorted; "enum" keeps its order.
  EXPECT_EQ(*write_sorted_json(canonicalize_json_under(parse_value(R"({"enum":["b","a"],"required":["b",1,"a"]})"),
                                                       std::nullopt)),
            R"({"enum":["b","a"],"required":["b",1,"a"]})");
  // An integer and a double of equal value are written differently, so they hash differently.
  EXPECT_NE(schema_hash(parse_value("1")), schema_hash(parse_value("1.0")));
  // The digest is plain BLAKE2s-256 of the canonical text, as hashlib computes it.
  const auto py = test::run_python(
      "import hashlib\nprint(hashlib.blake2s(" "b'" + canonical + "'" ", digest_size=32).hexdigest()[:32])");
  // The hash is the first 16 of the digest's 32 bytes, hence 32 hex characters. The canonical text
  // fits in the Python literal because it holds no quote mark of that kind and no backslash.
  EXPECT_EQ(py, schema_hash(a));
}

TEST(SchemaHash, IsTheDigestOfTheCanonicalCopy) {
  // The hash writes the canonical text without building the canonical copy: it must hash
  // exactly the text of that copy, "required" arrays sorted at every depth and nowhere else.
  for (std::string_view text :
       {R"({"required":["b","a"],"properties":{"x":{"required":["z","y"],"items":[{"required":["q","p"]}]}}})",
        R"({"required":["b",1,"a"],"enum":["b","a"]})", R"([["b","a"],{"required":[["d","c"]]}])",
        R"({"required":[],"z":null,"y":true,"é":-1.5e-7,"a":18446744073709551615})", R"("required")", "1e300"}) {
    const auto v = parse_value(text);
    const auto copy = *write_sorted_json(canonicalize_json_under(v, std::nullopt));
    const auto digest = crypto::blake2s(as_bytes(copy));
    // Ties the direct hash to the written copy: if the two disagree on sorting, escaping or number
    // form for one of the texts, the digests part.
    EXPECT_EQ(schema_hash(v), core::to_hex(ByteView(digest.data(), 16))) << text;
  }
  // A value that cannot be written hashes as the empty object.
  EXPECT_EQ(schema_hash(boost::json::value(std::numeric_limits<double>::infinity())),
            schema_hash(boost::json::object()));
}

// Doubles keep a ".0" and plain digits up to 1e15 but take an exponent at 1e16; small ones are
// still plain at 0.00001 and use an exponent at 1.5e-7. In strings the slash and "é" stay raw,
// while control characters are escaped.
TEST(SchemaHash, NumberAndStringForms) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"100.0", "100.0"},   {"0.5", "0.5"},     {"0.00001", "0.00001"}, {"1e21", "1e+21"},
               {"1.5e-7", "1.5e-7"}, {"-2", "-2"},       {"1e15", "1000000000000000.0"}, {"1e16", "1e+16"},
               {R"("a/\u00e9\u0001\n")", "\"a/\xc3\xa9\\u0001\\n\""}};
  for (const auto& c : cases) EXPECT_EQ(*write_sorted_json(parse_value(c.in)), c.out) << c.in;
}

TEST(Credentials, ClassificationOrder) {
  using E = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    E env;
    std::optional<CredentialOverride> ov;
    bool force;
    // Empty means that classify must refuse.
    std::optional<CredentialStatus> want;
  } cases[] = {
      {"srv", {}, {{"GITHUB_TOKEN", "x"}}, {}, false, CredentialStatus::Credentialed},
      {"srv", {}, {{"MONKEY_MODE", "1"}}, {}, false, CredentialStatus::Credentialed},
      {"srv", {}, {{"github_token", "1"}}, CredentialOverride::Detect, false, CredentialStatus::Credentialed},
      {"npx", {"Server-GitHub"}, {}, {}, false, CredentialStatus::ExternalApi},
      {"/opt/server-github", {}, {{"HOME", "/x"}}, {}, false, CredentialStatus::ExternalApi},
      {"npx", {"Server-GitHub"}, {{"GITHUB_TOKEN", "x"}}, {}, false, CredentialStatus::Credentialed},
      {"npx", {"-y", "some-other-server"}, {}, {}, false, CredentialStatus::Unknown},
      {"npx", {}, {{"TOKEN", "x"}}, CredentialOverride::NoCredentials, true, CredentialStatus::None},
      {"npx", {}, {}, CredentialOverride::NoCredentials, false, std::nullopt},
      {"npx", {}, {}, CredentialOverride::Credentialed, false, CredentialStatus::Credentialed},
  };
  // The rows fix the precedence: an override other than Detect decides first, then a
  // credential-like variable, then a known server name in the program or arguments, else Unknown.
  // Matching ignores case and accepts part of a word, as MONKEY_MODE shows. Lowering to None needs
  // force, even with an empty environment.
  for (const auto& c : cases) {
    auto got = credentials::classify(c.program, c.args, c.env, c.ov, c.force);
    if (c.want) {
      ASSERT_TRUE(got) << c.program;
      EXPECT_EQ(*got, *c.want) << c.program;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "--no-credentials lowers the credential status; pass --force to confirm");
    }
  }
}

}  // namespace
}  // namespace vyx::mcp
