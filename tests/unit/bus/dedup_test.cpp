#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bus/adapter/dedup.h"
#include "bus/adapter/producer_nonce.h"
#include "support/temp_dir.h"

namespace vyx::bus {
namespace {

TEST(StreamDedup, CapacityBoundsAndFifoEviction) {
  auto zero = RedisStreamDedup::with_capacity(0);
  EXPECT_EQ(zero.capacity(), 1u);
  EXPECT_FALSE(zero.is_duplicate("a"));
  EXPECT_TRUE(zero.is_duplicate("a"));
  EXPECT_FALSE(zero.is_duplicate("b"));  // evicts a
  EXPECT_FALSE(zero.is_duplicate("a"));
  EXPECT_EQ(RedisStreamDedup::with_capacity(std::size_t{1} << 25).capacity(), std::size_t{1} << 24);

  auto two = RedisStreamDedup::with_capacity(2);
  EXPECT_FALSE(two.is_duplicate("a"));
  EXPECT_FALSE(two.is_duplicate("b"));
  EXPECT_FALSE(two.is_duplicate("c"));  // evicts a
  EXPECT_FALSE(two.is_duplicate("a"));  // new again, evicts b
  EXPECT_TRUE(two.is_duplicate("c"));
  EXPECT_EQ(two.len(), 2u);
}

TEST(StreamDedup, AHitDoesNotRefreshAge) {
  auto d = RedisStreamDedup::with_capacity(2);
  d.is_duplicate("a");
  d.is_duplicate("b");
  EXPECT_TRUE(d.is_duplicate("a"));
  d.is_duplicate("c");  // evicts a, the oldest, not b
  EXPECT_TRUE(d.is_duplicate("b"));
  EXPECT_FALSE(d.is_duplicate("a"));
}

TEST(StreamDedup, ClearForgetsEverythingKeepsCapacity) {
  auto d = RedisStreamDedup::with_capacity(100);
  for (int i = 0; i < 250; ++i) d.is_duplicate("id-" + std::to_string(i));
  EXPECT_EQ(d.len(), 100u);
  EXPECT_TRUE(d.is_duplicate("id-249"));
  EXPECT_FALSE(d.is_duplicate("id-149"));
  d.clear();
  EXPECT_EQ(d.len(), 0u);
  EXPECT_EQ(d.capacity(), 100u);
  EXPECT_FALSE(d.is_duplicate("id-249"));
  EXPECT_FALSE(d.is_duplicate(""));
  EXPECT_TRUE(d.is_duplicate(""));
  EXPECT_FALSE(d.is_duplicate(std::string(1000, 'x')));
}

TEST(ProducerNonceFile, CreateWritesNineBytesAndLoadReadsThem) {
  char t[] = "/tmp/vyx-nonce-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(t);
  const auto path = dir / "producer.nonce";
  auto created = PersistentProducerNonce::create_new(path);
  ASSERT_TRUE(created) << created.error();
  EXPECT_NE(created->nonce, 0u);
  auto loaded = PersistentProducerNonce::load_or_create(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->nonce, created->nonce);
  EXPECT_EQ(encode_nonce_file(0x0102030405060708ull),
            (Bytes{1, 8, 7, 6, 5, 4, 3, 2, 1}));
  auto again = PersistentProducerNonce::create_new(path);
  EXPECT_NE(again->nonce, created->nonce);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  const auto perms = std::filesystem::status(path).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_read, std::filesystem::perms::none);
  std::filesystem::remove_all(dir);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.push_back(entry.path().filename().string());
  }
  return out;
}

TEST(ProducerNonceFile, TemporaryNameCarriesPidThreadClockAndNonceWithinTheNameLimit) {
  const std::string pid = std::to_string(::getpid());
  const std::regex suffix("\\." + pid + "\\.[0-9a-f]{1,16}\\.[0-9]{19,20}\\.1f2e\\.tmp$");
  const struct {
    std::string target;
    std::string kept;  // the part of the target's name the temporary name starts with
  } cases[] = {
      {"producer.nonce", "producer.nonce"},
      {"dir/sub/n", "n"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(255, 'b'), ""},  // cut to what the limit leaves
  };
  for (const auto& c : cases) {
    const auto name = nonce_temp_name(c.target, 0x1f2e);
    SCOPED_TRACE(c.target.substr(0, 20));
    EXPECT_TRUE(std::regex_search(name, suffix)) << name;
    EXPECT_LE(name.size(), kMaxFileNameBytes);
    EXPECT_EQ(name.rfind(c.kept, 0), 0u) << name;
  }
  const auto longest = nonce_temp_name(std::string(255, 'b'), 0x1f2e);
  EXPECT_EQ(longest.size(), kMaxFileNameBytes);
  EXPECT_EQ(longest.find_first_not_of('b'), longest.find('.'));

  // A target at the limit is still written.
  test::TempDir dir("vyx-nonce");
  const auto path = dir.path() / std::string(kMaxFileNameBytes, 'n');
  auto created = PersistentProducerNonce::create_new(path);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(PersistentProducerNonce::load_or_create(path)->nonce, created->nonce);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{path.filename().string()});
}

TEST(ProducerNonceFile, AFailedReplaceLeavesNoTemporaryFile) {
  test::TempDir dir("vyx-nonce");
  // A directory in the target's place makes the rename, the last step, fail.
  const auto in_the_way = dir.path() / "producer.nonce";
  std::filesystem::create_directory(in_the_way);
  std::filesystem::create_directory(in_the_way / "keep");
  const struct {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {in_the_way, "rename " + in_the_way.string() + ": Is a directory"},
      {dir.path() / "missing" / "n", "no such file: " + (dir.path() / "missing").string() + "/n."},
  };
  for (const auto& c : cases) {
    auto r = PersistentProducerNonce::create_new(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"producer.nonce"});
  EXPECT_EQ(names_in(in_the_way), std::vector<std::string>{"keep"});
}

TEST(ProducerNonceFile, CreatedOwnerOnlyWhateverTheUmask) {
  test::TempDir dir("vyx-nonce");
  const auto path = dir.path() / "producer.nonce";
  const mode_t old_mask = ::umask(022);
  auto created = PersistentProducerNonce::create_new(path);
  auto again = PersistentProducerNonce::create_new(path);  // replacing keeps the mode too
  ::umask(old_mask);
  ASSERT_TRUE(created && again);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What the bus may find at a producer's nonce path besides its file. A link would make it stamp
// another producer's nonce (their de-duplication ids then collide), whether it leads to a nonce
// file, to nowhere or to a device; nothing else is a nonce file either. Each is refused at once,
// without blocking or reading, and neither it nor what a link leads to is touched.
TEST(ProducerNonceFile, AnythingButARegularFileIsRefused) {
  test::TempDir dir("vyx-nonce");
  const auto other = dir.path() / "other-producer.nonce";
  auto theirs = PersistentProducerNonce::create_new(other);
  ASSERT_TRUE(theirs);
  const auto to_other = dir.path() / "mine.nonce";
  const auto dangling = dir.path() / "dangling.nonce";
  const auto to_zero = dir.path() / "zero.nonce";
  const auto fifo = dir.path() / "fifo.nonce";
  const auto directory = dir.path() / "dir.nonce";
  const auto socket_path = dir.path() / "socket.nonce";
  std::filesystem::create_symlink(other, to_other);
  std::filesystem::create_symlink(dir.path() / "nowhere", dangling);
  std::filesystem::create_symlink("/dev/zero", to_zero);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(directory);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  const struct {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {to_other, "refusing to follow symbolic link: " + to_other.string()},
      {dangling, "refusing to follow symbolic link: " + dangling.string()},
      {to_zero, "refusing to follow symbolic link: " + to_zero.string()},
      {fifo, "not a regular file: " + fifo.string()},  // not waited on for a writer
      {directory, "not a regular file: " + directory.string()},
      {socket_path, "not a regular file: " + socket_path.string()},
  };
  for (const auto& c : cases) {
    auto r = PersistentProducerNonce::load_or_create(c.path);
    ASSERT_FALSE(r) << c.path << " gave nonce " << r->nonce;
    EXPECT_EQ(r.error(), c.error);
  }
  ::close(sock);
  EXPECT_TRUE(std::filesystem::is_symlink(to_other));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_empty(directory));
  EXPECT_EQ(PersistentProducerNonce::load_or_create(other)->nonce, theirs->nonce);
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A nonce file is 9 bytes; one of any other size is refused from its size alone, however large
// (a sparse file of 64 GiB costs nothing to make and would be read whole), and kept as it is.
TEST(ProducerNonceFile, AFileOfAnyOtherSizeIsRefusedWithoutBeingRead) {
  test::TempDir dir("vyx-nonce");
  const auto path = dir.path() / "producer.nonce";
  const struct {
    std::uint64_t size;
  } cases[] = {{0}, {8}, {10}, {std::uint64_t{200} << 20}, {std::uint64_t{64} << 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary).write("\x01garbage", c.size < 9 ? static_cast<std::streamsize>(c.size) : 9);
    std::filesystem::resize_file(path, c.size);
    const auto before = bytes_read_by_process();
    auto r = PersistentProducerNonce::load_or_create(path);
    EXPECT_LT(bytes_read_by_process() - before, 4096u);
    ASSERT_FALSE(r) << "nonce " << r->nonce;
    EXPECT_EQ(r.error(), "producer-nonce file at " + path.string() + " has length " + std::to_string(c.size) +
                             " (expected 9 for v1)");
    EXPECT_EQ(std::filesystem::file_size(path), c.size);
  }
}

}  // namespace
}  // namespace vyx::bus
