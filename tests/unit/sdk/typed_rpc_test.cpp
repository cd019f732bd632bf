// The typed JSON codec and typed RPC between real nodes: the byte-array forms, what the
// reader refuses and with which message, a fast reader that must agree with the general one,
// and the refusals a typed handler and a typed call make on the wire; the mesh handle's own
// operations beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>

#include "core/json_record.h"
#include "mesh/node/rpc_server.h"
#include "sdk/mesh/codec.h"
#include "sdk/mesh/typed_rpc.h"
#include "unit/sdk/mesh_fixture.h"

namespace vyx::sdk::testing {
namespace {

using mesh::rpc::RpcError;
using mesh::rpc::RpcHandlerError;
using mesh_rpc::Codec;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reading does not depend on the form a codec writes, so a default-constructed one serves for
// compact, pretty and hand-written text alike.
std::expected<Bytes, SdkError> decode(std::string_view text) { return Codec{}.decode<Bytes>(as_bytes(text)); }

// What the general record reader makes of a text: the codec's answer must be the same.
std::expected<Bytes, std::string> general_reader(std::string_view text) {
  namespace json = core::json;
  // A parse failure and a type mismatch are folded into one result, so both leave through the same
  // error branch below.
  auto doc = json::Document::parse(text);
  auto r = doc ? json::read<Bytes>(doc->root()) : std::unexpected(doc.error());
  // The codec's own prefix is added here because the fuzz test compares whole messages, not just
  // their tails.
  if (!r) return std::unexpected("invalid configuration: rpc codec decode: " + r.error().to_string());
  return *r;
}

TEST(CodecTest, ByteVectorsAreWrittenAsDecimalArraysInBothForms) {
  const Bytes v{1, 2, 255};
  EXPECT_EQ(text_of(*Codec(Codec::Json).encode(v)), "[1,2,255]");
  EXPECT_EQ(text_of(*Codec(Codec::JsonPretty).encode(v)), "[\n  1,\n  2,\n  255\n]");
  for (auto form : {Codec::Json, Codec::JsonPretty}) {
    // An empty array has no line breaks even in the pretty form.
    EXPECT_EQ(text_of(*Codec(form).encode(Bytes{})), "[]");
    // Every byte value goes through a round trip, which covers one-, two- and three-digit numbers
    // in both forms.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    auto written = Codec(form).encode(all);
    EXPECT_EQ(*decode(text_of(*written)), all) << form;
  }
  EXPECT_EQ(*decode("[]"), Bytes{});
  EXPECT_EQ(*decode(" \t[ 1 ,\r\n 2,255 ]\n "), v);
}

TEST(CodecTest, UnreadableBodiesAreConfigErrorsNamingTheirPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "invalid configuration: rpc codec decode: "
  };
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", "  \n", "EOF while parsing a value at line 2 column 0"},
      {"above 255", "[1,256]", "invalid value: integer `256`, expected u8 at line 1 column 6"},
      {"negative", "[-1]", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"minus zero", "[-0]", "invalid type: floating point `-0.0`, expected u8 at line 1 column 3"},
      {"exponent", "[1e2]", "invalid type: floating point `100.0`, expected u8 at line 1 column 4"},
      {"fraction", "[1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
      {"string element", "[\"a\"]", "invalid type: string \"a\", expected u8 at line 1 column 4"},
      {"object", "{}", "invalid type: map, expected a sequence at line 1 column 2"},
      {"string body", "\"AQI=\"", "invalid type: string \"AQI=\", expected a sequence at line 1 column 6"},
      {"trailing text", "[1] x", "trailing characters at line 1 column 5"},
      {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"leading zero", "[01]", "invalid number at line 1 column 3"},
      {"unclosed", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"nested", "[[1]]", "invalid type: sequence, expected u8 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    // The check has to be fatal: error() may not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Config) << c.name;
    EXPECT_EQ(r.error().message(), "invalid configuration: rpc codec decode: " + c.message) << c.name;
  }
}

TEST(CodecTest, HostileBodiesAreRefusedWithoutCrashOrBlowUp) {
  // Nesting far past the reader's limit.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // With 5000 nested arrays the refusal must come from a depth check, not from running out of
  // stack. Only the key phrase is compared, so the depth of the limit and the reported position
  // stay free.
  auto r = decode(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().find("recursion limit exceeded") != std::string::npos) << r.error().message();

  // A body at the vRPC size limit: a valid one reads in full, one fault at its very end is
  // found and reported where it is.
  std::string big = "[";
  while (big.size() + 2 < mesh::rpc::kMaxBody - 1) big += "0,";
  // The loop leaves a comma at the end, and turning it into the bracket makes the array valid:
  // "[0,0," becomes "[0,0]".
  big.back() = ']';
  auto all = decode(big);
  ASSERT_TRUE(all.has_value());
  // Each element takes two characters, itself and a comma or the closing bracket, after the
  // opening one. "[0,0]" has 5 characters, so (5 - 1) / 2 = 2 elements.
  EXPECT_EQ(all->size(), (big.size() - 1) / 2);
  // The last element becomes 999 in two steps: "[0,0]" turns into "[0,9]" and then into "[0,999]".
  // The loop stops early enough that the two added characters still keep the body within kMaxBody.
  big[big.size() - 2] = '9';
  big.insert(big.size() - 1, "99");
  auto bad = decode(big);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid configuration: rpc codec decode: invalid value: integer `999`"))
      << bad.error().message();
}

// The codec reads plain arrays off the text itself; for every input its answer must be the
// general reader's, value or message.
TEST(CodecTest, FuzzedBodiesGetTheGeneralReadersAnswer) {
  // A fixed seed, with plain remainders in place of the library's distributions, gives the same
  // texts on each run, so a failing text can be met again.
  std::mt19937 rng(61);
  const std::string alphabet = "[],0123456789 \n\t-+.eE\"a{}:";
  // The seeds are valid arrays or sit one mistake away from one, so a few edits land on both sides
  // of the line between accepted and refused.
  const std::vector<std::string> seeds = {"[1,2,255]", "[ 0 , 10 ,200 ]", "[]", "[256]", "[00]", "[1,]", "[ ]"};
  for (int i = 0; i < 20000; ++i) {
    std::string t = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length: for "[]" it is 0, 1 or 2. An insertion there appends,
      // while the other two edits need an existing character and are skipped.
      const std::size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0: t.insert(t.begin() + at, alphabet[rng() % alphabet.size()]); break;
        case 1:
          if (at < t.size()) t.erase(at, 1);
          break;
        default:
          // Without the bound this could write over the string's terminator, which is undefined
          // behaviour.
          if (at < t.size()) t[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto got = decode(t);
    auto want = general_reader(t);
    // Both sides must agree on success before either is opened, since the branches below read the
    // value or the error of both.
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (got) {
      EXPECT_EQ(*got, *want) << t;
    } else {
      EXPECT_EQ(got.error().message(), want.error()) << t;
    }
  }
}

// ---- on the wire ----

class FnHandler final : public mesh::rpc::RpcHandler {
 public:
  using Fn = std::function<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>(mesh::rpc::RpcContext&)>;
  explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}
  // The context is taken by value so that it lives in the coroutine's frame while fn_ works on a
  // reference to it. The function itself is ordinary code and cannot suspend.
  rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext ctx) override {
    co_return fn_(ctx);
  }

 private:
  Fn fn_;
};

mesh::rpc::RpcResponsePayload reply_of(std::string_view body, mesh::rpc::RpcStatus status = mesh::rpc::RpcStatus::Fixed::Ok) {
  return mesh::rpc::RpcResponsePayload::with_text(status, body);
}

// Two nodes from the base fixture: handlers are registered on server and calls go out from caller.
// The test framework builds a new fixture for each test, so runs starts at zero every time.
class TypedRpcTest : public MeshTest {
 protected:
  void SetUp() override { std::tie(caller, server) = pair(); }

  mesh::node::rpc_server::ServeHandle serve(std::string_view service, std::shared_ptr<mesh::rpc::RpcHandler> h) {
    // The coroutine refers to its closure and, through it, to the parameters of serve. The closure
    // is a temporary that lasts until the end of this full expression, so it must be created and
    // run in one statement; storing the awaitable for later would leave it dangling.
    auto served = run([&]() -> rt::awaitable<mesh::node::rpc_server::ServeResult> {
      co_return MeshNode::serve_rpc_unary_impl(server, service, std::move(h),
                                               mesh::node::rpc_server::ServeAccess::make_public());
    }());
    // A fatal assertion cannot be used in a function that returns a value, so a failed
    // registration is recorded here and an empty handle returned.
    EXPECT_TRUE(served.has_value());
    return served ? std::move(*served) : mesh::node::rpc_server::ServeHandle{};
  }
  // A typed echo that counts its runs and answers in `codec`'s form.
  std::shared_ptr<mesh::rpc::RpcHandler> typed_echo(Codec codec) {
    return std::make_shared<mesh_rpc::TypedRpcHandler<Bytes, Bytes>>(
        [runs = runs](Bytes req) -> rt::awaitable<Bytes> {
          runs->fetch_add(1);
          // The extra byte makes the reply differ from the request, so a body that was merely sent
          // back would not pass.
          req.push_back(0xff);
          co_return req;
        },
        codec);
  }
  static Veva::CallOptions deadline() {
    Veva::CallOptions o;
    o.deadline = Veva::CallOptions::deadline_in(5000ms);
    return o;
  }

  std::shared_ptr<MeshNode> caller, server;
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
};

TEST_F(TypedRpcTest, TypedCallsReadEitherFormAndReplyInTheHandlersForm) {
  auto compact = serve("echo.compact", typed_echo(Codec::Json));
  auto pretty = serve("echo.pretty", typed_echo(Codec::JsonPretty));
  const auto v = veva(caller);
  // Two services times two request forms give four combinations, each tried through the typed call
  // and again through the raw one.
  for (auto [service, reply_form] : {std::pair{"echo.compact", Codec::Json}, std::pair{"echo.pretty", Codec::JsonPretty}}) {
    for (auto call_form : {Codec::Json, Codec::JsonPretty}) {
      auto got = run(v.call_typed<Bytes>(server->node_id(), service, Bytes{1, 2}, deadline(), call_form));
      ASSERT_TRUE(got.has_value()) << mesh::rpc::message(got.error());
      EXPECT_EQ(*got, (Bytes{1, 2, 255})) << service;
      // The reply body as it travelled: in the handler's form, whatever the request's was.
      auto raw = run(v.call(server->node_id(), service, mesh::rpc::shared_text(text_of(*Codec(call_form).encode(Bytes{7})))
                            , deadline()));
      ASSERT_TRUE(raw.has_value());
      // The request holds only 7, the handler adds 255, and the expected text is built with the
      // service's form, not with call_form.
      EXPECT_EQ(text_of(Bytes(raw->body.view().begin(), raw->body.view().end())),
                text_of(*Codec(reply_form).encode(Bytes{7, 255})));
    }
  }
}

TEST_F(TypedRpcTest, UnreadableRequestsAreRefusedWith0x8000BeforeTheHandlerRuns) {
  auto h = serve("echo", typed_echo(Codec::JsonPretty));
  const auto v = veva(caller);
  for (std::string body : {"", "{}", "[256]", "[-1]", "[\"a\"]", "[1] ]", " [1,\n2] x"}) {
    auto got = run(v.call(server->node_id(), "echo", mesh::rpc::shared_text(body), deadline()));
    ASSERT_FALSE(got.has_value()) << body;
    ASSERT_EQ(got.error().kind, RpcError::Kind::Server) << body;
    EXPECT_EQ(got.error().status, mesh_rpc::VRPC_TYPED_BAD_REQUEST) << body;
    EXPECT_TRUE(got.error().text.starts_with("typed handler: bad request body: invalid configuration: rpc codec decode: "))
        << got.error().text;
  }
  // None of the seven refused bodies reached the handler. The single run counted further down
  // shows that the counter does work and that the service still answers after the refusals.
  EXPECT_EQ(runs->load(), 0);
  // Whitespace around and inside the array is fine.
  auto ok = run(v.call(server->node_id(), "echo", mesh::rpc::shared_text(" [ 1 ,\n 2 ]\n"), deadline()));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(runs->load(), 1);
}

TEST_F(TypedRpcTest, ATypedCallDecodesOnlyAnOkReply) {
  // Valid JSON under a non-OK status is the server's error, never decoded.
  auto refusing = serve("refusing", std::make_shared<FnHandler>([](auto&) -> mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> {
    // The error text is itself a readable byte array, so a client that decoded before looking at
    // the status would wrongly return {1, 2}.
    return std::unexpected(RpcHandlerError::application(0x8100, "[1,2]"));
  }));
  auto garbled = serve("garbled", std::make_shared<FnHandler>([](auto&) -> mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> {
    // Here the status is Ok and the body is cut short, so the failure can only come from decoding.
    return reply_of("[1,2");
  }));
  const auto v = veva(caller);
  auto refused = run(v.call_typed<Bytes>(server->node_id(), "refusing", Bytes{}, deadline(), Codec::Json));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RpcError::Kind::Server);
  EXPECT_EQ(refused.error().status, 0x8100);
  // The handle passes the node's error on unchanged.
  auto raw = run(caller->call(server->node_id(), "refusing", mesh::rpc::shared_text("[]"), deadline()));
  auto through = run(v.call(server->node_id(), "refusing", mesh::rpc::shared_text("[]"), deadline()));
  ASSERT_FALSE(raw.has_value());
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(mesh::rpc::message(through.error()), mesh::rpc::message(raw.error()));
  EXPECT_EQ(mesh::rpc::message(through.error()), "server returned status 0x8100: [1,2]");

  auto bad = run(v.call_typed<Bytes>(server->node_id(), "garbled", Bytes{}, deadline(), Codec::Json));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, RpcError::Kind::Codec);
  EXPECT_EQ(bad.error().direction, mesh::rpc::CodecDirection::Decode);
  // The client puts its own prefix before the codec's message, and the position is that of the
  // last character of "[1,2".
  EXPECT_EQ(bad.error().text,
            "client decode: invalid configuration: rpc codec decode: EOF while parsing a list at line 1 column 4");
}

TEST_F(TypedRpcTest, RelayAddressesAreNumericSocketAddresses) {
  const auto v = veva(caller);
  // In turn: no port, a host name in place of a number, nothing at all, and a bracketed IPv6
  // address without a port.
  for (const char* relay : {"127.0.0.1", "localhost:9000", "", "[::1]"}) {
    auto r = run(v.connect_via(relay, mesh::node::Key32{}, 5));
    ASSERT_FALSE(r.has_value()) << relay;
    EXPECT_EQ(r.error().kind(), SdkError::Kind::Config);
    EXPECT_EQ(r.error().message(), "invalid configuration: invalid relay address: invalid socket address syntax") << relay;
  }
}

TEST(SdkErrorTest, EachVariantHasItsFixedMessage) {
  // The inner text is taken from bus::message, so only the prefix is fixed here and the bus may
  // reword its errors.
  EXPECT_EQ(SdkError::from(bus::AdapterError::connection("no session")).message(),
            "adapter error: " + bus::message(bus::AdapterError::connection("no session")));
  // A missing reason is printed as None and a present one is wrapped in Some(...).
  EXPECT_EQ(SdkError::membership_rejected(std::nullopt).message(), "channel membership rejected: None");
  EXPECT_EQ(SdkError::membership_rejected(mesh::channel::AckReason::RateLimited).message(),
            "channel membership rejected: Some(RateLimited)");
  EXPECT_EQ(SdkError::serialization("expected value at line 1 column 1").message(),
            "serialization error: expected value at line 1 column 1");
  EXPECT_EQ(SdkError::shutdown().message(), "node has been shut down");
  EXPECT_EQ(SdkError::backpressure().message(), "stream backpressure: queue full");
}

}  // namespace
}  // namespace vyx::sdk::testing
