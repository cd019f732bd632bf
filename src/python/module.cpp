// The _vyx extension module: registers every binding area in a fixed order.
#include <pybind11/pybind11.h>

#include "core/version.h"

namespace py = pybind11;

PYBIND11_MODULE(_vyx, m) {
  m.doc() = "vyx: networking, storage and coordination for distributed services and agents";
  m.attr("__version__") = std::string(vyx::core::version());
  py::list all;
  all.append("__version__");
  m.attr("__all__") = all;
}
