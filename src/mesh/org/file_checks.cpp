/*
 * Opens and reads trust files, and prepares the directory that holds them, with checks on type,
 * owner and mode. File reads go through the core file layer with shared options, and from_core
 * turns its errors into operator text. For a directory the order is normalize_authority_dir,
 * validate_unix_ancestor_chain, then ensure_secure_authority_dir, which creates what is missing
 * and repeats the ancestor check. Nothing is cached, so an answer describes the file system at the
 * moment of the call.
 */
#include "mesh/org/file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <string_view>
#include <system_error>

#include "core/file_error.h"
#include "core/utf8.h"

namespace vyx::mesh::org {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSymlinkRefusal = "refusing symlink: authority files must be regular files";
constexpr std::string_view kNonRegularRefusal =
    "refusing non-regular file: authority files must be regular files";

// Gives refusals an errno as well as a text: ELOOP for a symbolic link, EINVAL for another
// non-regular file, EPERM for a wrong owner or mode. A missing file must keep ENOENT, because
// not_found() looks at nothing else.
FileFailure from_core(const core::FileError& e) {
  switch (e.code) {
    case core::FileErrc::kSymlinkRefused: return {ELOOP, std::string(kSymlinkRefusal)};
    case core::FileErrc::kNotRegularFile: return {EINVAL, std::string(kNonRegularRefusal)};
    case core::FileErrc::kNotFound: return {ENOENT, os_error_text(ENOENT)};
    case core::FileErrc::kIo: return {e.sys_errno, os_error_text(e.sys_errno)};
    case core::FileErrc::kWrongOwner:
    case core::FileErrc::kInsecureMode:
      return {EPERM, "refusing untrusted file: " + core::untrusted_problem(e).value_or("") +
                         "; authority files must be owned by the current user and writable by no one else"};
    default: return {EIO, core::message(e)};
  }
}

// The default size limit is far above any authority file: a huge one (damage, or a sparse
// file) is refused from its size instead of being read into memory.
core::ReadOptions nofollow_options() { return {.no_follow = true, .require_owner_only = false}; }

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
  // Each round takes one character or one ill-formed part off the front, so valid text around a
  // bad byte survives: a, 0xFF, b becomes a, U+FFFD, b.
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

std::expected<Bytes, FileFailure> read_trusted_nofollow(const fs::path& path) {
  // Works on its own copy of the shared options, so the owner and write check applies to this read
  // and leaves the plain open and read as they are.
  auto options = nofollow_options();
  options.require_owner_write_only = true;
  auto bytes = core::read_file(path, options);
  if (!bytes) return std::unexpected(from_core(bytes.error()));
  return std::move(*bytes);
}

namespace {

// The components of a path as written, without empty ones ("." and ".." kept).
std::vector<std::string> lexical_parts(const std::string& text) {
  // A component is kept only when it has at least one character, so "/a//b/" gives "a" and "b",
  // and both "/" and an empty text give nothing. The leading slash is lost here, so callers must
  // note it themselves.
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t next = std::min(text.find('/', pos), text.size());
    if (next > pos) parts.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

fs::path join_parts(bool absolute, const std::vector<std::string>& parts, std::size_t count) {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return fs::path(out);
}

constexpr std::string_view kAncestorWarning =
    " — another account could replace the authority directory entry through it";

}  // namespace

std::expected<fs::path, int> current_dir() {
  // With a null buffer getcwd allocates one of the needed size, which has to be released with free
  // once the path has copied it.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::unexpected(errno);
  fs::path out(cwd);
  std::free(cwd);
  return out;
}

std::expected<fs::path, int> canonical_path(const fs::path& path) {
  // Every component must exist for realpath to succeed, so callers pass a path already known to
  // exist. Its result is allocated too and is freed below.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Works on the text alone and never touches the disk: "/a/b" gives "/a", "/a" gives "/", and "/"
// gives an empty path. The empty result is what ends the upward walks in this code.
fs::path lexical_parent(const fs::path& path) {
  const std::string& text = path.native();
  const bool absolute = !text.empty() && text.front() == '/';
  const auto parts = lexical_parts(text);
  if (parts.empty()) return {};
  if (parts.size() == 1 && !absolute) return {};
  return join_parts(absolute, parts, parts.size() - 1);
}

std::expected<fs::path, OrgAuthorityError> normalize_authority_dir(const fs::path& dir) {
  fs::path absolute = dir;
  if (dir.empty() || dir.native().front() != '/') {
    auto cwd = current_dir();
    if (!cwd) {
      return std::unexpected(OrgAuthorityError::io(dir, "normalize authority directory: " + os_error_text(cwd.error())));
    }
    absolute = *cwd / dir;
  }
  std::vector<std::string> parts;
  for (auto& part : lexical_parts(absolute.native())) {
    // Only "." is dropped. Removing ".." together with the name before it could change the target
    // when that name is a symbolic link. From /srv, "./x//y/" becomes "/srv/x/y".
    if (part != ".") parts.push_back(std::move(part));
  }
  return join_parts(true, parts, parts.size());
}

std::expected<void, OrgAuthorityError> validate_unix_ancestor_chain(const fs::path& dir) {
  fs::path ancestor;
  // Climbs until a parent exists, because the directory may not have been created yet. For /a/b/c
  // with only /a present, /a/b fails and /a becomes the ancestor.
  for (fs::path current = dir;;) {
    if (current.empty() || current == "/") return {};
    fs::path parent = lexical_parent(current);
    if (parent.empty()) return {};
    struct stat st{};
    if (::stat(parent.c_str(), &st) == 0) {
      ancestor = std::move(parent);
      break;
    }
    current = std::move(parent);
  }
  const auto euid = ::geteuid();
  auto canonical = canonical_path(ancestor);
  if (!canonical) {
    return std::unexpected(OrgAuthorityError::io(dir, "authority directory ancestor: " + os_error_text(canonical.error())));
  }
  // The starting path is canonical, so lstat sees the real directories. The root test at the end
  // of the body is needed, since the parent of "/" is "/" again and the loop would not end.
  for (fs::path checked = *canonical;; checked = checked.parent_path()) {
    struct stat st{};
    if (::lstat(checked.c_str(), &st) != 0) {
      return std::unexpected(OrgAuthorityError::io(dir, "authority directory ancestor: " + os_error_text(errno)));
    }
    std::string reason;
    if (st.st_uid != 0 && st.st_uid != euid) {
      reason = fmt::format("owned by uid {}, neither the current user {} nor root", st.st_uid, euid);
    } else if ((st.st_mode & 022) != 0 && (st.st_mode & 01000) == 0) {
      reason = fmt::format("group/other-writable without the sticky bit (mode {:04o})", st.st_mode & 06777);
    }
    if (!reason.empty()) {
      return std::unexpected(OrgAuthorityError::untrusted_directory(
          dir, "ancestor " + path_text(checked) + " " + reason + std::string(kAncestorWarning)));
    }
    if (checked == checked.root_path()) return {};
  }
}

std::expected<void, OrgAuthorityError> check_trusted_directory(const fs::path& dir) {
  struct stat st{};
  // With lstat a symbolic link to a directory is seen as a link, so it fails the directory test
  // below instead of being judged by its target.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(OrgAuthorityError::io(dir, "authority directory: " + os_error_text(errno)));
  }
  const auto euid = ::geteuid();
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(OrgAuthorityError::untrusted_directory(dir, "path exists but is not a directory"));
  }
  if (st.st_uid != euid) {
    return std::unexpected(OrgAuthorityError::untrusted_directory(
        dir, fmt::format("owned by uid {}, not the current effective user {}", st.st_uid, euid)));
  }
  if ((st.st_mode & 022) != 0) {
    return std::unexpected(OrgAuthorityError::untrusted_directory(
        dir, fmt::format("group/other-writable (mode {:04o})", st.st_mode & 0777)));
  }
  return {};
}

std::expected<void, OrgAuthorityError> ensure_secure_authority_dir(const fs::path& dir) {
  const auto io = [&](int err) {
    return std::unexpected(OrgAuthorityError::io(dir, "authority directory: " + os_error_text(err)));
  };
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    // Only a missing entry leads to creation; other failures, such as a denied search, are
    // returned as they are.
    if (errno != ENOENT) return io(errno);
    std::vector<fs::path> missing;
    for (fs::path current = dir; !current.empty(); current = lexical_parent(current)) {
      if (::stat(current.c_str(), &st) == 0) break;
      missing.push_back(current);
    }
    // The list was filled from the deepest path upwards, so it is walked backwards to create each
    // parent before its child. An entry that appeared in the meantime makes mkdir fail, and the
    // call fails with it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), core::kOwnerOnlyDirMode) != 0) return io(errno);
    }
    if (auto ancestors = validate_unix_ancestor_chain(dir); !ancestors) return ancestors;
  }
  if (auto trusted = check_trusted_directory(dir); !trusted) return trusted;
  // Runs after the trust check, so the mode of a directory that was refused is left alone. One
  // with mode 0755 passes that check and is narrowed to 0700 here.
  if (::chmod(dir.c_str(), core::kOwnerOnlyDirMode) != 0) return io(errno);
  return {};
}

}  // namespace vyx::mesh::org
