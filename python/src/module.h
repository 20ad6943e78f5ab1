// The parts of the extension module, each defining its functions on it.
#pragma once

#include <pybind11/pybind11.h>

namespace plim::python {

void defineFaults(pybind11::module_& m);
void defineInflation(pybind11::module_& m);
void defineDeflation(pybind11::module_& m);

}  // namespace plim::python
