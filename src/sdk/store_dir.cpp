/*
 * Resolves the per-user directory from the environment first and the password database second,
 * only building a path: nothing is created or checked for existence.
 */
#include "sdk/store_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace vyx::sdk {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are tested.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> vyx_mesh_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "vyx-mesh";
  }
  if (auto home = home_dir()) return *home / ".local" / "share" / "vyx-mesh";
  return std::nullopt;
}

}  // namespace vyx::sdk
