// The file discipline of organisation trust state: authority files and the revocation state
// file are opened without following a final symbolic link and must be regular files; the
// directories that hold key material must be ones no other local account can change.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/bytes.h"
#include "core/file_io.h"
#include "mesh/org/authority.h"

namespace vyx::mesh::org {

// A failed file-system call: the errno (0 for a refusal made here) and the text shown to
// the operator, the system's description with its error number ("No such file or directory
// (os error 2)") or one of the refusals below.
struct FileFailure {
  int sys_errno = 0;
  std::string text;
  bool not_found() const noexcept;
};

// "<strerror> (os error <n>)".
std::string os_error_text(int err);

// The path as the operator reads it: its bytes as UTF-8, each ill-formed part replaced by
// U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Opens path read-only, close-on-exec, without following a final symbolic link and without
// waiting on a FIFO. A final symbolic link is refused with "refusing symlink: authority files
// must be regular files", anything else that is not a regular file with "refusing non-regular
// file: authority files must be regular files"; a missing file stays a not-found failure.
std::expected<core::OpenFile, FileFailure> open_regular_nofollow(const std::filesystem::path& path);

// open_regular_nofollow, then the whole file.
std::expected<Bytes, FileFailure> read_regular_nofollow(const std::filesystem::path& path);

// read_regular_nofollow for a file holding trust state, which must also be owned by the
// effective user and writable by no one else: "refusing untrusted file: it is owned by uid N;
// authority files must be owned by the current user and writable by no one else" (or "its
// mode 0664 lets group or others write it"). Checked on the opened file.
std::expected<Bytes, FileFailure> read_trusted_nofollow(const std::filesystem::path& path);

// The working directory, and a path with every symbolic link and ".." resolved (realpath);
// errno on failure.
std::expected<std::filesystem::path, int> current_dir();
std::expected<std::filesystem::path, int> canonical_path(const std::filesystem::path& path);

// The path without its last component, read as written ("." and ".." are components like any
// other); empty for "/" and for a single relative name.
std::filesystem::path lexical_parent(const std::filesystem::path& path);

// Makes `dir` absolute (joined to the working directory when relative or empty) and rebuilds it
// from its components: no empty or "." component, single separators, no trailing separator;
// ".." stays where it is.
std::expected<std::filesystem::path, OrgAuthorityError> normalize_authority_dir(const std::filesystem::path& dir);

// The ancestors of `dir` (not `dir` itself), from its nearest existing ancestor, canonical,
// up to "/": each must be owned by the effective user or root, and not writable by group or
// others unless its sticky bit is set. Errors name `dir`.
std::expected<void, OrgAuthorityError> validate_unix_ancestor_chain(const std::filesystem::path& dir);

// `dir` itself, not followed through a symbolic link: an existing directory owned by the
// effective user and not writable by group or others. Root owning it is not enough, and the
// sticky bit excuses nothing.
std::expected<void, OrgAuthorityError> check_trusted_directory(const std::filesystem::path& dir);

// Creates the normalised `dir` (and its missing parents, each 0700) when it does not exist and
// re-checks its ancestors; checks it (check_trusted_directory); sets its mode to exactly 0700.
// Run after validate_unix_ancestor_chain passed once.
std::expected<void, OrgAuthorityError> ensure_secure_authority_dir(const std::filesystem::path& dir);

}  // namespace vyx::mesh::org
