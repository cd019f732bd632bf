/*
 * Checks how a ZiveVoState seen at one instant turns into a snapshot of ids, names and whole
 * milliseconds, and how that snapshot is written as JSON. The first tests fill a state by hand,
 * pass it through build and compare rows; one then publishes snapshots through a slot and reads
 * them back. The SnapshotJson tests compare text directly, and where layout and meaning both
 * matter they hand the text to Python to parse. Each test makes its own objects, so the order in
 * which they run does not matter.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "core/json_text.h"
#include "supervisor/json.h"
#include "supervisor/snapshot.h"
#include "support/py_oracle.h"

namespace {

using namespace vyx;
using namespace vyx::supervisor;

// Instants count nanoseconds, so this is one millisecond and 1'999'999 falls one nanosecond short
// of two.
constexpr Instant kMs = 1'000'000ULL;

// The instant is an argument, so every age below is exact and no real clock is read. The closing 5
// comes back as the placement of the daemon rows, and the empty braces leave the remaining sources
// blank.
ZiveVoSnapshot build(const ZiveVoState& s, Instant now, const std::unordered_map<std::uint64_t, std::uint32_t>& desired = {},
                     const std::deque<PendingAction>& emitted = {}) {
  return ZiveVoSnapshot::from_state_at(s, now, desired, emitted, {}, {}, {}, {}, 5);
}

TEST(Snapshot, AgesAndRemainingTimesAreWholeMillisecondsAndNeverNegative) {
  const Instant now = 10'000 * kMs;
  ZiveVoState s;
  // Both stamps are set. The expected age of 2000 ms counts from the stop, the more recent one,
  // and not the 5000 ms since the crash.
  DaemonStatus crashed_then_stopped;
  crashed_then_stopped.crashed_at = now - 5000 * kMs;
  crashed_then_stopped.stopped_at = now - 2000 * kMs;
  DaemonStatus never_stopped;
  never_stopped.started_at = now - 1'999'999;  // rounds down to 1 ms
  DaemonStatus running_future;
  running_future.lifecycle = Lifecycle::Running;
  running_future.started_at = now + 7 * kMs;  // after `now`: 0, not a wrap
  // The hold ended one nanosecond ago. Instants are unsigned, so a plain subtraction would give a
  // huge wait; the row must say 0. The avoid entry and the freeze below repeat this case.
  DaemonStatus backing_off;
  backing_off.backoff.state = BackoffTracker::State::BackingOff;
  backing_off.backoff.until = now - 1;
  s.daemons[{1, "a"}] = crashed_then_stopped;
  s.daemons[{2, "b"}] = never_stopped;
  s.daemons[{3, "c"}] = running_future;
  s.daemons[{4, "d"}] = backing_off;
  // With no stamp at all the age is 0, not the 10'000 ms since the clock's origin.
  s.daemons[{10, "never"}] = DaemonStatus{};
  s.avoid_list[9] = {"slow", now - 1};
  s.frozen_until = now - 1;
  // The deadline is still ahead, but by less than a millisecond, so it rounds down to 0. A
  // remaining time of 0 therefore does not prove that the deadline has passed.
  s.local_maintenance = phase::EnteringMaintenance{now + 999'999, now - 3 * kMs};

  const auto snap = build(s, now);
  EXPECT_EQ(snap.daemons.at(1).age_ms, 2000u);
  EXPECT_EQ(snap.daemons.at(2).age_ms, 1u);
  EXPECT_EQ(snap.daemons.at(3).age_ms, 0u);
  EXPECT_EQ(snap.daemons.at(4).restart_state, (RestartStateSnapshot{BackoffTracker::State::BackingOff, 0}));
  EXPECT_EQ(snap.daemons.at(10).age_ms, 0u);
  EXPECT_EQ(snap.daemons.at(10).placement, 5u);
  EXPECT_EQ(snap.avoid_list.at(9).ttl_ms, 0u);
  EXPECT_EQ(snap.freeze_remaining_ms, 0u);
  EXPECT_EQ(snap.local_maintenance.since_ms, 3u);
  EXPECT_EQ(snap.local_maintenance.deadline_remaining_ms, 0u);
}

// One identity hosted again under another name: the state knows both names, and the row of
// the id shows the one that changed last, whichever order the state holds them in.
TEST(Snapshot, AnIdKnownUnderTwoNamesShowsTheDaemonThatChangedLast) {
  const Instant now = 10'000 * kMs;
  for (const auto& [old_name, new_name] : {std::pair{"alpha", "beta"}, std::pair{"beta", "alpha"}}) {
    ZiveVoState s;
    // The latest stamp here is 800 ms old, while that of the hosted daemon below is 700 ms old, so
    // the hosted one must win.
    DaemonStatus gone;
    gone.started_at = now - 900 * kMs;
    gone.stopped_at = now - 800 * kMs;
    DaemonStatus hosted;
    hosted.lifecycle = Lifecycle::Running;
    hosted.started_at = now - 700 * kMs;
    // The state is keyed by id and name and holds two entries for id 9; the snapshot is keyed by
    // id alone and must fold them into one row.
    s.daemons[{9, old_name}] = gone;
    s.daemons[{9, new_name}] = hosted;
    auto snap = build(s, now);
    ASSERT_EQ(snap.daemons.size(), 1u);
    EXPECT_EQ(snap.daemons.at(9).name, new_name);
    EXPECT_EQ(snap.daemons.at(9).lifecycle, Lifecycle::Running);
    // The new one crashes later still: its stop is the latest change.
    s.daemons[{9, new_name}].lifecycle = Lifecycle::Stopped;
    // Both daemons are now stopped, so a preference for a running one cannot settle it: the crash
    // 100 ms ago has to beat the other's stop 800 ms ago.
    s.daemons[{9, new_name}].crashed_at = now - 100 * kMs;
    EXPECT_EQ(build(s, now).daemons.at(9).name, new_name);
  }
}

TEST(Snapshot, ReplicaAndPeerRowsComeFromEachSource) {
  ZiveVoState s;
  // Given as 3, 2 but expected as 2, 3 in the row, since the members come out in ascending order.
  s.replicas[1] = {3, 2};
  s.leaders[1] = 3;
  s.leaders[2] = 9;  // a leader for a chain known only by its desired count is not shown
  // Peers 7 and 8 each appear in just one of the two maps, and either map is enough to produce a
  // row.
  s.peer_health[7] = NodeHealth::Degraded;
  s.peer_rtt[8] = Duration{0, 1'999'999};
  // Chains come from the held replicas and from the desired counts together. Chain 2 holds
  // nothing, yet gets a row with its desired count of 2; for chain 1 the desired count and the
  // leader both happen to be 3.
  const auto snap = build(s, 0, {{1, 3}, {2, 2}});
  EXPECT_EQ(snap.replicas.at(1), (ReplicaSnapshot{{2, 3}, 3, 3}));
  EXPECT_EQ(snap.replicas.at(2), (ReplicaSnapshot{{}, 2, std::nullopt}));
  EXPECT_EQ(snap.peers.at(7), (PeerSnapshot{.health = NodeHealth::Degraded}));
  EXPECT_EQ(snap.peers.at(8).rtt_ms, 1u);
}

TEST(Snapshot, ReadersShareTheLongListsAndKeepTheirCopyAcrossPublications) {
  ZiveVoState s;
  // Emitted at instant 0 and built into a snapshot at 5 ms, which gives the 5 in the expected row.
  std::deque<PendingAction> emitted{{act::DropReplica{1}, 4, 0}};
  auto slot = std::make_shared<SnapshotSlot>(ZiveVoSnapshot{});
  slot->publish(std::make_shared<const ZiveVoSnapshot>(build(s, 5 * kMs, {}, emitted)));
  const ZiveVoSnapshotReader reader(slot);
  const auto a = reader.read();
  const auto b = reader.read();
  EXPECT_EQ(a, b);
  // Equal contents would not be enough here: both reads must point at the same stored list, so
  // that reading does not copy the long lists.
  EXPECT_EQ(a.recently_emitted.identity(), b.recently_emitted.identity());
  EXPECT_EQ(*a.recently_emitted, (std::vector<PendingActionSnapshot>{{4, "drop_replica", 5}}));
  // Replacing the published snapshot must not touch copies already handed out: `a` still has its
  // one entry, while a new read sees the empty list.
  slot->publish(std::make_shared<const ZiveVoSnapshot>(ZiveVoSnapshot{}));
  EXPECT_EQ(a.recently_emitted->size(), 1u);
  EXPECT_TRUE(reader.read().recently_emitted->empty());
}

TEST(SnapshotJson, EmptySnapshotAndKeyOrder) {
  ZiveVoSnapshot empty;
  empty.runtime_epoch_id = 77;
  // The whole text is compared, so the order and presence of the keys are part of the format.
  // Empty collections are still written, a missing freeze is null, and a phase without data is a
  // bare string.
  EXPECT_EQ(snapshot_json(empty),
            R"({"daemons":{},"replicas":{},"peers":{},"avoid_list":{},"local_maintenance":"Active",)"
            R"("recently_emitted":[],"recent_failures":[],"freeze_remaining_ms":null,"admin_audit":[],)"
            R"("log_ring":[],"in_flight_migrations":[],"runtime_epoch_id":77})");
}

TEST(SnapshotJson, AFullSnapshotReadsBackInPythonWithItsKeysInOrder) {
  ZiveVoSnapshot s;
  // JSON has no NaN, so this saturation must arrive in Python as None. Id 10 is inserted before 9,
  // yet 9 is expected first: the ids sort as numbers, where text order would put "10" ahead.
  s.daemons[10] = {"ten", Lifecycle::Running, DaemonHealth{DaemonHealth::Kind::Degraded, "slow\n"}, NAN, {BackoffTracker::State::CrashLooping, 5}, 5, 1};
  s.daemons[9] = {"девять", Lifecycle::Stopped, std::nullopt, 0.1f, {}, 5, 2};
  s.peers[3] = PeerSnapshot{.rtt_ms = 4, .cpu_load_1m = 0.1, .saturation_trend = 1e-6f, .capability_set = {"b", "a"}};
  s.local_maintenance = {MaintenanceMirror::DrainFailed, 12, std::nullopt, "stuck"};
  // Zero is a real value and must be written as 0, distinct from the null of a cluster that is not
  // frozen.
  s.freeze_remaining_ms = 0;
  s.log_ring = SharedList<LogRecord>({{1, 2, LogLevel::Warn, 3, std::nullopt, "m\"\\", true}});
  s.admin_audit = SharedList<AdminAuditRecord>(
      {{1, 2, admin::EnterMaintenance{5, std::nullopt}, {4}, {VerificationOutcome::Kind::Rejected, "frozen", "no"}, false},
       {2, 3, admin::FlushAvoidLists{AvoidGlobal{}}, {}, {VerificationOutcome::Kind::Accepted}, false}});
  // 255 is above a hundred per cent on purpose of the check below: the number is written as
  // stored, without clamping.
  s.in_flight_migrations = SharedList<MigrationSnapshot>({{.daemon_origin = 1, .phase = MigrationPhase::Cutover, .progress_pct = 255}});

  const std::string doc = snapshot_json(s);
  // The document is escaped a second time to become a string literal inside the Python source,
  // where json.loads then undoes the inner layer. Python dicts keep insertion order, so list(d)
  // shows the order of the keys in the text.
  const std::string py = test::run_python(
      "import json,sys\n"
      "d=json.loads(" + [&] { std::string o; core::json::append_json_string(o, doc); return o; }() + ")\n"
      "print(list(d))\n"
      "print(list(d['daemons']), d['daemons']['10']['saturation'], d['daemons']['10']['health'], d['daemons']['9']['name'])\n"
      "print(d['peers']['3']['saturation_trend'], d['peers']['3']['capability_set'], d['local_maintenance'])\n"
      "print(d['log_ring'][0]['message'], d['admin_audit'][0]['event'], d['admin_audit'][0]['outcome'], d['admin_audit'][1]['outcome'])\n"
      "print(d['in_flight_migrations'][0]['phase'], d['in_flight_migrations'][0]['progress_pct'], d['freeze_remaining_ms'])\n");
  EXPECT_EQ(py,
            "['daemons', 'replicas', 'peers', 'avoid_list', 'local_maintenance', 'recently_emitted', 'recent_failures', "
            "'freeze_remaining_ms', 'admin_audit', 'log_ring', 'in_flight_migrations', 'runtime_epoch_id']\n"
            "['9', '10'] None {'Degraded': {'reason': 'slow\\n'}} девять\n"
            "1e-06 ['a', 'b'] {'DrainFailed': {'since_ms': 12, 'reason': 'stuck'}}\n"
            "m\"\\ {'EnterMaintenance': {'node': 5, 'drain_for': None}} {'Rejected': {'kind': 'frozen', 'message': 'no'}} Accepted\n"
            "Cutover 255 0");
  // Parsing hides the spelling: Python prints this number as 1e-06 however it was written. The raw
  // text is searched to pin the float layout, and likewise to show that non-ASCII names are not
  // turned into escapes.
  EXPECT_NE(doc.find(R"("saturation_trend":0.000001)"), std::string::npos);
  EXPECT_NE(doc.find("девять"), std::string::npos);
}

TEST(SnapshotJson, AuditAndBlastDocuments) {
  AdminAuditRecord r{3, 4, admin::Drain{1, {2, 3}}, {1, 2}, {VerificationOutcome::Kind::Unverified}, true};
  EXPECT_EQ(audit_record_json(r),
            R"({"seq":3,"committed_at_ms":4,"event":{"Drain":{"node":1,"drain_for":{"secs":2,"nanos":3}}},)"
            R"("operator_ids":[1,2],"outcome":"Unverified","chain_pending":true})");
  // An event without fields is written as its bare name, while one with fields is an object whose
  // single key is the name. The scope of a flush nests the same way.
  r.event = admin::ThawCluster{};
  EXPECT_NE(audit_record_json(r).find(R"("event":"ThawCluster")"), std::string::npos);
  r.event = admin::ForceRestartDaemon{{7, "x"}};
  EXPECT_NE(audit_record_json(r).find(R"({"ForceRestartDaemon":{"daemon":{"id":7,"name":"x"}}})"), std::string::npos);
  r.event = admin::FlushAvoidLists{AvoidOnPeer{4}};
  EXPECT_NE(audit_record_json(r).find(R"({"FlushAvoidLists":{"scope":{"OnPeer":{"peer":4}}}})"), std::string::npos);

  BlastRadius b;
  EXPECT_EQ(blast_radius_json(b),
            R"({"affected_nodes":[],"affected_replicas":[],"affected_daemons":[],"estimated_drain_delay":null,)"
            R"("placement_stability_delta":0.0,"warnings":[]})");
  // An infinity has no JSON form either and becomes null. The two warnings show both shapes, bare
  // name and object, side by side in one array.
  b.placement_stability_delta = -INFINITY;
  b.warnings = {warn::GlobalAvoidFlushMayReEmit{}, warn::ForcedCutoverTargetAlreadyHolder{1, 2}};
  EXPECT_NE(blast_radius_json(b).find(R"("placement_stability_delta":null,"warnings":["GlobalAvoidFlushMayReEmit",)"
                                      R"({"ForcedCutoverTargetAlreadyHolder":{"chain":1,"target":2}}])"),
            std::string::npos);
}

// Float texts: the layout rules by example, then random values checked by CPython: an f64's
// digits are repr's, an f32's text reads back through struct and no shorter text does.
TEST(SnapshotJson, FloatTexts) {
  // One value with its expected text as a double and, after narrowing, as a float. The text "-inf"
  // is only a marker for a value too large for a float, for which the loop expects null.
  struct Case {
    double v;
    const char* f64;
    const char* f32;
  };
  // The two widths change notation at different sizes: 1e13 is written out in full as a double but
  // as 1e+13 as a float, and 1e-6 is the reverse.
  const Case cases[] = {
      {0.0, "0.0", "0.0"},           {-0.0, "-0.0", "-0.0"},       {1000.0, "1000.0", "1000.0"},
      {0.001, "0.001", "0.001"},     {2.5, "2.5", "2.5"},          {1e16, "1e+16", "1e+16"},
      {1e15, "1000000000000000.0", "1e+15"}, {1e17, "1e+17", "1e+17"}, {1e13, "10000000000000.0", "1e+13"},
      {1e12, "1000000000000.0", "1000000000000.0"}, {1e-6, "1e-6", "0.000001"}, {1e-5, "0.00001", "0.00001"},
      {1e-7, "1e-7", "1e-7"},        {0.1, "0.1", "0.1"},          {-1.5e300, "-1.5e+300", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f64_json(c.v), c.f64) << c.f64;
    if (std::string(c.f32) == "-inf") {
      EXPECT_EQ(f32_json(static_cast<float>(c.v)), "null");
    } else {
      EXPECT_EQ(f32_json(static_cast<float>(c.v)), c.f32) << c.f32;
    }
  }
  EXPECT_EQ(f64_json(NAN), "null");

  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::string lines;
  for (int i = 0; i < 400; ++i) {
    double d;
    // Random bit patterns cover the whole exponent range. Infinities and NaNs are drawn again
    // because they are written as null, which Python's float() cannot read.
    do d = std::bit_cast<double>(rng()); while (!std::isfinite(d));
    float f;
    do f = std::bit_cast<float>(static_cast<std::uint32_t>(rng())); while (!std::isfinite(f));
    // The bits travel beside the text as an integer, so Python rebuilds the exact value without
    // relying on the text under test.
    lines += "d " + std::to_string(std::bit_cast<std::uint64_t>(d)) + " " + f64_json(d) + "\n";
    lines += "f " + std::to_string(std::bit_cast<std::uint32_t>(f)) + " " + f32_json(f) + "\n";
  }
  // digits() drops sign, point, exponent and outer zeros, so 0.001 and 1e-3 both give 1 and only
  // the significant digits are compared with repr. For floats, a text of n digits is printed again
  // with n - 1: 0.25 becomes 2e-01, which reads back as another float, so two digits were needed.
  const std::string out = test::run_python(
      "import struct, re\n"
      "def digits(t):\n"
      "    m = t.lstrip('-').lower().replace('.', '').split('e')[0].lstrip('0').rstrip('0')\n"
      "    return m or '0'\n"
      "bad = []\n"
      "for line in '''" + lines + "'''.splitlines():\n"
      "    kind, bits, text = line.split()\n"
      "    bits = int(bits)\n"
      "    if kind == 'd':\n"
      "        v = struct.unpack('<d', struct.pack('<Q', bits))[0]\n"
      "        if float(text) != v or digits(text) != digits(repr(v)): bad.append(line)\n"
      "    else:\n"
      "        v = struct.unpack('<f', struct.pack('<I', bits))[0]\n"
      "        rt = lambda t: struct.unpack('<f', struct.pack('<f', float(t)))[0]\n"
      "        if rt(text) != v: bad.append(line); continue\n"
      "        n = len(digits(text))\n"
      "        if n > 1 and rt('%.*e' % (n - 2, v)) == v: bad.append(line + ' shorter')\n"
      "print(len(bad), bad[:3])\n");
  // The count of bad lines, then up to three of them, so a failure shows the offending bits and
  // text.
  EXPECT_EQ(out, "0 []");
}

}  // namespace
