#pragma once

#include "module/constructed.hpp"

#include <pybind11/pybind11.h>

namespace zub {

namespace py = pybind11;

// The module's two registration routines, run by the entry point in this order
// (module.cpp says why at each call).
void register_libraw_bindings(py::module_ &module);
void register_other_parameters(py::module_ &module);

// One registration function per class, called by register_libraw_bindings.
void register_libraw_errors(py::module_ &module);
void register_image_sizes(py::module_ &module);
void register_raw_data(py::module_ &module);
void register_postprocessing_params(py::module_ &module);
void register_dng_levels(py::module_ &module);
void register_color_data(py::module_ &module);
void register_main_parameters(py::module_ &module);
void register_libraw_data(py::module_ &module);
void register_processor(py::module_ &module);

} // namespace zub
