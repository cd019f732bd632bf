/*
 * Turns subnet error values into kind words and prefixed messages, through a table expanded from
 * the same list as the enum, so the two stay in step.
 */
#include "mesh/subnet/auth_error.h"

#include <array>

namespace vyx::mesh::subnet {

namespace {

#define VYX_SUBNET_KIND_WORD(name, word) word,
constexpr std::array<std::string_view, 34> kWords = {VYX_SUBNET_PROVISION_KINDS(VYX_SUBNET_KIND_WORD)};
#undef VYX_SUBNET_KIND_WORD

}  // namespace

std::string_view kind_word(SubnetProvisionError e) noexcept {
  const auto i = static_cast<std::size_t>(e);
  // Only a cast value of 34 or more reaches "unknown".
  return i < kWords.size() ? kWords[i] : std::string_view("unknown");
}

std::string message(SubnetProvisionError e) { return "subnet:" + std::string(kind_word(e)); }

}  // namespace vyx::mesh::subnet
