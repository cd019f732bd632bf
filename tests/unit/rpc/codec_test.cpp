/*
 * Pins down the byte layout, the limits and the exact error texts of the RPC payload codec and of
 * the frame builders around it. Payloads are encoded and decoded again, or built by hand from a
 * valid prefix with one field broken, so that a failure names the field it stopped at. The frame
 * tests then read envelopes and grants back from built frames, including the route word that is
 * put in separately. Error texts are compared as whole strings, so rewording one in the codec
 * means changing it here too.
 */
#include <gtest/gtest.h>

#include "core/endian.h"
#include "mesh/rpc/codec.h"
#include "mesh/rpc/frame.h"

#include <functional>
#include <optional>
#include <string>

namespace vyx::mesh::rpc {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The name "x" appears twice with different values, so a codec that merged or reordered headers
// would fail the comparison. The deadline's eight bytes all differ, so a lost byte changes the
// value.
RpcRequestPayload sample_request() {
  RpcRequestPayload r;
  r.service = "echo";
  r.deadline_ns = 0x0102030405060708ull;
  r.flags = kFlagTraceContext;
  r.headers = {{"traceparent", bytes_of("00-abc-01")}, {"x", bytes_of("1")}, {"x", bytes_of("2")}};
  r.body = shared_text("hello");
  return r;
}

Bytes encoded(const RpcRequestPayload& r) {
  Bytes out;
  r.encode_into(out);
  return out;
}

TEST(RpcCodec, RequestRoundTripKeepsHeaderOrderAndSharesTheBody) {
  const RpcRequestPayload r = sample_request();
  Bytes raw = encoded(r);
  raw.push_back(0xEE);  // trailing bytes are ignored
  const SharedBytes in = shared_copy(raw);
  auto back = RpcRequestPayload::decode(in);
  ASSERT_TRUE(back) << message(back.error());
  EXPECT_EQ(back->service, "echo");
  EXPECT_EQ(back->deadline_ns, r.deadline_ns);
  EXPECT_EQ(back->flags, r.flags);
  EXPECT_EQ(back->headers, r.headers);
  EXPECT_EQ(back->body.view().size(), 5u);
  EXPECT_EQ(as_text(back->body.view()), "hello");
  // The body is the last field, so it starts 5 bytes ("hello") before the end of the request, and
  // the 1 skips the extra 0xEE. Equal pointers show that the decoded body refers to the input's
  // storage.
  EXPECT_EQ(back->body.data(), in.data() + raw.size() - 1 - 5);  // no copy
}

TEST(RpcCodec, EmptyHeaderListIsOneZeroByte) {
  RpcRequestPayload r;
  r.service = "s";
  const Bytes raw = encoded(r);
  // u8 len, "s", u64 deadline, u16 flags, headers count 0, u32 body length 0.
  ASSERT_EQ(raw.size(), 1u + 1 + 8 + 2 + 1 + 4);
  // Index 12 follows 1 length byte, 1 name byte, 8 deadline bytes and 2 flag bytes.
  EXPECT_EQ(raw[12], 0);
}

TEST(RpcCodec, ResponseAndChunkRoundTrip) {
  RpcResponsePayload resp{RpcStatus::application(12), {{"k", bytes_of("v")}}, shared_text("body")};
  Bytes raw;
  resp.encode_into(raw);
  auto back = RpcResponsePayload::decode(shared_copy(raw));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, RpcStatus::application(12));
  EXPECT_EQ(back->headers, resp.headers);
  EXPECT_EQ(as_text(back->body.view()), "body");

  RpcRequestChunkPayload chunk{77, kFlagRequestEnd, {}, shared_text("c")};
  Bytes craw;
  chunk.encode_into(craw);
  auto cback = RpcRequestChunkPayload::decode(shared_copy(craw));
  ASSERT_TRUE(cback);
  EXPECT_EQ(cback->call_id, 77u);
  EXPECT_EQ(cback->flags, kFlagRequestEnd);
  EXPECT_EQ(as_text(cback->body.view()), "c");
}

// A status is written with its code unchanged and interpreted only on reading. An application
// status of 7 therefore comes back as the fixed MalformedRequest, while 12 and 0x8000 come back as
// the application statuses they were.
TEST(RpcCodec, StatusCodesBelowTenReadAsFixedStatuses) {
  struct Case {
    RpcStatus written;
    RpcStatus read;
  };
  for (const Case& c : {Case{RpcStatus::application(12), RpcStatus::application(12)},
                        Case{RpcStatus::application(7), RpcStatus::Fixed::MalformedRequest},
                        Case{RpcStatus::Fixed::AdmissionRefused, RpcStatus::Fixed::AdmissionRefused},
                        Case{RpcStatus::application(0x8000), RpcStatus::application(0x8000)}}) {
    Bytes raw;
    RpcResponsePayload{c.written, {}, {}}.encode_into(raw);
    // The code is the first field of a response, two bytes in little-endian order.
    EXPECT_EQ(core::load_le<std::uint16_t>(raw.data()), c.written.code());
    auto back = RpcResponsePayload::decode(shared_copy(raw));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, c.read) << c.written.code();
  }
}

// A request prefix up to the headers block: service "s", deadline, flags.
Bytes request_prefix() {
  Bytes b{1, 's'};
  // Ten zero bytes stand for the 8-byte deadline and the 2-byte flags, which makes the prefix 12
  // bytes long.
  b.resize(b.size() + 10, 0);
  return b;
}

// Appends one header and an empty body, which completes the request. name_len must stay below 256
// and value_len below 65536, because their length fields are one and two bytes wide and would no
// longer match the bytes that follow.
Bytes with_header(Bytes b, std::size_t name_len, std::size_t value_len, std::uint8_t name_byte = 'a') {
  b.push_back(1);
  b.push_back(static_cast<std::uint8_t>(name_len));
  b.insert(b.end(), name_len, name_byte);
  core::append_le<std::uint16_t>(b, static_cast<std::uint16_t>(value_len));
  b.insert(b.end(), value_len, 0xFF);  // values need not be UTF-8
  core::append_le<std::uint32_t>(b, 0);
  return b;
}

// The cases follow the wire order, and each leaves the fields before the broken one valid, so the
// expected text shows where decoding stopped.
TEST(RpcCodec, RequestDecodeFailsAtTheFirstBadFieldWithItsText) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> error;  // nullopt: decodes
  };
  // Only the count is present, with no headers behind it: the limit error shows that the count is
  // checked before any header is read.
  Bytes count33 = request_prefix();
  count33.push_back(33);
  Bytes huge_body = request_prefix();
  huge_body.push_back(0);
  // Claims one byte more than the 4 MiB limit and supplies none of them. The expected error is the
  // limit, not truncation, so an oversized length is refused before the bytes are looked for.
  core::append_le<std::uint32_t>(huge_body, 4194305);
  Bytes short_body = request_prefix();
  short_body.push_back(0);
  // The length says 3 but a single byte follows, so the body is cut short.
  core::append_le<std::uint32_t>(short_body, 3);
  short_body.push_back('x');
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is not a continuation byte, so the pair is
  // invalid.
  Bytes bad_service{2, 0xC3, 0x28};
  Bytes bad_name = with_header(request_prefix(), 2, 0);
  // Behind the 12-byte prefix come the header count and the name length, so the two name bytes are
  // at indexes 14 and 15.
  bad_name[request_prefix().size() + 2] = 0xC3;
  bad_name[request_prefix().size() + 3] = 0x28;
  // Only two of the deadline's eight bytes are there.
  Bytes no_deadline{1, 's', 0, 0};
  Bytes no_flags = request_prefix();
  // Takes away one of the two flag bytes.
  no_flags.resize(no_flags.size() - 1);
  const std::vector<Case> cases = {
      {"empty input", {}, "truncated payload at service length"},
      {"zero service length", {0}, "truncated payload at empty service name"},
      {"short service", {5, 'a'}, "truncated payload at service bytes"},
      {"service not utf8", bad_service, "non-utf8 string in service"},
      {"short deadline", no_deadline, "truncated payload at deadline_ns"},
      {"short flags", no_flags, "truncated payload at flags"},
      {"no headers count", request_prefix(), "truncated payload at headers count"},
      {"33 headers", count33, "length 33 exceeds limit 32 for headers"},
      {"header name 64", with_header(request_prefix(), 64, 0), std::nullopt},
      {"header name 65", with_header(request_prefix(), 65, 0), "length 65 exceeds limit 64 for header name"},
      {"empty header name", with_header(request_prefix(), 0, 0), "truncated payload at empty header name"},
      {"header name not utf8", bad_name, "non-utf8 string in header name"},
      {"header value 4096", with_header(request_prefix(), 1, 4096), std::nullopt},
      {"header value 4097", with_header(request_prefix(), 1, 4097), "length 4097 exceeds limit 4096 for header value"},
      {"body over the bound without bytes", huge_body, "length 4194305 exceeds limit 4194304 for body"},
      {"short body", short_body, "truncated payload at body bytes"},
  };
  for (const Case& c : cases) {
    auto r = RpcRequestPayload::decode(shared_copy(c.bytes));
    if (c.error) {
      // Has to stop the test here, because the next line reads r.error(), which exists only if
      // decoding failed.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(message(r.error()), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << message(r.error());
    }
  }
}

// Each input is one byte short of completing a field: 1 of 2 status bytes, 7 of 8 call id bytes,
// and 9 bytes that leave one for the two-byte flags.
TEST(RpcCodec, ShortResponseAndChunkPayloads) {
  EXPECT_EQ(message(RpcResponsePayload::decode(shared_copy(Bytes{1})).error()), "truncated payload at status");
  EXPECT_EQ(message(RpcRequestChunkPayload::decode(shared_copy(Bytes(7, 0))).error()), "truncated payload at call_id");
  EXPECT_EQ(message(RpcRequestChunkPayload::decode(shared_copy(Bytes(9, 0))).error()), "truncated payload at flags");
}

// Checks the sender's side of the limits, where the largest allowed size passes and one more
// fails. In "name before value" both parts are too long and the name is reported. An empty service
// passes here, although decode refuses one.
TEST(RpcCodec, WireBoundsAreInclusiveAndCheckedInOrder) {
  struct Case {
    const char* name;
    std::function<void(RpcRequestPayload&)> change;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"service 255", [](auto& r) { r.service.assign(255, 'a'); }, std::nullopt},
      {"service 256", [](auto& r) { r.service.assign(256, 'a'); }, "length 256 exceeds limit 255 for service"},
      {"empty service passes", [](auto& r) { r.service.clear(); }, std::nullopt},
      {"32 headers", [](auto& r) { r.headers.assign(32, Header{"h", {}}); }, std::nullopt},
      {"33 headers", [](auto& r) { r.headers.assign(33, Header{"h", {}}); }, "length 33 exceeds limit 32 for headers"},
      {"name before value",
       [](auto& r) { r.headers = {{std::string(65, 'n'), Bytes(5000, 0)}}; },
       "length 65 exceeds limit 64 for header name"},
      {"value 4097", [](auto& r) { r.headers = {{"n", Bytes(4097, 0)}}; }, "length 4097 exceeds limit 4096 for header value"},
      {"body 4 MiB", [](auto& r) { r.body = shared_copy(Bytes(kMaxBody, 0)); }, std::nullopt},
      {"body over", [](auto& r) { r.body = shared_copy(Bytes(kMaxBody + 1, 0)); },
       "length 4194305 exceeds limit 4194304 for body"},
  };
  for (const Case& c : cases) {
    // Starts from a fresh sample each time, so one case's change does not carry over into the
    // next.
    RpcRequestPayload r = sample_request();
    c.change(r);
    auto v = r.validate_wire_bounds();
    if (c.error) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(message(v.error()), *c.error) << c.name;
    } else {
      EXPECT_TRUE(v) << c.name;
    }
  }
}

TEST(RpcCodec, TraceContextTakesTheLastValueAndNeedsATraceparent) {
  // Names match in any letter case, and of the two traceparent headers the later one wins, giving
  // "second".
  Headers h = {{"TraceParent", bytes_of("first")}, {"TRACESTATE", bytes_of("st")}, {"traceparent", bytes_of("second")}};
  auto t = extract_trace_context(h);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->traceparent, "second");
  EXPECT_EQ(t->tracestate, "st");
  EXPECT_FALSE(extract_trace_context({{"tracestate", bytes_of("st")}}));
  // A traceparent that is not valid UTF-8 counts as missing.
  EXPECT_FALSE(extract_trace_context({{"traceparent", Bytes{0xC3, 0x28}}}));
}

// The accepted form is an optional plus sign followed by digits only, within 32 bits: 4294967295
// is the largest value that passes, and 4294967296 gives nothing. Spaces, a minus sign, trailing
// letters and a lone plus are refused as well.
TEST(RpcCodec, WindowHeaderGrammar) {
  struct Case {
    const char* value;
    std::optional<std::uint32_t> window;
  };
  for (const Case& c : {Case{"+5", 5}, Case{"0", 0}, Case{"4294967295", 4294967295u}, Case{"-", std::nullopt},
                        Case{"-1", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
                        Case{" 5", std::nullopt}, Case{"5a", std::nullopt}, Case{"4294967296", std::nullopt}}) {
    Headers h = {{"VRPC-Stream-Window-Initial", bytes_of(c.value)}};
    EXPECT_EQ(parse_window_header(h, kHeaderStreamWindowInitial), c.window) << '"' << c.value << '"';
  }
  // The first header decides.
  EXPECT_FALSE(parse_request_window_initial(
      {{"vrpc-request-window-initial", bytes_of("x")}, {"vrpc-request-window-initial", bytes_of("5")}}));
  EXPECT_TRUE(parse_request_window_initial({{"vrpc-request-window-initial", bytes_of("5")}}));
}

TEST(RpcFrame, EnvelopeRouteWordAndGrants) {
  const Bytes req = build_request_frame(0x1111, 0x2222, 0x3333, sample_request());
  auto env = read_envelope(req);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->dispatch, 0x10);
  EXPECT_EQ(env->origin, 0x1111u);
  EXPECT_EQ(env->call_id, 0x2222u);
  // Reading four bytes as 0x10 shows that the dispatch byte comes first and is followed by three
  // zero bytes.
  EXPECT_EQ(core::load_le<std::uint32_t>(req.data()), 0x10u);
  EXPECT_EQ(core::load_le<std::uint32_t>(req.data() + off::kChecksum), 0u);
  EXPECT_EQ(core::load_le<std::uint64_t>(req.data() + off::kRoute), 0x3333u);
  EXPECT_FALSE(read_envelope(ByteView(req.data(), 23)));

  EXPECT_EQ(build_cancel_frame(1, 2, 3).size(), 32u);
  const Bytes sg = build_stream_grant_frame(1, 2, 3, 7);
  // A stream grant is a 32-byte frame, the size of the bare cancel above, plus a 4-byte amount. An
  // amount of zero reads as no grant.
  ASSERT_EQ(sg.size(), 36u);
  EXPECT_EQ(read_stream_grant(sg), 7u);
  EXPECT_FALSE(read_stream_grant(build_stream_grant_frame(1, 2, 3, 0)));

  // This builder leaves the route word out: its 36 bytes grow to 44 when the 8-byte route is put
  // in, and only then is the frame readable as a grant.
  Bytes rg = insert_rpc_route(build_request_grant_frame(1, 9, 3), 0xABCD);
  ASSERT_EQ(rg.size(), 44u);
  // The amount sits in the last four bytes with the high byte first, unlike the little-endian
  // fields checked above.
  EXPECT_EQ(Bytes(rg.end() - 4, rg.end()), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(read_request_grant(rg), 3u);
  Bytes mismatched = rg;
  // One flipped bit in the first payload byte is enough for the reader to refuse the grant.
  mismatched[off::kPayload] ^= 1;
  EXPECT_FALSE(read_request_grant(mismatched));
  // The length has to be exact: 43 bytes and, below, 45 bytes are both refused.
  EXPECT_FALSE(read_request_grant(ByteView(rg.data(), 43)));
  Bytes longer = rg;
  longer.push_back(0);
  EXPECT_FALSE(read_request_grant(longer));
  EXPECT_FALSE(read_request_grant(insert_rpc_route(build_request_grant_frame(1, 9, 0), 1)));
}

// The route goes in at offset 24, so a frame of 24 bytes becomes 32, while one of 10 bytes comes
// back unchanged.
TEST(RpcFrame, InsertRouteLeavesShortFramesAlone) {
  Bytes f24(24, 0xAA);
  Bytes out = insert_rpc_route(f24, 0x0807060504030201ull);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(core::load_le<std::uint64_t>(out.data() + 24), 0x0807060504030201ull);
  EXPECT_EQ(insert_rpc_route(Bytes(10, 1), 5), Bytes(10, 1));
}

TEST(RpcFrame, ChannelNamesTagAndTerminalTest) {
  // The origin is written as 16 lower-case hex digits with leading zeros.
  EXPECT_EQ(reply_channel_name("echo", 0x1f), "echo.replies.000000000000001f");
  EXPECT_EQ(request_channel_name("echo"), "echo.requests");
  EXPECT_EQ(service_tag("echo"), "vrpc:echo");
  // The expected id is the channel value with bit 48 set, so 0x5 becomes 0x1000000000005.
  EXPECT_EQ(channel_stream_id(0x5), 0x1000000000005ull);
  // A status other than Ok is terminal by itself. An Ok response needs the streaming header with
  // the value "end"; the header's name matches in any case but its value does not, so "END" is not
  // terminal.
  EXPECT_TRUE(streaming_response_is_terminal({RpcStatus::Fixed::Internal, {}, {}}));
  EXPECT_TRUE(streaming_response_is_terminal({RpcStatus::Fixed::Ok, {{"VRPC-Streaming", bytes_of("end")}}, {}}));
  EXPECT_FALSE(streaming_response_is_terminal({RpcStatus::Fixed::Ok, {{"vrpc-streaming", bytes_of("END")}}, {}}));
  EXPECT_FALSE(streaming_response_is_terminal({RpcStatus::Fixed::Ok, {}, {}}));
}

}  // namespace
}  // namespace vyx::mesh::rpc
