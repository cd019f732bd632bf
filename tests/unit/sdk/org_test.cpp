/*
 * Checks how an RPC failure turns into an org error for a caller, and what a provider's handler
 * does with a request before its function may run. The first test feeds hand-made RPC errors to
 * map_rpc_error and needs no runtime. The second drives one OrgBytesHandler through block_on,
 * first without an admission record and then twice with one. The call counter and the last caller
 * seen are shared by these steps, so their order matters and the final count covers them together.
 */
#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "sdk/org/client.h"
#include "sdk/org/serve.h"

namespace vyx::sdk::org {
namespace {

namespace mrpc = mesh::rpc;

TEST(OrgErrors, AnAdmissionDenialIsOneCoarseReasonAndEverythingElseStaysAnRpcError) {
  struct Case {
    std::string message;
    CoarseAdmissionReason reason;
  };
  // Only a message of exactly one known byte selects a reason; anything else falls back to Denied.
  // "2" is the character 0x32, not the byte 2, and "\2\2" is one byte too long.
  for (const auto& c : {Case{std::string(1, '\0'), CoarseAdmissionReason::Denied},
                        Case{std::string(1, '\1'), CoarseAdmissionReason::NotSupported},
                        Case{std::string(1, '\2'), CoarseAdmissionReason::Unavailable},
                        Case{"", CoarseAdmissionReason::Denied}, Case{"2", CoarseAdmissionReason::Denied},
                        Case{std::string("\2\2"), CoarseAdmissionReason::Denied},
                        Case{std::string(1, '\3'), CoarseAdmissionReason::Denied}}) {
    const auto e = map_rpc_error(mrpc::RpcError::server(9, c.message));
    ASSERT_EQ(e.kind, OrgSdkError::Kind::AdmissionDenied);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(message(e), "org admission denied by provider: " + std::string(name(c.reason)));
  }
  // The same byte under status 8 is not read as a reason, so the status decides first.
  const auto other = map_rpc_error(mrpc::RpcError::server(8, std::string(1, '\2')));
  ASSERT_EQ(other.kind, OrgSdkError::Kind::Rpc);
  EXPECT_EQ(message(other), "rpc: server returned status 0x0008: \x02");
  EXPECT_EQ(message(map_rpc_error(mrpc::RpcError::timeout(25))), "rpc: timeout after 25ms");
}

TEST(OrgBytesHandler, ARequestWithoutVerifiedAdmissionNeverReachesTheFunction) {
  auto runtime = rt::Runtime::create();
  ASSERT_TRUE(runtime);
  int calls = 0;
  OrgCaller seen;
  OrgBytesHandler handler(
      [&](OrgRequest r) -> rt::awaitable<mrpc::HandlerResult<Bytes>> {
        ++calls;
        seen = r.caller;
        if (r.body.size() == 0) co_return Bytes{};
        co_return std::unexpected(mrpc::RpcHandlerError::application(0x8123, "mine"));
      },
      mesh::identity::EntityId(std::array<std::uint8_t, 32>{7}));

  // Takes the context by value, so admitted can be changed and used again after a call.
  auto run = [&](mrpc::RpcContext ctx) { return rt::block_on(*runtime, handler.call(std::move(ctx))); };
  mrpc::RpcContext unadmitted;
  auto refused = run(unadmitted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, mrpc::RpcHandlerError::Kind::Application);
  EXPECT_EQ(refused.error().code, 0x8001);
  EXPECT_EQ(refused.error().message, "org handler reached without verified admission");
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(handler.prepare(unadmitted, runtime->handle()));

  mrpc::RpcContext admitted;
  // Four different first bytes, so that a swapped field shows up in the checks of seen.
  admitted.admission = mrpc::OrgAdmissionRecord{{1}, {2}, {3}, {4}, 0};
  auto empty = run(admitted);  // an empty body is a successful response
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body.size(), 0u);
  EXPECT_EQ(seen.acting_org[0], 1);
  EXPECT_EQ(seen.entity[0], 2);
  EXPECT_EQ(seen.provider_org[0], 3);
  EXPECT_EQ(seen.capability[0], 4);
  EXPECT_EQ(seen.provider[0], 7);
  // Acting org 1 differs from provider org 3.
  EXPECT_FALSE(seen.is_same_org());
  admitted.request.body = mrpc::SharedBytes::copy_of(Bytes{1});
  auto app = run(admitted);  // the handler's own code and message, unchanged
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().code, 0x8123);
  EXPECT_EQ(app.error().message, "mine");
  // The two admitted calls only; neither the refused call nor prepare reached the function.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vyx::sdk::org
