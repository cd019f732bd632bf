#include "mesh/org/file_checks.h"

#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>

#include "core/utf8.h"

namespace vyx::mesh::org {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSymlinkRefusal = "refusing symlink: authority files must be regular files";
constexpr std::string_view kNonRegularRefusal =
    "refusing non-regular file: authority files must be regular files";

FileFailure from_core(const core::FileError& e) {
  switch (e.code) {
    case core::FileErrc::kSymlinkRefused: return {ELOOP, std::string(kSymlinkRefusal)};
    case core::FileErrc::kNotRegularFile: return {EINVAL, std::string(kNonRegularRefusal)};
    case core::FileErrc::kNotFound: return {ENOENT, os_error_text(ENOENT)};
    case core::FileErrc::kIo: return {e.sys_errno, os_error_text(e.sys_errno)};
    default: return {EIO, core::message(e)};
  }
}

core::ReadOptions nofollow_options() {
  return {.no_follow = true, .require_owner_only = false,
          .max_size = std::numeric_limits<std::uint64_t>::max()};
}

}  // namespace

bool FileFailure::not_found() const noexcept { return sys_errno == ENOENT; }

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string path_text(const fs::path& path) {
  std::string_view raw = path.native();
  if (core::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    const auto c = core::first_utf8_char(raw);
    if (c.valid) {
      out.append(raw.substr(0, c.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    raw.remove_prefix(c.length);
  }
  return out;
}

std::expected<core::OpenFile, FileFailure> open_regular_nofollow(const fs::path& path) {
  auto opened = core::open_regular_file(path, nofollow_options());
  if (!opened) return std::unexpected(from_core(opened.error()));
  return std::move(*opened);
}

std::expected<Bytes, FileFailure> read_regular_nofollow(const fs::path& path) {
  auto bytes = core::read_file(path, nofollow_options());
  if (!bytes) return std::unexpected(from_core(bytes.error()));
  return std::move(*bytes);
}

}  // namespace vyx::mesh::org
