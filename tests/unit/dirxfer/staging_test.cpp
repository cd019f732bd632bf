// Staging directories beside a destination and the swap that installs a finished tree, on
// real directories.

#include <sys/stat.h>

#include <fstream>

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
  return out;
}

TEST(Staging, SuffixesDifferAndNamesSitBesideTheDestination) {
  EXPECT_NE(unique_suffix(), unique_suffix());
  EXPECT_EQ(suffix_text(0xAB), "00000000000000ab");

  test::TempDir tmp;
  auto staging = alloc_temp_dir(tmp.path() / "new" / "deeper", "dest");
  ASSERT_TRUE(staging) << staging.error().message();
  EXPECT_EQ(staging->parent_path(), tmp.path() / "new" / "deeper");
  const auto name = staging->filename().string();
  ASSERT_EQ(name.size(), std::string(".dest.fetch_").size() + 16);
  EXPECT_TRUE(name.starts_with(".dest.fetch_")) << name;
  struct stat st;
  ASSERT_EQ(::stat(staging->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0700, 0u);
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
  fs::path staging;
  void SetUp() override {
    auto s = alloc_temp_dir(tmp.path(), "dest");
    ASSERT_TRUE(s);
    staging = *s;
    write_bytes(staging / "new.txt", "new");
  }
};

TEST_F(Install, IntoAnAbsentDestination) {
  ASSERT_TRUE(install_tree(staging, dest));
  EXPECT_EQ(read_bytes(dest / "new.txt"), "new");
  EXPECT_TRUE(others(tmp.path(), "dest").empty());
}

TEST_F(Install, OverAnExistingDirectoryLeavesNoBackupOrStaging) {
  fs::create_directory(dest);
  write_bytes(dest / "old.txt", "old");
  ASSERT_TRUE(install_tree(staging, dest));
  EXPECT_EQ(read_bytes(dest / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(dest / "old.txt"));
  EXPECT_TRUE(others(tmp.path(), "dest").empty());
}

TEST_F(Install, OverALinkToADirectoryReplacesTheLinkOnly) {
  const auto target = tmp.path() / "elsewhere";
  fs::create_directory(target);
  write_bytes(target / "keep.txt", "keep");
  fs::create_directory_symlink(target, dest);
  ASSERT_TRUE(install_tree(staging, dest));
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ(read_bytes(dest / "new.txt"), "new");
  EXPECT_EQ(read_bytes(target / "keep.txt"), "keep");
  EXPECT_EQ(others(tmp.path(), "dest"), std::vector<std::string>{"elsewhere"});
}

TEST_F(Install, OntoADanglingLinkFailsAndRemovesTheStaging) {
  fs::create_symlink(tmp.path() / "nowhere", dest);
  auto r = install_tree(staging, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DirErrorKind::Io);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::is_symlink(dest));
}

TEST_F(Install, AWrongKindOfDestinationFailsUntouched) {
  // A destination below a regular file: its lookup fails, so it counts as absent, and the
  // rename into it is refused.
  write_bytes(tmp.path() / "file", "f");
  auto r = install_tree(staging, tmp.path() / "file" / "dest");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DirErrorKind::Io);
  EXPECT_EQ(read_bytes(tmp.path() / "file"), "f");
}

}  // namespace
}  // namespace vyx::dirxfer
