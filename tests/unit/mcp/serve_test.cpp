// The serving side without a mesh: the describe handler, the refusal record, the delegation
// gate and the invocation handler called with hand-built request contexts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/hex.h"
#include "core/rt/block_on.h"
#include "core/rt/oneshot.h"
#include "core/rt/runtime.h"
#include "mcp/codes.h"
#include "mcp/delegation.h"
#include "mcp/describe.h"
#include "mcp/invoke.h"
#include "mcp/schematic.h"
#include "mesh/identity/token_chain.h"
#include "mesh/rpc/codec.h"
#include "sdk/delegation/delegation_chain.h"
#include "sdk/delegation/revocation_store.h"
#include "support/py_oracle.h"
#include "support/temp_dir.h"

namespace vyx::mcp {
namespace {

using mesh::rpc::RpcContext;
namespace id = mesh::identity;

// The returned string owns a copy of the bytes, so it stays valid after the reply it was read from
// is gone.
std::string body_text(const mesh::rpc::RpcResponsePayload& r) {
  auto v = r.body.view();
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Origin 7 is the owner in most of the catalogues and configs below, so a call that names no
// origin comes from an owner. No early_reply is set here: a test that wants prepare to answer a
// call must attach one itself.
RpcContext context(std::string_view body, std::uint64_t origin = 7, mesh::rpc::Headers headers = {}) {
  RpcContext ctx;
  ctx.request.body = mesh::rpc::SharedBytes::copy_of(as_bytes(body));
  ctx.request.headers = std::move(headers);
  ctx.caller_origin = origin;
  return ctx;
}

// Name and schema are pasted into the JSON text unescaped. The name must therefore hold no quotes
// or backslashes, and the schema must itself be valid JSON: lowered("x") parses
// {"name":"x","inputSchema":{}}.
LoweredTool lowered(std::string_view name, std::string_view schema = "{}") {
  auto t = spec::parse_tool(std::string(R"({"name":")") + std::string(name) + R"(","inputSchema":)" +
                            std::string(schema) + "}");
  EXPECT_TRUE(t);
  return lower_tool(*t, LoweringContext{});
}

// ---- describe ----

TEST(Describe, VisibilityFilterAndWrittenForm) {
  auto cell = std::make_shared<CatalogCell>();
  DescribeHandler h(cell);
  // Nothing has been stored in the cell yet, so even origin 7 is turned away, with the same code
  // and message as a caller outside the owner scope.
  auto denied = h.answer(context(""));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, kCodeNotAdmitted);
  EXPECT_EQ(denied.error().message, "caller root identity does not match owner scope");

  auto parts = std::make_shared<std::vector<CatalogPart>>();
  // Three parts cover the visibility cases: one owned by 7, one owned by 9, and one open to any
  // caller with an empty scope. The id x sits in two of them, so an answer that ignored the scopes
  // would show x twice.
  parts->push_back({*to_bridged_tools({lowered("a"), lowered("x")}), {7}, false});
  parts->push_back({*to_bridged_tools({lowered("x")}), {9}, false});
  parts->push_back({*to_bridged_tools({lowered("b")}), {}, true});
  cell->store(parts);

  // Gives back the tool ids in reply order, so the comparisons below check the order of the parts
  // as well as which tools are visible.
  auto ids = [&](std::string_view body, std::uint64_t origin = 7) {
    auto r = h.answer(context(body, origin));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    auto tools = read_describe_response(body_text(*r));
    EXPECT_TRUE(tools);
    std::vector<std::string> out;
    for (const auto& t : *tools) out.push_back(t.tool_id);
    return out;
  };
  using V = std::vector<std::string>;
  // Five ways of asking without a filter: no body, an empty object, an empty array, a null id and
  // an unknown member. Origin 7 then sees its own part followed by the open one, and the x that
  // belongs to 9 is left out.
  for (std::string_view none : {"", "{}", "[]", R"({"tool_id":null})", R"({"other":1})"}) {
    EXPECT_EQ(ids(none), (V{"a", "x", "b"})) << none;
  }
  EXPECT_EQ(ids(R"({"tool_id":"x"})"), V{"x"});
  // The request may also be positional: an array whose first element is the tool id.
  EXPECT_EQ(ids(R"(["x"])"), V{"x"});
  // An id that matches nothing yields an empty list, not an error, once the caller can see some
  // part of the catalogue.
  EXPECT_EQ(ids(R"({"tool_id":"zz"})"), V{});
  // Origin 11 is in no owner scope, yet it is answered because the open part is visible to it.
  EXPECT_EQ(ids("", 11), V{"b"});

  // A repeated member, text after the object and a body of one blank are all errors. The blank
  // matters: an empty body asks for the whole catalogue, while " " is read as JSON and fails.
  for (std::string_view bad : {R"({"tool_id":"a","tool_id":"b"})", R"({} x)", " "}) {
    auto r = h.answer(context(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, kCodeBadArguments);
    EXPECT_TRUE(r.error().message.starts_with("invalid describe request: ")) << r.error().message;
  }
  EXPECT_NE(h.answer(context(R"({"tool_id":"a","tool_id":"b"})")).error().message.find("duplicate field `tool_id`"),
            std::string::npos);

  // Absent optional members are left out, keys in the record's order.
  auto one = h.answer(context(R"({"tool_id":"b"})"));
  // Description, output schema and pricing terms are unset here and so do not appear. The
  // schema_hash is pinned for the schema {}, so a change in how the hash is computed or in the
  // member order fails this comparison.
  EXPECT_EQ(body_text(*one),
            R"({"tools":[{"tool_id":"b","name":"b","input_schema":{},"version":"0","compat_tier":"mcp_bridge",)"
            R"("credential_status":"unknown","substitutability":"provider_local","visibility":"owner_only",)"
            R"("invocation_scope":"same_root_identity","schema_hash":"c037b78fe4d5b8306d697512856dbcab"}]})");
}

// The handler joins the record texts written when the catalogue was stored: its replies must be
// the bytes the writer gives for the same records, whatever the caller sees and asks for. A
// request for one tool id (or an unreadable one) is answered as the call is accepted; the
// whole catalogue is left to the call's task.
TEST(Describe, KeptRecordTextsAndTheAnswerOnAcceptance) {
  // The records are chosen to be awkward to write: schema members out of alphabetical order, a
  // nested null, a fraction, and below them quotes, a newline, accented letters and a character
  // outside the basic plane. A kept text that escaped or ordered any of these differently would
  // not match byte for byte.
  auto tools = *to_bridged_tools({lowered("a", R"({"b":[1,2.5],"a":{"z":null}})"), lowered("x"), lowered("u")});
  tools[0].description = "d\u00e9j\u00e0 \"quoted\"\n";
  tools[1].output_schema = boost::json::parse(R"({"type":"string"})");
  tools[1].pricing_terms = "{\"price\":\"1\"}";
  tools[2].name = "\U0001F600";
  auto parts = std::make_shared<std::vector<CatalogPart>>();
  parts->push_back({tools, {7}, false});
  parts->push_back({*to_bridged_tools({lowered("x"), lowered("b")}), {9}, false});
  parts->push_back({*to_bridged_tools({lowered("x")}), {}, true});
  auto cell = std::make_shared<CatalogCell>();
  cell->store(parts);
  DescribeHandler h(cell);

  // The reply as written afresh from the visible records.
  auto written = [&](std::uint64_t origin, const std::optional<std::string>& filter) {
    // Applies the visibility rule independently of the handler: a part counts if it is open or its
    // scope holds the origin. The pointers refer into parts, which outlives each call of this
    // lambda.
    std::vector<const BridgedToolInfo*> visible;
    for (const auto& part : *parts) {
      if (!part.allow_any_caller && !part.owner_scope.contains(origin)) continue;
      for (const auto& t : part.tools) visible.push_back(&t);
    }
    return write_describe_response(render(visible, filter));
  };
  struct Case {
    std::string_view body;
    std::uint64_t origin;
    std::optional<std::string> filter;
  };
  // For x, origins 7 and 9 each see a part of their own and the open one, while 5 sees the open
  // one alone. Origin 9 asking for a must get an empty list, since a belongs to 7. The last body
  // is an empty object padded with blanks.
  const Case cases[] = {{"", 7, {}},        {"{}", 9, {}},          {R"({"tool_id":"x"})", 7, "x"},
                        {R"({"tool_id":"x"})", 9, "x"}, {R"({"tool_id":"x"})", 5, "x"}, {R"({"tool_id":"a"})", 9, "a"},
                        {R"(["u"])", 7, "u"}, {R"({"tool_id":"zz"})", 7, "zz"}, {" { } ", 11, {}}};
  for (const auto& c : cases) {
    // This goes through answer directly; the same requests are put through prepare further down,
    // where the reply travels by the early-reply object instead.
    auto r = h.answer(context(c.body, c.origin));
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(body_text(*r), written(c.origin, c.filter)) << c.body << " from " << c.origin;
  }

  // Stands in for the transport's early reply and keeps what prepare sent, so a test can tell an
  // answered call from one left to the task.
  struct Recorder final : mesh::rpc::UnaryEarlyReply {
    std::optional<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> got;
    bool answer(mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> r) override {
      got = std::move(r);
      return true;
    }
  };
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "describe-test"});
  // Runs prepare with a recorder attached and gives back what it captured, or nothing if the call
  // was left to its task. Passing a handler overrides h, which is how the empty catalogue is tried
  // below.
  auto accepted = [&](std::string_view body, std::uint64_t origin, DescribeHandler* handler = nullptr) {
    auto ctx = context(body, origin);
    auto recorder = std::make_shared<Recorder>();
    ctx.early_reply = recorder;
    // A value from prepare means the handler has taken the call over. That must agree with the
    // recorder: a value without an answer would leave the caller waiting, and an answer without a
    // value would let the task reply as well.
    const bool self_answered = (handler ? *handler : h).prepare(ctx, runtime.handle()).has_value();
    EXPECT_EQ(self_answered, recorder->got.has_value()) << body;
    return recorder->got;
  };
  // Requests for the whole catalogue are answered on acceptance too, with the same bytes as a
  // fresh write of what origin 7 may see.
  for (std::string_view whole : {"", "{}", R"({"tool_id":null})"}) {
    auto all = accepted(whole, 7);
    ASSERT_TRUE(all && *all) << whole;
    EXPECT_EQ(body_text(**all), written(7, {})) << whole;
  }
  auto one = accepted(R"({"tool_id":"x"})", 9);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(body_text(**one), written(9, "x"));
  // A cell that was never stored to refuses at once, through the early reply, and does not leave
  // the refusal to the task.
  DescribeHandler empty(std::make_shared<CatalogCell>());
  auto refused = accepted(R"({"tool_id":"x"})", 5, &empty);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().code, kCodeNotAdmitted);
  // A numeric tool_id cannot be read as a request. The error still goes out on acceptance, so the
  // recorder holds an answer whose result is an error.
  auto bad = accepted(R"({"tool_id":1})", 7);
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().code, kCodeBadArguments);
  // With no early reply attached there is nowhere to send an answer, so prepare must decline even
  // a request it could otherwise answer itself.
  auto no_early = context(R"({"tool_id":"x"})", 7);
  EXPECT_FALSE(h.prepare(no_early, runtime.handle()));

  // A new snapshot replaces the texts with it.
  cell->store(std::make_shared<std::vector<CatalogPart>>(
      std::vector<CatalogPart>{{*to_bridged_tools({lowered("n")}), {}, true}}));
  // The handler was built before this second store, so it has to look in the cell for each call;
  // texts kept from the first snapshot would still list a, x and u.
  EXPECT_EQ(body_text(*h.answer(context("", 7))), write_describe_response(*to_bridged_tools({lowered("n")})));
  // Origin 11 could see just the open part before as well; the new open part is now the whole
  // catalogue, and the acceptance path must use the new texts too.
  auto open_whole = accepted("{}", 11);
  ASSERT_TRUE(open_whole && *open_whole);
  EXPECT_EQ(body_text(**open_whole), write_describe_response(*to_bridged_tools({lowered("n")})));
}

// The two forms the gateway writes are read without the general reader; anything near them
// must read as the general reader reads it.
TEST(Describe, RequestReading) {
  using Id = std::optional<std::string>;
  // Each text is paired with the id it must give. Id() means no filter at all, while Id("") is a
  // filter for the empty id, so the two must not be merged. Escapes, blanks and a trailing space
  // move a text away from the compact form without changing what it means; the raw byte 0x7f is
  // legal in a JSON string.
  const std::pair<std::string_view, Id> read[] = {
      {"{}", Id()},
      {R"({"tool_id":"echo"})", Id("echo")},
      {R"({"tool_id":""})", Id("")},
      {"{\"tool_id\":\"d\xc3\xa9j\xc3\xa0\x7f\"}", Id("d\xc3\xa9j\xc3\xa0\x7f")},
      {R"({"tool_id":"a\"b"})", Id("a\"b")},
      {R"({"tool_id":"a\\b"})", Id("a\\b")},
      {R"({"tool_id":"\u00e9"})", Id("\xc3\xa9")},
      {R"({ "tool_id" : "x" })", Id("x")},
      {R"({"tool_id":"x"} )", Id("x")},
      {R"({"tool_id":null})", Id()},
  };
  for (const auto& [text, id] : read) {
    auto r = read_describe_request(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, id) << text;
  }
  // Refused here: a byte that is never valid in UTF-8, the UTF-8 spelling of the surrogate U+D800,
  // raw control characters inside a string, an extra brace, an extra quote and the unknown escape
  // \x. A quick scan that just looked for the closing quote would let several of these through.
  for (std::string_view bad : {"{\"tool_id\":\"\xff\"}", "{\"tool_id\":\"\xed\xa0\x80\"}", "{\"tool_id\":\"a\x01\"}",
                               "{\"tool_id\":\"a\nb\"}", R"({"tool_id":"a"}})", R"({"tool_id":"a""})", R"({"tool_id":"\x"})"}) {
    EXPECT_FALSE(read_describe_request(bad)) << bad;
  }
}

TEST(Describe, RecordReaderAndCatalogErrors) {
  // Optional members are given as null and schema_hash is missing, to show that both count as
  // absent and that the record is still accepted.
  const std::string rec =
      R"({"tool_id":"t","name":"n","description":null,"input_schema":{},"output_schema":null,"version":"1",)"
      R"("compat_tier":"c","credential_status":"none","substitutability":"s","visibility":"v",)"
      R"("invocation_scope":"i","pricing_terms":null})";
  auto ok = read_describe_response(R"({"tools":[)" + rec + "]}");
  ASSERT_TRUE(ok) << ok.error().to_string();
  // An absent hash reads as an empty string, whereas an absent or null description stays an empty
  // optional.
  EXPECT_EQ((*ok)[0].schema_hash, "");
  EXPECT_FALSE((*ok)[0].description);
  // The same kind of record without its visibility member; the error has to name the field that is
  // missing.
  auto missing = read_describe_response(R"({"tools":[{"tool_id":"t","name":"n","input_schema":{},"version":"1",)"
                                        R"("compat_tier":"c","credential_status":"none","substitutability":"s",)"
                                        R"("invocation_scope":"i"}]})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("missing field `visibility`"));

  // The positional form: the nine required fields suffice; fewer is an invalid length.
  auto positional = read_describe_response(R"({"tools":[["t","n",null,{},null,"1","c","none","s","v","i"]]})");
  // Eleven of the thirteen elements are given: the last two, schema_hash and pricing_terms, may be
  // left off the end. The null optional ones in the middle must still hold their places, since
  // position alone tells the fields apart.
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ((*positional)[0].invocation_scope, "i");
  auto short_form = read_describe_response(R"({"tools":[["t","n",null,{},null,"1","c","none"]]})");
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().message(), "invalid length 8, expected struct BridgedToolInfo with 13 elements");

  LoweredTool broken = lowered("bad");
  // The descriptor carries its schema as text, so a tool can be lowered and still fail when it is
  // turned into a record. The text x is not JSON, and the error must name both the tool and the
  // place in the text.
  broken.descriptor.input_schema = "x";
  auto err = to_bridged_tool_info(broken);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("bridged tool \"bad\" has a malformed input schema: "));
  EXPECT_NE(err.error().message().find("at line 1 column 1"), std::string::npos) << err.error().message();

  // The hash covers the input schema alone, whatever the member order.
  LoweredTool a = lowered("t", R"({"b":1,"a":2})"), b = lowered("t", R"({"a":2,"b":1})");
  // Only b gets an output schema and its input members are in the other order. Equal hashes show
  // that neither difference counts.
  b.descriptor.output_schema = R"({"type":"string"})";
  EXPECT_EQ(to_bridged_tool_info(a)->schema_hash, to_bridged_tool_info(b)->schema_hash);
}

// Four valid texts of different formats serve as bases, and each damaged form goes to all four
// readers, so a reader also meets texts meant for another. The results are dropped: surviving the
// call is the check.
TEST(Describe, ReadersSurviveHostileInput) {
  // Truncations and byte flips of valid texts, and deep nesting: every reader answers with a
  // value or an error, never a crash.
  const std::string describe = write_describe_response(*to_bridged_tools({lowered("a", R"({"x":[1,2.5,"s"]})")}));
  const std::string result = *encode_result(CallToolResult::text_ok("ok"));
  const std::string schematic = *FailureSchematic::missing_quote("t").to_json();
  const std::string entry = R"({"name":"n","title":"t","inputSchema":{"a":[{}]},"outputSchema":null})";
  for (const std::string* base : {&describe, &result, &schematic, &entry}) {
    // The bound is inclusive. At i equal to the size, the cut is the whole text and nothing is
    // flipped, so the undamaged base is read as well.
    for (std::size_t i = 0; i <= base->size(); ++i) {
      std::string cut = base->substr(0, i);
      std::string flipped = *base;
      if (i < flipped.size()) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
      for (const std::string& s : {cut, flipped}) {
        (void)read_describe_response(s);
        (void)decode_result(s);
        (void)FailureSchematic::from_json(s);
        (void)spec::parse_tool(s);
      }
    }
  }
  // A hundred thousand open brackets would exhaust the stack of a reader that recursed without a
  // depth limit. These three must return an error instead.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(read_describe_response(R"({"tools":)" + deep + "}"));
  EXPECT_FALSE(decode_result(R"({"content":)" + deep + "}"));
  EXPECT_FALSE(FailureSchematic::from_json(R"({"x":)" + deep + "}"));
}

// Every field of a record, with each JSON value's kinds (an unsigned 5 is not a signed 5) and
// its members in their stored order.
std::string spelled(const boost::json::value& v) {
  // Prefixes the number kinds so that equal values of different kinds give different texts: a
  // signed 5 becomes i5, an unsigned one u5. Arrays and objects recurse in stored order; null,
  // booleans and strings fall to the default and are serialised as they are.
  switch (v.kind()) {
    case boost::json::kind::int64: return "i" + std::to_string(v.get_int64());
    case boost::json::kind::uint64: return "u" + std::to_string(v.get_uint64());
    case boost::json::kind::double_: return "d" + boost::json::serialize(v);
    case boost::json::kind::array: {
      std::string out = "[";
      for (const auto& e : v.get_array()) out += spelled(e) + ",";
      return out + "]";
    }
    case boost::json::kind::object: {
      std::string out = "{";
      // The key goes through the serialiser too, so quotes or separators within a key cannot be
      // mistaken for the structure around it.
      for (const auto& kv : v.get_object()) out += boost::json::serialize(boost::json::string(kv.key())) + ":" + spelled(kv.value()) + ",";
      return out + "}";
    }
    default: return boost::json::serialize(v);
  }
}

std::string spelled(const std::vector<BridgedToolInfo>& tools) {
  // Quotes a present value and writes a bare dash for an absent one, so an empty description shows
  // as '' and a missing one as -.
  auto opt = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : std::string("-"); };
  std::string out;
  for (const auto& t : tools) {
    out += t.tool_id + "|" + t.name + "|" + opt(t.description) + "|" + spelled(t.input_schema) + "|" +
           (t.output_schema ? spelled(*t.output_schema) : "-") + "|" + t.version + "|" + t.compat_tier + "|" +
           t.credential_status + "|" + t.substitutability + "|" + t.visibility + "|" + t.invocation_scope + "|" +
           t.schema_hash + "|" + opt(t.pricing_terms) + "\n";
  }
  return out;
}

// The texts of records, and whether each has an output schema: what a search reads.
std::string texts(const std::vector<BridgedToolInfo>& tools) {
  // The layout here must stay identical to that of the overload below for borrowed texts, because
  // the two strings are compared directly. The output schema shrinks to o or a dash, as the
  // borrowed records hold only whether there is one.
  auto opt = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : std::string("-"); };
  std::string out;
  for (const auto& t : tools) {
    out += t.tool_id + "|" + t.name + "|" + opt(t.description) + "|" + (t.output_schema ? "o" : "-") + "|" + t.version +
           "|" + t.compat_tier + "|" + t.credential_status + "|" + t.substitutability + "|" + t.visibility + "|" +
           t.invocation_scope + "|" + t.schema_hash + "|" + opt(t.pricing_terms) + "\n";
  }
  return out;
}

// Same layout for records made of views. Everything is copied into the result, so the string does
// not depend on the reply text or on the decoded strings staying alive.
std::string texts(const std::vector<BridgedToolTexts>& tools) {
  auto opt = [](const std::optional<std::string_view>& s) { return s ? "'" + std::string(*s) + "'" : std::string("-"); };
  std::string out;
  for (const auto& t : tools) {
    out += std::string(t.tool_id) + "|" + std::string(t.name) + "|" + opt(t.description) + "|" +
           (t.output_schema ? "o" : "-") + "|" + std::string(t.version) + "|" + std::string(t.compat_tier) + "|" +
           std::string(t.credential_status) + "|" + std::string(t.substitutability) + "|" +
           std::string(t.visibility) + "|" + std::string(t.invocation_scope) + "|" + std::string(t.schema_hash) +
           "|" + opt(t.pricing_terms) + "\n";
  }
  return out;
}

// The search's reader of borrowed texts takes a reply exactly when the direct reader does, with
// the same texts (decoded ones included), though it keeps no schema.
void expect_texts_as_direct(const std::string& text) {
  // Holds the strings that had to be decoded and so cannot be viewed in the reply itself. A deque
  // leaves its elements in place when more are appended, so views taken earlier stay valid. Both
  // decoded and text must outlive borrowed.
  std::deque<std::string> decoded;
  auto borrowed = read_describe_texts(text, decoded);
  auto direct = read_describe_response_direct(text);
  // A failed ASSERT returns from this helper only, not from the test, so the loops that call it
  // carry on with their next text.
  ASSERT_EQ(borrowed.has_value(), direct.has_value()) << text;
  if (direct) {
    EXPECT_EQ(texts(*borrowed), texts(*direct)) << text;
  }
}

TEST(Describe, DirectReaderReadsWhatTheGeneralOneReads) {
  // The six required members that stay the same in most samples. It has no comma at either end, so
  // each sample adds the separators that its own member order needs.
  const std::string tail = R"("version":"1","compat_tier":"c","credential_status":"none","substitutability":"s",)"
                           R"("visibility":"v","invocation_scope":"i")";
  // Read directly, and the same as the general reader reads them.
  const std::string direct[] = {
      write_describe_response(*to_bridged_tools({lowered("a", R"({"x":[1,2.5,"s",null,true]})"), lowered("b")})),
      R"({"tools":[]})",
      "  {\n\t\"tools\" : [ { \"tool_id\" : \"t\" , \"name\" : \"n\" , \"input_schema\" : { } , " + tail + " } ] }\r\n",
      // Another member order, unknown members at both levels, absent and null optional ones.
      R"({"extra":{"deep":[[1]]},"tools":[{"future":[1,{"a":"b"}],)" + tail +
          R"(,"input_schema":null,"name":"n","tool_id":"t","description":null,"output_schema":null,"pricing_terms":null}]})",
      // Escapes of every kind, UTF-8 as it is, a key written with an escape.
      R"({"tools":[{"tool\u005fid":"q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","name":"caf)" "\xc3\xa9" R"( )" "\xf0\x9f\x98\x80" R"(",)"
          R"("description":"d","input_schema":{"k\u00e9y":"\u0000"},"output_schema":{"type":"string"},)" + tail +
          R"(,"schema_hash":"h","pricing_terms":"{\"amount\":\"1\"}"}]})",
      // Numbers as the general reader keeps them; a repeated schema member keeps its first place.
      R"({"tools":[{"tool_id":"t","name":"n","input_schema":{"a":0,"b":-1,"c":18446744073709551615,)"
          R"("d":-9223372036854775808,"e":-9223372036854775809,"f":18446744073709551616,"g":-0,"h":1.5E+2,)"
          R"("a":{"r":[-0.0,2e0]}},)" + tail + "}]}",
  };
  // Compared through spelled, so a number of the right value but the wrong kind, or members in
  // another order, counts as a difference.
  for (const auto& text : direct) {
    auto fast = read_describe_response_direct(text);
    auto general = read_describe_response_general(text);
    ASSERT_TRUE(fast) << text;
    ASSERT_TRUE(general) << general.error().to_string();
    EXPECT_EQ(spelled(*fast), spelled(*general)) << text;
    expect_texts_as_direct(text);
  }
  // Given to the general reader, which gives its own result or error, positions included.
  const std::string rec = R"({"tool_id":"t","name":"n","input_schema":{},)" + tail + "}";
  // Eighty levels of arrays: enough for the direct reader to hand the text over, and far below the
  // hundred thousand used for the stack test.
  const std::string deep = std::string(80, '[') + std::string(80, ']');
  // Some of these are valid in a form the direct reader does not take, such as records or the
  // whole reply written as arrays; others are errors. The direct reader has to decline them all,
  // since it does not produce the final verdict for them.
  const std::string general_only[] = {
      R"({"tools":[["t","n",null,{},null,"1","c","none","s","v","i"]]})",
      R"([[)" + rec + "]]",
      R"({"tools":[{"tool_id":"t","tool_id":"u",)" + rec.substr(1) + "]}",
      R"({"tools":[{"name":"n","input_schema":{},)" + tail + "}]}",
      R"({"tools":[)" + rec + "],\"tools\":[]}",
      R"({"tools":[{"tool_id":"\ud800","name":"n","input_schema":{},)" + tail + "}]}",
      R"({"tools":[{"tool_id":"t","name":"n","input_schema":{"x":1e400},)" + tail + "}]}",
      R"({"tools":[{"tool_id":"t","name":"n","input_schema":{"x":1e-400},)" + tail + "}]}",
      R"({"tools":[{"tool_id":"t","name":"n","input_schema":)" + deep + "," + tail + "}]}",
      R"({"tools":[{"tool_id":"t","name":"n","input_schema":{},"schema_hash":null,)" + tail + "}]}",
      R"({"tools":[{"tool_id":"t","name":"n","input_schema":{},"description":7,)" + tail + "}]}",
      R"({"tools":[{"tool_id":"t","name":")" "\xff" R"(","input_schema":{},)" + tail + "}]}",
      R"({"tools":[)" + rec + "]} x",
      R"({"tools":[)" + rec + ",]}",
      "{\"tools\":[{\"tool_id\":\"a\nb\"}]}",
      "",
  };
  for (const auto& text : general_only) {
    EXPECT_FALSE(read_describe_response_direct(text)) << text;
    expect_texts_as_direct(text);
    // The combined reader must fall back here, so its outcome is held against the general reader
    // alone: equal records on success, or the same error text.
    auto both = read_describe_response(text);
    auto general = read_describe_response_general(text);
    ASSERT_EQ(both.has_value(), general.has_value()) << text;
    if (both) {
      EXPECT_EQ(spelled(*both), spelled(*general)) << text;
    } else {
      EXPECT_EQ(both.error().to_string(), general.error().to_string()) << text;
    }
  }
  // Cut and flipped texts: whatever the direct reader accepts, the general one reads alike.
  const std::string& base = direct[4];
  // Flipping the lowest bit often yields another plausible character: a 0 becomes a 1 and the text
  // stays valid, while a quote becomes # and the string runs on. The check goes one way: what the
  // direct reader accepts the general one must accept with the same content, but the direct one
  // may decline more.
  for (std::size_t i = 0; i <= base.size(); ++i) {
    std::string flipped = base;
    if (i < flipped.size()) flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    for (const std::string& s : {base.substr(0, i), flipped}) {
      expect_texts_as_direct(s);
      if (auto fast = read_describe_response_direct(s)) {
        auto general = read_describe_response_general(s);
        ASSERT_TRUE(general) << s;
        EXPECT_EQ(spelled(*fast), spelled(*general)) << s;
      }
    }
  }
}

// ---- refusal records ----

TEST(Schematic, WrittenFormAndSizeCap) {
  // The whole record is compared as text, which fixes the member order as well as the values.
  // Members that are unset, such as the quote id, do not appear.
  EXPECT_EQ(*FailureSchematic::gate_missing("t").to_json(),
            R"({"object":"vyx.payment.failure@1","code":"payment","stage":"admission","reason":"gate_missing",)"
            R"x("message":"tool is priced but the provider has no payment gate configured (fail-closed)",)x"
            R"("retryable":false,"recovery":{"class":"provider_configuration_error","actor":"provider_operator",)"
            R"("safe_to_retry":false,"safe_to_requote":false,"next_action":"configure_payment_gate"},)"
            R"("handler_executed":false,"funds_moved":"no","prior_payment":"none","tool_id":"t"})");
  // Pad the message so the record is exactly 4096, then 4097, bytes.
  for (std::size_t want : {std::size_t{4096}, std::size_t{4097}}) {
    auto s = FailureSchematic::missing_quote("t");
    // Each m needs no escape and so adds exactly one byte. A record of 600 bytes, for instance,
    // would get 3496 of them to reach 4096.
    s.message += std::string(want - s.to_json()->size(), 'm');
    ASSERT_EQ(s.to_json()->size(), want);
    auto reply = payment_refusal("m", s);
    EXPECT_EQ(reply.status.code(), kCodePaymentRefused);
    // At 4096 bytes the record still travels as a header; one byte more and the header is dropped.
    // The refusal itself and its status go out in both cases, so a reader must cope with a refusal
    // that has no record.
    EXPECT_EQ(reply.headers.size(), want == 4096 ? 1u : 0u);
  }
}

TEST(Schematic, ReadingRules) {
  auto s = FailureSchematic::missing_quote("t");
  // A member the record type has no field for is kept in extra and written after the known ones,
  // so it survives being read and written again.
  s.extra["zeta"] = boost::json::value(5);
  const std::string text = *s.to_json();
  EXPECT_TRUE(text.ends_with(R"("tool_id":"t","zeta":5})"));
  auto header = [](std::string name, const std::string& v) {
    return mesh::rpc::Header{std::move(name), Bytes(v.begin(), v.end())};
  };
  auto read = [&](std::uint16_t status, mesh::rpc::Headers h) { return schematic_from_error_headers(status, h); };
  // The header name is found despite its capitals, and the record read back equals the original,
  // extra member included.
  EXPECT_EQ(read(kCodePaymentRefused, {header("Vyx-Failure-Schematic", text)}), s);
  // Two copies give no record at all, even though they are identical; the reader does not choose
  // between them.
  EXPECT_FALSE(read(kCodePaymentRefused, {header(std::string(kHeaderFailureSchematic), text),
                                          header(std::string(kHeaderFailureSchematic), text)}));
  // The header counts only next to the payment refusal status. With another status the same valid
  // record is ignored.
  EXPECT_FALSE(read(kCodeBadArguments, {header(std::string(kHeaderFailureSchematic), text)}));
  std::string v2 = text;
  // Changes the version in the object tag from @1 to @2; a record of another version is not read
  // as if it were this one.
  v2.replace(v2.find("@1"), 2, "@2");
  EXPECT_FALSE(read(kCodePaymentRefused, {header(std::string(kHeaderFailureSchematic), v2)}));

  std::string no_handler = text;
  // The 25 is the length of the removed text, comma included. handler_executed is required, and
  // its absence must not be taken as false.
  no_handler.replace(no_handler.find(R"("handler_executed":false,)"), 25, "");
  EXPECT_FALSE(FailureSchematic::from_json(no_handler));
  // Leaves out the optional ids, gives quote_id as null and puts an unknown member inside
  // recovery. That nested one is accepted but not kept: extra gathers unknown members of the top
  // level alone.
  std::string lean = R"({"object":"vyx.payment.failure@1","code":"c","stage":"s","reason":"r","message":"m",)"
                     R"("retryable":true,"recovery":{"class":"k","actor":"a","safe_to_retry":true,)"
                     R"("safe_to_requote":false,"extra":1},"handler_executed":true,"funds_moved":"yes",)"
                     R"("prior_payment":"none","quote_id":null})";
  auto got = FailureSchematic::from_json("  " + lean + " ");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->quote_id);
  EXPECT_FALSE(got->tool_id);
  EXPECT_TRUE(got->extra.empty());
}

// ---- delegation gate ----

std::atomic<std::uint64_t> g_now{0};
// The gate takes its clock as a plain function, which can carry no state, so the time lives in the
// global g_now. A test that installs this clock must set g_now before its first verify, as a value
// left by an earlier test would otherwise still apply.
std::uint64_t fake_now() noexcept { return g_now.load(); }

// A root, a device and a one-link chain from root to device that is valid for an hour, with fresh
// keys in each instance. The members initialise one another in the order they are declared, so
// root_keys, root, device, chain and chain_bytes must keep that order.
struct Parties {
  std::shared_ptr<const id::EntityKeypair> root_keys = std::make_shared<const id::EntityKeypair>(id::EntityKeypair::generate());
  sdk::Identity root = sdk::Identity::from_keypair(root_keys);
  id::EntityKeypair device = id::EntityKeypair::generate();
  sdk::DelegationChain chain = *sdk::DelegationChain::derive_device(root, device.entity_id(), std::chrono::hours(1), 2);
  Bytes chain_bytes = chain.chain().to_bytes();

  // Builds the signature header by hand: timestamp, nonce, then the signature over the challenge
  // for this tool and body. Passing a signer other than the device gives either a wrong signature
  // or, for a longer chain, the signature of its real leaf.
  Bytes envelope(std::string_view tool, std::string_view body, std::uint64_t ts, std::uint64_t nonce,
                 const id::EntityKeypair* signer = nullptr) const {
    const Bytes challenge = build_challenge(tool, as_bytes(body), ts, nonce);
    const auto sig = (signer ? *signer : device).sign(challenge);
    Bytes out(16);
    // Both numbers go out lowest byte first. A timestamp of 0x0102 puts 02 in out[0], 01 in out[1]
    // and zeros up to out[7]; the nonce fills out[8] to out[15] in the same way.
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<std::uint8_t>(ts >> (8 * i));
      out[8 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    }
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
  }
};

TEST(DelegationChallenge, FixedBytesAndPythonVerifiesTheSignature) {
  const Bytes c = build_challenge("t", {}, 1, 2);
  // The expected bytes are a 17-byte tag, the tool name's length as four bytes, the name t, four
  // zero bytes for the empty body, and timestamp 1 and nonce 2 as eight bytes each, lowest byte
  // first. That makes 17+4+1+4+8+8, or 42.
  EXPECT_EQ(core::to_hex(c), core::to_hex(as_bytes("vyx-mcp-invoke-v1")) + "0100000074000000000100000000000000" +
                                 "0200000000000000");
  EXPECT_EQ(c.size(), 42u);
  Parties p;
  auto signer = DelegationSigner::create(p.chain_bytes, p.device);
  ASSERT_TRUE(signer);
  const auto first = (*signer)->sign("tool", as_bytes(std::string_view("{}")));
  // The same tool and body signed a second time, to show that the signer picks a new nonce for
  // each call; a repeated one would be refused by the gate as a replay.
  const auto second = (*signer)->sign("tool", as_bytes(std::string_view("{}")));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "vyx-delegation");
  EXPECT_EQ(first[0].value, p.chain_bytes);
  // Eight bytes of timestamp, eight of nonce and a 64-byte Ed25519 signature.
  ASSERT_EQ(first[1].value.size(), 80u);
  EXPECT_NE(Bytes(first[1].value.begin() + 8, first[1].value.begin() + 16),
            Bytes(second[1].value.begin() + 8, second[1].value.begin() + 16));
  std::uint64_t ts = 0, nonce = 0;
  // Runs from the highest byte down because the lowest is stored first: bytes 02 01 with zeros
  // after them come back as 0x0102. The challenge can then be rebuilt with the values the signer
  // chose.
  for (int i = 7; i >= 0; --i) {
    ts = (ts << 8) | first[1].value[i];
    nonce = (nonce << 8) | first[1].value[8 + i];
  }
  const Bytes challenge = build_challenge("tool", as_bytes(std::string_view("{}")), ts, nonce);
  EXPECT_TRUE(test::py_ed25519_verify(p.device.entity_id().view(), challenge,
                                      ByteView(first[1].value.data() + 16, 64)));
  // The key pair matches the chain's leaf but has no private half, so it could not sign a call.
  // Creation fails up front and not at the first use.
  EXPECT_FALSE(DelegationSigner::create(p.chain_bytes, id::EntityKeypair::public_only(p.device.entity_id())));
}

TEST(DelegationGateTest, ChecksInOrder) {
  Parties p;
  using K = DelegationReject::Kind;
  // This gate keeps its default clock, so timestamps are taken from the real one.
  const std::uint64_t real = id::system_unix_secs();
  DelegationGateConfig cfg;
  cfg.root = p.root_keys->entity_id();
  DelegationGate gate(cfg);
  // Gives nothing when the call is admitted and the kind of refusal otherwise, so acceptance is
  // the comparison with nullopt below.
  auto verdict = [&](ByteView chain, const Bytes& env, std::string_view tool = "t", std::string_view body = "{}") {
    auto r = gate.verify(tool, as_bytes(body), chain, env);
    return r ? std::optional<K>{} : std::optional<K>{r.error().kind};
  };
  const Bytes good = p.envelope("t", "{}", real, 1);
  // Chain and envelope are both unreadable here, and the chain is the one reported: it is looked
  // at first.
  EXPECT_EQ(verdict(as_bytes(std::string_view("zz")), Bytes(3)), K::MalformedChain);
  // One byte short of 80, and below it one byte too many: the length must match exactly, with no
  // trailing bytes ignored.
  EXPECT_EQ(verdict(p.chain_bytes, Bytes(good.begin(), good.end() - 1)), K::MalformedEnvelope);
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(verdict(p.chain_bytes, longer), K::MalformedEnvelope);
  // At least 301 seconds old. The clock may have moved on since real was read, but that only makes
  // the timestamp older, so the outcome does not depend on timing.
  EXPECT_EQ(verdict(p.chain_bytes, p.envelope("t", "{}", real - 301, 2)), K::OutsideWindow);
  // The signature covers the exact body bytes, so { } is not the same as {} although both are the
  // same JSON. The next check does likewise for the tool name.
  EXPECT_EQ(verdict(p.chain_bytes, good, "t", "{ }"), K::BadSignature);
  EXPECT_EQ(verdict(p.chain_bytes, good, "u"), K::BadSignature);
  // The root signs in place of the device. Being the issuer of the chain is not enough: the
  // signature has to come from the chain's leaf.
  EXPECT_EQ(verdict(p.chain_bytes, p.envelope("t", "{}", real, 3, p.root_keys.get())), K::BadSignature);
  // Nonce 1 was already presented twice above with a wrong body or tool, and is still accepted
  // now. A nonce is used up only after the signature has passed, so a bad copy of a call cannot
  // spend it.
  EXPECT_EQ(verdict(p.chain_bytes, good), std::nullopt);
  EXPECT_EQ(verdict(p.chain_bytes, good), K::Replay);
  // The same nonce from another leaf is its own pair.
  Parties other;
  DelegationGateConfig other_cfg;
  other_cfg.root = p.root_keys->entity_id();
  // A second device under the same root, presenting the same timestamp and nonce 1 that the first
  // device has used.
  auto other_chain = sdk::DelegationChain::derive_device(p.root, other.device.entity_id(), std::chrono::hours(1), 2);
  EXPECT_TRUE(gate.verify("t", as_bytes(std::string_view("{}")), other_chain->chain().to_bytes(),
                          other.envelope("t", "{}", real, 1)));
  // A chain from another root: the token check's name.
  auto foreign = gate.verify("t", as_bytes(std::string_view("{}")), other.chain_bytes, other.envelope("t", "{}", real, 9));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "delegation chain does not verify: NotAuthorized");
}

TEST(DelegationGateTest, WindowBoundsAndFullReplayCache) {
  Parties p;
  DelegationGateConfig cfg;
  cfg.root = p.root_keys->entity_id();
  cfg.now = fake_now;
  cfg.window_secs = 300;
  DelegationGate gate(cfg);
  auto kind = [&](std::uint64_t ts) {
    // The timestamp doubles as the nonce, so calls with different timestamps cannot collide as
    // replays. An admitted call is mapped to a default Kind, which the checks below only compare
    // with OutsideWindow.
    auto r = gate.verify("t", {}, p.chain_bytes, p.envelope("t", "", ts, ts));
    return r ? DelegationReject::Kind{} : r.error().kind;
  };
  g_now = 1000;
  // Both ends belong to the window: with the clock at 1000 and 300 seconds each way, 700 and 1300
  // pass while 699 and 1301 do not. The passing cases rule out only the window, since a later
  // check may refuse the chain at this made-up time.
  EXPECT_NE(kind(700), DelegationReject::Kind::OutsideWindow);
  EXPECT_NE(kind(1300), DelegationReject::Kind::OutsideWindow);
  EXPECT_EQ(kind(699), DelegationReject::Kind::OutsideWindow);
  EXPECT_EQ(kind(1301), DelegationReject::Kind::OutsideWindow);
  g_now = 100;
  // The window would start at 100 - 300, below zero. Unsigned arithmetic would wrap that to a huge
  // number and refuse everything, so timestamp 0 shows that the lower bound is handled.
  EXPECT_NE(kind(0), DelegationReject::Kind::OutsideWindow);
  // An expired chain (fake clock far ahead) is refused before its nonce is recorded.
  g_now = id::system_unix_secs() + 10 * 3600;
  // The envelope carries the fake time, so it is inside the window and properly signed; what has
  // run out is the chain, which was issued for one hour.
  EXPECT_EQ(gate.verify("t", {}, p.chain_bytes, p.envelope("t", "", g_now, 5)).error().message(),
            "delegation chain does not verify: Expired");
  // The count covers the whole test: none of the calls made at the earlier fake times left a nonce
  // behind either.
  EXPECT_EQ(gate.replay_entries(), 0u);
}

TEST(DelegationGateTest, ReplayCacheRefusesWhenFullAndAdmitsAfterExpiry) {
  Parties p;
  DelegationGateConfig cfg;
  cfg.root = p.root_keys->entity_id();
  cfg.now = fake_now;
  // The window is kept short so that the jump of the clock below outlasts the nonces but not the
  // chain, which holds for an hour.
  cfg.window_secs = 10;
  cfg.replay_capacity = 64;
  DelegationGate gate(cfg);
  g_now = id::system_unix_secs();
  const std::uint64_t start = g_now;
  const std::uint64_t full = cfg.replay_capacity;
  // Fills the cache with 64 distinct nonces at one frozen time, so none can expire while the loop
  // runs.
  for (std::uint64_t n = 0; n < full; ++n) {
    ASSERT_TRUE(gate.verify("t", {}, p.chain_bytes, p.envelope("t", "", start, n))) << n;
  }
  // Nonce 64 has never been seen, yet the answer is Replay. A full cache refuses new calls and
  // does not drop a live entry, because a forgotten nonce could be presented again.
  EXPECT_EQ(gate.verify("t", {}, p.chain_bytes, p.envelope("t", "", start, full)).error().kind,
            DelegationReject::Kind::Replay);
  g_now = start + 21;
  // A timestamp may lie up to 10 seconds ahead and stay valid 10 seconds after it, so at start +
  // 21 no earlier envelope could still pass the window. The old entries may go, and one remains:
  // the call just admitted.
  EXPECT_TRUE(gate.verify("t", {}, p.chain_bytes, p.envelope("t", "", g_now, full)));
  EXPECT_EQ(gate.replay_entries(), 1u);
}

TEST(DelegationGateTest, RevocationStoreWrittenByAnotherProcess) {
  Parties p;
  test::TempDir dir;
  const auto store = dir.path() / "delegation-revocations.json";
  DelegationGateConfig cfg;
  cfg.root = p.root_keys->entity_id();
  cfg.revocation_store_path = store;
  DelegationGate gate(cfg);
  const std::uint64_t real = id::system_unix_secs();
  std::uint64_t nonce = 100;
  // A new nonce for each call, so a refusal in this test is never a replay. The timestamp stays
  // fixed at the time the test began.
  auto call = [&]() { return gate.verify("t", {}, p.chain_bytes, p.envelope("t", "", real, nonce++)); };

  testing::internal::CaptureStderr();
  EXPECT_TRUE(call());  // a missing store changes nothing and says nothing
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Another process revokes the device: its own floor rises, and its one-link grant fails.
  auto write_store = [&](std::string_view issuer_hex, int generation) {
    // The file really is written by a separate Python process, with mode 0600 so that it passes
    // the mode check. The path is pasted between single quotes and so must not contain one.
    test::run_python("import os\np='" + store.string() + "'\nopen(p,'w').write('{\"floors\":[{\"issuer\":\"" +
                     std::string(issuer_hex) + "\",\"generation\":" + std::to_string(generation) +
                     "}]}')\nos.chmod(p,0o600)\nprint('ok')");
  };
  // The device's floor becomes 1, above the generation its grant carries. The gate was built
  // before the file existed, so it has to pick the change up during the next call.
  write_store(core::to_hex(p.device.entity_id().view()), 1);
  auto revoked = call();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "delegation chain does not verify: Revoked");

  // A store others may write is not trusted: a warning, and its floors still count.
  ::chmod(store.c_str(), 0666);
  testing::internal::CaptureStderr();
  EXPECT_EQ(call().error().message(), "delegation chain does not verify: Revoked");
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("vyx wrap: revocation store not trusted (revocation store at ")) << err;
  EXPECT_TRUE(err.ends_with("); its floors are applied all the same\n")) << err;

  // A root floor above the grant's generation revokes the chain through its issuer.
  Parties q;
  DelegationGateConfig qcfg;
  qcfg.root = q.root_keys->entity_id();
  qcfg.revocation_store_path = store;
  // A new gate on the same file but with another root, so that no floor held by the first gate can
  // influence the outcome.
  DelegationGate qgate(qcfg);
  ::chmod(store.c_str(), 0600);
  // Overwrites the whole file, this time with a floor for the root that issued q's grant instead
  // of one for a device.
  write_store(core::to_hex(q.root_keys->entity_id().view()), 1);
  EXPECT_EQ(qgate.verify("t", {}, q.chain_bytes, q.envelope("t", "", real, 1)).error().message(),
            "delegation chain does not verify: Revoked");
}

// A store that fails only its owner or mode check still raises the floors (a writer of it can
// only revoke more); one that cannot be read or parsed, or is a link, keeps the floors held.
TEST(DelegationGateTest, AStoreOthersMayWriteStillRevokesButAnUnreadableOneRefusesNothing) {
  // The mode and the two flags say how the store is prepared; revoked and warning say what a call
  // must then give. An empty warning stands for the case where no particular text is expected.
  struct Case {
    const char* name;
    unsigned mode;
    bool corrupt;
    bool link;
    bool revoked;
    const char* warning;
  };
  const Case cases[] = {
      {"group-writable", 0620, false, false, true, "vyx wrap: revocation store not trusted ("},
      {"world-writable", 0666, false, false, true, "vyx wrap: revocation store not trusted ("},
      {"owner-only", 0600, false, false, true, ""},
      {"corrupt and writable by others", 0666, true, false, false, "vyx wrap: revocation store unreadable ("},
      {"a link", 0600, false, true, false, "vyx wrap: revocation store unreadable ("},
  };
  for (const Case& c : cases) {
    Parties p;
    test::TempDir dir;
    const auto store = dir.path() / "delegation-revocations.json";
    // For the link case the real file goes elsewhere and the store path becomes a symbolic link to
    // it. Its content and mode are good, so the link alone is the reason it is not read.
    const auto written = c.link ? dir.path() / "elsewhere.json" : store;
    std::ofstream(written) << R"({"floors":[{"issuer":")" << core::to_hex(p.root_keys->entity_id().view())
                           << R"(","generation":1}])" << (c.corrupt ? "" : "}");
    ::chmod(written.c_str(), c.mode);
    if (c.link) std::filesystem::create_symlink(written, store);
    DelegationGateConfig cfg;
    cfg.root = p.root_keys->entity_id();
    cfg.revocation_store_path = store;
    DelegationGate gate(cfg);
    const std::uint64_t real = id::system_unix_secs();
    for (std::uint64_t nonce = 1; nonce <= 2; ++nonce) {  // the warning again at every call
      testing::internal::CaptureStderr();
      auto r = gate.verify("t", {}, p.chain_bytes, p.envelope("t", "", real, nonce));
      const auto err = testing::internal::GetCapturedStderr();
      if (c.revoked) {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "delegation chain does not verify: Revoked") << c.name;
      } else {
        EXPECT_TRUE(r) << c.name;
      }
      EXPECT_TRUE(err.starts_with(c.warning)) << c.name << ": " << err;
      if (*c.warning) {
        // One line per call: the problem must be reported neither twice nor spread over several
        // lines.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
      }
    }
    // Looks at the floors directly: 1 where the file was applied, 0 where it was not. An admitted
    // call alone would not show whether a part of a bad file had been taken in.
    EXPECT_EQ(gate.registry().floor(p.root_keys->entity_id()), c.revoked ? 1u : 0u) << c.name;
  }
}

// The gate skips reading a store it has read unless the file may have changed: a floor written
// in place, right after a read and at the same size (the same inode, and times within one
// tick of the clock), still counts at the next call.
TEST(DelegationGateTest, StoreRewrittenInPlaceRightAfterAReadCountsAtTheNextCall) {
  Parties p;
  test::TempDir dir;
  const auto store = dir.path() / "delegation-revocations.json";
  DelegationGateConfig cfg;
  cfg.root = p.root_keys->entity_id();
  cfg.revocation_store_path = store;
  DelegationGate gate(cfg);
  const std::uint64_t real = id::system_unix_secs();
  auto put = [&](const id::EntityId& issuer) {
    // Truncating keeps the same file, so the inode does not change, and ids have one fixed length
    // in hex, so the size does not either. That takes away the easy signs of a change.
    std::ofstream(store, std::ios::trunc) << R"({"floors":[{"issuer":")" << core::to_hex(issuer.view())
                                          << R"(","generation":1}]})";
    ::chmod(store.c_str(), 0600);
  };
  // First a floor for an unrelated key: the store is valid and gets read, but it does not touch
  // this chain.
  put(id::EntityKeypair::generate().entity_id());
  // Several calls in a row give the gate every chance to settle on skipping the read before the
  // file is changed beneath it.
  for (std::uint64_t n = 0; n < 3; ++n) EXPECT_TRUE(gate.verify("t", {}, p.chain_bytes, p.envelope("t", "", real, n)));
  put(p.device.entity_id());
  auto revoked = gate.verify("t", {}, p.chain_bytes, p.envelope("t", "", real, 10));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "delegation chain does not verify: Revoked");
}

TEST(DelegationGateTest, LongerChainsAreJudgedByIssuerFloors) {
  Parties p;
  // device -> agent: the agent presents a two-link chain; the device's own floor being raised
  // revokes the second link (issued by the device at generation 0).
  auto agent = id::EntityKeypair::generate();
  // The device issues a second link to the agent at generation 0, with the scope it was itself
  // granted.
  auto child = p.chain.links()[0].delegate_with_generation(p.device, 0, agent.entity_id(), p.chain.links()[0].scope);
  ASSERT_TRUE(child);
  const Bytes two = id::TokenChain({p.chain.links()[0], *child}).to_bytes();
  DelegationGateConfig cfg;
  cfg.root = p.root_keys->entity_id();
  DelegationGate gate(cfg);
  const std::uint64_t real = id::system_unix_secs();
  // Signed by the agent, since the leaf of the longer chain is now the agent and no longer the
  // device.
  EXPECT_TRUE(gate.verify("t", {}, two, p.envelope("t", "", real, 1, &agent)));
  // The registry is shared between cfg and the gate, so a floor raised here applies to the gate
  // already built. The agent has issued no link in this chain, so its floor of 5 changes nothing;
  // with a one-link chain, the leaf's own floor did count in the store test above.
  cfg.registry->revoke_below(agent.entity_id(), 5);  // a floor on the leaf of a longer chain alone
  EXPECT_TRUE(gate.verify("t", {}, two, p.envelope("t", "", real, 2, &agent)));
  // The device issued the second link at generation 0, below the new floor of 1, so that link and
  // the chain with it are revoked.
  cfg.registry->revoke_below(p.device.entity_id(), 1);
  EXPECT_EQ(gate.verify("t", {}, two, p.envelope("t", "", real, 3, &agent)).error().message(),
            "delegation chain does not verify: Revoked");
}

// ---- invocation handler ----

class RecordingInvoker : public ToolInvoker {
 public:
  // Atomic because the tool may run on the runtime's worker while the test's own thread reads the
  // count.
  std::atomic<int> calls{0};
  std::string last_args;
  CallToolResult reply = CallToolResult::text_ok("ok");
  // Takes precedence over reply when set: the call then fails as a transport would, as opposed to
  // a tool that ran and reported an error in its result.
  std::optional<McpError> fail;
  rt::awaitable<std::expected<CallToolResult, McpError>> call_tool(std::string, boost::json::value args) override {
    ++calls;
    last_args = boost::json::serialize(args);
    if (fail) co_return std::unexpected(*fail);
    co_return reply;
  }
};

// Takes the quote text paid and refuses any other with a missing_quote record. It counts
// redemptions and keeps the quotes handed back, so tests can follow what became of a payment.
class CountingAdmission : public PaymentAdmission {
 public:
  std::atomic<int> redeemed{0};
  rt::awaitable<std::expected<void, PaymentRefusal>> redeem(std::string, std::string quote,
                                                            std::optional<Bytes>) override {
    if (quote != "paid") co_return std::unexpected(PaymentRefusal{"quote refused", FailureSchematic::missing_quote("t")});
    ++redeemed;
    co_return std::expected<void, PaymentRefusal>{};
  }
  std::vector<std::pair<std::string, std::string>> given_back;  // (tool id, quote)
  rt::awaitable<void> give_back(std::string tool_id, std::string quote) override {
    given_back.emplace_back(std::move(tool_id), std::move(quote));
    co_return;
  }
};

// Approvers as plain coroutine functions: g++ 12 mishandles by-value parameters of coroutine
// lambdas.
rt::awaitable<std::expected<void, std::string>> record_approval(std::vector<ApprovalRequest>* asked, ApprovalRequest r) {
  // Noted before the decision, so refused requests appear in the list too. The vector belongs to
  // the test and must outlive the calls that use it.
  asked->push_back(r);
  if (r.caller_origin == 99) co_return std::unexpected(std::string("operator said no"));
  co_return std::expected<void, std::string>{};
}
rt::awaitable<std::expected<void, std::string>> refuse_approval() { co_return std::unexpected(std::string("no")); }

// Gives each test its own one-thread runtime and invoker, so counts and canned replies do not
// carry over from one test to the next.
struct HandlerFixture : ::testing::Test {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "mcp-test"});
  std::shared_ptr<RecordingInvoker> invoker = std::make_shared<RecordingInvoker>();

  // The plainest setup: one owner, unpriced, no delegation gate and no approver. Each call returns
  // a separate copy for a test to alter, but the invoker within it is shared by them all.
  WrapInvokeConfig config() {
    WrapInvokeConfig c;
    c.mcp_name = "T";
    c.tool_id = "t";
    c.owner_scope = {7};
    c.invoker = invoker;
    return c;
  }
  // Takes the task's path: it runs the handler's coroutine to its end and never calls prepare,
  // which makes it the reference for what prepare answers.
  mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> run(WrapInvokeHandler& h, RpcContext ctx) {
    return rt::block_on(runtime, h.call(std::move(ctx)));
  }
  // Brings both forms of refusal to one code and text. Most refusals are errors, but a payment
  // refusal is a reply with a status of its own, since it also carries headers.
  static std::pair<std::uint16_t, std::string> refusal(const mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>& r) {
    if (!r) return {r.error().code, r.error().message};
    return {r->status.code(), body_text(*r)};
  }
};

TEST_F(HandlerFixture, ArgumentsAndResults) {
  WrapInvokeHandler h(config());
  auto ok = run(h, context(""));
  ASSERT_TRUE(ok);
  EXPECT_EQ(body_text(*ok), R"({"content":[{"text":"ok","type":"text"}],"isError":false})");
  EXPECT_EQ(body_text(*ok).size(), 57u);
  // An empty body reached the tool as an empty object, so a tool always sees an object here.
  EXPECT_EQ(invoker->last_args, "{}");
  struct Case {
    std::string_view body;
    std::string_view lead;
  } bad[] = {{"[]", "tool arguments must be a JSON object"},
             {"{} x", "invalid JSON tool arguments: trailing characters"},
             {"{", "invalid JSON tool arguments: "}};
  for (const auto& c : bad) {
    auto [code, msg] = refusal(run(h, context(c.body)));
    EXPECT_EQ(code, kCodeBadArguments) << c.body;
    EXPECT_TRUE(msg.starts_with(c.lead)) << msg;
  }
  // Together with the object around it this nests 129 deep and is refused by the parser. The 127
  // arrays that follow are within the limit: their message shows that they parsed and failed only
  // for not being an object.
  std::string nested = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(refusal(run(h, context("{\"a\":" + nested + "}"))).first, kCodeBadArguments);
  EXPECT_EQ(refusal(run(h, context(std::string(127, '[') + std::string(127, ']')))).second,
            "tool arguments must be a JSON object");

  // A tool that ran and reported an error gets the tool-error code, and the refusal text is the
  // whole encoded result, so the caller can still decode it.
  invoker->reply = CallToolResult::text_error("boom");
  auto [code, msg] = refusal(run(h, context("{}")));
  EXPECT_EQ(code, kCodeToolError);
  EXPECT_EQ(decode_result(msg)->text(), "boom");
  // The error result is still set in reply, but fail wins, and the outcome is the invoker's code
  // with the transport's message.
  invoker->fail = McpError::closed("gone");
  EXPECT_EQ(refusal(run(h, context("{}"))), std::make_pair(kCodeInvokerFailed, std::string("MCP transport closed: gone")));

  CallToolResult three;
  // text() joins the items whose type is text and skips the others, even one that has a text
  // member: a and b are kept, z is not.
  three.content = {boost::json::parse(R"({"type":"text","text":"a"})"), boost::json::parse(R"({"type":"x","text":"z"})"),
                   boost::json::parse(R"({"type":"text","text":"b"})")};
  EXPECT_EQ(three.text(), "ab");
  // A result may also be written as an array of content, error flag and structured content, where
  // null stands for no structured content.
  auto positional = decode_result(R"([[{"type":"text","text":"q"}],true,null])");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->is_error);
  EXPECT_FALSE(positional->structured_content);
}

TEST_F(HandlerFixture, AdmissionGates) {
  Parties p;
  const std::uint64_t real = id::system_unix_secs();
  // The signature is made for tool t and the body {}, so these headers fit only calls with exactly
  // that body. A new nonce is needed for each call that is meant to pass a gate.
  auto delegation = [&](std::uint64_t nonce) {
    return mesh::rpc::Headers{{"vyx-delegation", p.chain_bytes}, {"vyx-delegation-sig", p.envelope("t", "{}", real, nonce)}};
  };
  {
    // Without a gate, delegation headers are ignored: owner scope decides.
    WrapInvokeHandler h(config());
    EXPECT_TRUE(run(h, context("{}", 7, delegation(1))));
    EXPECT_EQ(refusal(run(h, context("{}", 8, delegation(2)))),
              std::make_pair(kCodeNotAdmitted, std::string("caller root identity does not match owner scope")));
    auto any = config();
    any.allow_any_caller = true;
    WrapInvokeHandler open(any);
    EXPECT_TRUE(run(open, context("{}", 8, delegation(3))));
  }
  DelegationGateConfig gcfg;
  gcfg.root = p.root_keys->entity_id();
  auto c = config();
  // From here on the handler has a gate, so delegation headers are checked instead of ignored.
  c.delegation_gate = std::make_shared<DelegationGate>(gcfg);
  std::vector<ApprovalRequest> asked;
  c.approver = std::make_shared<Approver>([&asked](ApprovalRequest r) { return record_approval(&asked, std::move(r)); });
  WrapInvokeHandler h(c);
  // A chain without its signature is refused even for an owner.
  EXPECT_EQ(refusal(run(h, context("{}", 7, {{"vyx-delegation", p.chain_bytes}}))),
            std::make_pair(kCodeDelegationRefused, std::string("delegation chain present but signature header missing")));
  // Origin 42 is outside the owner scope and is admitted on the strength of the chain alone.
  EXPECT_TRUE(run(h, context("{}", 42, delegation(10))));
  EXPECT_EQ(refusal(run(h, context("{}", 42, delegation(10)))),
            std::make_pair(kCodeDelegationRefused, std::string("delegation nonce already seen (replay)")));
  // Nonce 11 passes the gate, so the refusal comes from the approver, which turns down origin 99.
  EXPECT_EQ(refusal(run(h, context("{}", 99, delegation(11)))),
            std::make_pair(kCodeApprovalRefused, std::string("operator said no")));
  // Two requests, from nonces 10 and 11. The call without a signature and the replay never reached
  // the approver, which shows that the gate decides before anyone is asked.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].delegated);
  // With no delegation headers the owner scope still applies, gate or not, and the approver is
  // told that the call was not delegated.
  EXPECT_TRUE(run(h, context("{}", 7)));
  EXPECT_FALSE(asked.back().delegated);
}

// An invoker that starts its calls itself and finishes them when the test says so.
class StartingInvoker : public RecordingInvoker {
 public:
  // Set to false to act as an invoker that cannot take a call on itself; the handler must then
  // fall back to its task.
  bool can_start = true;
  std::vector<std::pair<std::string, ToolDone>> started;
  // Keeps the completion callback instead of calling it, so the test chooses when, and on which
  // thread, the tool finishes. The inherited call_tool still serves calls that go through the
  // task.
  bool start_tool(const std::string&, const boost::json::value& args, ToolDone done,
                  const mesh::rpc::RpcCancellationToken&) override {
    if (!can_start) return false;
    started.emplace_back(boost::json::serialize(args), std::move(done));
    return true;
  }
};

// Keeps the first answer and turns down later ones by returning false. The lock is there because
// the answer can come from another thread than the one that called prepare.
struct EarlyRecorder final : mesh::rpc::UnaryEarlyReply {
  std::mutex mu;
  std::optional<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> got;
  bool answer(mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> r) override {
    std::lock_guard lock(mu);
    if (got) return false;
    got = std::move(r);
    return true;
  }
};

// A call that no gate waits for is admitted as it is accepted and answered by whichever thread
// finishes the tool, with the reply the call's task would have given; refusals are answered at
// once, and every call a gate has to wait for (or that the invoker cannot start) is left to the
// task.
TEST_F(HandlerFixture, CallsNoGateWaitsForAnswerWhereTheToolFinishes) {
  auto starting = std::make_shared<StartingInvoker>();
  auto c = config();
  c.invoker = starting;
  WrapInvokeHandler h(c);
  // Offers a call to prepare and tells whether it was taken, together with the recorder. The
  // recorder may still be empty at that point, since a started tool answers later.
  auto accept = [&](WrapInvokeHandler& handler, RpcContext ctx) {
    auto recorder = std::make_shared<EarlyRecorder>();
    ctx.early_reply = recorder;
    const bool self = handler.prepare(ctx, runtime.handle()).has_value();
    return std::make_pair(self, recorder);
  };

  auto [self, recorder] = accept(h, context(R"({"b":1,"a":[2]})"));
  ASSERT_TRUE(self);
  ASSERT_EQ(starting->started.size(), 1u);
  EXPECT_EQ(starting->started[0].first, R"({"b":1,"a":[2]})");
  // The call is taken but not answered: the reply exists only once the tool reports that it is
  // done.
  EXPECT_FALSE(recorder->got);
  // Finishes the tool on a thread of its own. Joining it before the recorder is read makes the
  // answer visible here, so the reads below need no lock.
  std::thread([&] { starting->started[0].second(CallToolResult::text_ok("ok")); }).join();
  ASSERT_TRUE(recorder->got && *recorder->got);
  EXPECT_EQ(body_text(**recorder->got), body_text(*run(h, context("{}"))));
  // The tool's own failures are the replies the task gives for them.
  for (ToolOutcome outcome : {ToolOutcome(CallToolResult::text_error("boom")), ToolOutcome(std::unexpected(McpError::closed("gone")))}) {
    auto [started, answer] = accept(h, context("{}"));
    ASSERT_TRUE(started);
    starting->started.back().second(outcome);
    // Sets the fixture's own invoker to produce the same outcome, so that a second handler can
    // give the task's version of the reply for comparison.
    invoker->reply = outcome ? *outcome : CallToolResult{};
    invoker->fail = outcome ? std::nullopt : std::optional<McpError>(outcome.error());
    WrapInvokeHandler task_side(config());
    EXPECT_EQ(refusal(*answer->got), refusal(run(task_side, context("{}"))));
  }
  // The baseline for the count at the end of this section, which shows how many of the calls below
  // were really started.
  const auto started_so_far = starting->started.size();

  // Refused by the first two gates: answered in prepare, nothing started.
  for (auto [body, origin, code] : {std::tuple{"[]", 7u, kCodeBadArguments}, {"{", 7u, kCodeBadArguments}, {"{}", 8u, kCodeNotAdmitted}}) {
    auto [answered, refused] = accept(h, context(body, origin));
    EXPECT_TRUE(answered) << body;
    ASSERT_TRUE(refused->got) << body;
    EXPECT_EQ(refusal(*refused->got), refusal(run(h, context(body, origin)))) << body;
    EXPECT_EQ(refusal(*refused->got).first, code);
  }

  // Left to the task: priced, approved, delegated through a gate, long arguments, no early
  // answer, an invoker that cannot start calls.
  Parties p;
  DelegationGateConfig gcfg;
  gcfg.root = p.root_keys->entity_id();
  // Three copies of the plain config, each with one thing added that may have to wait, so a
  // declined call can be put down to that one thing.
  auto priced = c, approved = c, gated = c;
  priced.priced = true;
  approved.approver = std::make_shared<Approver>([](ApprovalRequest) { return refuse_approval(); });
  gated.delegation_gate = std::make_shared<DelegationGate>(gcfg);
  WrapInvokeHandler priced_h(priced), approved_h(approved), gated_h(gated);
  const mesh::rpc::Headers chain{{"vyx-delegation", p.chain_bytes}};
  EXPECT_FALSE(accept(priced_h, context("{}")).first);
  EXPECT_FALSE(accept(approved_h, context("{}")).first);
  // The same handler takes a call without a chain on the next line: what sends a call to the task
  // is the delegation header, not merely having a gate.
  EXPECT_FALSE(accept(gated_h, context("{}", 7, chain)).first);
  EXPECT_TRUE(accept(gated_h, context("{}")).first);
  // The text around the string is 8 bytes long, so this body is exactly 16384 bytes and is still
  // taken on acceptance. The next one, a byte longer, is left to the task.
  EXPECT_TRUE(accept(h, context(R"({"s":")" + std::string(16 * 1024 - 8, 'x') + R"("})")).first);
  EXPECT_FALSE(accept(h, context(R"({"s":")" + std::string(16 * 1024 - 7, 'x') + R"("})")).first);
  auto plain = context("{}");
  EXPECT_FALSE(h.prepare(plain, runtime.handle()));
  starting->can_start = false;
  EXPECT_FALSE(accept(h, context("{}")).first);
  // The two are the call without a chain at the gated handler and the body of exactly 16384 bytes.
  // The others were declined without reaching the invoker's start, or were turned down by it.
  EXPECT_EQ(starting->started.size(), started_so_far + 2);

  // A call the invoker could not start goes to the task with the arguments admitted here: the
  // task runs the tool on them and does not read the body again (swapped here for one that
  // the gates would refuse).
  auto left = context(R"({"k":[1,2]})");
  left.early_reply = std::make_shared<EarlyRecorder>();
  // can_start is still false, so the arguments are read and admitted but the tool is not started.
  // They stay with the context, which the task then receives.
  EXPECT_FALSE(h.prepare(left, runtime.handle()));
  // Either change alone would get the call refused if the task checked again: [] is not an object,
  // and origin 8 is no owner.
  left.request.body = mesh::rpc::SharedBytes::copy_of(as_bytes(std::string_view("[]")));
  left.caller_origin = 8;
  const int calls_before = starting->calls;
  const auto ran = run(h, std::move(left));
  EXPECT_EQ(starting->calls, calls_before + 1);
  EXPECT_EQ(starting->last_args, R"({"k":[1,2]})");
  EXPECT_EQ(refusal(ran), refusal(run(h, context(R"({"k":[1,2]})"))));
}

TEST_F(HandlerFixture, PaymentGate) {
  auto c = config();
  c.priced = true;
  {
    WrapInvokeHandler h(c);
    // A quote is sent, but there is nothing configured to redeem it. The call is refused and not
    // let through unpaid, and the tool is not run.
    auto r = run(h, context("{}", 7, {{"vyx-payment-quote", Bytes{'p'}}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code(), kCodePaymentRefused);
    EXPECT_EQ(body_text(*r), "tool is priced but the provider has no payment gate configured (fail-closed)");
    EXPECT_EQ(schematic_from_error_headers(r->status.code(), r->headers)->reason, "gate_missing");
    EXPECT_EQ(invoker->calls, 0);
  }
  auto admission = std::make_shared<CountingAdmission>();
  c.payment_admission = admission;
  c.approver = std::make_shared<Approver>([](ApprovalRequest) { return refuse_approval(); });
  WrapInvokeHandler h(c);
  // These two bytes are not valid UTF-8, so they are treated as no quote at all and are not passed
  // to the admission.
  auto missing = run(h, context("{}", 7, {{"vyx-payment-quote", Bytes{0xff, 0xfe}}}));
  EXPECT_EQ(schematic_from_error_headers(missing->status.code(), missing->headers)->reason, "missing_quote");
  // Bad arguments leave the quote alone; an approval refusal comes after redemption.
  EXPECT_EQ(refusal(run(h, context("[]", 7, {{"vyx-payment-quote", Bytes{'p', 'a', 'i', 'd'}}}))).first, kCodeBadArguments);
  EXPECT_EQ(admission->redeemed, 0);
  // The approver is asked after the payment, so its refusal leaves the quote redeemed: the count
  // goes from 0 to 1 and is not taken back.
  EXPECT_EQ(refusal(run(h, context("{}", 7, {{"vyx-payment-quote", Bytes{'p', 'a', 'i', 'd'}}}))).first,
            kCodeApprovalRefused);
  EXPECT_EQ(admission->redeemed, 1);
  // A quote the admission itself turns down: its message becomes the reply's text.
  auto refused = run(h, context("{}", 7, {{"vyx-payment-quote", Bytes{'x'}}}));
  EXPECT_EQ(body_text(*refused), "quote refused");
  EXPECT_EQ(invoker->calls, 0);
}

// A paid call whose answer cannot be sent (a result, or a tool's error result, past the body
// limit) gives its quote back before the answer goes; one that fits, an unpriced call and a
// failed invoker keep theirs spent.
TEST_F(HandlerFixture, APaidAnswerPastTheBodyLimitGivesItsQuoteBack) {
  const Bytes paid{'p', 'a', 'i', 'd'};
  auto admission = std::make_shared<CountingAdmission>();
  auto priced = config();
  priced.priced = true;
  priced.payment_admission = admission;
  WrapInvokeHandler h(priced);
  WrapInvokeHandler free_handler(config());
  auto big = [](std::size_t n) { return std::string(n, 'h'); };
  // priced picks the handler and given_back is the expected outcome. The margin of 100 covers the
  // JSON around the text, which takes 55 bytes for a plain result, so the first case fits while a
  // text of kMaxBody bytes is over the limit once wrapped.
  struct Case {
    const char* what;
    CallToolResult result;
    bool priced;
    bool given_back;
  } cases[] = {
      {"fits", CallToolResult::text_ok(big(mesh::rpc::kMaxBody - 100)), true, false},
      {"result past the limit", CallToolResult::text_ok(big(mesh::rpc::kMaxBody)), true, true},
      {"error result past the limit", CallToolResult::text_error(big(mesh::rpc::kMaxBody)), true, true},
      {"unpriced, past the limit", CallToolResult::text_ok(big(mesh::rpc::kMaxBody)), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    admission->given_back.clear();
    invoker->reply = c.result;
    auto r = run(c.priced ? h : free_handler, context("{}", 7, {{"vyx-payment-quote", paid}}));
    // An error result travels as the message of an error and an ordinary one as a body, so the
    // size is taken from whichever applies.
    const std::size_t body = r ? r->body.size() : r.error().message.size();
    // Confirms that each case really lies on the side of the limit it claims, so a later change to
    // the wrapping cannot turn a case into a test of nothing.
    EXPECT_EQ(body > mesh::rpc::kMaxBody, c.given_back || !c.priced);
    using GivenBack = decltype(admission->given_back);
    // Exactly one return, naming the tool and the quote, or none at all; giving the same quote
    // back twice would fail here as well.
    const GivenBack expected = c.given_back ? GivenBack{{"t", "paid"}} : GivenBack{};
    EXPECT_EQ(admission->given_back, expected);
  }
  invoker->fail = McpError::closed("gone");
  // The invoker's failure makes a short answer that can be sent, so the quote stays spent.
  EXPECT_EQ(refusal(run(h, context("{}", 7, {{"vyx-payment-quote", paid}}))).first, kCodeInvokerFailed);
  EXPECT_TRUE(admission->given_back.empty());
}

// A tool that runs until its call is dropped, and says so.
class HangingInvoker : public ToolInvoker {
 public:
  std::atomic<int> started{0};
  std::atomic<bool> dropped{false};
  rt::awaitable<std::expected<CallToolResult, McpError>> call_tool(std::string, boost::json::value) override {
    // Its destructor runs when the coroutine's frame is destroyed, which is how a test learns that
    // the call was dropped while still suspended.
    struct Dropped {
      std::atomic<bool>* flag;
      ~Dropped() { flag->store(true); }
    } on_drop{&dropped};
    auto [tx, rx] = rt::oneshot<int>();
    // Raised after the guard exists, so once a test sees started above 0, dropping the call is
    // certain to set dropped.
    ++started;
    (void)co_await rx.recv();  // never sent: tx lives as long as the frame
    co_return CallToolResult::text_ok("late");
  }
};

// A paid call whose caller cancels (or is declared failed): the tool not yet begun never runs,
// the running one is dropped, the call ends at once, and the quote redeemed stays redeemed.
TEST_F(HandlerFixture, APaidCallWhoseCallerCancelsEndsAtOnceAndKeepsItsQuoteRedeemed) {
  // The first pass cancels before the handler runs at all, the second while the tool is waiting.
  for (const bool while_running : {false, true}) {
    auto hanging = std::make_shared<HangingInvoker>();
    auto admission = std::make_shared<CountingAdmission>();
    auto c = config();
    c.invoker = hanging;
    c.priced = true;
    c.payment_admission = admission;
    WrapInvokeHandler h(c);
    auto ctx = context("{}", 7, {{"vyx-payment-quote", Bytes{'p', 'a', 'i', 'd'}}});
    // Copied out before ctx is moved into the call; the copy refers to the same cancellation, so
    // cancelling it reaches the running handler.
    const auto token = ctx.cancel;
    if (!while_running) token.cancel();
    // Cancels from a second thread because run blocks this one until the call ends. In the second
    // pass it first waits for the tool to start; in the first it merely cancels again.
    std::thread canceller([&] {
      while (while_running && hanging->started == 0) std::this_thread::yield();
      token.cancel();
    });
    const auto r = run(h, std::move(ctx));
    canceller.join();
    EXPECT_EQ(refusal(r), std::make_pair(kCodeInvokerFailed, std::string("tool call cancelled by its caller")))
        << while_running;
    // Redeemed once in both passes: even a call cancelled beforehand goes through payment before
    // the cancellation ends it, and nothing is handed back.
    EXPECT_EQ(admission->redeemed, 1) << while_running;
    EXPECT_EQ(hanging->started, while_running ? 1 : 0);
    // When the tool never began there is no frame to destroy, so dropped has to stay false in the
    // first pass.
    EXPECT_EQ(hanging->dropped, while_running);
  }
}

// The handler's own task cancelled (its group stopping) while the tool runs: the tool's call is
// interrupted too, and the task ends instead of waiting on it.
TEST_F(HandlerFixture, ACancelledHandlerTaskDropsTheRunningTool) {
  auto hanging = std::make_shared<HangingInvoker>();
  auto c = config();
  c.invoker = hanging;
  auto h = std::make_shared<WrapInvokeHandler>(c);
  // Spawned and not run to its end, so that this thread stays free to cancel the task itself. The
  // call's own cancellation token is not used in this test.
  auto task = runtime.spawn(h->call(context("{}")));
  while (hanging->started == 0) std::this_thread::yield();
  task.cancel();
  // Would block for good if the task went on waiting for the tool, whose channel never delivers.
  // The result is the runtime's Cancelled error and not a refusal from the handler.
  const auto r = task.join_result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::Error::Cancelled);
  // Checked after the join: the tool's frame must already be gone by the time the task counts as
  // ended.
  EXPECT_TRUE(hanging->dropped);
}

}  // namespace
}  // namespace vyx::mcp
