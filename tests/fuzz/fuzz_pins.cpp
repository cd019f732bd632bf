// The pin file's reader and the capability id parser on arbitrary bytes. A pin file that reads
// must write back to text that reads as the same records, and write again to the same bytes;
// an id that parses must parse back from its display form, its provider already canonical.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "sdk/consent/capability_id.h"
#include "sdk/pins/pin_file.h"

namespace {

using namespace vyx::sdk;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_pin_file(std::string_view text) {
  auto pins = pins::parse_pin_file(text);
  if (!pins) {
    require(pins.error().position().has_value());
    require(!pins.error().to_string().empty());
    return;
  }
  const std::string written = pins::write_pin_file(*pins);
  auto again = pins::parse_pin_file(written);
  require(again.has_value() && *again == *pins);
  require(pins::write_pin_file(*again) == written);
}

void check_capability_id(std::string_view text) {
  const std::string canonical = consent::canonical_provider(text);
  require(consent::canonical_provider(canonical) == canonical);
  auto id = consent::CapabilityId::parse(text);
  if (!id) {
    require(id.error().input == text);
    require(!id.error().message().empty());
    return;
  }
  require(!id->capability().empty() && !id->provider().empty());
  require(consent::canonical_provider(id->provider()) == id->provider());
  auto back = consent::CapabilityId::parse(id->display());
  require(back.has_value() && *back == *id && back->stable_hash() == id->stable_hash());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_pin_file(text);
  check_capability_id(text);
  return 0;
}
