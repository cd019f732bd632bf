// What this provider announced it charges: per tool, the exact accepts[] entries of its
// pricing terms. A quote is only ever signed for one of these entries, byte for byte, so a
// caller cannot name its own amount or payee.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace vyx::payments {

class PriceBook {
 public:
  // Replaces what `tool` was announced at; an empty list withdraws it.
  void announce(std::string tool, std::vector<Bytes> accepts);
  void withdraw(std::string_view tool);
  // Sets `tool` to `replacement` (empty: withdraws it) only while it is still announced at
  // exactly `expected`: an owner takes back its own entries and nobody else's.
  void replace_if(std::string_view tool, const std::vector<Bytes>& expected, std::vector<Bytes> replacement);

  // Success when `requirements` is byte for byte one entry announced for the tool of
  // `capability` (the text after its first "/"); otherwise the refusal text.
  std::expected<void, std::string> check(std::string_view capability, ByteView requirements) const;

  std::vector<Bytes> entries(std::string_view tool) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Bytes>, std::less<>> tools_;
};

}  // namespace vyx::payments
