#include "core/rt/guarded_runtime.h"

#include "core/abort.h"
#include "core/rt/block_on.h"

#include <cstdlib>
#include <string>

namespace vyx::rt {
std::expected<std::shared_ptr<GuardedRuntime>, RuntimeError> GuardedRuntime::create(RuntimeOptions options) {
  auto rt = Runtime::create(std::move(options));
  if (!rt) return std::unexpected(std::move(rt.error()));
  return std::make_shared<GuardedRuntime>(std::move(*rt));
}

GuardedRuntime::~GuardedRuntime() {
  if (!slot_) return;
  Runtime rt = std::move(*slot_);
  slot_.reset();
  rt.shutdown(in_runtime_context() ? ShutdownMode::Detach : ShutdownMode::Wait);
}

Runtime& GuardedRuntime::runtime() {
  if (!slot_) {
    core::abort_with_line("runtime taken only by Drop");
  }
  return *slot_;
}

const Handle& interface_runtime(std::string_view build_failure_line) {
  // Leaked on purpose: the runtime serves C callers until the process ends, including calls
  // made while static objects are being destroyed.
  static const Handle* const handle = [&] {
    auto rt = Runtime::create();
    if (!rt) {
      std::string line(build_failure_line);
      const std::string reason = std::string(rt.error().message()) + ": " + rt.error().detail;
      if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, reason);
      core::abort_with_line(line);
    }
    auto* owned = new Runtime(std::move(*rt));
    return &owned->handle();
  }();
  return *handle;
}

}  // namespace vyx::rt
