// Staging directories beside a destination and the swap that installs a finished tree, on
// real directories.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "storage/dirxfer/staging.h"
#include "support/temp_dir.h"
#include "unit/dirxfer/dirxfer_support.h"

namespace vyx::dirxfer {
namespace {

namespace fs = std::filesystem;
using test_files::read_bytes;
using test_files::write_bytes;

// Names in `dir` other than `keep`.
std::vector<std::string> others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Staging, SuffixesDifferAndNamesSitBesideTheDestination) {
  EXPECT_NE(unique_suffix(), unique_suffix());
  EXPECT_EQ(suffix_text(0xAB), "00000000000000ab");

  test::TempDir tmp;
  auto staging = alloc_temp_dir(*split_destination(tmp.path() / "new" / "deeper" / "dest"));
  ASSERT_TRUE(staging) << staging.error().message();
  EXPECT_EQ(staging->dir().parent_path(), tmp.path() / "new" / "deeper");
  const auto name = staging->dir().filename().string();
  ASSERT_EQ(name.size(), std::string(".dest.fetch_").size() + 16);
  EXPECT_TRUE(name.starts_with(".dest.fetch_")) << name;
  struct stat st;
  for (const auto& dir : {staging->dir(), staging->tree()}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0700, 0u);
  }
  EXPECT_EQ(read_bytes(staging->dir() / "lock"), "dest");
}

TEST(Staging, DestinationsNeedAPlainFinalName) {
  struct Case {
    const char* dest;
    const char* parent;  // nullptr: refused
    const char* name;
  };
  const Case cases[] = {
      {"x", ".", "x"},       {"a/b/", "a", "b"}, {"/x", "/", "x"}, {"a//b", "a", "b"},
      {"/", nullptr, ""},    {".", nullptr, ""}, {"a/..", nullptr, ""}, {"", nullptr, ""},
      {"a/.", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto s = split_destination(c.dest);
    if (!c.parent) {
      ASSERT_FALSE(s) << c.dest;
      EXPECT_EQ(s.error(), DirError::unsafe_path(c.dest)) << c.dest;
      continue;
    }
    ASSERT_TRUE(s) << c.dest;
    EXPECT_EQ(s->parent, fs::path(c.parent)) << c.dest;
    EXPECT_EQ(s->name, c.name) << c.dest;
  }
}

class Install : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  std::optional<Staging> staging;
  void SetUp() override {
    auto s = alloc_temp_dir(*split_destination(dest));
    ASSERT_TRUE(s);
    staging.emplace(std::move(*s));
    write_bytes(staging->tree() / "new.txt", "new");
  }
};

TEST_F(Install, IntoAnAbsentDestination) {
  ASSERT_TRUE(install_tree(*staging, dest));
  EXPECT_EQ(read_bytes(dest / "new.txt"), "new");
  EXPECT_TRUE(others(tmp.path(), "dest").empty());
}

TEST_F(Install, OverAnExistingDirectoryLeavesNoBackupOrStaging) {
  fs::create_directory(dest);
  write_bytes(dest / "old.txt", "old");
  ASSERT_TRUE(install_tree(*staging, dest));
  EXPECT_EQ(read_bytes(dest / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(dest / "old.txt"));
  EXPECT_TRUE(others(tmp.path(), "dest").empty());
}

TEST_F(Install, OverALinkToADirectoryReplacesTheLinkOnly) {
  const auto target = tmp.path() / "elsewhere";
  fs::create_directory(target);
  write_bytes(target / "keep.txt", "keep");
  fs::create_directory_symlink(target, dest);
  ASSERT_TRUE(install_tree(*staging, dest));
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ(read_bytes(dest / "new.txt"), "new");
  EXPECT_EQ(read_bytes(target / "keep.txt"), "keep");
  EXPECT_EQ(others(tmp.path(), "dest"), std::vector<std::string>{"elsewhere"});
}

TEST_F(Install, OntoADanglingLinkFailsAndRemovesTheStaging) {
  fs::create_symlink(tmp.path() / "nowhere", dest);
  auto r = install_tree(*staging, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DirErrorKind::Io);
  EXPECT_FALSE(fs::exists(staging->dir()));
  EXPECT_TRUE(fs::is_symlink(dest));
}

TEST_F(Install, AWrongKindOfDestinationFailsUntouched) {
  // A destination below a regular file: its lookup fails, so it counts as absent, and the
  // rename into it is refused.
  write_bytes(tmp.path() / "file", "f");
  auto r = install_tree(*staging, tmp.path() / "file" / "dest");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DirErrorKind::Io);
  EXPECT_EQ(read_bytes(tmp.path() / "file"), "f");
}

// What killed fetches leave beside a destination, made by hand as they leave it, and what a
// later fetch's sweep does with each.
class Sweep : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  fs::path outside = tmp.path() / "outside";  // never to be touched
  void SetUp() override {
    fs::create_directories(outside / "tree");
    write_bytes(outside / "lock", "dest");
    write_bytes(outside / "tree" / "precious", "keep");
  }
  // A staging directory as this build makes it, its lock file naming `leaf` and unlocked.
  fs::path dead(const std::string& name, const std::string& leaf = "dest") {
    const auto dir = tmp.path() / name;
    fs::create_directories(dir / "tree" / "sub");
    write_bytes(dir / "lock", leaf);
    write_bytes(dir / "tree" / "sub" / "f", "partial");
    return dir;
  }
  SweepReport sweep() { return sweep_leftovers(*split_destination(dest)); }
  void expect_outside_whole() {
    EXPECT_EQ(read_bytes(outside / "tree" / "precious"), "keep");
    EXPECT_EQ(read_bytes(outside / "lock"), "dest");
  }
};

constexpr const char* kSuffix = "0123456789abcdef";
std::string staging_name(const std::string& leaf = "dest") { return "." + leaf + ".fetch_" + kSuffix; }

TEST_F(Sweep, ADeadFetchsStagingGoesWithWhateverItHolds) {
  const auto dir = dead(staging_name());
  // Past the descriptors the removal keeps open, and a link to outside inside it.
  fs::path deep = dir / "tree";
  for (int i = 0; i < 80; ++i) deep /= "d";
  fs::create_directories(deep);
  write_bytes(deep / "bottom", "x");
  fs::create_directory_symlink(outside, dir / "tree" / "sub" / "out");
  fs::create_directory(dest);
  write_bytes(dest / "mine", "mine");
  const auto r = sweep();
  EXPECT_EQ(r.removed, 1u);
  EXPECT_FALSE(r.restored);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(read_bytes(dest / "mine"), "mine");
  expect_outside_whole();
}

TEST_F(Sweep, AnOldTreeMovedAsideGoesBackToAnAbsentDestination) {
  const auto dir = dead(staging_name());
  fs::create_directory(dir / "old");
  write_bytes(dir / "old" / "was", "old");
  const auto r = sweep();
  EXPECT_TRUE(r.restored);
  EXPECT_EQ(read_bytes(dest / "was"), "old");
  EXPECT_FALSE(fs::exists(dir));

  // Beside something else at the destination's name it stays.
  const auto kept = dead(staging_name());
  fs::create_directory(kept / "old");
  write_bytes(kept / "old" / "was", "older");
  fs::rename(dest, tmp.path() / "moved");
  write_bytes(dest, "a file");
  EXPECT_EQ(sweep().removed, 0u);
  EXPECT_EQ(read_bytes(kept / "old" / "was"), "older");
  fs::remove(dest);
  fs::rename(tmp.path() / "moved", dest);
  fs::remove_all(kept);

  // Beside a destination that is there (killed after the second rename) it is garbage.
  const auto again = dead(staging_name());
  fs::create_directory(again / "old");
  write_bytes(again / "old" / "was", "older");
  EXPECT_FALSE(sweep().restored);
  EXPECT_EQ(read_bytes(dest / "was"), "old");
  EXPECT_FALSE(fs::exists(again));
}

TEST_F(Sweep, AnOldTreeIsOnlyPutBackByTheDestinationItCameFrom) {
  // Two destinations whose names share their first 223 bytes share staging names.
  const std::string common(223, 'n');
  dest = tmp.path() / (common + "-one");
  const auto dir = dead(staging_name(common), common + "-two");
  fs::create_directory(dir / "old");
  write_bytes(dir / "old" / "was", "two's");
  EXPECT_EQ(sweep().removed, 0u);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(read_bytes(dir / "old" / "was"), "two's");
  // Without an old tree it is garbage whichever destination it was for.
  fs::remove_all(dir / "old");
  EXPECT_EQ(sweep().removed, 1u);
}

TEST_F(Sweep, ALiveFetchsStagingStays) {
  auto live = alloc_temp_dir(*split_destination(dest));
  ASSERT_TRUE(live);
  write_bytes(live->tree() / "arriving", "x");
  EXPECT_EQ(sweep().removed, 0u);
  EXPECT_EQ(read_bytes(live->tree() / "arriving"), "x");
  // Its own install still goes through, and leaves nothing beside the destination.
  ASSERT_TRUE(install_tree(*live, dest));
  EXPECT_EQ(read_bytes(dest / "arriving"), "x");
  EXPECT_TRUE(others(tmp.path(), "dest") == std::vector<std::string>{"outside"});
}

TEST_F(Sweep, WhatItLeavesAlone) {
  const auto at = [&](const std::string& name) { return tmp.path() / name; };
  const auto stamp_back = [&](const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(11));
  };
  // Links and files at staging and backup names, never followed.
  fs::create_directory_symlink(outside, at(staging_name()));
  fs::create_directory_symlink(outside, at(".dest.replaced_" + std::string(kSuffix)));
  write_bytes(at(".dest.fetch_00000000000000ff"), "a file");
  // Names that are not quite a staging name.
  const std::vector<std::string> near = {".dest.fetch_0123", ".dest.fetch_0123456789ABCDEF",
                                         ".dest.fetch_0123456789abcdef0", ".dest.fetch_0123456789abcdeg",
                                         ".destx.fetch_0123456789abcdef", "dest.fetch_0123456789abcdef",
                                         ".dest.replaced_0123", ".dest.fetched_0123456789abcdef"};
  for (const auto& n : near) dead(n);
  // A staging directory whose lock file is a link, and an older build's (no lock file, holding
  // a tree) however old.
  const auto linked = dead(".dest.fetch_1111111111111111");
  fs::remove(linked / "lock");
  fs::create_symlink(outside / "lock", linked / "lock");
  const auto older = tmp.path() / ".dest.fetch_2222222222222222";
  fs::create_directories(older / "sub");
  write_bytes(older / "sub" / "f", "older build's");
  stamp_back(older);
  // An empty one without a lock file, made just now (a fetch of an older build starting).
  fs::create_directory(at(".dest.fetch_3333333333333333"));
  // A dead one of another user's (when this test may give it one).
  const auto theirs = dead(".dest.fetch_5555555555555555");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  } else {
    fs::remove_all(theirs);
  }
  // A backup of an older build while the destination is absent.
  fs::create_directory(at(".dest.replaced_4444444444444444"));
  write_bytes(at(".dest.replaced_4444444444444444") / "was", "old");

  const auto before = others(tmp.path(), "");
  EXPECT_EQ(sweep().removed, 0u);
  EXPECT_EQ(others(tmp.path(), ""), before);
  expect_outside_whole();
  EXPECT_EQ(read_bytes(older / "sub" / "f"), "older build's");
  EXPECT_FALSE(fs::exists(dest));

  // Once the destination is a directory the older build's backup goes, and an empty staging
  // directory without a lock goes once it is old.
  fs::create_directory(dest);
  stamp_back(at(".dest.fetch_3333333333333333"));
  EXPECT_EQ(sweep().removed, 2u);
  EXPECT_FALSE(fs::exists(at(".dest.replaced_4444444444444444")));
  EXPECT_FALSE(fs::exists(at(".dest.fetch_3333333333333333")));
  EXPECT_TRUE(fs::exists(older / "sub" / "f"));
  expect_outside_whole();
}

}  // namespace
}  // namespace vyx::dirxfer
