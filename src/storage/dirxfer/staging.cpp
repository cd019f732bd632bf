#include "storage/dirxfer/staging.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

namespace vyx::dirxfer {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_seq{0};

DirError already_exists(const char* text) {
  return DirError::from_io(std::make_error_code(std::errc::file_exists), text);
}

// Removes a tree and ignores the outcome.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// An io error for `err` that names the path it concerned.
DirError path_error(int err, const fs::path& path) {
  const auto ec = std::error_code(err, std::generic_category());
  return DirError::from_io(ec, lossy_utf8(path.native()) + ": " + ec.message());
}

// Errors name the destination side, the path the caller gave.
std::expected<void, DirError> rename_path(const fs::path& from, const fs::path& to, const fs::path& named) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(path_error(errno, named));
  return {};
}

// The destination's name as the staging and backup names carry it: cut (at a character) so that
// the ".", the ".replaced_" and the suffix around it still fit a name of the file system, for a
// destination whose own name is near that length.
std::string name_within(std::string_view name) {
  constexpr std::size_t kRoom = NAME_MAX - 32;
  if (name.size() <= kRoom) return std::string(name);
  std::size_t cut = kRoom;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

}  // namespace

std::uint64_t unique_suffix() {
  std::uint64_t n = g_seq.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() >= 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    const std::uint64_t t = static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL +
                            static_cast<std::uint64_t>(nanos.count());
    n ^= std::rotl(t, 17);
  }
  n ^= std::rotl(static_cast<std::uint64_t>(::getpid()), 43);
  return n;
}

std::string suffix_text(std::uint64_t suffix) { return fmt::format("{:016x}", suffix); }

std::expected<DestinationSplit, DirError> split_destination(const fs::path& dest) {
  std::string_view text = dest.native();
  const auto refuse = [&] { return std::unexpected(DirError::unsafe_path(lossy_utf8(dest.native()))); };
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  const auto slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return refuse();
  // "a/./" and "a/." split with "." dropped, so their last component is "a" in the manifest
  // rules; a destination is taken literally and such a final "." is refused above.
  DestinationSplit out;
  if (slash == std::string_view::npos) {
    out.parent = ".";
  } else {
    std::string_view parent = text.substr(0, slash);
    while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
    out.parent = parent.empty() ? fs::path("/") : fs::path(std::string(parent));
  }
  out.name = lossy_utf8(last);
  return out;
}

std::expected<void, DirError> check_destination(const fs::path& dest) {
  struct stat st;
  if (::stat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
  } else if (errno != ENOENT) {
    return std::unexpected(path_error(errno, dest));
  } else if (::lstat(dest.c_str(), &st) != 0) {
    return {};  // absent (and no link to nothing)
  }
  return std::unexpected(DirError::from_io(std::make_error_code(std::errc::not_a_directory),
                                           lossy_utf8(dest.native()) +
                                               ": exists and is not a directory (only a directory is replaced)"));
}

std::expected<fs::path, DirError> alloc_temp_dir(const fs::path& parent, const std::string& name) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(DirError::from_io(ec, lossy_utf8(parent.native()) + ": " + ec.message()));
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto path = parent / ("." + name_within(name) + ".fetch_" + suffix_text(unique_suffix()));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return std::unexpected(path_error(errno, parent));
  }
  return std::unexpected(already_exists("fetch_dir: could not allocate a unique temp directory"));
}

std::expected<void, DirError> install_tree(const fs::path& staging, const fs::path& dest) {
  // Checked again here: the destination may have changed while the tree was fetched.
  if (auto ok = check_destination(dest); !ok) {
    remove_tree(staging);
    return ok;
  }
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0) {
    auto moved = rename_path(staging, dest, dest);
    if (!moved) remove_tree(staging);
    return moved;
  }
  auto split = split_destination(dest);
  if (!split) return std::unexpected(split.error());

  // One atomic exchange: no moment without a destination, even across a crash. The old tree
  // then lies at the staging path and goes with it.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
    remove_tree(staging);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    const int err = errno;
    remove_tree(staging);
    return std::unexpected(path_error(err, dest));
  }

  std::optional<fs::path> backup;
  for (int attempt = 0; attempt < kNameAttempts && !backup; ++attempt) {
    auto candidate = split->parent / ("." + name_within(split->name) + ".replaced_" + suffix_text(unique_suffix()));
    struct stat probe;
    if (::stat(candidate.c_str(), &probe) != 0) backup = std::move(candidate);
  }
  if (!backup) return std::unexpected(already_exists("fetch_dir: could not allocate a backup path"));
  if (auto aside = rename_path(dest, *backup, dest); !aside) return aside;
  if (auto moved = rename_path(staging, dest, dest); !moved) {
    (void)::rename(backup->c_str(), dest.c_str());
    remove_tree(staging);
    return moved;
  }
  remove_tree(*backup);
  return {};
}

}  // namespace vyx::dirxfer
