// The operator's device inventory, "devices.json": one record per enrolled device key, shared
// by every process of the user on the machine. Every change is a locked read-modify-write on
// the sidecar "devices.json.lock" ended by an atomic replacement.
//
//   {
//     "devices": [
//       {
//         "device": "<64 lowercase hex digits>",
//         "name": "laptop",
//         "tags": [
//           "desk"
//         ],
//         "enrolled_at": 1700000000,
//         "revoked_at": 1700000500
//       }
//     ]
//   }
//
// "revoked_at" is written only for a revoked device. Reading ignores unknown keys, takes an
// absent "devices" or "tags" as empty and a null "revoked_at" as absent, refuses a key given
// twice, a missing or mistyped field, trailing text and an empty file; of two entries for one
// device the later wins. The file is read through the same trust checks as the revocation
// store: owned by the effective user, written by no one else, not a link.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mesh/identity/entity_id.h"

namespace vyx::sdk {

struct DeviceRecord {
  mesh::identity::EntityId device;
  std::string name;
  std::vector<std::string> tags;
  std::uint64_t enrolled_at = 0;
  std::optional<std::uint64_t> revoked_at;  // present exactly when the device is revoked

  bool revoked() const noexcept { return revoked_at.has_value(); }
  bool operator==(const DeviceRecord&) const = default;
};

enum class DeviceRegistryErrc : std::uint8_t {
  Io,         // "device registry I/O at {path}: {detail}"
  Corrupt,    // "device registry at {path} is corrupt: {detail}"
  Untrusted,  // "device registry at {path} is not trusted: {detail}"
};

struct DeviceRegistryError {
  DeviceRegistryErrc code;
  std::string path;
  std::string detail;
  std::string message() const;
};

class DeviceRegistry {
 public:
  using Devices = std::map<mesh::identity::EntityId, DeviceRecord>;
  // A change made under the lock; it may edit the map freely.
  using Change = std::function<void(Devices&)>;

  // A missing file is an empty inventory.
  static std::expected<Devices, DeviceRegistryError> load(const std::filesystem::path& path);
  // Inserts or replaces `record` under its device id.
  static std::expected<void, DeviceRegistryError> record(const std::filesystem::path& path, DeviceRecord record);
  // Runs `change` on the freshly reloaded inventory under the lock, then replaces the file
  // (also when nothing changed). A corrupt or untrusted file stops it before anything is written.
  static std::expected<void, DeviceRegistryError> update(const std::filesystem::path& path, const Change& change);
  // The same, but the file is replaced only when `change` returns true; false leaves it as it
  // was, whatever `change` did to the map.
  using Decide = std::function<bool(Devices&)>;
  static std::expected<void, DeviceRegistryError> update_if(const std::filesystem::path& path, const Decide& change);
  // A change of one device's record, under the lock: `change` sees the freshly reloaded
  // inventory and a copy of that device's record (nothing when there is none), which it may
  // set, edit or clear. True replaces the file (also when nothing changed) with the record as
  // `change` left it (cleared: removed); false leaves the file as it was. While the file holds
  // what this process last wrote there, only that record's part of the text is written anew.
  using RecordChange = std::function<bool(const Devices& devices, std::optional<DeviceRecord>& record)>;
  // With `lock_wait`, a lock held longer than that by another process fails the change
  // (nothing written) instead of waiting on.
  static std::expected<void, DeviceRegistryError> update_record(const std::filesystem::path& path,
                                                                const mesh::identity::EntityId& device,
                                                                const RecordChange& change,
                                                                std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
  static std::expected<void, DeviceRegistryError> save_atomic(const Devices& devices, const std::filesystem::path& path);
  static std::string to_text(const Devices& devices);
};

namespace devices {
// "device id must be 64 hex chars, got {n}", "device id has non-hex char at {i}".
std::expected<mesh::identity::EntityId, std::string> decode_entity_hex(std::string_view text);
}  // namespace devices

// "<vyx-mesh dir>/devices.json"; nothing when no data or home directory resolves.
std::optional<std::filesystem::path> default_device_registry_path();

}  // namespace vyx::sdk
