// The runtime of the synchronous log and model bindings, the quoted form of texts in their
// messages, and the raising of their three exception types.
#include <fmt/format.h>

#include <mutex>

#include "python/exceptions.h"
#include "python/zuzove.h"

namespace vyx::python {

std::shared_ptr<rt::GuardedRuntime> make_runtime() {
  // Leaked on purpose: the runtime serves until the process ends, also while the interpreter
  // finalises, and is never shut down.
  static std::mutex mu;
  static std::shared_ptr<rt::GuardedRuntime>* slot = nullptr;
  std::lock_guard lock(mu);
  if (slot != nullptr) return *slot;
  auto built = rt::GuardedRuntime::create();
  if (!built) {
    raise(PyExc_RuntimeError, "failed to create the zuzove runtime: " + built.error().detail);
    return nullptr;
  }
  slot = new std::shared_ptr<rt::GuardedRuntime>(std::move(*built));
  return *slot;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void raise_zuzove(std::string_view message) {
  if (PyObject* t = exception_type(exceptions::ZuzoveError)) raise(t, message);
}
void raise_rezaz(std::string_view message) {
  if (PyObject* t = exception_type(exceptions::RezazError)) raise(t, message);
}
void raise_vyxdb(std::string_view message) {
  if (PyObject* t = exception_type(exceptions::VyxDbError)) raise(t, message);
}

}  // namespace vyx::python
