// Trees stored on one node and fetched by another over real loopback sockets, on real files:
// what the manifest lists, what the rebuilt tree holds, and what a failure leaves on disk.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/rt/oneshot.h"
#include "crypto/blake3.h"
#include "mesh/node/internal/transfer/transfer.h"
#include "storage/dirxfer/fetch.h"
#include "storage/dirxfer/store.h"
#include "storage/meshblob/mesh_blob_adapter.h"
#include "support/temp_dir.h"
#include "unit/dirxfer/dirxfer_support.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::dirxfer {
namespace {

namespace fs = std::filesystem;
using test_files::read_bytes;
using test_files::write_bytes;
using namespace std::chrono_literals;
using mesh::node::MeshNode;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DirTransfer : public mesh::node::testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> source = make(quiet());
  std::shared_ptr<MeshNode> fetcher = make(quiet());
  std::shared_ptr<meshblob::MeshBlobAdapter> store = meshblob::MeshBlobAdapter::create(rezaz::Rezaz::create(), "src");
  std::shared_ptr<meshblob::MeshBlobAdapter> fetcher_store =
      meshblob::MeshBlobAdapter::create(rezaz::Rezaz::create(), "dst");
  std::shared_ptr<mesh::node::transfer::BlobTransferEngine> fetcher_engine;
  test::TempDir tmp;
  fs::path root = tmp.path() / "root";

  static mesh::node::MeshNodeConfig quiet() {
    auto c = mesh::node::testing::loopback_config();
    c.heartbeat_interval = 60s;
    c.session_timeout = 120s;
    return c;
  }
  void SetUp() override {
    mesh::node::testing::link_nodes(*source, *fetcher);
    for (auto* n : {source.get(), fetcher.get()}) ASSERT_EQ(start(*n), mesh::node::StartOutcome::kStarted);
    source->serve_blob_transfer(store);
    fetcher_engine = fetcher->serve_blob_transfer(fetcher_store);
    fs::create_directory(root);
  }
  void TearDown() override {
    for (auto* n : {source.get(), fetcher.get()}) shutdown(*n);
  }
  std::expected<blob::BlobRef, DirError> store_tree(const fs::path& r) { return rt::block_on(runtime, store_dir(store, r)); }
  DirManifest manifest_of(const blob::BlobRef& ref) {
    auto bytes = rt::block_on(runtime, store->fetch(ref));
    EXPECT_TRUE(bytes);
    auto m = DirManifest::decode(*bytes);
    EXPECT_TRUE(m);
    return *m;
  }
  std::expected<DirFetchReport, DirError> fetch(const blob::BlobRef& ref, const fs::path& dest, std::size_t conc = 0) {
    return rt::block_on(runtime, fetch_dir(fetcher, source->node_id(), ref, dest, conc));
  }
  // A manifest of our own making, stored as a blob on the source.
  blob::BlobRef stored_manifest(const DirManifest& m) { return stored_blob(m.encode()); }
  blob::BlobRef stored_blob(const Bytes& bytes) {
    auto chunked = blob::chunk_payload(bytes);
    auto ref = std::move(*chunked).into_blob_ref(mesh_uri(crypto::blake3(bytes)));
    EXPECT_TRUE(rt::block_on(runtime, store->store(*ref, bytes)));
    return *ref;
  }
};

TEST_F(DirTransfer, AMixedTreeArrivesWithItsModesAndLinks) {
  ::umask(022);
  fs::create_directories(root / "a" / "empty");
  write_bytes(root / "a.txt", "dot sorts before slash", 0644);
  write_bytes(root / "a" / "x", pattern(300000, 1), 0755);   // past the inline write size
  write_bytes(root / "b", "", 0600);
  write_bytes(root / "suid", "s", 04755);
  write_bytes(root / "big", pattern(9 * 1024 * 1024 + 7, 2), 0640);  // three chunks, streamed
  fs::create_directory_symlink("a", root / "la");
  fs::create_symlink("/etc/passwd", root / "abs");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto sock_path = (root / "sock").string();
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto ref = store_tree(root);
  ::close(sock);
  ASSERT_TRUE(ref) << ref.error().message();
  const auto m = manifest_of(*ref);
  std::vector<std::string> paths;
  for (const auto& e : m.entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a.txt", "a/empty", "a/x", "abs", "b", "big", "la", "suid"}));
  EXPECT_EQ(std::get<DirEntry::File>(m.entries[1].kind).mode, 0100644u);
  EXPECT_EQ(std::get<DirEntry::Dir>(m.entries[0].kind).mode & 0170000, 0040000u);
  EXPECT_EQ(std::get<DirEntry::Symlink>(m.entries[4].kind).target, "/etc/passwd");
  auto big_ref = blob::BlobRef::decode(std::get<DirEntry::File>(m.entries[6].kind).blob);
  ASSERT_TRUE(big_ref && *big_ref && (*big_ref)->as_manifest());
  EXPECT_EQ((*big_ref)->as_manifest()->chunks.size(), 3u);

  // The absolute link is refused on fetching; a tree without it arrives whole.
  fs::remove(root / "abs");
  fs::remove(root / "fifo");
  fs::remove(root / "sock");
  ref = store_tree(root);
  ASSERT_TRUE(ref) << ref.error().message();
  ::umask(077);  // recorded modes win over the umask
  const auto dest = tmp.path() / "out" / "copy";
  auto report = fetch(*ref, dest);
  ::umask(022);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (DirFetchReport{.files_written = 5, .dirs_created = 2, .symlinks_created = 1,
                                     .bytes_written = 22 + 300000 + 0 + 1 + 9 * 1024 * 1024 + 7}));
  EXPECT_EQ(read_bytes(dest / "a" / "x"), pattern(300000, 1));
  EXPECT_EQ(read_bytes(dest / "big"), pattern(9 * 1024 * 1024 + 7, 2));
  EXPECT_EQ(read_bytes(dest / "b"), "");
  EXPECT_EQ(mode_of(dest / "a.txt") & 07777, 0644u);
  EXPECT_EQ(mode_of(dest / "a" / "x") & 07777, 0755u);
  EXPECT_EQ(mode_of(dest / "suid") & 07777, 0755u);  // set-user-id dropped
  EXPECT_EQ(mode_of(dest / "big") & 07777, 0640u);
  EXPECT_EQ(mode_of(dest) & 07777, 0700u);
  EXPECT_TRUE(fs::is_directory(dest / "a" / "empty"));
  EXPECT_EQ(fs::read_symlink(dest / "la"), "a");
  EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"copy"});

  // A second fetch replaces the first and leaves nothing beside it.
  write_bytes(dest / "stale", "old");
  report = fetch(*ref, dest);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(fs::exists(dest / "stale"));
  EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"copy"});
}

TEST_F(DirTransfer, AnEmptyRootIsAManifestOfNoEntries) {
  auto ref = store_tree(root);
  ASSERT_TRUE(ref);
  EXPECT_EQ(manifest_of(*ref).encode(), (Bytes{1, 0}));
  const auto dest = tmp.path() / "empty";
  EXPECT_EQ(fetch(*ref, dest), DirFetchReport{});
  EXPECT_TRUE(fs::is_directory(dest));
}

TEST_F(DirTransfer, StoringRefusesWhatItCannotListOrRecordOnce) {
  write_bytes(tmp.path() / "plain", "x");
  auto r = store_tree(tmp.path() / "plain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DirErrorKind::Io);
  EXPECT_FALSE(store_tree(tmp.path() / "missing"));

  // Two names that differ only in invalid bytes get one lossy path.
  write_bytes(root / "n\xFF", "1");
  write_bytes(root / "n\xFE", "2");
  r = store_tree(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dir transfer: bad manifest: duplicate path \"n\xEF\xBF\xBD\"");
  fs::remove(root / "n\xFE");
  r = store_tree(root);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(manifest_of(*r).entries.at(0).path, "n\xEF\xBF\xBD");
}

TEST_F(DirTransfer, FetchingRefusesBadManifestsBeforeWritingAnything) {
  const auto file_ref = stored_blob(Bytes{'h', 'i'});
  DirManifest v2;
  v2.version = 2;
  DirManifest dup;
  dup.entries = {{"f", DirEntry::File{0100644, file_ref.encode()}}, {"f", DirEntry::File{0100644, file_ref.encode()}}};
  DirManifest no_ref;
  no_ref.entries = {{"f", DirEntry::File{0100644, {}}}};
  DirManifest unsafe;
  unsafe.entries = {{"../f", DirEntry::File{0100644, file_ref.encode()}}};
  DirManifest escaping;
  escaping.entries = {{"l", DirEntry::Symlink{"../../etc"}}};
  struct Case {
    const char* name;
    blob::BlobRef ref;
    std::string message;
  };
  const Case cases[] = {
      {"version 2", stored_manifest(v2), "dir transfer: bad manifest: unsupported manifest version 2"},
      {"duplicate", stored_manifest(dup), "dir transfer: bad manifest: duplicate path \"f\""},
      {"no blob ref", stored_manifest(no_ref), "dir transfer: bad manifest: entry f has no blob ref"},
      {"unsafe path", stored_manifest(unsafe), "dir transfer: unsafe manifest path \"../f\""},
      {"escaping link", stored_manifest(escaping), "dir transfer: unsafe manifest path \"../../etc\""},
      {"undecodable", stored_blob(Bytes{1, 1, 1, 'f', 7}), "dir transfer: bad manifest: decode: invalid enum variant 7"},
      {"tree ref", *blob::BlobRef::tree("mesh://t", {}, {}, 1, 1),
       "dir transfer blob: blob backend error: dir transfer: BlobRef::Tree not supported by the directory wrapper"},
  };
  for (const auto& c : cases) {
    const auto parent = tmp.path() / c.name;
    auto r = fetch(c.ref, parent / "dest");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_TRUE(!fs::exists(parent) || fs::is_empty(parent)) << c.name;
  }
  EXPECT_EQ(fetch(stored_manifest({}), "/").error(), DirError::unsafe_path("/"));
}

TEST_F(DirTransfer, AFileThatFailsLeavesTheDestinationAsItWas) {
  // One file's blob is missing on the source: the pull fails, the staging tree goes, the
  // old destination stays.
  DirManifest m;
  for (int i = 0; i < 8; ++i) {
    m.entries.push_back({fmt::format("f{}", i), DirEntry::File{0100644, stored_blob(Bytes(1000, i)).encode()}});
  }
  const Bytes absent(100, 0xAB);
  m.entries.push_back({"missing", DirEntry::File{0100644, blob::BlobRef::small(crypto::blake3(absent), absent.size(),
                                                                                 "mesh://gone").encode()}});
  const auto dest = tmp.path() / "dest";
  fs::create_directory(dest);
  write_bytes(dest / "old", "old");
  auto r = fetch(stored_manifest(m), dest, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DirErrorKind::Blob) << r.error().message();
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dest", "root"}));
  EXPECT_EQ(names_in(dest), std::vector<std::string>{"old"});
}

TEST_F(DirTransfer, ALongChunkListArrivesInOrderAndAMissingChunkStopsEveryPull) {
  // More chunks than a file keeps in flight: written in list order.
  constexpr std::size_t kChunk = 4 << 20;
  std::vector<Bytes> chunks;
  std::vector<blob::ChunkRef> refs;
  Bytes whole;
  for (int i = 0; i < 18; ++i) {
    const auto text = pattern(i < 17 ? kChunk : 1234, 100 + i);
    chunks.emplace_back(text.begin(), text.end());
    ASSERT_TRUE(rt::block_on(runtime, store->store_chunk(chunks.back())));
    refs.push_back({crypto::blake3(chunks.back()), static_cast<std::uint32_t>(chunks.back().size())});
    whole.insert(whole.end(), chunks.back().begin(), chunks.back().end());
  }
  auto file_of = [&](std::vector<blob::ChunkRef> list) {
    blob::BlobRef::Manifest m;
    m.uri = "mesh://long";
    std::uint64_t total = 0;
    for (const auto& c : list) total += c.size;
    m.chunks = std::move(list);
    m.total_size = total;
    DirManifest dm;
    dm.entries.push_back({"long", DirEntry::File{0100644, blob::BlobRef{m}.encode()}});
    return stored_manifest(dm);
  };
  auto r = fetch(file_of(refs), tmp.path() / "whole");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bytes_written, whole.size());
  const auto got = read_bytes(tmp.path() / "whole" / "long");
  EXPECT_TRUE(got == std::string(whole.begin(), whole.end()));

  // The fourth chunk is nowhere: the file fails with its pull's error, the later pulls already
  // out are withdrawn, and nothing stays behind.
  const Bytes absent(kChunk, 0x5A);
  auto holed = refs;
  holed[3] = {crypto::blake3(absent), static_cast<std::uint32_t>(kChunk)};
  const auto dest = tmp.path() / "holed";
  r = fetch(file_of(holed), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DirErrorKind::Blob) << r.error().message();
  EXPECT_NE(r.error().message().find("NotFound"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"root", "whole"}));
}

// A holder that answers one hash with other bytes of the same length.
class SwappingChunks final : public mesh::node::transfer::ChunkSource {
 public:
  SwappingChunks(std::shared_ptr<meshblob::MeshBlobAdapter> store, blob::Hash32 asked, Bytes instead)
      : store_(std::move(store)), asked_(asked), instead_(std::move(instead)) {}
  rt::awaitable<blob::BlobResult<Bytes>> fetch_chunk(const blob::Hash32& hash) override {
    if (hash == asked_) co_return instead_;
    co_return co_await store_->fetch_chunk(hash);
  }

 private:
  std::shared_ptr<meshblob::MeshBlobAdapter> store_;
  blob::Hash32 asked_;
  Bytes instead_;
};

// A holder that never answers one hash (its store hangs on it) until the test lets it go.
class HangingChunk final : public mesh::node::transfer::ChunkSource {
 public:
  HangingChunk(std::shared_ptr<meshblob::MeshBlobAdapter> store, blob::Hash32 asked,
               std::pair<rt::OneshotSender<int>, rt::OneshotReceiver<int>> gate = rt::oneshot<int>())
      : store_(std::move(store)), asked_(asked), release_(std::move(gate.first)), released_(std::move(gate.second)) {}
  rt::awaitable<blob::BlobResult<Bytes>> fetch_chunk(const blob::Hash32& hash) override {
    if (hash == asked_) {
      std::call_once(asked_once_, [this] { asked_promise_.set_value(); });
      (void)co_await released_.recv();
    }
    co_return co_await store_->fetch_chunk(hash);
  }
  void release() { release_.reset(); }
  // Whether the hash was asked for within `limit`.
  bool wait_asked(std::chrono::milliseconds limit) { return asked_future_.wait_for(limit) == std::future_status::ready; }

 private:
  std::shared_ptr<meshblob::MeshBlobAdapter> store_;
  blob::Hash32 asked_;
  std::optional<rt::OneshotSender<int>> release_;
  rt::OneshotReceiver<int> released_;
  std::once_flag asked_once_;
  std::promise<void> asked_promise_;
  std::shared_future<void> asked_future_ = asked_promise_.get_future().share();
};

TEST_F(DirTransfer, AFileThatFailsStopsThePullOfASmallFileItsHolderNeverAnswers) {
  // Two small files (each one chunk, no manifest of its own): the holder never answers the
  // first and lacks the second. The fetch fails with the second's error at once, rather than
  // once the first's pull has waited out its reply time-out (30 s).
  const Bytes held(1000, 0x11);
  const auto hung = stored_blob(held);
  const Bytes absent(100, 0xAB);
  DirManifest m;
  m.entries.push_back({"hung", DirEntry::File{0100644, hung.encode()}});
  m.entries.push_back({"missing", DirEntry::File{0100644, blob::BlobRef::small(crypto::blake3(absent), absent.size(),
                                                                                 "mesh://gone").encode()}});
  const auto ref = stored_manifest(m);
  auto hanging = std::make_shared<HangingChunk>(store, crypto::blake3(held));
  source->serve_blob_transfer(hanging);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = fetch(ref, tmp.path() / "dest", 2);
  const auto took = std::chrono::steady_clock::now() - t0;
  hanging->release();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("NotFound"), std::string::npos) << r.error().message();
  EXPECT_LT(took, 10s);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"root"});
}

TEST_F(DirTransfer, AFetchCancelledWhileAFileHangsLeavesNothingBesideTheDestination) {
  // The caller's wait is cut short (a C handle freed, a node shut down) while the holder never
  // answers one chunk, another file already written to the staging tree: the fetch stops its
  // files and waits for them, removes its staging directory and leaves the destination as it
  // was, before the cancellation reaches the caller.
  const Bytes written(1000, 0x22);
  // Each case's hung chunk is bytes of its own, so that no pull of the case before answers it.
  const Bytes held_alone(1500, 0x33), held_listed(1500, 0x44);
  ASSERT_TRUE(rt::block_on(runtime, store->store_chunk(held_alone)));
  ASSERT_TRUE(rt::block_on(runtime, store->store_chunk(held_listed)));
  ASSERT_TRUE(rt::block_on(runtime, store->store_chunk(written)));
  // A chunk list's chunks but the last are of the fixed size.
  const Bytes first(4 << 20, 0x55);
  ASSERT_TRUE(rt::block_on(runtime, store->store_chunk(first)));
  blob::BlobRef::Manifest listed;
  listed.uri = "mesh://listed";
  listed.chunks = {{crypto::blake3(first), 4 << 20}, {crypto::blake3(held_listed), 1500}};
  listed.total_size = (4 << 20) + 1500;
  struct Case {
    const char* name;
    blob::BlobRef hung;
    blob::Hash32 hung_hash;
  };
  const Case cases[] = {
      {"a one-chunk file", stored_blob(held_alone), crypto::blake3(held_alone)},
      {"a chunk-list file, its first chunk written", blob::BlobRef{listed}, crypto::blake3(held_listed)},
  };
  const auto dest = tmp.path() / "dest";
  fs::create_directory(dest);
  write_bytes(dest / "old", "old");
  for (const auto& c : cases) {
    DirManifest m;
    m.entries.push_back({"done", DirEntry::File{0100644, stored_blob(written).encode()}});
    m.entries.push_back({"hung", DirEntry::File{0100644, c.hung.encode()}});
    const auto ref = stored_manifest(m);
    auto hanging = std::make_shared<HangingChunk>(store, c.hung_hash);
    source->serve_blob_transfer(hanging);
    auto job = runtime.spawn(fetch_dir(fetcher, source->node_id(), ref, dest, 2));
    if (!hanging->wait_asked(10s)) {
      auto early = job.join_result();
      FAIL() << c.name << ": the hung chunk was never asked for; the fetch ended "
             << (!early ? std::string("by a task error") : *early ? std::string("well") : (*early).error().message());
    }
    job.cancel();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = job.join_result();
    const auto took = std::chrono::steady_clock::now() - t0;
    // Looked at before the holder is let go, which would end the hung pull.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dest", "root"})) << c.name;
    EXPECT_EQ(names_in(dest), std::vector<std::string>{"old"}) << c.name;
    EXPECT_EQ(read_bytes(dest / "old"), "old") << c.name;
    EXPECT_FALSE(r) << c.name;
    EXPECT_LT(took, 10s) << c.name;
    // The hung pull withdrawn with its file, not left to wait out its reply time-out.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (fetcher_engine->pending_count() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(fetcher_engine->pending_count(), 0u) << c.name;
    hanging->release();
    source->serve_blob_transfer(store);
  }
}

TEST_F(DirTransfer, AChunkThatFailsItsCheckAfterItsBytesWereWrittenFailsTheFile) {
  // A chunk's bytes are written to the staging tree as they come, before the chunk is checked:
  // a chunk that then fails (other bytes for its hash, or a size other than its reference
  // declares) fails the file, and nothing of it is left.
  // Chunks of the fixed size but the last, whose declared size alone may differ from it.
  constexpr std::size_t kChunk = 4 << 20;
  std::vector<blob::ChunkRef> refs;
  for (int i = 0; i < 4; ++i) {
    const auto text = pattern(i < 3 ? kChunk : 1000, 300 + i);
    const Bytes chunk(text.begin(), text.end());
    ASSERT_TRUE(rt::block_on(runtime, store->store_chunk(chunk)));
    refs.push_back({crypto::blake3(chunk), static_cast<std::uint32_t>(chunk.size())});
  }
  auto file_of = [&](std::vector<blob::ChunkRef> list) {
    blob::BlobRef::Manifest m;
    m.uri = "mesh://checked";
    for (const auto& c : list) m.total_size += c.size;
    m.chunks = std::move(list);
    DirManifest dm;
    dm.entries.push_back({"f", DirEntry::File{0100644, blob::BlobRef{m}.encode()}});
    return stored_manifest(dm);
  };
  const auto other = pattern(kChunk, 999);
  struct Case {
    const char* name;
    std::optional<Bytes> served_for_second;  // other bytes the holder sends for the second chunk
    std::int64_t last_declared_off = 0;      // the last chunk's declared size, off by this much
    const char* text;
  };
  const Case cases[] = {
      {"other bytes for the hash", Bytes(other.begin(), other.end()), 0, "hash mismatch"},
      {"the last declared one byte longer", std::nullopt, 1, "fetched size 1000 != declared 1001"},
      {"the last declared one byte shorter", std::nullopt, -1, "fetched size 1000 != declared 999"},
  };
  for (const auto& c : cases) {
    auto list = refs;
    list[3].size = static_cast<std::uint32_t>(static_cast<std::int64_t>(list[3].size) + c.last_declared_off);
    const auto ref = file_of(list);
    if (c.served_for_second) {
      source->serve_blob_transfer(std::make_shared<SwappingChunks>(store, refs[1].hash, *c.served_for_second));
    } else {
      source->serve_blob_transfer(store);
    }
    const auto dest = tmp.path() / "dest";
    auto r = fetch(ref, dest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, DirErrorKind::Blob) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"root"}) << c.name;
  }
}

TEST_F(DirTransfer, AWholeBlobOfManyChunksArrivesInOrderAndAMissingChunkWithdrawsEveryPull) {
  // More chunks than a fetch keeps in flight, of sizes that make them end out of order.
  std::vector<blob::ChunkRef> refs;
  Bytes whole;
  for (int i = 0; i < 40; ++i) {
    const auto text = pattern(i % 3 == 0 ? (1 << 20) + 17 * i : 3000 + i, 200 + i);
    const Bytes chunk(text.begin(), text.end());
    ASSERT_TRUE(rt::block_on(runtime, store->store_chunk(chunk)));
    refs.push_back({crypto::blake3(chunk), static_cast<std::uint32_t>(chunk.size())});
    whole.insert(whole.end(), chunk.begin(), chunk.end());
  }
  auto manifest_of_refs = [](std::vector<blob::ChunkRef> list) {
    blob::BlobRef::Manifest m;
    m.uri = "mesh://many";
    for (const auto& c : list) m.total_size += c.size;
    m.chunks = std::move(list);
    return blob::BlobRef{m};
  };
  auto bytes = rt::block_on(runtime, transfer_fetch_blob(*fetcher, source->node_id(), manifest_of_refs(refs)));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_TRUE(*bytes == whole);

  // The fifth chunk is nowhere: the fetch fails with its pull's error, and the pulls still out
  // behind it are withdrawn.
  auto holed = refs;
  holed[4] = {crypto::blake3(Bytes(64, 0x5A)), 64};
  bytes = rt::block_on(runtime, transfer_fetch_blob(*fetcher, source->node_id(), manifest_of_refs(holed)));
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().message().find("NotFound"), std::string::npos) << bytes.error().message();
  // The pulls withdrawn as they unwind: none is left to wait out its reply time-out.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (fetcher_engine->pending_count() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fetcher_engine->pending_count(), 0u);
}

TEST_F(DirTransfer, AForgedTotalSizeReservesNothing) {
  const Bytes chunk(1000, 7);
  ASSERT_TRUE(rt::block_on(runtime, store->store_chunk(chunk)));
  blob::BlobRef::Manifest forged;
  forged.uri = "mesh://forged";
  forged.chunks = {{crypto::blake3(chunk), 1000}, {crypto::blake3(chunk), 1000}};
  forged.total_size = std::uint64_t{1} << 46;
  auto bytes = rt::block_on(runtime, transfer_fetch_blob(*fetcher, source->node_id(), blob::BlobRef{forged}));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->size(), 2000u);
}

TEST_F(DirTransfer, LinksBelowFilesOrOtherLinksAreNotCreated) {
  DirManifest m;
  const auto f = stored_blob(Bytes{'x'}).encode();
  m.entries = {{"d", DirEntry::Symlink{"."}}, {"d/f", DirEntry::File{0100644, f}}, {"ok", DirEntry::Symlink{"d/f"}}};
  // "ok" passes through the link "d" and is refused; without it, "d" cannot be made over the
  // real directory its file needed and is skipped.
  auto r = fetch(stored_manifest(m), tmp.path() / "one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DirError::unsafe_path("d/f"));
  m.entries.pop_back();
  auto report = fetch(stored_manifest(m), tmp.path() / "two");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->symlinks_created, 0u);
  EXPECT_EQ(report->dirs_created, 1u);
  EXPECT_FALSE(fs::is_symlink(tmp.path() / "two" / "d"));
  EXPECT_EQ(read_bytes(tmp.path() / "two" / "d" / "f"), "x");
}

}  // namespace
}  // namespace vyx::dirxfer
