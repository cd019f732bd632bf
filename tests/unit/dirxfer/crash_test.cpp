// Other processes at work on the same files: a child that swaps a file for a link while the
// tree is stored, a child installing trees that is killed with SIGKILL at a random moment, and a
// child node fetching trees from this process's node that is killed the same way.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "storage/dirxfer/fetch.h"
#include "storage/dirxfer/staging.h"
#include "storage/dirxfer/store.h"
#include "storage/meshblob/mesh_blob_adapter.h"
#include "support/self_exec.h"
#include "support/temp_dir.h"
#include "unit/dirxfer/dirxfer_support.h"
#include "unit/node/node_fixture.h"

namespace vyx::dirxfer {
namespace {

namespace fs = std::filesystem;
using test_files::read_bytes;
using test_files::write_bytes;

constexpr const char* kChildEnv = "VYX_DIRXFER_CHILD";
constexpr int kTreeFiles = 3;


// Starts this program again as `child_test` with `arg` in the environment.
pid_t spawn_child(const char* child_test, const std::string& arg) {
  const pid_t pid = vyx::test::spawn_self_filtered(child_test, {.env = {std::string(kChildEnv) + "=" + arg}});
  EXPECT_GT(pid, 0);
  return pid;
}
void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
}

// After a sweep: nothing in `dir` but `keep` and, where a kill fell between a staging
// directory's making and its lock (or its lock's removal and its own), that empty directory,
// which a sweep removes only once it has been left for a while.
void expect_only_empty_stagings_beside(const fs::path& dir, const std::set<std::string>& keep, int round) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (keep.contains(name)) continue;
    EXPECT_TRUE(name.starts_with(".dest.fetch_") && fs::is_empty(e.path())) << "round " << round << ": " << name;
  }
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
    auto staging = alloc_temp_dir(*split_destination(dir / "dest"));
    if (!staging) std::_Exit(2);
    for (int i = 0; i < kTreeFiles; ++i) write_bytes(staging->tree() / std::to_string(i), std::to_string(gen));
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
      EXPECT_TRUE(name == "dest" || name.starts_with(".dest.fetch_")) << name;
    }
    // The next fetch's sweep leaves the whole tree and nothing beside it.
    (void)sweep_leftovers(*split_destination(tmp.path() / "dest"));
    for (int i = 0; i < kTreeFiles; ++i) ASSERT_EQ(read_bytes(tmp.path() / "dest" / std::to_string(i)), gen);
    expect_only_empty_stagings_beside(tmp.path(), {"dest"}, round);
  }
}

// The trees the fetch crash test serves: kFetchFiles files of 4 KiB, every file of a tree
// holding its generation's letter.
constexpr int kFetchFiles = 60;
std::string fetch_file_name(int i) { return "f" + std::to_string(1000 + i); }

std::string hex_of(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}
Bytes bytes_of_hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

class DirxferFetchCrash : public mesh::node::testing::NodeTest {
 protected:
  static mesh::node::MeshNodeConfig quiet() {
    auto c = mesh::node::testing::loopback_config();
    c.heartbeat_interval = std::chrono::seconds(60);
    c.session_timeout = std::chrono::seconds(120);
    return c;
  }
};

// Child: a node of its own that the parent's node connects to (its address, node id and static
// key go to `<dir>/child`), then fetches the parent's trees into `<dir>/dest`, one after the
// other, until killed. Its argument: the directory, the parent's node id, the trees' references
// (hex).
TEST_F(DirxferFetchCrash, ChildFetchesTreesUntilKilled) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "runs only as the child of the fetch crash test";
  std::istringstream in(env);
  std::string dir;
  std::uint64_t source = 0;
  in >> dir >> source;
  std::vector<blob::BlobRef> refs;
  for (std::string h; in >> h;) refs.push_back(**blob::BlobRef::decode(bytes_of_hex(h)));
  auto node = make(quiet());
  if (!node) std::_Exit(2);
  auto accepted = runtime.spawn(node->accept(source));
  write_bytes(fs::path(dir) / "child.tmp", std::to_string(node->local_address().port()) + " " +
                                               std::to_string(node->node_id()) + " " +
                                               hex_of(node->keys().static_keypair.public_key));
  fs::rename(fs::path(dir) / "child.tmp", fs::path(dir) / "child");
  auto got = rt::block_on(runtime, accepted.result());
  if (!got || !*got || start(*node) != mesh::node::StartOutcome::kStarted) std::_Exit(3);
  node->serve_blob_transfer(meshblob::MeshBlobAdapter::create(rezaz::Rezaz::create(), "fetched"));
  write_bytes(fs::path(dir) / "connected", "1");
  for (std::size_t i = 0;; ++i) {
    auto r = rt::block_on(runtime, fetch_dir(node, source, refs[i % refs.size()], fs::path(dir) / "dest", 0));
    if (!r) std::_Exit(4);
    if (i == 0) write_bytes(fs::path(dir) / "installed", "1");
  }
}

// A fetching process killed at any moment of its rebuild or installation leaves the destination
// holding a whole tree (the old one or one it fetched), with only staging or backup directories
// beside it.
TEST_F(DirxferFetchCrash, AFetchKilledAnywhereLeavesAWholeTree) {
  test::TempDir tmp;
  auto source = make(quiet());
  ASSERT_EQ(start(*source), mesh::node::StartOutcome::kStarted);
  auto store = meshblob::MeshBlobAdapter::create(rezaz::Rezaz::create(), "served");
  source->serve_blob_transfer(store);
  std::string refs;
  for (char gen : {'A', 'B'}) {
    const fs::path root = tmp.path() / std::string(1, gen);
    fs::create_directory(root);
    for (int i = 0; i < kFetchFiles; ++i) write_bytes(root / fetch_file_name(i), std::string(4096, gen));
    auto ref = rt::block_on(runtime, store_dir(store, root));
    ASSERT_TRUE(ref) << ref.error().message();
    refs += " " + hex_of(ref->encode());
  }
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work / "dest");
  for (int i = 0; i < kFetchFiles; ++i) write_bytes(work / "dest" / fetch_file_name(i), std::string(4096, '0'));
  const std::string arg = work.string() + " " + std::to_string(source->node_id()) + refs;
  std::mt19937 rng(std::random_device{}());
  std::set<char> seen;
  for (int round = 0; round < 12; ++round) {
    fs::remove(work / "connected");
    fs::remove(work / "child");
    fs::remove(work / "installed");
    const pid_t child = spawn_child("DirxferFetchCrash.ChildFetchesTreesUntilKilled", arg);
    ASSERT_TRUE(mesh::node::testing::eventually([&] { return fs::exists(work / "child"); }, std::chrono::seconds(20)))
        << "round " << round;
    {
      std::istringstream c(read_bytes(work / "child"));
      std::uint16_t port = 0;
      std::uint64_t id = 0;
      std::string key_hex;
      c >> port >> id >> key_hex;
      mesh::node::Key32 key{};
      const Bytes k = bytes_of_hex(key_hex);
      std::copy(k.begin(), k.end(), key.begin());
      auto connected = rt::block_on(runtime, source->connect(transport::SocketAddress::v4(0x7f000001, port), key, id));
      ASSERT_TRUE(connected) << bus::message(to_adapter_error(connected.error()));
    }
    ASSERT_TRUE(mesh::node::testing::eventually([&] { return fs::exists(work / "connected"); }, std::chrono::seconds(20)))
        << "round " << round;
    // The last rounds kill once a fetch was installed: on a slow machine every fetch may
    // outlast the random wait.
    if (round >= 9) {
      ASSERT_TRUE(mesh::node::testing::eventually([&] { return fs::exists(work / "installed"); }, std::chrono::seconds(30)))
          << "round " << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 600));
    kill_child(child);
    ASSERT_TRUE(fs::is_directory(work / "dest")) << "round " << round;
    std::set<std::string> names;
    std::set<std::string> contents;
    for (const auto& e : fs::directory_iterator(work / "dest")) {
      names.insert(e.path().filename().string());
      contents.insert(read_bytes(e.path()));
    }
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kFetchFiles)) << "round " << round;
    ASSERT_EQ(contents.size(), 1u) << "round " << round << ": files of different trees";
    seen.insert(contents.begin()->front());
    for (const auto& e : fs::directory_iterator(work)) {
      const auto name = e.path().filename().string();
      EXPECT_TRUE(name == "dest" || name == "connected" || name == "child" || name == "installed" ||
                  name.starts_with(".dest.fetch_"))
          << name;
    }
    (void)sweep_leftovers(*split_destination(work / "dest"));
    expect_only_empty_stagings_beside(work, {"dest", "connected", "child", "installed"}, round);
  }
  // Kills landed after some fetch had been installed, not only before the first one.
  EXPECT_TRUE(seen.count('A') || seen.count('B'));
  shutdown(*source);
}

}  // namespace
}  // namespace vyx::dirxfer
