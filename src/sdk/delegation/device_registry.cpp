#include "sdk/delegation/device_registry.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/hex.h"
#include "core/json_record.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "sdk/delegation/revocation_store.h"
#include "sdk/locked_file.h"
#include "sdk/store_dir.h"

namespace vyx::sdk {

namespace fs = std::filesystem;
namespace json = core::json;
using mesh::identity::EntityId;

namespace {

struct StoredDevice {
  std::string device;
  std::string name;
  std::vector<std::string> tags;
  std::uint64_t enrolled_at = 0;
  std::optional<std::uint64_t> revoked_at;
};

json::Result<StoredDevice> read_stored_device(json::Value v) {
  StoredDevice d;
  auto done = json::RecordReader::for_struct(v, "StoredDevice")
                  .required("device", d.device)
                  .required("name", d.name)
                  .defaulted("tags", d.tags)
                  .required("enrolled_at", d.enrolled_at)
                  .optional("revoked_at", d.revoked_at)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return d;
}

}  // namespace
}  // namespace vyx::sdk

template <>
struct vyx::core::json::FromJson<vyx::sdk::StoredDevice> {
  static Result<vyx::sdk::StoredDevice> read(Value v) { return vyx::sdk::read_stored_device(v); }
};

namespace vyx::sdk {

namespace {

DeviceRegistryError registry_error(DeviceRegistryErrc code, const fs::path& path, std::string detail) {
  return {code, path.string(), std::move(detail)};
}

}  // namespace

std::string DeviceRegistryError::message() const {
  switch (code) {
    case DeviceRegistryErrc::Io: return fmt::format("device registry I/O at {}: {}", path, detail);
    case DeviceRegistryErrc::Corrupt: return fmt::format("device registry at {} is corrupt: {}", path, detail);
    case DeviceRegistryErrc::Untrusted: return fmt::format("device registry at {} is not trusted: {}", path, detail);
  }
  return detail;
}

std::expected<DeviceRegistry::Devices, DeviceRegistryError> DeviceRegistry::load(const fs::path& path) {
  auto bytes = read_store_file(path);
  if (!bytes) {
    if (!bytes.error().untrusted) return std::unexpected(registry_error(DeviceRegistryErrc::Io, path, std::move(bytes.error().problem)));
    return std::unexpected(registry_error(DeviceRegistryErrc::Untrusted, path,
                                          fmt::format("{}; the device registry must be a regular file owned by uid {} that only its owner may write",
                                                      bytes.error().problem, ::geteuid())));
  }
  if (!*bytes) return Devices{};
  std::vector<StoredDevice> entries;
  const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto read = json::read_document(text, [&](json::Value root) -> json::Result<void> {
    return json::RecordReader::for_struct(root, "DeviceFile").defaulted("devices", entries).finish();
  });
  if (!read) return std::unexpected(registry_error(DeviceRegistryErrc::Corrupt, path, read.error().to_string()));
  Devices devices;
  for (auto& entry : entries) {
    auto id = devices::decode_entity_hex(entry.device);
    if (!id) return std::unexpected(registry_error(DeviceRegistryErrc::Corrupt, path, std::move(id.error())));
    devices.insert_or_assign(*id, DeviceRecord{*id, std::move(entry.name), std::move(entry.tags), entry.enrolled_at,
                                               entry.revoked_at});
  }
  return devices;
}

std::string DeviceRegistry::to_text(const Devices& devices) {
  if (devices.empty()) return "{\n  \"devices\": []\n}";
  std::string out = "{\n  \"devices\": [\n";
  std::size_t left = devices.size();
  for (const auto& [id, r] : devices) {
    out += "    {\n      \"device\": \"";
    out += core::to_hex(id.bytes());
    out += "\",\n      \"name\": ";
    json::append_json_string(out, r.name);
    out += ",\n      \"tags\": ";
    if (r.tags.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < r.tags.size(); ++i) {
        out += "        ";
        json::append_json_string(out, r.tags[i]);
        out += i + 1 < r.tags.size() ? ",\n" : "\n";
      }
      out += "      ]";
    }
    out += fmt::format(",\n      \"enrolled_at\": {}", r.enrolled_at);
    if (r.revoked_at) out += fmt::format(",\n      \"revoked_at\": {}", *r.revoked_at);
    out += "\n    }";
    out += --left > 0 ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

std::expected<void, DeviceRegistryError> DeviceRegistry::save_atomic(const Devices& devices, const fs::path& path) {
  for (const auto& [id, r] : devices) {
    bool valid = core::is_valid_utf8(r.name);
    for (const auto& tag : r.tags) valid = valid && core::is_valid_utf8(tag);
    if (!valid) return std::unexpected(registry_error(DeviceRegistryErrc::Io, path, "serialize device registry: text is not valid UTF-8"));
  }
  if (auto w = replace_store_file(path, to_text(devices)); !w) {
    return std::unexpected(registry_error(DeviceRegistryErrc::Io, path, std::move(w.error())));
  }
  return {};
}

std::expected<void, DeviceRegistryError> DeviceRegistry::update(const fs::path& path, const Change& change) {
  auto lock = SidecarLock::acquire(path);
  if (!lock) return std::unexpected(registry_error(DeviceRegistryErrc::Io, path, std::move(lock.error())));
  auto devices = load(path);
  if (!devices) return std::unexpected(std::move(devices.error()));
  change(*devices);
  return save_atomic(*devices, path);
}

std::expected<void, DeviceRegistryError> DeviceRegistry::record(const fs::path& path, DeviceRecord record) {
  return update(path, [&record](Devices& devices) {
    const EntityId id = record.device;
    devices.insert_or_assign(id, std::move(record));
  });
}

namespace devices {
std::expected<EntityId, std::string> decode_entity_hex(std::string_view text) {
  return decode_entity_hex_as(text, "device id");
}
}  // namespace devices

std::optional<fs::path> default_device_registry_path() {
  auto dir = vyx_mesh_dir();
  if (!dir) return std::nullopt;
  return *dir / "devices.json";
}

}  // namespace vyx::sdk
