// The per-user "vyx-mesh" directory that holds the SDK's machine-shared stores (the pin file,
// the revocation store): the user's local data directory ($XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share), joined with "vyx-mesh". The home directory is $HOME,
// else the user's password entry.
#pragma once

#include <filesystem>
#include <optional>

namespace vyx::sdk {

// Nothing when neither a data directory nor a home directory resolves.
std::optional<std::filesystem::path> vyx_mesh_dir();

}  // namespace vyx::sdk
