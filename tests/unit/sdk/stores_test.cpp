// The revocation store and the device inventory on real files: their exact texts, what loads
// and what is refused, locked updates racing across processes and against a Python holder of
// the lock, and that a corrupt or untrusted store is never overwritten.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <random>
#include <thread>

#include "core/hex.h"
#include "sdk/delegation/device_registry.h"
#include "sdk/delegation/revocation_store.h"
#include "sdk/locked_file.h"
#include "support/temp_dir.h"

namespace vyx::sdk {
namespace {

namespace fs = std::filesystem;
using mesh::identity::EntityId;

EntityId id_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return EntityId(b);
}

std::string hex_of(std::uint8_t fill) { return core::to_hex(id_of(fill).bytes()); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class StoreFiles : public ::testing::Test {
 protected:
  test::TempDir dir_{"vyx-stores"};
  fs::path revocations_ = dir_.path() / "nested" / "delegation-revocations.json";
  fs::path devices_ = dir_.path() / "nested" / "devices.json";
};

TEST_F(StoreFiles, RevocationFloorsOnlyRiseAndAreWrittenInIssuerOrder) {
  EXPECT_TRUE(RevocationStore::load(revocations_)->floors().empty());
  EXPECT_EQ(RevocationStore{}.to_text(), "{\n  \"floors\": []\n}");

  EXPECT_EQ(*RevocationStore::revoke_below(revocations_, id_of(0xbb), 1), 1u);
  EXPECT_TRUE(fs::exists(dir_.path() / "nested" / "delegation-revocations.json.lock"));
  EXPECT_EQ(mode_of(revocations_), 0600u);
  EXPECT_EQ(read_text(revocations_), "{\n  \"floors\": [\n    {\n      \"issuer\": \"" + hex_of(0xbb) +
                                         "\",\n      \"generation\": 1\n    }\n  ]\n}");

  // A lower floor leaves the stored one and rewrites the same text; a higher one raises it.
  const std::string before = read_text(revocations_);
  EXPECT_EQ(*RevocationStore::revoke_below(revocations_, id_of(0xbb), 0), 1u);
  EXPECT_EQ(read_text(revocations_), before);
  EXPECT_EQ(*RevocationStore::revoke_below(revocations_, id_of(0xaa), 7), 7u);
  EXPECT_EQ(read_text(revocations_), "{\n  \"floors\": [\n"
                                     "    {\n      \"issuer\": \"" + hex_of(0xaa) + "\",\n      \"generation\": 7\n    },\n"
                                     "    {\n      \"issuer\": \"" + hex_of(0xbb) + "\",\n      \"generation\": 1\n    }\n"
                                     "  ]\n}");
  EXPECT_FALSE(fs::exists(dir_.path() / "nested" / ("delegation-revocations.tmp." + std::to_string(::getpid()))));
}

TEST_F(StoreFiles, RepeatedIssuerMergesToItsLargestFloorAndIsWrittenOnce) {
  fs::create_directories(revocations_.parent_path());
  const std::string upper = "0x" + std::string(64, 'C');
  write_text(revocations_, R"({"floors":[{"issuer":")" + upper + R"(","generation":3},{"issuer":")" + hex_of(0xcc) +
                               R"(","generation":5},{"issuer":")" + hex_of(0xcc) + R"(","generation":4}]})");
  EXPECT_EQ(RevocationStore::load(revocations_)->floor(id_of(0xcc)), 5u);
  EXPECT_EQ(*RevocationStore::revoke_below(revocations_, id_of(0xcc), 2), 5u);
  EXPECT_EQ(RevocationStore::load(revocations_)->floors().size(), 1u);
}

TEST_F(StoreFiles, DeviceInventoryTextRoundTrips) {
  DeviceRecord laptop{id_of(0x02), "laptop \"one\"", {"desk", "home"}, 1700000000, std::nullopt};
  DeviceRecord phone{id_of(0x01), "phone", {}, 12, 0};  // revoked at 0 is still revoked
  ASSERT_TRUE(DeviceRegistry::record(devices_, laptop));
  ASSERT_TRUE(DeviceRegistry::record(devices_, phone));
  EXPECT_EQ(read_text(devices_), "{\n  \"devices\": [\n"
                                 "    {\n      \"device\": \"" + hex_of(0x01) + "\",\n      \"name\": \"phone\",\n"
                                 "      \"tags\": [],\n      \"enrolled_at\": 12,\n      \"revoked_at\": 0\n    },\n"
                                 "    {\n      \"device\": \"" + hex_of(0x02) + "\",\n      \"name\": \"laptop \\\"one\\\"\",\n"
                                 "      \"tags\": [\n        \"desk\",\n        \"home\"\n      ],\n"
                                 "      \"enrolled_at\": 1700000000\n    }\n"
                                 "  ]\n}");
  EXPECT_EQ(mode_of(devices_), 0600u);
  auto loaded = DeviceRegistry::load(devices_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at(id_of(0x01)), phone);
  EXPECT_TRUE(loaded->at(id_of(0x01)).revoked());
  EXPECT_EQ(loaded->at(id_of(0x02)), laptop);
  EXPECT_EQ(DeviceRegistry::to_text({}), "{\n  \"devices\": []\n}");
}

// After every kind of change, made to one record or to the whole map, the file is exactly
// the written form of the new inventory: a change of one record rewrites only its part of
// what this process wrote last, so a misplaced record or separator shows here.
TEST_F(StoreFiles, UpdatesWriteExactlyTheTextOfTheNewInventory) {
  DeviceRegistry::Devices expected;
  struct Step {
    const char* what;
    std::optional<std::uint8_t> one;  // the one device it changes, through update_record
    std::function<void(DeviceRegistry::Devices&)> change;
    bool refused = false;
  };
  auto put = [](std::uint8_t fill, std::string name, std::vector<std::string> tags, std::uint64_t at,
                std::optional<std::uint64_t> revoked = std::nullopt) {
    return [=](DeviceRegistry::Devices& d) { d.insert_or_assign(id_of(fill), DeviceRecord{id_of(fill), name, tags, at, revoked}); };
  };
  auto drop = [](std::uint8_t fill) { return [=](DeviceRegistry::Devices& d) { d.erase(id_of(fill)); }; };
  const std::vector<Step> steps = {
      {"first record", 0x50, put(0x50, "m", {"a"}, 1)},
      {"before the first", 0x10, put(0x10, "low", {}, 2)},
      {"after the last", 0x90, put(0x90, "high", {"x", "y"}, 3)},
      {"between", 0x30, put(0x30, "mid \"q\"", {}, 4)},
      {"name changed", 0x50, put(0x50, "m2", {"a"}, 1)},
      {"tag added", 0x50, put(0x50, "m2", {"a", "b"}, 1)},
      {"tags emptied", 0x90, put(0x90, "high", {}, 3)},
      {"revoked", 0x30, put(0x30, "mid \"q\"", {}, 4, 9)},
      {"revoked at another time", std::nullopt, put(0x30, "mid \"q\"", {}, 4, 10)},
      {"enrolled again", 0x10, put(0x10, "low", {}, 20)},
      {"unchanged, written again", 0x10, put(0x10, "low", {}, 20)},
      {"a name that is not UTF-8", 0x60, put(0x60, "\xff", {}, 1), true},
      {"a tag that is not UTF-8", 0x50, put(0x50, "m2", {"\xc3"}, 1), true},
      {"absent, removed", 0x70, drop(0x70)},
      {"first removed", 0x10, drop(0x10)},
      {"last removed", 0x90, drop(0x90)},
      {"nothing changed", std::nullopt, [](DeviceRegistry::Devices&) {}},
      {"two removed, one added", std::nullopt, [](DeviceRegistry::Devices& d) {
         d.erase(id_of(0x30));
         d.erase(id_of(0x50));
         d.insert_or_assign(id_of(0x40), DeviceRecord{id_of(0x40), "n", {}, 5, std::nullopt});
       }},
      {"the only one removed", 0x40, drop(0x40)},
      {"into the empty inventory", 0x20, put(0x20, "again", {"t"}, 6)},
      {"all removed", std::nullopt, [](DeviceRegistry::Devices& d) { d.clear(); }},
      {"one again", 0x20, put(0x20, "again", {"t"}, 6)},
      {"a second after it", 0x21, put(0x21, "next", {}, 7)},
      {"the second removed again", 0x21, drop(0x21)},
  };
  for (const auto& step : steps) {
    const std::string before = read_text(devices_);
    std::expected<void, DeviceRegistryError> done;
    if (step.one) {
      done = DeviceRegistry::update_record(devices_, id_of(*step.one),
                                           [&](const DeviceRegistry::Devices& d, std::optional<DeviceRecord>& record) {
                                             EXPECT_EQ(record, d.contains(id_of(*step.one)) ? std::optional(d.at(id_of(*step.one)))
                                                                                             : std::nullopt);
                                             auto changed = d;
                                             step.change(changed);
                                             auto it = changed.find(id_of(*step.one));
                                             record = it == changed.end() ? std::nullopt : std::optional(it->second);
                                             return true;
                                           });
    } else {
      done = DeviceRegistry::update(devices_, step.change);
    }
    if (step.refused) {
      ASSERT_FALSE(done) << step.what;
      EXPECT_EQ(done.error().message(), "device registry I/O at " + devices_.string() +
                                            ": serialize device registry: text is not valid UTF-8");
      EXPECT_EQ(read_text(devices_), before) << step.what;
      continue;
    }
    step.change(expected);
    ASSERT_TRUE(done) << step.what;
    EXPECT_EQ(read_text(devices_), DeviceRegistry::to_text(expected)) << step.what;
    EXPECT_EQ(*DeviceRegistry::load(devices_), expected) << step.what;
  }
}

// A change that edits the map and then refuses leaves the file as it was, and nothing of the
// edit reaches a later write; a refusing change of one record leaves the file as it was too.
TEST_F(StoreFiles, ARefusedChangeLeavesNothingBehind) {
  ASSERT_TRUE(DeviceRegistry::record(devices_, {id_of(0x01), "aa", {}, 1, std::nullopt}));
  const std::string text = read_text(devices_);
  ASSERT_TRUE(DeviceRegistry::update_if(devices_, [](DeviceRegistry::Devices& d) {
    d.at(id_of(0x01)).name = "edited";
    d.erase(id_of(0x01));
    return false;
  }));
  EXPECT_EQ(read_text(devices_), text);
  ASSERT_TRUE(DeviceRegistry::update_record(devices_, id_of(0x01), [](const DeviceRegistry::Devices&, std::optional<DeviceRecord>& r) {
    r.reset();
    return false;
  }));
  EXPECT_EQ(read_text(devices_), text);
  ASSERT_TRUE(DeviceRegistry::record(devices_, {id_of(0x02), "bb", {}, 2, std::nullopt}));
  auto loaded = DeviceRegistry::load(devices_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at(id_of(0x01)).name, "aa");
  EXPECT_EQ(loaded->size(), 2u);
  // No file: a refusing change creates none.
  const fs::path none = dir_.path() / "none" / "devices.json";
  ASSERT_TRUE(DeviceRegistry::update_record(none, id_of(0x01), [](const DeviceRegistry::Devices&, std::optional<DeviceRecord>&) {
    return false;
  }));
  EXPECT_FALSE(fs::exists(none));
}

// A locked update reuses what this process last wrote only while the file still holds exactly
// that text: a file another writer replaced, or edited to text of the same length, is read anew.
TEST_F(StoreFiles, AnUpdateSeesWhatAnotherWriterPutThere) {
  ASSERT_TRUE(DeviceRegistry::record(devices_, {id_of(0x01), "aa", {}, 1, std::nullopt}));
  DeviceRegistry::Devices theirs;
  theirs.emplace(id_of(0x03), DeviceRecord{id_of(0x03), "theirs", {}, 3, std::nullopt});
  write_text(devices_, DeviceRegistry::to_text(theirs));
  ASSERT_TRUE(DeviceRegistry::record(devices_, {id_of(0x02), "bb", {}, 2, std::nullopt}));
  auto loaded = DeviceRegistry::load(devices_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->contains(id_of(0x01)));
  EXPECT_TRUE(loaded->contains(id_of(0x02)) && loaded->contains(id_of(0x03)));

  std::string text = read_text(devices_);
  text.replace(text.find("\"bb\""), 4, "\"cc\"");  // same length, same file
  write_text(devices_, text);
  ASSERT_TRUE(DeviceRegistry::update(devices_, [](DeviceRegistry::Devices&) {}));
  EXPECT_EQ(DeviceRegistry::load(devices_)->at(id_of(0x02)).name, "cc");

  // Another writer's layout: a change of one record writes the whole inventory in this one.
  write_text(devices_, R"({"devices":[{"device":")" + hex_of(0x05) + R"(","name":"e","enrolled_at":5}]})");
  ASSERT_TRUE(DeviceRegistry::record(devices_, {id_of(0x04), "d", {}, 4, std::nullopt}));
  DeviceRegistry::Devices now;
  now.emplace(id_of(0x04), DeviceRecord{id_of(0x04), "d", {}, 4, std::nullopt});
  now.emplace(id_of(0x05), DeviceRecord{id_of(0x05), "e", {}, 5, std::nullopt});
  EXPECT_EQ(read_text(devices_), DeviceRegistry::to_text(now));
}

TEST_F(StoreFiles, DeviceInventoryReading) {
  fs::create_directories(devices_.parent_path());
  const std::string a = hex_of(0xab);
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"devices":[{"device":"0x)" + std::string(64, 'A') + R"(","name":"n","enrolled_at":1,"revoked_at":null,"x":1}],"y":2})", ""},
      {"", "is corrupt"},
      {R"({"devices":[]} x)", "is corrupt"},
      {R"({"devices":[{"device":"0X)" + std::string(64, 'a') + R"(","name":"n","enrolled_at":1}]})",
       "device id must be 64 hex chars, got 66"},
      {R"({"devices":[{"device":")" + a.substr(0, 5) + "g" + a.substr(6) + R"(","name":"n","enrolled_at":1}]})",
       "device id has non-hex char at 5"},
      {R"({"devices":[{"device":")" + a + R"(","name":"n","enrolled_at":-1}]})", "is corrupt"},
      {R"({"devices":[{"device":")" + a + R"(","name":"n","enrolled_at":1.5}]})", "is corrupt"},
      {R"({"devices":[{"device":")" + a + R"(","enrolled_at":1}]})", "is corrupt"},
      {R"({"devices":[{"device":")" + a + R"(","name":"n","name":"m","enrolled_at":1}]})", "is corrupt"},
      {R"({"devices":[{"device":")" + a + R"(","name":"n","tags":"t","enrolled_at":1}]})", "is corrupt"},
  };
  for (const auto& c : cases) {
    write_text(devices_, c.text);
    auto loaded = DeviceRegistry::load(devices_);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << c.text;
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_EQ(loaded.error().code, DeviceRegistryErrc::Corrupt) << c.text;
      EXPECT_NE(loaded.error().message().find(c.error), std::string::npos) << loaded.error().message();
    }
  }
  // Two entries for one device: the later wins, and the next update writes it once.
  write_text(devices_, R"({"devices":[{"device":")" + a + R"(","name":"first","enrolled_at":1},{"device":")" + a +
                           R"(","name":"second","enrolled_at":2}]})");
  EXPECT_EQ(DeviceRegistry::load(devices_)->at(id_of(0xab)).name, "second");
  ASSERT_TRUE(DeviceRegistry::update(devices_, [](DeviceRegistry::Devices&) {}));
  EXPECT_EQ(read_text(devices_).find("first"), std::string::npos);
  EXPECT_EQ(DeviceRegistry::load(devices_)->size(), 1u);
}

// A corrupt store, or one another user could have written, stops a writer before anything
// is written: the inventory and the floors are never replaced by less than they held.
TEST_F(StoreFiles, CorruptOrUntrustedStoresAreNeverOverwritten) {
  fs::create_directories(devices_.parent_path());
  for (const auto& [text, mode] : {std::pair<std::string, mode_t>{"{\"devices\": [", 0600},
                                   {"{\"devices\": []}", 0622}}) {
    write_text(devices_, text, mode);
    EXPECT_FALSE(DeviceRegistry::record(devices_, DeviceRecord{id_of(1), "n", {}, 1, {}}));
    EXPECT_EQ(read_text(devices_), text);
  }
  // Also when the file still holds what this process wrote there last.
  fs::remove(devices_);
  ASSERT_TRUE(DeviceRegistry::record(devices_, DeviceRecord{id_of(1), "n", {}, 1, {}}));
  const std::string written = read_text(devices_);
  ::chmod(devices_.c_str(), 0620);
  auto untrusted = DeviceRegistry::record(devices_, DeviceRecord{id_of(2), "m", {}, 2, {}});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code, DeviceRegistryErrc::Untrusted);
  EXPECT_EQ(read_text(devices_), written);
  write_text(revocations_, "{\"floors\": [{\"issuer\": \"00\", \"generation\": 1}]}");
  auto refused = RevocationStore::revoke_below(revocations_, id_of(1), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, RevocationStoreErrc::Corrupt);
  EXPECT_EQ(read_text(revocations_), "{\"floors\": [{\"issuer\": \"00\", \"generation\": 1}]}");
}

// Random edits of valid store texts: each either loads or is refused, and a refused file is
// left exactly as it was by a writer.
TEST_F(StoreFiles, RandomStoreTextsLoadOrAreLeftAlone) {
  ASSERT_TRUE(DeviceRegistry::record(devices_, DeviceRecord{id_of(1), "n", {"a", "b"}, 1, 2}));
  ASSERT_TRUE(RevocationStore::revoke_below(revocations_, id_of(1), 3));
  const std::string seeds[] = {read_text(devices_), read_text(revocations_)};
  constexpr std::string_view kPieces = "{}[]\",:09e-";
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string text = seeds[round % 2];
    for (int e = 0; e < 3; ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(rng()); break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(at, 1, kPieces[rng() % kPieces.size()]); break;
      }
      if (text.empty()) text = "{";
    }
    write_text(devices_, text);
    write_text(revocations_, text);
    if (!DeviceRegistry::load(devices_)) {
      EXPECT_FALSE(DeviceRegistry::update(devices_, [](DeviceRegistry::Devices&) {}));
      EXPECT_EQ(read_text(devices_), text);
    }
    if (!RevocationStore::load(revocations_)) {
      EXPECT_FALSE(RevocationStore::revoke_below(revocations_, id_of(9), 1));
      EXPECT_EQ(read_text(revocations_), text);
    }
  }
}

// A link planted at this process's temporary name is replaced, its target never written.
TEST_F(StoreFiles, APlantedTemporaryLinkIsNotFollowed) {
  fs::create_directories(devices_.parent_path());
  const fs::path target = dir_.path() / "target";
  write_text(target, "untouched");
  fs::create_symlink(target, devices_.parent_path() / ("devices.tmp." + std::to_string(::getpid())));
  ASSERT_TRUE(DeviceRegistry::record(devices_, DeviceRecord{id_of(1), "n", {}, 1, {}}));
  EXPECT_EQ(read_text(target), "untouched");
  EXPECT_EQ(DeviceRegistry::load(devices_)->size(), 1u);
}

std::atomic<std::int64_t> g_clock_ns{0};
std::int64_t fake_clock() noexcept { return g_clock_ns.load(); }

// A reader that polls a store skips the read only while the file is, to the byte of its
// lstat, the one it read last; every way a store changes brings the read back.
TEST_F(StoreFiles, AStoreIsReadAgainWheneverItMayHaveChanged) {
  using Kind = StoreChangeCheck::Probe::Kind;
  fs::create_directories(revocations_.parent_path());
  StoreChangeCheck check(fake_clock);
  auto settled = [] { g_clock_ns = StoreChangeCheck::realtime_nanos() + 10 * StoreChangeCheck::kSettledAgeNanos; };
  auto after_read = [&] {
    const auto p = check.probe(revocations_);
    if (p.kind == Kind::Read) check.read_ok(revocations_, p);
    return p.kind;
  };
  settled();
  EXPECT_EQ(after_read(), Kind::Missing);
  write_text(revocations_, R"({"floors":[]})");
  EXPECT_EQ(after_read(), Kind::Read);
  EXPECT_EQ(after_read(), Kind::Unchanged);
  EXPECT_EQ(after_read(), Kind::Unchanged);

  // A file changed just before the read began is read again on every use: a change in place
  // in the same timestamp tick would leave its stamp as it was.
  g_clock_ns = StoreChangeCheck::realtime_nanos();
  write_text(revocations_, R"({"floors":[ ]})");
  EXPECT_EQ(after_read(), Kind::Read);
  EXPECT_EQ(after_read(), Kind::Read);

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const fs::path other = revocations_.parent_path() / "replacement";
  const std::vector<Change> changes = {
      {"replaced by rename, same size and times",
       [&] {
         struct stat st {};
         ::stat(revocations_.c_str(), &st);
         write_text(other, read_text(revocations_));
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, other.c_str(), times, 0);
         fs::rename(other, revocations_);
       }},
      {"mode changed", [&] { ::chmod(revocations_.c_str(), 0644); }},
      {"rewritten in place, another size", [&] { write_text(revocations_, R"({"floors": []})", 0644); }},
      {"replaced by a link", [&] {
         write_text(other, read_text(revocations_));
         fs::remove(revocations_);
         fs::create_symlink(other, revocations_);
       }},
  };
  for (const auto& c : changes) {
    settled();
    after_read();
    ASSERT_EQ(after_read(), Kind::Unchanged) << c.what;
    c.apply();
    EXPECT_EQ(after_read(), Kind::Read) << c.what;
  }
  // A failed read (no read_ok) remembers nothing.
  fs::remove(revocations_);
  write_text(revocations_, "not json");
  settled();
  EXPECT_EQ(check.probe(revocations_).kind, Kind::Read);
  EXPECT_EQ(check.probe(revocations_).kind, Kind::Read);
  fs::remove(revocations_);
  EXPECT_EQ(after_read(), Kind::Missing);
  write_text(revocations_, R"({"floors":[]})");
  EXPECT_EQ(after_read(), Kind::Read);
}

// Two processes each record devices and revoke others on one inventory and one revocation
// store at the same time: every change of both survives.
TEST_F(StoreFiles, RacingProcessesBothSurvive) {
  constexpr int kEach = 40;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        const auto fill = static_cast<std::uint8_t>(p * kEach + i + 1);
        ok = ok && DeviceRegistry::record(devices_, DeviceRecord{id_of(fill), "d", {}, 1, {}}).has_value();
        ok = ok && DeviceRegistry::update(devices_, [fill](DeviceRegistry::Devices& d) { d.at(id_of(fill)).revoked_at = 9; })
                       .has_value();
        ok = ok && RevocationStore::revoke_below(revocations_, id_of(fill), 1).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto devices = DeviceRegistry::load(devices_);
  auto floors = RevocationStore::load(revocations_);
  ASSERT_TRUE(devices && floors);
  EXPECT_EQ(devices->size(), 2u * kEach);
  EXPECT_EQ(floors->floors().size(), 2u * kEach);
  for (const auto& [id, record] : *devices) EXPECT_TRUE(record.revoked());
}

// Another process holding the sidecar lock through Python's fcntl.flock keeps a writer out
// until it lets go: the holder marks its release just before unlocking, after a pause.
TEST_F(StoreFiles, APythonLockHolderExcludesWriters) {
  fs::create_directories(revocations_.parent_path());
  const fs::path held = dir_.path() / "held";
  const fs::path released = dir_.path() / "released";
  const std::string script = "import fcntl, time\n"
                             "f = open('" + revocations_.string() + ".lock', 'w')\n"
                             "fcntl.flock(f, fcntl.LOCK_EX)\n"
                             "open('" + held.string() + "', 'w').close()\n"
                             "time.sleep(0.5)\n"
                             "open('" + released.string() + "', 'w').close()\n"
                             "fcntl.flock(f, fcntl.LOCK_UN)\n";
  const fs::path script_file = dir_.path() / "holder.py";
  write_text(script_file, script);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::execl("/usr/bin/python3", "python3", script_file.c_str(), nullptr);
    ::_exit(127);
  }
  while (!fs::exists(held)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(RevocationStore::revoke_below(revocations_, id_of(3), 1));
  EXPECT_TRUE(fs::exists(released));
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vyx::sdk
