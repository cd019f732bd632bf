#include "storage/rezaz/internal/disk_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/clock.h"
#include "core/endian.h"
#include "crypto/xxh3.h"

namespace vyx::rezaz::detail {

namespace fs = std::filesystem;
using namespace layout;

namespace {

constexpr std::array<std::string_view, 3> kFileNames = {"dat", "idx", "ts"};
// Space a file reserves past its content when its writes reach the end of what it reserved: as
// much again as it holds, within these bounds, in whole blocks. Each reservation changes the
// file's length once, which the next sync writes with the inode; writes inside it change no
// length (a block's first write still marks it written, an inode change once per block).
constexpr std::uint64_t kMinReserve = 16 << 10;
constexpr std::uint64_t kMaxReserve = 4 << 20;
constexpr std::uint64_t kReserveBlock = 4096;
constexpr std::string_view kManifest = "manifest";
constexpr std::string_view kManifestTmp = "manifest.tmp";

std::uint32_t manifest_checksum(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(crypto::xxh3_64(ByteView(p, kManifestChecksumOff)));
}

// Writes the manifest through manifest.tmp and a rename; the directory flush is best effort.
// `flushed` false skips both flushes: only for a manifest whose loss an open repairs by itself.
RezazResult<void> write_manifest_atomic(const fs::path& dir, std::uint32_t generation, bool flushed = true) {
  const auto bytes = encode_manifest(generation);
  const fs::path tmp = dir / kManifestTmp;
  {
    auto fd = open_truncate(tmp);
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_all(fd->get(), bytes, tmp); !w) return w;
    if (flushed && ::fsync(fd->get()) != 0) {
      return std::unexpected(RezazError::io_errno("fsync", tmp.string(), errno));
    }
  }
  if (::rename(tmp.c_str(), (dir / kManifest).c_str()) != 0) {
    return std::unexpected(RezazError::io_errno("rename", tmp.string(), errno));
  }
  if (flushed) (void)fsync_path(dir);
  return {};
}

// "v" and 10 decimal digits: the name of a generation directory.
bool is_generation_name(std::string_view name) {
  return name.size() == 11 && name[0] == 'v' &&
         std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A channel's directory holds its own log's entries beside the directories of the channels
// below it: a name segment below the first may not be one of those entries, or the two logs
// would share (and sweep, migrate or overwrite) each other's files.
bool is_layout_name(std::string_view segment) {
  return is_generation_name(segment) || segment == kManifest || segment == kManifestTmp ||
         std::find(kFileNames.begin(), kFileNames.end(), segment) != kFileNames.end();
}

bool generation_is_complete(const fs::path& dir, std::uint32_t g) {
  const fs::path gd = dir / generation_dir_name(g);
  return is_plain_file(gd / "idx") && is_plain_file(gd / "dat") && is_plain_file(gd / "ts");
}

// Generation numbers of the directory, highest first. A missing directory gives none.
RezazResult<std::vector<std::uint32_t>> enumerate_generations(const fs::path& dir) {
  std::vector<std::uint32_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return std::unexpected(RezazError::io_errno("list", dir.string(), errno));
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!is_generation_name(name)) continue;
    const std::uint64_t g = std::stoull(std::string(name.substr(1)));
    if (g > UINT32_MAX) continue;
    struct stat st;
    if (::lstat((dir / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(static_cast<std::uint32_t>(g));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

void delete_generation(const fs::path& dir, std::uint32_t g) {
  std::error_code ec;
  fs::remove_all(dir / generation_dir_name(g), ec);
}

void sweep_orphan_generations(const fs::path& dir, std::uint32_t live) {
  if (auto gens = enumerate_generations(dir)) {
    for (std::uint32_t g : *gens) {
      if (g != live) delete_generation(dir, g);
    }
  }
  std::error_code ec;
  fs::remove(dir / kManifestTmp, ec);
}

// A manifest names the generation that holds the log: when a file of it is gone, the log lost
// its records, and opening anything else (an older generation, a fresh one) would hand out
// their seqs again. Only `ts` may be missing: the events keep their numbers and get the open
// time as their timestamps.
RezazResult<void> check_named_generation(const fs::path& dir, std::uint32_t g) {
  const fs::path gd = dir / generation_dir_name(g);
  for (std::string_view name : {"idx", "dat"}) {
    if (is_plain_file(gd / name)) continue;
    struct stat st;
    const bool missing = ::lstat((gd / name).c_str(), &st) != 0 && errno == ENOENT;
    return std::unexpected(RezazError::io(fmt::format("damaged log: {} is {}, though the manifest names generation {}",
                                                      (gd / name).string(), missing ? "missing" : "not a regular file",
                                                      g)));
  }
  return {};
}

// Creates the files of `gd` that do not exist yet, empty, and flushes the directory: a
// manifest only ever names a generation whose files all exist.
RezazResult<void> create_missing_files(const fs::path& gd) {
  for (auto name : kFileNames) {
    if (is_plain_file(gd / name)) continue;
    auto fd = open_append(gd / name);
    if (!fd) return std::unexpected(fd.error());
  }
  return fsync_path(gd);
}

// A manifest is 16 bytes (bytes after them are ignored); a file far longer is no manifest and
// is treated as a torn one, without reading it whole.
inline constexpr std::uint64_t kManifestReadLimit = 4096;

// Chooses the live generation of the channel directory, creating or migrating as needed. With
// `discard_damaged`, a named generation that lost its idx or dat gets empty ones instead.
RezazResult<std::uint32_t> choose_generation(const fs::path& dir, bool discard_damaged) {
  {
    bool missing = false;
    auto m = read_whole(dir / kManifest, &missing, kManifestReadLimit);
    if (m && !missing) {
      if (auto g = decode_manifest(*m)) {
        if (generation_is_complete(dir, *g)) return *g;
        if (auto r = check_named_generation(dir, *g); !r) {
          if (!discard_damaged) return std::unexpected(r.error());
          if (auto made = create_missing_files(dir / generation_dir_name(*g)); !made) return std::unexpected(made.error());
        }
        return *g;
      }
    }
  }
  auto gens = enumerate_generations(dir);
  if (!gens) return std::unexpected(gens.error());
  for (std::uint32_t g : *gens) {
    if (g != 0 && generation_is_complete(dir, g)) {
      (void)write_manifest_atomic(dir, g);
      return g;
    }
  }
  const fs::path g1 = dir / generation_dir_name(1);
  bool legacy = false;
  for (auto name : kFileNames) legacy = legacy || is_plain_file(dir / name);
  if (auto r = create_dirs(g1); !r) return std::unexpected(r.error());
  if (legacy) {
    for (auto name : kFileNames) {
      if (!is_plain_file(dir / name)) continue;
      if (::rename((dir / name).c_str(), (g1 / name).c_str()) != 0) {
        return std::unexpected(RezazError::io_errno("rename", (dir / name).string(), errno));
      }
    }
  }
  if (auto r = create_missing_files(g1); !r) return std::unexpected(r.error());
  if (auto r = fsync_path(dir); !r) return std::unexpected(r.error());
  // A new log's first manifest is written unflushed: generation 1 is on disk whole before it,
  // and an open that finds the manifest missing or torn takes the highest complete generation
  // (this one) and writes the manifest again. A log brought over from the older layout keeps
  // both flushes.
  if (auto r = write_manifest_atomic(dir, 1, legacy); !r) return std::unexpected(r.error());
  return 1;
}

// Replaces the whole file with `data` and flushes it.
RezazResult<void> rewrite_file(const fs::path& path, ByteView data) {
  auto fd = open_truncate(path);
  if (!fd) return std::unexpected(fd.error());
  if (auto w = write_all(fd->get(), data, path); !w) return w;
  return flush_fd(fd->get(), path);
}

Bytes encode_entries(std::span<const RezazEntry> entries) {
  Bytes out(entries.size() * kIdxRecordSize);
  for (std::size_t i = 0; i < entries.size(); ++i) encode_entry(entries[i], out.data() + i * kIdxRecordSize);
  return out;
}

Bytes encode_timestamps(std::span<const std::uint64_t> ts) {
  Bytes out(ts.size() * kTsRecordSize);
  for (std::size_t i = 0; i < ts.size(); ++i) core::store_le(out.data() + i * kTsRecordSize, ts[i]);
  return out;
}

// Writes stamps[have..] after the first `have` stamps of the ts file. A write that fails
// leaves those `have` as they were and fails the open: the stamps on disk are never lost, and
// no later append lands its stamp against another record.
RezazResult<void> append_missing_stamps(const fs::path& ts_path, std::span<const std::uint64_t> stamps,
                                        std::size_t have) {
  auto fd = open_append(ts_path);
  if (!fd) return std::unexpected(fd.error());
  const auto whole = static_cast<off_t>(have * kTsRecordSize);
  if (::ftruncate(fd->get(), whole) != 0) return std::unexpected(RezazError::io_errno("truncate", ts_path.string(), errno));
  auto written = write_all(fd->get(), encode_timestamps(stamps.subspan(have)), ts_path);
  if (written) written = flush_fd(fd->get(), ts_path);
  if (!written) (void)::ftruncate(fd->get(), whole);
  return written;
}

bool all_zero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

bool inline_is_sound(const RezazEntry& e) {
  std::uint8_t p[8];
  core::store_le(p, e.offset);
  core::store_le(p + 4, e.len);
  return payload_checksum(ByteView(p, 8)) == e.checksum();
}

// Whether records `from`.. of `idx` are what a crash leaves at the end of the files: index
// records of zeros, and payloads that run past the end of `dat` or read as zeros (blocks the
// file system allocated but never wrote), each starting where the one before it ended.
bool tail_left_unwritten(const Bytes& idx, std::size_t from, std::uint64_t pos, const Bytes& dat) {
  std::optional<std::uint64_t> next = pos;  // unknown after an index record of zeros
  for (std::size_t j = from; j < idx.size() / kIdxRecordSize; ++j) {
    const std::uint8_t* raw = idx.data() + j * kIdxRecordSize;
    if (all_zero(ByteView(raw, kIdxRecordSize))) {
      next.reset();
      continue;
    }
    const RezazEntry e = decode_entry(raw);
    if (e.is_inline() || (next && e.offset != *next)) return false;
    const std::uint64_t end = std::uint64_t{e.offset} + e.len;
    if (end <= dat.size() && (e.len == 0 || !all_zero(ByteView(dat.data() + e.offset, e.len)))) return false;
    next = end;
  }
  return true;
}

// How much of `dat` the index records in `idx` can name: the furthest end of a non-inline
// payload among its records (their offsets and lengths are 32-bit, so never past 8 GiB).
// Bytes of dat past it belong to no record whatever the records prove, so they are not read.
std::uint64_t dat_bytes_named(const Bytes& idx) {
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < idx.size() / kIdxRecordSize; ++i) {
    const std::uint8_t* raw = idx.data() + i * kIdxRecordSize;
    if (all_zero(ByteView(raw, kIdxRecordSize))) continue;
    const RezazEntry e = decode_entry(raw);
    if (!e.is_inline()) end = std::max(end, std::uint64_t{e.offset} + e.len);
  }
  return end;
}

// What the records of a generation prove. Appends write payloads back to back in seq order and
// number the records one apart, so every record must carry the seq after its predecessor's,
// start its payload where the previous payload ended and match its checksum. The first record
// that does not ends what is kept; if it and every record after it are what a crash leaves
// (`tail_left_unwritten`), they are the torn tail and are cut; otherwise the log is damaged before
// its tail and the open fails, naming the record.
struct RecordWalk {
  std::size_t kept = 0;
  std::uint64_t dat_end = 0;  // where the kept records' payloads end in `dat`
};

RezazResult<RecordWalk> walk_records(const Bytes& idx, const Bytes& dat, const fs::path& idx_path,
                                     const fs::path& dat_path) {
  const std::size_t n = idx.size() / kIdxRecordSize;
  RecordWalk w;
  RezazEntry prev;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* raw = idx.data() + i * kIdxRecordSize;
    const RezazEntry e = decode_entry(raw);
    const std::uint64_t end = std::uint64_t{e.offset} + e.len;
    std::string why;
    if (i > 0 && e.seq != prev.seq + 1) {
      why = fmt::format("seq {} does not follow seq {} of record {}", e.seq, prev.seq, i - 1);
    } else if (e.is_inline()) {
      if (!inline_is_sound(e)) why = "its inline payload fails its checksum";
    } else if (e.offset != w.dat_end) {
      why = fmt::format("its payload starts at byte {} of {}, where the previous payload ended at {}", e.offset,
                        dat_path.string(), w.dat_end);
    } else if (end > dat.size()) {
      why = fmt::format("its payload ({} bytes at {}) runs past the end of {} ({} bytes)", e.len, e.offset,
                        dat_path.string(), dat.size());
      // A torn payload is a prefix of the one its record was written for and fails the checksum;
      // bytes up to the file's end that pass it are the whole payload, and the record's length
      // is what is damaged: cutting the record as a torn tail would drop an event that was
      // written whole (and perhaps synced).
      if (e.offset < dat.size() &&
          payload_checksum(ByteView(dat.data() + e.offset, dat.size() - e.offset)) == e.checksum()) {
        return std::unexpected(RezazError::io(fmt::format(
            "damaged log: record {} of {} (seq {}): {}, though the {} bytes there pass its checksum (its length is damaged)",
            i, idx_path.string(), e.seq, why, dat.size() - e.offset)));
      }
    } else if (payload_checksum(ByteView(dat.data() + e.offset, e.len)) != e.checksum()) {
      why = fmt::format("its payload ({} bytes at {} in {}) fails its checksum", e.len, e.offset, dat_path.string());
    }
    if (!why.empty()) {
      if (tail_left_unwritten(idx, i, w.dat_end, dat)) return w;
      return std::unexpected(
          RezazError::io(fmt::format("damaged log: record {} of {} (seq {}): {}", i, idx_path.string(), e.seq, why)));
    }
    ++w.kept;
    if (!e.is_inline()) w.dat_end = end;
    prev = e;
  }
  return w;
}

}  // namespace

std::array<std::uint8_t, kManifestSize> encode_manifest(std::uint32_t generation) {
  std::array<std::uint8_t, kManifestSize> b{};
  std::memcpy(b.data() + kManifestMagicOff, kManifestMagic.data(), kManifestMagic.size());
  b[kManifestVersionOff] = kManifestVersion;
  core::store_le(b.data() + kManifestGenOff, generation);
  core::store_le(b.data() + kManifestChecksumOff, manifest_checksum(b.data()));
  return b;
}

std::optional<std::uint32_t> decode_manifest(ByteView b) {
  if (b.size() < kManifestSize) return std::nullopt;
  if (std::memcmp(b.data() + kManifestMagicOff, kManifestMagic.data(), kManifestMagic.size()) != 0) {
    return std::nullopt;
  }
  if (b[kManifestVersionOff] != kManifestVersion) return std::nullopt;
  if (b[kManifestReservedOff] | b[kManifestReservedOff + 1] | b[kManifestReservedOff + 2]) {
    return std::nullopt;
  }
  if (core::load_le<std::uint32_t>(b.data() + kManifestChecksumOff) != manifest_checksum(b.data())) {
    return std::nullopt;
  }
  const auto g = core::load_le<std::uint32_t>(b.data() + kManifestGenOff);
  if (g == 0) return std::nullopt;
  return g;
}

void encode_entry(const RezazEntry& e, std::uint8_t* out) {
  core::store_le(out + kIdxSeqOff, e.seq);
  core::store_le(out + kIdxOffsetOff, e.offset);
  core::store_le(out + kIdxLenOff, e.len);
  core::store_le(out + kIdxFlagsOff, e.flags);
}

RezazEntry decode_entry(const std::uint8_t* in) {
  return {.seq = core::load_le<std::uint64_t>(in + kIdxSeqOff),
          .offset = core::load_le<std::uint32_t>(in + kIdxOffsetOff),
          .len = core::load_le<std::uint32_t>(in + kIdxLenOff),
          .flags = core::load_le<std::uint32_t>(in + kIdxFlagsOff)};
}

std::string generation_dir_name(std::uint32_t generation) { return fmt::format("v{:010}", generation); }

fs::path DiskSegment::file_path(File f) const {
  return dir_ / generation_dir_name(live_gen()) / kFileNames[static_cast<int>(f)];
}

RezazResult<DiskSegment::Opened> DiskSegment::open(const fs::path& base, std::string_view channel,
                                                   std::uint64_t fsync_every_n,
                                                   std::uint64_t fsync_max_bytes, bool discard_damaged) {
  auto held = hold(base, channel);
  if (!held) return std::unexpected(held.error());
  return open_held(std::move(*held), fsync_every_n, fsync_max_bytes, discard_damaged);
}

RezazResult<DiskSegment::Held> DiskSegment::hold(const fs::path& base, std::string_view channel) {
  fs::path dir = base;
  for (std::size_t pos = 0; pos <= channel.size();) {
    const std::size_t slash = std::min(channel.find('/', pos), channel.size());
    const std::string_view segment = channel.substr(pos, slash - pos);
    if (pos != 0 && is_layout_name(segment)) {
      return std::unexpected(RezazError::channel(fmt::format(
          "persistent channel \"{}\": segment \"{}\" is a file name of the log of the channel above it", channel,
          segment)));
    }
    dir /= std::string(segment);
    pos = slash + 1;
  }
  if (auto r = create_dirs(dir); !r) return std::unexpected(r.error());
  // Held before anything is read or repaired: what another process is still writing is no
  // torn tail.
  auto held = hold_directory(dir);
  if (!held) return std::unexpected(held.error());
  return Held{.dir = std::move(dir), .hold = std::move(*held)};
}

RezazResult<DiskSegment::Opened> DiskSegment::open_held(Held held, std::uint64_t fsync_every_n,
                                                        std::uint64_t fsync_max_bytes, bool discard_damaged) {
  const fs::path dir = std::move(held.dir);
  auto gen = choose_generation(dir, discard_damaged);
  if (!gen) return std::unexpected(gen.error());
  const std::uint32_t g = *gen;
  const fs::path gd = dir / generation_dir_name(g);
  // A generation is a directory of its log's own. One that is a link may lead to another log's
  // files, which the two would then both write (each appending its own seqs over the other's);
  // compactions only ever make real directories, so a link there was put there by hand.
  if (struct stat st; ::lstat(gd.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(RezazError::io(
        fmt::format("{} is a symbolic link: a log's generation is a directory of its own; left as it is", gd.string())));
  }
  if (auto r = create_dirs(gd); !r) return std::unexpected(r.error());
  const fs::path idx_path = gd / "idx", dat_path = gd / "dat", ts_path = gd / "ts";

  // Everything is read and checked before anything is cut, so that a damaged log is left as
  // it was found.
  // The index is read up to its last written extent: its records past that are zeros, what a
  // crash leaves unwritten, and are cut below like any such tail without being read. What is
  // read is held whole, so more than the machine's memory is refused. Of dat and ts only what
  // the index can name is read (a long tail past it is cut below, never held).
  auto idx_read = read_written(idx_path, kIdxRecordSize, physical_memory_bytes());
  if (!idx_read) return std::unexpected(idx_read.error());
  const bool idx_missing = idx_read->missing;
  std::uint64_t idx_size = idx_read->file_size;
  auto* idx_bytes = &idx_read->bytes;
  auto dat_read = read_prefix(dat_path, dat_bytes_named(*idx_bytes));
  if (!dat_read) return std::unexpected(dat_read.error());
  const bool dat_missing = dat_read->missing;
  std::uint64_t dat_size = dat_read->file_size;
  auto* dat = &dat_read->bytes;
  // A damaged log is emptied only when asked (its writer brings the content again), and only
  // here, under the hold.
  const auto empty_log = [&]() -> RezazResult<void> {
    if (auto r = create_missing_files(gd); !r) return r;
    for (const fs::path& p : {idx_path, dat_path, ts_path}) {
      if (auto r = truncate_file(p, 0); !r) return r;
    }
    idx_bytes->clear();
    idx_size = 0;
    dat->clear();
    dat_size = 0;
    return {};
  };
  if (idx_missing || dat_missing) {
    if (auto r = check_named_generation(dir, g); !r) {
      if (!discard_damaged) return std::unexpected(r.error());
      if (auto emptied = empty_log(); !emptied) return std::unexpected(emptied.error());
    }
  }
  auto ts_read = read_prefix(ts_path, idx_bytes->size() / kIdxRecordSize * kTsRecordSize);
  if (!ts_read) return std::unexpected(ts_read.error());
  auto* ts = &ts_read->bytes;
  auto walk = walk_records(*idx_bytes, *dat, idx_path, dat_path);
  if (!walk && discard_damaged) {
    if (auto emptied = empty_log(); !emptied) return std::unexpected(emptied.error());
    ts->clear();
    ts_read->file_size = 0;
    walk = RecordWalk{};
  }
  if (!walk) return std::unexpected(walk.error());
  const std::size_t kept = walk->kept;

  // The torn tail: a partial or unwritten index tail, and payload bytes that belong to no kept
  // record.
  if (idx_size > kept * kIdxRecordSize) {
    if (auto r = truncate_file(idx_path, kept * kIdxRecordSize); !r) return std::unexpected(r.error());
  }
  if (dat_size > walk->dat_end) {
    dat->resize(walk->dat_end);
    if (auto r = truncate_file(dat_path, walk->dat_end); !r) return std::unexpected(r.error());
  }
  std::vector<RezazEntry> records(kept);
  for (std::size_t i = 0; i < kept; ++i) records[i] = decode_entry(idx_bytes->data() + i * kIdxRecordSize);

  // Timestamps. A crash between the idx and ts writes leaves records without one; those are
  // stamped with the open time, written after the whole stamps on disk (a partial one is cut),
  // so the appends that follow stay aligned with their records. Stamps past the kept records
  // are cut for the same reason.
  // Stamps that read as zeros at the end are space the file reserved and a crash left
  // unwritten: those records have none either.
  std::vector<std::uint64_t> stamps(kept, core::unix_ns());
  std::size_t have = std::min(kept, ts->size() / kTsRecordSize);
  while (have > 0 && all_zero(ByteView(ts->data() + (have - 1) * kTsRecordSize, kTsRecordSize))) --have;
  for (std::size_t i = 0; i < have; ++i) stamps[i] = core::load_le<std::uint64_t>(ts->data() + i * kTsRecordSize);
  if (have < kept) {
    if (auto r = append_missing_stamps(ts_path, stamps, have); !r) return std::unexpected(r.error());
  } else if (ts_read->file_size > kept * kTsRecordSize) {
    (void)truncate_file(ts_path, kept * kTsRecordSize);
  }

  std::shared_ptr<DiskSegment> seg(new DiskSegment());
  seg->hold_ = std::move(held.hold);
  seg->dir_ = dir;
  seg->live_gen_.store(g);
  seg->fsync_every_n_ = fsync_every_n;
  seg->fsync_max_bytes_ = fsync_max_bytes;
  for (int f = 0; f < 3; ++f) {
    const fs::path p = gd / kFileNames[f];
    auto fd = open_read_write(p);
    if (!fd) return std::unexpected(fd.error());
    auto dup = dup_fd(*fd, p);
    if (!dup) return std::unexpected(dup.error());
    auto len = file_length(fd->get(), p);
    if (!len) return std::unexpected(len.error());
    seg->writers_[f].fd = std::move(*fd);
    seg->flushers_[f].fd = std::move(*dup);
    seg->lens_[f].store(*len);
    seg->reserved_[f] = *len;
  }
  sweep_orphan_generations(dir, g);

  Opened out{.segment = std::move(seg)};
  out.restored.entries = std::move(records);
  out.restored.dat = std::move(*dat);
  out.restored.timestamps = std::move(stamps);
  return out;
}

RezazResult<void> DiskSegment::append(File f, ByteView data) {
  const int i = static_cast<int>(f);
  Handle& h = writers_[i];
  std::lock_guard lock(h.mu);
  const std::uint64_t at = lens_[i].load(std::memory_order_acquire);
  const std::uint64_t end = at + data.size();
  if (end > reserved_[i]) reserve(f, end);
  // The file's path (a few allocations) is built only for the error.
  if (const int err = write_all_at_errno(h.fd.get(), data, at); err != 0) {
    return std::unexpected(RezazError::io_errno("write", file_path(f).string(), err));
  }
  reserved_[i] = std::max(reserved_[i], end);
  lens_[i].store(end, std::memory_order_release);
  return {};
}

void DiskSegment::reserve(File f, std::uint64_t end) noexcept {
  if (!reserving_.load(std::memory_order_relaxed)) return;
  const int i = static_cast<int>(f);
  const std::uint64_t target = (end + std::clamp(end, kMinReserve, kMaxReserve) + kReserveBlock - 1) / kReserveBlock *
                               kReserveBlock;
  const int err = preallocate_errno(writers_[i].fd.get(), reserved_[i], target - reserved_[i]);
  if (err == 0) {
    reserved_[i] = target;
  } else if (err == EOPNOTSUPP || err == ENOSYS) {
    reserving_.store(false, std::memory_order_relaxed);
  }
  // Any other refusal (no space left) leaves the write to find out for itself.
}

void DiskSegment::trim() noexcept {
  if (poisoned()) return;
  for (int i = 0; i < 3; ++i) {
    std::lock_guard lock(writers_[i].mu);
    const std::uint64_t len = lens_[i].load(std::memory_order_acquire);
    if (reserved_[i] > len && ::ftruncate(writers_[i].fd.get(), static_cast<off_t>(len)) == 0) reserved_[i] = len;
  }
}

void DiskSegment::rollback_truncate(File f, std::uint64_t len) {
  const int i = static_cast<int>(f);
  std::lock_guard lock(writers_[i].mu);
  // Cuts the reserved space too: what lies past `len` may be part of the refused write.
  if (::ftruncate(writers_[i].fd.get(), static_cast<off_t>(len)) != 0) {
    poisoned_.store(true, std::memory_order_release);
    return;
  }
  reserved_[i] = len;
  lens_[i].store(len, std::memory_order_release);
}

void DiskSegment::account(std::uint64_t events, std::uint64_t bytes) {
  bool wake = false;
  if (fsync_every_n_ != 0) {
    const std::uint64_t now = appends_since_sync_.fetch_add(events, std::memory_order_acq_rel) + events;
    if (now >= fsync_every_n_) {
      appends_since_sync_.store(0, std::memory_order_release);
      wake = true;
    }
  }
  if (fsync_max_bytes_ != 0) {
    const std::uint64_t now = bytes_since_sync_.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
    if (now >= fsync_max_bytes_) {
      bytes_since_sync_.store(0, std::memory_order_release);
      wake = true;
    }
  }
  commit_.written();
  if (wake) sync_notify_.notify_one();
}

RezazResult<void> DiskSegment::sync() {
  return commit_.commit([this] { return flush_files(); });
}

RezazResult<void> DiskSegment::flush_files() {
  // The flush-handle mutexes in the order compaction takes them.
  std::unique_lock l0(flushers_[0].mu), l1(flushers_[1].mu), l2(flushers_[2].mu);
  const std::array<int, 3> fds = {flushers_[0].fd.get(), flushers_[1].fd.get(), flushers_[2].fd.get()};
  std::array<int, 3> errors{};
  group_flush_.run(fds, errors);
  for (int f = 0; f < 3; ++f) {
    if (errors[f] != 0) {
      return std::unexpected(RezazError::io_errno("fsync", file_path(static_cast<File>(f)).string(), errors[f]));
    }
  }
  bytes_since_sync_.store(0, std::memory_order_release);
  return {};
}

RezazResult<void> DiskSegment::compact_to(std::span<const RezazEntry> kept,
                                          std::span<const std::uint64_t> timestamps,
                                          std::uint64_t new_base) {
  if (poisoned()) return std::unexpected(RezazError::io("rezaz segment is poisoned; refusing compact_to"));
  if (kept.size() != timestamps.size()) {
    return std::unexpected(RezazError::io(fmt::format(
        "compact_to: index/timestamp length mismatch ({} vs {})", kept.size(), timestamps.size())));
  }
  const std::uint32_t g = live_gen();
  if (g == UINT32_MAX) return std::unexpected(RezazError::io(std::string(kCompactLimitText)));
  const std::uint32_t next = g + 1;

  std::vector<RezazEntry> rebased(kept.begin(), kept.end());
  for (auto& e : rebased) {
    if (e.is_inline()) continue;
    if (e.offset < new_base) {
      return std::unexpected(RezazError::encode(fmt::format(
          "compact_to: heap entry with payload_offset={} below dat_base={} would corrupt the new "
          "dat layout",
          e.offset, new_base)));
    }
    e.offset = static_cast<std::uint32_t>(e.offset - new_base);
  }
  const Bytes idx = encode_entries(rebased);
  const Bytes ts = encode_timestamps(timestamps);
  auto old_dat = read_prefix(file_path(File::Dat), length(File::Dat));
  if (!old_dat) return std::unexpected(old_dat.error());
  const Bytes& old = old_dat->bytes;
  const ByteView dat = new_base >= old.size() ? ByteView() : ByteView(old.data() + new_base, old.size() - new_base);

  const fs::path nd = dir_ / generation_dir_name(next);
  // A compaction that fails part way (a full disk, most often) removes what it wrote of the
  // new generation: left in place, its files would hold the room the live one's appends and
  // the next try need, until the channel is opened again.
  const auto abandon = [&](RezazError e) -> RezazResult<void> {
    delete_generation(dir_, next);
    return std::unexpected(std::move(e));
  };
  delete_generation(dir_, next);  // anything at its name is an orphan, a link made by hand too
  if (auto r = create_dirs(nd); !r) return abandon(r.error());
  const std::array<ByteView, 3> contents = {dat, ByteView(idx), ByteView(ts)};
  // Written in the order idx, dat, ts.
  for (int f : {1, 0, 2}) {
    if (auto r = rewrite_file(nd / kFileNames[f], contents[f]); !r) return abandon(r.error());
  }
  if (auto r = fsync_path(nd); !r) return abandon(r.error());
  std::array<Fd, 3> new_writers, new_flushers;
  for (int f = 0; f < 3; ++f) {
    const fs::path p = nd / kFileNames[f];
    auto fd = open_read_write(p);
    if (!fd) return abandon(fd.error());
    auto dup = dup_fd(*fd, p);
    if (!dup) return abandon(dup.error());
    new_writers[f] = std::move(*fd);
    new_flushers[f] = std::move(*dup);
  }
  {
    std::unique_lock w0(writers_[0].mu), w1(writers_[1].mu), w2(writers_[2].mu);
    std::unique_lock f0(flushers_[0].mu), f1(flushers_[1].mu), f2(flushers_[2].mu);
    if (auto r = write_manifest_atomic(dir_, next); !r) return abandon(r.error());
    for (int f = 0; f < 3; ++f) {
      writers_[f].fd = std::move(new_writers[f]);
      flushers_[f].fd = std::move(new_flushers[f]);
      lens_[f].store(contents[f].size(), std::memory_order_release);
      reserved_[f] = contents[f].size();
    }
    live_gen_.store(next, std::memory_order_release);
  }
  delete_generation(dir_, g);
  return {};
}

}  // namespace vyx::rezaz::detail
