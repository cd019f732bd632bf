// The capability gateway's documents, its argument normaliser and its spend-policy verbs over
// real policy files, with the clock handed in so that a UTC midnight can be crossed.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/json_text.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "frontend/capability_gateway/gateway.h"
#include "payments/spend.h"
#include "support/temp_dir.h"

namespace vyx::frontend::gateway {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so a
// test that must tell missing from empty asks fs::exists first.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(Documents, ErrorDocumentsEscapeAndKeepNonAscii) {
  EXPECT_EQ(err_json("error", "a \"q\"\nb\\"), R"({"error":"a \"q\"\nb\\","status":"error"})");
  EXPECT_EQ(no_policy_json(),
            "{\"error\":\"no spend policy configured \xE2\x80\x94 construct the gateway with payment_policy_path (the "
            "machine-shared spend-policy store) to use the approval verbs\",\"status\":\"no_payment_policy\"}");
  // The raw string uses x as a delimiter because the message itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(err_json(CapabilityId::parse("github").error()),
            R"x({"error":"capability id `github` must be `provider/capability` (missing `/`)","status":"invalid_capability_id"})x");
  EXPECT_EQ(err_json(CapabilityId::parse(" /x").error()),
            R"({"error":"capability id ` /x` has an empty provider or capability","status":"invalid_capability_id"})");
}

TEST(Documents, GatewayErrorsMapToTheirStatusWords) {
  using E = mcp::GatewayError;
  // Not-found and transport errors get wording added around their text, while denied and other
  // errors pass theirs on unchanged. The NoDaemon row supplies an empty text, so its sentence
  // follows from the kind alone.
  struct Case {
    E error;
    std::string document;
  } cases[] = {
      {E::not_found("7/t"), R"({"error":"no capability found for `7/t`","status":"not_found"})"},
      {E::denied("refused"), R"({"error":"refused","status":"denied"})"},
      {E{E::Kind::NoDaemon, "", {}}, R"({"error":"no Vyx daemon is running","status":"no_daemon"})"},
      {E::transport("gone"), R"({"error":"transport error: gone","status":"transport_error"})"},
      {E::other("odd"), R"({"error":"odd","status":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_json(c.error), c.document);
}

// The search document is written row by row into room reserved up front: every text that
// needs escapes, non-ASCII text, an absent description and several providers read back as the
// same bytes that escaping each text on its own gives, with the pin store that was handed in.
TEST(Documents, SearchRowsAreTheEscapedTextsInKeyOrder) {
  using mcp::CapabilitySummary;
  // The explicit length of 8 is needed because the text contains a NUL, at which the string would
  // otherwise end.
  const std::string control = std::string("nul\0bel\x07", 8) + "\x1f\x7f";
  // The first row has no description and the third an empty one: the former must be written as
  // null, the latter as an empty string. The largest 64-bit provider id must come out with all its
  // digits.
  std::vector<CapabilitySummary> rows = {
      {CapabilityId("7", "plain"), "plain", "mcp_bridge", "none", {7}, std::nullopt},
      {CapabilityId("8", "q\"b\\s/"), "tab\tnl\ncr\rff\fbs\b", "tier", "credentialed", {8, 9, 18446744073709551615u},
       "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {CapabilityId("9", "ctl"), control, "", "", {9}, ""},
  };
  Handles h;
  h.consent = std::make_shared<const sdk::consent::ConsentPolicy>();
  test::TempDir dir;
  const auto path = dir.path() / "pins.json";
  auto store = sdk::pins::PinStore::load_blocking(path);
  ASSERT_TRUE(store.has_value());
  // This approval stays in memory. It reaches the first document through searched, and the file
  // read later does not have it.
  store->approve(CapabilityId("8", "q\"b\\s/"));
  // The outer optional says whether the search handed over a pin store at all; the last two
  // documents pass it empty.
  const Searched searched{Found(rows), std::optional<std::optional<sdk::pins::PinStore>>(std::move(*store))};

  std::string expected = "{\"capabilities\":[";
  // Each call ends with a comma, so it fits only members that are followed by another one in the
  // row.
  auto text = [&](std::string_view key, std::string_view v) {
    expected += '"';
    expected += key;
    expected += "\":";
    core::json::append_json_string(expected, v);
    expected += ',';
  };
  for (const auto& r : rows) {
    // A row that follows another finds a closing brace at the end; the first finds the opening
    // bracket and gets no comma.
    if (expected.back() == '}') expected += ',';
    expected += '{';
    text("cap_id", r.cap_id.display());
    text("compat_tier", r.compat_tier);
    text("credential_status", r.credential_status);
    if (r.description) {
      text("description", *r.description);
    } else {
      expected += "\"description\":null,";
    }
    text("name", r.name);
    expected += "\"providers\":[";
    for (std::size_t i = 0; i < r.providers.size(); ++i) expected += (i ? "," : "") + std::to_string(r.providers[i]);
    expected += "],\"requires_approval\":";
    expected += r.cap_id.capability() == "q\"b\\s/" ? "false}" : "true}";
  }
  expected += "],\"status\":\"ok\"}";
  EXPECT_EQ(search_document_here(h, searched), expected);
  EXPECT_TRUE(boost::json::parse(expected).is_object());
  // Without a pin store read during the search, the document reads the (still empty) file.
  h.pin_store_path = path;
  const auto reread = search_document_here(h, Searched{Found(rows), std::nullopt});
  // Row 1 is the one approved in memory above, so true here shows that the file was read instead
  // of that store.
  EXPECT_EQ(boost::json::parse(reread).at("capabilities").at(1).at("requires_approval"), true);
  EXPECT_EQ(search_document_here(h, Searched{Found(std::vector<CapabilitySummary>{}), std::nullopt}),
            R"({"capabilities":[],"status":"ok"})");
}

TEST(NormalizeInvokeArgs, OnlyAnObjectOrNullIsArguments) {
  // Null, with or without whitespace around it, gives an empty object, but a string that contains
  // an object is not unwrapped. Of two equal names the last wins. Valid JSON of the wrong type
  // gets the bare message, while malformed JSON also gets the reason and the position.
  struct Case {
    std::string text;
    std::string result;  // the object's compact text, or the refusal
  } cases[] = {
      {"{}", "{}"},
      {"null", "{}"},
      {" \n null\t", "{}"},
      {R"({"b":1,"a":[2.5,null]})", R"({"b":1,"a":[2.5E0,null]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"[]", "arguments must be a JSON object"},
      {"3", "arguments must be a JSON object"},
      {"\"{}\"", "arguments must be a JSON object"},
      {"true", "arguments must be a JSON object"},
      {"{", "arguments must be a JSON object: EOF while parsing an object at line 1 column 1"},
      {"", "arguments must be a JSON object: EOF while parsing a value at line 1 column 0"},
      {"{} {}", "arguments must be a JSON object: trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = normalize_invoke_args(c.text);
    EXPECT_EQ(r ? boost::json::serialize(*r) : r.error(), c.result) << c.text;
  }
  // Nesting far beyond what a tool server reads is refused, not recursed into.
  const std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto r = normalize_invoke_args(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("arguments must be a JSON object: recursion limit exceeded")) << r.error();
}

// The members depend on their order: policy is built from dir and h from policy, and the runtime,
// declared first, is destroyed last. The spend directory is not created here, so each test decides
// whether the file and its folder exist beforehand.
struct SpendVerbs : ::testing::Test {
  static constexpr std::uint64_t kDay = 20'000;
  // The first nanosecond of day 20000; one less still falls in day 19999.
  static constexpr std::uint64_t kMidnight = kDay * payments::kNsPerDay;
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "capgw-test"});
  test::TempDir dir;
  fs::path policy = dir.path() / "spend" / "policy.json";
  SpendHandles h{policy.string(), "production"};

  std::string run(rt::awaitable<std::string> op) { return rt::block_on(runtime, std::move(op)); }
  std::string spent(std::string network, std::string asset, std::uint64_t now) {
    return run(do_spent_today(h, std::move(network), std::move(asset), now));
  }
  // The argument is the inside of the counters object, with keys made of day, network and asset
  // joined by bars. The file gets no other member, so reading it must cope with the rest being
  // absent.
  std::string with_counters(std::string_view counters) {
    fs::create_directories(policy.parent_path());
    write_file(policy, "{\"counters\":{" + std::string(counters) + "}}");
    return policy.string();
  }
};

TEST_F(SpendVerbs, WithoutAPolicyPathEveryVerbAnswersNoPolicyAndTouchesNothing) {
  const SpendHandles none{std::nullopt, "production"};
  for (auto doc : {run(do_spent_today(none, "n", "a", kMidnight)), run(do_pending_payments(none)),
                   run(do_approve_payment(none, "q")), run(do_reject_payment(none, "q"))}) {
    EXPECT_EQ(doc, no_policy_json());
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(SpendVerbs, TodayIsTheUtcDayOfTheClock) {
  // The second amount is 2 to the power 128 minus 1, far beyond 64 bits, and must come back digit
  // for digit.
  with_counters("\"19999|mock:vyx|musd\":\"7\",\"20000|mock:vyx|musd\":\"340282366920938463463374607431768211455\"");
  EXPECT_EQ(spent("mock:vyx", "musd", kMidnight - 1),
            R"({"asset":"musd","network":"mock:vyx","spent":"7","status":"ok"})");
  EXPECT_EQ(spent("mock:vyx", "musd", kMidnight),
            R"({"asset":"musd","network":"mock:vyx","spent":"340282366920938463463374607431768211455","status":"ok"})");
  EXPECT_EQ(spent("mock:vyx", "musd", kMidnight + payments::kNsPerDay),
            R"({"asset":"musd","network":"mock:vyx","spent":"0","status":"ok"})");
  // Spelled differently, letter case included: another counter.
  EXPECT_EQ(spent("mock:vyx", "MUSD", kMidnight), R"({"asset":"MUSD","network":"mock:vyx","spent":"0","status":"ok"})");
}

TEST_F(SpendVerbs, OnlyTodaysCounterIsParsed) {
  // Both amounts are malformed. Asking on day 20000 trips over 007 but does not mention the x of
  // day 19999, and day 20001 reads 0 from the same file.
  with_counters("\"19999|n|a\":\"x\",\"20000|n|a\":\"007\"");
  EXPECT_EQ(spent("n", "a", kMidnight),
            R"({"error":"spend state malformed: amount `007` is not an atomic-unit string: leading zero","status":"error"})");
  EXPECT_EQ(spent("n", "a", kMidnight + payments::kNsPerDay),
            R"({"asset":"a","network":"n","spent":"0","status":"ok"})");
}

TEST_F(SpendVerbs, AMissingFileReadsEmptyAndOnlyRejectWritesIt) {
  EXPECT_EQ(spent("n", "a", kMidnight), R"({"asset":"a","network":"n","spent":"0","status":"ok"})");
  EXPECT_EQ(run(do_pending_payments(h)), R"({"pending":[],"status":"ok"})");
  // Approving an unknown quote changes nothing and leaves the policy file absent, although the
  // lock file beside it exists by now.
  EXPECT_EQ(run(do_approve_payment(h, "q")), R"({"changed":false,"quote_id":"q","status":"ok"})");
  EXPECT_FALSE(fs::exists(policy));
  EXPECT_TRUE(fs::exists(policy.string() + ".lock"));
  // Rejecting an unknown quote also reports no change, yet it writes the file, with the content of
  // an empty policy.
  EXPECT_EQ(run(do_reject_payment(h, "q")), R"({"changed":false,"quote_id":"q","status":"ok"})");
  ASSERT_TRUE(fs::exists(policy));
  EXPECT_EQ(read_file(policy), payments::SpendPolicyFile{}.to_store_json());
}

TEST_F(SpendVerbs, AnEmptyFileIsCorruptForEveryVerb) {
  fs::create_directories(policy.parent_path());
  write_file(policy, "");
  for (auto doc : {spent("n", "a", kMidnight), run(do_pending_payments(h)), run(do_approve_payment(h, "q")),
                   run(do_reject_payment(h, "q"))}) {
    auto v = boost::json::parse(doc).as_object();
    EXPECT_EQ(v.at("status"), "error") << doc;
    EXPECT_TRUE(std::string_view(v.at("error").as_string()).starts_with("payment store at " + policy.string() +
                                                                         " is corrupt: "))
        << doc;
  }
  // Even reject, which creates a missing file, must leave a corrupt one as it is.
  EXPECT_EQ(read_file(policy), "");
}

TEST_F(SpendVerbs, TheApprovalCycle) {
  payments::SpendPolicyFile f;
  for (std::string q : {"b2", "Z9", "a1", "done"}) {
    f.approvals[q] = payments::ApprovalRecord{payments::ApprovalState::Pending, "7/t", "cXVvdGU="};
  }
  f.approvals["done"].state = payments::ApprovalState::Approved;
  fs::create_directories(policy.parent_path());
  write_file(policy, f.to_store_json());
  // Pending ids come in byte order, so the capital of Z9 sorts before a1, and done is left out
  // because it is approved.
  EXPECT_EQ(run(do_pending_payments(h)), R"({"pending":["Z9","a1","b2"],"status":"ok"})");

  EXPECT_EQ(run(do_approve_payment(h, "a1")), R"({"changed":true,"quote_id":"a1","status":"ok"})");
  const std::string after = read_file(policy);
  // Writing the same bytes again would pass the content check, so the modification time is kept as
  // well.
  const auto modified = fs::last_write_time(policy);
  EXPECT_EQ(run(do_approve_payment(h, "a1")), R"({"changed":false,"quote_id":"a1","status":"ok"})");
  EXPECT_EQ(run(do_approve_payment(h, "")), R"({"changed":false,"quote_id":"","status":"ok"})");
  EXPECT_EQ(read_file(policy), after);
  EXPECT_EQ(fs::last_write_time(policy), modified);  // nothing changed, nothing written
  EXPECT_EQ(run(do_pending_payments(h)), R"({"pending":["Z9","b2"],"status":"ok"})");

  // Reject also removes a quote that has already been approved; the repeat finds nothing to
  // remove.
  EXPECT_EQ(run(do_reject_payment(h, "a1")), R"({"changed":true,"quote_id":"a1","status":"ok"})");
  EXPECT_EQ(run(do_reject_payment(h, "a1")), R"({"changed":false,"quote_id":"a1","status":"ok"})");
  auto left = payments::SpendPolicyFile::from_store_json(read_file(policy));
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->approvals.contains("a1"));
  EXPECT_TRUE(left->approvals.contains("done") && left->approvals.contains("Z9"));
}

TEST_F(SpendVerbs, ApproveWaitsForTheFileLockOfAnotherHolder) {
  fs::create_directories(policy.parent_path());
  payments::SpendPolicyFile f;
  f.approvals["q"] = payments::ApprovalRecord{payments::ApprovalState::Pending, "7/t", "cXVvdGU="};
  write_file(policy, f.to_store_json());
  // This plays another holder within one process: a flock lock belongs to the open file
  // description, so a separate open of the same path conflicts with it.
  const int fd = ::open((policy.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto started = std::chrono::steady_clock::now();
  std::thread holder([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);  // releases the lock
  });
  // A non-fatal check, because returning before the join would destroy a joinable thread object
  // and end the whole program.
  EXPECT_EQ(run(do_approve_payment(h, "q")), R"({"changed":true,"quote_id":"q","status":"ok"})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  holder.join();
}

TEST_F(SpendVerbs, AProfileTheEngineRefusesIsAnErrorDocument) {
  // The profile is matched with its letter case, and it is checked even by a verb that only lists.
  const SpendHandles odd{policy.string(), "Production"};
  EXPECT_EQ(run(do_pending_payments(odd)),
            R"x({"error":"unknown payment profile \"Production\" (expected \"production\" or \"dev_test\")","status":"error"})x");
}

}  // namespace
}  // namespace vyx::frontend::gateway
