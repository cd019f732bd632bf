#pragma once

// The rules every manifest path and link target passes before fetching writes the entry. Pure
// functions over text; nothing here touches the file system.
//
// Splitting (shared by all rules): the text is split at "/"; empty pieces are dropped; a
// leading "/" gives a root component; "." is dropped except as the first piece of a relative
// path, where it gives a current-directory component; ".." gives a parent component; every
// other piece is a name.
//
// Link comparisons use folded names (default lower-casing with final sigma, then NFC), so a
// tree rebuilt on a case-insensitive or normalising file system cannot route a path or a
// target through a link written in another case or form.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/dirxfer/error.h"

namespace vyx::dirxfer {

// A manifest's links, each as its folded component list; ordered for logarithmic lookups.
using SymlinkSet = std::set<std::vector<std::string>>;

// One name component lower-cased (full default mappings, Greek capital sigma final at the end
// of a word) and then normalised to NFC. `component` must be UTF-8.
std::string fold_component(std::string_view component);

// The folded name components of a plain relative path (current-directory components
// skipped), or nothing when the path holds a root or a parent component.
std::optional<std::vector<std::string>> normal_components(std::string_view path);

// `root` with the name components of `relative` appended unchanged; UnsafePath carrying
// `relative` when it is empty, holds a NUL byte or holds any other component (a leading "./"
// included).
std::expected<std::filesystem::path, DirError> safe_join(const std::filesystem::path& root,
                                                         std::string_view relative);

// Refuses an absolute target, a target holding a NUL byte, a link below another link, and a
// target that climbs above the stored root or passes through another link; the last component
// may itself be a link.
std::expected<void, DirError> check_link_target(std::string_view link_path, std::string_view target,
                                                const SymlinkSet& links);

}  // namespace vyx::dirxfer
