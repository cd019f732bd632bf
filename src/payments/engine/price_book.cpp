/*
 * Keeps a mutex-guarded map from tool name to the byte strings it was announced at, and tests a
 * quote's requirements against it. Each method takes the lock itself and none calls another, as
 * the mutex is not recursive. An empty list is never stored: a missing key is how an unpriced tool
 * looks.
 */
#include "payments/engine/price_book.h"

#include <algorithm>

#include <fmt/format.h>

#include "payments/engine/engine.h"

namespace vyx::payments {

void PriceBook::announce(std::string tool, std::vector<Bytes> accepts) {
  std::lock_guard lock(mu_);
  if (accepts.empty()) {
    tools_.erase(tool);
    return;
  }
  tools_.insert_or_assign(std::move(tool), std::move(accepts));
}

void PriceBook::withdraw(std::string_view tool) {
  std::lock_guard lock(mu_);
  if (auto it = tools_.find(tool); it != tools_.end()) tools_.erase(it);
}

void PriceBook::replace_if(std::string_view tool, const std::vector<Bytes>& expected, std::vector<Bytes> replacement) {
  std::lock_guard lock(mu_);
  auto it = tools_.find(tool);
  // The comparison covers order as well as bytes: if the tool was announced anew as [B, A], an
  // `expected` of [A, B] no longer matches and the newer entries stay.
  if (it == tools_.end() || it->second != expected) return;
  if (replacement.empty()) {
    tools_.erase(it);
  } else {
    it->second = std::move(replacement);
  }
}

std::vector<Bytes> PriceBook::entries(std::string_view tool) const {
  std::lock_guard lock(mu_);
  auto it = tools_.find(tool);
  return it == tools_.end() ? std::vector<Bytes>{} : it->second;
}

std::expected<void, std::string> PriceBook::check(std::string_view capability, ByteView requirements) const {
  const std::string_view tool = engine::tool_of(capability);
  {
    std::lock_guard lock(mu_);
    if (auto it = tools_.find(tool); it != tools_.end()) {
      const bool listed = std::any_of(it->second.begin(), it->second.end(), [&](const Bytes& b) {
        return std::equal(b.begin(), b.end(), requirements.begin(), requirements.end());
      });
      if (listed) return {};
    }
  }
  return std::unexpected(
      fmt::format("quote request template is not among the accepts[] entries announced for `{}`", capability));
}

}  // namespace vyx::payments
