/*
 * Maps vendors and modalities to their texts and back through two tables indexed by enumerator
 * value.
 */
#include "mesh/capability/facts.h"

#include <array>

namespace vyx::mesh::capability {

namespace {
// The order must follow GpuVendor: index 4 is "apple" because Apple has value 4. Reordering one
// without the other would silently change what tags mean.
constexpr std::array<std::string_view, 6> kVendorTexts = {"unknown", "nvidia", "amd",
                                                          "intel",   "apple",  "qualcomm"};
// Follows the order of Modality in the same way, from Text at 0 to ToolUse at 6.
constexpr std::array<std::string_view, 7> kModalityTexts = {
    "text", "image", "audio", "video", "code", "embedding", "tool_use"};
}  // namespace

std::string_view to_text(GpuVendor vendor) noexcept {
  const auto i = static_cast<std::size_t>(vendor);
  // A value beyond the table, possible through a cast, reads as "unknown" instead of indexing out
  // of range.
  return i < kVendorTexts.size() ? kVendorTexts[i] : kVendorTexts[0];
}

GpuVendor gpu_vendor_from_text(std::string_view text) noexcept {
  // "unknown" is not a vendor text in tags; it reads as Unknown like any other word.
  for (std::size_t i = 1; i < kVendorTexts.size(); ++i) {
    if (kVendorTexts[i] == text) return static_cast<GpuVendor>(i);
  }
  return GpuVendor::Unknown;
}

std::string_view to_text(Modality modality) noexcept {
  const auto i = static_cast<std::size_t>(modality);
  return i < kModalityTexts.size() ? kModalityTexts[i] : kModalityTexts[0];
}

std::optional<Modality> modality_from_text(std::string_view text) noexcept {
  // Starts at 0, unlike the vendor search, because the first entry is a real modality.
  for (std::size_t i = 0; i < kModalityTexts.size(); ++i) {
    if (kModalityTexts[i] == text) return static_cast<Modality>(i);
  }
  return std::nullopt;
}

}  // namespace vyx::mesh::capability
