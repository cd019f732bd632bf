#include "sdk/delegation/device_registry.h"

#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>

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

// The store's bytes through the trust checks; nothing when there is no file.
std::expected<std::optional<Bytes>, DeviceRegistryError> read_inventory(const fs::path& path) {
  auto bytes = read_store_file(path);
  if (bytes) return std::move(*bytes);
  if (!bytes.error().untrusted) return std::unexpected(registry_error(DeviceRegistryErrc::Io, path, std::move(bytes.error().problem)));
  return std::unexpected(registry_error(DeviceRegistryErrc::Untrusted, path,
                                        fmt::format("{}; the device registry must be a regular file owned by uid {} that only its owner may write",
                                                    bytes.error().problem, ::geteuid())));
}

std::expected<DeviceRegistry::Devices, DeviceRegistryError> parse_inventory(const fs::path& path, std::string_view text) {
  std::vector<StoredDevice> entries;
  auto read = json::read_document(text, [&](json::Value root) -> json::Result<void> {
    return json::RecordReader::for_struct(root, "DeviceFile").defaulted("devices", entries).finish();
  });
  if (!read) return std::unexpected(registry_error(DeviceRegistryErrc::Corrupt, path, read.error().to_string()));
  DeviceRegistry::Devices devices;
  for (auto& entry : entries) {
    auto id = devices::decode_entity_hex(entry.device);
    if (!id) return std::unexpected(registry_error(DeviceRegistryErrc::Corrupt, path, std::move(id.error())));
    devices.insert_or_assign(*id, DeviceRecord{*id, std::move(entry.name), std::move(entry.tags), entry.enrolled_at,
                                               entry.revoked_at});
  }
  return devices;
}

std::string_view text_of(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Each record's written form (its object, without the separator after it), beside the record
// it was written from: writing the inventory again copies the form of every record that has
// not changed instead of writing it anew.
struct Rendered {
  DeviceRecord record;
  std::string text;
};
using RenderedRecords = std::map<EntityId, Rendered>;

void append_u64(std::string& out, std::uint64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void append_record(std::string& out, const EntityId& id, const DeviceRecord& r) {
  out += "    {\n      \"device\": \"";
  // A device id is public: written straight from a table, not through the constant-time encoder.
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + 2 * EntityId::kSize);
  char* digit = out.data() + at;
  for (const std::uint8_t b : id.bytes()) {
    *digit++ = kHexDigits[b >> 4];
    *digit++ = kHexDigits[b & 0xF];
  }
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
  out += ",\n      \"enrolled_at\": ";
  append_u64(out, r.enrolled_at);
  if (r.revoked_at) {
    out += ",\n      \"revoked_at\": ";
    append_u64(out, *r.revoked_at);
  }
  out += "\n    }";
}

// The written form of `devices`. With `rendered`, the forms of records equal to the ones
// rendered last are copied from it, and it is left holding the forms of these records.
std::string render_inventory(const DeviceRegistry::Devices& devices, RenderedRecords* rendered) {
  if (devices.empty()) {
    if (rendered) rendered->clear();
    return "{\n  \"devices\": []\n}";
  }
  std::string out;
  out.reserve(devices.size() * 224);
  out += "{\n  \"devices\": [\n";
  auto old = rendered ? rendered->begin() : RenderedRecords::iterator{};
  std::size_t left = devices.size();
  for (const auto& [id, r] : devices) {
    if (!rendered) {
      append_record(out, id, r);
    } else {
      // Both maps are in id order: walk them side by side, updating the rendered forms in place.
      while (old != rendered->end() && old->first < id) old = rendered->erase(old);
      if (old != rendered->end() && old->first == id) {
        if (!(old->second.record == r)) {
          old->second.text.clear();
          append_record(old->second.text, id, r);
          old->second.record = r;
        }
        out += old->second.text;
        ++old;
      } else {
        const std::size_t at = out.size();
        append_record(out, id, r);
        rendered->emplace_hint(old, id, Rendered{r, out.substr(at)});
      }
    }
    out += --left > 0 ? ",\n" : "\n";
  }
  out += "  ]\n}";
  if (rendered) rendered->erase(old, rendered->end());
  return out;
}

// The inventory this process last wrote at each path, with the text it wrote. A locked update
// that finds exactly that text in the file (read through the trust checks as always) takes the
// map as it was instead of parsing the text again, and the records' written forms with it;
// any other text is parsed.
struct Written {
  std::string text;
  DeviceRegistry::Devices devices;
  RenderedRecords rendered;
};
std::mutex g_written_mu;
std::map<std::string, Written> g_written;

std::optional<Written> take_written(const fs::path& path, std::string_view text) {
  std::lock_guard lock(g_written_mu);
  auto it = g_written.find(path.string());
  if (it == g_written.end() || it->second.text != text) return std::nullopt;
  Written taken = std::move(it->second);
  g_written.erase(it);
  return taken;
}

void keep_written(const fs::path& path, Written written) {
  std::lock_guard lock(g_written_mu);
  g_written.insert_or_assign(path.string(), std::move(written));
}

std::expected<std::string, DeviceRegistryError> write_inventory(const DeviceRegistry::Devices& devices, const fs::path& path,
                                                                RenderedRecords* rendered = nullptr) {
  for (const auto& [id, r] : devices) {
    bool valid = core::is_valid_utf8(r.name);
    for (const auto& tag : r.tags) valid = valid && core::is_valid_utf8(tag);
    if (!valid) return std::unexpected(registry_error(DeviceRegistryErrc::Io, path, "serialize device registry: text is not valid UTF-8"));
  }
  std::string text = render_inventory(devices, rendered);
  if (auto w = replace_store_file(path, text); !w) {
    return std::unexpected(registry_error(DeviceRegistryErrc::Io, path, std::move(w.error())));
  }
  return text;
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
  auto bytes = read_inventory(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return Devices{};
  return parse_inventory(path, text_of(**bytes));
}

std::string DeviceRegistry::to_text(const Devices& devices) { return render_inventory(devices, nullptr); }

std::expected<void, DeviceRegistryError> DeviceRegistry::save_atomic(const Devices& devices, const fs::path& path) {
  auto written = write_inventory(devices, path);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, DeviceRegistryError> DeviceRegistry::update(const fs::path& path, const Change& change) {
  return update_if(path, [&change](Devices& devices) {
    change(devices);
    return true;
  });
}

std::expected<void, DeviceRegistryError> DeviceRegistry::update_if(const fs::path& path, const Decide& change) {
  auto lock = SidecarLock::acquire(path);
  if (!lock) return std::unexpected(registry_error(DeviceRegistryErrc::Io, path, std::move(lock.error())));
  auto bytes = read_inventory(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string_view before = *bytes ? text_of(**bytes) : std::string_view();
  std::optional<Written> kept = *bytes ? take_written(path, before) : std::optional<Written>(Written{});
  if (!kept) {
    auto parsed = parse_inventory(path, before);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    kept = Written{{}, std::move(*parsed), {}};
  }
  if (!change(kept->devices)) {
    if (*bytes) {
      kept->text = std::string(before);
      keep_written(path, std::move(*kept));
    }
    return {};
  }
  auto written = write_inventory(kept->devices, path, &kept->rendered);
  if (!written) return std::unexpected(std::move(written.error()));
  kept->text = std::move(*written);
  keep_written(path, std::move(*kept));
  return {};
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
