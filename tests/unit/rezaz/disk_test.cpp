#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include "core/clock.h"
#include "core/endian.h"
#include "crypto/xxh3.h"
#include "storage/rezaz/internal/disk_segment.h"
#include "storage/rezaz/internal/group_flush.h"
#include "unit/rezaz/rezaz_support.h"

namespace vyx::rezaz {
namespace {

namespace fs = std::filesystem;
using namespace test;
using detail::DiskSegment;

// An open log's file: `len` bytes of content, then nothing but the zeros of the space it
// reserves (a refused write's bytes cut).
::testing::AssertionResult holds(const fs::path& p, std::uint64_t len) {
  const Bytes b = read_raw(p);
  if (b.size() < len) return ::testing::AssertionFailure() << p << " holds " << b.size() << " bytes, not " << len;
  for (std::size_t i = len; i < b.size(); ++i) {
    if (b[i] != 0) return ::testing::AssertionFailure() << p << ": byte " << i << " written past the content's " << len;
  }
  return ::testing::AssertionSuccess();
}

Bytes manifest_bytes(std::uint8_t version, std::uint32_t gen, std::uint8_t reserved0 = 0, bool good_sum = true) {
  Bytes b = {'R', 'E', 'D', 'M', version, 0, 0, 0, 0, reserved0, 0, 0, 0, 0, 0, 0};
  core::store_le(b.data() + 5, gen);
  std::uint32_t sum = static_cast<std::uint32_t>(crypto::xxh3_64(ByteView(b.data(), 12)));
  if (!good_sum) sum ^= 1;
  core::store_le(b.data() + 12, sum);
  return b;
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct Disk : ::testing::Test {
  rt::Runtime rt = make_runtime();
  rt::EnterGuard entered = rt.enter();
  TempDir dir;
  fs::path chan = dir.path() / "a" / "b";

  RezazFile open(RezazFileConfig c = {}) {
    c.persistent = true;
    auto f = RezazFile::open_persistent(dir.path(), "a/b", std::move(c));
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    return std::move(*f);
  }
  fs::path gen(std::uint32_t g) { return chan / detail::generation_dir_name(g); }
  void make_generation(std::uint32_t g, bool with_ts = true) {
    fs::create_directories(gen(g));
    write_raw(gen(g) / "idx", {});
    write_raw(gen(g) / "dat", {});
    if (with_ts) write_raw(gen(g) / "ts", {});
  }
  // Writes a generation holding these payloads as seqs 0.. with timestamps 1000 + seq.
  void write_generation(std::uint32_t g, const std::vector<std::string>& items) {
    fs::create_directories(gen(g));
    Bytes idx, dat, ts;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const RezazEntry e{.seq = i, .offset = static_cast<std::uint32_t>(dat.size()),
                         .len = static_cast<std::uint32_t>(items[i].size()), .flags = payload_checksum(as_bytes(items[i]))};
      std::uint8_t rec[20];
      detail::encode_entry(e, rec);
      idx.insert(idx.end(), rec, rec + 20);
      dat.insert(dat.end(), items[i].begin(), items[i].end());
      std::uint8_t t[8];
      core::store_le(t, std::uint64_t{1000 + i});
      ts.insert(ts.end(), t, t + 8);
    }
    write_raw(gen(g) / "idx", idx);
    write_raw(gen(g) / "dat", dat);
    write_raw(gen(g) / "ts", ts);
  }
  std::vector<fs::path> generations() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(chan)) {
      if (e.is_directory()) out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Disk, NewChannelCreatesGenerationOne) {
  auto f = open();
  EXPECT_EQ(read_raw(chan / "manifest"), manifest_bytes(1, 1));
  for (const char* n : {"dat", "idx", "ts"}) {
    EXPECT_TRUE(fs::is_regular_file(gen(1) / n)) << n;
    EXPECT_EQ(fs::file_size(gen(1) / n), 0u) << n;
  }
  EXPECT_FALSE(fs::exists(chan / "manifest.tmp"));
  EXPECT_EQ(f.live_generation(), 1u);
}

// A new log's first manifest is not flushed: whatever a crash leaves of it (nothing, an empty
// file, the temporary copy only) is written again at the next open, the records kept.
TEST_F(Disk, ANewLogsFirstManifestLostInACrashIsWrittenAgain) {
  struct Case {
    const char* name;
    std::function<void()> crash;
  } cases[] = {
      {"missing", [&] { fs::remove(chan / "manifest"); }},
      {"empty", [&] { write_raw(chan / "manifest", Bytes{}); }},
      {"still the temporary copy", [&] { fs::rename(chan / "manifest", chan / "manifest.tmp"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(chan);
    {
      auto f = open();
      ASSERT_TRUE(f.append(bytes_of("a")));
      ASSERT_TRUE(f.append(bytes_of("bc")));
    }
    c.crash();
    auto f = open();
    EXPECT_EQ(f.live_generation(), 1u) << c.name;
    EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"a", "bc"})) << c.name;
    EXPECT_EQ(read_raw(chan / "manifest"), manifest_bytes(1, 1)) << c.name;
    EXPECT_FALSE(fs::exists(chan / "manifest.tmp")) << c.name;
  }
}

// Files 0666 and directories 0777, less the umask: a private umask keeps logs private, an
// open one lets group readers and backup tools in.
TEST(DiskModes, FilesAndDirectoriesFollowTheUmask) {
  struct Case {
    mode_t umask;
    unsigned file, dir;
  };
  rt::Runtime rt = make_runtime();
  rt::EnterGuard entered = rt.enter();
  for (const Case c : {Case{022, 0644, 0755}, Case{077, 0600, 0700}, Case{002, 0664, 0775}}) {
    TempDir dir;
    RezazFileConfig config;
    config.persistent = true;
    const mode_t before = ::umask(c.umask);
    auto f = RezazFile::open_persistent(dir.path(), "a/b", config);
    ::umask(before);
    ASSERT_TRUE(f) << f.error().message();
    const fs::path chan = dir.path() / "a" / "b";
    const fs::path gen = chan / detail::generation_dir_name(1);
    for (const fs::path& p : {gen / "dat", gen / "idx", gen / "ts", chan / "manifest"}) {
      EXPECT_EQ(mode_of(p), c.file) << std::oct << c.umask << " " << p;
    }
    for (const fs::path& p : {dir.path() / "a", chan, gen}) {
      EXPECT_EQ(mode_of(p), c.dir) << std::oct << c.umask << " " << p;
    }
  }
}

TEST_F(Disk, AppendsAreMirroredByteForByteAndSurviveReopen) {
  {
    auto f = open();
    ASSERT_EQ(*f.append(bytes_of("hello")), 0u);
    ASSERT_TRUE(f.append_batch(payloads({"ab", "", "cde"})));
    ASSERT_TRUE(f.close());
    const Bytes idx = read_raw(gen(1) / "idx");
    ASSERT_EQ(idx.size(), 4u * 20);
    const std::vector<std::pair<std::uint32_t, std::string>> want = {{0, "hello"}, {5, "ab"}, {7, ""}, {7, "cde"}};
    for (std::size_t i = 0; i < want.size(); ++i) {
      const std::uint8_t* r = idx.data() + i * 20;
      EXPECT_EQ(core::load_le<std::uint64_t>(r), i);
      EXPECT_EQ(core::load_le<std::uint32_t>(r + 8), want[i].first);
      EXPECT_EQ(core::load_le<std::uint32_t>(r + 12), want[i].second.size());
      const auto flags = core::load_le<std::uint32_t>(r + 16);
      EXPECT_EQ(flags, static_cast<std::uint32_t>(crypto::xxh3_64(as_bytes(want[i].second))) & 0x0FFFFFFFu);
    }
    EXPECT_EQ(text_of(read_raw(gen(1) / "dat")), "helloabcde");
    const Bytes ts = read_raw(gen(1) / "ts");
    ASSERT_EQ(ts.size(), 4u * 8);
    const auto stamps = f.timestamps();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(core::load_le<std::uint64_t>(ts.data() + i * 8), stamps[i]);
    EXPECT_EQ(stamps[1], stamps[3]);
  }
  auto f = open();
  EXPECT_EQ(f.next_seq(), 4u);
  EXPECT_EQ(texts(f.read_range(0, 10)), (std::vector<std::string>{"hello", "ab", "", "cde"}));
  EXPECT_EQ(*f.append(bytes_of("z")), 4u);
  EXPECT_EQ(f.skip_to(100).error(), RezazError::channel("skip_to not supported on persistent files in v1"));
}

TEST_F(Disk, InvalidManifestsAreIgnoredForTheHighestCompleteGeneration) {
  struct Case {
    const char* name;
    Bytes manifest;
  } cases[] = {
      {"bad checksum", manifest_bytes(1, 1, 0, false)},
      {"version 2", manifest_bytes(2, 1)},
      {"reserved byte", manifest_bytes(1, 1, 7)},
      {"generation 0", manifest_bytes(1, 0)},
      {"short", Bytes{'R', 'E', 'D', 'M'}},
  };
  for (const auto& c : cases) {
    fs::remove_all(chan);
    write_generation(1, {"old"});
    write_generation(3, {"new", "er"});
    write_raw(chan / "manifest", c.manifest);
    {
      auto f = open();
      EXPECT_EQ(f.live_generation(), 3u) << c.name;
      EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"new", "er"})) << c.name;
      EXPECT_EQ(f.timestamps(), (std::vector<std::uint64_t>{1000, 1001})) << c.name;
    }
    EXPECT_EQ(read_raw(chan / "manifest"), manifest_bytes(1, 3)) << c.name;
    EXPECT_EQ(generations(), (std::vector<fs::path>{"v0000000003"})) << c.name;
  }
}

TEST_F(Disk, IncompleteGenerationsAndLeftoversAreRemoved) {
  write_generation(2, {"two"});
  make_generation(3, /*with_ts=*/false);
  write_raw(chan / "manifest.tmp", bytes_of("junk"));
  fs::create_directories(chan / "v12");  // not a generation name: left alone
  auto f = open();
  EXPECT_EQ(f.live_generation(), 2u);
  EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"two"}));
  EXPECT_FALSE(fs::exists(gen(3)));
  EXPECT_FALSE(fs::exists(chan / "manifest.tmp"));
  EXPECT_TRUE(fs::exists(chan / "v12"));
}

TEST_F(Disk, OlderFlatLayoutIsMigratedIntoGenerationOne) {
  write_generation(9, {"x", "yz"});
  for (const char* n : {"idx", "dat", "ts"}) fs::rename(gen(9) / n, chan / n);
  fs::remove(gen(9));
  auto f = open();
  EXPECT_EQ(f.live_generation(), 1u);
  EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"x", "yz"}));
  EXPECT_FALSE(fs::exists(chan / "idx"));
  EXPECT_EQ(read_raw(chan / "manifest"), manifest_bytes(1, 1));
}

TEST_F(Disk, TornIndexRecordIsCut) {
  write_generation(1, {"a", "b", "c"});
  write_raw(chan / "manifest", manifest_bytes(1, 1));
  Bytes idx = read_raw(gen(1) / "idx");
  idx.resize(47);
  write_raw(gen(1) / "idx", idx);
  auto f = open();
  EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fs::file_size(gen(1) / "idx"), 40u);
  // dat held "abc": the payload of the lost record belongs to nobody and is cut.
  EXPECT_EQ(text_of(read_raw(gen(1) / "dat")), "ab");
  EXPECT_EQ(fs::file_size(gen(1) / "ts"), 16u);
  EXPECT_EQ(*f.append(bytes_of("d")), 2u);
}

TEST_F(Disk, RecordsWhosePayloadRunsPastDatAreDropped) {
  write_generation(1, {"aa", "bb", "cc"});
  write_raw(chan / "manifest", manifest_bytes(1, 1));
  write_raw(gen(1) / "dat", bytes_of("aab"));  // the last two payloads are torn
  auto f = open();
  EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"aa"}));
  EXPECT_EQ(fs::file_size(gen(1) / "idx"), 20u);
  EXPECT_EQ(text_of(read_raw(gen(1) / "dat")), "aa");
  EXPECT_EQ(f.next_seq(), 1u);
}

// The log of `items` written by appends, then closed: the files as the log itself writes them.
struct WrittenLog {
  std::map<std::string, Bytes> files;  // "idx", "dat", "ts"
};

void flip_bit(Bytes& b, std::size_t byte, int bit) { b.at(byte) ^= static_cast<std::uint8_t>(1u << bit); }

// A damaged log fails its open with an error naming the file and the record, and the open
// leaves every file as it found it (nothing cut, nothing renumbered). Records: seq 0..5 with
// payloads of 3, 5, 7, 9, 11 and 13 bytes at dat offsets 0, 3, 8, 15, 24 and 35.
TEST_F(Disk, DamageBeforeTheTailFailsTheOpenNamingTheRecord) {
  const std::vector<std::string> items = {"aaa", "bbbbb", "ccccccc", "ddddddddd", "eeeeeeeeeee", "fffffffffffff"};
  struct Case {
    const char* name;
    const char* file;
    std::size_t byte;
    int bit;
    std::vector<std::string> want;  // texts the error carries
  } cases[] = {
      // A seq flip gives a record a seq that was never assigned: the first record out of step
      // is named with its predecessor.
      {"seq of record 0, bit 0", "idx", 0, 0, {"record 1 of ", "(seq 1): seq 1 does not follow seq 1 of record 0"}},
      {"seq of record 0, bit 63", "idx", 7, 7, {"record 1 of ", "does not follow seq 9223372036854775808 of record 0"}},
      {"seq of record 2, bit 1", "idx", 40, 1, {"record 2 of ", "(seq 0): seq 0 does not follow seq 1 of record 1"}},
      {"seq of record 3, bit 40", "idx", 65, 0, {"record 3 of ", "seq 1099511627779 does not follow seq 2"}},
      {"seq of the last record, bit 5", "idx", 100, 5, {"record 5 of ", "seq 37 does not follow seq 4"}},
      {"offset of record 3", "idx", 68, 2, {"record 3 of ", "(seq 3): its payload starts at byte 11 of ", "ended at 15"}},
      {"offset of the last record", "idx", 108, 4, {"record 5 of ", "starts at byte 51 of "}},
      {"len of record 1", "idx", 32, 0, {"record 1 of ", "(seq 1): its payload (4 bytes at 3 in "}},
      {"len of record 1 past dat", "idx", 34, 4, {"record 1 of ", "runs past the end of "}},
      // The last payload is whole in dat: a length grown past it is damage, not a torn tail.
      {"len of the last record past dat", "idx", 112, 4,
       {"record 5 of ", "(29 bytes at 35) runs past the end of ", "the 13 bytes there pass its checksum"}},
      {"len of the last record, a high bit", "idx", 115, 6, {"record 5 of ", "runs past the end of "}},
      {"checksum of record 4", "idx", 96, 3, {"record 4 of ", "(seq 4): its payload (11 bytes at 24 in ", "fails its checksum"}},
      {"inline flag of record 2", "idx", 59, 7, {"record 2 of ", "its inline payload fails its checksum"}},
      {"dat, first byte", "dat", 0, 0, {"record 0 of ", "(seq 0): its payload (3 bytes at 0 in ", "fails its checksum"}},
      {"dat, inside record 3", "dat", 19, 6, {"record 3 of ", "(9 bytes at 15 in "}},
      {"dat, last byte", "dat", 47, 1, {"record 5 of ", "(13 bytes at 35 in "}},
  };
  for (const auto& c : cases) {
    fs::remove_all(chan);
    {
      auto f = open();
      for (const auto& item : items) ASSERT_TRUE(f.append(bytes_of(item)));
      ASSERT_TRUE(f.close());
    }
    const fs::path damaged = gen(1) / c.file;
    Bytes b = read_raw(damaged);
    flip_bit(b, c.byte, c.bit);
    write_raw(damaged, b);
    std::map<std::string, Bytes> before;
    for (const char* n : {"idx", "dat", "ts"}) before[n] = read_raw(gen(1) / n);

    auto r = RezazFile::open_persistent(dir.path(), "a/b", {.persistent = true});
    ASSERT_FALSE(r) << c.name;
    const std::string msg = r.error().message();
    EXPECT_EQ(r.error().kind, RezazErrorKind::Io) << c.name;
    EXPECT_TRUE(msg.starts_with("io: damaged log: ")) << c.name << ": " << msg;
    EXPECT_NE(msg.find((gen(1) / "idx").string()), std::string::npos) << c.name << ": " << msg;
    for (const auto& w : c.want) EXPECT_NE(msg.find(w), std::string::npos) << c.name << ": " << msg << "\nlacks: " << w;
    for (const char* n : {"idx", "dat", "ts"}) EXPECT_EQ(read_raw(gen(1) / n), before[n]) << c.name << " changed " << n;
    EXPECT_EQ(generations(), (std::vector<fs::path>{"v0000000001"})) << c.name;
  }
}

// The timestamps carry no checksum: a flipped bit there changes that one stamp and nothing
// else. Bits 28 to 30 of the flags are not read.
TEST_F(Disk, FlipsThatChangeNoEventOpenAsBefore) {
  struct Case {
    const char* file;
    std::size_t byte;
    int bit;
  } cases[] = {{"ts", 0, 3}, {"ts", 13, 7}, {"ts", 23, 0}, {"idx", 19, 4}, {"idx", 39, 6}};
  for (const auto& c : cases) {
    fs::remove_all(chan);
    write_generation(1, {"x", "yy", "zzz"});
    write_raw(chan / "manifest", manifest_bytes(1, 1));
    Bytes b = read_raw(gen(1) / c.file);
    flip_bit(b, c.byte, c.bit);
    write_raw(gen(1) / c.file, b);
    auto f = open();
    EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"x", "yy", "zzz"})) << c.file << c.byte;
    EXPECT_EQ(f.next_seq(), 3u);
    std::vector<std::uint64_t> want = {1000, 1001, 1002};
    if (std::string_view(c.file) == "ts") want[c.byte / 8] ^= std::uint64_t{1} << (8 * (c.byte % 8) + c.bit);
    EXPECT_EQ(f.timestamps(), want) << c.file << c.byte;
  }
}

// A generation the manifest names keeps its records: with its idx or dat gone the open fails
// and leaves the directory as it was, instead of starting an empty log at seq 0 (or falling
// back to an older generation) and handing out seqs that readers and write tokens have seen.
// Without its ts the events keep their seqs and take the open time.
TEST_F(Disk, FilesOfTheNamedGenerationThatAreGoneFailTheOpen) {
  struct Case {
    const char* name;
    std::function<void(Disk&)> remove;
    const char* missing;  // nullptr: the open succeeds
  } cases[] = {
      {"idx", [](Disk& d) { fs::remove(d.gen(2) / "idx"); }, "v0000000002/idx is missing, though the manifest names generation 2"},
      {"dat", [](Disk& d) { fs::remove(d.gen(2) / "dat"); }, "v0000000002/dat is missing, though the manifest names generation 2"},
      {"idx and dat", [](Disk& d) { fs::remove(d.gen(2) / "idx"); fs::remove(d.gen(2) / "dat"); }, "v0000000002/idx is missing"},
      {"directory", [](Disk& d) { fs::remove_all(d.gen(2)); }, "v0000000002/idx is missing"},
      {"ts", [](Disk& d) { fs::remove(d.gen(2) / "ts"); }, nullptr},
  };
  for (const auto& c : cases) {
    fs::remove_all(chan);
    write_generation(1, {"stale"});  // an older generation left behind must not be taken instead
    write_generation(2, {"p", "q"});
    write_raw(chan / "manifest", manifest_bytes(1, 2));
    c.remove(*this);
    const auto listing = generations();
    auto r = RezazFile::open_persistent(dir.path(), "a/b", {.persistent = true});
    if (c.missing == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(texts(r->read_range(0, 9)), (std::vector<std::string>{"p", "q"})) << c.name;
      EXPECT_EQ(r->next_seq(), 2u) << c.name;
      EXPECT_EQ(r->live_generation(), 2u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.missing), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("io: damaged log: " + chan.string())) << r.error().message();
    EXPECT_EQ(generations(), listing) << c.name;
    EXPECT_EQ(read_raw(chan / "manifest"), manifest_bytes(1, 2)) << c.name;
  }
}

// A tail that tears away every record leaves their stamps in ts: they are cut as well, so the
// next append's stamp lands beside its own record.
TEST_F(Disk, StampsOfATornAwayTailAreCutWithIt) {
  write_generation(1, {"aa", "bb"});
  write_raw(chan / "manifest", manifest_bytes(1, 1));
  write_raw(gen(1) / "dat", bytes_of("a"));
  std::vector<std::uint64_t> stamps;
  {
    auto f = open();
    EXPECT_EQ(f.len(), 0u);
    EXPECT_EQ(fs::file_size(gen(1) / "ts"), 0u);
    ASSERT_EQ(*f.append(bytes_of("new")), 0u);
    stamps = f.timestamps();
    ASSERT_TRUE(f.close());
  }
  auto f = open();
  EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"new"}));
  EXPECT_EQ(f.timestamps(), stamps);
}

TEST_F(Disk, MissingTimestampsAreReplacedByTheOpenTime) {
  write_generation(1, {"a", "b"});
  write_raw(chan / "manifest", manifest_bytes(1, 1));
  for (bool missing : {true, false}) {
    if (missing) {
      fs::remove(gen(1) / "ts");
    } else {
      write_raw(gen(1) / "ts", Bytes{7, 0, 0, 0, 0, 0, 0, 0});  // fewer timestamps than records
    }
    const auto before = core::unix_ns();
    auto f = open();
    EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"a", "b"})) << missing;
    ASSERT_EQ(f.timestamps().size(), 2u);
    // Stamps that were on disk are kept; the records without one get the open time.
    EXPECT_EQ(f.timestamps()[0] >= before, missing);
    if (!missing) { EXPECT_EQ(f.timestamps()[0], 7u); }
    EXPECT_GE(f.timestamps()[1], before);
    // The ts file is realigned with the index, so later appends keep their own stamps.
    EXPECT_EQ(fs::file_size(gen(1) / "ts"), 16u);
    ASSERT_TRUE(f.append(bytes_of("c")));
    const auto stamps = f.timestamps();
    ASSERT_TRUE(f.close());
    auto reopened = open();
    EXPECT_EQ(reopened.timestamps(), stamps);
    ASSERT_TRUE(reopened.close());
    write_generation(1, {"a", "b"});
  }
}

// The stamps an open adds for records without one go after the stamps on disk; when they cannot
// be written (here the file-size limit; a full disk alike) the open fails naming ts, where the
// whole file was rewritten, left short, and every later append's stamp landed against an older
// record.
TEST_F(Disk, StampsAnOpenCannotAddFailItAndKeepThoseOnDisk) {
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back(std::string(1, static_cast<char>('a' + i)));
  write_generation(1, items);
  write_raw(chan / "manifest", manifest_bytes(1, 1));
  Bytes ts = read_raw(gen(1) / "ts");
  ts.resize(12);  // a stamp and a half
  write_raw(gen(1) / "ts", ts);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 40;  // room for five stamps of the ten
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto refused = RezazFile::open_persistent(dir.path(), "a/b", {.persistent = true});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find((gen(1) / "ts").string()), std::string::npos) << refused.error().message();
  EXPECT_EQ(fs::file_size(gen(1) / "ts"), 8u);  // the whole stamp kept, the partial one cut

  std::vector<std::uint64_t> stamps;
  {
    auto f = open();
    ASSERT_EQ(*f.append(bytes_of("new")), 10u);
    stamps = f.timestamps();
    ASSERT_EQ(stamps.size(), 11u);
    EXPECT_EQ(stamps[0], 1000u);
    ASSERT_TRUE(f.close());
  }
  auto f = open();
  EXPECT_EQ(f.timestamps(), stamps);
}

// The age limit drops the log's old head and nothing younger: a stamp that reads old among
// young ones (zeros a crash left in ts, a flipped bit) took every record before it.
TEST_F(Disk, ADamagedStampDropsNoYoungerRecords) {
  constexpr std::uint64_t kMinute = 60'000'000'000ull;
  const std::uint64_t now = core::unix_ns();
  struct Case {
    const char* name;
    std::vector<std::uint64_t> stamps;  // of ten records; 0 writes zeros
    std::size_t kept;                   // of the ten, after an append and a sweep
  };
  std::vector<std::uint64_t> recent, old_then_recent;
  for (std::uint64_t i = 0; i < 10; ++i) {
    recent.push_back(now - (10 - i) * kMinute);
    old_then_recent.push_back(now - (i < 5 ? 120 : 10 - i) * kMinute);
  }
  auto with = [](std::vector<std::uint64_t> v, std::size_t i, std::uint64_t t) {
    v[i] = t;
    return v;
  };
  const Case cases[] = {
      {"every stamp recent", recent, 10},
      {"the last stamp zeros", with(recent, 9, 0), 10},
      {"a stamp in the middle zeros", with(recent, 4, 0), 10},
      {"a high bit of a stamp cleared", with(recent, 7, recent[7] & ~(std::uint64_t{1} << 60)), 10},
      {"a high bit of a stamp set", with(recent, 7, recent[7] | (std::uint64_t{1} << 62)), 10},
      {"an old head", old_then_recent, 5},
      {"an old head with a stamp past now in it", with(old_then_recent, 2, now | (std::uint64_t{1} << 62)), 5},
  };
  for (const auto& c : cases) {
    std::vector<std::string> items;
    for (int i = 0; i < 10; ++i) items.push_back("payload-" + std::to_string(i));
    write_generation(1, items);
    write_raw(chan / "manifest", manifest_bytes(1, 1));
    Bytes ts(80);
    for (std::size_t i = 0; i < 10; ++i) core::store_le(ts.data() + i * 8, c.stamps[i]);
    write_raw(gen(1) / "ts", ts);
    {
      auto f = open({.retention_max_age_ns = 60 * kMinute});
      ASSERT_EQ(f.len(), 10u) << c.name;
      ASSERT_TRUE(f.append(bytes_of("new"))) << c.name;
      f.sweep_retention();
      std::vector<std::string> want(items.end() - static_cast<std::ptrdiff_t>(c.kept), items.end());
      want.push_back("new");
      EXPECT_EQ(texts(f.read_range(0, 99)), want) << c.name;
      ASSERT_TRUE(f.close());
    }
    fs::remove_all(chan);
  }
}

TEST_F(Disk, RetentionCompactsIntoTheNextGeneration) {
  {
    auto f = open({.retention_max_events = 2});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.append(bytes_of(std::string(10, static_cast<char>('a' + i)))));
    f.sweep_retention();
    EXPECT_EQ(f.live_generation(), 2u);
    EXPECT_EQ(seqs(f.read_range(0, 9)), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(generations(), (std::vector<fs::path>{"v0000000002"}));
    EXPECT_EQ(read_raw(chan / "manifest"), manifest_bytes(1, 2));
    EXPECT_EQ(text_of(read_raw(gen(2) / "dat")), std::string(10, 'd') + std::string(10, 'e'));
    const Bytes idx = read_raw(gen(2) / "idx");
    ASSERT_EQ(idx.size(), 40u);
    EXPECT_EQ(core::load_le<std::uint64_t>(idx.data()), 3u);
    EXPECT_EQ(core::load_le<std::uint32_t>(idx.data() + 8), 0u);
    EXPECT_EQ(core::load_le<std::uint32_t>(idx.data() + 28), 10u);
    EXPECT_EQ(fs::file_size(gen(2) / "ts"), 16u);
    // Appends after the compaction land in the new generation with rebased offsets.
    EXPECT_EQ(*f.append(bytes_of("tail")), 5u);
    EXPECT_EQ(texts(f.read_range(3, 9)), (std::vector<std::string>{std::string(10, 'd'), std::string(10, 'e'), "tail"}));
  }
  auto f = open({.retention_max_events = 0});
  EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{std::string(10, 'd'), std::string(10, 'e'), "tail"}));
  // Sweeping everything away leaves an empty generation, which reopens at seq 0.
  f.sweep_retention();
  EXPECT_EQ(f.len(), 0u);
  EXPECT_EQ(f.live_generation(), 3u);
  ASSERT_TRUE(f.close());
  auto again = open();
  EXPECT_EQ(again.next_seq(), 0u);
}

TEST_F(Disk, CompactionFromGenerationFourRebasesByTheNewBase) {
  // Generation 4 holding 100 payloads of 20 bytes; keeping seqs 50.. gives base 1000.
  std::vector<std::string> items;
  for (int i = 0; i < 100; ++i) items.push_back(std::string(20, static_cast<char>('A' + i % 26)));
  write_generation(4, items);
  write_raw(chan / "manifest", manifest_bytes(1, 4));
  const Bytes old_dat = read_raw(gen(4) / "dat");
  auto f = open({.retention_max_events = 50});
  f.sweep_retention();
  EXPECT_EQ(generations(), (std::vector<fs::path>{"v0000000005"}));
  EXPECT_EQ(read_raw(chan / "manifest"), manifest_bytes(1, 5));
  const Bytes dat = read_raw(gen(5) / "dat");
  ASSERT_EQ(dat.size(), old_dat.size() - 1000);
  EXPECT_EQ(dat[0], old_dat[1000]);
  const Bytes idx = read_raw(gen(5) / "idx");
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(core::load_le<std::uint32_t>(idx.data() + i * 20 + 8), 20 * (50 + i) - 1000);
  }
}

TEST_F(Disk, CompactionRefusesAPoisonedSegmentAndMismatchedTimestamps) {
  auto opened = DiskSegment::open(dir.path(), "a/b", 0, 0);
  ASSERT_TRUE(opened);
  auto& seg = *opened->segment;
  seg.poison_for_test();
  auto r = seg.compact_to({}, {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io: rezaz segment is poisoned; refusing compact_to");
  EXPECT_EQ(seg.live_gen(), 1u);
  auto healthy = DiskSegment::open(dir.path(), "a/c", 0, 0);
  ASSERT_TRUE(healthy);
  std::vector<RezazEntry> one(1);
  EXPECT_EQ(healthy->segment->compact_to(one, {}, 0).error().message(),
            "io: compact_to: index/timestamp length mismatch (1 vs 0)");
}

TEST_F(Disk, FailedWritesAreRolledBackOnDiskAndInMemory) {
  // The file-size limit makes writes past it fail with EFBIG, after a partial write.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  auto f = open();
  ASSERT_TRUE(f.append(bytes_of("ok")));
  struct rlimit lim = old;
  lim.rlim_cur = 50;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // dat would grow to 102 bytes: refused.
  auto big = f.append(Bytes(100, 'x'));
  // Empty payloads grow only idx (20 a record) and ts: the third one crosses 50 in idx.
  std::vector<RezazResult<std::uint64_t>> empties;
  for (int i = 0; i < 3; ++i) empties.push_back(f.append({}));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, RezazErrorKind::Io);
  EXPECT_TRUE(empties[0]);
  ASSERT_FALSE(empties[1]);  // idx at 40 bytes, the record would end at 60
  EXPECT_TRUE(holds(gen(1) / "dat", 2));
  EXPECT_TRUE(holds(gen(1) / "idx", 40));
  EXPECT_TRUE(holds(gen(1) / "ts", 16));
  EXPECT_EQ(f.next_seq(), 2u);
  EXPECT_EQ(*f.append(bytes_of("after")), 2u);
  ASSERT_TRUE(f.close());
  auto again = open();
  EXPECT_EQ(texts(again.read_range(0, 9)), (std::vector<std::string>{"ok", "", "after"}));
}

// Starts `threads` threads that each run `body(t)`, with every thread's first append held in
// the queue until all of them are there, so that they are written together at least once.
// `before_release` runs once they are all queued.
std::vector<std::thread> start_queued(const RezazFile& f, int threads, const std::function<void(int)>& body,
                                      const std::function<void()>& before_release = {}) {
  detail::FileTestAccess::hold_appends(f);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
  while (detail::FileTestAccess::queued_appends(f) < static_cast<std::size_t>(threads)) std::this_thread::yield();
  if (before_release) before_release();
  detail::FileTestAccess::release_appends(f);
  return pool;
}

// Appends from many threads at once are written together, and each still lands as it would
// alone: every seq once, each thread's in the order it appended, payloads back to back on disk
// in seq order (the reopen checks every record), tails served in seq order, and batches from
// another thread placed whole between them.
TEST_F(Disk, ConcurrentAppendsLandAsTheyWouldAlone) {
  constexpr int kThreads = 8, kEach = 200;
  auto f = open({.tail_buffer_size = 4096});
  auto tail = f.tail(0);
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  auto pool = start_queued(f, kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      // Sizes vary, empty ones included, so that offsets inside a group are tested.
      auto seq = f.append(bytes_of(std::string(static_cast<std::size_t>(i % 5), 'a' + t) + std::to_string(i)));
      ASSERT_TRUE(seq);
      got[t].push_back(*seq);
    }
  });
  std::vector<std::uint64_t> batch_firsts;
  for (int i = 0; i < 20; ++i) {
    auto first = f.append_batch(payloads({"batch" + std::to_string(i), "b"}));
    ASSERT_TRUE(first && *first);
    batch_firsts.push_back(**first);
  }
  for (auto& th : pool) th.join();

  const std::uint64_t total = kThreads * kEach + 40;
  ASSERT_EQ(f.next_seq(), total);
  std::map<std::uint64_t, std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      if (i > 0) {
        EXPECT_LT(got[t][i - 1], got[t][i]) << "thread " << t;
      }
      expected[got[t][i]] = std::string(static_cast<std::size_t>(i % 5), 'a' + t) + std::to_string(i);
    }
  }
  for (int i = 0; i < 20; ++i) {
    expected[batch_firsts[i]] = "batch" + std::to_string(i);
    expected[batch_firsts[i] + 1] = "b";
  }
  ASSERT_EQ(expected.size(), total);
  std::vector<std::string> want;
  for (auto& [seq, text] : expected) want.push_back(text);
  EXPECT_EQ(texts(f.read_range(0, total)), want);
  std::vector<std::string> tailed;
  for (std::uint64_t i = 0; i < total; ++i) {
    auto item = tail.try_recv();
    ASSERT_TRUE(item && *item) << "event " << i;
    EXPECT_EQ((**item).seq(), i);
    tailed.push_back(text_of((**item).bytes()));
  }
  EXPECT_EQ(tailed, want);
  ASSERT_TRUE(f.close());

  std::string dat;
  for (const auto& w : want) dat += w;
  EXPECT_EQ(text_of(read_raw(gen(1) / "dat")), dat);
  EXPECT_EQ(fs::file_size(gen(1) / "idx"), total * 20);
  EXPECT_EQ(fs::file_size(gen(1) / "ts"), total * 8);
  auto again = open();
  EXPECT_EQ(texts(again.read_range(0, total)), want);
}

// Appends still queued when the file closes are refused rather than written after close has
// flushed the files and given up the directory's hold: the log reopens with what came before.
TEST_F(Disk, AppendsQueuedAcrossCloseAreRefused) {
  auto f = open();
  ASSERT_TRUE(f.append(bytes_of("before")));
  std::vector<RezazResult<std::uint64_t>> results(4, 0);
  auto pool = start_queued(
      f, 4, [&](int t) { results[t] = f.append(bytes_of("late")); }, [&] { ASSERT_TRUE(f.close()); });
  for (auto& th : pool) th.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RezazErrorKind::Closed);
  }
  EXPECT_EQ(fs::file_size(gen(1) / "dat"), 6u);
  auto again = open();
  EXPECT_EQ(texts(again.read_range(0, 9)), std::vector<std::string>{"before"});
}

// A log let go on one thread (as a model's fold task lets go of its log once it ends, after the
// model's close) is opened at once on another: the opener waits for the directory's lock to be
// given up, rather than finding it taken "in another process" while the last holder is still
// closing its descriptor. The pause holds that moment open.
TEST_F(Disk, ALogLetGoOnOneThreadOpensAtOnceOnAnother) {
  std::optional<RezazFile> f = open();
  ASSERT_TRUE(f->append(bytes_of("kept")));
  const auto pauses = detail::hold_release_pauses_for_test();
  detail::set_hold_release_pause_for_test(20000);
  std::thread letting_go([&] { f.reset(); });
  while (detail::hold_release_pauses_for_test() == pauses) std::this_thread::yield();
  auto again = RezazFile::open_persistent(dir.path(), "a/b", RezazFileConfig{.persistent = true});
  detail::set_hold_release_pause_for_test(0);
  letting_go.join();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(texts(again->read_range(0, 9)), std::vector<std::string>{"kept"});
}

// A combined write that fails fails every append it carried with the error a lone append
// gets, and leaves files, seqs and memory as they were: whether the payloads' write fails
// part way or the index records' write does after the payloads were written.
TEST_F(Disk, AFailedCombinedWriteFailsEveryAppendItCarried) {
  struct Case {
    const char* name;
    std::size_t payload;
    rlim_t limit;  // dat, idx and ts hold 2, 20 and 8 bytes; a lone append of all 8 payloads fails too
    const char* file;
  } cases[] = {
      {"payloads cut short", 10, 50, "dat"},
      {"index records after the payloads", 1, 39, "idx"},
  };
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    fs::remove_all(chan);
    auto f = open();
    ASSERT_TRUE(f.append(bytes_of("ok")));
    std::vector<RezazResult<std::uint64_t>> results(8, 0);
    struct rlimit lim = old;
    lim.rlim_cur = c.limit;
    auto pool = start_queued(
        f, 8, [&](int t) { results[t] = f.append(Bytes(c.payload, 'x')); },
        [&] { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0); });
    for (auto& th : pool) th.join();
    auto alone = f.append(Bytes(8 * c.payload, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);

    ASSERT_FALSE(alone) << c.name;
    EXPECT_EQ(alone.error().kind, RezazErrorKind::Io) << c.name;
    EXPECT_NE(alone.error().message().find((gen(1) / c.file).string()), std::string::npos) << alone.error().message();
    for (const auto& r : results) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), alone.error()) << c.name;
    }
    EXPECT_TRUE(holds(gen(1) / "dat", 2)) << c.name;
    EXPECT_TRUE(holds(gen(1) / "idx", 20)) << c.name;
    EXPECT_TRUE(holds(gen(1) / "ts", 8)) << c.name;
    EXPECT_EQ(f.next_seq(), 1u) << c.name;
    EXPECT_EQ(f.len(), 1u) << c.name;
    EXPECT_EQ(*f.append(bytes_of("after")), 1u) << c.name;
    ASSERT_TRUE(f.close());
    auto again = open();
    EXPECT_EQ(texts(again.read_range(0, 9)), (std::vector<std::string>{"ok", "after"})) << c.name;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
}

TEST_F(Disk, FlushPoliciesStartAndStopTheirTask) {
  const FsyncPolicy policies[] = {FsyncPolicy::every_n(0), FsyncPolicy::every_n(3),
                                  FsyncPolicy::every(std::chrono::milliseconds(1)),
                                  FsyncPolicy::every(std::chrono::milliseconds(0)),
                                  FsyncPolicy::interval_or_bytes(64, std::chrono::milliseconds(0)),
                                  FsyncPolicy::interval_or_bytes(64, std::chrono::milliseconds(2))};
  for (const auto& p : policies) {
    fs::remove_all(chan);
    auto f = open({.fsync_policy = p});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.append(Bytes(10, 'q')));
    EXPECT_TRUE(f.sync());
    EXPECT_TRUE(f.close());
  }
  // Outside the runtime, a policy that needs a task cannot start it.
  rt::Runtime other = make_runtime();
  std::thread t([&] {
    auto r = RezazFile::open_persistent(dir.path(), "c", {.fsync_policy = FsyncPolicy::every_n(1), .persistent = true});
    EXPECT_FALSE(r);
    auto plain = RezazFile::open_persistent(dir.path(), "d", {.persistent = true});
    EXPECT_TRUE(plain);
  });
  t.join();
}

// Each file's own result comes back, round after round, also for more files than threads; a
// pipe cannot be flushed (EINVAL).
TEST(GroupFlushRounds, EachFileReportsItsOwnFlush) {
  TempDir dir;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  std::vector<int> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(::open((dir.path() / std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_APPEND, 0600));
    ASSERT_GE(files.back(), 0);
  }
  detail::GroupFlush flush(3);
  for (int round = 0; round < 40; ++round) {
    std::vector<int> fds = files;
    const std::size_t bad = static_cast<std::size_t>(round) % 4;  // 3: a fourth descriptor, flushed after
    if (bad < 3) {
      fds[bad] = pipefd[0];
    } else {
      fds.push_back(pipefd[1]);
    }
    for (int fd : files) ASSERT_EQ(::write(fd, "x", 1), 1);
    std::vector<int> errors(fds.size(), -1);
    flush.run(fds, errors);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      EXPECT_EQ(errors[i], i == bad ? EINVAL : 0) << "round " << round << " file " << i;
    }
  }
  for (int fd : files) ::close(fd);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

}  // namespace
}  // namespace vyx::rezaz
