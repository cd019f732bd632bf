// The spend policy file (its exact bytes and strict reading) and the spend gate over real files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "payments/spend.h"
#include "support/temp_dir.h"
#include "unit/payments/fixtures.h"

namespace vyx::payments {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The text an empty value is written as: the five top-level keys in this order, the two lists
// present even when empty, and the caps left out while unset. Expected texts below that share this
// shape rely on that difference between an empty list and an unset cap.
constexpr std::string_view kEmptyDoc =
    R"({"defaults":{"allowed_networks":[],"allowed_assets":[]},"per_capability":{},"counters":{},"approvals":{},"reservations":{}})";

// Reads and writes back in one step. A refused text comes back as "error: ..." and so fails the
// comparison with its reason shown, where dereferencing the failed result would be undefined
// behaviour.
std::string round_trip(std::string_view text) {
  auto f = SpendPolicyFile::from_store_json(text);
  return f ? f->to_store_json() : "error: " + f.error().to_string();
}

TEST(SpendFile, ReadsEveryAcceptedFormAndWritesTheOneCanonicalForm) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"empty object", "{}", kEmptyDoc},
      {"empty array", "[]", kEmptyDoc},
      {"unknown keys are dropped", R"({"x":[1,{"y":null}],"z":1.5})", kEmptyDoc},
      {"null cap is unset", R"({"defaults":{"max_per_call":null}})", kEmptyDoc},
      {"caps and lists",
       R"({"defaults":{"allowed_assets":["a"],"max_per_day":"10","max_per_call":"0","allowed_networks":["n"]}})",
       R"({"defaults":{"max_per_call":"0","max_per_day":"10","allowed_networks":["n"],"allowed_assets":["a"]},"per_capability":{},"counters":{},"approvals":{},"reservations":{}})"},
      {"holders default to 1",
       R"({"reservations":{"q":{"amount":"5","asset":"a","network":"n","day":3}}})",
       R"({"defaults":{"allowed_networks":[],"allowed_assets":[]},"per_capability":{},"counters":{},"approvals":{},"reservations":{"q":{"day":3,"network":"n","asset":"a","amount":"5","holders":1}}})"},
      {"approval written state first, absent texts empty",
       R"({"approvals":{"q":{"quote_b64":"AA==","state":"approved"}}})",
       R"({"defaults":{"allowed_networks":[],"allowed_assets":[]},"per_capability":{},"counters":{},"approvals":{"q":{"state":"approved","capability":"","quote_b64":"AA=="}},"reservations":{}})"},
      {"positional records and a one-key state",
       R"([{},{"c":[null,"7"]},{},{"q":[{"pending":null},"cap"]},{"r":[1,"n","a","2",4]}])",
       R"({"defaults":{"allowed_networks":[],"allowed_assets":[]},"per_capability":{"c":{"max_per_day":"7","allowed_networks":[],"allowed_assets":[]}},"counters":{},"approvals":{"q":{"state":"pending","capability":"cap","quote_b64":""}},"reservations":{"r":{"day":1,"network":"n","asset":"a","amount":"2","holders":4}}})"},
      {"a key repeated inside a map keeps the later value",
       R"({"counters":{"b":"1","a":"x","b":"2"}})",
       R"({"defaults":{"allowed_networks":[],"allowed_assets":[]},"per_capability":{},"counters":{"a":"x","b":"2"},"approvals":{},"reservations":{}})"},
      {"escapes and UTF-8", R"({"counters":{"k\u0001\"\u00e9":"\n"}})",
       "{\"defaults\":{\"allowed_networks\":[],\"allowed_assets\":[]},\"per_capability\":{},\"counters\":{\"k\\u0001\\\"\xC3\xA9\":\"\\n\"},\"approvals\":{},\"reservations\":{}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.name;
}

// A file that wrote itself once writes unchanged reservations from what it wrote then: after
// any change its text must be what a fresh value writes.
TEST(SpendFile, ARewriteAfterAChangeIsWhatAFreshWriteGives) {
  // One object serves the whole test, because the case under test is a value that has already
  // written itself once. Building it anew for each change would lose that earlier write.
  auto f = *SpendPolicyFile::from_store_json(
      R"({"reservations":{"a":{"day":1,"network":"n","asset":"x","amount":"2"},"b":{"day":1,"network":"n","asset":"x","amount":"3"}}})");
  (void)f.to_store_json();
  // The changes add up, each starting from what the previous one left: "a" is altered and later
  // erased, "b" has two holders by the time it is copied, and the copy under "0" sorts in front of
  // it. Reordering the entries changes what is tested, and the last one needs "b" to be there
  // still.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"an amount", [&] { f.reservations.at("a").amount = AtomicAmount(7); }},
      {"a holder", [&] { ++f.reservations.at("b").holders; }},
      {"one gone", [&] { f.reservations.erase("a"); }},
      {"one added before the rest", [&] { f.reservations.emplace("0", f.reservations.at("b")); }},
  };
  for (const auto& [name, change] : changes) {
    change();
    EXPECT_EQ(f.to_store_json(), SpendPolicyFile(f).to_store_json()) << name;
  }
}

TEST(SpendFile, RefusesWhatIsNotExactlyTheDocument) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view message;  // the start of the reader's message
  };
  // 2^128, one more than the largest amount a u128 holds. It is a named string because the cases
  // keep views, and the text behind a view has to live until the loop has run.
  const std::string over_u128 = R"({"defaults":{"max_per_day":"340282366920938463463374607431768211456"}})";
  // The strictness differs by level. A top-level key given twice is refused, though a key repeated
  // inside a map is accepted above, and null is refused for a whole section, though it is accepted
  // for a cap. A record array that is too short is reported by its length, one that is too long as
  // trailing characters. 4294967296 is 2^32, one past what `holders` can hold.
  const Case cases[] = {
      {"empty file", "", "EOF while parsing a value"},
      {"whitespace only", " \n", "EOF while parsing a value"},
      {"truncated", R"({"counters":{"1|n|a":"5")", "EOF while parsing"},
      {"number amount", R"({"defaults":{"max_per_call":5}})", "invalid type: integer `5`, expected a string"},
      {"leading zero", R"({"defaults":{"max_per_call":"05"}})", "amount `05` is not an atomic-unit string: leading zero"},
      {"2^128", over_u128, "amount `340282366920938463463374607431768211456` is not an atomic-unit string: exceeds u128"},
      {"missing amount", R"({"reservations":{"q":{"day":1,"network":"n","asset":"a"}}})", "missing field `amount`"},
      {"negative day", R"({"reservations":{"q":{"day":-1,"network":"n","asset":"a","amount":"1"}}})", "invalid value"},
      {"holders over u32", R"({"reservations":{"q":[1,"n","a","1",4294967296]}})", "invalid value"},
      {"short reservation", R"({"reservations":{"q":[1,"n"]}})", "invalid length 2, expected struct Reservation with 5 elements"},
      {"short approval", R"({"approvals":{"q":[]}})", "invalid length 0, expected struct ApprovalRecord with 3 elements"},
      {"long approval", R"({"approvals":{"q":["pending","c","",1]}})", "trailing characters"},
      {"state case", R"({"approvals":{"q":{"state":"Pending"}}})", "unknown variant `Pending`, expected `pending` or `approved`"},
      {"state capitals", R"({"approvals":{"q":{"state":"APPROVED"}}})", "unknown variant `APPROVED`"},
      {"missing state", R"({"approvals":{"q":{"capability":"c"}}})", "missing field `state`"},
      {"duplicate top-level key", R"({"counters":{},"counters":{}})", "duplicate field `counters`"},
      {"null top-level key", R"({"counters":null})", "invalid type: null"},
      {"trailing text", "{} {}", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto f = SpendPolicyFile::from_store_json(c.in);
    // A fatal check, since `error()` may be read only when the parse has failed.
    ASSERT_FALSE(f) << c.name;
    // Only the start is compared: a reader's message can go on with the line and column where it
    // stopped.
    EXPECT_TRUE(f.error().message().starts_with(c.message)) << c.name << ": " << f.error().message();
  }
}

TEST(SpendFile, CounterDaysAndProfiles) {
  // The day is the decimal number before the first `|`, or the whole key when there is no bar, so
  // "7" gives 7. One leading `+` is accepted, while a minus sign, a space, a missing digit or a
  // stray letter gives no day. 18446744073709551615 is the largest value that fits, and one more
  // gives no day instead of wrapping to 0.
  const std::pair<std::string_view, std::optional<std::uint64_t>> days[] = {
      {"12|n|a", 12},   {"+12|n|a", 12}, {"7", 7},  {"18446744073709551615|x", UINT64_MAX},
      {"18446744073709551616|x", {}}, {"|n", {}}, {"+|n", {}}, {"-1|n", {}}, {"1a|n", {}}, {"", {}}, {" 1|n", {}},
  };
  for (const auto& [key, day] : days) EXPECT_EQ(spend::counter_day(key), day) << key;

  // Matching is exact: neither case nor surrounding space is forgiven, and the dev profile has
  // three accepted spellings.
  const std::pair<std::string_view, std::optional<SpendProfile>> profiles[] = {
      {"production", SpendProfile::Production}, {"dev_test", SpendProfile::DevTest}, {"dev-test", SpendProfile::DevTest},
      {"devtest", SpendProfile::DevTest},       {"Production", {}},                    {" production", {}},
      {"", {}},
  };
  for (const auto& [text, want] : profiles) {
    auto p = spend::parse_profile(text);
    if (want) {
      EXPECT_EQ(p.value(), *want) << text;
    } else {
      ASSERT_FALSE(p) << text;
      // The error carries the refused text unaltered, leading space or empty string included.
      EXPECT_EQ(p.error().text, text);
    }
  }
}

// ---- the gate --------------------------------------------------------------------------------

constexpr std::uint64_t kDay = 20'000;
// Five nanoseconds into day 20000, so dividing by `kNsPerDay` gives `kDay` and counters written at
// this time have keys starting with "20000|".
constexpr std::uint64_t kNow = kDay * kNsPerDay + 5;

// Runs the spend gate on a real policy file. Both engines use the same path, so the file is what
// they share: a test can have a quote held through one, approve it through the other, or rewrite
// the file between two calls, and the next call works from what is on disk.
class SpendGate : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_, std::move(op));
  }
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before an
  // engine opens the file.
  void write(std::string_view text) { std::ofstream(path_, std::ios::trunc) << text; }
  // Gives an empty string when there is no file, which the caller cannot tell from an empty one.
  std::string read() {
    std::ifstream f(path_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Dereferences the parse result unchecked, so it may be called only while the file holds a valid
  // document. A missing or empty file does not count as one.
  SpendPolicyFile file() { return *SpendPolicyFile::from_store_json(read()); }

  // A quote for `requirements` under `capability`, issued at `issued`.
  PaymentQuote quote(std::string_view requirements = kMock, std::string capability = "p/tool", std::uint64_t issued = 1) {
    // The same arguments give the same quote id, and tests rely on it to rebuild a quote just to
    // name it. A different `issued` gives a separate quote with an approval and reservation of its
    // own.
    return PaymentQuote::make(provider_key().entity_id(), caller_key().entity_id(), std::move(capability), std::nullopt,
                              test::requirements(requirements), *registry_.reference(), issued, issued + 1000);
  }
  SpendResult<SpendDecision> check(const SpendPolicyEngine& e, const PaymentQuote& q, std::uint64_t now = kNow) {
    return run(e.check_and_reserve(q, registry_, now));
  }

  // Members are built in this order and destroyed in reverse. `path_` is taken from `dir_` and
  // both engines are given `path_`, so these must stay above the engines.
  rt::Runtime runtime_ = *rt::Runtime::create({.worker_threads = 2, .thread_name = "spend-test"});
  vyx::test::TempDir dir_{"vyx-spend"};
  fs::path path_ = dir_.path() / "policy.json";
  AssetRegistry registry_ = registry::default_registry_v1(provider_key().entity_id());
  SpendPolicyEngine production_{path_, SpendProfile::Production, false};
  SpendPolicyEngine dev_{path_, SpendProfile::DevTest, false};
};

constexpr std::string_view kMockText =
    "mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production profile requires "
    "approval per spend";

TEST_F(SpendGate, MockNetworksNeedAutoAllowAndRealOnesMustBeListed) {
  EXPECT_EQ(kMockText.size(), 127u);
  const PaymentQuote q = quote();
  auto held = check(production_, q);
  ASSERT_EQ(held->kind, SpendDecision::Kind::RequiresApproval);
  EXPECT_EQ(held->policy_reason, kMockText);
  EXPECT_EQ(held->approve_hint, fmt::format("approve quote {} via the payments consent API (operator surface)", q.quote_id));
  // A held quote is stored under its id as pending, together with its canonical bytes in base64,
  // so the quote itself can be recovered from the file later.
  const ApprovalRecord record = file().approvals.at(q.quote_id);
  EXPECT_EQ(record.state, ApprovalState::Pending);
  EXPECT_EQ(record.capability, "p/tool");
  EXPECT_EQ(record.quote_b64, core::to_base64(as_bytes(*canonical_bytes(q))));
  // The same hold again changes nothing on disk.
  const auto before = fs::last_write_time(path_);
  const std::string bytes = read();
  EXPECT_EQ(check(production_, q)->policy_reason, kMockText);
  EXPECT_EQ(read(), bytes);
  // Equal bytes alone would also pass if the same text had been saved again. The unchanged time
  // shows that no save took place.
  EXPECT_EQ(fs::last_write_time(path_), before);

  // The unsafe flag, like the dev profile, lets it through and reserves.
  const PaymentQuote q2 = quote(kMock, "p/tool", 2);
  EXPECT_EQ(check(SpendPolicyEngine(path_, SpendProfile::Production, true), q2)->kind, SpendDecision::Kind::Allowed);
  // The counter key is day, network and asset joined by bars, here "20000|mock:vyx|musd". It holds
  // 5, the amount of the one quote allowed so far: the quote held above added nothing.
  EXPECT_EQ(file().counters.at(fmt::format("{}|mock:vyx|musd", kDay)), "5");
  EXPECT_EQ(file().reservations.at(q2.quote_id).holders, 1u);

  // A real network is denied until listed, approved or not.
  const PaymentQuote real = quote(kBaseUsdc);
  const std::string denied =
      "real network `eip155:8453` is not enabled for `p/tool` \u2014 add it to allowed_networks (plus a signer + "
      "facilitator config) to enable; the default is deny";
  EXPECT_EQ(check(dev_, real)->policy_reason, denied);
  auto f = file();
  // An approval planted by hand, to show that the network gate comes before the approval: the next
  // check still gives the denial.
  f.approvals[real.quote_id] = {ApprovalState::Approved, "p/tool", ""};
  write(f.to_store_json());
  EXPECT_EQ(check(dev_, real)->policy_reason, denied);
  // "p/tool" has no entry of its own in this file, so the list in the defaults applies to it.
  f.defaults.allowed_networks = {"eip155:8453"};
  write(f.to_store_json());
  EXPECT_EQ(check(dev_, real)->kind, SpendDecision::Kind::Allowed);

  // "mock" alone, or in capitals, is a real network.
  for (std::string_view network : {"mock", "MOCK:vyx"}) {
    // The test is for the exact prefix "mock:", colon included and case-sensitive. The bare prefix
    // with nothing after it still counts as mock.
    EXPECT_FALSE(is_mock_network(network)) << network;
  }
  EXPECT_TRUE(is_mock_network("mock:"));
}

TEST_F(SpendGate, GatesInOrderWithCapsInclusiveAndApprovalSkippingThem) {
  // Defaults with a day cap of 10; the capability's own entry replaces them as a whole.
  write(R"({"defaults":{"max_per_day":"1"},"per_capability":{"p/tool":{"max_per_call":"5","max_per_day":"10","allowed_networks":["mock:other"]}}})");
  // The mock network passes the dev profile but is stopped by a non-empty list that does not name
  // it. With the list left empty, as in the next file, it goes on to the asset gate.
  auto d = check(dev_, quote());
  EXPECT_EQ(d->policy_reason, "network `mock:vyx` is not in allowed_networks");
  write(R"({"defaults":{"max_per_day":"1"},"per_capability":{"p/tool":{"max_per_call":"5","max_per_day":"10","allowed_assets":["x"]}}})");
  // The asset gate names the asset in its full form, while the counters use the short "musd".
  EXPECT_EQ(check(dev_, quote(kMock, "p/tool", 3))->policy_reason, "asset `mock:vyx/token:musd` is not in allowed_assets");
  // Each write replaces the whole file, so approvals and counters from the earlier steps are gone
  // and each gate is met from a known state.
  write(R"({"per_capability":{"p/tool":{"max_per_call":"4","max_per_day":"10"}}})");
  EXPECT_EQ(check(dev_, quote(kMock, "p/tool", 4))->policy_reason, "amount 5 exceeds max_per_call 4 for `p/tool`");

  write(R"({"defaults":{"max_per_day":"1"},"per_capability":{"p/tool":{"max_per_call":"5","max_per_day":"10"}}})");
  EXPECT_EQ(check(dev_, quote(kMock, "p/tool", 10))->kind, SpendDecision::Kind::Allowed);  // 5 == per-call cap
  EXPECT_EQ(check(dev_, quote(kMock, "p/tool", 11))->kind, SpendDecision::Kind::Allowed);  // total 10 == day cap
  // The third quote of 5 under a day cap of 10: the first two took the total to 5 and then 10, and
  // this one would make it 15.
  const PaymentQuote over = quote(kMock, "p/tool", 12);
  auto held = check(dev_, over);
  EXPECT_EQ(held->policy_reason,
            "spending 5 would take today's `musd` total on `mock:vyx` to 15, over max_per_day 10");
  // Still 10: a held quote is not counted until it is let through.
  EXPECT_EQ(file().counters.at(fmt::format("{}|mock:vyx|musd", kDay)), "10");

  // Another capability falls back to the defaults: a day cap of 1.
  EXPECT_EQ(check(dev_, quote(kMock, "p/other", 13))->kind, SpendDecision::Kind::RequiresApproval);

  // Approved: no caps, still reserved and counted; approve is once only.
  EXPECT_TRUE(*run(production_.approve(over.quote_id)));
  // A second approval and an unknown id both give false as an ordinary result, not an error.
  EXPECT_FALSE(*run(production_.approve(over.quote_id)));
  EXPECT_FALSE(*run(production_.approve("no-such-quote")));
  // Passes even on the production engine, which holds unapproved mock quotes, and with the day cap
  // already used up. The total then goes from 10 to 15.
  EXPECT_EQ(check(production_, over)->kind, SpendDecision::Kind::Allowed);
  EXPECT_EQ(file().counters.at(fmt::format("{}|mock:vyx|musd", kDay)), "15");

  // Pending lists pending ones only; reject reports whether a record went.
  EXPECT_EQ(*run(production_.pending()), std::vector<std::string>{quote(kMock, "p/other", 13).quote_id});
  EXPECT_TRUE(*run(production_.reject(quote(kMock, "p/other", 13).quote_id)));
  EXPECT_FALSE(*run(production_.reject("no-such-quote")));
  EXPECT_TRUE(run(production_.pending())->empty());
}

TEST_F(SpendGate, JoiningAndReleasingAReservation) {
  const PaymentQuote q = quote();
  ASSERT_EQ(check(dev_, q)->kind, SpendDecision::Kind::Allowed);
  // A lowered day cap does not stop a second holder; the counter is not touched.
  auto f = file();
  // The counter already stands at 5, so a fresh quote would now be over the cap. The same quote
  // checked again joins its existing reservation instead.
  f.defaults.max_per_day = AtomicAmount(1);
  write(f.to_store_json());
  ASSERT_EQ(check(dev_, q)->kind, SpendDecision::Kind::Allowed);
  const std::string key = fmt::format("{}|mock:vyx|musd", kDay);
  EXPECT_EQ(file().reservations.at(q.quote_id).holders, 2u);
  EXPECT_EQ(file().counters.at(key), "5");

  // Two holders, so two releases are needed. The first leaves the counter at 5, the second takes
  // off the 5 and removes the reservation.
  EXPECT_TRUE(run(dev_.release_reservation(q.quote_id, kNow)));
  EXPECT_EQ(file().counters.at(key), "5");
  EXPECT_TRUE(run(dev_.release_reservation(q.quote_id, kNow)));
  EXPECT_EQ(file().counters.at(key), "0");
  EXPECT_FALSE(file().reservations.contains(q.quote_id));
  const std::string settled = read();
  // Releasing a reservation that is gone succeeds and leaves the file as it was, so a repeated
  // release does not lower the counter twice.
  EXPECT_TRUE(run(dev_.release_reservation(q.quote_id, kNow)));
  EXPECT_EQ(read(), settled);

  // Releasing one made on an earlier day lowers that day's counter, floored at zero.
  auto g = file();
  // Yesterday's counter is 3 and the reservation is 5. Amounts are unsigned, so the release has to
  // stop at 0 instead of wrapping to a huge total.
  g.counters = {{fmt::format("{}|mock:vyx|musd", kDay - 1), "3"}};
  g.reservations = {{"old", Reservation{kDay - 1, "mock:vyx", "musd", AtomicAmount(5), 1}}};
  write(g.to_store_json());
  EXPECT_TRUE(run(dev_.release_reservation("old", kNow)));
  EXPECT_EQ(file().counters.at(fmt::format("{}|mock:vyx|musd", kDay - 1)), "0");
  // No counter exists for today, which reads as zero, not as an error.
  EXPECT_EQ(*run(dev_.spent_today("mock:vyx", "musd", kNow)), AtomicAmount(0));
}

TEST_F(SpendGate, PruningKeepsThreeDaysAndCorruptCountersDenyWithoutAReset) {
  // Builds a file with one counter and one reservation for each given day, plus a counter whose
  // key has no readable day.
  auto days = [](std::initializer_list<std::uint64_t> list) {
    SpendPolicyFile f;
    for (std::uint64_t d : list) {
      f.counters[fmt::format("{}|n|a", d)] = "1";
      f.reservations[fmt::format("r{}", d)] = Reservation{d, "n", "a", AtomicAmount(1), 1};
    }
    f.counters["junk|n|a"] = "1";
    return f;
  };
  write(days({7, 8, 9, 10, 11}).to_store_json());
  // The check runs on day 10 and keeps day 8 onwards: today, the two days before it and the later
  // day 11. Day 7 goes, and so does the key without a day.
  ASSERT_EQ(check(dev_, quote(), 10 * kNsPerDay)->kind, SpendDecision::Kind::Allowed);
  auto f = file();
  EXPECT_FALSE(f.counters.contains("7|n|a"));
  EXPECT_FALSE(f.counters.contains("junk|n|a"));
  for (std::uint64_t d : {8, 9, 10, 11}) EXPECT_TRUE(f.counters.contains(fmt::format("{}|n|a", d))) << d;
  EXPECT_FALSE(f.reservations.contains("r7"));
  EXPECT_TRUE(f.reservations.contains("r8"));

  // On day 1 the cutoff two days back would lie below zero. If it wrapped as an unsigned number,
  // every day would look too old, so day 0 has to survive.
  write(days({0, 1}).to_store_json());
  ASSERT_EQ(check(dev_, quote(kMock, "p/tool", 2), 1 * kNsPerDay)->kind, SpendDecision::Kind::Allowed);
  EXPECT_TRUE(file().counters.contains("0|n|a"));

  // A counter that does not parse (2^128 among them) denies, and is left for the operator.
  for (std::string_view bad : {"x", "340282366920938463463374607431768211456"}) {
    SpendPolicyFile g;
    // Filed under today's key, so pruning does not remove it and the check has to read it.
    g.counters[fmt::format("{}|mock:vyx|musd", kDay)] = std::string(bad);
    write(g.to_store_json());
    auto d = check(dev_, quote(kMock, "p/tool", 7));
    // The check succeeds as a call and carries a denial as its decision, while `spent_today` below
    // reports the same counter as an error.
    EXPECT_EQ(d->kind, SpendDecision::Kind::Denied) << bad;
    EXPECT_TRUE(d->policy_reason.starts_with("spend counter corrupt: amount `")) << d->policy_reason;
    EXPECT_EQ(file().counters.at(fmt::format("{}|mock:vyx|musd", kDay)), bad);
    auto spent = run(dev_.spent_today("mock:vyx", "musd", kNow));
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error().kind, SpendError::Kind::Malformed);
  }
  // A total past 2^128 - 1 denies too.
  SpendPolicyFile g;
  // The largest u128. Adding 5 overflows, and the file sets no day cap, so the refusal does not
  // depend on one.
  g.counters[fmt::format("{}|mock:vyx|musd", kDay)] = "340282366920938463463374607431768211455";
  write(g.to_store_json());
  EXPECT_EQ(check(dev_, quote(kMock, "p/tool", 8))->policy_reason, "per-day counter overflow");

  // A file that does not read is an error for every operation, and is not replaced.
  for (std::string_view text : {"", "{\"counters\":{"}) {
    write(text);
    auto d = check(dev_, quote(kMock, "p/tool", 9));
    // Here the call itself fails, unlike the corrupt counter above: with no readable policy there
    // is no decision to give.
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, SpendError::Kind::Store);
    EXPECT_EQ(d.error().store.kind, StoreError::Kind::Corrupt);
    EXPECT_FALSE(run(dev_.release_reservation("q", kNow)));
    EXPECT_EQ(read(), text);
  }
}

TEST_F(SpendGate, ApprovedQuoteLookupTakesTheFirstUsableRecord) {
  // Two layers: the outer result says the lookup worked, the inner optional that nothing was
  // found.
  EXPECT_EQ(*run(dev_.approved_quote("cap")), std::nullopt);  // no file at all
  // Records are looked at in key order: "a" is still pending, "b" has no stored quote and "c"
  // belongs to another capability, so "d" is the first that fits, ahead of "e", which would fit
  // too.
  SpendPolicyFile f;
  f.approvals["a"] = {ApprovalState::Pending, "cap", "AAEC"};
  f.approvals["b"] = {ApprovalState::Approved, "cap", ""};
  f.approvals["c"] = {ApprovalState::Approved, "other", "AAEC"};
  f.approvals["d"] = {ApprovalState::Approved, "cap", "AAEC"};
  f.approvals["e"] = {ApprovalState::Approved, "cap", "AAAA"};
  write(f.to_store_json());
  auto found = run(dev_.approved_quote("cap"));
  // Checks both layers, since the lines after it dereference the result and the optional inside
  // it.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->first, "d");
  EXPECT_EQ((*found)->second, (Bytes{0, 1, 2}));
  EXPECT_EQ(*run(dev_.approved_quote("nobody")), std::nullopt);

  f.approvals["d"].quote_b64 = "AA";  // the padding left off: an error, not the next record
  write(f.to_store_json());
  auto bad = run(dev_.approved_quote("cap"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SpendError::Kind::Malformed);
  EXPECT_TRUE(bad.error().message().starts_with("spend state malformed: ")) << bad.error().message();

  // With the malformed record gone, the same lookup moves on to "e".
  EXPECT_TRUE(run(dev_.clear_approval("d")));
  EXPECT_EQ((*run(dev_.approved_quote("cap")))->first, "e");
}

}  // namespace
}  // namespace vyx::payments
