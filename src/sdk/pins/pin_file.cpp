/*
 * Converts between the pin file's JSON text and a map of pins. Reading goes through a list of
 * records first, because the map alone would lose the file order that settles repeated ids;
 * writing walks the map, so equal maps give identical text.
 */
#include "sdk/pins/pin_file.h"

#include <array>
#include <vector>

#include "core/json_record.h"
#include "core/json_text.h"

namespace vyx::sdk::pins {

namespace json = core::json;

namespace {

// The positions are shared by read_state and to_string: index 0 must stay "pending", or reading
// and writing would swap the states.
constexpr std::array<std::string_view, 2> kStateWords = {"pending", "approved"};

struct StoredPin {
  std::string cap_id;
  PinState state = PinState::Pending;
};

json::Result<PinState> read_state(json::Value v) {
  auto i = json::read_unit_variant(v, kStateWords);
  if (!i) return std::unexpected(i.error());
  return *i == 0 ? PinState::Pending : PinState::Approved;
}

json::Result<StoredPin> read_stored_pin(json::Value v) {
  StoredPin pin;
  auto done = json::RecordReader::for_struct(v, "StoredPin")
                  .required("cap_id", pin.cap_id)
                  .required("state", pin.state, read_state)
                  .finish();
  if (!done) return std::unexpected(done.error());
  return pin;
}

}  // namespace
}  // namespace vyx::sdk::pins

// The records' array reads through the containers' own reader.
template <>
struct vyx::core::json::FromJson<vyx::sdk::pins::StoredPin> {
  // This specialisation must come before parse_pin_file, whose use of the vector reader needs it.
  static Result<vyx::sdk::pins::StoredPin> read(Value v) { return vyx::sdk::pins::read_stored_pin(v); }
};

namespace vyx::sdk::pins {

std::string_view to_string(PinState s) noexcept { return kStateWords[s == PinState::Pending ? 0 : 1]; }

std::expected<PinMap, json::Error> parse_pin_file(std::string_view text) {
  std::vector<StoredPin> records;
  auto read = json::read_document(text, [&](json::Value root) -> json::Result<void> {
    return json::RecordReader::for_struct(root, "PinFile").defaulted("pins", records).finish();
  });
  if (!read) return std::unexpected(read.error());
  // In file order, so that of repeated ids the last record wins.
  PinMap pins;
  // "a" pending followed by "a" approved leaves "a" approved; a plain insert would keep the first.
  for (auto& r : records) pins.insert_or_assign(std::move(r.cap_id), r.state);
  return pins;
}

std::string write_pin_file(const PinMap& pins) {
  if (pins.empty()) return "{\n  \"pins\": []\n}";
  std::string out = "{\n  \"pins\": [\n";
  std::size_t left = pins.size();
  for (const auto& [cap_id, state] : pins) {
    out += "    {\n      \"cap_id\": ";
    json::append_json_string(out, cap_id);
    out += ",\n      \"state\": \"";
    out += to_string(state);
    out += "\"\n    }";
    // With two pins `left` drops to 1, giving a comma, then to 0, giving none after the last
    // record.
    out += --left > 0 ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

}  // namespace vyx::sdk::pins
