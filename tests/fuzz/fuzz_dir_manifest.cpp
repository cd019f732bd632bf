// libFuzzer target for directory manifests as another node sends them and for the path and
// link rules every entry passes: whatever decodes re-encodes to bytes that decode to the same
// manifest, and no path, target or name makes a rule crash or hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/dirxfer/manifest.h"
#include "storage/dirxfer/path_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyx::dirxfer;
  const vyx::ByteView input(data, size);

  (void)fold_component(lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size)));

  auto m = DirManifest::decode(input);
  if (!m) return 0;
  auto again = DirManifest::decode(m->encode());
  if (!again || *again != *m) std::abort();

  SymlinkSet links;
  for (const auto& e : m->entries) {
    if (std::holds_alternative<DirEntry::Symlink>(e.kind)) {
      if (auto c = normal_components(e.path)) links.insert(std::move(*c));
    }
  }
  for (const auto& e : m->entries) {
    // A joined path holds only name components: nothing climbs out of the root.
    if (auto joined = safe_join("/root", e.path)) {
      for (const auto& part : joined->relative_path()) {
        if (part == ".." || part == ".") std::abort();
      }
    }
    if (const auto* l = std::get_if<DirEntry::Symlink>(&e.kind)) (void)check_link_target(e.path, l->target, links);
  }
  return 0;
}
