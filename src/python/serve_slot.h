// What a serve handle of the module (A2aServeHandle, EnrollmentServeHandle) holds: while
// serving, the SDK handle and the registrations that keep its services up; nothing once
// stopped. Releasing the registrations unregisters the services.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>
#include <optional>

#include "python/binding.h"

namespace vyx::python {

template <class Serving>
struct ServeSlot {
  std::mutex mu;
  std::optional<Serving> serving;

  // Drops what is served, with the interpreter lock released while the services unregister.
  // A second call does nothing.
  void stop() {
    std::unique_lock lock(mu, std::defer_lock);
    lock_without_gil(lock);
    std::optional<Serving> gone;
    gone.swap(serving);
    if (gone) without_gil([&] { gone.reset(); });
  }

  bool is_serving() {
    std::unique_lock lock(mu, std::defer_lock);
    lock_without_gil(lock);
    return serving.has_value();
  }
};

}  // namespace vyx::python
