#include "sdk/delegation/device_registry.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/hex.h"
#include "core/json_record.h"
#include "core/json_text.h"
#include "core/rt/per_process.h"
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

void append_u64(std::string& out, std::uint64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// A record's object, without the separator after it.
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

constexpr std::string_view kEmptyInventory = "{\n  \"devices\": []\n}";
constexpr std::string_view kHead = "{\n  \"devices\": [\n";
constexpr std::string_view kSeparator = ",\n";
constexpr std::string_view kTail = "\n  ]\n}";

// Where one record's object lies in an inventory's text.
struct Slot {
  EntityId id;
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool valid_text(const DeviceRecord& r) {
  bool valid = core::is_valid_utf8(r.name);
  for (const auto& tag : r.tags) valid = valid && core::is_valid_utf8(tag);
  return valid;
}

// The written form of `devices`; with `slots`, where each record's object lies in it, in id order.
std::string render_inventory(const DeviceRegistry::Devices& devices, std::vector<Slot>* slots) {
  if (slots) slots->clear();
  if (devices.empty()) return std::string(kEmptyInventory);
  std::string out;
  out.reserve(devices.size() * 224);
  out += kHead;
  if (slots) slots->reserve(devices.size());
  std::size_t left = devices.size();
  for (const auto& [id, r] : devices) {
    const std::size_t begin = out.size();
    append_record(out, id, r);
    if (slots) slots->push_back(Slot{id, begin, out.size()});
    if (--left > 0) out += kSeparator;
  }
  out += kTail;
  return out;
}

// An inventory with its written form. While `rendered`, `text` is exactly the written form of
// `devices` and `slots` says where each record's object lies in it, and every text in it is
// valid UTF-8 (it was written so); otherwise `text` is only what the file held.
struct Inventory {
  std::string text;
  DeviceRegistry::Devices devices;
  std::vector<Slot> slots;
  bool rendered = false;
};

// Puts `record` (nothing: no record) under `id` in a rendered inventory, changing the text
// only where that record's object lies (and a separator beside it).
void splice_record(Inventory& inv, const EntityId& id, const std::optional<DeviceRecord>& record) {
  auto at = std::lower_bound(inv.slots.begin(), inv.slots.end(), id, [](const Slot& s, const EntityId& k) { return s.id < k; });
  const bool present = at != inv.slots.end() && at->id == id;
  if (!present && !record) return;
  if (present && record && inv.devices.at(id) == *record) return;
  std::string form;
  if (record) append_record(form, id, *record);

  std::size_t cut_begin = 0, cut_end = 0;
  std::string put;
  if (present && record) {
    cut_begin = at->begin;
    cut_end = at->end;
    put = std::move(form);
    at->end = at->begin + put.size();
    ++at;
  } else if (present) {
    if (inv.slots.size() == 1) {
      inv.text = kEmptyInventory;
      inv.slots.clear();
      inv.devices.erase(id);
      return;
    }
    // The record and the separator after it, or for the last one the separator before it.
    const bool last = at + 1 == inv.slots.end();
    cut_begin = last ? (at - 1)->end : at->begin;
    cut_end = last ? at->end : (at + 1)->begin;
    at = inv.slots.erase(at);
  } else if (inv.slots.empty()) {
    inv.text = std::string(kHead) + form + std::string(kTail);
    inv.slots.push_back(Slot{id, kHead.size(), kHead.size() + form.size()});
    inv.devices.insert_or_assign(id, *record);
    return;
  } else if (at != inv.slots.end()) {
    cut_begin = cut_end = at->begin;
    put = std::move(form) + std::string(kSeparator);
    at = inv.slots.insert(at, Slot{id, cut_begin, cut_begin + put.size() - kSeparator.size()});
    ++at;
  } else {
    cut_begin = cut_end = inv.slots.back().end;
    put = std::string(kSeparator) + form;
    inv.slots.push_back(Slot{id, cut_begin + kSeparator.size(), cut_begin + put.size()});
    at = inv.slots.end();
  }
  inv.text.replace(cut_begin, cut_end - cut_begin, put);
  const std::size_t grown = put.size(), shrunk = cut_end - cut_begin;
  for (; at != inv.slots.end(); ++at) {
    at->begin = at->begin + grown - shrunk;
    at->end = at->end + grown - shrunk;
  }
  if (record) {
    inv.devices.insert_or_assign(id, *record);
  } else {
    inv.devices.erase(id);
  }
}

// The inventory this process last wrote, or last read under the lock, at each path. A locked
// update that finds exactly that text in the file (opened through the trust checks as always)
// takes the map as it was instead of parsing the text again; any other text is parsed.
// One for each process: a child that fork() made reads the files again, with a lock of its own.
struct Kept {
  std::mutex mu;
  std::map<std::string, Inventory> by_path;
};
rt::PerProcess<Kept> g_kept;

std::optional<Inventory> take_kept(const fs::path& path) {
  Kept& kept = g_kept.get();
  std::lock_guard lock(kept.mu);
  auto it = kept.by_path.find(path.string());
  if (it == kept.by_path.end()) return std::nullopt;
  Inventory taken = std::move(it->second);
  kept.by_path.erase(it);
  return taken;
}

void keep(const fs::path& path, Inventory inv) {
  Kept& kept = g_kept.get();
  std::lock_guard lock(kept.mu);
  kept.by_path.insert_or_assign(path.string(), std::move(inv));
}

DeviceRegistryError not_utf8(const fs::path& path) {
  return registry_error(DeviceRegistryErrc::Io, path, "serialize device registry: text is not valid UTF-8");
}

std::expected<void, DeviceRegistryError> write_text(const fs::path& path, std::string_view text) {
  if (auto w = replace_store_file(path, text); !w) return std::unexpected(registry_error(DeviceRegistryErrc::Io, path, std::move(w.error())));
  return {};
}

// Renders `inv.devices` whole (every text checked first) and writes it.
std::expected<void, DeviceRegistryError> write_whole(Inventory& inv, const fs::path& path) {
  for (const auto& [id, r] : inv.devices) {
    if (!valid_text(r)) return std::unexpected(not_utf8(path));
  }
  inv.text = render_inventory(inv.devices, &inv.slots);
  inv.rendered = true;
  return write_text(path, inv.text);
}

// Under the store's lock: the inventory as the file holds it now (an empty one when there is
// no file), and whether there is a file.
std::expected<std::pair<Inventory, bool>, DeviceRegistryError> reload(const fs::path& path) {
  // Compared piece by piece with what is kept, without reading the file into memory first.
  if (auto kept = take_kept(path); kept && store_file_holds(path, kept->text)) return std::pair{std::move(*kept), true};
  auto bytes = read_inventory(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::pair{Inventory{std::string(kEmptyInventory), {}, {}, true}, false};
  const std::string_view text = text_of(**bytes);
  auto parsed = parse_inventory(path, text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::pair{Inventory{std::string(text), std::move(*parsed), {}, false}, true};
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
  for (const auto& [id, r] : devices) {
    if (!valid_text(r)) return std::unexpected(not_utf8(path));
  }
  return write_text(path, render_inventory(devices, nullptr));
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
  auto loaded = reload(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto& [inv, exists] = *loaded;
  // A refusing change may still have edited the map: nothing of it is kept, and the next
  // update reads the file again.
  if (!change(inv.devices)) return {};
  if (auto written = write_whole(inv, path); !written) return written;
  keep(path, std::move(inv));
  return {};
}

std::expected<void, DeviceRegistryError> DeviceRegistry::update_record(const fs::path& path, const EntityId& device,
                                                                      const RecordChange& change,
                                                                      std::optional<std::chrono::milliseconds> lock_wait) {
  auto lock = SidecarLock::acquire(path, lock_wait);
  if (!lock) return std::unexpected(registry_error(DeviceRegistryErrc::Io, path, std::move(lock.error())));
  auto loaded = reload(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto& [inv, exists] = *loaded;
  std::optional<DeviceRecord> record;
  if (auto it = inv.devices.find(device); it != inv.devices.end()) record = it->second;
  if (!change(inv.devices, record)) {
    if (exists) keep(path, std::move(inv));
    return {};
  }
  if (inv.rendered) {
    if (record && !valid_text(*record)) return std::unexpected(not_utf8(path));
    splice_record(inv, device, record);
    if (auto written = write_text(path, inv.text); !written) return written;
  } else {
    if (record) {
      inv.devices.insert_or_assign(device, std::move(*record));
    } else {
      inv.devices.erase(device);
    }
    if (auto written = write_whole(inv, path); !written) return written;
  }
  keep(path, std::move(inv));
  return {};
}

std::expected<void, DeviceRegistryError> DeviceRegistry::record(const fs::path& path, DeviceRecord record) {
  const EntityId id = record.device;
  return update_record(path, id, [&record](const Devices&, std::optional<DeviceRecord>& slot) {
    slot = std::move(record);
    return true;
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
