// Entry point of the extension module pytorvane._core.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_core, m) {
    nb::module_ torvane = m.def_submodule("torvane", "core functions");
    torvane.def_submodule("autograd", "differentiable kernels");
}
