/*
 * Exercises FileSystemAdapter against real directories: the layout on disk, verification by hash,
 * streaming, concurrency permits, and files or links planted where a blob belongs. Tests build on
 * a fixture that owns a temporary directory, a store root inside it and one adapter, and whose
 * helpers run the adapter's coroutines to completion through test::run. References are mostly
 * built from the hash of the content, so a test provokes a failure by changing the disk or the
 * reference afterwards. The root is not created by the fixture; the first successful store does
 * that, and tests that plant files earlier create the directories themselves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "storage/blob/dispatch.h"
#include "storage/blob/fs_adapter.h"
#include "unit/blob/blob_support.h"

namespace vyx::blob {
namespace {

namespace fs = std::filesystem;
using test::b3sum;
using test::run;

struct FsStore : ::testing::Test {
  test::TempDir dir;
  // Members initialise in declaration order: root needs dir, and adapter needs root, so these
  // three must not be reordered.
  fs::path root = dir.path() / "store";
  std::shared_ptr<FileSystemAdapter> adapter = std::make_shared<FileSystemAdapter>("fs", root);

  // The hash and size come from the content itself, so the result always matches it; tests that
  // need a mismatch call BlobRef::small directly.
  BlobRef ref_for(const Bytes& content, std::string uri = "file:/blob") {
    return BlobRef::small(b3sum(content), content.size(), std::move(uri));
  }
  BlobResult<void> store(const BlobRef& ref, const Bytes& content) {
    return run([&]() { return adapter->store(ref, content); });
  }
  BlobResult<Bytes> fetch(const BlobRef& ref) {
    return run([&]() { return adapter->fetch(ref); });
  }
  BlobResult<Bytes> fetch_range(const BlobRef& ref, std::uint64_t start, std::uint64_t end) {
    return run([&]() { return adapter->fetch_range(ref, start, end); });
  }
  BlobResult<bool> exists(const BlobRef& ref) {
    return run([&]() { return adapter->exists(ref); });
  }
  BlobResult<BlobStat> stat(const BlobRef& ref) {
    return run([&]() { return adapter->stat(ref); });
  }
  BlobResult<void> remove(const BlobRef& ref) {
    return run([&]() { return adapter->remove(ref); });
  }
  // Drains a stream into its pieces. A failure on opening and one halfway through both come back
  // as a plain error, and pieces read before the failure are discarded, so a test that cares about
  // them must read the stream itself.
  BlobResult<std::vector<Bytes>> fetch_stream_all(const BlobRef& ref) {
    return run([&]() -> rt::awaitable<BlobResult<std::vector<Bytes>>> {
      auto s = co_await adapter->fetch_stream(ref);
      if (!s) co_return std::unexpected(s.error());
      std::vector<Bytes> out;
      // Two layers are unwrapped here: an empty optional means the stream ended, while an item
      // present may still hold an error instead of bytes.
      while (auto item = co_await (*s)->next()) {
        if (!*item) co_return std::unexpected(item->error());
        out.push_back(std::move(**item));
      }
      co_return out;
    });
  }
  // Lists everything below the root that is not a directory, temporaries included, so a count of
  // one after a store also proves that no temporary was left behind. A root that does not exist
  // yet gives an empty list.
  std::vector<fs::path> files_in_store() {
    std::vector<fs::path> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_directory()) out.push_back(e.path());
    }
    return out;
  }
  // Waits (bounded) until every permit is back.
  bool permits_return() {
    // Permits come back when a reader notices that its stream is gone, not at the moment of the
    // drop, hence the polling: 500 rounds of 10 ms, about five seconds at most.
    for (int i = 0; i < 500 && adapter->available_permits() != FileSystemAdapter::kConcurrencyLimit;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return adapter->available_permits() == FileSystemAdapter::kConcurrencyLimit;
  }
};

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the nine permission bits and drops the file type, so results compare directly
  // with values such as 0600.
  return st.st_mode & 0777;
}

TEST_F(FsStore, FirstStoreCreatesOwnerOnlyRootShardAndFile) {
  const Bytes content = test::pseudo_random_bytes(1000, 1);
  const BlobRef ref = ref_for(content);
  ASSERT_TRUE(store(ref, content));
  const std::string h = hex32(ref.as_small()->hash);
  // The first two hex digits name the shard directory, and the file name repeats all 64 digits.
  const fs::path file = root / h.substr(0, 2) / h;
  EXPECT_EQ(FileSystemAdapter::path_for(root, ref.as_small()->hash), file);
  EXPECT_EQ(files_in_store(), std::vector<fs::path>{file});
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fetch(ref).value(), content);
  EXPECT_TRUE(exists(ref).value());
  Hash32 ab{};
  // Two distinct leading bytes show that only the first, 0xAB, picks the shard, while the file
  // name still begins with ab12.
  ab[0] = 0xAB;
  ab[1] = 0x12;
  EXPECT_EQ(FileSystemAdapter::path_for("r", ab),
            fs::path("r") / "ab" / ("ab12" + std::string(60, '0')));
}

TEST_F(FsStore, MismatchedContentTouchesNothing) {
  const Bytes content = {1, 2, 3};
  // The size of 3 is right and only the hash is wrong, so the refusal can come from nothing but
  // the hash.
  auto r = store(BlobRef::small(test::filled_hash(7), 3, "file:/x"), content);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BlobError::hash_mismatch(test::filled_hash(7), b3sum(content)));
  // The root is still absent, which shows that the content is verified before any directory is
  // created.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(FsStore, StoringTwiceLeavesOneFileAndNoTemporaries) {
  const Bytes content = {9, 9};
  const BlobRef ref = ref_for(content);
  ASSERT_TRUE(store(ref, content));
  ASSERT_TRUE(store(ref, content));
  EXPECT_EQ(files_in_store().size(), 1u);
  // The size in the reference is not compared with the content.
  const BlobRef wrong_size = BlobRef::small(ref.as_small()->hash, 12345, "file:/y");
  // The reference claims 12345 bytes for a two-byte blob, yet the store succeeds, because the hash
  // alone decides whether content belongs to a reference.
  EXPECT_TRUE(store(wrong_size, content));
  EXPECT_EQ(files_in_store().size(), 1u);
}

TEST_F(FsStore, ConcurrentWritersOfTheSameBlob) {
  const Bytes content = test::pseudo_random_bytes(3 << 20, 5);
  const BlobRef ref = ref_for(content);
  // Two adapters on one root stand for two processes; each writes through its own temporaries.
  auto other = std::make_shared<FileSystemAdapter>("fs2", root);
  // Atomic because eight threads add to it. Each makes 4 stores, so 32 is reached only if every
  // store succeeds, including those that race to put the same file in place.
  std::atomic<int> ok{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // Odd threads use the second adapter and even ones the first, so writers collide both within
      // one adapter and across two.
      auto& a = t % 2 ? *other : *adapter;
      for (int i = 0; i < 4; ++i) {
        if (run([&]() { return a.store(ref, content); })) ++ok;
        // Readers see no file or a complete one, never a partial blob.
        auto got = run([&]() { return a.fetch(ref); });
        if (got) {
          EXPECT_EQ(*got, content);
        } else {
          EXPECT_EQ(got.error().kind, BlobErrorKind::NotFound);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(ok.load(), 32);
  // One file for 32 stores also means that every writer's temporary is gone.
  EXPECT_EQ(files_in_store().size(), 1u);
  EXPECT_EQ(fetch(ref).value(), content);
}

TEST_F(FsStore, TornTemporaryAndCorruptBlobAfterACrash) {
  const Bytes content = test::pseudo_random_bytes(50000, 6);
  const BlobRef ref = ref_for(content);
  const fs::path file = FileSystemAdapter::path_for(root, ref.as_small()->hash);
  // A crash mid-write leaves a partial temporary beside where the blob would go.
  fs::create_directories(file.parent_path());
  // The temporary carries the blob's full name plus a suffix, so the lookups below must match the
  // exact name and not a prefix. It gets only the first 1000 of 50000 bytes.
  const fs::path torn = file.string() + ".4242-0-0.tmp";
  std::ofstream(torn, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), 1000);
  EXPECT_FALSE(exists(ref).value());
  EXPECT_EQ(fetch(ref).error().kind, BlobErrorKind::NotFound);
  ASSERT_TRUE(store(ref, content));
  EXPECT_EQ(fetch(ref).value(), content);

  // A blob damaged on disk is caught when resolved, and storing it again heals it.
  {
    // Opening for both input and output keeps the existing bytes; output alone would truncate the
    // file. The length stays the same after the single byte is replaced, so only the hash can
    // reveal the damage.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  auto resolved = run([&]() { return resolve_payload(adapter, ref.encode()); });
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind, BlobErrorKind::HashMismatch);
  // A store that skipped writing because a file of that name already exists would leave the
  // damaged bytes, and the next resolve would fail again.
  ASSERT_TRUE(store(ref, content));
  EXPECT_EQ(run([&]() { return resolve_payload(adapter, ref.encode()); }).value(), content);
}

// A store killed while it wrote leaves its temporary file (as large as its blob) beside the
// blobs; the first store of a process into that directory removes those of gone processes and
// nothing else.
TEST_F(FsStore, TemporariesOfGoneWritersAreRemovedByTheNextStoreThere) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it runs none of the test program's exit handlers and
  // flushes none of its copied buffers.
  if (child == 0) ::_exit(0);
  // Waiting reaps the child. Until then it would remain as a zombie whose process id still exists,
  // and its temporaries would not count as those of a gone process.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child), live = std::to_string(::getppid()), self = std::to_string(::getpid());

  const Bytes content = test::pseudo_random_bytes(5000, 9);
  const BlobRef ref = ref_for(content);
  const fs::path file = FileSystemAdapter::path_for(root, ref.as_small()->hash);
  const fs::path shard = file.parent_path();
  const std::string hex = file.filename().string();
  const std::string other_hex = std::string(2, hex[0]) + hex.substr(2, 62);  // another blob of the shard
  fs::create_directories(shard);
  // A removable name is a blob's 64 lowercase hex digits, a dot, the process id, two numbers
  // joined by dashes, and .tmp. The rows to keep each break one condition: a running process, a
  // leading zero in the id, a missing number, text after .tmp, an uppercase digit, a prefix that
  // is no hash, or an entry that is a link or a directory.
  struct Case {
    std::string name;
    bool removed;
    enum { File, Link, Directory } kind = File;
  } cases[] = {
      {hex + "." + gone + "-0-1798831568441179297.tmp", true},
      {other_hex + "." + gone + "-17-5.tmp", true},
      {hex + "." + live + "-0-1.tmp", false},  // a writer that still runs
      {hex + "." + self + "-0-1.tmp", false},  // this process's own
      {hex + ".0" + gone + "-0-1.tmp", false},
      {hex + "." + gone + "-0.tmp", false},
      {hex + "." + gone + "-0-1.tmp.kept", false},
      {"A" + hex.substr(1) + "." + gone + "-0-1.tmp", false},
      {"notes." + gone + "-0-1.tmp", false},
      {other_hex + "." + gone + "-1-1.tmp", false, Case::Link},
      {other_hex + "." + gone + "-2-1.tmp", false, Case::Directory},
  };
  for (const auto& c : cases) {
    const fs::path p = shard / c.name;
    if (c.kind == Case::Link) {
      // The link's target does not exist, which is why the check after the store asks is_symlink
      // first: exists follows the link and would report it missing although it was kept.
      fs::create_symlink("elsewhere", p);
    } else if (c.kind == Case::Directory) {
      fs::create_directory(p);
    } else {
      std::ofstream(p, std::ios::binary) << "torn";
    }
  }
  // This must be the process's first store into the shard, since that is the one that cleans up;
  // the leftovers therefore have to be planted before it.
  ASSERT_TRUE(store(ref, content));
  for (const auto& c : cases) EXPECT_EQ(fs::is_symlink(shard / c.name) || fs::exists(shard / c.name), !c.removed) << c.name;
  EXPECT_EQ(fetch(ref).value(), content);
}

TEST_F(FsStore, ChunkedReferencesAreRefused) {
  const std::string msg =
      "blob backend error: FileSystemAdapter operates on Small blobs only; chunked blobs are "
      "handled by the layer above";
  const BlobRef refs[] = {
      BlobRef{BlobRef::Manifest{kManifestVersion, "file:/m", {}, {{test::filled_hash(1), 5}}, 5}},
      *BlobRef::tree("file:/t", {}, test::filled_hash(2), 500, 2),
  };
  for (const auto& r : refs) {
    EXPECT_EQ(fetch(r).error().message(), msg);
    EXPECT_EQ(fetch_range(r, 0, 1).error().message(), msg);
    EXPECT_EQ(run([&]() { return adapter->fetch_stream(r); }).error().message(), msg);
    EXPECT_EQ(exists(r).error().message(), msg);
    EXPECT_EQ(stat(r).error().message(), msg);
    EXPECT_EQ(store(r, {}).error().message(), msg);
    // An empty range succeeds even for a chunked reference, so the range is examined before the
    // kind of reference. The reversed range below shows the same order: it reports its bounds, not
    // the chunked refusal.
    EXPECT_EQ(fetch_range(r, 3, 3).value(), Bytes{});
  }
  EXPECT_EQ(fetch_range(refs[0], 5, 4).error().message(),
            "blob backend error: range.start (5) > range.end (4)");
}

TEST_F(FsStore, MissingBlobs) {
  const BlobRef ref = BlobRef::small(test::filled_hash(3), 10, "file:/never\nstored");
  // The newline in the URI appears as the four characters \x0A, so a hostile or odd URI cannot
  // break an error message across lines.
  EXPECT_EQ(fetch(ref).error().message(), "blob not found: file:/never\\x0Astored");
  EXPECT_EQ(fetch_range(ref, 0, 1).error().kind, BlobErrorKind::NotFound);
  EXPECT_EQ(fetch_stream_all(ref).error().kind, BlobErrorKind::NotFound);
  EXPECT_EQ(stat(ref).error().kind, BlobErrorKind::NotFound);
  EXPECT_FALSE(exists(ref).value());
  // Removing a blob that is not there counts as success, so remove can be repeated.
  EXPECT_TRUE(remove(ref));
}

TEST(SanitizeUri, CutsLongUrisAndEscapesControls) {
  const struct {
    std::string uri;
    std::string expect;
  } cases[] = {
      {std::string(300, 'a'), std::string(256, 'a') + "\u2026"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(255, 'a') + "\xC3\xA9",
       std::string(255, 'a') + "\u2026"},  // é straddles byte 256
      {"a\nb\tc\x7F", "a\\x0Ab\\x09c\\x7F"},
      {"x\xC2\x85y\xC2\xA0", "x\\x85y\xC2\xA0"},  // U+0085 is a control, U+00A0 is not
  };
  // The limit is 256 bytes, not characters, and a cut never splits a character. The third row has
  // 255 letters and a two-byte é, 257 bytes in all; cutting at 256 would halve the é, so the text
  // falls back to 255 bytes before the ellipsis. Exactly 256 bytes pass uncut.
  for (const auto& c : cases) EXPECT_EQ(FileSystemAdapter::sanitize_uri_for_error(c.uri), c.expect);
}

TEST_F(FsStore, PlantedSymbolicLinkCannotLeadOutsideTheStore) {
  const Bytes outside_content = {'s', 'e', 'c', 'r', 'e', 't'};
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside, std::ios::binary) << "secret";
  // The hash matches the outside file's real content, so hash verification would accept it; only
  // the check on the resolved path can refuse the link.
  const BlobRef ref = ref_for(outside_content);
  // Create the store, then plant a link at the blob's own path.
  ASSERT_TRUE(store(ref_for({1}), {1}));
  const fs::path link = FileSystemAdapter::path_for(root, ref.as_small()->hash);
  fs::create_directories(link.parent_path());
  fs::create_symlink(outside, link);
  const std::string escape =
      "blob backend error: fs adapter: resolved blob path escapes adapter root: " + link.string();
  EXPECT_EQ(fetch(ref).error().message(), escape);
  EXPECT_EQ(exists(ref).error().message(), escape);
  EXPECT_EQ(fetch_range(ref, 0, 1).error().message(), escape);
  EXPECT_EQ(fetch_stream_all(ref).error().message(), escape);
  EXPECT_EQ(stat(ref).value().size, 6u);  // stat follows the link, as documented
  // Removal unlinks the link itself and leaves its target, as the next two checks confirm.
  ASSERT_TRUE(remove(ref));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(FsStore, ShardDirectoryLinkedOutsideIsRefused) {
  const Bytes content = {4, 5, 6};
  const BlobRef ref = ref_for(content);
  const fs::path shard = FileSystemAdapter::path_for(root, ref.as_small()->hash).parent_path();
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root);
  // Here the shard directory is the link, so the blob's own path looks ordinary and the escape
  // shows only once the parent is resolved.
  fs::create_directory_symlink(elsewhere, shard);
  auto r = store(ref, content);
  ASSERT_FALSE(r);
  // The message reports resolved paths, so the expected text uses canonical too; otherwise the
  // test would fail wherever the temporary directory is itself reached through a link.
  EXPECT_EQ(r.error().message(),
            "blob backend error: fs adapter: shard dir escapes root (parent=\"" +
                fs::canonical(elsewhere).string() + "\" root=\"" + fs::canonical(root).string() +
                "\")");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(FsStore, RangesAndStat) {
  const Bytes content = {10, 11, 12, 13};
  const BlobRef ref = ref_for(content);
  ASSERT_TRUE(store(ref, content));
  // Ranges are half-open: [1, 3) takes the bytes at offsets 1 and 2, which are 11 and 12.
  EXPECT_EQ(fetch_range(ref, 1, 3).value(), (Bytes{11, 12}));
  // A range that ends past the four bytes is an error, not a shortened result.
  auto past_end = fetch_range(ref, 0, 10);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().kind, BlobErrorKind::Backend);
  // A range far beyond the file is refused without reserving its size.
  EXPECT_EQ(fetch_range(ref, 0, UINT64_MAX).error().kind, BlobErrorKind::Backend);

  auto st = stat(ref).value();
  EXPECT_EQ(st.size, 4u);
  EXPECT_FALSE(st.encoding);
  ASSERT_TRUE(st.modified_ms);
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  EXPECT_LE(*st.modified_ms, now_ms);
  // The file was written moments ago, so its time must lie within the last 600000 ms, ten minutes;
  // a value in seconds or nanoseconds would fail one of the two bounds.
  EXPECT_GT(*st.modified_ms, now_ms - 600000);
  // The reported size is the larger of the reference's and the file's: 100 against 4 gives 100,
  // and below, 2 against 4 gives 4.
  EXPECT_EQ(stat(BlobRef::small(ref.as_small()->hash, 100, "file:/big")).value().size, 100u);
  EXPECT_EQ(stat(BlobRef::small(ref.as_small()->hash, 2, "file:/small")).value().size, 4u);
}

TEST_F(FsStore, FetchStreamPiecesAndEarlyDrop) {
  const Bytes content = test::pseudo_random_bytes(600000, 9);
  const BlobRef ref = ref_for(content);
  ASSERT_TRUE(store(ref, content));
  auto pieces = fetch_stream_all(ref);
  ASSERT_TRUE(pieces) << pieces.error().message();
  // 600000 bytes split into two full pieces of 262144 and a remainder of 75712.
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0].size(), 262144u);
  EXPECT_EQ((*pieces)[1].size(), 262144u);
  EXPECT_EQ((*pieces)[2].size(), 75712u);
  Bytes joined;
  for (const auto& p : *pieces) joined.insert(joined.end(), p.begin(), p.end());
  EXPECT_EQ(joined, content);

  // Dropping the stream after one item stops the reader and frees its permit.
  const Bytes big = test::pseudo_random_bytes(8 * 262144, 10);
  const BlobRef big_ref = ref_for(big);
  ASSERT_TRUE(store(big_ref, big));
  // The stream is local to this coroutine, so it is destroyed after its first item, with seven of
  // the eight pieces not taken.
  auto first = run([&]() -> rt::awaitable<BlobResult<Bytes>> {
    auto s = co_await adapter->fetch_stream(big_ref);
    auto item = co_await (*s)->next();
    co_return std::move(**item);
  });
  EXPECT_EQ(first.value().size(), 262144u);
  EXPECT_TRUE(permits_return());
}

TEST_F(FsStore, StalledStreamsHoldPermitsUntilDropped) {
  // Six pieces per blob are enough to keep each unread stream's reader from finishing, so it goes
  // on holding its permit.
  const Bytes content = test::pseudo_random_bytes(6 * 262144, 11);
  const BlobRef ref = ref_for(content);
  ASSERT_TRUE(store(ref, content));
  std::vector<BlobStreamPtr> stalled;
  for (std::size_t i = 0; i < FileSystemAdapter::kConcurrencyLimit; ++i) {
    stalled.push_back(std::move(*run([&]() { return adapter->fetch_stream(ref); })));
  }
  EXPECT_EQ(adapter->available_permits(), 0u);
  // A 65th operation waits: it does not finish within a generous slice of time.
  auto waiting = test::runtime().spawn(
      [](std::shared_ptr<FileSystemAdapter> a, BlobRef r) -> rt::awaitable<BlobResult<bool>> {
        // The adapter and reference arrive as parameters because a coroutine copies those into its
        // own frame. Captures would live in the lambda object, a temporary that is gone before the
        // spawned task finishes.
        co_return co_await a->exists(r);
      }(adapter, ref));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(waiting.is_finished());
  stalled.pop_back();  // drop one stalled stream: its reader wakes, ends and returns its permit
  auto r = waiting.join();
  EXPECT_TRUE(r.value());
  stalled.clear();
  EXPECT_TRUE(permits_return());
}

TEST_F(FsStore, DroppingTheAdapterEndsItsReadersAndCutsTheirStreams) {
  const Bytes content = test::pseudo_random_bytes(8 * 262144, 12);
  const BlobRef ref = ref_for(content);
  ASSERT_TRUE(store(ref, content));
  // The stream is held outside the coroutine so that it outlives the adapter, which is dropped
  // next while the reader still has pieces to deliver.
  BlobStreamPtr stream = std::move(*run([&]() { return adapter->fetch_stream(ref); }));
  // The reader fills the stream's queue and waits for room; the adapter's drop ends it.
  adapter.reset();
  struct Read {
    std::size_t pieces = 0;
    std::optional<BlobError> end;
  };
  const Read read = run([&]() -> rt::awaitable<Read> {
    Read r;
    while (auto item = co_await stream->next()) {
      if (!*item) {
        r.end = item->error();
        break;
      }
      ++r.pieces;
    }
    co_return r;
  });
  // Pieces already queued may still be delivered after the drop. The bound is an upper limit
  // because the reader may not have filled the queue by then.
  EXPECT_LE(read.pieces, FileSystemAdapter::kStreamQueueItems);
  ASSERT_TRUE(read.end) << "a cut stream must not end as if complete";
  EXPECT_EQ(read.end->kind, BlobErrorKind::Backend);
  EXPECT_NE(read.end->message().find("cut off"), std::string::npos) << read.end->message();
}

// Files planted at a blob's path in a real store directory: a FIFO (whose plain open would wait
// for a writer for good), a link to another blob inside the store, and bytes written over a
// stored blob or put where a blob would be. None of them is passed off as the blob.
TEST_F(FsStore, PlantedFilesAreRefused) {
  const Bytes content = test::pseudo_random_bytes(300000, 12);
  const Bytes other = test::pseudo_random_bytes(1000, 13);
  const BlobRef ref = ref_for(content);
  const BlobRef other_ref = ref_for(other);
  ASSERT_TRUE(store(other_ref, other));
  const fs::path file = FileSystemAdapter::path_for(root, ref.as_small()->hash);
  fs::create_directories(file.parent_path());
  auto write_file = [&](const Bytes& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  Bytes overwritten = content;
  // Flipping the lowest bit keeps the length unchanged, and offset 123456 lies inside the range
  // read later, so that range must return the altered byte.
  overwritten[123456] ^= 1;
  const Bytes shorter(content.begin(), content.end() - 1);

  const struct {
    const char* name;
    // Each plant is a lambda without a result, which the ASSERT macro used in the FIFO case
    // requires.
    std::function<void()> plant;
    std::string error;  // of fetch, fetch_range and fetch_stream alike
    // Null means that the file itself is refused, so ranges fail with the same error as a whole
    // fetch. Otherwise it points to a local buffer declared above, which must outlive the table.
    const Bytes* ranges_read = nullptr;  // the planted bytes, which ranges return as they are
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "blob backend error: not a regular file: " + file.string()},
      {"link to another blob",
       [&] { fs::create_symlink(FileSystemAdapter::path_for(root, other_ref.as_small()->hash), file); },
       "blob backend error: refusing to follow symbolic link: " + file.string()},
      {"one bit flipped", [&] { write_file(overwritten); },
       BlobError::hash_mismatch(ref.as_small()->hash, b3sum(overwritten)).message(), &overwritten},
      {"one byte short", [&] { write_file(shorter); },
       BlobError::hash_mismatch(ref.as_small()->hash, b3sum(shorter)).message(), &shorter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the previous case's file. For a link this removes the link and not the other blob it
    // points to, which the last check of the test relies on.
    fs::remove(file, ec);
    c.plant();
    EXPECT_EQ(fetch(ref).error().message(), c.error);
    // The FIFO and link can fail on opening and the altered files only at the end of the data;
    // fetch_stream_all turns both into one error, so a single expected text serves.
    EXPECT_EQ(fetch_stream_all(ref).error().message(), c.error);
    if (c.ranges_read) {
      // A range cannot be checked against the whole blob's name: its bytes are the file's.
      EXPECT_EQ(fetch_range(ref, 123450, 123460).value(),
                Bytes(c.ranges_read->begin() + 123450, c.ranges_read->begin() + 123460));
      // An altered file still counts as existing, since exists does not compare content with the
      // hash.
      EXPECT_TRUE(exists(ref).value());
    } else {
      EXPECT_EQ(fetch_range(ref, 0, 10).error().message(), c.error);
      EXPECT_FALSE(exists(ref).value());
    }
  }
  // The stream hands out the pieces it read and then ends with the mismatch, not cleanly.
  auto items = run([&]() -> rt::awaitable<std::vector<BlobResult<Bytes>>> {
    auto s = co_await adapter->fetch_stream(ref);
    // Items are collected as results, so the final error is kept next to the pieces that came
    // before it.
    std::vector<BlobResult<Bytes>> out;
    while (auto item = co_await (*s)->next()) out.push_back(std::move(*item));
    co_return out;
  });
  // The file still holds the last row's 299999 bytes: pieces of 262144 and 37855, then the error.
  // Reordering the table would change what this part reads.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].value().size() + items[1].value().size(), shorter.size());
  EXPECT_EQ(items[2].error().kind, BlobErrorKind::HashMismatch);

  // Storing the blob again puts the real bytes back in place of what was planted.
  ASSERT_TRUE(store(ref, content));
  EXPECT_EQ(fetch(ref).value(), content);
  auto pieces = fetch_stream_all(ref);
  ASSERT_TRUE(pieces);
  // The restored 300000 bytes again make two pieces, this time with a clean end.
  EXPECT_EQ(pieces->size(), 2u);
  EXPECT_EQ(fetch(other_ref).value(), other);
}

}  // namespace
}  // namespace vyx::blob
