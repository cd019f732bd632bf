// Other processes at work on the same files: a child that swaps a file for a link while the
// tree is stored, and a child installing trees that is killed with SIGKILL at a random moment.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "storage/dirxfer/staging.h"
#include "storage/dirxfer/store.h"
#include "storage/meshblob/mesh_blob_adapter.h"
#include "support/temp_dir.h"
#include "unit/dirxfer/dirxfer_support.h"

namespace vyx::dirxfer {
namespace {

namespace fs = std::filesystem;
using test_files::read_bytes;
using test_files::write_bytes;

constexpr const char* kChildEnv = "VYX_DIRXFER_CHILD";
constexpr int kTreeFiles = 3;


// Starts this program again as `child_test` with `arg` in the environment.
pid_t spawn_child(const char* child_test, const std::string& arg) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildEnv, arg.c_str(), 1);
    const std::string filter = std::string("--gtest_filter=") + child_test;
    ::execl("/proc/self/exe", "unit_storage_dirxfer", filter.c_str(), nullptr);
    std::_Exit(127);
  }
  return pid;
}
void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
}

// Child: `<dir>` holds "f" inside the stored root; swaps it for a link to a secret outside the
// root and back, without pause.
TEST(DirxferChild, SwapsAFileForALink) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of the swap test";
  const fs::path dir = env;
  for (;;) {
    ::unlink((dir / "link").c_str());
    if (::symlink((dir / "secret").c_str(), (dir / "link").c_str()) != 0) std::_Exit(2);
    if (::rename((dir / "link").c_str(), (dir / "root" / "f").c_str()) != 0) std::_Exit(3);
    write_bytes(dir / "plain", "inside");
    if (::rename((dir / "plain").c_str(), (dir / "root" / "f").c_str()) != 0) std::_Exit(4);
  }
}

TEST(DirxferRaces, AFileSwappedForALinkNeverShipsWhatTheLinkNames) {
  test::TempDir tmp;
  fs::create_directory(tmp.path() / "root");
  write_bytes(tmp.path() / "secret", "SECRET");
  write_bytes(tmp.path() / "root" / "f", "inside");
  auto runtime = *rt::Runtime::create();
  auto store = meshblob::MeshBlobAdapter::create(rezaz::Rezaz::create(), "swap");
  const pid_t child = spawn_child("DirxferChild.SwapsAFileForALink", tmp.path().string());
  int files = 0, links = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto ref = rt::block_on(runtime, store_dir(store, tmp.path() / "root"));
    if (!ref) {
      EXPECT_EQ(ref.error().kind, DirErrorKind::Io) << ref.error().message();
      ++refused;
      continue;
    }
    auto bytes = rt::block_on(runtime, store->fetch(*ref));
    ASSERT_TRUE(bytes);
    auto m = DirManifest::decode(*bytes);
    ASSERT_TRUE(m && m->entries.size() == 1);
    if (const auto* f = std::get_if<DirEntry::File>(&m->entries[0].kind)) {
      auto file_ref = blob::BlobRef::decode(f->blob);
      auto content = rt::block_on(runtime, store->fetch(**file_ref));
      ASSERT_TRUE(content);
      EXPECT_EQ(std::string(content->begin(), content->end()), "inside");
      ++files;
    } else {
      ++links;
    }
  }
  kill_child(child);
  EXPECT_GT(files + links, 0) << "refused every time: " << refused;
}

// Child: installs complete trees of kTreeFiles files over `<dir>/dest` without pause, each
// tree's files all holding its generation.
TEST(DirxferChild, InstallsTreesUntilKilled) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of the install crash test";
  const fs::path dir = env;
  for (int gen = 1;; ++gen) {
    auto staging = alloc_temp_dir(dir, "dest");
    if (!staging) std::_Exit(2);
    for (int i = 0; i < kTreeFiles; ++i) write_bytes(*staging / std::to_string(i), std::to_string(gen));
    if (!install_tree(*staging, dir / "dest")) std::_Exit(3);
  }
}

TEST(DirxferRaces, AnInstallKilledAnywhereLeavesTheOldTreeOrTheNew) {
  test::TempDir tmp;
  fs::create_directory(tmp.path() / "dest");
  for (int i = 0; i < kTreeFiles; ++i) write_bytes(tmp.path() / "dest" / std::to_string(i), "0");
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 80; ++round) {
    const pid_t child = spawn_child("DirxferChild.InstallsTreesUntilKilled", tmp.path().string());
    std::this_thread::sleep_for(std::chrono::microseconds(3000 + rng() % 7000));
    kill_child(child);
    ASSERT_TRUE(fs::is_directory(tmp.path() / "dest")) << "round " << round;
    const auto gen = read_bytes(tmp.path() / "dest" / "0");
    for (int i = 0; i < kTreeFiles; ++i) {
      ASSERT_EQ(read_bytes(tmp.path() / "dest" / std::to_string(i)), gen) << "round " << round << " file " << i;
    }
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      const auto name = e.path().filename().string();
      EXPECT_TRUE(name == "dest" || name.starts_with(".dest.fetch_") || name.starts_with(".dest.replaced_")) << name;
    }
  }
}

}  // namespace
}  // namespace vyx::dirxfer
