#include "storage/rezaz/manager.h"

#include <algorithm>
#include <system_error>

namespace vyx::rezaz {

std::shared_ptr<Rezaz> Rezaz::create(std::optional<std::filesystem::path> persistent_dir) {
  auto r = std::make_shared<Rezaz>();
  if (persistent_dir) r->with_persistent_dir(std::move(*persistent_dir));
  return r;
}

RezazResult<RezazFile> Rezaz::open_file(const mesh::channel::ChannelName& name, RezazFileConfig config) {
  const std::string& key = name.string();
  if (auto found = files_.read(key, [](const RezazFile* f) { return f ? std::optional<RezazFile>(*f) : std::nullopt; })) {
    return *found;
  }
  return files_.write(key, [&](auto& map) -> RezazResult<RezazFile> {
    if (auto it = map.find(key); it != map.end()) return it->second;
    std::optional<RezazFile> file;
    if (config.persistent) {
      if (!persistent_dir_) {
        return std::unexpected(RezazError::channel("config.persistent=true requires Rezaz::with_persistent_dir(...)"));
      }
      auto opened = RezazFile::open_persistent(*persistent_dir_, key, std::move(config));
      if (!opened) return std::unexpected(opened.error());
      file = std::move(*opened);
    } else {
      file = RezazFile::create(key, std::move(config));
    }
    map.emplace(key, *file);
    return *file;
  });
}

RezazResult<std::optional<RezazFile>> Rezaz::find_file(const mesh::channel::ChannelName& name,
                                                       RezazFileConfig config) {
  const std::string& key = name.string();
  if (auto found = files_.read(key, [](const RezazFile* f) { return f ? std::optional<RezazFile>(*f) : std::nullopt; })) {
    return found;
  }
  if (!config.persistent || !persistent_dir_) return std::optional<RezazFile>{};
  // The directory layout of a persistent file: one directory per name segment.
  std::filesystem::path dir = *persistent_dir_;
  for (std::size_t pos = 0; pos <= key.size();) {
    const std::size_t slash = std::min(key.find('/', pos), key.size());
    dir /= key.substr(pos, slash - pos);
    pos = slash + 1;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::optional<RezazFile>{};
  auto opened = open_file(name, std::move(config));
  if (!opened) return std::unexpected(opened.error());
  return std::optional<RezazFile>(std::move(*opened));
}

}  // namespace vyx::rezaz
